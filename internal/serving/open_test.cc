#include "internal/serving/open.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/status.h"
#include "internal/analysis/analyzer.h"
#include "internal/cache/errors.h"
#include "internal/cache/full_verify.h"
#include "internal/cache/manager.h"
#include "internal/catalog/publisher.h"
#include "internal/publication/errors.h"
#include "internal/segment/errors.h"
#include "internal/segment/read/open_published.h"
#include "internal/segment/read/reader.h"
#include "internal/serving/serving_testing.h"
#include "internal/storage/counting.h"
#include "internal/wire/errors.h"
#include "orbelkv/errors.h"
#include "orbelkv/objstore/contract/contract.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/search.pb.h"
#include "test/forwarding_store.h"
#include "test/published_segment.h"
#include "test/testing.h"

namespace quorvantis::serving {
namespace {

using testing::ServingTest;

TEST_F(ServingTest, EveryModeGivesTheSameCandidatesAndLeavesNoScratch) {
  std::vector<query::Candidate> first;
  struct Case {
    v1::StorageMode mode;
    v1::StorageMode effective;
  };
  for (const Case& c : {Case{v1::HYDRATE_FULL, v1::HYDRATE_FULL}, Case{v1::REMOTE_BLOCKS, v1::REMOTE_BLOCKS},
                        Case{v1::AUTO, v1::STORAGE_MODE_UNSPECIFIED}}) {
    SCOPED_TRACE(v1::StorageMode_Name(c.mode));
    auto opened = OpenEngine(base::Background(), options(c.mode));
    ASSERT_OK(opened);
    EXPECT_EQ(opened->Engine->Generation(), generation_);
    auto active = opened->Engine->ActiveSegments();
    ASSERT_EQ(active.size(), 3u);
    EXPECT_LT(active[0].CatalogID, active[1].CatalogID);
    EXPECT_LT(active[1].CatalogID, active[2].CatalogID);

    auto ex = opened->Engine->Execute(base::Background(), request(), 10);
    ASSERT_OK(ex);
    ASSERT_FALSE(ex->Candidates.empty());
    if (first.empty()) {
      first = ex->Candidates;
    } else {
      ASSERT_EQ(ex->Candidates.size(), first.size());
      for (size_t i = 0; i < first.size(); i++) EXPECT_EQ(query::CompareCandidate(ex->Candidates[i], first[i]), 0);
    }
    // Each segment's own run carries its decision.
    auto one = active[0].Executor->Execute(base::Background(), request(), 10);
    ASSERT_OK(one);
    ASSERT_NE(one->Decision, nullptr);
    EXPECT_EQ(one->Decision->policy_version(), "auto-v1");
    EXPECT_EQ(one->Decision->requested_mode(), c.mode);
    if (c.effective != v1::STORAGE_MODE_UNSPECIFIED) {
      EXPECT_EQ(one->Decision->effective_mode(), c.effective);
    }
    // Remote readers are kept, one per segment, until the engine closes.
    EXPECT_EQ(remoteDirs().size(), c.mode == v1::HYDRATE_FULL ? 0u : 3u);
    ASSERT_OK(opened->Engine->Close());
    EXPECT_TRUE(remoteDirs().empty());
    // The tier's writer pins a batch's blocks while it installs them; the
    // queries' own pins are what must be gone.
    ASSERT_OK(opened->Cache->FlushBlockAdmissions(base::Background()));
    EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, 0);
  }
}

// The plain and conditional operations, but no ranged reads and no sizes.
class plainStore final : public qvtest::ForwardingConditionalStore {
 public:
  explicit plainStore(std::shared_ptr<orbelkv::ObjectStore> inner) : ForwardingConditionalStore(std::move(inner)) {}
};

TEST_F(ServingTest, AutoWithoutRangedReadsIsAnsweredHydrated) {
  OpenOptions o = options(v1::AUTO);
  o.Store = std::make_shared<plainStore>(store_);
  auto opened = OpenEngine(base::Background(), o);
  ASSERT_OK(opened);
  auto one = opened->Engine->ActiveSegments()[0].Executor->Execute(base::Background(), request(), 10);
  ASSERT_OK(one);
  ASSERT_NE(one->Decision, nullptr);
  EXPECT_EQ(one->Decision->requested_mode(), v1::AUTO);
  EXPECT_EQ(one->Decision->selected_mode(), v1::REMOTE_BLOCKS);
  EXPECT_EQ(one->Decision->effective_mode(), v1::HYDRATE_FULL);
  EXPECT_EQ(one->Decision->reason(), v1::STORAGE_DECISION_REASON_AVAILABILITY_FALLBACK);
  EXPECT_FALSE(one->Candidates.empty());
  EXPECT_TRUE(remoteDirs().empty());
}

// The filesystem store, counting MANIFEST reads (one per remote open or
// hydration) and
// failing, once armed, every ranged read of an object outside the allowed
// set with what fault returns.
class faultyStore final : public qvtest::ForwardingConditionalStore,
                          public orbelkv::RangeGetter,
                          public orbelkv::Sizer {
 public:
  explicit faultyStore(std::shared_ptr<orbelkv::ObjectStore> inner) : ForwardingConditionalStore(std::move(inner)) {}

  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key,
                                                           int64_t off, int64_t n) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (recording_) read_.emplace(key);
      if (fault_ && !read_.contains(std::string(key))) return base::Err(fault_());
    }
    return dynamic_cast<orbelkv::RangeGetter*>(inner())->RangeGet(ctx, key, off, n);
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override {
    return dynamic_cast<orbelkv::Sizer*>(inner())->Size(ctx, key);
  }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override {
    if (key.ends_with("/MANIFEST")) {
      manifestReads++;
      if (failManifest) return base::Err(base::NewError("manifest unreadable"));
    }
    return ForwardingConditionalStore::Get(ctx, key);
  }

  // Objects read by ranges while recording stay readable once armed.
  void Record(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    recording_ = on;
  }
  void Arm(std::function<base::Error()> fault) {
    std::lock_guard<std::mutex> l(mu_);
    fault_ = std::move(fault);
  }

  std::atomic<int> manifestReads{0};
  std::atomic<bool> failManifest{false};  // every MANIFEST read fails

 private:
  std::mutex mu_;
  bool recording_ = false;
  std::set<std::string, std::less<>> read_;
  std::function<base::Error()> fault_;
};

