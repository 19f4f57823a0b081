/*
 * Answers a merge request by streaming one ranked list, packed into frames, from many segment
 * units. The request is first checked and its units are grouped into a tree no wider than the
 * fan-in. Each direct child of the root then becomes a cursor: a single unit is read from a
 * worker, while a larger span is sent to a peer as a merge request of its own. An operator merges
 * the cursors page by page, and each page is cut into frames carrying a bound on the scores still
 * to come. Cursors must be built, bound to the operator's frontier, started, drained and released
 * in that order, and the request must outlive the whole run because the plan only points at it.
 */
#include "internal/merge/service.h"

#include <chrono>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/status.h"
#include "internal/merge/frame_packer.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/policy.h"

namespace quorvantis::merge {

namespace {


// The lane's value name, or its number when it has none.
std::string laneName(v1::QueryLane lane) {
  // The generated name function gives an empty string for a number outside the enum, which a
  // request can still carry, so an error message falls back to the number.
  const std::string& name = v1::QueryLane_Name(lane);
  if (!name.empty()) return name;
  return base::Sprintf("%d", static_cast<int>(lane));
}

// Score and validity are always written together, so restamping a held frame cannot leave one of
// them from the earlier bound.
void setBound(v1::WorkFrame* f, Bound b) {
  f->set_highest_unseen_score_bound(b.Score);
  f->set_bound_valid(b.Valid);
}

}  // namespace

// Checks run before anything is moved into the service, and each failure wraps
// ErrIncompatibleConfiguration. An empty peer list is accepted here; plan later refuses a merge
// that would need one.
base::Result<std::shared_ptr<Service>> NewService(std::string nodeID, std::vector<Worker> workers,
                                                  std::vector<Peer> peers, int64_t retries,
                                                  std::function<void(const Receipt&)> onReceipt,
                                                  const metrics::Registry* registry) {
  const base::Error& bad = ErrIncompatibleConfiguration;
  if (nodeID.empty()) return base::Err(base::Errorf("%w: a node identity is required", bad));
  if (workers.empty()) return base::Err(base::Errorf("%w: at least one worker endpoint is required", bad));
  for (size_t i = 0; i < workers.size(); i++) {
    if (workers[i].ID.empty() || workers[i].Client == nullptr) {
      return base::Err(base::Errorf("%w: worker %d needs an identity and a client", bad, i));
    }
  }
  for (size_t i = 0; i < peers.size(); i++) {
    if (peers[i].ID.empty() || peers[i].Client == nullptr) {
      return base::Err(base::Errorf("%w: peer %d needs an identity and a client", bad, i));
    }
  }
  if (retries < 0) return base::Err(base::Errorf("%w: retry budget %d is negative", bad, retries));
  std::shared_ptr<Service> s(new Service());
  s->nodeID_ = std::move(nodeID);
  s->workers_ = std::move(workers);
  s->peers_ = std::move(peers);
  // Zero selects the default budget, so a caller cannot use it to ask for no retries.
  s->retries_ = retries == 0 ? kDefaultRetryBudget : retries;
  s->onReceipt_ = std::move(onReceipt);
  // Only the pointer is kept, and Merge reads through it after a run, so the registry must outlive
  // the service.
  s->metrics_ = registry;
  s->observer_ = NewObserver(registry);
  return s;
}

namespace {

// The table is built once, on the first call, and C++ makes that initialisation safe between
// concurrent handlers. A new error sentinel that should reach callers with its own code needs a
// rule here.
const base::StatusTable& statuses() {
  using base::StatusCode;
  static const base::StatusTable table{
      .Carried = base::CarriedStatus::kReworded,
      .Canceled = "merge canceled",
      .Deadline = "merge deadline exceeded",
      .Rules =
          {
              {{}, {&ErrInvalidMergeRequest}, StatusCode::kInvalidArgument, nullptr},
              {{}, {&ErrPlanDigestMismatch, &ErrIncompatibleConfiguration}, StatusCode::kFailedPrecondition, nullptr},
              {{}, {&ErrUnimplementedMergeForm}, StatusCode::kUnimplemented, nullptr},
              {{},
               {&ErrWorkStreamViolated, &ErrChildNoProgress, &ErrChildOutOfOrder},
               StatusCode::kInternal,
               "internal merge error"},
          },
      .Internal = "internal merge error",
  };
  return table;
}

}  // namespace

base::Error rpcError(const base::Error& err) { return base::StatusOf(err, statuses()); }

// Builds the tree bottom up, replacing each level by groups of at most fanIn neighbours until one
// span is left. Three units at fan-in 2 become [0,2) and [2,3), then a root [0,3) with those two
// children. The fan-in must be at least 2: with 1 the level would never shrink and the loop would
// not end.
unitSpan groupUnits(int64_t n, int64_t fanIn) {
  std::vector<unitSpan> level;
  level.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) level.push_back(unitSpan{i, i + 1, {}});
  while (level.size() > 1) {
    std::vector<unitSpan> up;
    for (size_t at = 0; at < level.size(); at += static_cast<size_t>(fanIn)) {
      const size_t end = std::min(level.size(), at + static_cast<size_t>(fanIn));
      // A lone leftover rises unchanged instead of gaining a parent with one child. Seven units at
      // fan-in 3 give a root over [0,3), [3,6) and the leaf [6,7). Each non-leaf span thus has at
      // least two units, which the peer's own plan requires.
      if (end - at == 1) {
        up.push_back(std::move(level[at]));
        continue;
      }
      // The group's limits are read before the loop below moves the spans out of the level.
      unitSpan group{level[at].low, level[end - 1].high, {}};
      for (size_t i = at; i < end; i++) group.children.push_back(std::move(level[i]));
      up.push_back(std::move(group));
    }
    level = std::move(up);
  }
  return level.empty() ? unitSpan{} : std::move(level[0]);
}

