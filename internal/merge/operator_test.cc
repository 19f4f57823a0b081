/*
 * Checks the merge operator, the tree builder, the candidate order and the emission counts against
 * children that live in memory and answer from fixed scripts. A test builds its children, lends
 * raw pointers to an operator or a tree, then reads it by Next or Merge and compares pages,
 * bounds, pull counts and errors. The vector of owning pointers must stay alive as long as the
 * operator built on it, since the operator only borrows. Scripts are either cut from a sorted run,
 * which keeps the cursor contract, or written by hand to bend or break it.
 */
#include "internal/merge/operator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace quorvantis::merge {
namespace {

// Segment and ordinal keep their defaults, so a test that cares about them sets them itself. In a
// valid run higher scores come first and, at equal score, lower IDs.
Candidate cand(double score, uint64_t id) {
  Candidate c;
  c.Score = score;
  c.ID = {id, 0};
  return c;
}

// One scripted answer of a child.
struct Step {
  std::vector<Candidate> page;
  Bound bound;
  bool ok = true;
  // When set, it is returned in place of page, bound and ok.
  base::Error err;
};

// A child that answers from a script, then ends. Counts its pulls.
class ScriptCursor final : public Cursor, public ProgressReporter {
 public:
  // The scored figure is fixed up front and has no link to the pages delivered.
  explicit ScriptCursor(std::vector<Step> steps, uint64_t scored = 0) : steps_(std::move(steps)), scored_(scored) {}
  base::Result<Pull> Next(const base::Context&) override {
    // Counted before anything else, so pulls that fail or find the script used up count too.
    pulls++;
    if (at_ >= steps_.size()) return Pull{{}, {-INFINITY, true}, false};
    // A reference, not a copy: the returned page views the vector inside steps_, which is not
    // changed after construction. A local copy would leave the page dangling. The position moves
    // on before the error check, so a failing step is not replayed.
    const Step& s = steps_[at_++];
    if (s.err) return base::Err(s.err);
    return Pull{s.page, s.bound, s.ok};
  }
  merge::Progress Progress() const override { return {.CandidatesScored = scored_}; }
  int pulls = 0;

 private:
  std::vector<Step> steps_;
  size_t at_ = 0;
  uint64_t scored_;
};

// A sorted run cut into pages, each with the next page's head as bound.
std::unique_ptr<ScriptCursor> run(std::vector<Candidate> sorted, size_t pageSize) {
  std::vector<Step> steps;
  // Five candidates at page size 2 give pages of 2, 2 and 1, bounded by the scores at index 2, at
  // index 4, and -inf. An empty run gives an empty script, so the first pull already reports the
  // end. The page size must be at least 1, or the loop would not advance.
  for (size_t at = 0; at < sorted.size(); at += pageSize) {
    const size_t end = std::min(sorted.size(), at + pageSize);
    Step s;
    s.page.assign(sorted.begin() + at, sorted.begin() + end);
    // The last page is still an ok answer; its -inf only says that nothing can follow. The end
    // itself is reported by a further pull.
    s.bound = end < sorted.size() ? Bound{sorted[end].Score, true} : Bound{-INFINITY, true};
    steps.push_back(std::move(s));
  }
  return std::make_unique<ScriptCursor>(std::move(steps));
}

std::vector<Cursor*> ptrs(const std::vector<std::unique_ptr<ScriptCursor>>& cs) {
  std::vector<Cursor*> out;
  for (const auto& c : cs) out.push_back(c.get());
  return out;
}

TEST(Compare, AcrossChildrenScoreAndIDOnly) {
  Candidate a = cand(1, 5);
  Candidate b = cand(1, 5);
  a.Ordinal = 9;
  b.Segment[0] = 1;
  EXPECT_EQ(Compare(a, 0, b, 1), -1);  // lower child first, segment and ordinal ignored
  EXPECT_EQ(Compare(b, 1, a, 0), 1);
  EXPECT_EQ(Compare(a, 2, b, 2), -1);  // within a child the whole order: segment 0 < 1
  // Score decides first: 2 beats 1 although the ID (9 against 0) and the child index (3 against 0)
  // both favour the other.
  EXPECT_EQ(Compare(cand(2, 9), 3, cand(1, 0), 0), -1);
}

TEST(New, Refusals) {
  ScriptCursor c({});
  // One more than the 32 that a fan-in of 0 stands for; repeating one cursor is enough to reach
  // the count.
  std::vector<Cursor*> thirtyThree(33, &c);
  struct Case {
    const char* name;
    std::vector<Cursor*> children;
    int64_t limit;
    int fanIn;
    std::string message;
  };
  const Case kCases[] = {
      {"negative fan-in", {&c}, 1, -1, "merge: fan-in -1 is not positive"},
      {"zero limit", {&c}, 0, 0, "merge: limit 0 is not positive"},
      {"no children", {}, 1, 0, "merge: at least one child is required"},
      {"cap", thirtyThree, 1, 0, "merge: 33 children exceed the fan-in cap 32"},
      {"nil child", {&c, nullptr}, 1, 0, "merge: child 1 is nil"},
  };
  for (const Case& k : kCases) {
    auto op = Operator::New(k.children, k.limit, k.fanIn);
    ASSERT_FALSE(op.has_value()) << k.name;
    EXPECT_EQ(op.error().Message(), k.message) << k.name;
  }
  auto tree = NewTree({&c}, 1, -2);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Message(), "merge: fan-in -2 is not positive");
}

