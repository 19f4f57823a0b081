#include "internal/coordinator/execute.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/status.h"
#include "internal/merge/operator.h"
#include "internal/merge/run_cursor.h"
#include "internal/merge/targets.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/policy.h"

namespace quorvantis::coordinator {

namespace {

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// The segment IDs of the plan's units, in unit order (distinct: a plan
// repeats no segment).
std::vector<std::string> segmentsOf(const Plan& plan) {
  std::vector<std::string> ids;
  ids.reserve(plan.Units.size());
  for (const Unit& u : plan.Units) ids.push_back(u.SegmentID);
  return ids;
}

// A unit's stream that tells the selector, at its first receive, how the
// worker fared: a worker that could not start the run, or gave nothing
// within the attempt's bound (its stream then ends cancelled while the
// execution goes on), is avoided for a moment by this and later
// placements. run is the execution's context.
class outcomeStream final : public merge::FrameStream {
 public:
  outcomeStream(const base::Context& run, std::unique_ptr<merge::FrameStream> stream, placement::Assignment* assignment,
                std::string target)
      : ctx_(run), stream_(std::move(stream)), assignment_(assignment), target_(std::move(target)) {}

  base::Error Recv(v1::WorkFrame* frame) override {
    base::Error err = stream_->Recv(frame);
    if (!recorded_) {
      recorded_ = true;
      assignment_->Record(target_, outcome(err));
    }
    return err;
  }

 private:
  placement::DispatchOutcome outcome(const base::Error& err) const {
    // Giving up is the coordinator's doing, not the worker's.
    if (!err || ctx_.Err()) return placement::kDispatchNoBlame;
    if (base::Is(err, base::ErrEOF)) return placement::kDispatchUnreachable;
    switch (base::CodeOf(err)) {
      case base::StatusCode::kCanceled:
      case base::StatusCode::kUnavailable:
        return placement::kDispatchUnreachable;
      case base::StatusCode::kResourceExhausted:
        return placement::kDispatchExhausted;
      default:
        return placement::kDispatchNoBlame;
    }
  }

  base::Context ctx_;
  std::unique_ptr<merge::FrameStream> stream_;
  placement::Assignment* assignment_;
  std::string target_;
  bool recorded_ = false;
};

}  // namespace

struct routedSubtree {
  std::unique_ptr<merge::RunCursor> cursor;
  int64_t low = 0;
  int64_t high = 0;
};

// One execution's cursors and operators. Members are destroyed bottom-up:
// the cursors (and their streams) before the operators whose frontiers
// they are bound to, and before the assignments their streams report to.
struct executionState {
  merge::PageGauge gauge;
  base::Context ctx;  // the execution's, from start on
  // The query's placement is asked for at the first opening of a unit, not
  // while the cursors are built: the routed subtrees, which need none, are
  // then under way while the aggregators answer.
  std::function<placement::PlanPlacement(const base::Context&)> place;
  std::optional<placement::PlanPlacement> placement;
  // The lookups begun while the query was planned, for the plan's very
  // segments; taken by the placement.
  std::unique_ptr<placement::PendingPlacement> early;
  std::vector<std::unique_ptr<placement::Assignment>> assignments;  // per plan unit, made at its first opening
  std::vector<std::unique_ptr<v1::MergeRequest>> merges;  // one per routed subtree, for every attempt
  std::unique_ptr<merge::Operator> root;
  std::vector<std::unique_ptr<merge::Operator>> locals;  // in-process merges below the root
  std::vector<std::unique_ptr<merge::RunCursor>> units;  // per plan unit; null inside a routed subtree
  std::vector<routedSubtree> subtrees;

  // Asks for every run of the execution at once. The operators' first pulls
  // reach every cursor before anything is emitted anyway; opening there
  // would wait for each run's first frame before asking for the next. The
  // subtrees go first: their runs take one hop more.
  void start(const base::Context& ctx) {
    this->ctx = ctx;
    for (auto& s : subtrees) s.cursor->Start(ctx);
    for (auto& u : units) {
      if (u) u->Start(ctx);
    }
  }

  // Unit i's assignment, made (with the placement, the first time) at its
  // first opening.
  placement::Assignment* assignment(const base::Context& ctx, size_t i, const std::string& segmentID) {
    if (!placement) placement.emplace(place(ctx));
    std::unique_ptr<placement::Assignment>& a = assignments[i];
    if (!a) a = std::make_unique<placement::Assignment>(placement->Unit(segmentID));
    return a.get();
  }

