/*
 * Checks worker selection by planning against scripted aggregators and comparing the exact order
 * in which workers come out. A test first sets up its aggregators and random draws, then builds
 * the selector over them, plans, makes units and takes workers. Since each worker taken leaves a
 * reservation that later units see, the order of statements within a test is part of what it
 * checks. Reservations and refusals lapse by a fake clock that the tests move by hand, while
 * lookup timeouts run in real time. Results are read from the selector's own counters and from a
 * metrics registry that selectors in one test share.
 */
#include "internal/placement/selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "base/event.h"
#include "base/format.h"
#include "base/status.h"
#include "base/thread.h"
#include "internal/metrics/metrics.h"
#include "internal/placement/aggregator.h"
#include "internal/placement/errors.h"
#include "internal/placement/lookup_client.h"
#include "internal/placement/placement_testing.h"

namespace quorvantis::placement {
namespace {

using namespace std::chrono_literals;

// An aggregator whose answers the test scripts; it records the size of
// every lookup it is asked.
class scriptedPlacement final : public rpc::UnimplementedPlacementServiceServer {
 public:
  using Answer = std::function<base::Result<v1::PlacementSnapshot>(const base::Context&,
                                                                   const v1::PlacementLookupRequest&, int call)>;
  explicit scriptedPlacement(Answer answer) : answer_(std::move(answer)) {}

  // Notes the request under the lock, then runs the script with the lock released, because some
  // scripts block until the call's context ends and the test must still be able to read the
  // recorded sizes.
  base::Result<v1::PlacementSnapshot> Lookup(const base::Context& ctx, const v1::PlacementLookupRequest& req) override {
    int call;
    {
      std::lock_guard lock(mu_);
      // The index is the number of lookups recorded before this one, so the first call is 0 and a
      // script that fails on call 1 fails the second chunk.
      call = static_cast<int>(sizes_.size());
      sizes_.push_back(req.segment_ids_size());
      bounds_.push_back(req.maximum_candidates());
    }
    return answer_(ctx, req, call);
  }
  std::vector<int> sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::vector<uint32_t> bounds() const {
    std::lock_guard lock(mu_);
    return bounds_;
  }

 private:
  Answer answer_;
  // Guards sizes_ and bounds_, which the serving threads write while the test thread may read
  // them; hence the accessors return copies.
  mutable std::mutex mu_;
  std::vector<int> sizes_;
  std::vector<uint32_t> bounds_;
};

// One candidate of the given worker per requested segment.
v1::PlacementSnapshot Everyone(const v1::PlacementLookupRequest& req, const std::string& worker, bool warm,
                               uint64_t sequence = 1, const std::string& incarnation = "boot-1") {
  v1::PlacementSnapshot s;
  // No free lane slots are set on these candidates, so a test in which capacity decides the order
  // builds its snapshot with Candidate instead.
  s.set_complete(true);
  for (const std::string& id : req.segment_ids()) {
    v1::PlacementCandidate* c = s.add_candidates();
    c->set_node_id(worker);
    c->set_segment_id(id);
    c->set_cache_likely(warm);
    c->set_boot_incarnation(incarnation);
    c->set_sequence(sequence);
  }
  return s;
}

// Appends to the caller's snapshot, which owns the returned candidate. Slots are given for the
// interactive lane only, so plans that depend on them must use that lane.
v1::PlacementCandidate* Candidate(v1::PlacementSnapshot& s, const std::string& worker, const std::string& segment,
                                  bool warm, uint32_t interactiveSlots) {
  v1::PlacementCandidate* c = s.add_candidates();
  c->set_node_id(worker);
  c->set_segment_id(segment);
  c->set_cache_likely(warm);
  c->set_boot_incarnation("boot-" + worker);
  v1::LaneSlots* l = c->add_free_lane_slots();
  l->set_lane(v1::INTERACTIVE);
  l->set_free_slots(interactiveSlots);
  return c;
}

// Serves scripted aggregators and builds selectors over them.
class SelectorTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so metric counts start from zero in each one
  // but add up over the selectors a single test makes.
  void SetUp() override {
    auto reg = metrics::New("coordinator");
    ASSERT_OK(reg);
    registry_ = std::make_unique<metrics::Registry>(std::move(*reg));
  }

