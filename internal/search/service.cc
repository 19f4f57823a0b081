/*
 * Runs the streaming search call: it validates a request, completes it into an effective request,
 * executes it, and sends a header, result frames and a trailer. SearchOwned makes one searchCall
 * per request; its run returns the raw error, which SearchOwned maps for the client, logs and
 * counts. ResolveLimits does the size arithmetic both for the call and for AnswersInline and
 * AnswersOnLoop, which judge a request before it runs. The factories at the end check a
 * configuration and fill its defaults. Configuration and metric series are shared by all calls of
 * a service, while the rest of a call's state lives in its searchCall.
 */
#include "internal/search/service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <google/protobuf/arena.h>

#include "base/format.h"
#include "base/hash.h"
#include "base/status.h"
#include "base/utf8.h"
#include "internal/analysis/analyzer.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/policy.h"
#include "internal/publication/encoding.h"
#include "internal/search/errors.h"
#include "internal/segment/read/reader.h"
#include "internal/storage/counting.h"
#include "internal/wire/frames.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::search {

namespace {

// Label values for the query metrics. They are constants because this service has one lane and
// sends every header and trailer as GLOBAL_EXACT.
constexpr std::string_view kLane = "interactive";
constexpr std::string_view kExactness = "GLOBAL_EXACT";

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An enum field can hold a number that has no name, so membership is tested explicitly.
// Unspecified counts as known: it leaves the choice to the service.
bool knownStorageMode(v1::StorageMode m) {
  return m == v1::STORAGE_MODE_UNSPECIFIED || m == v1::HYDRATE_FULL || m == v1::REMOTE_BLOCKS || m == v1::AUTO;
}

// Walks the tree depth first and returns the first problem found. Malformed nodes give
// ErrInvalidRequest, while forms that this service does not run give ErrUnsupportedRequest.
base::Error validateQueryNode(const v1::QueryNode* node) {
  if (node == nullptr) return base::Errorf("%w: query is required", ErrInvalidRequest);
  switch (node->node_case()) {
    case v1::QueryNode::kTerm:
      if (node->term().field().empty() || node->term().term().empty()) {
        return base::Errorf("%w: invalid term", ErrInvalidRequest);
      }
      return {};
    case v1::QueryNode::kMatchAll:
      if (!node->match_all().enabled()) return base::Errorf("%w: match-all must be enabled", ErrInvalidRequest);
      return {};
    case v1::QueryNode::kBoolean: {
      const v1::BooleanQuery& b = node->boolean();
      // An empty clause list is refused, so execution never has to give a meaning to an AND or OR
      // of nothing. The operator must be named; leaving it unset does not default to either.
      if (b.clauses().empty() || b.minimum_should_match() != 0 ||
          (b.operator_() != v1::BOOLEAN_OPERATOR_AND && b.operator_() != v1::BOOLEAN_OPERATOR_OR)) {
        return base::Errorf("%w: invalid Boolean query", ErrUnsupportedRequest);
      }
      for (const v1::QueryNode& c : b.clauses()) RETURN_IF_ERROR(validateQueryNode(&c));
      return {};
    }
    case v1::QueryNode::kPhrase:
    case v1::QueryNode::kTypedDsl:
      return base::Errorf("%w: deferred query node", ErrUnsupportedRequest);
    default:
      return base::Errorf("%w: query node is unset", ErrInvalidRequest);
  }
}

// A missing tail policy and an unspecified mode both mean exact, the only mode that is served.
base::Error validateTail(const v1::SearchRequest& r) {
  if (!r.has_tail()) return {};
  const v1::TailPolicy& t = r.tail();
  if (t.mode() != v1::TAIL_MODE_UNSPECIFIED && t.mode() != v1::TAIL_MODE_EXACT) {
    return base::Errorf("%w: approximate tail", ErrUnsupportedRequest);
  }
  // Passes zero alone, so NaN is refused as well. Negative zero passes too, but makeEffective
  // overwrites it with plain zero before the request is encoded.
  if (!(t.maximum_ordering_error() == 0)) return base::Errorf("%w: tail ordering error", ErrUnsupportedRequest);
  return {};
}

// A weight of zero is allowed; negative, infinite and NaN weights are not. A field may appear
// once: title with weight 2 and title with weight 3 is an error, not a sum or an override. The set
// holds views into the request, which outlives it.
base::Error validateFieldWeights(const v1::Scoring& s) {
  std::set<std::string_view> seen;
  for (const v1::FieldWeight& w : s.field_weights()) {
    if (w.field().empty() || !std::isfinite(w.weight()) || w.weight() < 0) {
      return base::Errorf("%w: field weight", ErrInvalidRequest);
    }
    if (!seen.insert(w.field()).second) return base::Errorf("%w: duplicate field weight", ErrInvalidRequest);
  }
  return {};
}

// An empty version string accepts whatever the service runs; a filled one must match exactly. The
// profile is compared with the scorer version, as there is no separate profile setting.
base::Error validateScoring(const v1::SearchRequest& r, const ServiceConfig& c) {
  if (!r.has_scoring()) return {};
  const v1::Scoring& s = r.scoring();
  if ((!s.profile().empty() && s.profile() != c.ScorerVersion) ||
      (!s.scorer_version().empty() && s.scorer_version() != c.ScorerVersion) ||
      (!s.bound_version().empty() && s.bound_version() != c.BoundVersion)) {
    return base::Errorf("%w: scoring version", ErrInvalidRequest);
  }
  // The lexical weight may be zero but must be finite and not negative. Everything that belongs to
  // vector or feature scoring must be absent or zero.
  if (!std::isfinite(s.lexical_weight()) || s.lexical_weight() < 0 || !(s.vector_weight() == 0) ||
      !s.static_features().empty() || !s.query_boosts().empty()) {
    return base::Errorf("%w: deferred or invalid scoring", ErrUnsupportedRequest);
  }
  if (s.fusion() != v1::FUSION_METHOD_UNSPECIFIED && s.fusion() != v1::FUSION_METHOD_WEIGHTED_SUM) {
    return base::Errorf("%w: fusion", ErrUnsupportedRequest);
  }
  return validateFieldWeights(s);
}

// A service set to AUTO takes any known mode. Any other service takes only its own mode or none,
// so one configured for HYDRATE_FULL refuses a request for AUTO.
base::Error validateStorageMode(const v1::SearchRequest& r, const ServiceConfig& c) {
  const v1::StorageMode m = r.storage_mode();
  const bool ok = c.StorageMode == v1::AUTO ? knownStorageMode(m) : (m == v1::STORAGE_MODE_UNSPECIFIED || m == c.StorageMode);
  if (!ok) return base::Errorf("%w: storage mode", ErrInvalidRequest);
  return {};
}

// Features that are not served are refused and not silently ignored; otherwise a client could take
// unfiltered results for filtered ones.
base::Error validateDeferredFeatures(const v1::SearchRequest& r) {
  if (!r.filters().empty() || r.has_vector() || r.has_reranker() || r.explain() || r.profile()) {
    return base::Errorf("%w: deferred request feature", ErrUnsupportedRequest);
  }
  if (r.has_result_shape()) {
    const v1::ResultShape& s = r.result_shape();
    if (!s.projected_fields().empty() || s.include_explanations() || s.include_diagnostics()) {
      return base::Errorf("%w: deferred result shape", ErrUnsupportedRequest);
    }
  }
  if (r.has_stream_shape() && r.stream_shape().include_progress()) {
    return base::Errorf("%w: progress frames", ErrUnsupportedRequest);
  }
  // An execution message that is present but all zero asks for nothing, so it passes.
  if (r.has_execution()) {
    const v1::Execution& e = r.execution();
    if (e.lane() != 0 || e.deadline_milliseconds() != 0 || e.work_budget() != 0 || e.candidate_budget() != 0 ||
        e.requested_priority() != 0) {
      return base::Errorf("%w: execution controls", ErrUnsupportedRequest);
    }
  }
  return {};
}

// The order decides which error a client sees when several apply: a wrong index together with a
// top_k of 0 is reported as the index. Nothing is changed here, so a refused request stays as it
// came.
base::Error validateRequest(const v1::SearchRequest* r, const ServiceConfig& c) {
  if (r == nullptr) return base::Errorf("%w: request is required", ErrInvalidRequest);
  if (r->index() != c.Index) return ErrIndexNotFound;
  // A stale or foreign generation is reported as an unknown index.
  if (!r->catalog_generation().empty() && r->catalog_generation() != c.Generation) return ErrIndexNotFound;
  // Only the verdict is used; makeEffective resolves the limits once more to get the numbers.
  if (base::Result<ResolvedLimits> limits = ResolveLimits(r, c.Limits); !limits.has_value()) return limits.error();
  RETURN_IF_ERROR(validateDeferredFeatures(*r));
  RETURN_IF_ERROR(validateQueryNode(r->has_query() ? &r->query() : nullptr));
  RETURN_IF_ERROR(validateTail(*r));
  RETURN_IF_ERROR(validateScoring(*r, c));
  return validateStorageMode(*r, c);
}

// Validates q and completes it, in place, into the effective request.
base::Result<ResolvedLimits> makeEffective(v1::SearchRequest& q, const ServiceConfig& c) {
  RETURN_IF_ERROR(validateRequest(&q, c));
  // Has to come before the setters, because they overwrite the maximum and the stream shape that
  // ResolveLimits reads.
  ASSIGN_OR_RETURN(ResolvedLimits limits, ResolveLimits(&q, c.Limits));
  // From here on each default is written out, so that requests with the same meaning encode alike
  // and share a plan digest. A request that omits the generation, for instance, ends up equal to
  // one that names the current generation.
  q.set_catalog_generation(c.Generation);
  q.set_maximum_results(limits.ResultCap);
  q.set_exact_prefix(q.top_k());
  // The configured mode replaces the requested one. After execution, run may change it once more,
  // to the mode the executor decided on.
  q.set_storage_mode(c.StorageMode);
  q.mutable_tail()->set_mode(v1::TAIL_MODE_EXACT);
  q.mutable_tail()->set_maximum_ordering_error(0);
  q.mutable_scoring()->set_profile(c.ScorerVersion);
  q.mutable_scoring()->set_scorer_version(c.ScorerVersion);
  q.mutable_scoring()->set_bound_version(c.BoundVersion);
  // Creates the message when it is absent, so that a missing result shape and an empty one encode
  // the same.
  q.mutable_result_shape();
  q.mutable_stream_shape()->set_exact_prefix_first(true);
  q.mutable_stream_shape()->set_preferred_frame_bytes(limits.FrameBytes);
  q.mutable_stream_shape()->set_result_cap(limits.ResultCap);
  return limits;
}

// Whether the texts of a validated query are valid UTF-8. Only terms,
// Boolean clauses and match-all pass validation; any other node answers
// false, which leaves the check to the canonical encoding.
bool queryTextsValid(const v1::QueryNode& node) {
  switch (node.node_case()) {
    case v1::QueryNode::kTerm:
      return base::utf8::Valid(node.term().field()) && base::utf8::Valid(node.term().term());
    case v1::QueryNode::kBoolean:
      for (const v1::QueryNode& c : node.boolean().clauses()) {
        if (!queryTextsValid(c)) return false;
      }
      return true;
    case v1::QueryNode::kMatchAll:
      return true;
    default:
      return false;
  }
}

// Whether every text of the effective request q is valid UTF-8, so that
// its canonical encoding need not walk the whole message to check them
// again. Validation leaves texts only in the query, in the field-weight
// names and where they equal the configured index, generation and
// versions, checked once at construction (configValid).
bool effectiveTextsValid(const v1::SearchRequest& q, bool configValid) {
  // A false answer is harmless: it only means that the encoder does the check itself. A wrong true
  // would skip the check altogether, so a new text field that passes validation has to be covered
  // here.
  if (!configValid || !queryTextsValid(q.query())) return false;
  for (const v1::FieldWeight& w : q.scoring().field_weights()) {
    if (!base::utf8::Valid(w.field())) return false;
  }
  return true;
}

struct identityDigest {
  std::string PlanDigest;
  std::string QueryID;
};

// Whether the texts of a storage decision, its policy version and its
// fallback's error class, are valid UTF-8.
bool decisionTextsValid(const v1::StorageDecision& d) {
  return base::utf8::Valid(d.policy_version()) && base::utf8::Valid(d.fallback_error_class());
}

// The faster encoder skips the text check, so textsValid may be true only if every text in m has
// been checked. Passing false is correct for any message and costs only time.
base::Result<std::string> encodeChecked(const google::protobuf::Message& m, bool textsValid) {
  return textsValid ? publication::EncodeCanonicalOfValidUTF8(m) : publication::EncodeCanonical(m);
}

// textsValid: every text of request is known to be valid UTF-8.
base::Result<identityDigest> identity(const v1::SearchRequest& request, bool textsValid,
                                      const v1::StorageDecision* decision, const ServiceConfig& c) {
  ASSIGN_OR_RETURN(std::string a, encodeChecked(request, textsValid));
  std::string b;
  if (decision != nullptr) {
    ASSIGN_OR_RETURN(b, encodeChecked(*decision, decisionTextsValid(*decision)));
  }
  // One hasher per thread, reused: Finish leaves it ready for the next.
  thread_local base::Sha256 h;
  // Both encodings are complete before the first write. A return between a write and Finish would
  // leave bytes in this thread's hasher and spoil the next digest. The order of the parts belongs
  // to the digest: swapping two changes every plan digest and query ID.
  wire::writeDigestPart(h, a);
  // Written even when there is no decision, as an empty part, so the parts after it keep their
  // places.
  wire::writeDigestPart(h, b);
  wire::writeDigestPart(h, c.Generation);
  wire::writeDigestPart(h, c.AnalyzerVersion);
  wire::writeDigestPart(h, c.ScorerVersion);
  wire::writeDigestPart(h, c.BoundVersion);
  const base::Sha256Sum sum = h.Finish();
  identityDigest out;
  out.PlanDigest = base::HexEncode(std::span<const uint8_t>(sum));
  // The first 32 of the digest's 64 hex digits. It names the plan and not the call: the same
  // request repeated with the same decision gets the same ID.
  out.QueryID = out.PlanDigest.substr(0, 32);
  return out;
}

// Folds any other name into "exhaustive". This keeps the label to three values, as many as the
// candidates array in callSeries has slots.
std::string_view strategyLabel(std::string_view s) {
  if (s == "block-max" || s == "exhaustive" || s == "exhaustive-fallback") return s;
  return "exhaustive";
}

// Expects a label that has been through strategyLabel; index 2 is then "exhaustive-fallback".
size_t strategyIndex(std::string_view label) {
  if (label == "block-max") return 0;
  return label == "exhaustive" ? 1 : 2;
}

// Accumulated durations of the three phases of one call.
struct phaseRecord {
  // The flag tells a phase that was never reached from one that took no measurable time. Only
  // entered phases are reported.
  struct phase {
    Clock::duration total{};
    bool entered = false;
  };
  phase parse, encode, send;
};

// Adds the life of its scope to a phase. Several scopes can add to the same phase, and one left
// early by a return or a break still counts.
class timed {
 public:
  explicit timed(phaseRecord::phase& p) : p_(p), start_(Clock::now()) { p_.entered = true; }
  ~timed() { p_.total += Clock::now() - start_; }

