#include "internal/segment/build/buffer_pool.h"

#include <gtest/gtest.h>

namespace quorvantis::segment {
namespace {

class BufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = resourceLedger::newResourceLedger(1 << 30, 0);
    ASSERT_TRUE(l.has_value());
    ledger_ = std::move(*l);
    handle_ = ledger_->handle(resourceKind::kPartitions, resourceKind::kMiniRun);
  }
  std::unique_ptr<resourceLedger> ledger_;
  resourceHandle handle_;
};

TEST_F(BufferPoolTest, SizeClasses) {
  struct Case {
    int64_t request;
    size_t capacity;
    int64_t misses;  // a pooled request counts one miss
  };
  const Case kCases[] = {
      {0, 256, 1}, {1, 256, 1}, {256, 256, 1}, {257, 512, 1}, {int64_t{1} << 26, size_t{1} << 26, 1},
      {(int64_t{1} << 26) + 1, (size_t{1} << 26) + 1, 0},  // not pooled: exact, no counter changes
  };
  for (const auto& c : kCases) {
    bufferPool pool(&handle_, int64_t{1} << 30);
    byteBuffer b = pool.getBytes(c.request);
    EXPECT_EQ(b.capacity(), c.capacity) << c.request;
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(pool.stats().misses, c.misses) << c.request;
    EXPECT_EQ(pool.stats().hits, 0);
  }
  EXPECT_EQ(bufferPool::returnClass(255), -1);
  EXPECT_EQ(bufferPool::returnClass(511), 8);
  EXPECT_EQ(bufferPool::returnClass(int64_t{1} << 27), 26);
}

TEST_F(BufferPoolTest, ReuseAndCharges) {
  bufferPool pool(&handle_, 1 << 20);
  byteBuffer b = pool.getBytes(1);
  pool.putBytes(std::move(b));
  EXPECT_EQ(pool.heldBytes(), 256);
  EXPECT_EQ(handle_.bufferedBytes(), 256);
  byteBuffer again = pool.getBytes(200);
  EXPECT_EQ(again.capacity(), 256u);
  EXPECT_EQ(pool.stats().hits, 1);
  EXPECT_EQ(pool.heldBytes(), 0);
  EXPECT_EQ(handle_.bufferedBytes(), 0);

  // A reference array is charged 20 bytes per reference.
  pool.putRefs(refArray(256));
  EXPECT_EQ(pool.heldBytes(), 5120);
  EXPECT_EQ(ledger_->snapshot().BufferedBytes, 5120);

  // A returned buffer larger than its class is handed out with its capacity.
  pool.putBytes(byteBuffer(300));
  EXPECT_EQ(pool.getBytes(10).capacity(), 300u);

  pool.putBytes(byteBuffer(255));
  EXPECT_EQ(pool.stats().drops, 1);
  pool.putBytes(byteBuffer());  // never allocated: ignored
  EXPECT_EQ(pool.stats().drops, 1);

  pool.close();
  EXPECT_EQ(pool.heldBytes(), 0);
  EXPECT_EQ(pool.peakHeldBytes(), 0);
  EXPECT_EQ(handle_.bufferedBytes(), 0);
  pool.putBytes(byteBuffer(512));
  EXPECT_EQ(pool.stats().drops, 2);
}

TEST_F(BufferPoolTest, EvictsSmallerBuffersToMakeRoom) {
  bufferPool pool(&handle_, 8192);
  pool.putBytes(byteBuffer(256));
  pool.putBytes(byteBuffer(512));
  pool.putBytes(byteBuffer(1024));
  pool.putBytes(byteBuffer(4096));
  ASSERT_EQ(pool.heldBytes(), 5888);
  // 4096 more needs 1792 freed: the 256 and the 512 and the 1024 go, smallest first.
  pool.putBytes(byteBuffer(4096));
  EXPECT_EQ(pool.heldBytes(), 8192);
  EXPECT_EQ(pool.stats().drops, 0);
  EXPECT_EQ(handle_.bufferedBytes(), 8192);
  // Only buffers of 4096 bytes are left: a new one cannot evict them.
  pool.putBytes(byteBuffer(4096));
  EXPECT_EQ(pool.stats().drops, 1);
  EXPECT_EQ(pool.heldBytes(), 8192);
  // A buffer above the whole limit is dropped without evicting anything.
  pool.putBytes(byteBuffer(16384));
  EXPECT_EQ(pool.stats().drops, 2);
  EXPECT_EQ(pool.heldBytes(), 8192);
  EXPECT_TRUE(pool.evictAny());
  EXPECT_TRUE(pool.evictAny());
  EXPECT_FALSE(pool.evictAny());
  EXPECT_EQ(handle_.bufferedBytes(), 0);
}

TEST_F(BufferPoolTest, RefusedLedgerLeavesTheBufferUncounted) {
  auto small = resourceLedger::newResourceLedger(1000, 0);
  ASSERT_TRUE(small.has_value());
  resourceHandle h = (*small)->handle(resourceKind::kPartitions, resourceKind::kMiniRun);
  bufferPool pool(&h, 1 << 20);
  pool.putBytes(byteBuffer(512));
  EXPECT_EQ(pool.heldBytes(), 512);
  pool.putBytes(byteBuffer(1024));  // the ledger refuses: kept but not counted
  EXPECT_EQ(pool.heldBytes(), 512);
  byteBuffer b = pool.getBytes(1024);
  EXPECT_EQ(b.capacity(), 1024u);
  EXPECT_EQ(pool.stats().hits, 1);
  // That get released no more than was held.
  EXPECT_EQ(pool.heldBytes(), 0);
  EXPECT_EQ(h.bufferedBytes(), 0);
  EXPECT_EQ((*small)->snapshot().BufferedBytes, 0);
  pool.drain();
}

}  // namespace
}  // namespace quorvantis::segment
