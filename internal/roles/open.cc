/*
 * Fills a node's Config in dependent steps: the catalog is resolved once to a concrete generation
 * ID, the engine is opened on that ID from the same store, and the engine's segments and cache are
 * put back into the Config. Each step reads what an earlier one wrote, so their order matters.
 */
#include "internal/roles/open.h"

#include <utility>

#include "internal/catalog/resolve.h"
#include "internal/roles/serve.h"
#include "quorvantis/v1/catalog.pb.h"

namespace quorvantis::roles {

base::Error PinGeneration(const base::Context& ctx, std::shared_ptr<orbelkv::ObjectStore> store,
                          publication::Namespace ns, std::string_view generation, Config& config) {
  ASSIGN_OR_RETURN(catalog::Resolution resolved, catalog::Resolve(ctx, store.get(), generation, ns));
  // Reached only after the resolution succeeded, so a failure leaves config untouched.
  config.Store = std::move(store);
  config.Namespace = std::move(ns);
  config.Generation = resolved.Generation.generation_id();
  // Counting restarts at 0, so pinning again replaces the old count.
  config.ActiveSegments = 0;
  for (const v1::CatalogSegment& s : resolved.Generation.segments()) config.ActiveSegments += s.retired() ? 0 : 1;
  return {};
}

base::Result<serving::OpenedEngine> OpenWorkerEngine(const base::Context& ctx, serving::OpenOptions options,
                                                     const Config& config) {
  // Exactly the generation the node resolved, whatever --generation said.
  options.Generation = config.Generation;
  options.Store = config.Store;
  return serving::OpenEngine(ctx, std::move(options));
}

base::Error ServeFromEngine(const serving::OpenedEngine& engine, Config& config) {
  // A generation this worker cannot score fails before anything listens.
  ASSIGN_OR_RETURN(config.Segments, WorkerSegments(engine.Engine->ActiveSegments(), config.AnalyzerVersion));
  // Set only once the segments were accepted.
  config.Cache = engine.Cache;
  return {};
}

}  // namespace quorvantis::roles