TEST_F(ServingTest, RemoteReadersOpenedAtStartServeTheFirstQueries) {
  struct Case {
    v1::StorageMode mode;
    int opensAtStart;  // per active segment
  };
  for (const Case& c : {Case{v1::REMOTE_BLOCKS, 1}, Case{v1::AUTO, 1}, Case{v1::HYDRATE_FULL, 0}}) {
    SCOPED_TRACE(v1::StorageMode_Name(c.mode));
    OpenOptions o = options(c.mode);
    auto store = std::make_shared<faultyStore>(store_);
    o.Store = store;
    o.OpenRemoteAtStart = true;
    auto opened = OpenEngine(base::Background(), o);
    ASSERT_OK(opened);
    auto active = opened->Engine->ActiveSegments();
    const int segments = static_cast<int>(active.size());
    EXPECT_EQ(store->manifestReads.load(), c.opensAtStart * segments);
    EXPECT_EQ(static_cast<int>(remoteDirs().size()), c.opensAtStart * segments);
    if (c.mode == v1::REMOTE_BLOCKS) {
      // The first queries run on the readers opened at start.
      for (const ActiveSegment& a : active) ASSERT_OK(a.Executor->Execute(base::Background(), request(), 10));
      EXPECT_EQ(store->manifestReads.load(), segments);
    }
    ASSERT_OK(opened->Engine->Close());
    opened->Engine.reset();
    EXPECT_TRUE(remoteDirs().empty());
  }

  // An open that fails at start is reported and left to the first query,
  // which opens afresh.
  OpenOptions o = options(v1::REMOTE_BLOCKS);
  auto store = std::make_shared<faultyStore>(store_);
  store->failManifest = true;
  o.Store = store;
  o.OpenRemoteAtStart = true;
  std::string log;
  base::StringWriter logged(&log);
  o.Log = &logged;
  auto opened = OpenEngine(base::Background(), o);
  ASSERT_OK(opened);
  auto active = opened->Engine->ActiveSegments();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(active.size()));
  EXPECT_NE(log.find("remote open at start failed"), std::string::npos) << log;
  EXPECT_TRUE(remoteDirs().empty());
  store->failManifest = false;
  const int before = store->manifestReads.load();
  ASSERT_OK(active[0].Executor->Execute(base::Background(), request(), 10));
  EXPECT_EQ(store->manifestReads.load(), before + 1);
}