// Validates the whole request before any child is opened and returns the first failure found. The
// cheap request-wide checks come before the per-unit ones, which may derive a digest.
base::Result<mergePlan> Service::plan(const v1::MergeRequest& req) const {
  const base::Error& bad = ErrInvalidMergeRequest;
  if (req.query_id().empty()) return base::Err(base::Errorf("%w: query identity is required", bad));
  if (req.catalog_generation().empty()) return base::Err(base::Errorf("%w: the pinned generation is required", bad));
  if (req.plan_digest().empty()) {
    return base::Err(base::Errorf("%w: a merge carries the plan it was planned for", ErrPlanDigestMismatch));
  }
  if (req.inputs_size() > 0) {
    return base::Err(base::Errorf("%w: pre-opened input streams are reserved", ErrUnimplementedMergeForm));
  }
  if (req.lane() == v1::QUERY_LANE_UNSPECIFIED) return base::Err(base::Errorf("%w: the lane is required", bad));
  if (req.result_limit() == 0 || req.result_limit() > static_cast<uint64_t>(kMaxMergeResultLimit)) {
    return base::Err(base::Errorf("%w: result limit %d is outside [1,%d]", bad, req.result_limit(),
                                  kMaxMergeResultLimit));
  }
  // Planned fan-ins travel as int on the way down; a limit beyond it would
  // come back negative.
  if (req.fan_in_limit() > static_cast<uint32_t>(INT32_MAX)) {
    return base::Err(base::Errorf("%w: fan-in %d is out of range (at most %d)", bad, req.fan_in_limit(),
                                  INT32_MAX));
  }
  const int64_t fanIn = req.fan_in_limit() == 0 ? kDefaultFanIn : static_cast<int64_t>(req.fan_in_limit());
  if (fanIn == 1) return base::Err(base::Errorf("%w: fan-in %d never reduces a level", bad, fanIn));
  const int64_t n = req.units_size();
  if (n < 2) return base::Err(base::Errorf("%w: %d units merge nothing", bad, n));
  // With more units than the fan-in, at least one child of the root spans several units and must
  // go to a peer. This check also keeps the peer rotation in assemble from dividing by zero.
  if (n > fanIn && peers_.empty()) {
    return base::Err(base::Errorf("%w: %d units exceed fan-in %d and this node has no peers to delegate to",
                                  ErrIncompatibleConfiguration, n, fanIn));
  }
  // Carries the encoding of the last verified search from one unit to the next, so a run of units
  // with identical encodings derives the digest once.
  std::optional<std::string> derived;
  for (int i = 0; i < n; i++) RETURN_IF_ERROR(verifyUnit(req, i, &derived));
  mergePlan p;
  p.QueryID = req.query_id();
  p.Generation = req.catalog_generation();
  p.PlanDigest = req.plan_digest();
  p.Lane = req.lane();
  p.ResultLimit = static_cast<int64_t>(req.result_limit());
  p.FanIn = fanIn;
  // Any unit would serve, since verifyUnit has held each page size to that of unit 0.
  p.PageSize = req.units(0).page_size();
  // Borrowed, not copied: the plan is valid only while the caller's request is.
  p.Request = &req;
  p.Root = groupUnits(n, fanIn);
  return p;
}

