// Server bindings of schema file "quorvantis/v1/catalog.proto".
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
#include "quorvantis/v1/catalog.pb.h"

namespace quorvantis::rpc {

namespace v1 = ::quorvantis::v1;
class ServiceRegistrar;

// "/quorvantis.v1.CatalogService/<method>"
class CatalogServiceServer {
 public:
  virtual ~CatalogServiceServer() = default;
  virtual base::Result<v1::CatalogGeneration> Resolve(const base::Context& ctx, const v1::ResolveCatalogRequest& req) = 0;
  virtual base::Result<v1::AnnounceSegmentResponse> AnnounceSegment(const base::Context& ctx, const v1::AnnounceSegmentRequest& req) = 0;
  // Provided only by the unimplemented base, so that every implementation
  // carries it.
  virtual void mustEmbedUnimplementedCatalogServiceServer() const = 0;
};

class UnimplementedCatalogServiceServer : public CatalogServiceServer {
 public:
  base::Result<v1::CatalogGeneration> Resolve(const base::Context& ctx, const v1::ResolveCatalogRequest& req) override;
  base::Result<v1::AnnounceSegmentResponse> AnnounceSegment(const base::Context& ctx, const v1::AnnounceSegmentRequest& req) override;
  void mustEmbedUnimplementedCatalogServiceServer() const final {}
};

void RegisterCatalogServiceServer(ServiceRegistrar& registrar, std::shared_ptr<CatalogServiceServer> impl);

}  // namespace quorvantis::rpc
