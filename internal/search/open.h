// Opening the single-process server's services: the search service over a
// catalog engine (every active segment of the pinned generation, run through
// CatalogEngine::Execute) and the catalog service of the same index.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/search/service.h"
#include "internal/serving/open.h"

namespace quorvantis::catalog {
class Service;
}

namespace quorvantis::search {

struct Opened {
  std::shared_ptr<Service> Search;
  std::shared_ptr<catalog::Service> Catalog;
  std::string Generation;
};

base::Result<Opened> Open(const base::Context& ctx, serving::OpenOptions options, LimitConfig limits);

// The search service over the engine built from config, after checking that
// every segment was built for the analyzer, scorer and bound versions this
// process serves. The service keeps the engine.
base::Result<std::shared_ptr<Service>> NewCatalogService(serving::EngineConfig config, LimitConfig limits);

}  // namespace quorvantis::search