TEST(NewTree, Shape) {
  ScriptCursor c({});
  auto root = NewTree(std::vector<Cursor*>(70, &c), 5, 32);
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ((*root)->childCount(), 3u);
  std::vector<size_t> sizes;
  for (const auto& op : (*root)->innerOperators()) sizes.push_back(op->childCount());
  EXPECT_EQ(sizes, (std::vector<size_t>{32, 32, 6}));

  // The leftover 33rd leaf gets an operator of its own rather than hanging directly under the
  // root.
  auto two = NewTree(std::vector<Cursor*>(33, &c), 5, 0);
  ASSERT_TRUE(two.has_value());
  sizes.clear();
  for (const auto& op : (*two)->innerOperators()) sizes.push_back(op->childCount());
  EXPECT_EQ(sizes, (std::vector<size_t>{32, 1}));

  // Three levels at fan-in 2: 5 leaves -> 3 -> 2 -> root.
  auto deep = NewTree(std::vector<Cursor*>(5, &c), 5, 2);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ((*deep)->childCount(), 2u);

  // The groups are leaves 0-1 and 2-3, so the null at leaf 3 is child 1 of the second group.
  auto nil = NewTree({&c, &c, &c, nullptr}, 5, 2);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "merge: child 1 is nil");  // named within its group
}

TEST(Operator, RandomRunsMergeToGlobalOrder) {
  std::mt19937_64 rng(42);
  for (int trial = 0; trial < 40; trial++) {
    // Fan-in runs from 2 to 7, so shapes range from a lone root to deep trees: 70 leaves at fan-in
    // 2 shrink to 35, 18, 9, 5, 3 and 2 operators below the root.
    const int n = 1 + static_cast<int>(rng() % 70);
    const int fanIn = 2 + static_cast<int>(rng() % 6);
    const int64_t limit = 1 + static_cast<int64_t>(rng() % 300);
    std::vector<std::unique_ptr<ScriptCursor>> children;
    std::vector<std::pair<Candidate, size_t>> all;
    for (int i = 0; i < n; i++) {
      std::vector<Candidate> r;
      const int len = static_cast<int>(rng() % 20);
      // With 8 scores and 16 IDs there are only 128 distinct pairs, so ties within and across
      // children are common. A length of 0 gives a child that ends at once.
      for (int k = 0; k < len; k++) r.push_back(cand(static_cast<double>(rng() % 8), rng() % 16));
      std::sort(r.begin(), r.end(), [](const Candidate& a, const Candidate& b) { return CompareCandidate(a, b) < 0; });
      for (const Candidate& c : r) all.push_back({c, static_cast<size_t>(i)});
      children.push_back(run(r, 1 + rng() % 5));
    }
    // Leaf order: children in order; trees keep that order level by level.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return Compare(a.first, a.second, b.first, b.second) < 0;
    });
    auto root = NewTree(ptrs(children), limit, fanIn);
    ASSERT_TRUE(root.has_value());
    auto got = (*root)->Merge(base::Background());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const size_t want = std::min<size_t>(all.size(), static_cast<size_t>(limit));
    ASSERT_EQ(got->size(), want) << trial;
    for (size_t i = 0; i < want; i++) {
      // Score and ID cannot tell which child won a tie; SameDocumentFromTwoChildren checks that
      // through the ordinal.
      EXPECT_EQ(got->at(i).Score, all[i].first.Score) << trial << " " << i;
      EXPECT_EQ(got->at(i).ID, all[i].first.ID) << trial << " " << i;
    }
  }
}

