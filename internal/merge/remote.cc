#include "internal/merge/remote.h"

#include "internal/rpc/client.h"

namespace quorvantis::merge {

namespace {

// One server-streaming call. Recv reads until the end and then collects
// the call's status: none is the clean end (base::ErrEOF). Destroying an
// unfinished stream cancels the call, drains what is still in flight and
// collects the status, so that neither the reader nor the call's context
// is destroyed under a live call.
class callStream final : public FrameStream {
 public:
  explicit callStream(const base::Context& ctx) : call_(ctx) {}
  ~callStream() override {
    if (finished_ || reader_ == nullptr) return;
    call_.get()->TryCancel();
    v1::WorkFrame sink;
    while (reader_->Read(&sink)) {
    }
    (void)reader_->Finish();
  }

  base::Error Recv(v1::WorkFrame* frame) override {
    if (finished_) return status_ ? status_ : base::ErrEOF;
    frame->Clear();
    if (reader_->Read(frame)) return {};
    finished_ = true;
    status_ = rpc::ErrorFromStatus(reader_->Finish());
    return status_ ? status_ : base::ErrEOF;
  }

  grpc::ClientContext* context() { return call_.get(); }
  void start(std::unique_ptr<grpc::ClientReaderInterface<v1::WorkFrame>> reader) { reader_ = std::move(reader); }

 private:
  rpc::ClientCall call_;  // outlives the reader
  std::unique_ptr<grpc::ClientReaderInterface<v1::WorkFrame>> reader_;
  bool finished_ = false;
  base::Error status_;
};

}  // namespace

base::Result<std::unique_ptr<FrameStream>> OpenExecute(const base::Context& ctx,
                                                       v1::QueryWorkerService::StubInterface& client,
                                                       const v1::WorkRequest& request) {
  auto s = std::make_unique<callStream>(ctx);
  s->start(client.Execute(s->context(), request));
  return s;
}

base::Result<std::unique_ptr<FrameStream>> OpenMerge(const base::Context& ctx, v1::MergeService::StubInterface& client,
                                                     const v1::MergeRequest& request) {
  auto s = std::make_unique<callStream>(ctx);
  s->start(client.Merge(s->context(), request));
  return s;
}

}  // namespace quorvantis::merge
