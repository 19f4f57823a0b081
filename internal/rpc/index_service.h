// Server bindings of schema file "quorvantis/v1/index.proto": declared, registrable, not implemented by this system.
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
#include "quorvantis/v1/index.pb.h"

namespace quorvantis::rpc {

namespace v1 = ::quorvantis::v1;
class ServiceRegistrar;

// "/quorvantis.v1.IndexService/<method>"
class IndexServiceServer {
 public:
  virtual ~IndexServiceServer() = default;
  virtual base::Result<v1::Index> GetIndex(const base::Context& ctx, const v1::GetIndexRequest& req) = 0;
  virtual base::Result<v1::QueryPlanSummary> ValidateQuery(const base::Context& ctx, const v1::ValidateQueryRequest& req) = 0;
  // Provided only by the unimplemented base, so that every implementation
  // carries it.
  virtual void mustEmbedUnimplementedIndexServiceServer() const = 0;
};

class UnimplementedIndexServiceServer : public IndexServiceServer {
 public:
  base::Result<v1::Index> GetIndex(const base::Context& ctx, const v1::GetIndexRequest& req) override;
  base::Result<v1::QueryPlanSummary> ValidateQuery(const base::Context& ctx, const v1::ValidateQueryRequest& req) override;
  void mustEmbedUnimplementedIndexServiceServer() const final {}
};

void RegisterIndexServiceServer(ServiceRegistrar& registrar, std::shared_ptr<IndexServiceServer> impl);

}  // namespace quorvantis::rpc
