/*
 * Checks how a search request and a catalog generation become a plan: which segments turn into
 * work units, in what order, with which lane, page size, digest and merge tree, and which inputs
 * are refused with which message. The Planner tests run against an in-memory catalog whose
 * generation and error the test sets by hand and whose calls it can count. Several tests change
 * that catalog after the planner has been built on it, which works because both hold the same
 * object. The last test goes through NewStoreCatalog and a real object store, and publishes a
 * further segment between two plans.
 */
#include "internal/coordinator/plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "internal/coordinator/coordinator_testing.h"
#include "internal/coordinator/errors.h"
#include "internal/serving/serving_testing.h"
#include "internal/wire/frames.h"

namespace quorvantis::coordinator {
namespace {

using testing::fixedCatalog;
using testing::Generation;
using testing::Request;

// Returns the concrete type rather than a Catalog pointer, so that a test can keep its own handle,
// read calls, and replace generation or err between two queries of the same planner.
std::shared_ptr<fixedCatalog> catalogOf(v1::CatalogGeneration g) {
  auto c = std::make_shared<fixedCatalog>();
  c->generation = std::move(g);
  return c;
}

// Fan-in 0 selects the planner's default of 32. A failed construction is recorded as a test
// failure and yields null instead of reading a value that is not there.
std::shared_ptr<Planner> planner(std::shared_ptr<const Catalog> c, int fanIn = 0,
                                 const metrics::Registry* r = nullptr) {
  auto p = NewPlanner(std::move(c), fanIn, r);
  EXPECT_OK(p);
  return p ? *p : nullptr;
}

// The lane depends only on whether top_k is below the limit, not on how large either is, and the
// page size follows the lane.
TEST(Planner, LaneAndPageSizeFollowTopKAgainstTheLimit) {
  auto p = planner(catalogOf(Generation({"a"})));
  struct Case {
    uint32_t topK;
    int64_t limit;
    v1::QueryLane lane;
    int64_t pageBytes;
  };
  // Equal values give INTERACTIVE even at the largest limit, 100000, while a gap of one (10
  // against 11) is already STREAMING. A comparison with <= in the planner would break the first
  // and last rows.
  const Case kCases[] = {
      {10, 10, v1::INTERACTIVE, 262144},
      {10, 11, v1::STREAMING, 1048576},
      {1, 100000, v1::STREAMING, 1048576},
      {100000, 100000, v1::INTERACTIVE, 262144},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Sprintf("top_k %d limit %d", c.topK, c.limit));
    const v1::SearchRequest r = Request(c.topK);
    auto plan = p->Plan(base::Background(), &r, c.limit);
    ASSERT_OK(plan);
    EXPECT_EQ(plan->Lane, c.lane);
    EXPECT_EQ(plan->PageBytes, c.pageBytes);
    EXPECT_EQ(plan->Limit, c.limit);
    ASSERT_EQ(plan->Units.size(), 1u);
    // The unit carries its own copies of lane, page size and limit, set from the plan through the
    // shared prototype, so they are checked apart from the plan's fields.
    EXPECT_EQ(plan->Units[0].Request.lane(), c.lane);
    EXPECT_EQ(plan->Units[0].Request.page_size(), static_cast<uint32_t>(c.pageBytes));
    EXPECT_EQ(plan->Units[0].Request.result_limit(), static_cast<uint64_t>(c.limit));
  }
}

// The request checks and the context check both run before Resolve, so a bad or cancelled query
// costs no catalog read. The call count at the end holds this order in place.
TEST(Planner, RefusesRequestsBeforeAskingTheCatalog) {
  auto c = catalogOf(Generation({"a"}));
  auto p = planner(c);
  struct Case {
    uint32_t topK;
    int64_t limit;
    std::string message;
  };
  // With top_k 10 the allowed limits are 10 to 100000, both included; 9 and 100001 are the nearest
  // values outside. A zero top_k is refused before the range is looked at, so its limit of 10
  // plays no part.
  const Case kCases[] = {
      {10, 9, "coordinator: invalid search request: result limit 9 is outside [10,100000]"},
      {10, 100001, "coordinator: invalid search request: result limit 100001 is outside [10,100000]"},
      {0, 10, "coordinator: invalid search request: top_k 0 proves no prefix"},
  };
  for (const Case& k : kCases) {
    const v1::SearchRequest r = Request(k.topK);
    auto plan = p->Plan(base::Background(), &r, k.limit);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(base::Is(plan.error(), ErrInvalidSearchRequest));
    EXPECT_EQ(plan.error().Message(), k.message);
  }
  auto none = p->Plan(base::Background(), nullptr, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "coordinator: invalid search request: request is required");

  // This request would pass the checks (limit 10 equals top_k 10), so the error can only come from
  // the cancelled context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  const v1::SearchRequest r = Request(10);
  auto cancelled = p->Plan(ctx, &r, 10);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  // Five plans were refused above: three table rows, the null request and the cancelled context.
  EXPECT_EQ(c->calls.load(), 0);
}

TEST(Planner, UnitsInSegmentOrderWithOneSharedPlan) {
  // The segments are listed out of order on purpose, and the format 7 is a value to be recognised
  // again in each unit's format_version.
  v1::CatalogGeneration g = Generation({"c", "a", "b"}, 7);
  auto p = planner(catalogOf(g));
  v1::SearchRequest r = Request(10);
  // The planner does not look at this field itself; setting it shows that the caller's request is
  // carried whole into the plan and the units.
  r.set_storage_mode(v1::REMOTE_BLOCKS);
  auto plan = p->Plan(base::Background(), &r, 10);
  ASSERT_OK(plan);
  EXPECT_FALSE(plan->Empty());
  EXPECT_EQ(plan->Generation, g.generation_id());
  EXPECT_EQ(plan->FanIn, 32);

  // The expected request is the caller's plus the resolved generation ID. The digest is taken over
  // this completed form, so the planner has to fill in the ID before it computes the digest.
  v1::SearchRequest planned = r;
  planned.set_catalog_generation(g.generation_id());
  EXPECT_EQ(plan->Search->SerializeAsString(), planned.SerializeAsString());
  auto digest = wire::UnitPlanDigest(g.generation_id(), &planned);
  ASSERT_OK(digest);
  EXPECT_EQ(plan->Digest, *digest);
  EXPECT_EQ(plan->QueryID, digest->substr(0, 32));
  EXPECT_EQ(r.catalog_generation(), "");  // the caller's request is not changed

  const std::vector<std::string> want = {"a", "b", "c"};
  ASSERT_EQ(plan->Units.size(), want.size());
  // The planner copies one prototype into the units and moves it into the last one, so the loop
  // runs to the end: the last unit must be as complete as the others and differ only in its
  // segment ID.
  for (size_t i = 0; i < want.size(); i++) {
    const Unit& u = plan->Units[i];
    EXPECT_EQ(u.SegmentID, want[i]);
    EXPECT_EQ(u.Request.segment_id(), want[i]);
    EXPECT_EQ(u.Request.query_id(), plan->QueryID);
    EXPECT_EQ(u.Request.catalog_generation(), g.generation_id());
    EXPECT_EQ(u.Request.plan_digest(), plan->Digest);
    EXPECT_EQ(u.Request.result_limit(), 10u);
    EXPECT_EQ(u.Request.page_size(), 262144u);
    EXPECT_EQ(u.Request.lane(), v1::INTERACTIVE);
    EXPECT_EQ(u.Request.format_version(), 7u);
    EXPECT_EQ(u.Request.global_threshold_hint(), 0);
    EXPECT_EQ(u.Request.search().SerializeAsString(), planned.SerializeAsString());
  }
  // Three units fit under one node at fan-in 32, so the root's children are the leaves [0,1),
  // [1,2) and [2,3), in unit order.
  ASSERT_TRUE(plan->Root);
  ASSERT_EQ(plan->Root->Children.size(), 3u);
  for (int64_t i = 0; i < 3; i++) {
    EXPECT_EQ(plan->Root->Children[static_cast<size_t>(i)].Low, i);
    EXPECT_EQ(plan->Root->Children[static_cast<size_t>(i)].High, i + 1);
  }
}

TEST(Planner, ActiveSegmentsOfTheGeneration) {
  // Works on a copy and returns it. The indices are positions in the list as written, before the
  // planner sorts by ID.
  auto retired = [](v1::CatalogGeneration g, std::initializer_list<int> which) {
    for (int i : which) g.mutable_segments(i)->set_retired(true);
    return g;
  };
  struct Case {
    std::string name;
    v1::CatalogGeneration generation;
    std::vector<std::string> units;  // when it plans
    std::string message;             // when it fails
  };
  // The failure messages quote the generation's ID, so this must equal the ID that Generation
  // gives by default.
  const std::string id(64, 'e');
  // The rows fix the order of the checks. Retired entries are dropped first, so a retired entry
  // may be unnamed or a repeat. An empty active list returns before the format is looked at, which
  // is why format 0 passes with only retired segments but fails with an active one. Repeats are
  // found as neighbours after sorting: b, a, b becomes a, b, b.
  const Case kCases[] = {
      {"only retired, no format", retired(Generation({"a", "b"}, 0), {0, 1}), {}, ""},
      {"none at all", Generation({}), {}, ""},
      {"retired unnamed is skipped", retired(Generation({"b", "", "a"}), {1}), {"a", "b"}, ""},
      {"active unnamed", Generation({"b", ""}), {},
       base::Sprintf("coordinator: unusable catalog generation: generation %q holds an unnamed segment", id)},
      {"repeated", Generation({"b", "a", "b"}), {},
       base::Sprintf("coordinator: unusable catalog generation: generation %q repeats segment \"b\"", id)},
      {"retired repeat is skipped", retired(Generation({"b", "a", "b"}), {2}), {"a", "b"}, ""},
      {"no format", Generation({"a"}, 0), {},
       base::Sprintf("coordinator: unusable catalog generation: generation %q names no segment format", id)},
      {"no identity", [] { auto g = Generation({"a"}); g.clear_generation_id(); return g; }(), {},
       "coordinator: unusable catalog generation: the generation carries no identity"},
  };
  const v1::SearchRequest r = Request(10);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto plan = planner(catalogOf(c.generation))->Plan(base::Background(), &r, 10);
    if (!c.message.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(base::Is(plan.error(), ErrUnusableCatalogGeneration));
      EXPECT_EQ(plan.error().Message(), c.message);
      continue;
    }
    ASSERT_OK(plan);
    std::vector<std::string> got;
    for (const Unit& u : plan->Units) got.push_back(u.SegmentID);
    EXPECT_EQ(got, c.units);
    EXPECT_EQ(plan->Empty(), c.units.empty());
    // A plan without units has no tree, so code that reads Root must look at Empty or at Root
    // itself first.
    EXPECT_EQ(plan->Root.has_value(), !c.units.empty());
    // The digest is computed before the planner returns early for an empty list, so even an empty
    // plan has a query ID.
    EXPECT_FALSE(plan->QueryID.empty());
  }
  // Called directly because the planner cannot get here with null: PlanAgainst refuses a null
  // generation earlier, and Plan wraps the resolved one in a new object.
  auto absent = activeSegments(nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "coordinator: unusable catalog generation: the pin resolved no generation");
}

