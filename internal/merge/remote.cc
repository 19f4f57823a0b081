#include "internal/merge/remote.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "internal/rpc/client.h"

namespace quorvantis::merge {

namespace {

// One server-streaming call, driven through a completion queue of its own
// by the thread that reads it, so that starting the call does not wait for
// its request to be written: a merge starts all its runs back to back. Recv
// reads until the end and then collects the call's status: none is the
// clean end (base::ErrEOF).
//
// A frame marked complete is the run's last: right after it the stream
// asks for the call's end (the next read, which finds none, and the
// status), without waiting. When both have arrived by the time the stream
// goes, as they have when the server sent its status with the last frame,
// the call ends as finished; otherwise, like any unfinished stream, it is
// cancelled and what is still in flight is drained. Cancelling a call the
// server has already ended would cost both sides a reset for nothing.
// Every operation completes before the queue and the call's context go.
class callStream final : public FrameStream {
 public:
  explicit callStream(const base::Context& ctx) : call_(ctx) {}
  ~callStream() override {
    if (reader_ != nullptr && !finished_ && !(finishAsked_ && endedNow())) {
      call_.get()->TryCancel();
      if (!finishAsked_) {
        (void)await(kRead);
        v1::WorkFrame sink;
        do {
          read(&sink);
        } while (await(kRead));
        askFinish();
      }
      (void)await(kRead);
      (void)await(kFinish);
    }
    (void)await(kStart);
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  base::Error Recv(v1::WorkFrame* frame) override {
    if (finished_) return status_ ? status_ : base::ErrEOF;
    if (!pending_[kRead]) {
      frame->Clear();
      read(frame);
    }
    if (await(kRead)) {
      if (readInto_ != frame) frame->Swap(readInto_);
      if (frame->complete() && !finishAsked_) {
        read(&endSink_);
        askFinish();
      }
      return {};
    }
    if (!finishAsked_) askFinish();
    (void)await(kFinish);
    finished_ = true;
    status_ = rpc::ErrorFromStatus(statusIn_);
    return status_ ? status_ : base::ErrEOF;
  }

  grpc::ClientContext* context() { return call_.get(); }
  grpc::CompletionQueue* queue() { return &queue_; }
  void start(std::unique_ptr<grpc::ClientAsyncReaderInterface<v1::WorkFrame>> reader) {
    reader_ = std::move(reader);
    reader_->StartCall(tagOf(kStart));
    pending_[kStart] = true;
  }

 private:
  // At most one operation of each kind is outstanding.
  enum op : intptr_t { kStart = 0, kRead, kFinish, kOps };
  static void* tagOf(op o) { return reinterpret_cast<void*>(static_cast<intptr_t>(o)); }

  void read(v1::WorkFrame* into) {
    readInto_ = into;
    reader_->Read(into, tagOf(kRead));
    pending_[kRead] = true;
  }
  void askFinish() {
    finishAsked_ = true;
    reader_->Finish(&statusIn_, tagOf(kFinish));
    pending_[kFinish] = true;
  }

  // Whether the end asked for has fully arrived, taking only what the
  // queue already holds. With the status in, the call is over: nothing is
  // left to cancel.
  bool endedNow() {
    const auto now = std::chrono::system_clock::now();
    while (pending_[kRead] || pending_[kFinish]) {
      if (!take(now)) return false;
    }
    finished_ = true;
    return true;
  }

  // Takes one completion from the queue, waiting until deadline at most;
  // false when none came.
  template <typename Deadline>
  bool take(const Deadline& deadline) {
    void* tag = nullptr;
    bool ok = false;
    if (queue_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return false;
    const op got = static_cast<op>(reinterpret_cast<intptr_t>(tag));
    pending_[got] = false;
    ok_[got] = ok;
    return true;
  }

  // Waits for operation want if it is outstanding; whether it succeeded
  // (false when none was).
  bool await(op want) {
    if (!pending_[want]) return false;
    while (pending_[want]) {
      if (!take(gpr_inf_future(GPR_CLOCK_REALTIME))) return false;  // not reached: shut down only after the last
    }
    return ok_[want];
  }

  grpc::CompletionQueue queue_;  // outlives the call
  rpc::ClientCall call_;         // outlives the reader
  std::unique_ptr<grpc::ClientAsyncReaderInterface<v1::WorkFrame>> reader_;
  std::array<bool, kOps> pending_{};
  std::array<bool, kOps> ok_{};
  v1::WorkFrame* readInto_ = nullptr;  // where the outstanding or last read went
  v1::WorkFrame endSink_;              // the read asked for after the last frame
  bool finishAsked_ = false;
  bool finished_ = false;  // the status was collected
  grpc::Status statusIn_;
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