 private:
  phaseRecord::phase& p_;
  Clock::time_point start_;
};

}  // namespace

// A series whose labels are fixed for the service, bound at its first use
// and kept: binding by label values builds a key, hashes it and takes the
// family's lock, which every call paid for each series it recorded into.
// Bound at first use, not at construction, so that the registry shows no
// series that nothing recorded into.
template <typename Series>
class boundSeries {
 public:
  // Labels matter only on the first call and are ignored afterwards, so each object must always be
  // used with the same labels. Concurrent first calls wait until the series is bound. The
  // reference lives as long as this object.
  template <typename Family>
  const Series& get(const Family& family, std::initializer_list<std::string_view> labels) {
    std::call_once(once_, [&] { series_ = family.WithLabelValues(labels); });
    return series_;
  }

 private:
  std::once_flag once_;
  Series series_;
};

// One set per service, shared by its concurrent calls. Labels that vary get an array slot for each
// value, because a boundSeries can keep only one set of labels.
struct callSeries {
  boundSeries<metrics::Counter> streamedIDs, resultFrames, resultBytes, postingFrames;
  boundSeries<metrics::Histogram> sendBlocked, duration;
  std::array<boundSeries<metrics::Counter>, 3> candidates;                  // by strategyIndex
  std::array<boundSeries<metrics::Counter>, 4> completed;                   // by metrics::OutcomeIndex
  std::array<std::array<boundSeries<metrics::Histogram>, 4>, 3> phases;     // parse, encode, send; by outcome
};

