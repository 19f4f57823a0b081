#include "internal/serving/open.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "internal/cache/manager.h"
#include "internal/catalog/publisher.h"
#include "internal/catalog/service.h"
#include "internal/search/errors.h"
#include "internal/segment/errors.h"
#include "internal/analysis/analyzer.h"
#include "orbelkv/errors.h"
#include "orbelkv/objstore/contract/contract.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/search.pb.h"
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
    if (c.effective != v1::STORAGE_MODE_UNSPECIFIED) EXPECT_EQ(one->Decision->effective_mode(), c.effective);
    EXPECT_TRUE(remoteDirs().empty());
  }
}

// The plain and conditional operations, but no ranged reads and no sizes.
class plainStore final : public orbelkv::ObjectStore, public orbelkv::contract::ConditionalObjectStore {
 public:
  explicit plainStore(std::shared_ptr<orbelkv::ObjectStore> inner)
      : inner_(std::move(inner)), cond_(dynamic_cast<orbelkv::contract::ConditionalObjectStore*>(inner_.get())) {}
  base::Result<orbelkv::ObjectMetadata> CompareAndSwap(const base::Context& ctx, std::string_view key,
                                                       std::string_view expected, base::Reader* r,
                                                       int64_t size) override {
    return cond_->CompareAndSwap(ctx, key, expected, r, size);
  }
  base::Result<orbelkv::ObjectMetadata> Create(const base::Context& ctx, std::string_view key, base::Reader* r,
                                               int64_t size) override {
    return cond_->Create(ctx, key, r, size);
  }
  base::Result<orbelkv::ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) override {
    return cond_->Stat(ctx, key);
  }
  base::Error Delete(const base::Context& ctx, std::string_view key) override { return inner_->Delete(ctx, key); }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override {
    return inner_->Exists(ctx, key);
  }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override {
    return inner_->Get(ctx, key);
  }
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view prefix) override {
    return inner_->List(ctx, prefix);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) override {
    return inner_->Put(ctx, key, r, size);
  }

 private:
  std::shared_ptr<orbelkv::ObjectStore> inner_;
  orbelkv::contract::ConditionalObjectStore* cond_;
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

TEST_F(ServingTest, OpenServesSearchAndCatalog) {
  auto opened = Open(base::Background(), options(v1::AUTO));
  ASSERT_OK(opened);
  EXPECT_EQ(opened->Generation, generation_);
  EXPECT_NE(opened->Search, nullptr);
  EXPECT_NE(opened->Catalog, nullptr);
  EXPECT_EQ(opened->Search->config().SegmentsTotal, 3u);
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

}  // namespace
}  // namespace quorvantis::serving
