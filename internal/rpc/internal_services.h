// Server bindings of schema file "quorvantis/v1/internal.proto": the services between the system's own processes.
//
// Per service: the server interface (one operation per method), the
// unimplemented base that every implementation derives from (each method
// answers UNIMPLEMENTED "method <Name> not implemented" until overridden)
// and the registration. Messages only: no gRPC headers.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "internal/rpc/stream.h"
#include "quorvantis/v1/internal.pb.h"

namespace quorvantis::rpc {

namespace v1 = ::quorvantis::v1;
class ServiceRegistrar;

// "/quorvantis.v1.BuilderService/<method>"
class BuilderServiceServer {
 public:
  virtual ~BuilderServiceServer() = default;
  virtual base::Error Append(ServerStream<v1::BuildBatch, v1::BuildAck>& stream) = 0;
  virtual base::Result<v1::SealResponse> Seal(const base::Context& ctx, const v1::SealRequest& req) = 0;
  // Provided only by the unimplemented base, so that every implementation
  // carries it.
  virtual void mustEmbedUnimplementedBuilderServiceServer() const = 0;
};

class UnimplementedBuilderServiceServer : public BuilderServiceServer {
 public:
  base::Error Append(ServerStream<v1::BuildBatch, v1::BuildAck>& stream) override;
  base::Result<v1::SealResponse> Seal(const base::Context& ctx, const v1::SealRequest& req) override;
  void mustEmbedUnimplementedBuilderServiceServer() const final {}
};

void RegisterBuilderServiceServer(ServiceRegistrar& registrar, std::shared_ptr<BuilderServiceServer> impl);

// "/quorvantis.v1.QueryWorkerService/<method>"
class QueryWorkerServiceServer {
 public:
  virtual ~QueryWorkerServiceServer() = default;
  virtual base::Error Execute(const v1::WorkRequest& req, ServerWriter<v1::WorkFrame>& stream) = 0;
  virtual base::Result<v1::CacheStateResponse> CacheState(const base::Context& ctx, const v1::CacheStateRequest& req) = 0;
  // Whether Execute for req is short and never waits: it reads only what is
  // open on local storage and sends at most kSendQueueDepth + 1 messages.
  // Such a call runs on the completion queue's thread that received it,
  // beside other calls up to the frame's backlog, sparing the hand-off to a
  // handler thread. False unless a service says otherwise.
  virtual bool AnswersInline(const v1::WorkRequest& req) const {
    (void)req;
    return false;
  }
  // Provided only by the unimplemented base, so that every implementation
  // carries it.
  virtual void mustEmbedUnimplementedQueryWorkerServiceServer() const = 0;
};

class UnimplementedQueryWorkerServiceServer : public QueryWorkerServiceServer {
 public:
  base::Error Execute(const v1::WorkRequest& req, ServerWriter<v1::WorkFrame>& stream) override;
  base::Result<v1::CacheStateResponse> CacheState(const base::Context& ctx, const v1::CacheStateRequest& req) override;
  void mustEmbedUnimplementedQueryWorkerServiceServer() const final {}
};

void RegisterQueryWorkerServiceServer(ServiceRegistrar& registrar, std::shared_ptr<QueryWorkerServiceServer> impl);

// "/quorvantis.v1.MergeService/<method>"
class MergeServiceServer {
 public:
  virtual ~MergeServiceServer() = default;
  virtual base::Error Merge(const v1::MergeRequest& req, ServerWriter<v1::WorkFrame>& stream) = 0;
  // Whether Merge for req waits for nothing but the runs it opens through
  // the loop of the queue that received it (QueueLoop, client_queue.h) and
  // room in its stream: such a call, when no other call runs, runs on that
  // queue's thread, which runs the queue while the merge waits. False
  // unless a service says otherwise.
  virtual bool MergesOnLoop(const v1::MergeRequest& req) const {
    (void)req;
    return false;
  }
  // Provided only by the unimplemented base, so that every implementation
  // carries it.
  virtual void mustEmbedUnimplementedMergeServiceServer() const = 0;
};

class UnimplementedMergeServiceServer : public MergeServiceServer {
 public:
  base::Error Merge(const v1::MergeRequest& req, ServerWriter<v1::WorkFrame>& stream) override;
  void mustEmbedUnimplementedMergeServiceServer() const final {}
};

void RegisterMergeServiceServer(ServiceRegistrar& registrar, std::shared_ptr<MergeServiceServer> impl);

// "/quorvantis.v1.PlacementService/<method>"
class PlacementServiceServer {
 public:
  virtual ~PlacementServiceServer() = default;
  virtual base::Error Advertise(ServerStream<v1::WorkerAdvertisement, v1::PlacementDirective>& stream) = 0;
  // Whether the service takes an Advertise stream's messages one at a time,
  // through Advertised, as each arrives: the stream then holds no handler
  // thread however long it stays open (a worker's lasts its life), and a
  // draining server ends it at once with UNAVAILABLE "server is draining".
  // False unless a service says otherwise: Advertise then gets the stream.
  virtual bool AdvertisesOneByOne() const { return false; }
  // One message of an Advertise stream, on the thread that received it:
  // never waits. An error ends the stream with its status; the client's
  // close ends it with OK. Never sends a directive.
  virtual base::Error Advertised(const v1::WorkerAdvertisement& adv) = 0;
  virtual base::Result<v1::PlacementSnapshot> Lookup(const base::Context& ctx, const v1::PlacementLookupRequest& req) = 0;
  // True when Lookup answers req at once and never waits: it then runs on
  // the server's queue thread, with no hand-off to a handler thread and
  // back.
  virtual bool LookupAnswersInline(const v1::PlacementLookupRequest& req) const { return false; }
  virtual base::Error Exchange(ServerStream<v1::SoftStateEnvelope, v1::SoftStateEnvelope>& stream) = 0;
  // Provided only by the unimplemented base, so that every implementation
  // carries it.
  virtual void mustEmbedUnimplementedPlacementServiceServer() const = 0;
};

class UnimplementedPlacementServiceServer : public PlacementServiceServer {
 public:
  base::Error Advertise(ServerStream<v1::WorkerAdvertisement, v1::PlacementDirective>& stream) override;
  base::Error Advertised(const v1::WorkerAdvertisement& adv) override;
  base::Result<v1::PlacementSnapshot> Lookup(const base::Context& ctx, const v1::PlacementLookupRequest& req) override;
  base::Error Exchange(ServerStream<v1::SoftStateEnvelope, v1::SoftStateEnvelope>& stream) override;
  void mustEmbedUnimplementedPlacementServiceServer() const final {}
};

void RegisterPlacementServiceServer(ServiceRegistrar& registrar, std::shared_ptr<PlacementServiceServer> impl);

}  // namespace quorvantis::rpc