namespace {

// Records one observation per phase and call, however many frames were encoded or messages sent. A
// null registry returns before series is touched, since the two are null together.
void observePhases(const metrics::Registry* r, callSeries* series, const phaseRecord& phases, const base::Error& err) {
  if (r == nullptr) return;
  const std::string_view outcome = metrics::Outcome(err);
  const size_t o = static_cast<size_t>(metrics::OutcomeIndex(outcome));
  // The order must match the first index of callSeries::phases: parse 0, encode 1, send 2.
  const std::pair<std::string_view, const phaseRecord::phase*> all[] = {
      {"parse", &phases.parse}, {"encode", &phases.encode}, {"send", &phases.send}};
  for (size_t i = 0; i < std::size(all); i++) {
    const auto& [name, p] = all[i];
    if (p->entered) series->phases[i][o].get(r->Distributed.PhaseDuration, {name, outcome}).Observe(seconds(p->total));
  }
}

// A response on arena, or on the heap without one (deleted with this).
class answer {
 public:
  // With an arena, the arena owns the message and owned_ stays empty; otherwise owned_ deletes it.
  // The initializer of owned_ reads msg_, so msg_ must remain the member declared first.
  explicit answer(google::protobuf::Arena* arena)
      : msg_(google::protobuf::Arena::CreateMessage<v1::SearchResponse>(arena)), owned_(arena == nullptr ? msg_ : nullptr) {}
  v1::SearchResponse& operator*() const { return *msg_; }