TEST(Operator, SameDocumentFromTwoChildren) {
  std::vector<std::unique_ptr<ScriptCursor>> cs;
  Candidate a = cand(3, 1);
  a.Ordinal = 1;
  Candidate b = a;
  b.Ordinal = 2;
  // The higher ordinal goes to child 0, so the result shows that the child index decides and the
  // ordinal does not. Both copies come out: the merge does not drop duplicates.
  cs.push_back(run({b}, 1));
  cs.push_back(run({a}, 1));
  auto op = *Operator::New(ptrs(cs), 10, 0);
  auto got = *op->Merge(base::Background());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Ordinal, 2u);  // child 0 first
  EXPECT_EQ(op->Frontier().Emitted(0), 1u);
  EXPECT_EQ(op->Frontier().Emitted(1), 1u);
}

TEST(Operator, LimitOneThreeChildren) {
  std::vector<std::unique_ptr<ScriptCursor>> cs;
  cs.push_back(run({cand(5, 1), cand(4, 2)}, 2));
  cs.push_back(run({cand(9, 1)}, 1));
  cs.push_back(run({cand(6, 1)}, 1));
  auto op = *Operator::New(ptrs(cs), 1, 0);
  auto first = op->Next(base::Background());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->OK);
  ASSERT_EQ(first->Page.size(), 1u);
  EXPECT_EQ(first->Page[0].Score, 9);
  // With the 9 gone, child 1 is bounded by -inf and the heads left are 5 and 6.
  EXPECT_EQ(first->Bound.Score, 6);  // the highest remaining head
  EXPECT_TRUE(first->Bound.Valid);
  for (const auto& c : cs) EXPECT_EQ(c->pulls, 1);
  auto second = op->Next(base::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->OK);
  // The limit ended the run, not the children, so the bound stays at 6 instead of falling to -inf.
  EXPECT_EQ(second->Bound.Score, 6);
  // Child 0 was pulled and holds a page, but what counts for a retry is emission, and only child 1
  // has emitted.
  EXPECT_TRUE(op->Frontier().RetryEligible(0));
  EXPECT_FALSE(op->Frontier().RetryEligible(1));
}

TEST(Operator, EveryChildEndsAtOnce) {
  std::vector<std::unique_ptr<ScriptCursor>> cs;
  cs.push_back(std::make_unique<ScriptCursor>(std::vector<Step>{}));
  cs.push_back(std::make_unique<ScriptCursor>(std::vector<Step>{}));
  auto op = *Operator::New(ptrs(cs), 3, 0);
  auto r = op->Next(base::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(r->Page.empty());
  EXPECT_EQ(r->Bound.Score, -INFINITY);
  EXPECT_TRUE(r->Bound.Valid);
}

TEST(Operator, ContractViolations) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    base::Error want;
  };
  // In the case rising across pages, the 3 respects the bound of 5 but exceeds the 2 already
  // delivered, so keeping to the bound is not enough. An empty page with no valid bound fails at
  // once; the last two cases fail on their second answer, which does not go below 5.
  const Case kCases[] = {
      {"rising within a page", {{{cand(1, 1), cand(2, 1)}, {0, true}}}, ErrChildOutOfOrder},
      {"rising across pages", {{{cand(2, 1)}, {5, true}}, {{cand(3, 1)}, {0, true}}}, ErrChildOutOfOrder},
      {"same score, lower ID later", {{{cand(2, 5), cand(2, 4)}, {0, true}}}, ErrChildOutOfOrder},
      {"empty page without a bound", {{{}, {0, false}}}, ErrChildNoProgress},
      {"empty page, same bound", {{{}, {5, true}}, {{}, {5, true}}}, ErrChildNoProgress},
      {"empty page, looser bound", {{{}, {5, true}}, {{}, {6, true}}}, ErrChildNoProgress},
  };
  for (const Case& c : kCases) {
    std::vector<std::unique_ptr<ScriptCursor>> cs;
    // A well-behaved child 0 puts the offender at index 1, which the error must name.
    cs.push_back(run({cand(10, 1)}, 1));
    cs.push_back(std::make_unique<ScriptCursor>(c.steps));
    auto op = *Operator::New(ptrs(cs), 100, 0);
    auto r = op->Merge(base::Background());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
    const ChildError* ce = base::As<ChildError>(r.error());
    ASSERT_NE(ce, nullptr) << c.name;
    EXPECT_EQ(ce->Child(), 1);
    EXPECT_EQ(r.error().Message(), "merge: child 1: " + c.want.Message()) << c.name;
    // Sticky.
    auto again = op->Next(base::Background());
    // A live context and a different entry point do not revive the operator after Merge has
    // failed.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), r.error());
  }
}