TEST_F(ServingTest, ReadersAreOpenedOnceAndKeptUntilClose) {
  OpenOptions o = options(v1::REMOTE_BLOCKS);
  auto store = std::make_shared<faultyStore>(store_);
  o.Store = store;
  auto opened = OpenEngine(base::Background(), o);
  ASSERT_OK(opened);
  auto active = opened->Engine->ActiveSegments();

  // Concurrent first uses of one segment make one remote open.
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      if (!active[0].Executor->Execute(base::Background(), request(), 10)) failed++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(store->manifestReads.load(), 1);
  EXPECT_EQ(remoteDirs().size(), 1u);
  ASSERT_OK(active[0].Executor->Execute(base::Background(), request(), 10));
  EXPECT_EQ(store->manifestReads.load(), 1);

  // A hydrated reader keeps its full-tier pin. Only a query on a kept
  // hydrated reader answers from local storage alone: HYDRATE_FULL, and
  // AUTO, which decides for the resident copy whatever the query.
  v1::SearchRequest hydrated = request();
  hydrated.set_storage_mode(v1::HYDRATE_FULL);
  EXPECT_FALSE(active[0].Executor->AnswersLocally(v1::HYDRATE_FULL));
  EXPECT_FALSE(active[0].Executor->AnswersLocally(v1::AUTO));
  for (int i = 0; i < 2; i++) {
    for (const ActiveSegment& a : active) ASSERT_OK(a.Executor->Execute(base::Background(), hydrated, 10));
  }
  EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, 3);
  for (v1::StorageMode mode : {v1::HYDRATE_FULL, v1::REMOTE_BLOCKS, v1::AUTO, v1::STORAGE_MODE_UNSPECIFIED}) {
    EXPECT_EQ(active[0].Executor->AnswersLocally(mode), mode == v1::HYDRATE_FULL || mode == v1::AUTO)
        << v1::StorageMode_Name(mode);
  }

  ASSERT_OK(opened->Engine->Close());
  EXPECT_TRUE(remoteDirs().empty());
  // The tier's writer pins a batch's blocks while it installs them; the
  // readers' own pins are what must be gone.
  ASSERT_OK(opened->Cache->FlushBlockAdmissions(base::Background()));
  EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, 0);
  EXPECT_FALSE(active[0].Executor->AnswersLocally(v1::HYDRATE_FULL));

  // After Close each query opens and releases its own readers.
  auto after = active[1].Executor->Execute(base::Background(), request(), 10);
  ASSERT_OK(after);
  EXPECT_FALSE(after->Candidates.empty());
  EXPECT_TRUE(remoteDirs().empty());
  ASSERT_OK(active[1].Executor->Execute(base::Background(), hydrated, 10));
  ASSERT_OK(opened->Cache->FlushBlockAdmissions(base::Background()));
  EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, 0);
}

// AUTO on a kept hydrated reader plans and runs there, without a remote
// reader, and decides and answers exactly as when it plans on a remote
// reader and then finds the full copy resident.
TEST_F(ServingTest, AutoOnAKeptHydratedReaderNeedsNoRemoteReader) {
  auto opened = OpenEngine(base::Background(), options(v1::AUTO));
  ASSERT_OK(opened);
  auto segment = opened->Engine->ActiveSegments()[0];
  v1::SearchRequest hydrated = request();
  hydrated.set_storage_mode(v1::HYDRATE_FULL);
  ASSERT_OK(segment.Executor->Execute(base::Background(), hydrated, 10));
  ASSERT_TRUE(segment.Executor->AnswersLocally(v1::AUTO));

  auto kept = segment.Executor->Execute(base::Background(), request(), 10);
  ASSERT_OK(kept);
  EXPECT_TRUE(remoteDirs().empty());
  ASSERT_NE(kept->Decision, nullptr);
  EXPECT_EQ(kept->Decision->reason(), v1::STORAGE_DECISION_REASON_FULL_CACHE_HIT);
  EXPECT_EQ(kept->Decision->effective_mode(), v1::HYDRATE_FULL);
  EXPECT_GT(kept->Decision->predicted_requests(), 0u);

  // Closed, the engine keeps no reader: the query plans on a remote reader
  // of its own and finds the copy still resident.
  ASSERT_OK(opened->Engine->Close());
  EXPECT_FALSE(segment.Executor->AnswersLocally(v1::AUTO));
  auto planned = segment.Executor->Execute(base::Background(), request(), 10);
  ASSERT_OK(planned);
  ASSERT_NE(planned->Decision, nullptr);
  EXPECT_EQ(planned->Decision->SerializeAsString(), kept->Decision->SerializeAsString());
  ASSERT_EQ(planned->Candidates.size(), kept->Candidates.size());
  for (size_t i = 0; i < kept->Candidates.size(); i++) {
    EXPECT_EQ(query::CompareCandidate(planned->Candidates[i], kept->Candidates[i]), 0) << i;
  }
  EXPECT_EQ(planned->Stats, kept->Stats);
}