 private:
  v1::SearchResponse* msg_;
  std::unique_ptr<v1::SearchResponse> owned_;
};

// One call of Search: its stream, configuration and phase record.
class searchCall {
 public:
  // series: null without metrics; configTextsValid as Service's.
  searchCall(const ServiceConfig& c, bool configTextsValid, callSeries* series,
             rpc::ServerWriter<v1::SearchResponse>& stream)
      : c_(c), configTextsValid_(configTextsValid), series_(series), stream_(stream) {}

  // The unmapped error of the call. request becomes the effective request.
  base::Error run(v1::SearchRequest& request);
  const phaseRecord& phases() const { return phases_; }
  bool started() const { return started_; }
  // Known once the search has run; empty before.
  const std::string& queryID() const { return queryID_; }
  // Meaningful only when started() is true; a refused request never sets it.
  Clock::time_point startTime() const { return start_; }

 private:
  // Moves msg into the stream's send queue: no copy of the frame. Every
  // message is sent once the execution is over, one right after the other
  // and the last right before the handler returns: the stream may hold
  // them until then and write the answer at once.
  base::Error send(v1::SearchResponse&& msg) {
    const Clock::time_point t0 = Clock::now();
    // The time is recorded whether or not the send succeeds, so a failing or blocked stream still
    // shows in the send phase.
    base::Error err = stream_.SendMore(std::move(msg));
    const Clock::duration d = Clock::now() - t0;
    phases_.send.entered = true;
    phases_.send.total += d;
    if (c_.Metrics != nullptr) {
      series_->sendBlocked.get(c_.Metrics->Query.SendBlocked, {kLane, kExactness}).Observe(seconds(d));
    }
    return err;
  }

