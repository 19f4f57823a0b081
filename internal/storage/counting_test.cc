/*
 * Checks the counting wrapper over a file-system store holding one ten-byte object, by comparing
 * whole counter sets or single counts with values worked out by hand. The small store classes each
 * expose a chosen subset of the file system's abilities, so that the wrapper can be probed for
 * every combination. The tests call through a context with a fresh request counter and then look
 * at that counter, and in all but the last also at the store-wide counts.
 */
#include "internal/storage/counting.h"

#include <gtest/gtest.h>

#include <array>

#include "orbelkv/objstore/fs.h"
#include "test/forwarding_store.h"
#include "test/testing.h"

namespace quorvantis::storage {
namespace {

using orbelkv::RangeGetter;
using orbelkv::Sizer;
using orbelkv::contract::ConditionalObjectStore;

// An FS seen through only some of its abilities: the plain operations, or
// those and the conditional ones, and what the classes below add.
template <typename Forwarding>
class fsStore : public Forwarding {
 public:
  // Bases are initialised before members, so Forwarding gets a copy of fs before the pointer is
  // moved into fs_.
  explicit fsStore(std::shared_ptr<orbelkv::objstore::FS> fs) : Forwarding(fs), fs_(std::move(fs)) {}

 protected:
  std::shared_ptr<orbelkv::objstore::FS> fs_;
};

using plainStore = fsStore<qvtest::ForwardingStore>;
using conditionalOnly = fsStore<qvtest::ForwardingConditionalStore>;

// Inheriting RangeGetter is what makes the wrapper's dynamic_cast succeed; RangeGet itself goes
// straight to fs_. The same pattern adds RangeGetter and Sizer in the classes below.
class rangeOnly : public plainStore, public RangeGetter {
 public:
  using plainStore::plainStore;
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key,
                                                           int64_t off, int64_t n) override {
    return fs_->RangeGet(ctx, key, off, n);
  }
};

class sizeOnly : public plainStore, public Sizer {
 public:
  using plainStore::plainStore;
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override { return fs_->Size(ctx, key); }
};

class rangeAndConditional : public conditionalOnly, public RangeGetter {
 public:
  using conditionalOnly::conditionalOnly;
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key,
                                                           int64_t off, int64_t n) override {
    return fs_->RangeGet(ctx, key, off, n);
  }
};

class sizeAndConditional : public conditionalOnly, public Sizer {
 public:
  using conditionalOnly::conditionalOnly;
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override { return fs_->Size(ctx, key); }
};

// Has RangeGetter through rangeOnly already, so only Sizer is added.
class rangeAndSize : public rangeOnly, public Sizer {
 public:
  using rangeOnly::rangeOnly;
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override { return fs_->Size(ctx, key); }
};

class CountingTest : public ::testing::Test {
 protected:
  // The object goes in through fs_ itself, not through a counting store, so the tests' counts
  // start from zero.
  void SetUp() override {
    auto fs = orbelkv::objstore::FS::NewFS(dir_.Join("store"));
    ASSERT_TRUE(fs.has_value()) << fs.error().Message();
    fs_ = std::move(*fs);
    base::StringReader body(kTen);
    ASSERT_OK(fs_->Put(base::Background(), "ten", &body, 10));
  }

  static constexpr std::string_view kTen = "0123456789";
  qvtest::TempDir dir_;
  std::shared_ptr<orbelkv::objstore::FS> fs_;
};

