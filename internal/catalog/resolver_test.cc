#include "internal/catalog/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "base/format.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/catalog/publisher.h"
#include "internal/publication/errors.h"
#include "test/testing.h"

namespace quorvantis::catalog {
namespace {

using publication::ErrCorruptAuthoritativeObject;
using testing::getObject;
using testing::putObject;
using testing::segmentID;
using testing::StoreKind;
using testing::writeSegment;
using namespace std::chrono_literals;

// Resolvers reading one after another and at once.
constexpr int kReaders[] = {0, 8};

class ResolverTest : public testing::storeTest<::testing::TestWithParam<StoreKind>> {
 protected:
  void SetUp() override {
    storeTest::SetUp();
    if (HasFatalFailure()) return;
    reads_ = std::make_unique<testing::wrapStore>(store_);
    reads_->onGet = [this](std::string_view key) {
      std::lock_guard lock(mu_);
      keys_.insert(std::string(key));
      return failing_ == key ? base::NewError("read refused") : base::Error();
    };
  }

  // Announces segments a and b; returns the resolved latest state.
  Resolution publishTwo() {
    v1::SegmentCommit x = writeSegment(store_, ns_, {segmentID('a'), 5, {"title", "body"}});
    writeSegment(store_, ns_, {segmentID('b'), 7});
    return announce(x);
  }
  Resolution announce(v1::SegmentCommit& c) {
    Publisher p{store_, ns_};
    auto a = p.Announce(ctx(), &c, "");
    EXPECT_OK(a);
    return a ? a->State : Resolution{};
  }

  // The keys read since the last call.
  std::set<std::string> takeKeys() {
    std::lock_guard lock(mu_);
    return std::exchange(keys_, {});
  }
  // Every object a resolution of g depends on.
  std::set<std::string> objectsOf(const v1::CatalogGeneration& g, bool latest) {
    std::set<std::string> out{ns_.GenerationKey(g.generation_id())};
    if (latest) out.insert(ns_.LatestKey());
    for (const v1::CatalogSegment& s : g.segments()) {
      out.insert(ns_.SegmentCommitKey(s.segment_id()));
      out.insert(ns_.SegmentMetadataKey(s.segment_id()));
    }
    return out;
  }

  // The resolver's answer equals Resolve's over the same store.
  void expectAsResolve(const base::Result<Resolution>& got, std::string_view id) {
    auto want = Resolve(ctx(), store_, id, ns_);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().Message() : got.error().Message());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      return;
    }
    EXPECT_EQ(got->Generation.SerializeAsString(), want->Generation.SerializeAsString());
    ASSERT_EQ(got->Latest.has_value(), want->Latest.has_value());
    if (want->Latest) {
      EXPECT_EQ(got->Latest->SerializeAsString(), want->Latest->SerializeAsString());
    }
    EXPECT_EQ(got->Version, want->Version);
  }

  std::unique_ptr<testing::wrapStore> reads_;
  std::mutex mu_;
  std::set<std::string> keys_;  // guarded by mu_
  std::string failing_;         // guarded by mu_ while reads run
};

// Called again and again, a resolver answers what Resolve answers and
// still reads every object the answer depends on, by ID and for the latest.
TEST_P(ResolverTest, AnswersAsResolveAndReadsEveryObjectEachTime) {
  const Resolution published = publishTwo();
  const std::string id = published.Generation.generation_id();
  for (int readers : kReaders) {
    for (const std::string& asked : {std::string(), id}) {
      SCOPED_TRACE(base::Sprintf("%s, %d readers", asked.empty() ? "latest" : "by ID", readers));
      Resolver r(reads_.get(), ns_, readers);
      for (int call = 0; call < 3; call++) {
        SCOPED_TRACE(call);
        (void)takeKeys();
        auto got = r.Resolve(ctx(), asked);
        EXPECT_EQ(takeKeys(), objectsOf(published.Generation, asked.empty()));
        expectAsResolve(got, asked);
      }
    }
  }
}

