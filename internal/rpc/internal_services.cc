#include "internal/rpc/internal_services.h"

#include "internal/rpc/callback_calls.h"
#include "internal/rpc/queued_calls.h"
#include "internal/rpc/registrar.h"
#include "quorvantis/v1/internal.grpc.pb.h"

namespace quorvantis::rpc {
namespace {

class builderServiceBinding final : public v1::BuilderService::CallbackService {
 public:
  builderServiceBinding(internal::Frame* frame, std::shared_ptr<BuilderServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {}

  grpc::ServerBidiReactor<v1::BuildBatch, v1::BuildAck>* Append(grpc::CallbackServerContext* c) override {
    return internal::bidiCall<v1::BuildBatch, v1::BuildAck>::start(
        frame_, c, "/quorvantis.v1.BuilderService/Append", [impl = impl_](ServerStream<v1::BuildBatch, v1::BuildAck>& s) { return impl->Append(s); });
  }

  grpc::ServerUnaryReactor* Seal(grpc::CallbackServerContext* c, const v1::SealRequest* req,
                                v1::SealResponse* resp) override {
    return internal::unaryCall<v1::SealResponse>::start(
        frame_, c, "/quorvantis.v1.BuilderService/Seal", resp, [impl = impl_, req](const base::Context& ctx) { return impl->Seal(ctx, *req); });
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<BuilderServiceServer> impl_;
};

// Execute goes through the completion queues, as Search does: a short
// unit then runs, writes and completes on the queue's one thread, beside
// other calls up to the frame's backlog, with no hand-off between threads,
// and its frames leave with the status in one write. CacheState goes with
// it, so that a worker's server runs no callback machinery of gRPC's.
class queryWorkerServiceBinding final : public v1::QueryWorkerService::AsyncService {
 public:
  queryWorkerServiceBinding(internal::Frame* frame, std::shared_ptr<QueryWorkerServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {
    execute_.name = "/quorvantis.v1.QueryWorkerService/Execute";
    execute_.request = [this](grpc::ServerContext* c, v1::WorkRequest* req,
                              grpc::ServerAsyncWriter<v1::WorkFrame>* w, grpc::ServerCompletionQueue* cq,
                              void* tag) { RequestExecute(c, req, w, cq, cq, tag); };
    execute_.handle = [impl = impl_](v1::WorkRequest& req, ServerWriter<v1::WorkFrame>& s) {
      return impl->Execute(req, s);
    };
    execute_.runInline = [impl = impl_](const v1::WorkRequest& req) { return impl->AnswersInline(req); };
    cacheState_.name = "/quorvantis.v1.QueryWorkerService/CacheState";
    cacheState_.request = [this](grpc::ServerContext* c, v1::CacheStateRequest* req,
                                 grpc::ServerAsyncResponseWriter<v1::CacheStateResponse>* w,
                                 grpc::ServerCompletionQueue* cq, void* tag) { RequestCacheState(c, req, w, cq, cq, tag); };
    cacheState_.handle = [impl = impl_](const base::Context& ctx, const v1::CacheStateRequest& req) {
      return impl->CacheState(ctx, req);
    };
  }

  // One unit asked for at a time on each queue: a coordinator or a merger
  // sends a query's units at once over its one connection, and those that
  // find the connection's queue thread running another go to the queues
  // whose threads are free (gRPC tries the others), else wait for the first
  // thread to ask, so that a worker runs them on every core it may use.
  void requestOn(grpc::ServerCompletionQueue* cq) {
    internal::queuedWriteCall<v1::WorkRequest, v1::WorkFrame>::request(frame_, &execute_, cq);
    internal::queuedUnaryCall<v1::CacheStateRequest, v1::CacheStateResponse>::request(frame_, &cacheState_, cq);
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<QueryWorkerServiceServer> impl_;
  internal::queuedMethod<v1::WorkRequest, v1::WorkFrame> execute_;
  internal::queuedUnaryMethod<v1::CacheStateRequest, v1::CacheStateResponse> cacheState_;
};

// Merge goes through the completion queues too: its handler waits for the
// runs it merges, so it runs on the pool, and its frames are written by the
// queue's one thread, the only one of a merger's server that waits for the
// transport; unless the implementation waits only for the runs it opens
// through the queue's loop (MergesOnLoop): it then runs on that thread,
// which reads the runs itself while the merge waits.
class mergeServiceBinding final : public v1::MergeService::AsyncService {
 public:
  mergeServiceBinding(internal::Frame* frame, std::shared_ptr<MergeServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {
    merge_.name = "/quorvantis.v1.MergeService/Merge";
    merge_.request = [this](grpc::ServerContext* c, v1::MergeRequest* req, grpc::ServerAsyncWriter<v1::WorkFrame>* w,
                            grpc::ServerCompletionQueue* cq, void* tag) { RequestMerge(c, req, w, cq, cq, tag); };
    merge_.handle = [impl = impl_](v1::MergeRequest& req, ServerWriter<v1::WorkFrame>& s) {
      return impl->Merge(req, s);
    };
    merge_.runOnLoop = [impl = impl_](const v1::MergeRequest& req) { return impl->MergesOnLoop(req); };
  }

  void requestOn(grpc::ServerCompletionQueue* cq) {
    for (int i = 0; i < kAhead; i++) internal::queuedWriteCall<v1::MergeRequest, v1::WorkFrame>::request(frame_, &merge_, cq);
  }

 private:
  static constexpr int kAhead = 4;

  internal::Frame* frame_;
  std::shared_ptr<MergeServiceServer> impl_;
  internal::queuedMethod<v1::MergeRequest, v1::WorkFrame> merge_;
};

// Every method goes through the completion queues, so that an aggregator's
// server runs no callback machinery of gRPC's, whose threads would take
// turns with the queue's thread over the transport on every lookup: a
// coordinator asks every aggregator on each query before it dispatches a
// unit. A lookup is answered on the queue's thread when the implementation
// says that one never waits; so is each advertisement, as it arrives, when the
// implementation takes them one by one (a worker's stream then holds no
// thread for the worker's life). Exchange, and Advertise otherwise, go to
// a handler thread with the stream.
class placementServiceBinding final : public v1::PlacementService::AsyncService {
 public:
  placementServiceBinding(internal::Frame* frame, std::shared_ptr<PlacementServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {
    lookup_.name = "/quorvantis.v1.PlacementService/Lookup";
    lookup_.request = [this](grpc::ServerContext* c, v1::PlacementLookupRequest* req,
                             grpc::ServerAsyncResponseWriter<v1::PlacementSnapshot>* w,
                             grpc::ServerCompletionQueue* cq, void* tag) { RequestLookup(c, req, w, cq, cq, tag); };
    lookup_.handle = [impl = impl_](const base::Context& ctx, const v1::PlacementLookupRequest& req) {
      return impl->Lookup(ctx, req);
    };
    lookup_.runInline = [impl = impl_](const v1::PlacementLookupRequest& req) {
      return impl->LookupAnswersInline(req);
    };
    // Advertisements are read as bytes and parsed by the frame, so that
    // bytes that are no advertisement end the stream with INVALID_ARGUMENT
    // rather than OK: gRPC reports them as the worker's close.
    MarkMethodRaw(kAdvertise);
    advertise_.name = "/quorvantis.v1.PlacementService/Advertise";
    advertise_.request = [this](grpc::ServerContext* c,
                                grpc::ServerAsyncReaderWriter<v1::PlacementDirective, grpc::ByteBuffer>* s,
                                grpc::ServerCompletionQueue* cq,
                                void* tag) { RequestAsyncBidiStreaming(kAdvertise, c, s, cq, cq, tag); };
    if (impl_->AdvertisesOneByOne()) {
      advertise_.receive = [impl = impl_](const v1::WorkerAdvertisement& adv) { return impl->Advertised(adv); };
    } else {
      advertise_.handle = [impl = impl_](ServerStream<v1::WorkerAdvertisement, v1::PlacementDirective>& s) {
        return impl->Advertise(s);
      };
    }
    exchange_.name = "/quorvantis.v1.PlacementService/Exchange";
    exchange_.request = [this](grpc::ServerContext* c,
                               grpc::ServerAsyncReaderWriter<v1::SoftStateEnvelope, v1::SoftStateEnvelope>* s,
                               grpc::ServerCompletionQueue* cq, void* tag) { RequestExchange(c, s, cq, cq, tag); };
    exchange_.handle = [impl = impl_](ServerStream<v1::SoftStateEnvelope, v1::SoftStateEnvelope>& s) {
      return impl->Exchange(s);
    };
  }

  // Coordinators' queries come at once: a few lookups asked for ahead on
  // each queue; workers connect a few at a time.
  void requestOn(grpc::ServerCompletionQueue* cq) {
    for (int i = 0; i < kAhead; i++) {
      internal::queuedUnaryCall<v1::PlacementLookupRequest, v1::PlacementSnapshot>::request(frame_, &lookup_, cq);
    }
    for (int i = 0; i < 2; i++) {
      internal::queuedBidiCall<v1::WorkerAdvertisement, v1::PlacementDirective, true>::request(frame_, &advertise_, cq);
    }
    internal::queuedBidiCall<v1::SoftStateEnvelope, v1::SoftStateEnvelope>::request(frame_, &exchange_, cq);
  }

 private:
  static constexpr int kAhead = 4;
  // Advertise's place among the service's methods, as gRPC numbers them
  // (the generated RequestAdvertise asks for method 0).
  static constexpr int kAdvertise = 0;

  internal::Frame* frame_;
  std::shared_ptr<PlacementServiceServer> impl_;
  internal::queuedUnaryMethod<v1::PlacementLookupRequest, v1::PlacementSnapshot> lookup_;
  internal::queuedBidiMethod<v1::WorkerAdvertisement, v1::PlacementDirective, true> advertise_;
  internal::queuedBidiMethod<v1::SoftStateEnvelope, v1::SoftStateEnvelope> exchange_;
};

}  // namespace

base::Error UnimplementedBuilderServiceServer::Append(ServerStream<v1::BuildBatch, v1::BuildAck>&) {
  return internal::unimplemented("Append");
}

base::Result<v1::SealResponse> UnimplementedBuilderServiceServer::Seal(const base::Context&, const v1::SealRequest&) {
  return base::Err(internal::unimplemented("Seal"));
}

void RegisterBuilderServiceServer(ServiceRegistrar& registrar, std::shared_ptr<BuilderServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterBuilderServiceServer without an implementation");
  impl->mustEmbedUnimplementedBuilderServiceServer();
  registrar.add(std::make_unique<builderServiceBinding>(registrar.frame(), std::move(impl)));
}

base::Error UnimplementedQueryWorkerServiceServer::Execute(const v1::WorkRequest&, ServerWriter<v1::WorkFrame>&) {
  return internal::unimplemented("Execute");
}

base::Result<v1::CacheStateResponse> UnimplementedQueryWorkerServiceServer::CacheState(const base::Context&, const v1::CacheStateRequest&) {
  return base::Err(internal::unimplemented("CacheState"));
}

void RegisterQueryWorkerServiceServer(ServiceRegistrar& registrar, std::shared_ptr<QueryWorkerServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterQueryWorkerServiceServer without an implementation");
  impl->mustEmbedUnimplementedQueryWorkerServiceServer();
  auto binding = std::make_unique<queryWorkerServiceBinding>(registrar.frame(), std::move(impl));
  auto* b = binding.get();
  registrar.add(std::move(binding), [b](grpc::ServerCompletionQueue* cq) { b->requestOn(cq); });
}

base::Error UnimplementedMergeServiceServer::Merge(const v1::MergeRequest&, ServerWriter<v1::WorkFrame>&) {
  return internal::unimplemented("Merge");
}

void RegisterMergeServiceServer(ServiceRegistrar& registrar, std::shared_ptr<MergeServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterMergeServiceServer without an implementation");
  impl->mustEmbedUnimplementedMergeServiceServer();
  auto binding = std::make_unique<mergeServiceBinding>(registrar.frame(), std::move(impl));
  auto* b = binding.get();
  registrar.add(std::move(binding), [b](grpc::ServerCompletionQueue* cq) { b->requestOn(cq); });
}

base::Error UnimplementedPlacementServiceServer::Advertise(ServerStream<v1::WorkerAdvertisement, v1::PlacementDirective>&) {
  return internal::unimplemented("Advertise");
}

base::Error UnimplementedPlacementServiceServer::Advertised(const v1::WorkerAdvertisement&) {
  return internal::unimplemented("Advertise");
}

base::Result<v1::PlacementSnapshot> UnimplementedPlacementServiceServer::Lookup(const base::Context&, const v1::PlacementLookupRequest&) {
  return base::Err(internal::unimplemented("Lookup"));
}

base::Error UnimplementedPlacementServiceServer::Exchange(ServerStream<v1::SoftStateEnvelope, v1::SoftStateEnvelope>&) {
  return internal::unimplemented("Exchange");
}

void RegisterPlacementServiceServer(ServiceRegistrar& registrar, std::shared_ptr<PlacementServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterPlacementServiceServer without an implementation");
  impl->mustEmbedUnimplementedPlacementServiceServer();
  auto binding = std::make_unique<placementServiceBinding>(registrar.frame(), std::move(impl));
  auto* b = binding.get();
  registrar.add(std::move(binding), [b](grpc::ServerCompletionQueue* cq) { b->requestOn(cq); });
}

}  // namespace quorvantis::rpc
