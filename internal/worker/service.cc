/*
 * Carries one work unit from request to streamed answer, and reports what the local cache holds of
 * given segments. Execute hands the request to execute, where plan turns it into a checked
 * unitPlan, a lane slot is taken, the segment's executor runs the search and streamRun sends the
 * result as frames. The raw error returns to Execute, which maps it to a status, reports it and
 * counts the unit. AnswersInline decides beforehand whether a unit may run on the thread that
 * received it. NewService sets up the state these methods share.
 */
#include "internal/worker/service.h"

#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/clock.h"
#include "base/format.h"
#include "base/status.h"
#include "internal/storage/counting.h"
#include "internal/wire/errors.h"
#include "internal/wire/frames.h"
#include "internal/worker/errors.h"
#include "internal/worker/runs.h"
#include "quorvantis/v1/internal.pb.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::worker {

// The destructors are the first virtual functions of these interfaces that are not pure, so
// defining them here gives the vtables one home.
Catalog::~Catalog() = default;
CacheView::~CacheView() = default;

namespace {

// Fills the numeric part of the plan. On an error p may be half filled, and plan then discards it.
base::Error resolveBounds(const v1::WorkRequest& u, unitPlan* p) {
  // The range is checked on the unsigned value, so the cast below cannot turn a huge limit
  // negative.
  if (u.result_limit() < 1 || u.result_limit() > static_cast<uint64_t>(wire::kMaxResults)) {
    return base::Errorf("%w: result limit %d is outside [1,%d]", ErrInvalidWorkUnit, u.result_limit(),
                        wire::kMaxResults);
  }
  p->ResultLimit = static_cast<int64_t>(u.result_limit());
  // Zero becomes the lane's default, so a negative result means a size that was given but lies out
  // of range: 1000 gives -1 and is refused, while 0 on INTERACTIVE gives 262144.
  p->PageBytes = resolvePageBytes(u.page_size(), u.lane());
  if (p->PageBytes < 0) {
    return base::Errorf("%w: page size %d is outside [%d,%d]", ErrInvalidWorkUnit, u.page_size(),
                        wire::kMinFrameTargetBytes, wire::kMaxFrameTargetBytes);
  }
  // NaN and the infinities stop here; NaN compares false with any score and could not serve as a
  // threshold. A negative hint passes and counts as given.
  const double hint = u.global_threshold_hint();
  if (!std::isfinite(hint)) return base::Errorf("%w: threshold hint %v is not a score", ErrInvalidWorkUnit, hint);
  // A hint of exactly 0 is no hint.
  p->Threshold = {hint, hint != 0};
  return {};
}

// Derives the digest again from the served generation and the unit's search, so a search altered
// after planning is refused even when the generation matches. The generations are compared first,
// so a stale unit is told about its generation and not about the digest that differs as a result.
base::Error verifyUniverse(const v1::WorkRequest& u, const Catalog& catalog) {
  const std::string served = catalog.Generation();
  if (u.catalog_generation() != served) {
    return base::Errorf("%w: unit names generation %q, this worker serves %q", ErrCatalogGenerationMismatch,
                        u.catalog_generation(), served);
  }
  // The client's search may leave its generation empty; a named one has to agree.
  const std::string& inner = u.search().catalog_generation();
  if (!inner.empty() && inner != served) {
    return base::Errorf("%w: the unit's search names generation %q, this worker serves %q",
                        ErrCatalogGenerationMismatch, inner, served);
  }
  if (u.plan_digest().empty()) {
    return base::Errorf("%w: a unit carries the plan it was planned for", ErrPlanDigestMismatch);
  }
  base::Result<std::string> derived = wire::UnitPlanDigest(served, &u.search());
  if (!derived.has_value()) return base::Errorf("%w: %w", ErrPlanDigestMismatch, derived.error());
  if (*derived != u.plan_digest()) {
    return base::Errorf("%w: unit declares %q, its request derives %q", ErrPlanDigestMismatch, u.plan_digest(),
                        *derived);
  }
  return {};
}

// Holds the unit's demands against what the segment was built with. The format must match exactly,
// while an empty scoring name asks for nothing. Both profile and scorer_version are compared with
// ScorerVersion, so a unit that sets both must give the same name twice.
base::Error verifyContract(const v1::WorkRequest& u, const Segment& s) {
  if (s.FormatVersion != u.format_version()) {
    return base::Errorf("%w: unit asks for segment format %d, segment %q is format %d", ErrUnsupportedFormatOrScoring,
                        u.format_version(), u.segment_id(), s.FormatVersion);
  }
  const v1::Scoring& sc = u.search().scoring();
  if (!sc.profile().empty() && sc.profile() != s.ScorerVersion) {
    return base::Errorf("%w: unit asks for scorer %q, segment %q was built for %q", ErrUnsupportedFormatOrScoring,
                        sc.profile(), u.segment_id(), s.ScorerVersion);
  }
  if (!sc.scorer_version().empty() && sc.scorer_version() != s.ScorerVersion) {
    return base::Errorf("%w: unit asks for scorer %q, segment %q was built for %q", ErrUnsupportedFormatOrScoring,
                        sc.scorer_version(), u.segment_id(), s.ScorerVersion);
  }
  if (!sc.bound_version().empty() && sc.bound_version() != s.BoundVersion) {
    return base::Errorf("%w: unit asks for bound %q, segment %q was built for %q", ErrUnsupportedFormatOrScoring,
                        sc.bound_version(), u.segment_id(), s.BoundVersion);
  }
  return {};
}

// Checks the request's own fields before looking up the segment, and the first failure decides the
// error the caller sees. The returned plan points into u, so the request must outlive it.
base::Result<unitPlan> plan(const v1::WorkRequest& u, const Catalog& catalog, const Admission& admission,
                            const std::set<uint32_t>& formats) {
  if (u.query_id().empty()) return base::Err(base::Errorf("%w: query identity is required", ErrInvalidWorkUnit));
  if (!u.has_search()) return base::Err(base::Errorf("%w: search request is required", ErrInvalidWorkUnit));
  if (!admission.Serves(u.lane())) return base::Err(base::Errorf("%w: %s", ErrUnsupportedQueryLane, laneLabel(u.lane())));
  // Whether the worker serves the format is asked here, whether the segment has it in
  // verifyContract. With formats {1}, a unit for format 2 fails before its segment is looked up.
  if (!formats.contains(u.format_version())) {
    return base::Err(base::Errorf("%w: this worker does not serve segment format %d", ErrUnsupportedFormatOrScoring,
                                  u.format_version()));
  }
  unitPlan p;
  RETURN_IF_ERROR(resolveBounds(u, &p));
  RETURN_IF_ERROR(verifyUniverse(u, catalog));
  ASSIGN_OR_RETURN(Segment s, catalog.Segment(u.segment_id()));
  RETURN_IF_ERROR(verifyContract(u, s));
  // execute dereferences the executor without another check.
  if (s.Executor == nullptr) {
    return base::Err(base::Errorf("%w: segment %q has no executor", ErrIncompatibleConfiguration, u.segment_id()));
  }
  p.SegmentID = u.segment_id();
  p.Lane = u.lane();
  p.Search = &u.search();
  // The plan shares ownership, which keeps the executor alive through the run even if the catalog
  // replaces its entry meanwhile.
  p.Executor = std::move(s.Executor);
  return p;
}

}  // namespace