  const ServiceConfig& c_;
  const bool configTextsValid_;
  callSeries* series_;
  rpc::ServerWriter<v1::SearchResponse>& stream_;
  phaseRecord phases_;
  bool started_ = false;
  Clock::time_point start_;
  std::string queryID_;
};

// Everything that can fail during execution, frame setup and identity comes before the header, so
// those errors reach the client with no partial answer in front of them. From the header on, an
// error ends a stream that may already have carried results.
base::Error searchCall::run(v1::SearchRequest& req) {
  // The lambda bounds the timer: parsing ends when it returns and does not include the execution.
  base::Result<ResolvedLimits> limits = [&] {
    timed t(phases_.parse);
    return makeEffective(req, c_);
  }();
  if (!limits.has_value()) return limits.error();
  const metrics::Registry* m = c_.Metrics;
  // Set only after validation, so SearchOwned leaves refused requests out of the started,
  // completed and duration metrics, and their parse time is all that is recorded.
  started_ = true;
  start_ = Clock::now();
  if (m != nullptr) m->Query.StartedInteractiveGlobal.Inc();

  // Reads made under this context add to the counter, whose total goes into the trailer. The
  // stream's own context would not be counted.
  auto [ctx, counter] = storage::WithIOCounter(stream_.Context());
  ASSIGN_OR_RETURN(Execution ex, c_.Executor->Execute(ctx, req, static_cast<int64_t>(limits->ResultCap)));
  // An executor may return a result although the call was cancelled meanwhile; this stops before
  // anything is sent.
  RETURN_IF_ERROR(ctx.Err());
  // Checks that the executor kept to the cap it was given. Too many candidates fail the call and
  // are not cut off, which would hide the broken contract.
  if (ex.Candidates.size() > limits->ResultCap) {
    return base::Errorf("%w: executor returned %d candidates for cap %d", ErrResourceLimitExhausted,
                        ex.Candidates.size(), limits->ResultCap);
  }
  if (m != nullptr) {
    // With a zero count the series is not touched, so it is not bound and does not show up as an
    // empty entry.
    if (ex.Stats.ScoredCandidates != 0) {
      const std::string_view strategy = strategyLabel(ex.Stats.Strategy);
      series_->candidates[strategyIndex(strategy)]
          .get(m->Query.Candidates, {kLane, kExactness, strategy})
          .Add(static_cast<double>(ex.Stats.ScoredCandidates));
    }
    if (ex.Stats.DecodedWeightingBlocks != 0) {
      const std::string_view mode = c_.StorageMode == v1::REMOTE_BLOCKS ? "remote_blocks" : "hydrate_full";
      series_->postingFrames.get(m->Query.PostingFrames, {mode, "decoded"})
          .Add(static_cast<double>(ex.Stats.DecodedWeightingBlocks));
    }
  }

  base::Result<wire::FrameIterator> frames = [&] {
    timed t(phases_.encode);
    return wire::NewFrameIterator(ex.Candidates,
                                  wire::FrameOptions{limits->FrameBytes, req.result_shape().include_scores()});
  }();
  if (!frames.has_value()) return frames.error();
  // Must precede the identity, because the mode that really served the query belongs in the digest
  // as well as in the header's effective request.
  if (ex.Decision != nullptr && ex.Decision->effective_mode() != v1::STORAGE_MODE_UNSPECIFIED) {
    req.set_storage_mode(ex.Decision->effective_mode());
  }
  const bool textsValid = effectiveTextsValid(req, configTextsValid_);
  // Runs before the request is moved into the header, since it needs the complete effective
  // request.
  ASSIGN_OR_RETURN(identityDigest id, identity(req, textsValid, ex.Decision.get(), c_));
  queryID_ = id.QueryID;

  // The answers are built where the request lives (the call's arena, when
  // the server gave it one): the effective request then moves into the
  // header without a copy, and nothing of them is freed piece by piece.
  google::protobuf::Arena* arena = req.GetArena();
  {
    // The block ends this message's life before the first frame is built; without an arena its
    // memory is freed here.
    answer a(arena);
    v1::SearchResponse& msg = *a;
    v1::SearchHeader* h = msg.mutable_header();
    h->set_query_id(id.QueryID);
    h->set_catalog_generation(c_.Generation);
    h->set_plan_digest(id.PlanDigest);
    h->set_scorer_version(c_.ScorerVersion);
    h->set_exactness(v1::GLOBAL_EXACT);
    *h->mutable_effective_request() = std::move(req);  // its last use
    h->set_segments_total(c_.SegmentsTotal);
    if (ex.Decision != nullptr) *h->mutable_storage_decision() = *ex.Decision;
    // The header is sent even when there are no candidates, so an empty answer is a header
    // followed directly by the trailer.
    RETURN_IF_ERROR(send(std::move(msg)));
  }

  uint64_t emitted = 0;
  for (;;) {
    std::unique_ptr<v1::ResultFrame> frame;
    {
      timed t(phases_.encode);
      // The break also runs when encoding failed; the check after the loop tells the two apart.
      // The block keeps sending out of the encode time.
      if (!frames->Next()) break;
      frame = frames->TakeFrame();
    }
    answer a(arena);
    v1::SearchResponse& msg = *a;
    // Count and size are read now because the frame is released into the message below and then
    // moved away.
    const uint32_t count = frame->result_count();
    const size_t bytes = frame->packed_ids().size() + frame->packed_scores().size();
    msg.set_allocated_result_frame(frame.release());
    RETURN_IF_ERROR(send(std::move(msg)));
    // Counted only after a successful send, so the trailer's total covers just the frames the
    // stream accepted.
    emitted += count;
    if (m != nullptr) {
      series_->streamedIDs.get(m->Query.StreamedIDs, {kLane, kExactness}).Add(count);
      series_->resultFrames.get(m->Query.ResultFrames, {kLane, kExactness}).Inc();
      series_->resultBytes.get(m->Query.ResultBytes, {kLane, kExactness}).Add(static_cast<double>(bytes));
    }
  }
  // Without this check a frame that failed to encode would look like the end of the results, and
  // the trailer would call a cut answer complete.
  RETURN_IF_ERROR(frames->Err());
  RETURN_IF_ERROR(ctx.Err());

  answer a(arena);
  v1::SearchResponse& msg = *a;
  v1::SearchTrailer* t = msg.mutable_trailer();
  t->set_total_emitted(emitted);
  t->set_segments_completed(ex.SegmentsCompleted);
  t->set_segments_skipped(ex.SegmentsSkipped);
  t->set_cache_bytes(ex.CacheBytes);
  const int64_t read = counter->Snapshot().BytesRead;
  // A negative counter is taken as zero, since the cast would make it enormous. The executor's own
  // figure is added on top: 100 counted bytes and 50 reported by the executor give 150.
  t->set_object_bytes((read > 0 ? static_cast<uint64_t>(read) : 0) + ex.ObjectBytes);
  // Reached only when all frames were sent without an error or a cancellation, so a stream that
  // ends without a trailer is an incomplete one.
  t->set_complete(true);
  t->set_exactness(v1::GLOBAL_EXACT);
  if (ex.Decision != nullptr) *t->mutable_storage_decision() = *ex.Decision;
  return send(std::move(msg));
}

}  // namespace

