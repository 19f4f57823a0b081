#include "internal/serving/open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "internal/cache/manager.h"
#include "internal/catalog/publisher.h"
#include "internal/catalog/service.h"
#include "internal/search/errors.h"
#include "internal/publication/errors.h"
#include "internal/segment/errors.h"
#include "internal/segment/open_published.h"
#include "internal/segment/reader.h"
#include "internal/analysis/analyzer.h"
#include "orbelkv/errors.h"
#include "orbelkv/objstore/contract/contract.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/search.pb.h"
#include "test/forwarding_store.h"
#include "test/published_segment.h"
#include "test/testing.h"

namespace quorvantis::serving {
namespace {

// Three published segments of index "docs" announced into one generation.
class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = orbelkv::objstore::FS::NewFS(dir_.Join("objects"));
    ASSERT_OK(fs);
    store_ = std::shared_ptr<orbelkv::ObjectStore>(std::move(*fs));
    ns_ = publication::NewNamespace("indexes", "docs").value();
    catalog::Publisher publisher{.Store = store_.get(), .Namespace = ns_};
    // Announced in reverse ID order: the engine orders by segment ID.
    for (uint8_t id : {3, 1, 2}) {
      auto commit = qvtest::PublishTestSegment(store_.get(), ns_, dir_.Join("work"), id);
      ASSERT_OK(commit);
      auto announced = publisher.Announce(base::Background(), &*commit, "");
      ASSERT_OK(announced);
      generation_ = announced->State.Generation.generation_id();
    }
  }

  OpenOptions options(v1::StorageMode mode) {
    OpenOptions o;
    o.Index = "docs";
    o.Root = "indexes";
    o.Mode = mode;
    o.Store = store_;
    o.CacheDir = dir_.Join("cache");
    o.FullBytes = 1 << 30;
    o.FullEntries = 32;
    o.BlockBytes = 1 << 30;
    o.BlockEntries = 1 << 20;
    o.ScanThresholdPermille = 200;
    o.HysteresisNumerator = 5;
    o.HysteresisDenominator = 4;
    o.RemoteLatencyFloor = 2000000;
    o.RemoteThroughputFloor = 64 << 20;
    o.HydrateThroughputFloor = 128 << 20;
    return o;
  }

  static v1::SearchRequest request() {
    v1::SearchRequest r;
    r.set_index("docs");
    r.set_top_k(10);
    r.mutable_scoring()->set_lexical_weight(1);
    auto* any = r.mutable_query()->mutable_boolean();
    any->set_operator_(v1::BOOLEAN_OPERATOR_OR);
    for (const char* t : {"document", "2"}) {
      auto* q = any->add_clauses()->mutable_term();
      q->set_field("body");
      q->set_term(t);
    }
    return r;
  }

  std::vector<std::string> remoteDirs() {
    std::vector<std::string> out;
    for (const auto& n : base::ListDir(dir_.Join("cache")).value_or(std::vector<std::string>{})) {
      if (n.starts_with("remote-")) out.push_back(n);
    }
    return out;
  }

  qvtest::TempDir dir_;
  std::shared_ptr<orbelkv::ObjectStore> store_;
  publication::Namespace ns_;
  std::string generation_;
};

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
    if (key.ends_with("/MANIFEST")) manifestReads++;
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

 private:
  std::mutex mu_;
  bool recording_ = false;
  std::set<std::string, std::less<>> read_;
  std::function<base::Error()> fault_;
};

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
  // hydrated reader answers from local storage alone.
  v1::SearchRequest hydrated = request();
  hydrated.set_storage_mode(v1::HYDRATE_FULL);
  EXPECT_FALSE(active[0].Executor->AnswersLocally(v1::HYDRATE_FULL));
  for (int i = 0; i < 2; i++) {
    for (const ActiveSegment& a : active) ASSERT_OK(a.Executor->Execute(base::Background(), hydrated, 10));
  }
  EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, 3);
  for (v1::StorageMode mode : {v1::HYDRATE_FULL, v1::REMOTE_BLOCKS, v1::AUTO, v1::STORAGE_MODE_UNSPECIFIED}) {
    EXPECT_EQ(active[0].Executor->AnswersLocally(mode), mode == v1::HYDRATE_FULL) << v1::StorageMode_Name(mode);
  }

  ASSERT_OK(opened->Engine->Close());
  EXPECT_TRUE(remoteDirs().empty());
  EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, 0);
  EXPECT_FALSE(active[0].Executor->AnswersLocally(v1::HYDRATE_FULL));

  // After Close each query opens and releases its own readers.
  auto after = active[1].Executor->Execute(base::Background(), request(), 10);
  ASSERT_OK(after);
  EXPECT_FALSE(after->Candidates.empty());
  EXPECT_TRUE(remoteDirs().empty());
  ASSERT_OK(active[1].Executor->Execute(base::Background(), hydrated, 10));
  EXPECT_EQ(opened->Cache->GetStats().PinnedEntries, 0);
}