// resolveBounds and AnswersInline both come through here, so the choice of thread and the run
// itself assume the same frame size.
int64_t resolvePageBytes(uint32_t pageSize, v1::QueryLane lane) {
  if (pageSize == 0) return lane == v1::STREAMING ? wire::kStreamingPageBytes : wire::kInteractivePageBytes;
  if (pageSize >= wire::kMinFrameTargetBytes && pageSize <= wire::kMaxFrameTargetBytes) return pageSize;
  return -1;
}

namespace {

// The worker answers with the error's own text where it names what the
// unit got wrong; storage and data failures get fixed words. Sentinels,
// save one class: a query the segment's compiler or analyzer refuses is the
// client's mistake (INVALID_ARGUMENT, as serve answers it), which the
// coordinator passes on unchanged.
const base::StatusTable& statuses() {
  using base::StatusCode;
  // Built on the first call and kept for the life of the process. A null last member keeps the
  // error's own text, a string replaces it. A full lane and an exhausted resource limit share one
  // code, so the code alone does not tell them apart.
  static const base::StatusTable table{
      .Carried = base::CarriedStatus::kPassed,
      .Canceled = "work unit canceled",
      .Deadline = "work unit deadline exceeded",
      .Rules =
          {
              {{}, {&ErrLaneSlotsExhausted}, StatusCode::kResourceExhausted, nullptr},
              {{},
               {&ErrInvalidWorkUnit, &ErrUnsupportedQueryLane, &wire::ErrInvalidRequest, &wire::ErrUnsupportedRequest},
               StatusCode::kInvalidArgument,
               nullptr},
              {base::ErrorClass::kInvalidArgument, {}, StatusCode::kInvalidArgument, nullptr},
              {{}, {&ErrUnknownSegment, &wire::ErrIndexNotFound, &wire::ErrGenerationNotFound}, StatusCode::kNotFound, nullptr},
              {{},
               {&ErrCatalogGenerationMismatch, &ErrPlanDigestMismatch, &ErrUnsupportedFormatOrScoring,
                &ErrIncompatibleConfiguration, &wire::ErrIncompatibleConfiguration},
               StatusCode::kFailedPrecondition,
               nullptr},
              // Damaged segment data as serve answers it, whatever layer found it.
              {base::ErrorClass::kDataLoss, {}, StatusCode::kDataLoss, "corrupt search data"},
              {{}, {&wire::ErrResourceLimitExhausted}, StatusCode::kResourceExhausted, "work unit resource limit exhausted"},
              {{}, {&wire::ErrUnavailable}, StatusCode::kUnavailable, "segment storage unavailable"},
              {{}, {&ErrSegmentRunViolatesContract, &wire::ErrInvalidResultFrame}, StatusCode::kInternal, nullptr},
          },
      .Internal = "internal work unit error",
  };
  return table;
}

}  // namespace

