/*
 * Runs search requests on segment readers and turns the lexical results into executions. The
 * single-segment executor forwards to ExecuteOn, which compiles and runs a request in one call;
 * PrepareRequest and ExecutePrepared split that path, so that the plan is known before the run.
 * Both ways of running go through counted, which finds the object reads of a run from two
 * snapshots of an I/O counter. The multi-segment executor runs its children in order and merges
 * their candidate lists through cursors that point into those lists. Readers are held as raw
 * pointers and must outlive the executors built on them.
 */
#include "internal/execution/executor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/format.h"
#include "internal/analysis/analyzer.h"
#include "internal/lexical/compile.h"
#include "internal/merge/operator.h"
#include "internal/segment/read/reader.h"
#include "internal/storage/counting.h"
#include "internal/wire/errors.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::execution {

Executor::~Executor() = default;

namespace {

int64_t objectReads(const storage::IOCounters& c) { return c.FullGets + c.RangeGets; }

// The execution options of request on a segment of schema; fails for a
// field weight that names no indexed field.
base::Result<lexical::ExecutionOptions> executionOptions(const segment::Schema& schema,
                                                         const v1::SearchRequest& request, int64_t limit,
                                                         bool hasFeatures) {
  lexical::FieldWeights weights;
  for (const v1::FieldWeight& w : request.scoring().field_weights()) {
    const segment::Field* field = schema.FieldByName(w.field());
    if (field == nullptr || !field->Indexed) {
      return base::Err(base::Errorf("%w: scoring field is not indexed", wire::ErrInvalidRequest));
    }
    // Weights are keyed by field ID, not name; if the request names a field twice, the later
    // weight replaces the earlier one.
    weights[field->ID] = w.weight();
  }
  lexical::ExecutionOptions options;
  options.Limit = limit;
  options.Profile = request.scoring().profile();
  options.LexicalWeight = request.scoring().lexical_weight();
  options.FieldWeights = std::move(weights);
  // Without a feature there is nothing to bound: exhaustive.
  if (hasFeatures) options.BoundVersion = request.scoring().bound_version();
  return options;
}

// Runs run (which answers the lexical result) under the request's I/O
// counter, or one of its own, and makes the execution of its result with
// the object reads it caused.
template <typename Run>
base::Result<Execution> counted(const base::Context& parent, Run run) {
  // A copy, because the context is replaced below when the parent carries no counter. The run must
  // use this one for its reads to be counted.
  base::Context ctx = parent;
  std::shared_ptr<storage::IOCounter> counter = storage::IOCounterFromContext(ctx);
  if (counter == nullptr) std::tie(ctx, counter) = storage::WithIOCounter(parent);
  // A counter found in the parent may already hold reads of earlier work, such as the segments run
  // before this one, so only the growth counts: 12 before and 15 after gives 3. Reads made at the
  // same time by other work on the same counter would be included.
  const int64_t before = objectReads(counter->Snapshot());
  ASSIGN_OR_RETURN(lexical::ExecutionResult result, run(ctx));
  const int64_t requests = objectReads(counter->Snapshot()) - before;
  Execution out;
  out.Candidates = std::move(result.Candidates);
  out.Stats = std::move(result.Stats);
  out.HighestUnseenBound = result.HighestUnseenBound;
  out.BoundValid = result.BoundValid;
  out.SegmentsCompleted = 1;
  // A negative difference becomes 0, since the cast to unsigned would turn it into a huge count.
  out.ObjectRequests = requests > 0 ? static_cast<uint64_t>(requests) : 0;
  return out;
}

// Answers for one segment. Construction checks nothing: a null reader or analyzer is reported by
// ExecuteOn as an incompatible configuration when Execute is called, and AnswersLocally answers
// false for a null reader.
class singleSegmentExecutor final : public Executor {
 public:
  singleSegmentExecutor(const segment::Reader* reader, std::shared_ptr<const analysis::Analyzer> analyzer)
      : reader_(reader), analyzer_(std::move(analyzer)) {}

  base::Result<Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                  int64_t limit) const override {
    return ExecuteOn(ctx, reader_, analyzer_.get(), request, limit);
  }

  // A hydrated reader reads its local copy only.
  bool AnswersLocally(v1::StorageMode) const override {
    return reader_ != nullptr && reader_->Mode() == segment::kHydrateFull;
  }

 private:
  // Not owned, unlike the analyzer, which is shared: the reader has to stay alive as long as this
  // executor is used.
  const segment::Reader* reader_;
  std::shared_ptr<const analysis::Analyzer> analyzer_;
};