  // Adds one server and one client at the same position of the two lists. Make hands over the
  // clients present at that moment, so aggregators must be served before it is called. The
  // returned service lets the test read what was asked.
  std::shared_ptr<scriptedPlacement> Serve(scriptedPlacement::Answer answer) {
    auto s = std::make_shared<scriptedPlacement>(std::move(answer));
    served_.push_back(std::make_unique<servedPlacement>(s));
    clients_.push_back(NewLookupClient(served_.back()->stub()));
    return s;
  }
  // A fixed snapshot for every lookup.
  std::shared_ptr<scriptedPlacement> ServeFixed(v1::PlacementSnapshot snap) {
    return Serve([snap](const base::Context&, const v1::PlacementLookupRequest&, int) { return snap; });
  }

  // Lookups wait long by default: on a loaded machine (or under
  // ThreadSanitizer) an aggregator's first answer can take longer than the
  // default second, and a late answer would count as none.
  std::shared_ptr<Selector> Make(std::vector<std::string> workers, base::Duration lookupTimeout = 30s) {
    // A reservation expiry of 0 takes the default of 1 s, which is why the tests advance the clock
    // by about that much. intn_ is handed over here, so a test that scripts the draws must assign
    // it before calling Make.
    auto s = NewSelector(clients_, std::move(workers), &clock_, 0s, lookupTimeout, 0, intn_, registry_.get());
    EXPECT_OK(s);
    // A failed construction is reported but does not stop the test, so the caller gets null.
    return s ? *s : nullptr;
  }

  // The first n answers of a unit's assignment.
  static std::vector<std::string> Take(Assignment& a, int n) {
    // Each answer taken also reserves a slot on that worker, so calling this changes the order of
    // units placed afterwards.
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
      auto w = a.Next();
      if (!w) break;
      out.push_back(*w);
    }
    return out;
  }

  double selections(std::string_view lane, std::string_view tier) {
    return registry_->Placement.Selections.WithLabelValues({lane, tier}).Value();
  }

  // Drives reservation and refusal expiry. Lookup timeouts do not follow it: the slow aggregator's
  // call times out without any Advance.
  base::FakeClock clock_;
  std::unique_ptr<metrics::Registry> registry_;
  std::function<int(int)> intn_;
  std::vector<std::unique_ptr<servedPlacement>> served_;
  std::vector<std::shared_ptr<LookupClient>> clients_;
};

TEST(RendezvousWeight, PinnedVectors) {
  // The first weight is the larger (9dcf against 9ccf in the middle digits), and
  // WarmWorkersInRendezvousOrder depends on w1 outweighing w2 for this segment.
  EXPECT_EQ(rendezvousWeight("seg", "w1"), 0x06749dcf9664deaaull);
  EXPECT_EQ(rendezvousWeight("seg", "w2"), 0x06749ccf9664dcf7ull);
  // The zero byte keeps the two IDs apart.
  EXPECT_NE(rendezvousWeight("ab", "c"), rendezvousWeight("a", "bc"));
}