// Checks one unit against the merge and against its predecessor, so ascending order over the whole
// list follows only when it is called for each index.
base::Error Service::verifyUnit(const v1::MergeRequest& req, int i, std::optional<std::string>* derived) const {
  const base::Error& bad = ErrInvalidMergeRequest;
  const v1::WorkRequest& u = req.units(i);
  const std::string& seg = u.segment_id();
  if (seg.empty() || !u.has_search()) return base::Errorf("%w: unit %d is missing its segment or search", bad, i);
  // The comparison is strict, so a segment listed twice is refused as well as one out of order.
  if (i > 0 && !(req.units(i - 1).segment_id() < seg)) {
    return base::Errorf("%w: units %d and %d are not in ascending catalog order", bad, i - 1, i);
  }
  if (u.query_id() != req.query_id()) {
    return base::Errorf("%w: unit %q answers query %q, the merge runs %q", bad, seg, u.query_id(), req.query_id());
  }
  if (u.catalog_generation() != req.catalog_generation()) {
    return base::Errorf("%w: unit %q names generation %q, the merge runs %q", bad, seg, u.catalog_generation(),
                        req.catalog_generation());
  }
  if (u.lane() != req.lane()) {
    return base::Errorf("%w: unit %q runs lane %s, the merge runs %s", bad, seg, laneName(u.lane()),
                        laneName(req.lane()));
  }
  if (u.result_limit() != req.result_limit()) {
    return base::Errorf("%w: unit %q plans limit %d, the merge runs at %d", bad, seg, u.result_limit(),
                        req.result_limit());
  }
  if (u.page_size() == 0) return base::Errorf("%w: unit %q states no page size", bad, seg);
  const v1::WorkRequest& first = req.units(0);
  if (u.page_size() != first.page_size()) {
    return base::Errorf("%w: unit %q pages %d bytes, unit %q pages %d", bad, seg, u.page_size(), first.segment_id(),
                        first.page_size());
  }
  if (!(u.global_threshold_hint() == 0)) {
    return base::Errorf("%w: unit %q carries a threshold hint; hint dispatch needs a done-but-bounded cursor state first",
                        ErrUnimplementedMergeForm, seg);
  }
  if (u.plan_digest() != req.plan_digest()) {
    return base::Errorf("%w: the merge declares %q, unit %q declares %q", ErrPlanDigestMismatch, req.plan_digest(),
                        seg, u.plan_digest());
  }
  // Equal bytes are an equal search, whose derivation is the same.
  std::string bytes;
  const bool encoded = u.search().SerializeToString(&bytes);
  // An empty optional equals no string, so the first unit always reaches the derivation, even if
  // its search encodes to nothing. Differing bytes prove nothing, as protobuf encoding is not
  // canonical; they only cost another derivation.
  if (encoded && *derived == bytes) return {};
  auto digest = digest_(req.catalog_generation(), &u.search());
  if (!digest) return base::Errorf("%w: %w", ErrPlanDigestMismatch, digest.error());
  if (*digest != req.plan_digest()) {
    return base::Errorf("%w: the merge declares %q, unit %q derives %q", ErrPlanDigestMismatch, req.plan_digest(), seg,
                        *digest);
  }
  // Stored only after the digest matched, so a later hit stands for a search that has passed.
  if (encoded) *derived = std::move(bytes);
  return {};
}