// One child's finished list as a run: one page, then the end. The valid
// minus-infinity bound tells the merge that nothing after it can outrank
// anything.
class executionRunCursor final : public merge::Cursor {
 public:
  // Keeps a pointer, and Next hands out a span over the same vector, so the list must neither move
  // nor change until the merge is done.
  explicit executionRunCursor(const std::vector<query::Candidate>* candidates) : candidates_(candidates) {}

  base::Result<merge::Pull> Next(const base::Context& ctx) override {
    if (base::Error err = ctx.Err()) return base::Err(err);
    const merge::Bound ended{-std::numeric_limits<double>::infinity(), true};
    // An empty list yields no page at all; its first pull is already the end.
    if (!delivered_ && !candidates_->empty()) {
      delivered_ = true;
      return merge::Pull{std::span<const query::Candidate>(*candidates_), ended, true};
    }
    return merge::Pull{{}, ended, false};
  }

 private:
  const std::vector<query::Candidate>* candidates_;
  bool delivered_ = false;
};

// What every child's decision agrees on, plus whether any fell back; none
// when any child has none.
std::shared_ptr<const v1::StorageDecision> combineDecisions(const std::vector<Execution>& executions) {
  // Needs at least one execution, as front() is read unchecked. Execute gets here with two or
  // more, since it returns a lone child's execution earlier.
  if (executions.front().Decision == nullptr) return nullptr;
  const v1::StorageDecision& first = *executions.front().Decision;
  auto out = std::make_shared<v1::StorageDecision>();
  out->set_policy_version(first.policy_version());
  out->set_requested_mode(first.requested_mode());
  out->set_selected_mode(first.selected_mode());
  out->set_effective_mode(first.effective_mode());
  out->set_reason(first.reason());
  out->set_fallback(first.fallback());
  out->set_fallback_error_class(first.fallback_error_class());
  // The result starts as the first child's decision, and a field is cleared once a child differs.
  // It cannot come back: with reasons A, B, A the second child clears the reason, and the third
  // differs from the cleared value and clears it again. The fallback flag works the other way and
  // stays set once any child has it, so it can be true while the error class is cleared.
  for (size_t i = 1; i < executions.size(); i++) {
    if (executions[i].Decision == nullptr) return nullptr;
    const v1::StorageDecision& d = *executions[i].Decision;
    if (d.policy_version() != out->policy_version()) out->clear_policy_version();
    if (d.fallback_error_class() != out->fallback_error_class()) out->clear_fallback_error_class();
    if (d.requested_mode() != out->requested_mode()) out->clear_requested_mode();
    if (d.selected_mode() != out->selected_mode()) out->clear_selected_mode();
    if (d.effective_mode() != out->effective_mode()) out->clear_effective_mode();
    if (d.reason() != out->reason()) out->clear_reason();
    if (d.fallback()) out->set_fallback(true);
  }
  return out;
}

// Starts from a copy of the first child's stats and adds the others. A counter new to the struct
// has to be added here too, or the first child's value stands for the whole result. The strategy
// survives only if the children agree on it.
lexical::ExecutionStats combineStats(const std::vector<Execution>& executions) {
  lexical::ExecutionStats s = executions.front().Stats;
  for (size_t i = 1; i < executions.size(); i++) {
    const lexical::ExecutionStats& c = executions[i].Stats;
    s.DictionaryLookups += c.DictionaryLookups;
    s.ScoredCandidates += c.ScoredCandidates;
    s.RetainedCandidates += c.RetainedCandidates;
    s.RetainedCandidateBytes += c.RetainedCandidateBytes;
    s.DecodedWeightingBlocks += c.DecodedWeightingBlocks;
    s.BoundChecks += c.BoundChecks;
    s.SkippedOrdinalSpan += c.SkippedOrdinalSpan;
    if (c.Strategy != s.Strategy) s.Strategy = "mixed";
  }
  return s;
}

// Runs one request over several segments and merges the answers into one list of at most the
// limit. NewMultiSegmentExecutor has already refused an empty list and null children, so the
// methods use the children without checking them.
class multiSegmentExecutor final : public Executor {
 public:
  explicit multiSegmentExecutor(std::vector<std::shared_ptr<Executor>> children) : children_(std::move(children)) {}