// A remote run that fails is repeated hydrated only when the failure says
// the data is not there; a reader whose run failed for its own reasons is
// dropped, so the next query opens afresh.
TEST_F(ServingTest, RemoteRunFailures) {
  auto notFound = [] { return base::Errorf("injected: %w", orbelkv::ErrNotFound); };
  auto corrupt = [] { return base::Errorf("injected: %w", wire::ErrCorruptData); };
  struct Case {
    std::string name;
    std::function<base::Error()> fault;
    bool cancel;                 // the fault ends the query's context
    bool answered;               // hydrated, with availability fallback
    base::Error want;            // else the error
    size_t keptAfter;            // remote readers kept after the failure
  };
  const Case cases[] = {
      {"not found", notFound, false, true, {}, 0},
      {"corrupt data", corrupt, false, false, wire::ErrCorruptData, 0},
      {"canceled", nullptr, true, false, base::ErrCanceled, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(base::RemoveAll(dir_.Join("cache")));
    OpenOptions o = options(v1::REMOTE_BLOCKS);
    auto store = std::make_shared<faultyStore>(store_);
    o.Store = store;
    auto opened = OpenEngine(base::Background(), o);
    ASSERT_OK(opened);
    auto segment = opened->Engine->ActiveSegments()[0];

    // What a remote open reads stays readable; the query's own reads fail.
    {
      qvtest::TempDir probe;
      segment::OpenSegmentOptions po;
      po.Mode = "REMOTE_BLOCKS";
      po.LocalPath = probe.Join("segment");
      po.Store = store;
      po.CheckpointPrefix = segment.Commit->segment().checkpoint_prefix();
      store->Record(true);
      auto reader = segment::OpenSegment(base::Background(), po);
      store->Record(false);
      ASSERT_OK(reader);
      ASSERT_OK((*reader)->Close());
    }
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (c.cancel) {
      store->Arm([cancel = cancel] {
        cancel();
        return base::ErrCanceled;
      });
    } else {
      store->Arm(c.fault);
    }
    auto ex = segment.Executor->Execute(ctx, request(), 10);
    store->Arm(nullptr);
    if (c.answered) {
      ASSERT_OK(ex);
      EXPECT_FALSE(ex->Candidates.empty());
      EXPECT_EQ(ex->Decision->requested_mode(), v1::REMOTE_BLOCKS);
      EXPECT_EQ(ex->Decision->selected_mode(), v1::REMOTE_BLOCKS);
      EXPECT_EQ(ex->Decision->effective_mode(), v1::HYDRATE_FULL);
      EXPECT_EQ(ex->Decision->reason(), v1::STORAGE_DECISION_REASON_AVAILABILITY_FALLBACK);
    } else {
      ASSERT_FALSE(ex.has_value());
      EXPECT_TRUE(base::Is(ex.error(), c.want)) << ex.error().Message();
    }
    EXPECT_EQ(remoteDirs().size(), c.keptAfter);

    // The next query is answered remotely, opening afresh only when the
    // reader was dropped.
    const int opens = store->manifestReads.load();
    auto next = segment.Executor->Execute(base::Background(), request(), 10);
    ASSERT_OK(next);
    EXPECT_EQ(next->Decision->effective_mode(), v1::REMOTE_BLOCKS);
    EXPECT_EQ(store->manifestReads.load() - opens, c.keptAfter == 0 ? 1 : 0);
    EXPECT_EQ(remoteDirs().size(), 1u);
    ASSERT_OK(opened->Engine->Close());
    EXPECT_TRUE(remoteDirs().empty());
  }
}

TEST_F(ServingTest, AutoGoesRemoteWhenTheSegmentIsNotAdmissible) {
  // The query scans every document: hydration would be chosen, but one byte
  // of full tier admits nothing.
  OpenOptions o = options(v1::AUTO);
  o.FullBytes = 1;
  auto opened = OpenEngine(base::Background(), o);
  ASSERT_OK(opened);
  auto segment = opened->Engine->ActiveSegments()[0];
  auto ex = segment.Executor->Execute(base::Background(), request(), 10);
  ASSERT_OK(ex);
  EXPECT_FALSE(ex->Candidates.empty());
  EXPECT_EQ(ex->Decision->requested_mode(), v1::AUTO);
  EXPECT_EQ(ex->Decision->selected_mode(), v1::REMOTE_BLOCKS);
  EXPECT_EQ(ex->Decision->effective_mode(), v1::REMOTE_BLOCKS);
  EXPECT_EQ(ex->Decision->reason(), v1::STORAGE_DECISION_REASON_CAPACITY_REJECTION);

  // An explicit hydration in the same situation fails.
  v1::SearchRequest hydrated = request();
  hydrated.set_storage_mode(v1::HYDRATE_FULL);
  auto refused = segment.Executor->Execute(base::Background(), hydrated, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), publication::ErrCapacityRejected)) << refused.error().Message();
}

