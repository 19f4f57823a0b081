// Server bindings of schema file "quorvantis/v1/ingest.proto": declared, registrable, not implemented by this system.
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
#include "quorvantis/v1/ingest.pb.h"

namespace quorvantis::rpc {

namespace v1 = ::quorvantis::v1;
class ServiceRegistrar;

// "/quorvantis.v1.IngestService/<method>"
class IngestServiceServer {
 public:
  virtual ~IngestServiceServer() = default;
  virtual base::Error Ingest(ServerStream<v1::IngestRequest, v1::IngestAck>& stream) = 0;
  // Provided only by the unimplemented base, so that every implementation
  // carries it.
  virtual void mustEmbedUnimplementedIngestServiceServer() const = 0;
};

class UnimplementedIngestServiceServer : public IngestServiceServer {
 public:
  base::Error Ingest(ServerStream<v1::IngestRequest, v1::IngestAck>& stream) override;
  void mustEmbedUnimplementedIngestServiceServer() const final {}
};

void RegisterIngestServiceServer(ServiceRegistrar& registrar, std::shared_ptr<IngestServiceServer> impl);

}  // namespace quorvantis::rpc