// Bytes that differ from what passed, or a read that fails, take the full
// path: the resolver fails exactly as Resolve does and never answers the
// remembered generation; restored, it answers again.
TEST_P(ResolverTest, AnyChangeIsCheckedInFull) {
  const Resolution published = publishTwo();
  const std::string genKey = ns_.GenerationKey(published.Generation.generation_id());
  const std::string genBytes = getObject(store_, genKey);
  const std::string commitKey = ns_.SegmentCommitKey(segmentID('a'));
  const std::string commitBytes = getObject(store_, commitKey);
  const std::string metaKey = ns_.SegmentMetadataKey(segmentID('b'));
  const std::string metaBytes = getObject(store_, metaKey);
  struct Case {
    const char* name;
    std::function<void()> change;
    base::Error want;  // none: Resolve's own error text is compared
  };
  const Case kCases[] = {
      {"flipped generation byte",
       [&] {
         std::string b = genBytes;
         size_t at = b.find(published.Generation.segments(0).commit_sha256());
         ASSERT_NE(at, std::string::npos);
         b[at + 5] ^= 0x01;
         putObject(store_, genKey, b);
       },
       ErrCorruptAuthoritativeObject},
      {"non-canonical commit",
       [&] { putObject(store_, commitKey, commitBytes + std::string("\x42\x0c") + "catalog-test"); },
       ErrCorruptAuthoritativeObject},
      {"changed segment metadata", [&] { putObject(store_, metaKey, metaBytes + std::string("\x08\x01")); },
       ErrCorruptAuthoritativeObject},
      {"unreadable metadata",
       [&] {
         std::lock_guard lock(mu_);
         failing_ = metaKey;
       },
       base::Error()},
  };
  const std::string id = published.Generation.generation_id();
  for (const auto& [asked, readers] :
       {std::pair{std::string(), 0}, std::pair{id, 0}, std::pair{std::string(), 8}, std::pair{id, 8}}) {
    Resolver r(reads_.get(), ns_, readers);
    ASSERT_OK(r.Resolve(ctx(), asked));
    for (const Case& c : kCases) {
      SCOPED_TRACE(base::Sprintf("%s, %d readers, %s", asked.empty() ? "latest" : "by ID", readers, c.name));
      c.change();
      auto got = r.Resolve(ctx(), asked);
      ASSERT_FALSE(got.has_value());
      if (c.want) {
        EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
        expectAsResolve(got, asked);
      } else {
        EXPECT_NE(got.error().Message().find("read refused"), std::string::npos) << got.error().Message();
      }
      putObject(store_, genKey, genBytes);
      putObject(store_, commitKey, commitBytes);
      putObject(store_, metaKey, metaBytes);
      {
        std::lock_guard lock(mu_);
        failing_.clear();
      }
      auto again = r.Resolve(ctx(), asked);
      ASSERT_OK(again);
      expectAsResolve(again, asked);
    }
  }
}

// A pointer that moves on is followed at once.
TEST_P(ResolverTest, ThePointerMovingOnIsFollowed) {
  const Resolution first = publishTwo();
  Resolver r(reads_.get(), ns_, 8);
  auto before = r.Resolve(ctx(), "");
  ASSERT_OK(before);
  EXPECT_EQ(before->Generation.generation_id(), first.Generation.generation_id());
  v1::SegmentCommit c = writeSegment(store_, ns_, {segmentID('c'), 3});
  const Resolution second = announce(c);
  ASSERT_NE(second.Generation.generation_id(), first.Generation.generation_id());
  auto after = r.Resolve(ctx(), "");
  ASSERT_OK(after);
  EXPECT_EQ(after->Generation.generation_id(), second.Generation.generation_id());
  expectAsResolve(after, "");
  // The first generation by ID is still its own.
  auto old = r.Resolve(ctx(), first.Generation.generation_id());
  ASSERT_OK(old);
  expectAsResolve(old, first.Generation.generation_id());
}