TEST(Planner, ConstructionAndFanIn) {
  auto c = catalogOf(Generation({"a", "b", "c"}));
  struct Case {
    int fanIn;
    std::string message;  // empty: it builds
    int effective;
  };
  // 0 is replaced by 32 before the range check, so it builds. At fan-in 1 a level would have as
  // many nodes as the one below it and the tree would never narrow to a root. The message shows
  // the value as the caller gave it.
  const Case kCases[] = {
      {0, "", 32},
      {2, "", 2},
      {1, "coordinator: incompatible configuration: fan-in 1 never reduces a level", 0},
      {-3, "coordinator: incompatible configuration: fan-in -3 never reduces a level", 0},
  };
  const v1::SearchRequest r = Request(10);
  for (const Case& k : kCases) {
    auto p = NewPlanner(c, k.fanIn, nullptr);
    if (!k.message.empty()) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(base::Is(p.error(), ErrIncompatibleConfiguration));
      EXPECT_EQ(p.error().Message(), k.message);
      continue;
    }
    ASSERT_OK(p);
    auto plan = (*p)->Plan(base::Background(), &r, 10);
    ASSERT_OK(plan);
    EXPECT_EQ(plan->FanIn, k.effective);
    // Three units at fan-in 2: [0,3) over [0,2) and the leaf [2,3).
    EXPECT_EQ(plan->Root->Height(), k.effective == 2 ? 2 : 1);
  }
  auto none = NewPlanner(nullptr, 0, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "coordinator: incompatible configuration: a catalog to pin against is required");
}

