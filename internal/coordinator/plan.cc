#include "internal/coordinator/plan.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "internal/catalog/resolver.h"
#include "internal/coordinator/errors.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/policy.h"
#include "internal/wire/frames.h"
#include "orbelkv/objstore/fs.h"

namespace quorvantis::coordinator {

namespace {

// Threads that make one plan's reads of a remote store at once, shared by
// the queries planned concurrently: a plan of a few segments reads about
// twice as many objects, so this lets several such plans each wait for one
// round trip. As many as the S3 client keeps idle connections.
constexpr int kRemoteReaders = 64;

// Resolves through a catalog Resolver: every query still reads and
// compares every object of the generation, and only the checks of bytes
// that already passed are not run again. Over a remote store the reads of a
// plan are made at once; over the filesystem store one after another on
// the planning thread (each is a short local read, less than handing it to
// another thread would cost).
class storeCatalog final : public Catalog {
 public:
  storeCatalog(orbelkv::ObjectStore* store, publication::Namespace ns, std::string generationID)
      : local_(dynamic_cast<orbelkv::objstore::FS*>(store) != nullptr),
        resolver_(store, std::move(ns), local_ ? 0 : kRemoteReaders),
        generationID_(std::move(generationID)) {}

  base::Result<v1::CatalogGeneration> Resolve(const base::Context& ctx) const override {
    ASSIGN_OR_RETURN(catalog::Resolution r, resolver_.Resolve(ctx, generationID_));
    return std::move(r.Generation);
  }
  bool ReadsLocally() const override { return local_; }