// One call's merge: its direct children, the operator over them, the
// packer and the frame held back until the next page makes its bound
// exact.
struct Service::mergeRun {
  // Cursors hold its address. Members are destroyed in reverse order, so it is declared ahead of
  // them to outlive them.
  PageGauge gauge;
  std::vector<std::shared_ptr<const v1::MergeRequest>> subMerges;  // sent to peers; shared by every attempt
  std::vector<std::unique_ptr<RunCursor>> children;
  // Built over raw pointers to the children, hence declared after them and destroyed first.
  std::unique_ptr<Operator> op;
  framePacker packer;
  const Observer* observer = nullptr;
  uint64_t sequence = 0;
  // Totals as of the last frame passed to send; the next frame reports the difference.
  Progress reported;
  std::optional<v1::WorkFrame> held;

  std::vector<const RunCursor*> cursors() const {
    std::vector<const RunCursor*> out;
    for (const auto& c : children) out.push_back(c.get());
    return out;
  }

  // Stamps progress and sequence, then writes. Progress travels as increments: if the operator's
  // scored total is 10 at one frame and 25 at the next, the frames carry 10 and 15, and a reader
  // sums them. Frames must come through here in stream order, since the sequence counts up from 0.
  base::Error send(v1::WorkFrame&& f, rpc::ServerWriter<v1::WorkFrame>& out) {
    const Progress now = op->Progress();
    v1::WorkProgress* p = f.mutable_progress();
    p->set_candidates_scored(now.CandidatesScored - reported.CandidatesScored);
    p->set_posting_frames_read(now.PostingFramesRead - reported.PostingFramesRead);
    p->set_posting_frames_skipped(now.PostingFramesSkipped - reported.PostingFramesSkipped);
    p->set_object_bytes(now.ObjectBytes - reported.ObjectBytes);
    p->set_cache_bytes(now.CacheBytes - reported.CacheBytes);
    p->set_segments_completed(now.SegmentsCompleted - reported.SegmentsCompleted);
    reported = now;
    f.set_frame_sequence(sequence++);
    if (observer != nullptr) observer->boundStamped(f.complete());
    const auto start = std::chrono::steady_clock::now();
    // The last frame is followed only by the handler's return: it may wait
    // for the status, and leave with it.
    const bool last = f.complete();
    base::Error err = last ? out.SendMore(std::move(f)) : out.Send(std::move(f));
    if (observer != nullptr) observer->sendBlocked(std::chrono::steady_clock::now() - start);
    return err;
  }