TEST(Planner, ResolvesOnEveryQueryAndPassesCatalogErrorsUnchanged) {
  auto c = catalogOf(Generation({"a"}));
  // The planner keeps only a raw pointer to the registry. Declared before the planner, the
  // registry is destroyed after it.
  auto reg = metrics::New("coordinator-test");
  ASSERT_OK(reg);
  auto p = planner(c, 0, &*reg);
  const v1::SearchRequest r = Request(10);
  for (int i = 1; i <= 3; i++) {
    ASSERT_OK(p->Plan(base::Background(), &r, 10));
    EXPECT_EQ(c->calls.load(), i);
  }
  const base::Error broken = base::NewError("store down");
  c->err = broken;
  auto failed = p->Plan(base::Background(), &r, 10);
  ASSERT_FALSE(failed);
  // The catalog's error comes back as it is, without the coordinator wrapping it in one of its
  // own.
  EXPECT_EQ(failed.error(), broken);
  // The error is cleared so that the next failure comes from the generation: it resolves, but has
  // an active segment and format 0.
  c->err = {};
  c->generation = Generation({"a"}, 0);
  ASSERT_FALSE(p->Plan(base::Background(), &r, 10));
  // A limit of 9 under top_k 10 fails before the catalog is asked, so it adds a plan observation
  // but no resolve observation.
  ASSERT_FALSE(p->Plan(base::Background(), &r, 9));

  // Six queries ran. Five reached the catalog: the three good ones and the one with format 0
  // resolved, and one met the store error. All six count under plan: 3 succeeded, 1 failed with
  // the store and 2 were rejected.
  EXPECT_EQ(testing::PhaseCount(*reg, "resolve", "success"), 4u);
  EXPECT_EQ(testing::PhaseCount(*reg, "resolve", "error"), 1u);
  EXPECT_EQ(testing::PhaseCount(*reg, "plan", "success"), 3u);
  EXPECT_EQ(testing::PhaseCount(*reg, "plan", "error"), 1u);
  EXPECT_EQ(testing::PhaseCount(*reg, "plan", "rejected"), 2u);  // the format floor and the limit
}