  void release() {
    for (auto& u : units) {
      if (u) u->Release();
    }
    for (auto& s : subtrees) s.cursor->Release();
  }

  Receipt receipt(const std::string& queryID) const {
    Receipt r;
    r.QueryID = queryID;
    r.Attempts.assign(units.size(), 0);
    auto count = [&r](int64_t attempts) {
      if (attempts > 1) r.Retries += attempts - 1;
    };
    for (size_t i = 0; i < units.size(); i++) {
      if (!units[i]) continue;
      r.Attempts[i] = units[i]->Attempts();
      count(units[i]->Attempts());
    }
    for (const routedSubtree& s : subtrees) {
      for (int64_t i = s.low; i < s.high; i++) r.Attempts[static_cast<size_t>(i)] = s.cursor->Attempts();
      count(s.cursor->Attempts());
    }
    r.SegmentsCompleted = static_cast<int64_t>(root->Progress().SegmentsCompleted);
    r.MaxBufferedFrames = gauge.Max();
    return r;
  }

  execution::Execution execution(std::vector<query::Candidate> candidates) const {
    const merge::Progress p = root->Progress();
    execution::Execution e;
    e.Candidates = std::move(candidates);
    e.SegmentsCompleted = p.SegmentsCompleted;
    e.ObjectBytes = p.ObjectBytes;
    e.CacheBytes = p.CacheBytes;
    e.Stats.ScoredCandidates = p.CandidatesScored;
    e.Stats.DecodedWeightingBlocks = p.PostingFramesRead;
    return e;
  }
};

// Builds the cursors of one execution over its plan.
class stateBuilder {
 public:
  // early: lookups begun for the plan's segments, or null.
  stateBuilder(const Executor& exec, const Plan& plan, int64_t limit,
               std::unique_ptr<placement::PendingPlacement> early)
      : exec_(exec), plan_(plan), limit_(limit), state_(std::make_unique<executionState>()) {
    state_->early = std::move(early);
  }

  base::Result<std::unique_ptr<executionState>> build() {
    for (const Unit& u : plan_.Units) {
      if (u.Request.result_limit() != static_cast<uint64_t>(limit_)) {
        return base::Err(base::Errorf("%w: unit %q plans limit %d, the merge runs at %d", ErrIncompatibleConfiguration,
                                      u.SegmentID, u.Request.result_limit(), limit_));
      }
    }
    state_->units.resize(plan_.Units.size());
    preparePlacement();
    const Node& root = *plan_.Root;
    std::vector<merge::Cursor*> children;
    if (root.Leaf()) {
      ASSIGN_OR_RETURN(merge::RunCursor * c, unit(root.Low));
      children.push_back(c);
    } else {
      for (const Node& n : root.Children) {
        ASSIGN_OR_RETURN(merge::Cursor * c, child(n));
        children.push_back(c);
      }
    }
    ASSIGN_OR_RETURN(state_->root, newOperator(std::move(children)));
    // The root's run-cursor children may reopen only while the root has
    // emitted none of their candidates.
    if (root.Leaf()) {
      state_->units[static_cast<size_t>(root.Low)]->BindFrontier(state_->root->Frontier(), 0);
    } else {
      size_t routed = 0;
      for (size_t i = 0; i < root.Children.size(); i++) {
        const Node& n = root.Children[i];
        if (n.Leaf()) {
          state_->units[static_cast<size_t>(n.Low)]->BindFrontier(state_->root->Frontier(), i);
        } else if (!exec_.mergers_.empty()) {
          state_->subtrees[routed++].cursor->BindFrontier(state_->root->Frontier(), i);
        }
      }
    }
    return std::move(state_);
  }

 private:
  base::Result<std::unique_ptr<merge::Operator>> newOperator(std::vector<merge::Cursor*> children) {
    auto op = merge::Operator::New(std::move(children), limit_, plan_.FanIn);
    if (!op) return base::Err(base::Errorf("%w: %w", ErrIncompatibleConfiguration, op.error()));
    return std::move(*op);
  }

  base::Result<std::unique_ptr<merge::RunCursor>> newCursor(std::string name, merge::OpenStream open) {
    auto c = merge::NewRunCursor(std::move(name), std::move(open), exec_.retries_, &state_->gauge,
                                 exec_.observer_.get());
    if (!c) return base::Err(base::Errorf("%w: %w", ErrIncompatibleConfiguration, c.error()));
    return std::move(*c);
  }

