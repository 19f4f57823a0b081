/*
 * Serves the admin service through gRPC's completion queues by mapping its six methods onto the
 * shared call classes. Registration builds one binding per server, which describes each method by
 * its path, how to ask gRPC for a call and which handler to run. The registrar owns the binding
 * and keeps a starter that asks each queue for the first calls. From then on each arriving call
 * passes the draining guard, runs its handler and asks for its successor. The unimplemented base
 * answers the methods that an implementation leaves out.
 */
#include "internal/rpc/admin_service.h"

#include "internal/rpc/queued_calls.h"
#include "internal/rpc/registrar.h"
#include "quorvantis/v1/admin.grpc.pb.h"

namespace quorvantis::rpc {
namespace {

// Through the completion queues, as every service of a cluster node: a
// server with a method of gRPC's callback API gets gRPC's own pollers,
// which would take turns with the queue's thread over the transport (and
// hand each event over) on every call of the node. The statistics streams
// last as long as their client reads: they run apart from the pool, as a
// health watch does.
class adminServiceBinding final : public v1::AdminService::AsyncService {
 public:
  // Fills in the method descriptors before a call can be requested. The request lambdas hold this,
  // so the binding must stay at one address while calls may still be asked for.
  adminServiceBinding(internal::Frame* frame, std::shared_ptr<AdminServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {
    // Frame::admit matches the name against the health prefix. This one does not start with it, so
    // the stream is refused unless the server is SERVING, and counts as running until its call
    // object is deleted: waitIdle waits for it, up to its deadline.
    nodeStats_.name = "/quorvantis.v1.AdminService/StreamNodeStats";
    // The queue is passed twice, for the call's own operations and for the notice of its arrival,
    // so both complete on the same polling thread.
    nodeStats_.request = [this](grpc::ServerContext* c, v1::NodeStatsRequest* req, grpc::ServerAsyncWriter<v1::NodeStatsFrame>* w,
                            grpc::ServerCompletionQueue* cq, void* tag) { RequestStreamNodeStats(c, req, w, cq, cq, tag); };
    // Captures from the member impl_, as the parameter of the same name has already been moved
    // from.
    nodeStats_.handle = [impl = impl_](v1::NodeStatsRequest& req, ServerWriter<v1::NodeStatsFrame>& s) {
      return impl->StreamNodeStats(req, s);
    };
    // Also keeps the open stream out of queuedStreamOnPool's count, which would otherwise stop
    // short handlers from running inline on the queue's thread.
    nodeStats_.apart = true;  // sends statistics for as long as the client reads
    fleetStats_.name = "/quorvantis.v1.AdminService/StreamFleetStats";
    fleetStats_.request = [this](grpc::ServerContext* c, v1::FleetStatsRequest* req, grpc::ServerAsyncWriter<v1::FleetStatsFrame>* w,
                            grpc::ServerCompletionQueue* cq, void* tag) { RequestStreamFleetStats(c, req, w, cq, cq, tag); };
    fleetStats_.handle = [impl = impl_](v1::FleetStatsRequest& req, ServerWriter<v1::FleetStatsFrame>& s) {
      return impl->StreamFleetStats(req, s);
    };
    fleetStats_.apart = true;  // sends statistics for as long as the client reads
    // The unary methods leave runInline false, so their handlers run on pool threads and may
    // block.
    indexDetail_.name = "/quorvantis.v1.AdminService/GetIndexDetail";
    indexDetail_.request = [this](grpc::ServerContext* c, v1::GetIndexDetailRequest* req, grpc::ServerAsyncResponseWriter<v1::IndexDetail>* w,
                            grpc::ServerCompletionQueue* cq, void* tag) { RequestGetIndexDetail(c, req, w, cq, cq, tag); };
    indexDetail_.handle = [impl = impl_](const base::Context& ctx, const v1::GetIndexDetailRequest& req) {
      return impl->GetIndexDetail(ctx, req);
    };
    listSegments_.name = "/quorvantis.v1.AdminService/ListSegments";
    listSegments_.request = [this](grpc::ServerContext* c, v1::ListSegmentsRequest* req, grpc::ServerAsyncResponseWriter<v1::ListSegmentsResponse>* w,
                            grpc::ServerCompletionQueue* cq, void* tag) { RequestListSegments(c, req, w, cq, cq, tag); };
    listSegments_.handle = [impl = impl_](const base::Context& ctx, const v1::ListSegmentsRequest& req) {
      return impl->ListSegments(ctx, req);
    };
    lineage_.name = "/quorvantis.v1.AdminService/GetCatalogLineage";
    lineage_.request = [this](grpc::ServerContext* c, v1::GetCatalogLineageRequest* req, grpc::ServerAsyncResponseWriter<v1::CatalogLineage>* w,
                            grpc::ServerCompletionQueue* cq, void* tag) { RequestGetCatalogLineage(c, req, w, cq, cq, tag); };
    lineage_.handle = [impl = impl_](const base::Context& ctx, const v1::GetCatalogLineageRequest& req) {
      return impl->GetCatalogLineage(ctx, req);
    };
    config_.name = "/quorvantis.v1.AdminService/GetEffectiveConfig";
    config_.request = [this](grpc::ServerContext* c, v1::GetEffectiveConfigRequest* req, grpc::ServerAsyncResponseWriter<v1::EffectiveConfig>* w,
                            grpc::ServerCompletionQueue* cq, void* tag) { RequestGetEffectiveConfig(c, req, w, cq, cq, tag); };
    config_.handle = [impl = impl_](const base::Context& ctx, const v1::GetEffectiveConfigRequest& req) {
      return impl->GetEffectiveConfig(ctx, req);
    };
  }

  // Runs once per queue, before its thread polls. Each line leaves one call object waiting for one
  // call of its method: with two queues, two calls of a method can be awaited at once.
  void requestOn(grpc::ServerCompletionQueue* cq) {
    internal::queuedWriteCall<v1::NodeStatsRequest, v1::NodeStatsFrame>::request(frame_, &nodeStats_, cq);
    internal::queuedWriteCall<v1::FleetStatsRequest, v1::FleetStatsFrame>::request(frame_, &fleetStats_, cq);
    internal::queuedUnaryCall<v1::GetIndexDetailRequest, v1::IndexDetail>::request(frame_, &indexDetail_, cq);
    internal::queuedUnaryCall<v1::ListSegmentsRequest, v1::ListSegmentsResponse>::request(frame_, &listSegments_, cq);
    internal::queuedUnaryCall<v1::GetCatalogLineageRequest, v1::CatalogLineage>::request(frame_, &lineage_, cq);
    internal::queuedUnaryCall<v1::GetEffectiveConfigRequest, v1::EffectiveConfig>::request(frame_, &config_, cq);
  }

 private:
  // Not owned: the frame must outlive the binding's calls, which use it up to their destructors.
  internal::Frame* frame_;
  std::shared_ptr<AdminServiceServer> impl_;
  // Call objects keep a pointer to their descriptor, so these must outlive every call and stay
  // unchanged once calls are requested.
  internal::queuedMethod<v1::NodeStatsRequest, v1::NodeStatsFrame> nodeStats_;
  internal::queuedMethod<v1::FleetStatsRequest, v1::FleetStatsFrame> fleetStats_;
  internal::queuedUnaryMethod<v1::GetIndexDetailRequest, v1::IndexDetail> indexDetail_;
  internal::queuedUnaryMethod<v1::ListSegmentsRequest, v1::ListSegmentsResponse> listSegments_;
  internal::queuedUnaryMethod<v1::GetCatalogLineageRequest, v1::CatalogLineage> lineage_;
  internal::queuedUnaryMethod<v1::GetEffectiveConfigRequest, v1::EffectiveConfig> config_;
};

}  // namespace

// The stream ends without a message, its status reading "method StreamNodeStats not implemented".
base::Error UnimplementedAdminServiceServer::StreamNodeStats(const v1::NodeStatsRequest&, ServerWriter<v1::NodeStatsFrame>&) {
  return internal::unimplemented("StreamNodeStats");
}

base::Error UnimplementedAdminServiceServer::StreamFleetStats(const v1::FleetStatsRequest&, ServerWriter<v1::FleetStatsFrame>&) {
  return internal::unimplemented("StreamFleetStats");
}

// The unary forms wrap the same error in base::Err, since they return a Result; toStatus then
// turns it into the call's status.
base::Result<v1::IndexDetail> UnimplementedAdminServiceServer::GetIndexDetail(const base::Context&, const v1::GetIndexDetailRequest&) {
  return base::Err(internal::unimplemented("GetIndexDetail"));
}

base::Result<v1::ListSegmentsResponse> UnimplementedAdminServiceServer::ListSegments(const base::Context&, const v1::ListSegmentsRequest&) {
  return base::Err(internal::unimplemented("ListSegments"));
}

base::Result<v1::CatalogLineage> UnimplementedAdminServiceServer::GetCatalogLineage(const base::Context&, const v1::GetCatalogLineageRequest&) {
  return base::Err(internal::unimplemented("GetCatalogLineage"));
}

base::Result<v1::EffectiveConfig> UnimplementedAdminServiceServer::GetEffectiveConfig(const base::Context&, const v1::GetEffectiveConfigRequest&) {
  return base::Err(internal::unimplemented("GetEffectiveConfig"));
}

// Must run before the server's queues start, since the starters are run only then. A null
// implementation panics here rather than at the first call.
void RegisterAdminServiceServer(ServiceRegistrar& registrar, std::shared_ptr<AdminServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterAdminServiceServer without an implementation");
  // Does nothing at run time: the base's version is empty and final.
  impl->mustEmbedUnimplementedAdminServiceServer();
  auto binding = std::make_unique<adminServiceBinding>(registrar.frame(), std::move(impl));
  // Taken before the move empties the unique_ptr. The starter can hold only a plain pointer, as
  // std::function needs a copyable target; it stays valid while the registrar's list, or whoever
  // takes the service over, keeps the binding.
  auto* b = binding.get();
  registrar.add(std::move(binding), [b](grpc::ServerCompletionQueue* cq) { b->requestOn(cq); });
}

}  // namespace quorvantis::rpc
