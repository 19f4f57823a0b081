#include "internal/placement/view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "internal/metrics/metrics.h"
#include "base/status.h"
#include "internal/placement/aggregator.h"
#include "internal/placement/errors.h"
#include "test/testing.h"

namespace quorvantis::placement {
namespace {

using namespace std::chrono_literals;

v1::WorkerAdvertisement Ad(const std::string& node, const std::string& incarnation, uint64_t sequence,
                           uint32_t freeSlots = 1, int64_t observedMillis = 1000) {
  v1::WorkerAdvertisement a;
  a.set_node_id(node);
  a.set_boot_incarnation(incarnation);
  a.set_sequence(sequence);
  a.set_free_slots(freeSlots);
  a.set_observed_unix_millis(observedMillis);
  return a;
}

// A summary whose filter holds the given segments.
v1::CacheMembershipSummary SummaryOf(uint64_t epoch, std::initializer_list<std::string> segments,
                                     std::vector<std::string> hottest = {}) {
  auto f = NewFilterFor(static_cast<int64_t>(segments.size()), 0.01);
  EXPECT_TRUE(f);
  for (const std::string& s : segments) (*f)->AddResident(s, "");
  return (*f)->Summary(epoch, 0s, hottest);
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = metrics::New("aggregator");
    ASSERT_OK(reg);
    registry_ = std::make_unique<metrics::Registry>(std::move(*reg));
    auto v = NewView(&clock_, 0s, 0s, 0s, 0, registry_.get());
    ASSERT_OK(v);
    view_ = *v;
  }

  double advertisements(std::string_view outcome) {
    return registry_->Placement.Advertisements.WithLabelValues({outcome}).Value();
  }
  double candidates(std::string_view tier) { return registry_->Placement.Candidates.WithLabelValues({tier}).Value(); }

  v1::PlacementSnapshot LookupOf(std::vector<std::string> ids, uint32_t bound = 0) {
    v1::PlacementLookupRequest req;
    for (auto& id : ids) req.add_segment_ids(id);
    req.set_maximum_candidates(bound);
    auto r = view_->Lookup(req);
    EXPECT_OK(r);
    return r ? *r : v1::PlacementSnapshot();
  }
  // The (node, cache likely) pairs of one segment, in answer order.
  static std::vector<std::pair<std::string, bool>> For(const v1::PlacementSnapshot& s, const std::string& segment) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& c : s.candidates()) {
      if (c.segment_id() == segment) out.emplace_back(c.node_id(), c.cache_likely());
    }
    return out;
  }

  base::FakeClock clock_;
  std::unique_ptr<metrics::Registry> registry_;
  std::shared_ptr<View> view_;
};