  base::Result<Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                  int64_t limit) const override {
    // Children one after another: every list is held until the merge, so
    // memory grows with children times limit.
    std::vector<Execution> executions;
    executions.reserve(children_.size());
    for (const std::shared_ptr<Executor>& child : children_) {
      // Cancellation is looked at before each child, so a cancelled request starts no further
      // segment. The first child that fails ends the whole request, and the lists gathered so far
      // are dropped.
      if (base::Error err = ctx.Err()) return base::Err(err);
      ASSIGN_OR_RETURN(Execution e, child->Execute(ctx, request, limit));
      executions.push_back(std::move(e));
    }
    // A single child needs no merge: its execution passes through whole, with its own decision,
    // stats and bound.
    if (executions.size() == 1) return std::move(executions.front());
    if (limit < 1) return base::Err(base::Errorf("%w: result limit %d", wire::ErrInvalidRequest, limit));

    std::vector<executionRunCursor> runs;
    // The reserve is needed for correctness, not just speed: cursors holds pointers to the
    // elements of runs, and a reallocation during the loop would leave them dangling.
    runs.reserve(executions.size());
    std::vector<merge::Cursor*> cursors;
    for (const Execution& e : executions) {
      runs.emplace_back(&e.Candidates);
      cursors.push_back(&runs.back());
    }
    // The cursors read from runs, and runs from executions, so both must outlive the tree. They
    // are declared before it and therefore destroyed after it.
    base::Result<std::unique_ptr<merge::Operator>> tree = merge::NewTree(std::move(cursors), limit, 0);
    if (!tree.has_value()) return base::Err(base::Errorf("%w: %w", wire::ErrIncompatibleConfiguration, tree.error()));
    ASSIGN_OR_RETURN(std::vector<query::Candidate> merged, (*tree)->Merge(ctx));

    Execution out;
    out.Candidates = std::move(merged);
    out.Decision = combineDecisions(executions);
    out.Stats = combineStats(executions);
    for (const Execution& e : executions) {
      out.SegmentsCompleted += e.SegmentsCompleted;
      out.SegmentsSkipped += e.SegmentsSkipped;
      out.ObjectBytes += e.ObjectBytes;
      out.CacheBytes += e.CacheBytes;
    }
    return out;
  }

  // One child that has to read remotely is enough to make the whole answer non-local.
  bool AnswersLocally(v1::StorageMode mode) const override {
    return std::all_of(children_.begin(), children_.end(),
                       [&](const std::shared_ptr<Executor>& c) { return c->AnswersLocally(mode); });
  }

 private:
  std::vector<std::shared_ptr<Executor>> children_;
};

}  // namespace

std::shared_ptr<Executor> NewReaderExecutor(const segment::Reader* reader,
                                            std::shared_ptr<const analysis::Analyzer> analyzer) {
  return std::make_shared<singleSegmentExecutor>(reader, std::move(analyzer));
}

// Checks the children once, at construction, so that Execute can call each of them and read the
// first execution unchecked. The index in the message counts from 0.
base::Result<std::shared_ptr<Executor>> NewMultiSegmentExecutor(std::vector<std::shared_ptr<Executor>> children) {
  if (children.empty()) {
    return base::Err(base::Errorf("%w: at least one segment executor is required", wire::ErrIncompatibleConfiguration));
  }
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i] == nullptr) {
      return base::Err(base::Errorf("%w: segment executor %d is nil", wire::ErrIncompatibleConfiguration, i));
    }
  }
  return std::shared_ptr<Executor>(std::make_shared<multiSegmentExecutor>(std::move(children)));
}

// Compiles and prepares the query as PrepareRequest does, but keeps only the selection kind and
// the estimate; the prepared query is dropped, so a later run has to prepare again.
base::Result<Plan> PlanAgainst(const base::Context& ctx, const segment::Reader* reader,
                               const analysis::Analyzer* analyzer, const v1::QueryNode* query) {
  if (reader == nullptr) return base::Err(wire::ErrIncompatibleConfiguration);
  const segment::Schema schema = reader->Schema();
  ASSIGN_OR_RETURN(lexical::CompiledQuery compiled, lexical::Compile(ctx, schema, query, analyzer));
  ASSIGN_OR_RETURN(lexical::Prepared prepared,
                   lexical::Prepare(ctx, reader, &compiled.Selection, compiled.Features));
  Plan plan;
  // Kind 0 is reported as match-all. PrepareRequest applies the same rule, and the two should
  // change together or the same query would show different plans.
  plan.Kind = compiled.Selection.Kind != 0 ? compiled.Selection.Kind : lexical::kSelectionMatchAll;
  plan.Estimate = prepared.Estimate;
  return plan;
}