// With readers, the reads of one resolution are all asked for before any
// is answered: every read below waits at a gate until as many reads as the
// resolution can make at once are waiting (or a deadline passes, and the
// count falls short). Remembered, that is every object's read at once; on
// the full path, the two segments' first reads (their commit markers).
TEST_P(ResolverTest, ReadsOfOneResolutionAreMadeAtOnce) {
  const Resolution published = publishTwo();
  const std::string id = published.Generation.generation_id();
  std::mutex mu;
  std::condition_variable cv;
  std::function<bool(std::string_view)> gated;  // guarded by mu
  int64_t want = 0, waiting = 0, most = 0;      // guarded by mu
  reads_->onGet = [&](std::string_view key) {
    std::unique_lock lock(mu);
    if (!gated || !gated(key)) return base::Error();
    most = std::max(most, ++waiting);
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return waiting >= want; });
    gated = nullptr;  // the gate opens once, for the rest
    cv.notify_all();
    return base::Error();
  };
  auto gate = [&](int64_t n, std::function<bool(std::string_view)> which) {
    std::lock_guard lock(mu);
    want = n;
    waiting = most = 0;
    gated = std::move(which);
  };
  auto mostAtOnce = [&] {
    std::lock_guard lock(mu);
    return most;
  };
  const std::string commitA = ns_.SegmentCommitKey(segmentID('a'));
  const std::string commitB = ns_.SegmentCommitKey(segmentID('b'));
  for (const std::string& asked : {std::string(), id}) {
    SCOPED_TRACE(asked.empty() ? "latest" : "by ID");
    Resolver r(reads_.get(), ns_, 8);
    gate(2, [&](std::string_view key) { return key == commitA || key == commitB; });
    auto cold = r.Resolve(ctx(), asked);
    ASSERT_OK(cold);
    EXPECT_EQ(mostAtOnce(), 2);
    expectAsResolve(cold, asked);

    // The generation, two commits and two metadata objects, and the
    // pointer when the latest is asked for.
    const int64_t objects = asked.empty() ? 6 : 5;
    gate(objects, [](std::string_view) { return true; });
    auto warm = r.Resolve(ctx(), asked);
    ASSERT_OK(warm);
    EXPECT_EQ(mostAtOnce(), objects);
    expectAsResolve(warm, asked);
  }
  reads_->onGet = nullptr;
}

// A failing segment among several read at once is reported as the one
// after another reading reports it: the first failing entry in order.
TEST_P(ResolverTest, FirstFailingSegmentInOrderIsReported) {
  v1::SegmentCommit x = writeSegment(store_, ns_, {segmentID('a'), 5});
  writeSegment(store_, ns_, {segmentID('b'), 7});
  writeSegment(store_, ns_, {segmentID('c'), 9});
  const Resolution published = announce(x);
  ASSERT_EQ(published.Generation.segments_size(), 3);
  const std::string id = published.Generation.generation_id();
  for (const char* broken : {"b", "bc", "abc"}) {
    SCOPED_TRACE(broken);
    reads_->onGet = [&, broken](std::string_view key) {
      for (const char* c = broken; *c != '\0'; c++) {
        if (key == ns_.SegmentMetadataKey(segmentID(*c))) return base::NewError("read refused");
      }
      return base::Error();
    };
    auto one = Resolve(ctx(), reads_.get(), id, ns_);
    ASSERT_FALSE(one.has_value());
    EXPECT_NE(one.error().Message().find(segmentID(broken[0])), std::string::npos) << one.error().Message();
    Resolver r(reads_.get(), ns_, 8);
    auto got = r.Resolve(ctx(), id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), one.error().Message());
  }
  reads_->onGet = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Stores, ResolverTest, ::testing::Values(StoreKind::kFS, StoreKind::kS3),
                         testing::storeKindName);

}  // namespace
}  // namespace quorvantis::catalog