  // Sends the merged list with the last frame of each page held back. With 4 entries to a frame, a
  // page of 10 sends two frames of 4 at once and holds the last 2. The complete frame is sent only
  // when the operator ends without error; a failure drops the held frame and returns.
  base::Error stream(const base::Context& ctx, rpc::ServerWriter<v1::WorkFrame>& out) {
    Bound last;
    for (;;) {
      ASSIGN_OR_RETURN(Pull pull, op->Next(ctx));
      // Taken before the end test, because the pull that ends the run supplies the bound for the
      // final frame.
      last = pull.Bound;
      if (!pull.OK) break;
      const std::span<const Candidate> page = pull.Page;
      if (held) {
        // The first score of the new page is the highest one not yet sent when the held frame
        // leaves. This relies on a successful pull having a non-empty page.
        setBound(&*held, {page.front().Score, true});
        RETURN_IF_ERROR(send(std::move(*held), out));
        // Moving the frame out leaves the optional engaged, so without the reset the emptied frame
        // would be taken for a held one.
        held.reset();
      }
      const size_t step = static_cast<size_t>(packer.maxEntries());
      for (size_t at = 0; at < page.size(); at += step) {
        const size_t end = std::min(page.size(), at + step);
        v1::WorkFrame f;
        RETURN_IF_ERROR(packer.pack(page.subspan(at, end - at), &f));
        // Inside a page the next entry is already known, so its score is the exact bound. In the
        // page of 10 above, the first frame takes the score at index 4 and the second the one at
        // index 8.
        if (end < page.size()) {
          setBound(&f, {page[end].Score, true});
          RETURN_IF_ERROR(send(std::move(f), out));
        } else {
          // Provisional: the next page's first score or the final bound overwrites it before the
          // frame is sent.
          setBound(&f, pull.Bound);
          held = std::move(f);
        }
      }
    }
    // If no page ever came, an empty frame carries the completion mark and the bound.
    v1::WorkFrame final = held ? std::move(*held) : v1::WorkFrame();
    held.reset();
    final.set_complete(true);
    setBound(&final, last);
    return send(std::move(final), out);
  }
};

// Turns the root's direct children into cursors in span order and builds the operator over them.
// Deeper levels are not opened here; they travel to a peer inside a sub-request.
base::Result<std::unique_ptr<Service::mergeRun>> Service::assemble(const mergePlan& plan) const {
  auto run = std::make_unique<mergeRun>();
  run->observer = observer_.get();
  ASSIGN_OR_RETURN(run->packer, newFramePacker(plan.PageSize, plan.ResultLimit));
  const v1::MergeRequest& req = *plan.Request;
  const int64_t W = static_cast<int64_t>(workers_.size());
  const int64_t P = static_cast<int64_t>(peers_.size());
  int64_t subtree = 0;
  for (const unitSpan& span : plan.Root.children) {
    std::string label;
    OpenStream open;
    FailedAttempt onFailed;
    if (span.leaf()) {
      // The index is local to this request. A peer given units 2 and 3 sees them as 0 and 1 and
      // starts its rotation over workers from those numbers.
      const int64_t u = span.low;
      const v1::WorkRequest* unit = &req.units(static_cast<int>(u));
      label = base::Sprintf("segment %q", unit->segment_id());
      // First to worker u mod W; a reopening to the next that has not
      // failed the unit.
      UnitOpener o = RotateOverWorkers(workers_, static_cast<size_t>(u % W), *unit);
      open = std::move(o.open);
      onFailed = std::move(o.failed);
    } else {
      // Counts subtrees only, so leaves between them do not skew the spread over peers.
      const int64_t k = subtree++;
      label = base::Sprintf("subtree [%q..%q]", req.units(static_cast<int>(span.low)).segment_id(),
                            req.units(static_cast<int>(span.high - 1)).segment_id());
      auto sub = std::make_shared<v1::MergeRequest>();
      sub->set_query_id(plan.QueryID);
      sub->set_result_limit(static_cast<uint64_t>(plan.ResultLimit));
      sub->set_catalog_generation(plan.Generation);
      sub->set_plan_digest(plan.PlanDigest);
      sub->set_lane(plan.Lane);
      // The same fan-in lets the peer rebuild this subtree's shape. If the span still exceeds it,
      // as 4 units do at fan-in 2, the peer needs peers of its own or its plan refuses the
      // request.
      sub->set_fan_in_limit(static_cast<uint32_t>(plan.FanIn));
      for (int64_t i = span.low; i < span.high; i++) *sub->add_units() = req.units(static_cast<int>(i));
      run->subMerges.push_back(sub);
      const v1::MergeRequest* subReq = sub.get();
      // Captures a raw pointer, kept valid by the entry in subMerges. Subtrees start at different
      // peers and each attempt moves one further: with 3 peers, subtree 4 uses peers 1, 2 and 0
      // for attempts 0, 1 and 2.
      open = [this, subReq, k, P](const base::Context& ctx, int64_t attempt) {
        const Peer& p = peers_[static_cast<size_t>((attempt + k % P) % P)];
        return OpenMerge(ctx, *p.Client, *subReq);
      };
    }
    auto cursor = NewRunCursor(std::move(label), std::move(open), retries_, &run->gauge, observer_.get());
    if (!cursor) return base::Err(base::Errorf("%w: %w", ErrIncompatibleConfiguration, cursor.error()));
    // Set for leaves only. Their rotation must learn which worker failed, while a subtree picks
    // its peer from the attempt number alone.
    if (onFailed) {
      (*cursor)->BoundAttempts();
      (*cursor)->OnFailedAttempt(std::move(onFailed));
    }
    run->children.push_back(std::move(*cursor));
  }
  std::vector<Cursor*> children;
  for (const auto& c : run->children) children.push_back(c.get());
  auto op = Operator::New(std::move(children), plan.ResultLimit, static_cast<int>(plan.FanIn));
  if (!op) return base::Err(base::Errorf("%w: %w", ErrIncompatibleConfiguration, op.error()));
  run->op = std::move(*op);
  // The frontier belongs to the operator, so binding has to wait until it exists. The index must
  // match the child's place in the list given to the operator.
  for (size_t i = 0; i < run->children.size(); i++) run->children[i]->BindFrontier(run->op->Frontier(), i);
  return run;
}

