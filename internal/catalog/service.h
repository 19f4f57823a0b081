// Service: the server of CatalogService (Resolve and AnnounceSegment) over a
// fixed set of index namespaces in one object store. Every failure reaches
// the client as a status with a fixed message that never carries the cause.
// Immutable after construction; calls run concurrently without locks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/publication/namespace.h"
#include "internal/rpc/catalog_service.h"
#include "orbelkv/objstore/object_store.h"

namespace quorvantis::metrics {
struct Registry;
}

namespace quorvantis::catalog {

class Service final : public rpc::UnimplementedCatalogServiceServer {
 public:
  // registry may be null (nothing is recorded); it must outlive the service.
  static base::Result<std::shared_ptr<Service>> NewService(
      std::shared_ptr<orbelkv::ObjectStore> store, const metrics::Registry* registry,
      const std::map<std::string, publication::Namespace>& namespaces);

  base::Result<v1::CatalogGeneration> Resolve(const base::Context& ctx,
                                              const v1::ResolveCatalogRequest& req) override;
  base::Result<v1::AnnounceSegmentResponse> AnnounceSegment(const base::Context& ctx,
                                                            const v1::AnnounceSegmentRequest& req) override;

  base::Result<publication::Namespace> namespaceFor(std::string_view index) const;
  // The status error sent to the client for err (empty for no error).
  static base::Error serviceError(const base::Error& err);
  void observe(std::string_view operation, std::chrono::steady_clock::time_point start,
               const base::Error& err) const;

 private:
  Service(std::shared_ptr<orbelkv::ObjectStore> store, const metrics::Registry* registry,
          std::map<std::string, publication::Namespace, std::less<>> namespaces)
      : store_(std::move(store)), namespaces_(std::move(namespaces)), metrics_(registry) {}

  std::shared_ptr<orbelkv::ObjectStore> store_;
  std::map<std::string, publication::Namespace, std::less<>> namespaces_;
  const metrics::Registry* metrics_;
};

}  // namespace quorvantis::catalog