TEST(NewSelector, Refusals) {
  struct Case {
    std::vector<std::string> workers;
    base::Duration reservation, timeout;
    std::string message;
  };
  // Messages are compared whole, so rewording one in the selector means changing it here too.
  // Durations of 0 are valid and mean the default; only negative ones are refused.
  const Case kCases[] = {
      {{}, 0s, 0s,
       "placement: incompatible configuration: a selector needs the static worker list - it is the dispatch "
       "universe and the fallback"},
      {{"a", "", "b"}, 0s, 0s, "placement: incompatible configuration: an empty worker identity names nothing"},
      {{"a", "b", "a"}, 0s, 0s, "placement: incompatible configuration: worker \"a\" is listed twice"},
      {{"a"}, -1s, 0s, "placement: incompatible configuration: reservation expiry and lookup timeout must be positive"},
      {{"a"}, 0s, -1s, "placement: incompatible configuration: reservation expiry and lookup timeout must be positive"},
  };
  for (const Case& c : kCases) {
    auto s = NewSelector({}, c.workers, nullptr, c.reservation, c.timeout, 0, nullptr, nullptr);
    ASSERT_FALSE(s) << c.message;
    EXPECT_TRUE(base::Is(s.error(), ErrIncompatibleConfiguration));
    EXPECT_EQ(s.error().Message(), c.message);
  }
  // The list is deliberately unsorted: Workers must give it back in the order passed in. Null
  // clock, draw function and registry are accepted as well.
  auto ok = NewSelector({}, {"b", "a"}, nullptr, 0s, 0s, 0, nullptr, nullptr);
  ASSERT_OK(ok);
  EXPECT_EQ((*ok)->Workers(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(SelectorTest, WithoutAggregatorsTwoDistinctRandomWorkersLead) {
  std::deque<int> draws;
  std::vector<int> bounds;
  // Hands out the scripted draws and records the bound of each. Building an order uses two draws,
  // so draws must hold two values before the first Next of a unit; front on an empty deque is
  // undefined behaviour.
  intn_ = [&](int n) {
    bounds.push_back(n);
    const int v = draws.front();
    draws.pop_front();
    return v;
  };
  auto s = Make({"w0", "w1", "w2", "w3"});
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> ids = {"s1", "s2"};

  struct Case {
    int i, j;
    std::vector<std::string> order;
  };
  // The first draw i picks from four workers and the second, j, from the remaining three. For {3,
  // 2}, j is below i and stays, giving w3 then w2; for {0, 0}, j moves up to 1, giving w0 then w1.
  // The undrawn workers follow in static order.
  const Case kCases[] = {
      {2, 0, {"w2", "w0", "w1", "w3"}},
      {2, 2, {"w2", "w3", "w0", "w1"}},  // j at or past i moves up by one
      {0, 0, {"w0", "w1", "w2", "w3"}},
      {3, 2, {"w3", "w2", "w0", "w1"}},
  };
  for (const Case& c : kCases) {
    draws = {c.i, c.j};
    bounds.clear();
    // A fresh plan per case; the reservations of earlier cases have lapsed.
    clock_.Advance(2s);
    // Unit makes no draw; the order is fixed, and both draws are used, at the first Next inside
    // Take.
    Assignment a = s->Plan(base::Background(), ids, v1::INTERACTIVE).Unit("s1");
    EXPECT_EQ(Take(a, 4), c.order);
    // Two draws for four answers show that the order is built once and then only walked.
    EXPECT_EQ(bounds, (std::vector<int>{4, 3}));
  }
  // Four cases of four answers each.
  EXPECT_EQ(s->Counters().ObliviousSelections, 16u);
  EXPECT_EQ(selections("interactive", "oblivious"), 16);

  // The less refused, then the less reserved, of the two goes first.
  clock_.Advance(2s);
  PlanPlacement plan = s->Plan(base::Background(), ids, v1::INTERACTIVE);
  // i = 1 gives w1 and j = 0 gives w0. Neither is reserved or refused, so the drawn order stands.
  draws = {1, 0};
  Assignment first = plan.Unit("s1");
  EXPECT_EQ(first.Next(), "w1");  // w1 now holds one reservation
  // The same pair is drawn, but w1 now carries a reservation and w0 none, so w0 moves ahead.
  draws = {1, 0};
  Assignment second = plan.Unit("s2");
  EXPECT_EQ(second.Next(), "w0");
  // The reservation on w0 was made through second, yet first can release it: reservations belong
  // to the selector, by worker and lane, not to the assignment.
  first.Record("w0", kDispatchExhausted);  // w0 refused (and its reservation released)
  draws = {0, 2};                          // w0 and w3: w0 is refused
  Assignment third = plan.Unit("s2");
  // A refused worker is moved back, not removed, so it still comes up when the better choice has
  // been tried.
  EXPECT_EQ(Take(third, 2), (std::vector<std::string>{"w3", "w0"}));
}

TEST_F(SelectorTest, OneStaticWorkerIsAlwaysTheAnswer) {
  auto s = Make({"only"});
  Assignment a = s->Plan(base::Background(), std::vector<std::string>{"s"}, v1::STREAMING).Unit("s");
  EXPECT_EQ(Take(a, 3), (std::vector<std::string>{"only", "only", "only"}));
  // A default-constructed assignment has no selector, and Next must answer nothing rather than
  // reach through the null pointer.
  Assignment none;
  EXPECT_EQ(none.Next(), std::nullopt);
}

TEST_F(SelectorTest, NextAlternatesOverTwoWorkersAndReservesEachTime) {
  // Both draws being 0 makes the pair a, b each time: i = 0 is a, and j = 0 moves up to 1, which
  // is b.
  intn_ = [](int) { return 0; };
  auto s = Make({"a", "b"});
  PlanPlacement plan = s->Plan(base::Background(), std::vector<std::string>{"s"}, v1::INTERACTIVE);
  Assignment a = plan.Unit("s");
  // The order stays as fixed at the first Next: a's growing reservations do not reshuffle this
  // unit, only units ordered later.
  EXPECT_EQ(Take(a, 5), (std::vector<std::string>{"a", "b", "a", "b", "a"}));
  // a holds 3 reservations and b 2: a new unit drawing (a, b) puts b first.
  Assignment b = plan.Unit("s");
  EXPECT_EQ(b.Next(), "b");
  EXPECT_EQ(s->Counters().ObliviousSelections, 6u);
}

TEST_F(SelectorTest, LookupsAreChunked) {
  auto agg = Serve([](const base::Context&, const v1::PlacementLookupRequest& req, int) {
    return Everyone(req, "w1", true);
  });
  // The three chunks go one after another within one lookup timeout: a
  // long one, as Make gives (a loaded machine, ThreadSanitizer).
  auto s = NewSelector(clients_, {"w1", "w2"}, &clock_, 0s, 30s, 7, nullptr, registry_.get());
  ASSERT_OK(s);
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; i++) ids.push_back(base::Sprintf("s%04d", i));
  ids.push_back("");       // dropped
  ids.push_back("s0001");  // repeated: dropped
  PlanPlacement plan = (*s)->Plan(base::Background(), ids, v1::INTERACTIVE);
  // 2502 IDs go in and 2500 remain after the empty and the repeated one are dropped: 1024 + 1024 +
  // 452.
  EXPECT_EQ(agg->sizes(), (std::vector<int>{1024, 1024, 452}));
  EXPECT_EQ(agg->bounds(), (std::vector<uint32_t>{7, 7, 7}));
  EXPECT_EQ(plan.segments().size(), 2500u);
  EXPECT_EQ((*s)->Counters().LookupFailures, 0u);
  // The metric counts answered chunks, not plans, hence 3 for a single Plan.
  EXPECT_EQ(registry_->Placement.Lookups.WithLabelValues({"success"}).Value(), 3);
}

TEST_F(SelectorTest, AFailedChunkKeepsTheEarlierAnswers) {
  auto agg = Serve([](const base::Context&, const v1::PlacementLookupRequest& req,
                      int call) -> base::Result<v1::PlacementSnapshot> {
    // Call 1 is the second chunk, s1024 to s2047. Its failure also ends the asking, so s2048
    // onwards gets no answer either.
    if (call == 1) return base::Err(base::StatusErr(base::StatusCode::kUnavailable, "aggregator restarting"));
    return Everyone(req, "w1", true);
  });
  auto s = Make({"w1", "w2"});
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; i++) ids.push_back(base::Sprintf("s%04d", i));
  PlanPlacement plan = s->Plan(base::Background(), ids, v1::INTERACTIVE);
  EXPECT_EQ(agg->sizes(), (std::vector<int>{1024, 1024}));  // no third chunk
  EXPECT_EQ(s->Counters().LookupFailures, 1u);
  EXPECT_EQ(registry_->Placement.Lookups.WithLabelValues({"error"}).Value(), 1);

  Assignment early = plan.Unit("s0000");
  EXPECT_EQ(early.Next(), "w1");
  // s2000 lies in the failed chunk, so it has no candidates and falls back to the oblivious order,
  // while s0000 from the first chunk still finds w1 warm.
  Assignment late = plan.Unit("s2000");
  late.Next();
  const SelectorCounters c = s->Counters();
  EXPECT_EQ(c.WarmSelections, 1u);
  EXPECT_EQ(c.ObliviousSelections, 1u);
}

TEST_F(SelectorTest, ASlowAggregatorCostsOnlyItsAnswer) {
  // The slow aggregator answers its first lookup (which opens both
  // connections), then holds every later one until the caller's deadline
  // ends the call.
  Serve([](const base::Context& ctx, const v1::PlacementLookupRequest& req,
           int call) -> base::Result<v1::PlacementSnapshot> {
    if (call == 0) return Everyone(req, "w1", false);
    (void)ctx.Done().Wait(base::Background());
    return base::Err(ctx.Err());
  });
  v1::PlacementSnapshot snap;
  Candidate(snap, "w2", "s", true, 1);
  ServeFixed(snap);
  // The second plan waits out this timeout in real time. It has to be long enough for the first
  // plan's answers, which also open the connections, and short enough to keep the test quick.
  auto s = Make({"w1", "w2"}, 2s);
  (void)s->Plan(base::Background(), std::vector<std::string>{"s"}, v1::INTERACTIVE);
  ASSERT_EQ(s->Counters().LookupFailures, 0u);

  PlanPlacement plan = s->Plan(base::Background(), std::vector<std::string>{"s"}, v1::INTERACTIVE);
  EXPECT_EQ(s->Counters().LookupFailures, 1u);
  EXPECT_EQ(registry_->Placement.Lookups.WithLabelValues({"canceled"}).Value(), 1);
  // Two successes from the first plan and one from the second, where only the fast aggregator
  // answered.
  EXPECT_EQ(registry_->Placement.Lookups.WithLabelValues({"success"}).Value(), 3);
  Assignment a = plan.Unit("s");
  // w2 leads as the warm worker of the answer that arrived. w1's answer was lost, so it follows
  // only as the rest of the static list.
  EXPECT_EQ(Take(a, 2), (std::vector<std::string>{"w2", "w1"}));
}

// Whether e is set within 30 s.
bool setWithin(base::Event& e) {
  auto [wait, cancel] = base::WithTimeout(base::Background(), 30s);
  // Wait yields an error if the context ends first, so a false result means the event was set in
  // time.
  const bool set = !e.Wait(wait);
  cancel();
  return set;
}

// Begin sends every aggregator's lookup before it returns: both are
// answered before Finish is called. A placement dropped unfinished cancels
// the lookup still open and counts no failure.
TEST_F(SelectorTest, BeginAsksAtOnceAndADroppedPlacementCancelsItsLookups) {
  base::Event bothAsked;
  // Atomic because the two aggregators' handlers can run at the same time on different threads;
  // whichever comes second sets the event.
  std::atomic<int> asked{0};
  auto answered = [&](const v1::PlacementLookupRequest& req, const std::string& worker) {
    if (++asked == 2) bothAsked.Set();
    return Everyone(req, worker, true);
  };
  Serve([&](const base::Context&, const v1::PlacementLookupRequest& req, int) { return answered(req, "w1"); });
  Serve([&](const base::Context&, const v1::PlacementLookupRequest& req, int) { return answered(req, "w2"); });
  auto s = Make({"w1", "w2", "w3"});
  auto pending = s->Begin(base::Background(), std::vector<std::string>{"s", "", "s", "t"});
  EXPECT_EQ(pending->Segments(), (std::vector<std::string>{"s", "t"}));
  ASSERT_TRUE(setWithin(bothAsked));
  PlanPlacement plan = pending->Finish(v1::INTERACTIVE);
  Assignment a = plan.Unit("t");
  std::vector<std::string> got = Take(a, 3);
  // Only the two warm workers are sorted, as their rendezvous order for "t" is not what is tested.
  // w3 stays in place, so the comparison still proves it came last.
  std::sort(got.begin(), got.end() - 1);
  EXPECT_EQ(got, (std::vector<std::string>{"w1", "w2", "w3"}));

  // A lookup held until its call ends: dropping the placement ends it.
  base::Event held, ended;
  Serve([&](const base::Context& ctx, const v1::PlacementLookupRequest&, int) -> base::Result<v1::PlacementSnapshot> {
    held.Set();
    (void)ctx.Done().Wait(base::Background());
    ended.Set();
    return base::Err(ctx.Err());
  });
  // Uses only the client added last, so the lookup that never answers by itself is the only one
  // under way.
  auto made = NewSelector({clients_.back()}, {"w1"}, &clock_, 0s, 30s, 0, intn_, registry_.get());
  ASSERT_OK(made);
  std::shared_ptr<Selector> slow = *made;
  auto dropped = slow->Begin(base::Background(), std::vector<std::string>{"s"});
  ASSERT_TRUE(setWithin(held));
  dropped.reset();
  EXPECT_TRUE(setWithin(ended));
  // An abandoned lookup is not a failed one, although its handler returned an error.
  EXPECT_EQ(slow->Counters().LookupFailures, 0u);
}

TEST_F(SelectorTest, FoldingTwoAggregators) {
  struct Case {
    std::string name;
    uint64_t seq1;
    bool warm1;
    std::string inc2;
    uint64_t seq2;
    int64_t observed2;
    bool warm2;
    bool wantWarm;
  };
  // The first aggregator always reports boot-1 with stamp 1000. Within one incarnation the
  // sequence decides and the stamp does not: sequence 8 with stamp 0 beats 7 with 1000. Across
  // incarnations sequences cannot be compared, so the stamp decides: sequence 1 at 2000 beats 9 at
  // 1000, and an equal stamp keeps the answer already held.
  const Case kCases[] = {
      {"equal sequences, warm wins", 3, false, "boot-1", 3, 0, true, true},
      {"equal sequences, held warm stays", 3, true, "boot-1", 3, 0, false, true},
      {"higher sequence wins", 7, true, "boot-1", 8, 0, false, false},
      {"lower sequence loses", 8, false, "boot-1", 7, 0, true, false},
      {"other incarnation, later stamp wins", 9, false, "boot-2", 1, 2000, true, true},
      {"other incarnation, same stamp loses", 9, false, "boot-2", 1, 1000, true, false},
  };
  for (const Case& c : kCases) {
    served_.clear();
    clients_.clear();
    // Each aggregator keeps its copy of the case: its handlers run on
    // threads of their own.
    Serve([c](const base::Context&, const v1::PlacementLookupRequest& req, int) {
      v1::PlacementSnapshot s = Everyone(req, "w", c.warm1, c.seq1);
      s.mutable_candidates(0)->set_observed_unix_millis(1000);
      return s;
    });
    Serve([c](const base::Context&, const v1::PlacementLookupRequest& req, int) {
      v1::PlacementSnapshot s = Everyone(req, "w", c.warm2, c.seq2, c.inc2);
      s.mutable_candidates(0)->set_observed_unix_millis(c.observed2);
      return s;
    });
    auto s = Make({"w", "x"});
    PlanPlacement plan = s->Plan(base::Background(), std::vector<std::string>{"s"}, v1::INTERACTIVE);
    // Both aggregators describe the same worker, so folding must leave one candidate, not two.
    ASSERT_EQ(plan.segments().at("s").size(), 1u) << c.name;
    EXPECT_EQ(plan.segments().at("s")[0].warm, c.wantWarm) << c.name;
  }
}

// A lookup whose thread cannot start is asked on the planning thread: the
// plan still holds every aggregator's answer.
TEST_F(SelectorTest, LookupThreadsThatCannotStartRunInline) {
  for (const char* w : {"a", "b", "c"}) {
    Serve([w = std::string(w)](const base::Context&, const v1::PlacementLookupRequest& req, int) {
      return Everyone(req, w, true);
    });
  }
  auto s = Make({"a", "b", "c"});
  // Makes the next two thread starts of that name fail. The check after Plan that none is pending
  // proves both failures really happened, so the test cannot pass without taking the inline path.
  base::FailThreadStarts(2, "placement lookup");
  PlanPlacement plan = s->Plan(base::Background(), std::vector<std::string>{"s1", "s2"}, v1::INTERACTIVE);
  EXPECT_EQ(base::PendingThreadStartFailures(), 0);
  base::FailThreadStarts(0);
  for (const char* seg : {"s1", "s2"}) {
    std::vector<std::string> workers;
    // Candidates come in no particular order, so the workers are sorted before comparing.
    for (const dispatchCandidate& c : plan.segments().at(seg)) workers.push_back(c.worker);
    std::sort(workers.begin(), workers.end());
    EXPECT_EQ(workers, (std::vector<std::string>{"a", "b", "c"})) << seg;
  }
  EXPECT_EQ(s->Counters().LookupFailures, 0u);
}

TEST_F(SelectorTest, OnlyStaticWorkersAreOffered) {
  v1::PlacementSnapshot snap;
  // Warm and with by far the most slots, this worker would lead the order if the static list were
  // not enforced.
  Candidate(snap, "intruder", "s", true, 64);
  Candidate(snap, "w2", "s", false, 1);
  Candidate(snap, "w1", "", true, 1);  // no segment: skipped
  ServeFixed(snap);
  auto s = Make({"w1", "w2", "w3"});
  PlanPlacement plan = s->Plan(base::Background(), std::vector<std::string>{"s"}, v1::INTERACTIVE);
  Assignment a = plan.Unit("s");
  // w2 is the only usable candidate; w1 and w3 follow in static order, then the sequence wraps
  // round to w2.
  EXPECT_EQ(Take(a, 4), (std::vector<std::string>{"w2", "w1", "w3", "w2"}));
  const SelectorCounters c = s->Counters();
  // The wrapped answer counts again under w2's class: two fill selections for w2, and two
  // oblivious ones for w1 and w3.
  EXPECT_EQ(c.FillSelections, 2u);
  EXPECT_EQ(c.ObliviousSelections, 2u);
  EXPECT_EQ(c.WarmSelections, 0u);
}

TEST_F(SelectorTest, WarmWorkersInRendezvousOrder) {
  // w1 outweighs w2 for "seg"; w2 goes first only with more effective slots.
  struct Case {
    uint32_t w1Slots, w2Slots;
    std::vector<std::string> order;
  };
  // With 2 and 2 slots the heavier weight puts w1 first; with 1 and 2 the extra slot puts w2
  // first; with 5 and 0 both rules favour w1. w3 is not advertised and comes last.
  const Case kCases[] = {{2, 2, {"w1", "w2", "w3"}}, {1, 2, {"w2", "w1", "w3"}}, {5, 0, {"w1", "w2", "w3"}}};
  for (const Case& c : kCases) {
    served_.clear();
    clients_.clear();
    v1::PlacementSnapshot snap;
    Candidate(snap, "w2", "seg", true, c.w2Slots);
    Candidate(snap, "w1", "seg", true, c.w1Slots);
    ServeFixed(snap);
    // w3 is listed first and the snapshot names w2 before w1, so neither input order could produce
    // the expected result by accident. A new selector per case also starts without reservations.
    auto s = Make({"w3", "w2", "w1"});
    Assignment a = s->Plan(base::Background(), std::vector<std::string>{"seg"}, v1::INTERACTIVE).Unit("seg");
    EXPECT_EQ(Take(a, 3), c.order) << c.w1Slots << "/" << c.w2Slots;
    EXPECT_EQ(s->Counters().WarmSelections, 2u);
  }
  // The registry is shared by the three selectors: 3 cases of 2 warm answers, and 3 of 1
  // oblivious, while Counters starts afresh with each selector.
  EXPECT_EQ(selections("interactive", "warm"), 6);
  EXPECT_EQ(selections("interactive", "oblivious"), 3);
}

TEST_F(SelectorTest, ReservationsAndRefusalsShapeTheFillOrder) {
  v1::PlacementSnapshot snap;
  Candidate(snap, "a", "s", false, 4);
  Candidate(snap, "b", "s", false, 2);
  Candidate(snap, "c", "s", false, 1);
  ServeFixed(snap);
  auto s = Make({"a", "b", "c"});
  PlanPlacement plan = s->Plan(base::Background(), std::vector<std::string>{"s"}, v1::INTERACTIVE);
  // Makes a new unit each time, so the order is worked out again from the current reservations and
  // refusals. The reservation outlives the temporary assignment.
  auto first = [&] { return plan.Unit("s").Next().value_or(""); };

  EXPECT_EQ(first(), "a");  // 4 against 2 and 1
  EXPECT_EQ(first(), "a");  // 3
  EXPECT_EQ(first(), "a");  // 2 against 2: by ID
  EXPECT_EQ(first(), "b");  // a has 4 free and 3 reservations: 1 against 2

  // An exhausted a releases its newest reservation but is refused for 1 s.
  Assignment probe = plan.Unit("s");
  // This unit never called Next; Record still takes one of the three reservations off a, leaving
  // two.
  probe.Record("a", kDispatchExhausted);
  EXPECT_EQ(s->Counters().ExhaustedAdvances, 1u);
  EXPECT_EQ(registry_->Placement.Advances.WithLabelValues({"interactive", "exhausted"}).Value(), 1);
  EXPECT_EQ(first(), "b");  // a 0 (refused), b 2-1, c 1: by ID
  clock_.Advance(999ms);
  EXPECT_EQ(first(), "c");  // a still refused (else 4-2), b 2-2
  clock_.Advance(1ms);
  // Exactly 1 s after being made, the refusal and the reservations from the start count as lapsed.
  // Only c's, made at 999 ms, remains, so it is 4 for a against 2 for b and 0 for c.
  EXPECT_EQ(first(), "a");  // the refusal and the first reservations have lapsed

  // An unreachable worker counts as such.
  probe.Record("b", kDispatchUnreachable);
  // 9 names no outcome; any value other than no blame and exhausted must count as unreachable.
  probe.Record("b", static_cast<DispatchOutcome>(9));
  EXPECT_EQ(s->Counters().UnreachableAdvances, 2u);
  EXPECT_EQ(registry_->Placement.Advances.WithLabelValues({"interactive", "unreachable"}).Value(), 2);
}

TEST_F(SelectorTest, RecordWithoutBlameChangesNothing) {
  v1::PlacementSnapshot snap;
  Candidate(snap, "a", "s", false, 2);
  Candidate(snap, "b", "s", false, 1);
  ServeFixed(snap);
  auto s = Make({"a", "b"});
  PlanPlacement plan = s->Plan(base::Background(), std::vector<std::string>{"s"}, v1::INTERACTIVE);
  Assignment a = plan.Unit("s");
  ASSERT_EQ(a.Next(), "a");
  a.Record("a", kDispatchNoBlame);
  // An empty worker is ignored even with a blaming outcome, so no advance is counted.
  a.Record("", kDispatchUnreachable);
  const SelectorCounters c = s->Counters();
  EXPECT_EQ(c.ExhaustedAdvances + c.UnreachableAdvances, 0u);
  // a keeps its reservation (2-1 against 1: tie, by ID) and is not refused.
  EXPECT_EQ(plan.Unit("s").Next(), "a");
}

TEST_F(SelectorTest, AdvertisedWorkersThroughARealAggregator) {
  auto agg = New("agg", &clock_, 0s, 0s, 0s, 0, nullptr);
  ASSERT_OK(agg);
  served_.push_back(std::make_unique<servedPlacement>(*agg));
  clients_.push_back(NewLookupClient(served_.back()->stub()));
  for (const auto& [node, slots] : std::vector<std::pair<std::string, uint32_t>>{{"w1", 1}, {"w2", 3}, {"rogue", 9}}) {
    v1::WorkerAdvertisement ad;
    ad.set_node_id(node);
    ad.set_boot_incarnation("boot-" + node);
    ad.set_sequence(1);
    ad.set_free_slots(slots);
    v1::LaneSlots* l = ad.add_lane_slots();
    l->set_lane(v1::INTERACTIVE);
    l->set_free_slots(slots);
    // Only w1 advertises a cache summary, which is what makes it warm for hot-seg. rogue offers
    // the most slots but is not on the static list.
    if (node == "w1") {
      auto f = NewFilterFor(1, 0.01);
      ASSERT_OK(f);
      (*f)->AddResident("hot-seg", "");
      *ad.mutable_cache_summary() = (*f)->Summary(1, 0s);
    }
    ASSERT_OK((*agg)->View()->Register(ad));
  }
  auto s = Make({"w1", "w2", "w3"});
  PlanPlacement plan = s->Plan(base::Background(), std::vector<std::string>{"hot-seg", "cold-seg"}, v1::INTERACTIVE);
  Assignment hot = plan.Unit("hot-seg");
  // w1 leads with 1 slot against w2's 3, because warm workers come before fill workers whatever
  // their capacity.
  EXPECT_EQ(Take(hot, 3), (std::vector<std::string>{"w1", "w2", "w3"}));
  Assignment cold = plan.Unit("cold-seg");
  // No worker is warm here. After the hot unit's reservations w2 has 3-1 = 2 slots and w1 has 1-1
  // = 0; w1 still precedes w3, which never advertised.
  EXPECT_EQ(Take(cold, 3), (std::vector<std::string>{"w2", "w1", "w3"}));
  const SelectorCounters c = s->Counters();
  EXPECT_EQ(c.WarmSelections, 1u);
  // w2 for the hot segment, then w2 and w1 for the cold one. The two oblivious selections are w3,
  // once per unit.
  EXPECT_EQ(c.FillSelections, 3u);
  EXPECT_EQ(c.ObliviousSelections, 2u);
}

}  // namespace
}  // namespace quorvantis::placement