// Per segment, the candidates of request() with room in the full tier for
// every segment.
std::vector<std::vector<query::Candidate>> candidatesWithRoom(ServingTest* t, const OpenOptions& o) {
  std::vector<std::vector<query::Candidate>> out;
  auto opened = OpenEngine(base::Background(), o);
  EXPECT_TRUE(opened.has_value());
  if (!opened) return out;
  for (const ActiveSegment& a : opened->Engine->ActiveSegments()) {
    auto ex = a.Executor->Execute(base::Background(), t->request(), 10);
    EXPECT_TRUE(ex.has_value());
    out.push_back(ex ? ex->Candidates : std::vector<query::Candidate>{});
  }
  (void)opened->Engine->Close();
  return out;
}

void expectSameCandidates(const std::vector<query::Candidate>& got, const std::vector<query::Candidate>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(query::CompareCandidate(got[i], want[i]), 0) << i;
}

// The full-tier budgets that hold one of the three segments but no two.
std::vector<std::pair<std::string, std::function<void(OpenOptions*)>>> oneSegmentBudgets(
    const std::vector<ActiveSegment>& active) {
  int64_t largest = 0, smallestTwo = 0;
  std::vector<int64_t> sizes;
  for (const ActiveSegment& a : active) sizes.push_back(cache::fullEntrySize(*a.Commit).value());
  std::sort(sizes.begin(), sizes.end());
  largest = sizes.back();
  smallestTwo = sizes[0] + sizes[1];
  EXPECT_LT(largest, smallestTwo);
  return {
      {"one entry", [](OpenOptions* o) { o->FullEntries = 1; }},
      {"bytes of the largest entry", [largest](OpenOptions* o) { o->FullBytes = largest; }},
  };
}

// A full tier that holds one segment: each hydrated query lets the kept
// reader of another segment go (and its pin) to make room, and every
// segment is answered as with room for all.
TEST_F(ServingTest, HydratedReadersWithinAFullTierOfOne) {
  OpenOptions room = options(v1::HYDRATE_FULL);
  const auto want = candidatesWithRoom(this, room);
  ASSERT_EQ(want.size(), 3u);
  std::vector<ActiveSegment> probe;
  {
    auto opened = OpenEngine(base::Background(), room);
    ASSERT_OK(opened);
    probe = opened->Engine->ActiveSegments();
  }
  for (const auto& [name, budget] : oneSegmentBudgets(probe)) {
    SCOPED_TRACE(name);
    ASSERT_OK(base::RemoveAll(dir_.Join("cache")));
    OpenOptions o = options(v1::HYDRATE_FULL);
    budget(&o);
    auto opened = OpenEngine(base::Background(), o);
    ASSERT_OK(opened);
    auto active = opened->Engine->ActiveSegments();
    for (int round = 0; round < 2; round++) {
      for (size_t i = 0; i < active.size(); i++) {
        SCOPED_TRACE(i);
        auto ex = active[i].Executor->Execute(base::Background(), request(), 10);
        ASSERT_OK(ex);
        EXPECT_EQ(ex->Decision->effective_mode(), v1::HYDRATE_FULL);
        expectSameCandidates(ex->Candidates, want[i]);
        // Only the segment just queried keeps its reader and pin.
        EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, 1);
        EXPECT_EQ(opened->Cache->GetStats().UsedEntries, 1);
        for (size_t j = 0; j < active.size(); j++) {
          EXPECT_EQ(active[j].Executor->AnswersLocally(v1::HYDRATE_FULL), j == i) << j;
        }
      }
    }
    ASSERT_OK(opened->Engine->Close());
    EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, 0);
  }
}

