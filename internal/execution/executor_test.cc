/*
 * Checks the executors on small fixture segments and on stub executors with canned results. Tests
 * that need real candidates query a FixtureSegment through NewReaderExecutor, while those on
 * limits, decisions and cancellation use fixedExecutor, whose output is known beforehand so that
 * expected sums can be written down. Further tests cover PlanAgainst and the storage helpers.
 * Reader executors hold bare pointers to their segments, so each fixture segment is declared
 * before the executors that read it and outlives them.
 */
#include "internal/execution/executor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "internal/execution/execution_testing.h"
#include "internal/lexical/errors.h"
#include "internal/merge/operator.h"
#include "internal/storage/counting.h"
#include "internal/wire/errors.h"
#include "orbelkv/objstore/fs.h"

namespace quorvantis::execution {
namespace {

using namespace testing;  // NOLINT
using query::Candidate;

// Runs its inner executor on the request without block-max bounds.
class exhaustiveOnly final : public Executor {
 public:
  explicit exhaustiveOnly(std::shared_ptr<Executor> inner) : inner_(std::move(inner)) {}
  base::Result<Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                  int64_t limit) const override {
    // The caller's request is const and goes to the other children too, so the bound version is
    // cleared in a copy. Without one the inner executor runs exhaustively, which gives the merge
    // test a child whose strategy differs from its siblings'.
    v1::SearchRequest r = request;
    r.mutable_scoring()->clear_bound_version();
    return inner_->Execute(ctx, r, limit);
  }

 private:
  std::shared_ptr<Executor> inner_;
};

// Returns a fixed execution, after running an action.
class fixedExecutor final : public Executor {
 public:
  explicit fixedExecutor(Execution e, std::function<void()> action = {}) : e_(std::move(e)), action_(std::move(action)) {}
  base::Result<Execution> Execute(const base::Context&, const v1::SearchRequest&, int64_t) const override {
    // The action is optional, and calling an empty std::function would throw. It runs inside
    // Execute, so a test can cancel the context in the middle of a child that still succeeds.
    if (action_) action_();
    calls_++;
    // The copy leaves e_ intact for later calls, but both share one Decision object, since only
    // its pointer is copied.
    Execution copy = e_;
    return copy;
  }
  // Mutable because Execute is const. A plain int is enough while children run one after another
  // on the caller's thread.
  mutable int calls_ = 0;

 private:
  Execution e_;
  std::function<void()> action_;
};

// Builds an execution of one segment and 5 object bytes whose decision varies only in reason and
// fallback. predicted_bytes is 99 every time, so a combined value of 0 means that the field was
// left out, not that the children disagreed on it.
Execution withDecision(v1::StorageDecisionReason reason, bool fallback) {
  auto d = std::make_shared<v1::StorageDecision>();
  d->set_policy_version("p1");
  d->set_requested_mode(v1::AUTO);
  d->set_selected_mode(v1::REMOTE_BLOCKS);
  d->set_effective_mode(v1::REMOTE_BLOCKS);
  d->set_reason(reason);
  d->set_fallback(fallback);
  d->set_predicted_bytes(99);
  Execution e;
  e.Decision = d;
  e.SegmentsCompleted = 1;
  e.ObjectBytes = 5;
  return e;
}

TEST(ReaderExecutor, AnswersOnOneSegment) {
  FixtureSegment seg(40, 1);
  auto ex = NewReaderExecutor(seg.reader(), TestAnalyzer());

  auto term = ex->Execute(base::Background(), Request(Term("body", "alpha"), 5), 5);
  ASSERT_TRUE(term) << term.error().Message();
  EXPECT_EQ(term->Candidates.size(), 5u);
  EXPECT_EQ(term->Stats.Strategy, "block-max");
  EXPECT_EQ(term->SegmentsCompleted, 1u);
  EXPECT_EQ(term->Decision, nullptr);
  EXPECT_EQ(term->ObjectRequests, 0u);  // a local segment reads no object
  for (const Candidate& c : term->Candidates) EXPECT_GT(c.Score, 0);

  // Match-all has no feature to bound: exhaustive even with a bound version.
  auto all = ex->Execute(base::Background(), Request(MatchAll(), 100), 100);
  ASSERT_TRUE(all) << all.error().Message();
  // The limit of 100 exceeds the segment, so the list holds all of its 40 documents.
  EXPECT_EQ(all->Candidates.size(), 40u);
  EXPECT_EQ(all->Stats.Strategy, "exhaustive");
}

TEST(ReaderExecutor, FieldWeightsMustNameIndexedFields) {
  FixtureSegment seg(10, 1);
  auto ex = NewReaderExecutor(seg.reader(), TestAnalyzer());
  v1::SearchRequest r = Request(Term("body", "alpha"), 5);
  // w points into r, so the edits further down change the request that later calls send.
  auto* w = r.mutable_scoring()->add_field_weights();
  w->set_field("tag");
  w->set_weight(1);
  auto bad = ex->Execute(base::Background(), r, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "search: invalid request: scoring field is not indexed");
  // A weight of 0 on an indexed field is accepted, so what was refused above is the field and not
  // the size of its weight.
  w->set_field("title");
  w->set_weight(0);
  EXPECT_TRUE(ex->Execute(base::Background(), r, 5));

  // Construction tests nothing, so the null reader shows only at Execute. The request was accepted
  // just above, which leaves the missing reader as the cause.
  auto missing = NewReaderExecutor(nullptr, TestAnalyzer())->Execute(base::Background(), r, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), wire::ErrIncompatibleConfiguration);
}