TEST_F(CountingTest, OffersExactlyTheAbilitiesOfTheWrappedStore) {
  struct Case {
    const char* name;
    std::shared_ptr<orbelkv::ObjectStore> store;
    bool range, size, conditional;
  };
  // Three yes-or-no abilities make 2 * 2 * 2 = 8 rows, one for each class that NewCountingStore
  // can return.
  const Case cases[] = {
      {"plain", std::make_shared<plainStore>(fs_), false, false, false},
      {"range", std::make_shared<rangeOnly>(fs_), true, false, false},
      {"size", std::make_shared<sizeOnly>(fs_), false, true, false},
      {"range+size", std::make_shared<rangeAndSize>(fs_), true, true, false},
      {"conditional", std::make_shared<conditionalOnly>(fs_), false, false, true},
      {"range+conditional", std::make_shared<rangeAndConditional>(fs_), true, false, true},
      {"size+conditional", std::make_shared<sizeAndConditional>(fs_), false, true, true},
      {"all (FS)", fs_, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counted = NewCountingStore(c.store);
    ASSERT_NE(counted, nullptr);
    // Compared in both directions: an ability the store lacks but the wrapper offers fails as much
    // as a missing one.
    EXPECT_EQ(dynamic_cast<RangeGetter*>(counted.get()) != nullptr, c.range);
    EXPECT_EQ(dynamic_cast<Sizer*>(counted.get()) != nullptr, c.size);
    EXPECT_EQ(dynamic_cast<ConditionalObjectStore*>(counted.get()) != nullptr, c.conditional);

    // Every offered ability reaches the wrapped store and is counted.
    auto [ctx, req] = WithIOCounter(base::Background());
    if (auto* rg = dynamic_cast<RangeGetter*>(counted.get())) {
      // Offset 2 and length 3 in "0123456789" give "234", hence the 3 in BytesRead below.
      auto r = rg->RangeGet(ctx, "ten", 2, 3);
      ASSERT_TRUE(r.has_value());
      auto data = base::ReadAll(**r);
      EXPECT_EQ(*data, "234");
      EXPECT_OK((*r)->Close());
    }
    if (auto* sz = dynamic_cast<Sizer*>(counted.get())) {
      EXPECT_EQ(sz->Size(ctx, "ten").value_or(-1), 10);
    }
    if (auto* cs = dynamic_cast<ConditionalObjectStore*>(counted.get())) {
      EXPECT_TRUE(cs->Stat(ctx, "ten").has_value());
    }
    IOCounters want{};
    // A bool becomes 0 or 1, the number of calls made above for that ability. Comparing the whole
    // set also shows that nothing else was counted; both sets match because the wrapper is new for
    // each row and used only under ctx.
    want.RangeGets = c.range;
    want.BytesRead = c.range ? 3 : 0;
    want.Sizes = c.size;
    want.Stats = c.conditional;
    EXPECT_EQ(req->Snapshot(), want);
    EXPECT_EQ(counted->Snapshot(), want);
  }
  EXPECT_EQ(NewCountingStore(nullptr), nullptr);
}

TEST_F(CountingTest, BytesAreCountedAsTheyAreRead) {
  auto counted = NewCountingStore(fs_);
  auto [ctx, req] = WithIOCounter(base::Background());

  // 10 bytes read as 4 + 6.
  auto r = counted->Get(ctx, "ten");
  ASSERT_TRUE(r.has_value());
  std::array<char, 6> buf{};
  ASSERT_EQ((*r)->Read(std::span<char>(buf.data(), 4)).value_or(0), 4u);
  ASSERT_EQ((*r)->Read(std::span<char>(buf.data(), 6)).value_or(0), 6u);
  // This read returns an error, so the totals below stay at 4 + 6 = 10.
  EXPECT_FALSE((*r)->Read(buf).has_value());  // EOF
  EXPECT_OK((*r)->Close());
  EXPECT_EQ(counted->Snapshot().BytesRead, 10);
  EXPECT_EQ(req->Snapshot().BytesRead, 10);

  // Closed after 4 bytes: 4 more.
  auto early = counted->Get(ctx, "ten");
  ASSERT_TRUE(early.has_value());
  ASSERT_EQ((*early)->Read(std::span<char>(buf.data(), 4)).value_or(0), 4u);
  EXPECT_OK((*early)->Close());
  EXPECT_EQ(counted->Snapshot().BytesRead, 14);
  EXPECT_EQ(req->Snapshot().BytesRead, 14);
  EXPECT_EQ(req->Snapshot().FullGets, 2);

  // A ranged read past the end counts what was delivered.
  auto* rg = dynamic_cast<RangeGetter*>(counted.get());
  // From offset 6 only 4 of the 100 bytes asked for exist, so the total goes from 14 to 18.
  auto ranged = rg->RangeGet(ctx, "ten", 6, 100);
  ASSERT_TRUE(ranged.has_value());
  EXPECT_EQ(base::ReadAll(**ranged).value_or(""), "6789");
  EXPECT_OK((*ranged)->Close());
  EXPECT_EQ(req->Snapshot().BytesRead, 18);
  EXPECT_EQ(req->Snapshot().RangeGets, 1);

  // A failing Get counts the call and no bytes.
  auto missing = counted->Get(ctx, "missing");
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(req->Snapshot().FullGets, 3);
  EXPECT_EQ(req->Snapshot().BytesRead, 18);
}

TEST_F(CountingTest, WritesAndMetadataCallsAreCounted) {
  auto counted = NewCountingStore(fs_);
  auto* cs = dynamic_cast<ConditionalObjectStore*>(counted.get());
  auto [ctx, req] = WithIOCounter(base::Background());
  base::StringReader a("abc");
  ASSERT_OK(counted->Put(ctx, "a", &a, 3));
  base::StringReader b("defgh");
  auto created = cs->Create(ctx, "b", &b, 5);
  ASSERT_TRUE(created.has_value());
  base::StringReader c("ij");
  // Passes the version that Create returned as the expected one, so the swap goes through.
  ASSERT_TRUE(cs->CompareAndSwap(ctx, "b", created->Version, &c, 2).has_value());
  base::StringReader lost("zz");
  // The totals below hold no bytes for "zz": the test relies on the store refusing an existing key
  // before it reads the body.
  EXPECT_FALSE(cs->Create(ctx, "b", &lost, 2).has_value());  // counted although refused
  EXPECT_TRUE(counted->Exists(ctx, "a").value_or(false));
  EXPECT_TRUE(counted->List(ctx, "").has_value());
  EXPECT_OK(counted->Delete(ctx, "a"));
  // An Error is true when it holds a failure. The wrapper forwards the null body as null, so the
  // refusal comes from the store, and the call still counts.
  EXPECT_TRUE(counted->Put(ctx, "nil", nullptr, 0));  // the wrapped store refuses a null body

  IOCounters want{};
  // The put of "a" and the refused one with a null body; Creates likewise holds one success and
  // one refusal.
  want.Puts = 2;
  want.Creates = 2;
  want.CompareAndSwaps = 1;
  want.Exists = 1;
  want.Lists = 1;
  want.Deletes = 1;
  want.BytesWritten = 3 + 5 + 2;
  EXPECT_EQ(req->Snapshot(), want);
  EXPECT_EQ(counted->Snapshot(), want);
}

TEST_F(CountingTest, PerRequestCountersAreSeparateFromTheStoreWideOnes) {
  auto counted = NewCountingStore(fs_);
  EXPECT_TRUE(counted->Exists(base::Background(), "ten").value_or(false));  // no counter: store-wide only
  auto [ctx, req] = WithIOCounter(base::Background());
  EXPECT_EQ(IOCounterFromContext(ctx), req);
  EXPECT_EQ(IOCounterFromContext(base::Background()), nullptr);
  EXPECT_TRUE(counted->Exists(ctx, "ten").value_or(false));
  // Two calls reached the store, but only the second ran under ctx.
  EXPECT_EQ(counted->Snapshot().Exists, 2);
  EXPECT_EQ(req->Snapshot().Exists, 1);

  counted->Reset();
  EXPECT_EQ(counted->Snapshot(), IOCounters{});
  EXPECT_EQ(req->Snapshot().Exists, 1);
  EXPECT_EQ(Snapshot(nullptr), IOCounters{});
}

// The wrapper and its context are gone when the inner block ends. The body's own shared pointers
// keep the core, with the wrapped store, and the request counter alive, so the read after the
// block still counts.
TEST_F(CountingTest, ABodyOutlivesItsRequestAndItsStore) {
  std::shared_ptr<IOCounter> req;
  base::ReadCloserPtr body;
  {
    auto counted = NewCountingStore(fs_);
    auto [ctx, counter] = WithIOCounter(base::Background());
    req = counter;
    auto r = counted->Get(ctx, "ten");
    ASSERT_TRUE(r.has_value());
    body = std::move(*r);
  }
  EXPECT_EQ(base::ReadAll(*body).value_or(""), kTen);
  EXPECT_OK(body->Close());
  EXPECT_EQ(req->Snapshot().BytesRead, 10);
}

}  // namespace
}  // namespace quorvantis::storage
