#include "internal/placement/lookup_client.h"

#include "internal/rpc/client.h"

namespace quorvantis::placement {

namespace {

// One Lookup call started on a completion queue of its own, so that Start
// returns once the request is on its way; Wait takes the answer from the
// queue. Abandoned, the call is cancelled and its end collected before the
// queue and the call's context go.
class pendingCall final : public PendingLookup {
 public:
  pendingCall(v1::PlacementService::StubInterface& stub, const base::Context& ctx,
              const v1::PlacementLookupRequest& req)
      : call_(ctx) {
    reader_ = stub.PrepareAsyncLookup(call_.get(), req, &queue_);
    reader_->StartCall();
    reader_->Finish(&snap_, &status_, this);
  }
  ~pendingCall() override {
    if (!ended_) {
      call_.get()->TryCancel();
      end();
    }
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  base::Result<v1::PlacementSnapshot> Wait() override {
    end();
    if (!status_.ok()) return base::Err(rpc::ErrorFromStatus(status_));
    return std::move(snap_);
  }

 private:
  void end() {
    if (ended_) return;
    void* tag = nullptr;
    bool ok = false;
    (void)queue_.Next(&tag, &ok);  // the one operation: Finish always completes
    ended_ = true;
  }

  grpc::CompletionQueue queue_;  // outlives the call
  rpc::ClientCall call_;         // outlives the reader
  std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<v1::PlacementSnapshot>> reader_;
  v1::PlacementSnapshot snap_;
  grpc::Status status_;
  bool ended_ = false;
};

// An answer known before any call: a lookup for a context already ended.
class failedLookup final : public PendingLookup {
 public:
  explicit failedLookup(base::Error err) : err_(std::move(err)) {}
  base::Result<v1::PlacementSnapshot> Wait() override { return base::Err(err_); }

 private:
  base::Error err_;
};

class stubLookupClient final : public LookupClient {
 public:
  explicit stubLookupClient(std::shared_ptr<v1::PlacementService::StubInterface> stub) : stub_(std::move(stub)) {}

  base::Result<v1::PlacementSnapshot> Lookup(const base::Context& ctx, const v1::PlacementLookupRequest& req) override {
    if (base::Error err = ctx.Err()) return base::Err(err);
    rpc::ClientCall call(ctx);
    v1::PlacementSnapshot snap;
    const grpc::Status st = stub_->Lookup(call.get(), req, &snap);
    if (!st.ok()) return base::Err(rpc::ErrorFromStatus(st));
    return snap;
  }

  std::unique_ptr<PendingLookup> Start(const base::Context& ctx, const v1::PlacementLookupRequest& req) override {
    if (base::Error err = ctx.Err()) return std::make_unique<failedLookup>(err);
    return std::make_unique<pendingCall>(*stub_, ctx, req);
  }

 private:
  std::shared_ptr<v1::PlacementService::StubInterface> stub_;
};

}  // namespace

std::shared_ptr<LookupClient> NewLookupClient(std::shared_ptr<v1::PlacementService::StubInterface> stub) {
  return std::make_shared<stubLookupClient>(std::move(stub));
}

}  // namespace quorvantis::placement