// Execute sends successes through here too and relies on an empty error coming back empty.
base::Error rpcError(const base::Error& err) { return base::StatusOf(err, statuses()); }

base::Result<std::shared_ptr<Service>> NewService(std::string nodeID, std::shared_ptr<const Catalog> catalog,
                                                  std::shared_ptr<const CacheView> cache, int interactiveSlots,
                                                  int streamingSlots, std::vector<uint32_t> formatVersions,
                                                  const metrics::Registry* registry) {
  // This check comes first because the next one already calls into the catalog.
  if (nodeID.empty() || catalog == nullptr || cache == nullptr) {
    return base::Err(base::Errorf("%w: node identity, catalog, and cache are required", ErrIncompatibleConfiguration));
  }
  if (catalog->Generation().empty()) {
    return base::Err(base::Errorf("%w: the catalog pins no generation", ErrIncompatibleConfiguration));
  }
  if (formatVersions.empty()) {
    return base::Err(
        base::Errorf("%w: at least one served format version is required", ErrIncompatibleConfiguration));
  }
  // The slot counts are checked in NewAdmission; a count of 0 for the interactive lane, for one,
  // fails the construction here.
  ASSIGN_OR_RETURN(std::unique_ptr<worker::Admission> admission,
                   Admission::NewAdmission(interactiveSlots, streamingSlots));
  // An unset protobuf field reads as 0, so serving format 0 would let a unit that names no format
  // past the check in plan.
  for (uint32_t f : formatVersions) {
    if (f == 0) {
      return base::Err(base::Errorf("%w: format version 0 is unset, not a version", ErrIncompatibleConfiguration));
    }
  }
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Service> s(new Service());
  s->nodeID_ = std::move(nodeID);
  s->catalog_ = std::move(catalog);
  s->cache_ = std::move(cache);
  s->admission_ = std::move(admission);
  s->formats_ = std::set<uint32_t>(formatVersions.begin(), formatVersions.end());
  s->observer_ = newObserver(registry);
  return s;
}

// Answers false on any doubt and reports no error: the unit then takes the other path, where plan
// finds the fault and words the refusal. A true answer is no admission either, since execute still
// runs the full checks.
bool Service::AnswersInline(const v1::WorkRequest& req) const {
  static_assert(rpc::kSendQueueDepth + 1 >= 1, "one frame must fit the send queue");
  if (catalog_ == nullptr || !req.has_search()) return false;
  const int64_t pageBytes = resolvePageBytes(req.page_size(), req.lane());
  if (pageBytes < 0 || req.result_limit() < 1) return false;
  // The run does not exist yet, so the limit stands in for its size. A unit with limit 5000 and 64
  // KiB pages is not answered inline, even if it would find three documents.
  base::Result<int64_t> perFrame = wire::maximumFrameEntries(pageBytes, true);
  if (!perFrame.has_value() || req.result_limit() > static_cast<uint64_t>(*perFrame)) return false;
  base::Result<worker::Segment> s = catalog_->Segment(req.segment_id());
  return s.has_value() && s->Executor != nullptr && s->Executor->AnswersLocally(req.search().storage_mode());
}