TEST(MultiSegmentExecutor, MergesThreeSegments) {
  FixtureSegment a(30, 1), b(40, 2), c(25, 3);
  std::vector<std::shared_ptr<Executor>> children = {
      NewReaderExecutor(a.reader(), TestAnalyzer()), NewReaderExecutor(b.reader(), TestAnalyzer()),
      std::make_shared<exhaustiveOnly>(NewReaderExecutor(c.reader(), TestAnalyzer()))};
  const v1::SearchRequest req = Request(Or({Term("body", "alpha"), Term("title", "delta")}), 10);

  // The children's own lists, merged by hand under the merge order.
  std::vector<std::pair<Candidate, size_t>> all;
  lexical::ExecutionStats sum;
  for (size_t i = 0; i < children.size(); i++) {
    // Each child gets the full limit of 10, because the best ten overall may all come from one
    // segment and can never include a child's eleventh.
    auto e = children[i]->Execute(base::Background(), req, 10);
    ASSERT_TRUE(e) << e.error().Message();
    // The child's list index is kept with each candidate because merge::Compare takes both.
    for (const Candidate& cand : e->Candidates) all.emplace_back(cand, i);
    sum.ScoredCandidates += e->Stats.ScoredCandidates;
    sum.DictionaryLookups += e->Stats.DictionaryLookups;
    sum.DecodedWeightingBlocks += e->Stats.DecodedWeightingBlocks;
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
    return merge::Compare(x.first, x.second, y.first, y.second) < 0;
  });
  all.resize(10);

  // The list is passed by value, so children stays usable for the two-child executor below.
  auto multi = NewMultiSegmentExecutor(children);
  ASSERT_TRUE(multi);
  auto got = (*multi)->Execute(base::Background(), req, 10);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Candidates.size(), 10u);
  for (size_t i = 0; i < 10; i++) {
    EXPECT_EQ(got->Candidates[i].ID, all[i].first.ID) << i;
    // Scores are compared for exact equality, since merging has to hand them on without
    // recomputing them.
    EXPECT_EQ(got->Candidates[i].Score, all[i].first.Score) << i;
  }
  // Two children ran block-max and one exhaustively, so neither name fits the whole execution.
  EXPECT_EQ(got->Stats.Strategy, "mixed");
  // Counters add up over the children. This relies on a repeated query counting the same work on
  // the same segment, as the expected sums come from separate runs.
  EXPECT_EQ(got->Stats.ScoredCandidates, sum.ScoredCandidates);
  EXPECT_EQ(got->Stats.DictionaryLookups, sum.DictionaryLookups);
  EXPECT_EQ(got->Stats.DecodedWeightingBlocks, sum.DecodedWeightingBlocks);
  EXPECT_EQ(got->SegmentsCompleted, 3u);
  // This merge vouches for no bound on unseen candidates, whereas a single child's BoundValid is
  // passed through, as ConstructionAndLimits shows.
  EXPECT_FALSE(got->BoundValid);

  // All block-max stays block-max.
  auto same = NewMultiSegmentExecutor({children[0], children[1]});
  auto blockMax = (*same)->Execute(base::Background(), req, 10);
  ASSERT_TRUE(blockMax);
  EXPECT_EQ(blockMax->Stats.Strategy, "block-max");
}