// Plans, assembles, starts the children, streams, then releases and reports. A request that fails
// before the children start returns at once, with no duration, run observation or receipt.
base::Error Service::Merge(const v1::MergeRequest& req, rpc::ServerWriter<v1::WorkFrame>& stream) {
  // The caller gets fixed words; the operator the cause.
  auto answer = [&](const base::Error& failure) {
    base::Error err = rpcError(failure);
    // The outcome of every run passes through here, so the test on err keeps a success from being
    // recorded as a failure.
    if (err && failures_ != nullptr) failures_->Failed(req.query_id(), failure, err);
    return err;
  };
  const base::Context& ctx = stream.Context();
  auto plan = this->plan(req);
  if (!plan) return answer(plan.error());
  if (base::Error err = ctx.Err()) return answer(err);
  auto run = assemble(*plan);
  if (!run) return answer(run.error());
  mergeRun& r = **run;

  const auto start = std::chrono::steady_clock::now();
  // Every child is asked for at once: the operator's first pull reaches
  // them all before anything is emitted, and opening there would wait for
  // each child's first frame before asking for the next.
  for (const auto& c : r.children) c->Start(ctx);
  const base::Error err = answer(r.stream(ctx, stream));
  // Reached on success and failure alike, because the stream's error is kept rather than returned
  // early. The observer and the receipt read the cursors only after this.
  for (const auto& c : r.children) c->Release();
  // The time runs from just before the children start until their release, so planning and
  // assembly are not in it.
  if (metrics_ != nullptr && metrics_->Distributed.PhaseDuration) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    metrics_->Distributed.PhaseDuration.WithLabelValues({"merge", metrics::Outcome(err)}).Observe(seconds);
  }
  const std::vector<const RunCursor*> cursors = r.cursors();
  if (observer_ != nullptr) observer_->runFinished(err, cursors);
  if (onReceipt_) {
    Receipt receipt;
    receipt.QueryID = plan->QueryID;
    for (const RunCursor* c : cursors) {
      receipt.Attempts.push_back(c->Attempts());
      // The first attempt is not a retry: 3 attempts add 2. The guard keeps a child with no
      // attempts from subtracting one.
      if (c->Attempts() >= 2) receipt.Retries += c->Attempts() - 1;
      if (c->Done()) receipt.ChildrenCompleted++;
    }
    receipt.MaxBufferedFrames = r.gauge.Max();
    // Called on the handler's thread before it returns, so a slow callback delays the end of the
    // call.
    onReceipt_(receipt);
  }
  return err;
}

}  // namespace quorvantis::merge