TEST(NewView, Configuration) {
  struct Case {
    base::Duration adv, cache, max;
    int bound;
    std::string message;  // empty: accepted
  };
  const Case kCases[] = {
      {0s, 0s, 0s, 0, ""},
      {0s, 0s, 0s, 64, ""},
      {0s, 0s, 0s, 1, ""},
      {0s, 0s, 0s, 65, "placement: incompatible configuration: candidate bound 65 is outside [1,64]"},
      {0s, 0s, 0s, -1, "placement: incompatible configuration: candidate bound -1 is outside [1,64]"},
      {-1s, 0s, 0s, 0, "placement: incompatible configuration: expiries must be positive durations"},
      {0s, -1s, 0s, 0, "placement: incompatible configuration: expiries must be positive durations"},
      {0s, 0s, -1s, 0, "placement: incompatible configuration: expiries must be positive durations"},
      {0s, 400s, 0s, 0,
       "placement: incompatible configuration: a default expiry above the 5m0s cap would be capped away"},
      {10s, 0s, 60s, 0,
       "placement: incompatible configuration: a default expiry above the 1m0s cap would be capped away"},
  };
  for (const Case& c : kCases) {
    auto v = NewView(nullptr, c.adv, c.cache, c.max, c.bound, nullptr);
    if (c.message.empty()) {
      EXPECT_OK(v);
      continue;
    }
    ASSERT_FALSE(v) << c.message;
    EXPECT_TRUE(base::Is(v.error(), ErrIncompatibleConfiguration));
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

TEST_F(ViewTest, AdvertisementExpiry) {
  struct Case {
    uint64_t statedMillis;
    base::Duration lives;
  };
  const Case kCases[] = {
      {0, 5s},
      {2500, 2500ms},
      {600000, 300s},
      {uint64_t{1} << 62, 300s},  // overflows as nanoseconds
      {~uint64_t{0}, 300s},
      {18446744073710, 300s},  // wraps to a small positive count of nanoseconds
  };
  int i = 0;
  for (const Case& c : kCases) {
    v1::WorkerAdvertisement a = Ad(base::Sprintf("w%d", i++), "boot-1", 1);
    a.set_expiry_milliseconds(c.statedMillis);
    ASSERT_OK(view_->Register(a));
    clock_.Advance(c.lives - 1ms);
    EXPECT_EQ(view_->Sweep(), 0) << c.statedMillis;
    clock_.Advance(1ms);
    EXPECT_EQ(view_->Sweep(), 1) << c.statedMillis;
  }
  EXPECT_EQ(advertisements("expired"), 6);
}

TEST_F(ViewTest, SequencesAndIncarnations) {
  ASSERT_OK(view_->Register(Ad("w", "boot-1", 4, 3)));
  ASSERT_OK(view_->Register(Ad("w", "boot-1", 4, 9)));
  EXPECT_EQ(advertisements("superseded"), 1);
  EXPECT_EQ(LookupOf({"s"}).candidates(0).free_slots(), 3u);  // the first one's data stays

  ASSERT_OK(view_->Register(Ad("w", "boot-1", 5, 7)));
  EXPECT_EQ(advertisements("registered"), 2);
  EXPECT_EQ(LookupOf({"s"}).candidates(0).free_slots(), 7u);

  // A rebooted worker whose stamp is older than the stored one's loses
  // until the stored entry expires.
  ASSERT_OK(view_->Register(Ad("w", "boot-2", 1, 2, 500)));
  EXPECT_EQ(advertisements("superseded"), 2);
  EXPECT_EQ(LookupOf({"s"}).candidates(0).boot_incarnation(), "boot-1");
  clock_.Advance(5s);
  ASSERT_OK(view_->Register(Ad("w", "boot-2", 1, 2, 500)));
  EXPECT_EQ(advertisements("registered"), 3);
  EXPECT_EQ(advertisements("expired"), 1);
  EXPECT_EQ(LookupOf({"s"}).candidates(0).boot_incarnation(), "boot-2");

  // Another incarnation with a later stamp wins at once.
  ASSERT_OK(view_->Register(Ad("w", "boot-3", 1, 2, 501)));
  EXPECT_EQ(LookupOf({"s"}).candidates(0).boot_incarnation(), "boot-3");
  EXPECT_EQ(view_->Tracked(), 1);
}

TEST_F(ViewTest, Refusals) {
  struct Case {
    v1::WorkerAdvertisement ad;
    std::string message;
  };
  v1::WorkerAdvertisement badFilter = Ad("w", "boot-1", 1);
  badFilter.mutable_cache_summary()->set_filter_bits("\x01");
  v1::WorkerAdvertisement badHashes = Ad("w", "boot-1", 1);
  badHashes.mutable_cache_summary()->set_filter_hashes(3);
  const Case kCases[] = {
      {Ad("", "boot-1", 1), "placement: invalid worker advertisement: an advertisement carries the node it speaks for"},
      {Ad("w", "", 1), "placement: invalid worker advertisement: worker \"w\" states no boot incarnation"},
      {badFilter,
       "placement: invalid worker advertisement: worker \"w\": placement: invalid cache membership summary: hash "
       "count 0 is outside [1,32]"},
      {badHashes,
       "placement: invalid worker advertisement: worker \"w\": placement: invalid cache membership summary: the "
       "filter carries no bits"},
  };
  for (const Case& c : kCases) {
    base::Error err = view_->Register(c.ad);
    ASSERT_TRUE(err) << c.message;
    EXPECT_TRUE(base::Is(err, ErrInvalidWorkerAdvertisement));
    EXPECT_EQ(err.Message(), c.message);
  }
  EXPECT_TRUE(base::Is(view_->Register(badFilter), ErrInvalidCacheMembership));
  EXPECT_EQ(advertisements("rejected"), 3);
  EXPECT_EQ(view_->Tracked(), 0);  // a refusal changes nothing

  struct LookupCase {
    int count;
    int emptyAt;
    std::string message;
  };
  const LookupCase kLookups[] = {
      {0, -1, "placement: invalid placement request: a lookup names at least one segment"},
      {1025, -1, "placement: invalid placement request: 1025 segments exceed the 1024 one snapshot answers"},
      {5, 3, "placement: invalid placement request: segment 3 has no identity"},
  };
  for (const LookupCase& c : kLookups) {
    v1::PlacementLookupRequest req;
    for (int i = 0; i < c.count; i++) req.add_segment_ids(i == c.emptyAt ? "" : base::Sprintf("s%d", i));
    auto r = view_->Lookup(req);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidPlacementRequest));
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// An advertisement is refused as soon as one field states more than a
// worker has, named in the message; the largest sizes are accepted.
TEST_F(ViewTest, OversizedFieldsAreRefused) {
  const std::string name(kMaxAdvertisedNameBytes, 'n');
  const std::string longName(kMaxAdvertisedNameBytes + 1, 'n');
  auto withLanes = [](v1::WorkerAdvertisement a, int n) {
    for (int i = 0; i < n; i++) a.add_lane_slots()->set_lane(v1::INTERACTIVE);
    return a;
  };
  auto withVersions = [](v1::WorkerAdvertisement a, int n) {
    for (int i = 0; i < n; i++) a.add_format_versions(1);
    return a;
  };
  auto withHottest = [](v1::WorkerAdvertisement a, int n, size_t bytes, int longAt) {
    for (int i = 0; i < n; i++) {
      std::string id = base::Sprintf("%032d", i).substr(0, kMaxHottestIDBytes);
      id.resize(i == longAt ? kMaxHottestIDBytes + 1 : bytes, 'x');
      a.mutable_cache_summary()->add_hottest_segment_ids(id);
    }
    return a;
  };
  v1::WorkerAdvertisement zone = Ad("w", "boot-1", 1);
  zone.set_zone(longName);
  struct Case {
    v1::WorkerAdvertisement ad;
    std::string field;  // empty: accepted
  };
  const Case kCases[] = {
      {Ad(longName, "boot-1", 1), "node_id of 257 bytes exceeds 256"},
      {Ad("w", longName, 1), "worker \"w\": boot_incarnation of 257 bytes exceeds 256"},
      {zone, "worker \"w\": zone of 257 bytes exceeds 256"},
      {withLanes(Ad("w", "boot-1", 1), 3), "worker \"w\": 3 lane_slots exceed 2"},
      {withLanes(Ad("w", "boot-1", 1), 400000), "worker \"w\": 400000 lane_slots exceed 2"},
      {withVersions(Ad("w", "boot-1", 1), kMaxFormatVersions + 1), "worker \"w\": 17 format_versions exceed 16"},
      {withHottest(Ad("w", "boot-1", 1), 10, 32, 7),
       "worker \"w\": cache_summary.hottest_segment_ids[7] of 33 bytes exceeds 32"},
      // Beyond the first 256 hottest IDs nothing is read, so nothing is refused.
      {withHottest(Ad("w", "boot-1", 1), 300, 32, 280), ""},
      {withVersions(withLanes(Ad(name, name, 1), 2), kMaxFormatVersions), ""},
  };
  for (const Case& c : kCases) {
    base::Error err = view_->Register(c.ad);
    if (c.field.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.field;
    EXPECT_TRUE(base::Is(err, ErrInvalidWorkerAdvertisement));
    EXPECT_EQ(err.Message(), "placement: invalid worker advertisement: " + c.field);
    EXPECT_EQ(base::CodeOf(rpcError(err)), base::StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(view_->Tracked(), 2);
  EXPECT_EQ(advertisements("rejected"), 7);
}

// The indexes answer as a walk over every entry in answer order would:
// workers with tied and changing free slots, hottest lists, filters,
// expired entries and claims, across random lookups.
TEST_F(ViewTest, IndexedLookupsAnswerAsAFullWalk) {
  std::mt19937 rng(7);
  const int kSegments = 24, kWorkers = 40;
  auto segment = [](int i) { return base::Sprintf("seg%02d", i); };
  struct worker {
    uint32_t freeSlots = 0;
    std::set<std::string> hottest;
    std::vector<std::shared_ptr<Filter>> window;  // the last two epochs' filters
    base::MonoTime expiresAt{}, claimExpiresAt{};
  };
  std::map<std::string, worker> workers;
  uint64_t sequence = 0;
  auto advertise = [&](const std::string& node, bool summary) {
    worker& w = workers[node];
    const base::MonoTime now = clock_.Monotonic();
    // A claim passes to the next entry only while both still live.
    if (w.expiresAt <= now || w.claimExpiresAt <= now) {
      w.hottest.clear();
      w.window.clear();
      w.claimExpiresAt = {};
    }
    w.freeSlots = rng() % 4;
    v1::WorkerAdvertisement ad = Ad(node, "boot-1", ++sequence, w.freeSlots);
    const uint64_t lives = 1000 + rng() % 3000;
    ad.set_expiry_milliseconds(lives);
    w.expiresAt = clock_.Monotonic() + std::chrono::milliseconds(lives);
    if (summary) {
      w.hottest.clear();
      std::vector<std::string> hottest;
      for (int i = 0; i < kSegments; i++) {
        if (rng() % 5 == 0) hottest.push_back(segment(i)), w.hottest.insert(segment(i));
      }
      std::shared_ptr<Filter> filter;
      if (rng() % 2 == 0) {
        // Of three sizes, so that lookups probe filters of several sizes;
        // sparse enough that no test ID is a false positive by chance.
        const int64_t sizes[] = {4096, 4104, 8192};
        auto f = NewFilter(sizes[rng() % 3], 3 + static_cast<int>(rng() % 3));
        ASSERT_OK(f);
        for (int i = 0; i < kSegments; i++) {
          if (rng() % 6 == 0) (*f)->AddResident(segment(i), "");
        }
        filter = *f;
        w.window.push_back(filter);
        if (w.window.size() > 2) w.window.erase(w.window.begin());
      }
      const auto claimLives = std::chrono::milliseconds(500 + rng() % 4000);
      *ad.mutable_cache_summary() =
          filter != nullptr ? filter->Summary(sequence, claimLives, hottest) : Filter().Summary(sequence, claimLives, hottest);
      w.claimExpiresAt = now + claimLives;
    }
    ASSERT_OK(view_->Register(ad));
  };
  for (int i = 0; i < kWorkers; i++) advertise(base::Sprintf("w%02d", i), true);

  for (int round = 0; round < 30; round++) {
    for (int k = 0; k < 10; k++) advertise(base::Sprintf("w%02d", static_cast<int>(rng() % kWorkers)), rng() % 3 == 0);
    clock_.Advance(std::chrono::milliseconds(rng() % 400));
    const base::MonoTime now = clock_.Monotonic();

    std::vector<std::string> ids;
    // Mostly a few IDs; now and then more than a small lookup's, repeats
    // among them.
    const int n = 1 + static_cast<int>(round % 4 == 3 ? rng() % 40 : rng() % 6);
    for (int i = 0; i < n; i++) ids.push_back(segment(static_cast<int>(rng() % kSegments)));
    const uint32_t bound = 1 + rng() % 10;
    v1::PlacementSnapshot got = LookupOf(ids, bound);

    std::vector<std::pair<std::string, const worker*>> order;
    for (const auto& [node, w] : workers) {
      if (w.expiresAt > now) order.emplace_back(node, &w);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.second->freeSlots != b.second->freeSlots) return a.second->freeSlots > b.second->freeSlots;
      return a.first < b.first;
    });
    ASSERT_EQ(got.complete(), !order.empty());
    const size_t limit = std::min<size_t>(bound, 8192 / ids.size());
    std::vector<std::pair<std::string, bool>> want;
    for (const std::string& id : ids) {
      size_t likely = 0;
      std::vector<std::string> fillers;
      for (const auto& [node, w] : order) {
        const bool claims = w->claimExpiresAt > now &&
                            (w->hottest.contains(id) || std::any_of(w->window.begin(), w->window.end(), [&](const auto& f) {
                               return f->Contains(Key{id, ""});
                             }));
        if (claims && likely < limit) {
          want.emplace_back(node, true);
          likely++;
        } else if (!claims && fillers.size() < limit) {
          fillers.push_back(node);
        }
      }
      for (size_t k = 0; k < std::min(limit - likely, fillers.size()); k++) want.emplace_back(fillers[k], false);
    }
    std::vector<std::pair<std::string, bool>> answered;
    for (const auto& c : got.candidates()) answered.emplace_back(c.node_id(), c.cache_likely());
    ASSERT_EQ(answered, want) << "round " << round;
  }
}

TEST_F(ViewTest, OrderAndFillers) {
  v1::PlacementSnapshot empty = LookupOf({"s"});
  EXPECT_FALSE(empty.complete());
  EXPECT_EQ(empty.candidates_size(), 0);
  EXPECT_EQ(empty.observed_unix_millis(), 1'700'000'000'000);

  // One worker that claims nothing is every segment's filler.
  v1::WorkerAdvertisement b = Ad("b", "boot-b", 1, 3);
  auto* lane = b.add_lane_slots();
  lane->set_lane(v1::INTERACTIVE);
  lane->set_free_slots(2);
  ASSERT_OK(view_->Register(b));
  v1::PlacementSnapshot one = LookupOf({"s", "t"});
  EXPECT_TRUE(one.complete());
  EXPECT_EQ(For(one, "s"), (std::vector<std::pair<std::string, bool>>{{"b", false}}));
  EXPECT_EQ(For(one, "t"), (std::vector<std::pair<std::string, bool>>{{"b", false}}));
  const v1::PlacementCandidate& c = one.candidates(0);
  EXPECT_EQ(c.boot_incarnation(), "boot-b");
  EXPECT_EQ(c.sequence(), 1u);
  EXPECT_EQ(c.observed_unix_millis(), 1000);
  ASSERT_EQ(c.free_lane_slots_size(), 1);
  EXPECT_EQ(c.free_lane_slots(0).lane(), v1::INTERACTIVE);
  EXPECT_EQ(c.free_lane_slots(0).free_slots(), 2u);

  // b, c and a with 3, 5 and 5 free slots: a, c, b.
  ASSERT_OK(view_->Register(Ad("c", "boot-c", 1, 5)));
  ASSERT_OK(view_->Register(Ad("a", "boot-a", 1, 5)));
  EXPECT_EQ(For(LookupOf({"s"}), "s"),
            (std::vector<std::pair<std::string, bool>>{{"a", false}, {"c", false}, {"b", false}}));

  // A claiming worker goes first, the others fill.
  v1::WorkerAdvertisement warm = Ad("b", "boot-b", 2, 3);
  *warm.mutable_cache_summary() = SummaryOf(1, {"s"});
  ASSERT_OK(view_->Register(warm));
  v1::PlacementSnapshot s = LookupOf({"s", "t"});
  EXPECT_EQ(For(s, "s"), (std::vector<std::pair<std::string, bool>>{{"b", true}, {"a", false}, {"c", false}}));
  EXPECT_EQ(For(s, "t"), (std::vector<std::pair<std::string, bool>>{{"a", false}, {"c", false}, {"b", false}}));
  EXPECT_EQ(candidates("warm"), 1);
  EXPECT_EQ(candidates("fill"), 2 + 3 + 2 + 3);

  // Bound 1: only the claiming worker; no filler once the limit is reached.
  EXPECT_EQ(For(LookupOf({"s"}, 1), "s"), (std::vector<std::pair<std::string, bool>>{{"b", true}}));
}

TEST_F(ViewTest, PerSegmentLimit) {
  for (int i = 0; i < 70; i++) ASSERT_OK(view_->Register(Ad(base::Sprintf("w%02d", i), "boot", 1)));
  struct Case {
    int ids;
    uint32_t bound;
    int perSegment;
  };
  const Case kCases[] = {{1024, 8, 8}, {1024, 64, 8}, {200, 64, 40}, {1, 0, 8}, {1, 64, 64}, {1, 1000, 64}};
  for (const Case& c : kCases) {
    std::vector<std::string> ids;
    for (int i = 0; i < c.ids; i++) ids.push_back(base::Sprintf("s%d", i));
    v1::PlacementSnapshot snap = LookupOf(ids, c.bound);
    EXPECT_EQ(snap.candidates_size(), c.ids * c.perSegment) << c.ids << " ids, bound " << c.bound;
    EXPECT_EQ(For(snap, "s0").size(), static_cast<size_t>(c.perSegment));
  }
}

TEST_F(ViewTest, CacheClaims) {
  // Hottest list and filter both claim.
  v1::WorkerAdvertisement a = Ad("w", "boot-1", 1);
  *a.mutable_cache_summary() = SummaryOf(5, {"f5"}, {"hot", ""});
  ASSERT_OK(view_->Register(a));
  auto likely = [&](const std::string& seg) { return For(LookupOf({seg}), seg).at(0).second; };
  EXPECT_TRUE(likely("f5"));
  EXPECT_TRUE(likely("hot"));
  EXPECT_FALSE(likely("other"));

  // A stale advertisement of the same incarnation with a newer epoch still
  // renews the claim; both epochs' filters count.
  v1::WorkerAdvertisement stale = Ad("w", "boot-1", 1);
  *stale.mutable_cache_summary() = SummaryOf(6, {"f6"});
  ASSERT_OK(view_->Register(stale));
  EXPECT_EQ(advertisements("superseded"), 1);
  EXPECT_TRUE(likely("f5"));
  EXPECT_TRUE(likely("f6"));
  EXPECT_FALSE(likely("hot"));  // the hottest set is the summary's

  // An older epoch changes nothing, not even the hottest set.
  v1::WorkerAdvertisement older = Ad("w", "boot-1", 2);
  *older.mutable_cache_summary() = SummaryOf(4, {"f4"}, {"hot4"});
  ASSERT_OK(view_->Register(older));
  EXPECT_FALSE(likely("f4"));
  EXPECT_FALSE(likely("hot4"));
  EXPECT_TRUE(likely("f6"));

  // A summary without a filter keeps the window and replaces the hottest set.
  v1::WorkerAdvertisement bare = Ad("w", "boot-1", 3);
  bare.mutable_cache_summary()->set_cache_epoch(7);
  bare.mutable_cache_summary()->add_hottest_segment_ids("hot7");
  ASSERT_OK(view_->Register(bare));
  EXPECT_TRUE(likely("hot7"));
  EXPECT_TRUE(likely("f6"));

  // An advertisement without a summary inherits the claim; the claim lapses
  // at its own expiry while the entry lives on.
  for (int i = 0; i < 19; i++) {
    clock_.Advance(4500ms);
    ASSERT_OK(view_->Register(Ad("w", "boot-1", 4 + i)));
  }
  EXPECT_TRUE(likely("f6"));  // 85.5 s after the last summary
  clock_.Advance(4600ms);
  ASSERT_OK(view_->Register(Ad("w", "boot-1", 30)));
  EXPECT_FALSE(likely("f6"));
  EXPECT_FALSE(likely("hot7"));

  // A rebooted worker loses its old claim.
  v1::WorkerAdvertisement again = Ad("w", "boot-1", 31);
  *again.mutable_cache_summary() = SummaryOf(8, {"f8"});
  ASSERT_OK(view_->Register(again));
  EXPECT_TRUE(likely("f8"));
  ASSERT_OK(view_->Register(Ad("w", "boot-2", 1, 1, 2000)));
  EXPECT_FALSE(likely("f8"));
}

// A segment's key hash is remembered across lookups, and the memory starts
// over past its bound: the answers stay those of the worker's filter itself,
// asked afresh, whether nothing is remembered (the first pass), the memory
// starts over midway (every pass over all the IDs, more than it keeps), or
// the IDs asked for were remembered by the pass before (the second pass over
// the first thousand). Every 97th ID is longer than the memory keeps
// (hashed every time).
TEST_F(ViewTest, RememberedHashesAnswerAsTheFilter) {
  constexpr size_t kSegments = 5000;  // above the memory's bound
  std::vector<std::string> ids;
  for (size_t i = 0; i < kSegments; i++) {
    ids.push_back(base::Sprintf("seg-%05d", i) + (i % 97 == 0 ? std::string(300, 'x') : std::string()));
  }
  auto f = NewFilterFor(static_cast<int64_t>(kSegments / 2), 0.01);
  ASSERT_OK(f);
  for (size_t i = 0; i < kSegments; i += 2) (*f)->AddResident(ids[i], "");
  v1::WorkerAdvertisement a = Ad("w", "boot-1", 1);
  *a.mutable_cache_summary() = (*f)->Summary(1, 0s, {});
  ASSERT_OK(view_->Register(a));
  const struct {
    const char* name;
    size_t count;  // the first count IDs, in lookups of at most 1000
  } passes[] = {{"all, nothing remembered", kSegments},
                {"the first thousand", 1000},
                {"the first thousand again, remembered", 1000},
                {"all again", kSegments}};
  for (const auto& pass : passes) {
    size_t likely = 0;
    for (size_t start = 0; start < pass.count; start += 1000) {
      std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(pass.count, start + 1000)));
      const v1::PlacementSnapshot snap = LookupOf(chunk);
      ASSERT_EQ(snap.candidates_size(), static_cast<int>(chunk.size())) << pass.name;
      for (const v1::PlacementCandidate& c : snap.candidates()) {
        EXPECT_EQ(c.cache_likely(), (*f)->Contains(Key{c.segment_id(), ""})) << pass.name << ": " << c.segment_id();
        likely += c.cache_likely() ? 1 : 0;
      }
    }
    EXPECT_GE(likely, pass.count / 2) << pass.name;  // every held segment
  }
}

TEST_F(ViewTest, AgeIsObservedForFoldedAdvertisements) {
  const int64_t nowMillis = 1'700'000'000'000;
  ASSERT_OK(view_->Register(Ad("w", "boot-1", 1, 1, nowMillis - 250)));
  ASSERT_OK(view_->Register(Ad("w", "boot-1", 1, 1, nowMillis - 250)));  // superseded: counted too
  ASSERT_OK(view_->Register(Ad("x", "boot-1", 1, 1, nowMillis + 1000)));  // from the future: not observed
  ASSERT_OK(view_->Register(Ad("y", "boot-1", 1, 1, 0)));                 // no stamp: not observed
  auto families = registry_->Gatherer->Gather();
  ASSERT_OK(families);
  bool found = false;
  for (const auto& f : *families) {
    if (f.Name != "quorvantis_placement_advertisement_age_seconds") continue;
    ASSERT_EQ(f.Metrics.size(), 1u);
    EXPECT_EQ(f.Metrics[0].SampleCount, 2u);
    EXPECT_DOUBLE_EQ(f.Metrics[0].SampleSum, 0.5);
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(ViewTest, ExpiredEntriesLeaveOnTheNextCall) {
  for (int i = 0; i < 10; i++) ASSERT_OK(view_->Register(Ad(base::Sprintf("w%d", i), "boot", 1)));
  clock_.Advance(3s);
  ASSERT_OK(view_->Register(Ad("late", "boot", 1)));
  EXPECT_EQ(view_->Tracked(), 11);
  clock_.Advance(2s);
  EXPECT_EQ(view_->Tracked(), 11);  // nothing runs by timer
  v1::PlacementSnapshot s = LookupOf({"s"});
  EXPECT_EQ(view_->Tracked(), 1);
  EXPECT_EQ(For(s, "s"), (std::vector<std::pair<std::string, bool>>{{"late", false}}));
  EXPECT_EQ(advertisements("expired"), 10);
}

// Lookups share the view with each other and with advertisements that
// replace every worker's claim meanwhile. Each summary's filter holds
// "common", so every answer names every worker for it as likely, whichever
// claims the lookup's probing saw; and the advertisements go through while
// lookups loop.
TEST_F(ViewTest, LookupsBesideAdvertisementsThatReplaceClaims) {
  constexpr int kWorkers = 16, kLookers = 3;
  auto advertise = [&](int w, uint64_t epoch) {
    v1::WorkerAdvertisement a = Ad(base::Sprintf("w%02d", w), "boot", epoch, static_cast<uint32_t>(w % 3));
    *a.mutable_cache_summary() = SummaryOf(epoch, {"common", base::Sprintf("only-%d", epoch)});
    return view_->Register(a);
  };
  for (int w = 0; w < kWorkers; w++) ASSERT_OK(advertise(w, 1));

  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0}, wrong{0};
  std::vector<std::jthread> lookers;
  for (int t = 0; t < kLookers; t++) {
    lookers.emplace_back([&] {
      v1::PlacementLookupRequest req;
      req.add_segment_ids("common");
      for (int i = 0; i < 200; i++) req.add_segment_ids(base::Sprintf("other-%d", i));
      req.set_maximum_candidates(kWorkers);
      while (!stop.load()) {
        base::Result<v1::PlacementSnapshot> snap = view_->Lookup(req);
        int named = 0, likely = 0;
        for (const v1::PlacementCandidate& c : snap ? snap->candidates() : v1::PlacementSnapshot().candidates()) {
          if (c.segment_id() != "common") continue;
          named++;
          likely += c.cache_likely() ? 1 : 0;
        }
        if (named != kWorkers || likely != kWorkers) wrong++;
        lookups++;
      }
    });
  }
  ASSERT_TRUE(qvtest::Eventually([&] { return lookups.load() > 0; }));
  for (uint64_t epoch = 2; epoch <= 100; epoch++) {
    for (int w = 0; w < kWorkers; w++) ASSERT_OK(advertise(w, epoch));
  }
  const int before = lookups.load();
  EXPECT_TRUE(qvtest::Eventually([&] { return lookups.load() > before + kLookers; }));
  stop = true;
  lookers.clear();
  EXPECT_EQ(wrong.load(), 0) << "of " << lookups.load() << " lookups";
  EXPECT_TRUE(For(LookupOf({"only-100"}), "only-100").at(0).second);
}

// The view holds at most its bound of entries and of filter bytes: beyond
// either, the entry stored or refreshed longest ago is forgotten, never the
// one just stored.
TEST(ViewBounds, OldestRefreshedEntryGoes) {
  base::FakeClock clock;
  const v1::CacheMembershipSummary one = SummaryOf(1, {"s"});
  const int64_t filterBytes = static_cast<int64_t>(one.filter_bits().size());
  ASSERT_GT(filterBytes, 0);
  auto nodes = [](View& v) {
    v1::PlacementLookupRequest req;
    req.add_segment_ids("s");
    req.set_maximum_candidates(64);
    auto snap = v.Lookup(req);
    EXPECT_OK(snap);
    std::vector<std::string> out;
    if (snap) {
      for (const auto& c : snap->candidates()) out.push_back(c.node_id() + (c.cache_likely() ? "+" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    SCOPED_TRACE("entries");
    auto v = NewView(&clock, 0s, 0s, 0s, 0, nullptr, ViewBounds{3, 0});
    ASSERT_OK(v);
    for (const char* n : {"a", "b", "c"}) ASSERT_OK((*v)->Register(Ad(n, "boot-1", 1)));
    ASSERT_OK((*v)->Register(Ad("a", "boot-1", 2)));  // a is refreshed: b is now the oldest
    ASSERT_OK((*v)->Register(Ad("d", "boot-1", 1)));
    EXPECT_EQ((*v)->Tracked(), 3);
    EXPECT_EQ(nodes(**v), (std::vector<std::string>{"a", "c", "d"}));
  }
  {
    SCOPED_TRACE("bytes");
    // Every byte kept counts: filters, hottest lists, names.
    auto probe = NewView(&clock, 0s, 0s, 0s, 0, nullptr);
    ASSERT_OK(probe);
    v1::WorkerAdvertisement probeAd = Ad("a", "boot-1", 1);
    *probeAd.mutable_cache_summary() = one;
    ASSERT_OK((*probe)->Register(probeAd));
    const int64_t withFilter = (*probe)->Bytes();
    ASSERT_OK((*probe)->Register(Ad("b", "boot-1", 1)));
    const int64_t without = (*probe)->Bytes() - withFilter;
    EXPECT_GT(withFilter, without + filterBytes - 1);

    auto v = NewView(&clock, 0s, 0s, 0s, 0, nullptr, ViewBounds{0, 2 * withFilter + without});
    ASSERT_OK(v);
    for (const char* n : {"a", "b", "c"}) {
      v1::WorkerAdvertisement ad = Ad(n, "boot-1", 1);
      *ad.mutable_cache_summary() = one;
      ASSERT_OK((*v)->Register(ad));
    }
    EXPECT_EQ(nodes(**v), (std::vector<std::string>{"b+", "c+"}));
    ASSERT_OK((*v)->Register(Ad("d", "boot-1", 1)));  // fits beside b and c
    EXPECT_EQ(nodes(**v), (std::vector<std::string>{"b+", "c+", "d"}));
    EXPECT_LE((*v)->Bytes(), 2 * withFilter + without);
    // One entry alone above the bound: everything older goes, it stays.
    auto tiny = NewView(&clock, 0s, 0s, 0s, 0, nullptr, ViewBounds{0, 1});
    ASSERT_OK(tiny);
    ASSERT_OK((*tiny)->Register(Ad("x", "boot-1", 1)));
    ASSERT_OK((*tiny)->Register(probeAd));
    EXPECT_EQ(nodes(**tiny), (std::vector<std::string>{"a+"}));
  }
}

// 4,096 workers with the largest advertisement the view takes: what it
// keeps never exceeds its bound, whatever each entry carries besides its
// filter, and lookups over what is kept still answer.
TEST(ViewBounds, MaximalEntriesStayUnderTheBound) {
  base::FakeClock clock;
  constexpr int64_t kBound = int64_t{8} << 20;
  auto v = NewView(&clock, 0s, 0s, 0s, 0, nullptr, ViewBounds{0, kBound});
  ASSERT_OK(v);
  auto filter = NewFilter(8 * 4096, 7);
  ASSERT_OK(filter);
  // One advertisement, renamed for each worker: its node ID and the first
  // bytes of each hottest ID carry the worker's number.
  std::string node(kMaxAdvertisedNameBytes, 'n');
  v1::WorkerAdvertisement ad = Ad(node, std::string(kMaxAdvertisedNameBytes, 'b'), 1);
  ad.set_zone(std::string(kMaxAdvertisedNameBytes, 'z'));
  for (v1::QueryLane lane : {v1::INTERACTIVE, v1::STREAMING}) ad.add_lane_slots()->set_lane(lane);
  for (int i = 0; i < kMaxFormatVersions; i++) ad.add_format_versions(static_cast<uint32_t>(i));
  std::vector<std::string> hottest;
  for (size_t i = 0; i < kMaxHottestSegments; i++) hottest.push_back(base::Sprintf("%032x", static_cast<int>(i)));
  *ad.mutable_cache_summary() = (*filter)->Summary(1, 0s, hottest);
  auto stamp = [](std::string& s, int w) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 4; k++) s[static_cast<size_t>(k)] = kHex[(w >> (12 - 4 * k)) & 0xf];
  };
  int64_t most = 0;
  for (int w = 0; w < kDefaultMaxEntries; w++) {
    stamp(*ad.mutable_node_id(), w);
    for (std::string& id : *ad.mutable_cache_summary()->mutable_hottest_segment_ids()) stamp(id, w);
    ASSERT_OK((*v)->Register(ad));
    most = std::max(most, (*v)->Bytes());
  }
  EXPECT_LE(most, kBound);
  EXPECT_GT((*v)->Tracked(), 0);
  EXPECT_LT((*v)->Tracked(), kDefaultMaxEntries);
  v1::PlacementLookupRequest req;
  std::string newest = base::Sprintf("%032x", 3);
  stamp(newest, kDefaultMaxEntries - 1);
  req.add_segment_ids(newest);
  auto snap = (*v)->Lookup(req);
  ASSERT_OK(snap);
  ASSERT_GT(snap->candidates_size(), 0);
  EXPECT_TRUE(snap->candidates(0).cache_likely());  // the newest worker names it hottest
}

// Free slots are believed up to what a worker's lanes can hold: 4096 per
// lane, 8192 in all.
TEST_F(ViewTest, FreeSlotsAreClamped) {
  v1::WorkerAdvertisement ad = Ad("x", "boot-1", 1, UINT32_MAX);
  for (v1::QueryLane lane : {v1::INTERACTIVE, v1::STREAMING}) {
    v1::LaneSlots* l = ad.add_lane_slots();
    l->set_lane(lane);
    l->set_free_slots(lane == v1::INTERACTIVE ? UINT32_MAX : 7);
  }
  ASSERT_OK(view_->Register(ad));
  v1::PlacementSnapshot snap = LookupOf({"s"});
  ASSERT_EQ(snap.candidates_size(), 1);
  const v1::PlacementCandidate& c = snap.candidates(0);
  EXPECT_EQ(c.free_slots(), kMaxWorkerSlots);
  ASSERT_EQ(c.free_lane_slots_size(), 2);
  EXPECT_EQ(c.free_lane_slots(0).free_slots(), kMaxLaneSlots);
  EXPECT_EQ(c.free_lane_slots(1).free_slots(), 7u);
}

}  // namespace
}  // namespace quorvantis::placement