TEST(MultiSegmentExecutor, ConstructionAndLimits) {
  auto empty = NewMultiSegmentExecutor({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "search: incompatible configuration: at least one segment executor is required");
  auto nil = NewMultiSegmentExecutor({std::make_shared<fixedExecutor>(Execution{}), nullptr});
  ASSERT_FALSE(nil);
  // Children are numbered from 0 in the message, so 1 is the second one, the null.
  EXPECT_EQ(nil.error().Message(), "search: incompatible configuration: segment executor 1 is nil");

  // One child: its execution unchanged, the limit untested.
  Execution only = withDecision(v1::StorageDecisionReason(1), false);
  // Values that differ from the defaults, so that finding them in the result shows that the
  // child's execution came through untouched.
  only.ObjectRequests = 7;
  only.BoundValid = true;
  auto one = NewMultiSegmentExecutor({std::make_shared<fixedExecutor>(only)});
  auto got = (*one)->Execute(base::Background(), v1::SearchRequest(), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ObjectRequests, 7u);
  EXPECT_TRUE(got->BoundValid);
  EXPECT_EQ(got->Decision->predicted_bytes(), 99u);

  // With two children there is a merge, which needs a positive limit. The stubs ignore the limit,
  // so the refusal comes from the multi-segment executor itself.
  auto two = NewMultiSegmentExecutor({std::make_shared<fixedExecutor>(only), std::make_shared<fixedExecutor>(only)});
  auto zero = (*two)->Execute(base::Background(), v1::SearchRequest(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "search: invalid request: result limit 0");
}

TEST(MultiSegmentExecutor, CombinesDecisions) {
  // Runs the given executions as the children of one executor. Their candidate lists are empty, so
  // only decisions and counters are at stake; the limit of 10 merely has to be positive for the
  // merge to run.
  auto run = [](std::vector<Execution> children) {
    std::vector<std::shared_ptr<Executor>> list;
    for (Execution& e : children) list.push_back(std::make_shared<fixedExecutor>(std::move(e)));
    auto m = NewMultiSegmentExecutor(std::move(list));
    auto got = (*m)->Execute(base::Background(), v1::SearchRequest(), 10);
    if (!got) ADD_FAILURE() << got.error().Message();
    return *got;
  };
  Execution got = run({withDecision(v1::StorageDecisionReason(1), false), withDecision(v1::StorageDecisionReason(2), true)});
  ASSERT_NE(got.Decision, nullptr);
  // Fields the children agree on are kept, such as the policy version and the effective mode.
  // Reasons 1 and 2 conflict and give 0, while a fallback in one child is enough to set the
  // combined flag.
  EXPECT_EQ(got.Decision->reason(), 0);
  EXPECT_EQ(got.Decision->policy_version(), "p1");
  EXPECT_EQ(got.Decision->effective_mode(), v1::REMOTE_BLOCKS);
  EXPECT_TRUE(got.Decision->fallback());
  EXPECT_EQ(got.Decision->predicted_bytes(), 0u);  // predictions are not combined
  // 5 + 5 bytes and, below, 1 + 1 segments.
  EXPECT_EQ(got.ObjectBytes, 10u);
  EXPECT_EQ(got.SegmentsCompleted, 2u);

  Execution none = withDecision(v1::StorageDecisionReason(1), false);
  none.Decision = nullptr;
  // One child without a decision leaves the whole execution without one, even though the other
  // child has its own.
  EXPECT_EQ(run({withDecision(v1::StorageDecisionReason(1), false), none}).Decision, nullptr);
}

TEST(MultiSegmentExecutor, StopsWhenCanceledBeforeAChild) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The first child cancels the context from within its own Execute and still returns success, so
  // the error expected below must come from the check made before the second child starts.
  auto first = std::make_shared<fixedExecutor>(Execution{}, [c = cancel] { c(); });
  auto second = std::make_shared<fixedExecutor>(Execution{});
  auto m = NewMultiSegmentExecutor({first, second});
  auto got = (*m)->Execute(ctx, v1::SearchRequest(), 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrCanceled);
  EXPECT_EQ(second->calls_, 0);
}

TEST(PlanAgainst, KindAndEstimate) {
  FixtureSegment seg(40, 1);
  // Held in a local because PlanAgainst takes a bare pointer and does not keep the analyzer alive.
  auto analyzer = TestAnalyzer();
  const v1::QueryNode term = Term("body", "alpha");
  auto p = PlanAgainst(base::Background(), seg.reader(), analyzer.get(), &term);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Kind, lexical::kSelectionTerm);
  EXPECT_TRUE(p->Estimate.StatisticsKnown);
  // The estimate serves the storage policy, so it predicts requests even though this segment is
  // local and executing on it reads no object.
  EXPECT_GT(p->Estimate.PredictedRequests, 0u);
  const v1::QueryNode all = MatchAll();
  auto m = PlanAgainst(base::Background(), seg.reader(), analyzer.get(), &all);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind, lexical::kSelectionMatchAll);
}

TEST(StorageModes, ProtoModeAndCountedStore) {
  EXPECT_EQ(*protoStorageMode("HYDRATE_FULL"), v1::HYDRATE_FULL);
  EXPECT_EQ(*protoStorageMode("REMOTE_BLOCKS"), v1::REMOTE_BLOCKS);
  // AUTO is a value of the schema's enum, as withDecision uses it, but the conversion accepts just
  // the two concrete modes.
  auto bad = protoStorageMode("AUTO");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "search: incompatible configuration: storage mode \"AUTO\"");

  qvtest::TempDir dir;
  auto fs = orbelkv::objstore::FS::NewFS(dir.Join("objects"));
  ASSERT_TRUE(fs) << fs.error().Message();
  std::shared_ptr<orbelkv::ObjectStore> plain = std::move(*fs);
  auto counted = EnsureCountedStore(plain);
  ASSERT_NE(counted, nullptr);
  // The cast to the common base makes the two pointers comparable. They differ because the plain
  // store was wrapped.
  EXPECT_NE(static_cast<orbelkv::ObjectStore*>(counted.get()), plain.get());
  // A store that already counts comes back as the same object, so repeated calls do not stack one
  // counter on another.
  EXPECT_EQ(EnsureCountedStore(counted), counted);
  EXPECT_EQ(EnsureCountedStore(nullptr), nullptr);
}

}  // namespace
}  // namespace quorvantis::execution