// Works out the result cap and the frame size, both from the request and the configured limits. On
// success 1 <= top_k <= cap <= m holds. With a maximum of 1000, top_k 10, maximum_results 500 and
// a stream cap of 50, the cap is 50; without the stream cap it is 500, and without both it is 10.
base::Result<ResolvedLimits> ResolveLimits(const v1::SearchRequest* r, const LimitConfig& limits) {
  if (r == nullptr) return base::Err(base::Errorf("%w: request is required", ErrInvalidLimits));
  // A configured maximum of zero means none was set. A larger value than wire::kMaxResults is
  // lowered to it, so configuration can tighten that limit but not lift it.
  const uint64_t m =
      limits.MaxResults == 0 || limits.MaxResults > wire::kMaxResults ? wire::kMaxResults : limits.MaxResults;
  const uint64_t k = r->top_k();
  const uint64_t rmax = r->maximum_results();
  const uint64_t s = r->has_stream_shape() ? r->stream_shape().result_cap() : 0;
  if (k < 1 || k > m) return base::Err(base::Errorf("%w: top_k %d is outside [1,%d]", ErrInvalidLimits, k, m));
  // Zero means the client left it out. Any other value must equal top_k, which makeEffective
  // writes there anyway.
  if (r->exact_prefix() != 0 && r->exact_prefix() != k) {
    return base::Err(
        base::Errorf("%w: exact_prefix %d must equal top_k %d", ErrInvalidLimits, r->exact_prefix(), k));
  }
  const uint64_t l = rmax > 0 ? std::min(m, rmax) : m;
  const uint64_t cap = s > 0 ? std::min(s, l) : (rmax > 0 ? l : k);
  // A top_k of 10 with a stream cap of 5 ends here: the request contradicts itself and is refused,
  // not shortened.
  if (cap < k) {
    return base::Err(base::Errorf("%w: effective result cap %d is below top_k %d", ErrInvalidLimits, cap, k));
  }
  uint64_t f = r->has_stream_shape() ? r->stream_shape().preferred_frame_bytes() : 0;
  // The client's preference comes first, then the configured default, then the built-in page size.
  // The range check below covers all three, so a bad configured default fails requests that name
  // no size.
  if (f == 0) f = limits.DefaultFrameBytes != 0 ? limits.DefaultFrameBytes : wire::kInteractivePageBytes;
  if (f < static_cast<uint64_t>(wire::kMinFrameTargetBytes) || f > static_cast<uint64_t>(wire::kMaxFrameTargetBytes)) {
    return base::Err(base::Errorf("%w: preferred frame bytes %d is outside [%d,%d]", ErrInvalidLimits, f,
                                  wire::kMinFrameTargetBytes, wire::kMaxFrameTargetBytes));
  }
  const int64_t g = limits.MaxGRPCMessageBytes <= 0 ? kDefaultMaxGRPCMessageBytes : limits.MaxGRPCMessageBytes;
  // The first test concerns the configuration alone: a message maximum below the smallest frame
  // refuses every request.
  if (g < wire::kMinFrameTargetBytes || static_cast<int64_t>(f) > g) {
    return base::Err(base::Errorf("%w: frame bytes %d do not fit gRPC message maximum %d", ErrInvalidLimits, f, g));
  }
  return ResolvedLimits{cap, static_cast<uint32_t>(f)};
}