// A plan made against the last generation is the query's plan only when
// the query's own resolution gives that generation, as far as a plan reads
// it; otherwise Confirm plans afresh, or fails as Plan does. The catalog
// is still asked every time.
TEST(Planner, AheadPlansStandOnlyForTheGenerationTheyWereMadeAgainst) {
  // This variable does not hide the namespace of the same name: before :: the language looks up
  // only namespaces, types and templates, so base::Background() still resolves.
  const v1::CatalogGeneration base = Generation({"a", "b"});
  auto c = catalogOf(base);
  auto p = planner(c);
  const v1::SearchRequest r = Request(10);
  auto made = p->Plan(base::Background(), &r, 10);
  ASSERT_OK(made);
  ASSERT_NE(made->Resolved, nullptr);
  // Uses the generation kept in the earlier plan and does not touch the catalog.
  auto ahead = p->PlanAgainst(made->Resolved, &r, 10);
  ASSERT_OK(ahead);
  // What Plan gives for that generation.
  EXPECT_EQ(ahead->QueryID, made->QueryID);
  ASSERT_EQ(ahead->Units.size(), made->Units.size());
  for (size_t i = 0; i < ahead->Units.size(); i++) {
    EXPECT_EQ(ahead->Units[i].Request.SerializeAsString(), made->Units[i].Request.SerializeAsString()) << i;
  }

  auto with = [&](const std::function<void(v1::CatalogGeneration*)>& change) {
    v1::CatalogGeneration g = base;
    change(&g);
    return g;
  };
  struct Case {
    std::string name;
    v1::CatalogGeneration generation;
    base::Error err;
    bool stands;
    size_t units;  // of the fresh plan
  };
  // A plan stands when generation ID, format floor, and the segments' IDs and retired flags in
  // order all match. The document count is not compared, so changing it leaves the plan standing.
  // Retiring a segment keeps the ID and the list length, and is caught by the flag alone. For the
  // failing store, the units value is not read.
  const Case kCases[] = {
      {"the same", base, {}, true, 0},
      {"a count no plan reads", with([](v1::CatalogGeneration* g) { g->mutable_segments(0)->set_document_count(7); }),
       {}, true, 0},
      {"another identity", with([](v1::CatalogGeneration* g) { g->set_generation_id(std::string(64, 'f')); }), {},
       false, 2},
      {"a segment more", Generation({"a", "b", "c"}), {}, false, 3},
      {"a segment retired", with([](v1::CatalogGeneration* g) { g->mutable_segments(1)->set_retired(true); }), {},
       false, 1},
      {"another format floor", with([](v1::CatalogGeneration* g) { g->set_minimum_segment_format(2); }), {}, false,
       2},
      {"the store fails", base, base::NewError("store down"), false, 0},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    c->generation = tc.generation;
    c->err = tc.err;
    // The catalog is shared by all rows and its counter keeps running, so each row compares
    // against the count just before its own call.
    const int calls = c->calls.load();
    // The request and limit have to be those that ahead was planned with: Confirm compares
    // generations only and would not notice a difference there.
    auto confirmed = p->Confirm(base::Background(), *ahead, &r, 10);
    EXPECT_EQ(c->calls.load(), calls + 1);
    if (tc.err) {
      ASSERT_FALSE(confirmed);
      EXPECT_EQ(confirmed.error(), tc.err);
      continue;
    }
    ASSERT_OK(confirmed);
    // Success with an empty optional means that ahead is the query's plan; a value is a fresh plan
    // that replaces it.
    EXPECT_EQ(!confirmed->has_value(), tc.stands);
    if (tc.stands) continue;
    EXPECT_EQ((*confirmed)->Units.size(), tc.units);
    EXPECT_EQ((*confirmed)->Generation, tc.generation.generation_id());
  }
}

