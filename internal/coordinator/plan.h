// The coordinator's planner: what one search becomes before anything is
// dispatched. The catalog generation is resolved again for every query, its
// active segments are listed in segment-ID order, the query gets its plan
// digest and query ID, and one WorkRequest per segment is prepared; the
// units are then arranged in a merge tree (topology.h).
//
// A Planner holds no state between calls and serves concurrent queries; a
// Plan is read-only once returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/coordinator/topology.h"
#include "internal/publication/namespace.h"
#include "quorvantis/v1/catalog.pb.h"
#include "quorvantis/v1/internal.pb.h"

namespace orbelkv {
class ObjectStore;
}  // namespace orbelkv
namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::coordinator {

inline constexpr int kDefaultFanIn = 32;

// The generation a query is planned against.
class Catalog {
 public:
  virtual ~Catalog();
  virtual base::Result<v1::CatalogGeneration> Resolve(const base::Context& ctx) const = 0;
  // Whether Resolve reads local storage only (no request to a remote
  // store). False unless a catalog knows better.
  virtual bool ReadsLocally() const { return false; }
};

// A Catalog that resolves generationID (empty: the latest at the time of
// each call) from the store on every call, with the catalog's full
// validation (checks that the very same bytes passed on an earlier call are
// not repeated: catalog/resolver.h). It reads locally over the filesystem store. Fails (ErrIncompatibleConfiguration) without a store or with
// an unset namespace. The store must outlive the catalog.
base::Result<std::shared_ptr<Catalog>> NewStoreCatalog(orbelkv::ObjectStore* store, publication::Namespace ns,
                                                       std::string generationID);

// One work unit: one active segment of the generation.
struct Unit {
  std::string SegmentID;
  v1::WorkRequest Request;
};

struct Plan {
  std::string QueryID;     // the first 32 characters of Digest
  std::string Generation;  // the resolved generation's ID
  std::string Digest;      // the unit plan digest of (Generation, Search)
  v1::QueryLane Lane{};    // STREAMING when top_k is below the limit, else INTERACTIVE
  int64_t Limit = 0;
  int64_t PageBytes = 0;
  int FanIn = 0;
  // The request as planned: its catalog_generation is Generation.
  std::shared_ptr<const v1::SearchRequest> Search;
  std::vector<Unit> Units;   // ascending segment ID
  std::optional<Node> Root;  // absent without units
  // The generation the plan was made against.
  std::shared_ptr<const v1::CatalogGeneration> Resolved;

  bool Empty() const { return Units.empty(); }
};

class Planner {
 public:
  // The plan of request at limit, or an error: request errors wrap
  // ErrInvalidSearchRequest, unusable generations
  // ErrUnusableCatalogGeneration; the catalog's and the digest's own
  // errors pass unchanged.
  base::Result<coordinator::Plan> Plan(const base::Context& ctx, const v1::SearchRequest* request,
                                       int64_t limit) const;
  // The plan of request at limit against generation (one an earlier plan
  // was made against), without resolving anything: what Plan gives while
  // the catalog resolves that very generation. Its units may be sent ahead
  // of the query's own resolution (Confirm).
  base::Result<coordinator::Plan> PlanAgainst(std::shared_ptr<const v1::CatalogGeneration> generation,
                                              const v1::SearchRequest* request, int64_t limit) const;
  // Resolves the generation afresh for the query that ahead was planned
  // for (PlanAgainst, with the same request and limit): none when it is
  // the generation ahead was made against, so that ahead is the query's
  // plan; else the plan against the fresh generation, or Plan's error.
  base::Result<std::optional<coordinator::Plan>> Confirm(const base::Context& ctx, const coordinator::Plan& ahead,
                                                         const v1::SearchRequest* request, int64_t limit) const;
  int FanIn() const { return fanIn_; }
  // Whether planning reads local storage only (Catalog::ReadsLocally).
  bool PlansLocally() const { return catalog_->ReadsLocally(); }

 private:
  friend base::Result<std::shared_ptr<Planner>> NewPlanner(std::shared_ptr<const Catalog>, int,
                                                           const metrics::Registry*);
  Planner() = default;
  // The steps after the request checks; *resolve is the time spent in the
  // catalog, asked whether the catalog was reached.
  base::Result<coordinator::Plan> build(const base::Context& ctx, const v1::SearchRequest* request, int64_t limit,
                                        std::optional<base::Duration>* resolve, base::Error* resolveErr,
                                        const coordinator::Plan* ahead, bool* confirmed) const;
  // build, timed and observed as the planning phase.
  base::Result<coordinator::Plan> observedBuild(const base::Context& ctx, const v1::SearchRequest* request,
                                                int64_t limit, const coordinator::Plan* ahead, bool* confirmed) const;
  base::Error check(const v1::SearchRequest* request, int64_t limit) const;
  base::Result<coordinator::Plan> against(std::shared_ptr<const v1::CatalogGeneration> generation,
                                          const v1::SearchRequest* request, int64_t limit) const;
  void observePhases(base::Duration total, std::optional<base::Duration> resolve, const base::Error& resolveErr,
                     const base::Error& err) const;

  std::shared_ptr<const Catalog> catalog_;
  int fanIn_ = kDefaultFanIn;
  const metrics::Registry* metrics_ = nullptr;
};

// fanIn 0 means 32; below 2 (after that) fails. The registry is optional and
// must outlive the planner.
base::Result<std::shared_ptr<Planner>> NewPlanner(std::shared_ptr<const Catalog> catalog, int fanIn,
                                                  const metrics::Registry* registry);

// The active segments of generation (retired entries skipped), ascending by
// ID; failures wrap ErrUnusableCatalogGeneration.
base::Result<std::vector<const v1::CatalogSegment*>> activeSegments(const v1::CatalogGeneration* generation);

// "rejected" for the coordinator's request and generation errors, else the
// registry's outcome class.
std::string_view phaseOutcome(const base::Error& err);

}  // namespace quorvantis::coordinator