// The first half of a split run: the result carries the plan and the query that ExecutePrepared
// takes. Pass that call the same reader and request, because it does not compare them with the
// ones used here.
base::Result<PreparedRequest> PrepareRequest(const base::Context& ctx, const segment::Reader* reader,
                                             const analysis::Analyzer* analyzer, const v1::SearchRequest& request) {
  if (reader == nullptr || analyzer == nullptr) return base::Err(wire::ErrIncompatibleConfiguration);
  ASSIGN_OR_RETURN(lexical::CompiledQuery compiled,
                   lexical::Compile(ctx, reader->schemaView(), request.has_query() ? &request.query() : nullptr,
                                    analyzer));
  ASSIGN_OR_RETURN(lexical::Prepared prepared,
                   lexical::prepareInPlace(ctx, reader, &compiled.Selection, compiled.Features));
  PreparedRequest out;
  // Has to come before the selection is moved out of compiled further down.
  out.Planned.Kind = compiled.Selection.Kind != 0 ? compiled.Selection.Kind : lexical::kSelectionMatchAll;
  out.Planned.Estimate = prepared.Estimate;
  // Moved as a whole first; done after the two assignments below, it would overwrite the selection
  // and features they set.
  out.Query = std::move(prepared.Query);
  // The compiled query is this call's own: the prepared query takes it
  // rather than a copy.
  out.Query.Selection = std::move(compiled.Selection);
  out.Query.Features = std::move(compiled.Features);
  return out;
}

// Counts only the reads of the run itself. Those that PrepareRequest caused came before the first
// snapshot and are not in ObjectRequests, whereas ExecuteOn has its whole path inside the count.
base::Result<Execution> ExecutePrepared(const base::Context& ctx, const segment::Reader* reader,
                                        const v1::SearchRequest& request, const PreparedRequest& prepared,
                                        int64_t limit) {
  if (reader == nullptr) return base::Err(wire::ErrIncompatibleConfiguration);
  ASSIGN_OR_RETURN(lexical::ExecutionOptions options,
                   executionOptions(reader->schemaView(), request, limit, !prepared.Query.Features.empty()));
  // The inner ctx hides the outer one on purpose of counting: it carries the counter, which the
  // outer may lack. Capturing by reference is fine here because counted calls the lambda before it
  // returns.
  return counted(ctx, [&](const base::Context& ctx) {
    return lexical::ExecutePrepared(ctx, reader, options, prepared.Query);
  });
}

base::Result<Execution> ExecuteOn(const base::Context& ctx, const segment::Reader* reader,
                                  const analysis::Analyzer* analyzer, const v1::SearchRequest& request,
                                  int64_t limit) {
  if (reader == nullptr || analyzer == nullptr) return base::Err(wire::ErrIncompatibleConfiguration);
  // The return type is spelled out because the lambda returns errors as well as a result, and
  // these need not have one common type to deduce.
  return counted(ctx, [&](const base::Context& ctx) -> base::Result<lexical::ExecutionResult> {
    const segment::Schema& schema = reader->schemaView();
    ASSIGN_OR_RETURN(lexical::CompiledQuery compiled,
                     lexical::Compile(ctx, schema, request.has_query() ? &request.query() : nullptr, analyzer));
    ASSIGN_OR_RETURN(lexical::ExecutionOptions options,
                     executionOptions(schema, request, limit, !compiled.Features.empty()));
    return lexical::Execute(ctx, reader, &compiled.Selection, compiled.Features, options);
  });
}

// An unknown mode is an error rather than a default, so a new segment mode needs its own line
// here.
base::Result<v1::StorageMode> protoStorageMode(std::string_view mode) {
  if (mode == segment::kHydrateFull) return v1::HYDRATE_FULL;
  if (mode == segment::kRemoteBlocks) return v1::REMOTE_BLOCKS;
  return base::Err(base::Errorf("%w: storage mode %q", wire::ErrIncompatibleConfiguration, mode));
}

// A store that already counts is returned as it is, which makes repeated calls harmless: the
// wrapper is added at most once.
std::shared_ptr<storage::CountedObjectStore> EnsureCountedStore(std::shared_ptr<orbelkv::ObjectStore> store) {
  if (auto counted = std::dynamic_pointer_cast<storage::CountedObjectStore>(store)) return counted;
  return storage::NewCountingStore(std::move(store));
}

}  // namespace quorvantis::execution
