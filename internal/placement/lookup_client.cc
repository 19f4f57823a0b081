#include "internal/placement/lookup_client.h"

#include "internal/rpc/client.h"

namespace quorvantis::placement {

namespace {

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

 private:
  std::shared_ptr<v1::PlacementService::StubInterface> stub_;
};

}  // namespace

std::shared_ptr<LookupClient> NewLookupClient(std::shared_ptr<v1::PlacementService::StubInterface> stub) {
  return std::make_shared<stubLookupClient>(std::move(stub));
}

}  // namespace quorvantis::placement
