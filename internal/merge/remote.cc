#include "internal/merge/remote.h"

#include <cstdint>

#include "internal/rpc/client.h"

namespace quorvantis::merge {

namespace {

// One server-streaming call, driven through a completion queue of its own
// by the thread that reads it, so that starting the call does not wait for
// its request to be written: a merge starts all its runs back to back. Recv
// reads until the end and then collects the call's status: none is the
// clean end (base::ErrEOF). Destroying an unfinished stream cancels the
// call, drains what is still in flight and collects the status, and every
// operation completes before the queue and the call's context go.
class callStream final : public FrameStream {
 public:
  explicit callStream(const base::Context& ctx) : call_(ctx) {}
  ~callStream() override {
    if (reader_ != nullptr && !finished_) {
      call_.get()->TryCancel();
      v1::WorkFrame sink;
      do {
        reader_->Read(&sink, tagOf(kRead));
      } while (await(kRead));
      grpc::Status ignored;
      reader_->Finish(&ignored, tagOf(kFinish));
      (void)await(kFinish);
    }
    if (startPending_) (void)await(kStart);
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  base::Error Recv(v1::WorkFrame* frame) override {
    if (finished_) return status_ ? status_ : base::ErrEOF;
    frame->Clear();
    reader_->Read(frame, tagOf(kRead));
    if (await(kRead)) return {};
    grpc::Status status;
    reader_->Finish(&status, tagOf(kFinish));
    (void)await(kFinish);
    finished_ = true;
    status_ = rpc::ErrorFromStatus(status);
    return status_ ? status_ : base::ErrEOF;
  }

  grpc::ClientContext* context() { return call_.get(); }
  grpc::CompletionQueue* queue() { return &queue_; }
  void start(std::unique_ptr<grpc::ClientAsyncReaderInterface<v1::WorkFrame>> reader) {
    reader_ = std::move(reader);
    reader_->StartCall(tagOf(kStart));
    startPending_ = true;
  }

 private:
  // At most one operation of each kind is outstanding.
  enum op : intptr_t { kStart = 1, kRead, kFinish };
  static void* tagOf(op o) { return reinterpret_cast<void*>(static_cast<intptr_t>(o)); }

  // Waits for the outstanding operation want; whether it succeeded.
  bool await(op want) {
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
      const op got = static_cast<op>(reinterpret_cast<intptr_t>(tag));
      if (got == kStart) startPending_ = false;
      if (got == want) return ok;
    }
    return false;  // not reached: the queue is shut down only after the last operation
  }

  grpc::CompletionQueue queue_;  // outlives the call
  rpc::ClientCall call_;         // outlives the reader
  std::unique_ptr<grpc::ClientAsyncReaderInterface<v1::WorkFrame>> reader_;
  bool startPending_ = false;
  bool finished_ = false;
  base::Error status_;
};

}  // namespace

base::Result<std::unique_ptr<FrameStream>> OpenExecute(const base::Context& ctx,
                                                       v1::QueryWorkerService::StubInterface& client,
                                                       const v1::WorkRequest& request) {
  auto s = std::make_unique<callStream>(ctx);
  s->start(client.PrepareAsyncExecute(s->context(), request, s->queue()));
  return s;
}

base::Result<std::unique_ptr<FrameStream>> OpenMerge(const base::Context& ctx, v1::MergeService::StubInterface& client,
                                                     const v1::MergeRequest& request) {
  auto s = std::make_unique<callStream>(ctx);
  s->start(client.PrepareAsyncMerge(s->context(), request, s->queue()));
  return s;
}

}  // namespace quorvantis::merge