TEST(Operator, ErrorsNestThroughATree) {
  std::vector<std::unique_ptr<ScriptCursor>> cs;
  for (int i = 0; i < 3; i++) cs.push_back(run({cand(1, i)}, 1));
  const base::Error boom = base::NewError("boom");
  cs.push_back(std::make_unique<ScriptCursor>(std::vector<Step>{{{}, {}, true, boom}}));
  auto root = *NewTree(ptrs(cs), 10, 2);
  auto r = root->Merge(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), boom));
  // The failing leaf 3 is child 1 of the second inner operator, itself child 1 of the root, so
  // each level adds its own prefix.
  EXPECT_EQ(r.error().Message(), "merge: child 1: merge: child 1: boom");
}

TEST(Operator, EmptyPageThatTightensIsAccepted) {
  std::vector<std::unique_ptr<ScriptCursor>> cs;
  // Child 1's bound of 9 holds back the 5 until its second empty page lowers it to 4. That 4 still
  // beats child 0's remaining 1, so child 1 is asked a third time and its 3 comes before the 1.
  cs.push_back(run({cand(5, 1), cand(1, 2)}, 1));
  cs.push_back(std::make_unique<ScriptCursor>(
      std::vector<Step>{{{}, {9, true}}, {{}, {4, true}}, {{cand(3, 1)}, {-INFINITY, true}}}));
  auto op = *Operator::New(ptrs(cs), 10, 0);
  auto got = *op->Merge(base::Background());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Score, 5);
  EXPECT_EQ(got[1].Score, 3);
  EXPECT_EQ(got[2].Score, 1);
}

TEST(Operator, BoundsDecideWhoIsPulled) {
  // Child 1's valid bound lies below child 0's head: child 0's head is
  // emitted without pulling child 1 again.
  std::vector<std::unique_ptr<ScriptCursor>> cs;
  cs.push_back(run({cand(9, 1), cand(8, 2)}, 2));
  cs.push_back(run({cand(3, 1), cand(2, 2)}, 1));
  auto op = *Operator::New(ptrs(cs), 10, 0);
  auto p = *op->Next(base::Background());
  // Child 0 is then bounded by -inf, which lets the 3 out. The 2 needs another pull of child 1, so
  // the page stops there.
  ASSERT_EQ(p.Page.size(), 3u);  // 9, 8, then 3 from the buffered page
  EXPECT_EQ(cs[1]->pulls, 1);

  // A child with an invalid bound blocks every emission until pulled again.
  std::vector<std::unique_ptr<ScriptCursor>> blocked;
  blocked.push_back(run({cand(9, 1), cand(8, 2)}, 2));
  blocked.push_back(std::make_unique<ScriptCursor>(
      std::vector<Step>{{{cand(10, 1)}, {0, false}}, {{cand(1, 1)}, {-INFINITY, true}}}));
  auto op2 = *Operator::New(ptrs(blocked), 10, 0);
  auto first = *op2->Next(base::Background());
  ASSERT_EQ(first.Page.size(), 1u);  // 10, then child 1 is unbuffered with an unknown bound
  EXPECT_FALSE(first.Bound.Valid);
  // The second pull of child 1 brings the 1 and a valid bound, which frees the waiting 9 and 8
  // ahead of it.
  auto second = *op2->Next(base::Background());
  ASSERT_EQ(second.Page.size(), 3u);
  EXPECT_EQ(blocked[1]->pulls, 2);
}

TEST(Operator, CancellationIsSticky) {
  std::vector<std::unique_ptr<ScriptCursor>> cs;
  cs.push_back(run({cand(1, 1)}, 1));
  auto op = *Operator::New(ptrs(cs), 10, 0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = op->Next(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), base::ErrCanceled);
  // The second call has a live context and still gets the stored error. It equals the plain
  // context error, with no child error wrapped around it.
  auto again = op->Next(base::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), base::ErrCanceled);
}

TEST(Operator, ProgressSumsTheTree) {
  std::vector<std::unique_ptr<ScriptCursor>> cs;
  for (int i = 1; i <= 5; i++) cs.push_back(std::make_unique<ScriptCursor>(std::vector<Step>{}, i));
  auto root = *NewTree(ptrs(cs), 10, 2);
  // 1+2+3+4+5, summed through the inner operators before anything is pulled.
  EXPECT_EQ(root->Progress().CandidatesScored, 15u);
  const Progress max{UINT64_MAX, 1, 0, 0, 0, 0};
  // The first field wraps to 0 and carries nothing into the second, which is simply 1+1.
  EXPECT_EQ(max.Add({1, 1, 0, 0, 0, 0}), (Progress{0, 2, 0, 0, 0, 0}));
}

TEST(FrontierDeathTest, OutOfRange) {
  Frontier f(2);
  f.Record(1);
  EXPECT_EQ(f.Emitted(1), 1u);
  // Two children allow the indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_DEATH(f.Record(2), "merge: frontier child 2 out of range");
}

}  // namespace
}  // namespace quorvantis::merge
