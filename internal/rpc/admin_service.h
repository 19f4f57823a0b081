// Server bindings of schema file "quorvantis/v1/admin.proto".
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
#include "quorvantis/v1/admin.pb.h"

namespace quorvantis::rpc {

namespace v1 = ::quorvantis::v1;
class ServiceRegistrar;

// "/quorvantis.v1.AdminService/<method>"
class AdminServiceServer {
 public:
  virtual ~AdminServiceServer() = default;
  virtual base::Error StreamNodeStats(const v1::NodeStatsRequest& req, ServerWriter<v1::NodeStatsFrame>& stream) = 0;
  virtual base::Error StreamFleetStats(const v1::FleetStatsRequest& req, ServerWriter<v1::FleetStatsFrame>& stream) = 0;
  virtual base::Result<v1::IndexDetail> GetIndexDetail(const base::Context& ctx, const v1::GetIndexDetailRequest& req) = 0;
  virtual base::Result<v1::ListSegmentsResponse> ListSegments(const base::Context& ctx, const v1::ListSegmentsRequest& req) = 0;
  virtual base::Result<v1::CatalogLineage> GetCatalogLineage(const base::Context& ctx, const v1::GetCatalogLineageRequest& req) = 0;
  virtual base::Result<v1::EffectiveConfig> GetEffectiveConfig(const base::Context& ctx, const v1::GetEffectiveConfigRequest& req) = 0;
  // Provided only by the unimplemented base, so that every implementation
  // carries it.
  virtual void mustEmbedUnimplementedAdminServiceServer() const = 0;
};

class UnimplementedAdminServiceServer : public AdminServiceServer {
 public:
  base::Error StreamNodeStats(const v1::NodeStatsRequest& req, ServerWriter<v1::NodeStatsFrame>& stream) override;
  base::Error StreamFleetStats(const v1::FleetStatsRequest& req, ServerWriter<v1::FleetStatsFrame>& stream) override;
  base::Result<v1::IndexDetail> GetIndexDetail(const base::Context& ctx, const v1::GetIndexDetailRequest& req) override;
  base::Result<v1::ListSegmentsResponse> ListSegments(const base::Context& ctx, const v1::ListSegmentsRequest& req) override;
  base::Result<v1::CatalogLineage> GetCatalogLineage(const base::Context& ctx, const v1::GetCatalogLineageRequest& req) override;
  base::Result<v1::EffectiveConfig> GetEffectiveConfig(const base::Context& ctx, const v1::GetEffectiveConfigRequest& req) override;
  void mustEmbedUnimplementedAdminServiceServer() const final {}
};

void RegisterAdminServiceServer(ServiceRegistrar& registrar, std::shared_ptr<AdminServiceServer> impl);

}  // namespace quorvantis::rpc
