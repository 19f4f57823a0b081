#include "internal/placement/lookup_client.h"

#include "base/tsan.h"
#include "internal/rpc/client.h"

namespace quorvantis::placement {

namespace {

// One Lookup call started on a completion queue (rpc::CallQueue: the loop
// lent to the starting thread, or a queue of its own), so that Start
// returns once the request is on its way; Wait takes the answer from the
// queue, on a lent loop by running it. Abandoned, the call is cancelled
// and its end collected before the queue and the call's context go.
class pendingCall final : public PendingLookup {
 public:
  pendingCall(v1::PlacementService::StubInterface& stub, const base::Context& ctx,
              const v1::PlacementLookupRequest& req)
      : call_(ctx) {
    reader_ = stub.PrepareAsyncLookup(call_.get(), req, queue_.queue());
    reader_->StartCall();
    base::HappensBefore(&ended_);
    reader_->Finish(&snap_, &status_, &ended_);
  }
  ~pendingCall() override {
    if (!ended_.done) call_.get()->TryCancel();
    end();
  }

  base::Result<v1::PlacementSnapshot> Wait() override {
    end();
    if (!status_.ok()) return base::Err(rpc::ErrorFromStatus(status_));
    return std::move(snap_);
  }

 private:
  // The one operation: Finish always completes.
  struct endTag final : rpc::QueueTag {
    bool done = false;
    void complete(bool) override { done = true; }
  };
  void end() {
    queue_.RunUntil([this] { return ended_.done; });
  }

  rpc::CallQueue queue_;  // outlives the call
  rpc::ClientCall call_;  // outlives the reader
  std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<v1::PlacementSnapshot>> reader_;
  v1::PlacementSnapshot snap_;
  grpc::Status status_;
  endTag ended_;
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
  bool WaitsOnLoop() const override { return true; }

 private:
  std::shared_ptr<v1::PlacementService::StubInterface> stub_;
};

}  // namespace

std::shared_ptr<LookupClient> NewLookupClient(std::shared_ptr<v1::PlacementService::StubInterface> stub) {
  return std::make_shared<stubLookupClient>(std::move(stub));
}

}  // namespace quorvantis::placement