  base::Result<merge::Cursor*> child(const Node& n) {
    if (n.Leaf()) return unit(n.Low);
    if (!exec_.mergers_.empty()) return route(n);
    return local(n);
  }

  void preparePlacement() {
    if (!exec_.selector_) return;
    state_->assignments.resize(plan_.Units.size());
    state_->place = [exec = &exec_, plan = &plan_, st = state_.get()](const base::Context& ctx) {
      const auto start = std::chrono::steady_clock::now();
      std::optional<placement::PlanPlacement> p;
      if (st->early) {
        p.emplace(st->early->Finish(plan->Lane));
        st->early.reset();
      } else {
        std::vector<std::string> ids = segmentsOf(*plan);
        p.emplace(exec->selector_->Plan(ctx, ids, plan->Lane));
        exec->notePlaced(ids);
      }
      exec->observePhase("place", std::chrono::steady_clock::now() - start, metrics::kOutcomeSuccess);
      return std::move(*p);
    };
  }

  base::Result<merge::RunCursor*> unit(int64_t i) {
    const Unit& u = plan_.Units[static_cast<size_t>(i)];
    const v1::WorkRequest* request = &u.Request;
    const Executor* exec = &exec_;
    merge::OpenStream open;
    merge::FailedAttempt failed;
    if (exec_.selector_) {
      executionState* st = state_.get();
      // The workers that failed the unit are passed over in its order;
      // one whose lane was full is tried again after a pause.
      struct placed {
        merge::RunTargets targets;
        bool noneLeft = false;
      };
      auto p = std::make_shared<placed>();
      open = [exec, st, i, request, p](const base::Context& ctx,
                                       int64_t) -> base::Result<std::unique_ptr<merge::FrameStream>> {
        placement::Assignment* a = st->assignment(ctx, static_cast<size_t>(i), request->segment_id());
        std::vector<std::string> passed;
        const Worker* w = nullptr;
        std::string target;
        for (;;) {
          std::optional<std::string> next = a->Next();
          if (!next) {
            return base::Err(base::Errorf("%w: the selector named no dispatch target for segment %q",
                                          ErrIncompatibleConfiguration, request->segment_id()));
          }
          auto it = exec->workerFor_.find(*next);
          if (it == exec->workerFor_.end()) {
            return base::Err(
                base::Errorf("%w: the selector named undialable worker %q", ErrIncompatibleConfiguration, *next));
          }
          if (!p->targets.Excluded(it->second)) {
            w = it->second;
            target = std::move(*next);
            break;
          }
          // The order cycles: a worker met twice means every one left
          // has failed the unit.
          if (std::find(passed.begin(), passed.end(), *next) != passed.end()) {
            p->noneLeft = true;
            return base::Err(base::WithStatus(
                base::StatusCode::kUnavailable,
                base::Errorf("coordinator: every worker named for segment %q failed it", request->segment_id())));
          }
          passed.push_back(std::move(*next));
        }
        p->targets.Opening(w);
        const base::Duration pause = p->targets.PauseBefore(w, ctx);
        auto stream = merge::OpenAfter(ctx, pause, [ctx, w, request] {
          return merge::OpenExecute(ctx, *w->Client, *request);
        });
        if (!stream) {
          a->Record(target, placement::kDispatchUnreachable);
          return base::Err(stream.error());
        }
        return std::make_unique<outcomeStream>(st->ctx, std::move(*stream), a, std::move(target));
      };
      failed = [p](int64_t, const base::Error& err) {
        return p->targets.Failed(err, [&] { return !p->noneLeft; });
      };
    } else {
      const int64_t W = static_cast<int64_t>(exec_.workers_.size());
      merge::UnitOpener o = merge::RotateOverWorkers(exec_.workers_, static_cast<size_t>(i % W), *request);
      open = std::move(o.open);
      failed = std::move(o.failed);
    }
    ASSIGN_OR_RETURN(state_->units[static_cast<size_t>(i)],
                     newCursor(base::Sprintf("segment %q", u.SegmentID), std::move(open)));
    merge::RunCursor* c = state_->units[static_cast<size_t>(i)].get();
    c->BoundAttempts();
    c->OnFailedAttempt(std::move(failed));
    return c;
  }