Service::Service(ServiceConfig config) : config_(std::move(config)) {
  // These are the configured texts that validation or makeEffective can leave in an effective
  // request. The analyzer version is not among them, as it is only hashed.
  configTextsValid_ = base::utf8::Valid(config_.Index) && base::utf8::Valid(config_.Generation) &&
                      base::utf8::Valid(config_.ScorerVersion) && base::utf8::Valid(config_.BoundVersion);
  if (config_.Metrics != nullptr) series_ = std::make_unique<callSeries>();
}

Service::~Service() = default;

// Works on a copy, because SearchOwned rewrites its request and moves it away.
base::Error Service::Search(const v1::SearchRequest& request, rpc::ServerWriter<v1::SearchResponse>& stream) {
  v1::SearchRequest own = request;
  return SearchOwned(own, stream);
}

// Uses the request up: it is completed in place and, if the call gets that far, moved into the
// header, so the caller must not read it afterwards. The error returned is the mapped one; the raw
// cause goes only to the failure log.
base::Error Service::SearchOwned(v1::SearchRequest& request, rpc::ServerWriter<v1::SearchResponse>& stream) {
  if (config_.Executor == nullptr) {
    return rpcError(base::Errorf("%w: service and stream are required", ErrIncompatibleConfiguration));
  }
  searchCall call(config_, configTextsValid_, series_.get(), stream);
  const base::Error failure = call.run(request);
  const base::Error err = rpcError(failure);
  // The ID is empty when the call failed before its identity was known, as with a refused request.
  if (err && failures_ != nullptr) failures_->Failed(call.queryID(), failure, err);
  if (const metrics::Registry* m = config_.Metrics; m != nullptr && call.started()) {
    // Taken from the mapped error, so the metrics count the same outcome that the client was told.
    const std::string_view outcome = metrics::Outcome(err);
    series_->duration.get(m->Query.Duration, {kLane, kExactness}).Observe(seconds(Clock::now() - call.startTime()));
    series_->completed[static_cast<size_t>(metrics::OutcomeIndex(outcome))]
        .get(m->Query.Completed, {kLane, kExactness, outcome})
        .Inc();
  }
  // Outside the check for a started call, so a refused request still reports the time spent
  // parsing it.
  observePhases(config_.Metrics, series_.get(), call.phases(), err);
  return err;
}

// Answers a request for which no message could be built. There is no call, so the log entry has an
// empty ID and no metric is touched. Both errors are wrapped, which keeps the parser's reason
// available to the log.
base::Error Service::Unparsable(const base::Error& why) {
  const base::Error failure = base::Errorf("%w: %w", ErrInvalidRequest, why);
  const base::Error err = rpcError(failure);
  if (failures_ != nullptr) failures_->Failed("", failure, err);
  return err;
}

namespace {

// Whether the answer to request, however many candidates come, fits the
// send queue (header, one frame and trailer); none for a request refused at
// once for its limits.
std::optional<bool> answerFitsSendQueue(const v1::SearchRequest& request, const ServiceConfig& config) {
  static_assert(rpc::kSendQueueDepth + 1 >= 3, "header, one frame and trailer must fit the send queue");
  base::Result<ResolvedLimits> limits = ResolveLimits(&request, config.Limits);
  if (!limits.has_value()) return std::nullopt;
  const bool scores = request.has_result_shape() && request.result_shape().include_scores();
  base::Result<int64_t> perFrame = wire::maximumFrameEntries(limits->FrameBytes, scores);
  // True when the largest permitted answer fits one frame. If a frame holds 250 entries, a cap of
  // 100 needs three messages in all: header, frame, trailer. A frame size that cannot hold an
  // entry counts as not fitting.
  return perFrame.has_value() && limits->ResultCap <= static_cast<uint64_t>(*perFrame);
}

}  // namespace

// True for requests refused at once and for those whose answer fits the send queue while the
// executor answers locally, so that neither sending nor executing should have to wait.
bool Service::AnswersInline(const v1::SearchRequest& request) const {
  if (config_.Executor == nullptr) return true;  // refused at once
  const std::optional<bool> fits = answerFitsSendQueue(request, config_);
  // Tests whether there is a verdict at all, not whether it is true; an optional that holds false
  // goes on to the next line.
  if (!fits) return true;  // refused at once
  return *fits && config_.Executor->AnswersLocally(config_.StorageMode);
}