// AUTO hydrates the query that scans every document whether or not the
// full tier has room for all segments: the room the engine's own kept
// readers hold counts, so it neither goes remote nor reports a capacity
// rejection.
TEST_F(ServingTest, AutoDecisionsWithAndWithoutRoom) {
  std::vector<ActiveSegment> probe;
  {
    auto opened = OpenEngine(base::Background(), options(v1::AUTO));
    ASSERT_OK(opened);
    probe = opened->Engine->ActiveSegments();
  }
  const auto want = candidatesWithRoom(this, options(v1::HYDRATE_FULL));
  ASSERT_EQ(want.size(), 3u);
  struct Case {
    std::string name;
    std::function<void(OpenOptions*)> budget;
    bool room;
  };
  std::vector<Case> cases = {{"room for all", [](OpenOptions*) {}, true}};
  for (const auto& [name, budget] : oneSegmentBudgets(probe)) cases.push_back({name, budget, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(base::RemoveAll(dir_.Join("cache")));
    OpenOptions o = options(v1::AUTO);
    c.budget(&o);
    auto opened = OpenEngine(base::Background(), o);
    ASSERT_OK(opened);
    auto active = opened->Engine->ActiveSegments();
    for (int round = 0; round < 2; round++) {
      for (size_t i = 0; i < active.size(); i++) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " segment " << i);
        auto ex = active[i].Executor->Execute(base::Background(), request(), 10);
        ASSERT_OK(ex);
        expectSameCandidates(ex->Candidates, want[i]);
        EXPECT_EQ(ex->Decision->requested_mode(), v1::AUTO);
        EXPECT_EQ(ex->Decision->selected_mode(), v1::HYDRATE_FULL);
        EXPECT_EQ(ex->Decision->effective_mode(), v1::HYDRATE_FULL);
        // With room the second round finds every segment hydrated; without
        // it each segment was evicted for the next one.
        if (round == 1 && c.room) {
          EXPECT_EQ(ex->Decision->reason(), v1::STORAGE_DECISION_REASON_FULL_CACHE_HIT);
        } else {
          EXPECT_NE(ex->Decision->reason(), v1::STORAGE_DECISION_REASON_FULL_CACHE_HIT);
          EXPECT_NE(ex->Decision->reason(), v1::STORAGE_DECISION_REASON_CAPACITY_REJECTION);
        }
      }
    }
    EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, c.room ? 3 : 1);
    ASSERT_OK(opened->Engine->Close());
  }
}

// The hydrate-cost averages learn from acquisitions only: a query on a kept
// hydrated reader acquired nothing and changes neither.
TEST_F(ServingTest, HydrateAveragesAreFedRealAcquisitionsOnly) {
  auto opened = OpenEngine(base::Background(), options(v1::HYDRATE_FULL));
  ASSERT_OK(opened);
  auto segment = opened->Engine->ActiveSegments()[0];
  const storagepolicy::Snapshot before = opened->Engine->PolicySnapshot();
  ASSERT_OK(segment.Executor->Execute(base::Background(), request(), 10));
  const storagepolicy::Snapshot acquired = opened->Engine->PolicySnapshot();
  EXPECT_GT(acquired.HydrateOpenNanoseconds, before.HydrateOpenNanoseconds);
  for (int i = 0; i < 3; i++) ASSERT_OK(segment.Executor->Execute(base::Background(), request(), 10));
  const storagepolicy::Snapshot kept = opened->Engine->PolicySnapshot();
  EXPECT_EQ(kept.HydrateOpenNanoseconds, acquired.HydrateOpenNanoseconds);
  EXPECT_EQ(kept.HydrateThroughputBytesPerSecond, acquired.HydrateThroughputBytesPerSecond);
}