  base::Result<merge::Cursor*> route(const Node& n) {
    auto req = std::make_unique<v1::MergeRequest>();
    req->set_query_id(plan_.QueryID);
    req->set_result_limit(static_cast<uint64_t>(limit_));
    for (int64_t i = n.Low; i < n.High; i++) *req->add_units() = plan_.Units[static_cast<size_t>(i)].Request;
    req->set_catalog_generation(plan_.Generation);
    req->set_plan_digest(plan_.Digest);
    req->set_lane(plan_.Lane);
    req->set_fan_in_limit(static_cast<uint32_t>(plan_.FanIn));
    const v1::MergeRequest* request = req.get();
    state_->merges.push_back(std::move(req));
    const int64_t r = routed_++;
    const int64_t M = static_cast<int64_t>(exec_.mergers_.size());
    const Executor* exec = &exec_;
    merge::OpenStream open = [exec, request, r, M](const base::Context& ctx, int64_t attempt) {
      const Merger& m = exec->mergers_[static_cast<size_t>((attempt + r % M) % M)];
      return merge::OpenMerge(ctx, *m.Client, *request);
    };
    ASSIGN_OR_RETURN(auto cursor, newCursor(base::Sprintf("subtree [%q..%q]",
                                                          plan_.Units[static_cast<size_t>(n.Low)].SegmentID,
                                                          plan_.Units[static_cast<size_t>(n.High - 1)].SegmentID),
                                            std::move(open)));
    state_->subtrees.push_back(routedSubtree{std::move(cursor), n.Low, n.High});
    return state_->subtrees.back().cursor.get();
  }

  base::Result<merge::Cursor*> local(const Node& n) {
    std::vector<merge::Cursor*> children;
    for (const Node& c : n.Children) {
      ASSIGN_OR_RETURN(merge::Cursor * cursor, child(c));
      children.push_back(cursor);
    }
    ASSIGN_OR_RETURN(auto op, newOperator(std::move(children)));
    for (size_t i = 0; i < n.Children.size(); i++) {
      if (n.Children[i].Leaf()) state_->units[static_cast<size_t>(n.Children[i].Low)]->BindFrontier(op->Frontier(), i);
    }
    state_->locals.push_back(std::move(op));
    return state_->locals.back().get();
  }