bool Service::AnswersOnLoop(const v1::SearchRequest& request) const {
  if (config_.Executor == nullptr) return false;  // inline
  const std::optional<bool> fits = answerFitsSendQueue(request, config_);
  // No verdict counts as false, because AnswersInline already claims requests refused for their
  // limits. The two are otherwise independent, and both may be true for one request.
  return fits.value_or(false) && config_.Executor->WaitsOnlyOnLoop();
}

// The factories in this file all end here, so the required fields, the mode check and the defaults
// are the same for each of them.
base::Result<std::shared_ptr<Service>> NewService(ServiceConfig c) {
  if (c.Index.empty() || c.Generation.empty() || c.Executor == nullptr) {
    return base::Err(base::Errorf("%w: index, generation, and executor are required", ErrIncompatibleConfiguration));
  }
  if (c.StorageMode != v1::HYDRATE_FULL && c.StorageMode != v1::REMOTE_BLOCKS && c.StorageMode != v1::AUTO) {
    std::string name = v1::StorageMode_Name(c.StorageMode);
    // A number outside the enum has no name, so the message shows the number itself and not an
    // empty word.
    if (name.empty()) name = base::Sprintf("%d", static_cast<int>(c.StorageMode));
    return base::Err(base::Errorf("%w: configured storage mode %s", ErrIncompatibleConfiguration, name));
  }
  // Scorer and bound versions have defaults, while an empty analyzer version stays empty and is
  // hashed as such.
  if (c.ScorerVersion.empty()) c.ScorerVersion = kDefaultScorerVersion;
  if (c.BoundVersion.empty()) c.BoundVersion = kDefaultBoundVersion;
  if (c.SegmentsTotal == 0) c.SegmentsTotal = 1;
  return std::make_shared<Service>(std::move(c));
}

// Serves one open segment without a catalog. The reader is handed on as a plain pointer, so the
// caller has to keep it alive for as long as the service runs.
base::Result<std::shared_ptr<Service>> NewSingleSegmentService(std::string index, const segment::Reader* reader,
                                                               std::shared_ptr<const analysis::Analyzer> analyzer,
                                                               LimitConfig limits, const metrics::Registry* registry) {
  if (index.empty() || reader == nullptr || analyzer == nullptr) {
    return base::Err(base::Errorf("%w: index, reader, and analyzer are required", ErrIncompatibleConfiguration));
  }
  const codec::SegmentMetadata meta = reader->Metadata();
  // The versions must match now, because the answers will name the segment's versions as those
  // they were computed with.
  if (analyzer->Version() != meta.AnalyzerVersion || meta.ScorerVersion != kDefaultScorerVersion ||
      meta.BoundVersion != kDefaultBoundVersion) {
    return base::Err(base::Errorf("%w: segment analyzer/scorer/bound identity", ErrIncompatibleConfiguration));
  }
  ASSIGN_OR_RETURN(v1::StorageMode mode, execution::protoStorageMode(reader->Mode()));
  ServiceConfig c;
  c.Index = std::move(index);
  // A lone segment has no catalog generation, so the digest of its metadata takes that place. A
  // client that names a generation has to send this hex text.
  c.Generation = base::HexEncode(std::span<const uint8_t>(meta.MetadataDigest));
  c.StorageMode = mode;
  c.ScorerVersion = meta.ScorerVersion;
  c.BoundVersion = meta.BoundVersion;
  c.AnalyzerVersion = meta.AnalyzerVersion;
  c.SegmentsTotal = 1;
  c.Limits = limits;
  c.Executor = execution::NewReaderExecutor(reader, std::move(analyzer));
  c.Metrics = registry;
  return NewService(std::move(c));
}

// The versions come from the caller and are not compared with the executors here. Empty scorer and
// bound versions receive the defaults in NewService.
base::Result<std::shared_ptr<Service>> NewMultiSegmentService(std::string index, std::string generation,
                                                              v1::StorageMode mode, std::string scorerVersion,
                                                              std::string boundVersion, std::string analyzerVersion,
                                                              LimitConfig limits, const metrics::Registry* registry,
                                                              std::vector<std::shared_ptr<Executor>> executors) {
  // Counted before the vector is moved away. Read afterwards it would probably be 0, which
  // NewService turns into 1, and every header would state the wrong total.
  const uint64_t n = executors.size();
  ASSIGN_OR_RETURN(std::shared_ptr<Executor> executor, execution::NewMultiSegmentExecutor(std::move(executors)));
  ServiceConfig c;
  c.Index = std::move(index);
  c.Generation = std::move(generation);
  c.StorageMode = mode;
  c.ScorerVersion = std::move(scorerVersion);
  c.BoundVersion = std::move(boundVersion);
  c.AnalyzerVersion = std::move(analyzerVersion);
  c.SegmentsTotal = n;
  c.Limits = limits;
  c.Executor = std::move(executor);
  c.Metrics = registry;
  return NewService(std::move(c));
}

}  // namespace quorvantis::search