// Keeps the cause and the mapped status apart: the failure log gets both, the caller and the
// metrics the status alone.
base::Error Service::Execute(const v1::WorkRequest& req, rpc::ServerWriter<v1::WorkFrame>& stream) {
  const base::Error failure = execute(req, stream);
  const base::Error err = rpcError(failure);
  if (err && failures_ != nullptr) failures_->Failed(req.segment_id(), failure, err);
  unitServed(observer_.get(), req.lane(), err);
  return err;
}

base::Error Service::execute(const v1::WorkRequest& req, rpc::ServerWriter<v1::WorkFrame>& stream) {
  if (catalog_ == nullptr || admission_ == nullptr) {
    return base::Errorf("%w: service and stream are required", ErrIncompatibleConfiguration);
  }
  // Planning comes before the slot is taken, so a refused unit never occupies the lane.
  ASSIGN_OR_RETURN(unitPlan p, plan(req, *catalog_, *admission_, formats_));
  // Given back on every way out, before the unit is counted.
  ASSIGN_OR_RETURN(Slot slot, admission_->Acquire(p.Lane));
  // The executor must run under this derived context, or its storage reads would not reach the
  // counter.
  auto [ctx, counter] = storage::WithIOCounter(stream.Context());
  // A unit canceled by now gives its slot back without starting a search.
  RETURN_IF_ERROR(ctx.Err());
  ASSIGN_OR_RETURN(execution::Execution run, p.Executor->Execute(ctx, *p.Search, p.ResultLimit));
  // Read after the run has returned, so its reads are counted. A negative total becomes 0, because
  // the cast would turn -1 into a huge number.
  const int64_t read = counter->Snapshot().BytesRead;
  const uint64_t objectBytes = read > 0 ? static_cast<uint64_t>(read) : 0;
  // The run is known whole: its frames go one right after the other, the
  // last right before the return, and may leave together with the status.
  return streamRun(ctx, objectBytes, [&](v1::WorkFrame&& f) { return stream.SendMore(std::move(f)); }, p, run);
}

base::Result<v1::CacheStateResponse> Service::CacheState(const base::Context& ctx, const v1::CacheStateRequest& req) {
  // The lambda gathers the early returns, so that each error passes through rpcError at one place
  // below. One bad ID fails the whole request, and the entries built so far are dropped.
  auto answer = [&]() -> base::Result<v1::CacheStateResponse> {
    if (cache_ == nullptr) {
      return base::Err(base::Errorf("%w: service and cache are required", ErrIncompatibleConfiguration));
    }
    RETURN_IF_ERROR(ctx.Err());
    // Format 0 means the caller did not ask for one.
    if (req.format_version() != 0 && !formats_.contains(req.format_version())) {
      return base::Err(base::Errorf("%w: format version %d", ErrUnsupportedFormatOrScoring, req.format_version()));
    }
    // One clock reading serves the whole answer, so its entries carry the same time.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            base::SystemClock().Now().time_since_epoch())
                            .count();
    v1::CacheStateResponse resp;
    // The views point into the request's strings, which outlive the loop. A repeated ID keeps its
    // first place: A, B, A yields entries for A and B.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : req.segment_ids()) {
      if (id.empty()) return base::Err(base::Errorf("%w: an empty segment ID names nothing", ErrInvalidWorkUnit));
      if (!seen.insert(id).second) continue;
      // The catalog is not consulted, so an ID the worker does not serve still gets an entry with
      // whatever the cache view says.
      const worker::CacheState st = cache_->SegmentCacheState(id);
      v1::SegmentCacheState* out = resp.add_segments();
      out->set_segment_id(id);
      out->set_hydrated(st.Hydrated);
      out->set_resident_bytes(st.ResidentBytes);
      out->set_observed_unix_millis(now);
    }
    resp.set_node_id(nodeID_);
    return resp;
  };
  base::Result<v1::CacheStateResponse> r = answer();
  if (!r.has_value()) return base::Err(rpcError(r.error()));
  return r;
}

}  // namespace quorvantis::worker