 private:
  bool local_;  // the store is the filesystem store
  catalog::Resolver resolver_;
  std::string generationID_;
};

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Whether a and b agree on all that a plan reads of a generation: its
// identity, its minimum segment format and its segments (ID and retirement)
// in order.
bool samePlanInputs(const v1::CatalogGeneration& a, const v1::CatalogGeneration& b) {
  if (a.generation_id() != b.generation_id() || a.minimum_segment_format() != b.minimum_segment_format() ||
      a.segments_size() != b.segments_size()) {
    return false;
  }
  for (int i = 0; i < a.segments_size(); i++) {
    const v1::CatalogSegment& x = a.segments(i);
    const v1::CatalogSegment& y = b.segments(i);
    if (x.segment_id() != y.segment_id() || x.retired() != y.retired()) return false;
  }
  return true;
}

}  // namespace

Catalog::~Catalog() = default;

base::Result<std::shared_ptr<Catalog>> NewStoreCatalog(orbelkv::ObjectStore* store, publication::Namespace ns,
                                                       std::string generationID) {
  if (store == nullptr || ns.Base().empty()) {
    return base::Err(base::Errorf("%w: an object store and a namespace are required", ErrIncompatibleConfiguration));
  }
  return std::make_shared<storeCatalog>(store, std::move(ns), std::move(generationID));
}

base::Result<std::shared_ptr<Planner>> NewPlanner(std::shared_ptr<const Catalog> catalog, int fanIn,
                                                  const metrics::Registry* registry) {
  if (catalog == nullptr) {
    return base::Err(base::Errorf("%w: a catalog to pin against is required", ErrIncompatibleConfiguration));
  }
  const int effective = fanIn == 0 ? kDefaultFanIn : fanIn;
  if (effective <= 1) {
    return base::Err(base::Errorf("%w: fan-in %d never reduces a level", ErrIncompatibleConfiguration, fanIn));
  }
  std::shared_ptr<Planner> p(new Planner());
  p->catalog_ = std::move(catalog);
  p->fanIn_ = effective;
  p->metrics_ = registry;
  return p;
}

base::Result<coordinator::Plan> Planner::Plan(const base::Context& ctx, const v1::SearchRequest* request,
                                              int64_t limit) const {
  return observedBuild(ctx, request, limit, nullptr, nullptr);
}

base::Result<coordinator::Plan> Planner::observedBuild(const base::Context& ctx, const v1::SearchRequest* request,
                                                       int64_t limit, const coordinator::Plan* ahead,
                                                       bool* confirmed) const {
  if (catalog_ == nullptr) {
    return base::Err(base::Errorf("%w: a catalog to pin against is required", ErrIncompatibleConfiguration));
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<base::Duration> resolve;
  base::Error resolveErr;
  base::Result<coordinator::Plan> plan = build(ctx, request, limit, &resolve, &resolveErr, ahead, confirmed);
  observePhases(std::chrono::steady_clock::now() - start, resolve, resolveErr,
                plan ? base::Error() : plan.error());
  return plan;
}

base::Result<coordinator::Plan> Planner::PlanAgainst(std::shared_ptr<const v1::CatalogGeneration> generation,
                                                     const v1::SearchRequest* request, int64_t limit) const {
  if (generation == nullptr) return base::Err(base::Errorf("%w: no generation to plan against", ErrIncompatibleConfiguration));
  RETURN_IF_ERROR(check(request, limit));
  return against(std::move(generation), request, limit);
}

base::Result<std::optional<coordinator::Plan>> Planner::Confirm(const base::Context& ctx,
                                                                const coordinator::Plan& ahead,
                                                                const v1::SearchRequest* request,
                                                                int64_t limit) const {
  bool confirmed = false;
  base::Result<coordinator::Plan> plan = observedBuild(ctx, request, limit, &ahead, &confirmed);
  if (!plan) return base::Err(plan.error());
  if (confirmed) return std::optional<coordinator::Plan>();
  return std::optional<coordinator::Plan>(std::move(*plan));
}

base::Error Planner::check(const v1::SearchRequest* request, int64_t limit) const {
  const base::Error& bad = ErrInvalidSearchRequest;
  if (request == nullptr) return base::Errorf("%w: request is required", bad);
  const int64_t topK = request->top_k();
  if (topK == 0) return base::Errorf("%w: top_k %d proves no prefix", bad, topK);
  if (limit < topK || limit > wire::kMaxResults) {
    return base::Errorf("%w: result limit %d is outside [%d,%d]", bad, limit, topK, wire::kMaxResults);
  }
  return {};
}

base::Result<coordinator::Plan> Planner::build(const base::Context& ctx, const v1::SearchRequest* request,
                                               int64_t limit, std::optional<base::Duration>* resolve,
                                               base::Error* resolveErr, const coordinator::Plan* ahead,
                                               bool* confirmed) const {
  RETURN_IF_ERROR(check(request, limit));
  RETURN_IF_ERROR(ctx.Err());

  const auto resolveStart = std::chrono::steady_clock::now();
  base::Result<v1::CatalogGeneration> generation = catalog_->Resolve(ctx);
  *resolve = std::chrono::steady_clock::now() - resolveStart;
  if (!generation) {
    *resolveErr = generation.error();
    return base::Err(generation.error());
  }
  // The generation the plan ahead was made against, as far as a plan reads
  // it: that plan is the one this resolution gives (a plan is a function of
  // those, the request and the limit), and is not made again.
  if (ahead != nullptr && ahead->Resolved != nullptr && samePlanInputs(*generation, *ahead->Resolved)) {
    *confirmed = true;
    return coordinator::Plan();
  }
  return against(std::make_shared<const v1::CatalogGeneration>(std::move(*generation)), request, limit);
}

base::Result<coordinator::Plan> Planner::against(std::shared_ptr<const v1::CatalogGeneration> generation,
                                                 const v1::SearchRequest* request, int64_t limit) const {
  ASSIGN_OR_RETURN(std::vector<const v1::CatalogSegment*> active, activeSegments(generation.get()));

  auto search = std::make_shared<v1::SearchRequest>(*request);
  search->set_catalog_generation(generation->generation_id());
  ASSIGN_OR_RETURN(std::string digest, wire::UnitPlanDigest(generation->generation_id(), search.get()));

  const int64_t topK = request->top_k();
  coordinator::Plan plan;
  plan.QueryID = digest.substr(0, 32);
  plan.Generation = generation->generation_id();
  plan.Digest = std::move(digest);
  const bool streaming = topK < limit;
  plan.Lane = streaming ? v1::STREAMING : v1::INTERACTIVE;
  plan.Limit = limit;
  plan.PageBytes = streaming ? wire::kStreamingPageBytes : wire::kInteractivePageBytes;
  plan.FanIn = fanIn_;
  plan.Search = search;
  plan.Resolved = generation;
  if (active.empty()) return plan;

  // Every unit is the same request but for its segment.
  v1::WorkRequest proto;
  proto.set_query_id(plan.QueryID);
  proto.set_catalog_generation(plan.Generation);
  *proto.mutable_search() = *search;
  proto.set_plan_digest(plan.Digest);
  proto.set_result_limit(static_cast<uint64_t>(limit));
  proto.set_page_size(static_cast<uint32_t>(plan.PageBytes));
  proto.set_lane(plan.Lane);
  proto.set_format_version(generation->minimum_segment_format());
  plan.Units.resize(active.size());
  for (size_t i = 0; i < active.size(); i++) {
    Unit& u = plan.Units[i];
    u.SegmentID = active[i]->segment_id();
    // The last unit takes the prototype itself: one copy fewer per query.
    if (i + 1 < active.size()) {
      u.Request = proto;
    } else {
      u.Request = std::move(proto);
    }
    u.Request.set_segment_id(u.SegmentID);
  }
  ASSIGN_OR_RETURN(plan.Root, NewTopology(static_cast<int64_t>(plan.Units.size()), fanIn_));
  return plan;
}

base::Result<std::vector<const v1::CatalogSegment*>> activeSegments(const v1::CatalogGeneration* generation) {
  const base::Error& bad = ErrUnusableCatalogGeneration;
  if (generation == nullptr) return base::Err(base::Errorf("%w: the pin resolved no generation", bad));
  const std::string& id = generation->generation_id();
  if (id.empty()) return base::Err(base::Errorf("%w: the generation carries no identity", bad));
  std::vector<const v1::CatalogSegment*> active;
  for (const v1::CatalogSegment& s : generation->segments()) {
    if (s.retired()) continue;
    if (s.segment_id().empty()) return base::Err(base::Errorf("%w: generation %q holds an unnamed segment", bad, id));
    active.push_back(&s);
  }
  if (active.empty()) return active;
  std::sort(active.begin(), active.end(),
            [](const v1::CatalogSegment* a, const v1::CatalogSegment* b) { return a->segment_id() < b->segment_id(); });
  for (size_t i = 1; i < active.size(); i++) {
    if (active[i]->segment_id() == active[i - 1]->segment_id()) {
      return base::Err(base::Errorf("%w: generation %q repeats segment %q", bad, id, active[i]->segment_id()));
    }
  }
  if (generation->minimum_segment_format() == 0) {
    return base::Err(base::Errorf("%w: generation %q names no segment format", bad, id));
  }
  return active;
}

std::string_view phaseOutcome(const base::Error& err) {
  if (base::Is(err, ErrInvalidSearchRequest) || base::Is(err, ErrUnusableCatalogGeneration)) {
    return metrics::kOutcomeRejected;
  }
  return metrics::Outcome(err);
}

void Planner::observePhases(base::Duration total, std::optional<base::Duration> resolve,
                            const base::Error& resolveErr, const base::Error& err) const {
  if (metrics_ == nullptr || !metrics_->Distributed.PhaseDuration) return;
  const metrics::HistogramVec& phases = metrics_->Distributed.PhaseDuration;
  base::Duration rest = total;
  if (resolve) {
    phases.WithLabelValues({"resolve", phaseOutcome(resolveErr)}).Observe(seconds(*resolve));
    rest -= *resolve;
  }
  phases.WithLabelValues({"plan", phaseOutcome(err)}).Observe(seconds(rest));
}

}  // namespace quorvantis::coordinator