// A remote run that fails is repeated hydrated only when the failure says
// the data is not there; a reader whose run failed for its own reasons is
// dropped, so the next query opens afresh.
TEST_F(ServingTest, RemoteRunFailures) {
  auto notFound = [] { return base::Errorf("injected: %w", orbelkv::ErrNotFound); };
  auto corrupt = [] { return base::Errorf("injected: %w", search::ErrCorruptData); };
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
      {"corrupt data", corrupt, false, false, search::ErrCorruptData, 0},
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

TEST_F(ServingTest, OpenServesSearchAndCatalog) {
  auto opened = Open(base::Background(), options(v1::AUTO));
  ASSERT_OK(opened);
  EXPECT_EQ(opened->Generation, generation_);
  EXPECT_NE(opened->Search, nullptr);
  EXPECT_NE(opened->Catalog, nullptr);
  EXPECT_EQ(opened->Search->config().SegmentsTotal, 3u);
}

// The analyzer of this process under another version.
class otherAnalyzer final : public analysis::Analyzer {
 public:
  base::Result<analysis::Result> Analyze(std::string_view text) const override { return inner_->Analyze(text); }
  std::string_view Version() const override { return "other-analyzer-v9"; }

 private:
  std::shared_ptr<analysis::Analyzer> inner_ = analysis::NewUnicodeSimpleV1(0, 0);
};

// The catalog's compatibility policy already refuses such a generation when
// it is resolved; the service's own check names the first segment whose
// analyzer differs from the one this process serves with.
TEST_F(ServingTest, ASegmentOfAnotherAnalyzerFailsTheService) {
  auto opened = OpenEngine(base::Background(), options(v1::AUTO));
  ASSERT_OK(opened);
  EngineConfig c;
  c.Index = "docs";
  c.Generation = opened->Generation.get();
  c.Store = store_;
  c.Cache = opened->Cache;
  c.DefaultMode = v1::AUTO;
  c.Analyzer = std::make_shared<otherAnalyzer>();
  auto service = NewCatalogService(c);
  ASSERT_FALSE(service.has_value());
  EXPECT_TRUE(base::Is(service.error(), search::ErrIncompatibleConfiguration));
  EXPECT_EQ(service.error().Message(), "search: incompatible configuration: segment \"" +
                                           opened->Engine->ActiveSegments()[0].CatalogID +
                                           "\" analyzer/scorer/bound identity");
  c.Analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  EXPECT_TRUE(NewCatalogService(c).has_value());
}

TEST_F(ServingTest, OpenFailures) {
  OpenOptions missing = options(v1::AUTO);
  missing.Generation = std::string(64, '0');
  auto notFound = Open(base::Background(), missing);
  ASSERT_FALSE(notFound.has_value());
  EXPECT_TRUE(notFound.error().Message().starts_with("serving: resolve catalog: ")) << notFound.error().Message();

  // A cache root that is a file fails before the catalog is read.
  ASSERT_OK(base::WriteFile(dir_.Join("file"), "x"));
  OpenOptions badCache = options(v1::AUTO);
  badCache.CacheDir = dir_.Join("file");
  badCache.Generation = std::string(64, '0');
  auto cacheFailed = Open(base::Background(), badCache);
  ASSERT_FALSE(cacheFailed.has_value());
  EXPECT_TRUE(cacheFailed.error().Message().starts_with("serving: open cache: ")) << cacheFailed.error().Message();

  OpenOptions badMode = options(v1::STORAGE_MODE_UNSPECIFIED);
  auto modeFailed = Open(base::Background(), badMode);
  ASSERT_FALSE(modeFailed.has_value());
  EXPECT_TRUE(base::Is(modeFailed.error(), search::ErrIncompatibleConfiguration));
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
  EXPECT_TRUE(retryableAsHydration(search::ErrUnavailable));
  EXPECT_FALSE(retryableAsHydration(base::Errorf("%w: %w", search::ErrCorruptData, orbelkv::ErrNotFound)));
  EXPECT_FALSE(retryableAsHydration(base::Errorf("%w: %w", base::ErrCanceled, orbelkv::ErrNotFound)));
  EXPECT_FALSE(retryableAsHydration(base::NewError("other")));
}

TEST(ReaderInDoubt, OnlyTheRequestsOwnFaultsKeepTheReader) {
  EXPECT_FALSE(readerInDoubt({}));
  for (const base::Error& kept : {base::ErrCanceled, base::ErrDeadlineExceeded, search::ErrInvalidRequest,
                                  search::ErrUnsupportedRequest, search::ErrResourceLimitExhausted}) {
    EXPECT_FALSE(readerInDoubt(base::Errorf("x: %w", kept))) << kept.Message();
  }
  for (const base::Error& dropped : {orbelkv::ErrNotFound, search::ErrCorruptData, segment::ErrInvalidCheckpoint,
                                     search::ErrUnavailable, base::NewError("disk on fire")}) {
    EXPECT_TRUE(readerInDoubt(base::Errorf("x: %w", dropped))) << dropped.Message();
  }
}

}  // namespace
}  // namespace quorvantis::serving