  const Executor& exec_;
  const Plan& plan_;
  int64_t limit_;
  int64_t routed_ = 0;
  std::unique_ptr<executionState> state_;
};

base::Result<std::shared_ptr<Executor>> NewExecutor(std::shared_ptr<const Planner> planner, std::vector<Worker> workers,
                                                    std::shared_ptr<placement::Selector> selector, std::vector<Merger> mergers,
                                                    int64_t retries, std::function<void(const Receipt&)> onReceipt,
                                                    const metrics::Registry* registry) {
  const base::Error& bad = ErrIncompatibleConfiguration;
  if (planner == nullptr) return base::Err(base::Errorf("%w: a planner is required", bad));
  if (workers.empty()) return base::Err(base::Errorf("%w: at least one worker endpoint is required", bad));
  std::shared_ptr<Executor> e(new Executor());
  e->workers_ = std::move(workers);
  for (size_t i = 0; i < e->workers_.size(); i++) {
    const Worker& w = e->workers_[i];
    if (w.ID.empty() || w.Client == nullptr) {
      return base::Err(base::Errorf("%w: worker %d needs an identity and a client", bad, i));
    }
    e->workerFor_[w.ID] = &w;
  }
  if (selector) {
    for (const std::string& id : selector->Workers()) {
      if (!e->workerFor_.contains(id)) {
        return base::Err(base::Errorf("%w: the selector names worker %q this executor cannot dial", bad, id));
      }
    }
  }
  for (size_t j = 0; j < mergers.size(); j++) {
    if (mergers[j].ID.empty() || mergers[j].Client == nullptr) {
      return base::Err(base::Errorf("%w: merger %d needs an identity and a client", bad, j));
    }
  }
  if (retries < 0) return base::Err(base::Errorf("%w: retry budget %d is negative", bad, retries));
  e->planner_ = std::move(planner);
  e->selector_ = std::move(selector);
  e->mergers_ = std::move(mergers);
  e->retries_ = retries == 0 ? merge::kDefaultRetryBudget : retries;
  e->onReceipt_ = std::move(onReceipt);
  e->metrics_ = registry;
  e->observer_ = merge::NewObserver(registry);
  return e;
}

base::Result<execution::Execution> Executor::Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                                     int64_t limit) const {
  // The aggregators answer while the generation is resolved: asked for the
  // segments the last placement named, which the plan must name too for
  // the answer to be used (dropped otherwise, its calls cancelled).
  std::unique_ptr<placement::PendingPlacement> early;
  if (selector_) {
    if (std::vector<std::string> last = placedSegments(); !last.empty()) early = selector_->Begin(ctx, last);
  }
  // Without a selector, the units go out while the generation is resolved:
  // planned against the generation the last query resolved, which a pinned
  // generation resolves to query after query, and used only when this
  // query's own resolution gives that very generation. Otherwise (or when
  // the resolution fails) they are dropped: their streams end, cancelled.
  std::optional<Plan> ahead;
  std::optional<base::CancelScope> run;
  std::unique_ptr<executionState> state;
  if (!selector_) {
    if (std::shared_ptr<const v1::CatalogGeneration> last = lastGeneration(); last != nullptr) {
      if (auto p = planner_->PlanAgainst(std::move(last), &request, limit); p && !p->Empty()) {
        ahead.emplace(std::move(*p));
        run.emplace(ctx);
        if (auto built = stateBuilder(*this, *ahead, limit, nullptr).build(); built) {
          state = std::move(*built);
          state->start(run->ctx());
        } else {
          ahead.reset();
          run.reset();
        }
      }
    }
  }
  auto dropAhead = [&] {
    if (state) state->release();
    run.reset();  // cancels the streams sent ahead
    state.reset();
    ahead.reset();
  };

  std::optional<Plan> fresh;
  if (ahead) {
    base::Result<std::optional<Plan>> confirmed = planner_->Confirm(ctx, *ahead, &request, limit);
    if (!confirmed) {
      dropAhead();
      return base::Err(confirmed.error());
    }
    if (*confirmed) {
      dropAhead();
      fresh = std::move(**confirmed);
    }
  } else {
    ASSIGN_OR_RETURN(Plan p, planner_->Plan(ctx, &request, limit));
    fresh = std::move(p);
  }
  const Plan& plan = ahead ? *ahead : *fresh;
  noteGeneration(plan.Resolved);
  if (plan.Empty()) {
    if (onReceipt_) onReceipt_(Receipt{.QueryID = plan.QueryID});
    return execution::Execution{};
  }
  if (early && early->Segments() != segmentsOf(plan)) {
    // Stale: no later query begins with these segments unless a placement
    // names them again (one whose units all go to mergers places none).
    early.reset();
    notePlaced({});
  }
  if (!state) {
    // Every stream is opened under run and ends with it, whatever the path.
    run.emplace(ctx);
    ASSIGN_OR_RETURN(state, stateBuilder(*this, plan, limit, std::move(early)).build());
    state->start(run->ctx());
  }

  const auto start = std::chrono::steady_clock::now();
  base::Result<std::vector<query::Candidate>> merged = state->root->Merge(run->ctx());
  const base::Duration took = std::chrono::steady_clock::now() - start;
  state->release();
  run->Cancel();
  const base::Error err = merged ? base::Error() : merged.error();
  observePhase("execute", took, phaseOutcome(err));
  if (onReceipt_) onReceipt_(state->receipt(plan.QueryID));
  if (err) return base::Err(err);
  return state->execution(std::move(*merged));
}

std::shared_ptr<const v1::CatalogGeneration> Executor::lastGeneration() const {
  std::lock_guard lock(lastMu_);
  return last_;
}

void Executor::noteGeneration(std::shared_ptr<const v1::CatalogGeneration> generation) const {
  std::lock_guard lock(lastMu_);
  last_ = std::move(generation);
}

std::vector<std::string> Executor::placedSegments() const {
  std::lock_guard lock(placedMu_);
  return placed_;
}

void Executor::notePlaced(const std::vector<std::string>& segments) const {
  std::lock_guard lock(placedMu_);
  if (placed_ != segments) placed_ = segments;
}

void Executor::observePhase(std::string_view phase, base::Duration d, std::string_view outcome) const {
  if (metrics_ == nullptr || !metrics_->Distributed.PhaseDuration) return;
  metrics_->Distributed.PhaseDuration.WithLabelValues({phase, outcome}).Observe(seconds(d));
}

}  // namespace quorvantis::coordinator