// The store catalog over a real published generation: with no ID every
// query sees the latest generation at that moment, with an ID that one.
class StoreCatalogTest : public serving::testing::ServingTest {};

TEST_F(StoreCatalogTest, ResolvesTheLatestOrThePinnedGenerationEachTime) {
  auto latest = NewStoreCatalog(store_.get(), ns_, "");
  auto pinned = NewStoreCatalog(store_.get(), ns_, generation_);
  ASSERT_OK(latest);
  ASSERT_OK(pinned);
  auto first = (*latest)->Resolve(base::Background());
  ASSERT_OK(first);
  EXPECT_EQ(first->generation_id(), generation_);

  auto p = planner(*latest);
  const v1::SearchRequest r = Request(10);
  auto plan = p->Plan(base::Background(), &r, 10);
  ASSERT_OK(plan);
  ASSERT_EQ(plan->Units.size(), 3u);
  // Segment IDs come from publishing and are not known here, so only their strict ascending order
  // is checked.
  EXPECT_LT(plan->Units[0].SegmentID, plan->Units[1].SegmentID);
  EXPECT_LT(plan->Units[1].SegmentID, plan->Units[2].SegmentID);

  catalog::Publisher publisher{.Store = store_.get(), .Namespace = ns_};
  auto commit = qvtest::PublishTestSegment(store_.get(), ns_, dir_.Join("work"), 4);
  ASSERT_OK(commit);
  auto announced = publisher.Announce(base::Background(), &*commit, "");
  ASSERT_OK(announced);
  const std::string next = announced->State.Generation.generation_id();
  // Without a new ID, the checks below could not tell a fresh resolution from a remembered one.
  ASSERT_NE(next, generation_);

  // The same planner as before the announcement, not rebuilt, now sees the fourth segment, while
  // the catalog pinned to the first generation still gives three.
  auto again = p->Plan(base::Background(), &r, 10);
  ASSERT_OK(again);
  EXPECT_EQ(again->Generation, next);
  EXPECT_EQ(again->Units.size(), 4u);
  auto stayed = (*pinned)->Resolve(base::Background());
  ASSERT_OK(stayed);
  EXPECT_EQ(stayed->generation_id(), generation_);
  EXPECT_EQ(stayed->segments_size(), 3);

  // Both are refused at construction, before anything is read from a store.
  for (auto bad : {NewStoreCatalog(nullptr, ns_, ""), NewStoreCatalog(store_.get(), publication::Namespace(), "")}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              "coordinator: incompatible configuration: an object store and a namespace are required");
  }
}

}  // namespace
}  // namespace quorvantis::coordinator