// The filesystem store, counting ranged reads of blob files.
class blobCountingStore final : public qvtest::ForwardingConditionalStore,
                                public orbelkv::RangeGetter,
                                public orbelkv::Sizer {
 public:
  explicit blobCountingStore(std::shared_ptr<orbelkv::ObjectStore> inner)
      : ForwardingConditionalStore(std::move(inner)) {}
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key,
                                                           int64_t off, int64_t n) override {
    if (key.ends_with(".blob")) blobReads++;
    return dynamic_cast<orbelkv::RangeGetter*>(inner())->RangeGet(ctx, key, off, n);
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override {
    return dynamic_cast<orbelkv::Sizer*>(inner())->Size(ctx, key);
  }
  std::atomic<int> blobReads{0};
};

// Blob values and table blocks read remotely are kept in the block tier:
// after a restart on the same cache directory the same queries read neither
// from the object store (only the tables' own open reads remain: footer,
// index and filter, once per process), and report the bytes the block tier
// served.
TEST_F(ServingTest, RemoteBlocksServedOnceCostNoRequestAfterRestart) {
  // A fourth segment whose doc-value rows are kept in blob files.
  catalog::Publisher publisher{.Store = store_.get(), .Namespace = ns_};
  auto commit = qvtest::PublishTestSegment(store_.get(), ns_, dir_.Join("work"), 4, 300);
  ASSERT_OK(commit);
  ASSERT_OK(publisher.Announce(base::Background(), &*commit, ""));

  std::vector<v1::SearchRequest> requests;
  for (const char* term : {"document", "segment", "2", "3"}) {
    v1::SearchRequest r = request();
    r.set_top_k(100);
    r.mutable_query()->mutable_boolean()->mutable_clauses(0)->mutable_term()->set_term(term);
    requests.push_back(r);
  }
  std::vector<std::vector<query::Candidate>> first;
  int blockRefs = 0;
  for (int life = 0; life < 2; life++) {
    SCOPED_TRACE(life == 0 ? "before the restart" : "after the restart");
    OpenOptions o = options(v1::REMOTE_BLOCKS);
    auto store = std::make_shared<blobCountingStore>(store_);
    o.Store = store;
    auto opened = OpenEngine(base::Background(), o);
    ASSERT_OK(opened);
    ASSERT_EQ(opened->Engine->ActiveSegments().size(), 4u);
    size_t n = 0;
    uint64_t cacheBytes = 0;
    for (const v1::SearchRequest& r : requests) {
      for (const ActiveSegment& a : opened->Engine->ActiveSegments()) {
        auto ex = a.Executor->Execute(base::Background(), r, 100);
        ASSERT_OK(ex);
        EXPECT_EQ(ex->Decision->effective_mode(), v1::REMOTE_BLOCKS);
        cacheBytes += ex->CacheBytes;
        if (life == 0) {
          first.push_back(ex->Candidates);
        } else {
          expectSameCandidates(ex->Candidates, first[n]);
        }
        n++;
      }
    }
    // The blocks the queries fetched are admitted behind them.
    ASSERT_OK(opened->Cache->FlushBlockAdmissions(base::Background()));
    const int refs = opened->Cache->GetStats().BlockRefEntries;
    if (life == 0) {
      EXPECT_GT(store->blobReads.load(), 0);
      blockRefs = refs;
    } else {
      EXPECT_EQ(store->blobReads.load(), 0);
      EXPECT_EQ(refs, blockRefs);  // nothing was read from the store to admit
      EXPECT_GT(cacheBytes, 0u);
    }
    ASSERT_OK(opened->Engine->Close());
  }
}

// What a hydrated query read reaches its execution: the hydration's
// object-store bytes on the query that acquired the copy, nothing on the
// queries after it that ran on the kept reader.
TEST_F(ServingTest, HydratedQueriesReportTheBytesTheyRead) {
  auto opened = OpenEngine(base::Background(), options(v1::HYDRATE_FULL));
  ASSERT_OK(opened);
  auto segment = opened->Engine->ActiveSegments()[0];
  uint64_t checkpointBytes = 0;
  for (const auto& ref : segment.Commit->segment().objects()) checkpointBytes += ref.size_bytes();
  auto cold = segment.Executor->Execute(base::Background(), request(), 10);
  ASSERT_OK(cold);
  EXPECT_GE(cold->ObjectBytes, checkpointBytes);
  auto warm = segment.Executor->Execute(base::Background(), request(), 10);
  ASSERT_OK(warm);
  EXPECT_EQ(warm->ObjectBytes, 0u);

  // A new engine on the same cache verifies the idle entry before it uses
  // it: bytes read from the disk cache, none from the store.
  auto again = OpenEngine(base::Background(), options(v1::HYDRATE_FULL));
  ASSERT_OK(again);
  ASSERT_OK(opened->Engine->Close());
  auto verified = again->Engine->ActiveSegments()[0].Executor->Execute(base::Background(), request(), 10);
  ASSERT_OK(verified);
  EXPECT_GE(verified->CacheBytes, checkpointBytes);
  EXPECT_LT(verified->ObjectBytes, checkpointBytes);
}

TEST(CatalogEngine, ActiveSegmentsOfAGeneration) {
  auto cacheDir = qvtest::TempDir();
  auto manager = cache::OpenManager(cache::ManagerOptions{.Root = cacheDir.Join("c")});
  ASSERT_OK(manager);
  auto base = [&](v1::CatalogGeneration* g) {
    EngineConfig c;
    c.Index = "docs";
    c.Generation = g;
    c.Store = std::shared_ptr<orbelkv::ObjectStore>(orbelkv::objstore::FS::NewFS(cacheDir.Join("o")).value());
    c.Cache = *manager;
    c.DefaultMode = v1::AUTO;
    c.Analyzer = analysis::NewUnicodeSimpleV1(0, 0);
    return c;
  };
  v1::CatalogGeneration retired;
  retired.set_generation_id("g");
  auto* s = retired.add_segments();
  s->set_segment_id(std::string(32, 'a'));
  s->set_retired(true);
  auto none = NewCatalogEngine(base(&retired));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "search: incompatible configuration: generation \"g\" holds no active segment");

  v1::CatalogGeneration twice;
  twice.set_generation_id("g");
  twice.add_segments()->set_segment_id(std::string(32, 'a'));
  twice.add_segments()->set_segment_id(std::string(32, 'a'));
  auto repeated = NewCatalogEngine(base(&twice));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().Message(), "search: incompatible configuration: generation \"g\" repeats segment \"" +
                                            std::string(32, 'a') + "\"");

  EngineConfig noCache = base(&twice);
  noCache.Cache = nullptr;
  EXPECT_EQ(NewCatalogEngine(noCache).error().Message(),
            "search: incompatible configuration: a cache manager is required");
}

TEST(RetryableAsHydration, ByIdentity) {
  EXPECT_FALSE(retryableAsHydration({}));
  EXPECT_TRUE(retryableAsHydration(base::Errorf("x: %w", orbelkv::ErrNotFound)));
  EXPECT_TRUE(retryableAsHydration(base::Errorf("x: %w", segment::ErrObjectStoreLacksRange)));
  EXPECT_TRUE(retryableAsHydration(wire::ErrUnavailable));
  EXPECT_FALSE(retryableAsHydration(base::Errorf("%w: %w", wire::ErrCorruptData, orbelkv::ErrNotFound)));
  EXPECT_FALSE(retryableAsHydration(base::Errorf("%w: %w", base::ErrCanceled, orbelkv::ErrNotFound)));
  EXPECT_FALSE(retryableAsHydration(base::NewError("other")));
}

TEST(ReaderInDoubt, OnlyTheRequestsOwnFaultsKeepTheReader) {
  EXPECT_FALSE(readerInDoubt({}));
  for (const base::Error& kept : {base::ErrCanceled, base::ErrDeadlineExceeded, wire::ErrInvalidRequest,
                                  wire::ErrUnsupportedRequest, wire::ErrResourceLimitExhausted}) {
    EXPECT_FALSE(readerInDoubt(base::Errorf("x: %w", kept))) << kept.Message();
  }
  for (const base::Error& dropped : {orbelkv::ErrNotFound, wire::ErrCorruptData, segment::ErrInvalidCheckpoint,
                                     wire::ErrUnavailable, base::NewError("disk on fire")}) {
    EXPECT_TRUE(readerInDoubt(base::Errorf("x: %w", dropped))) << dropped.Message();
  }
}

}  // namespace
}  // namespace quorvantis::serving
