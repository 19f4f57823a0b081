/*
 * Checks how the corrupt-value error is matched and how block keys compare.
 */
#include "orbelkv/blockcache/blockcache.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace orbelkv::blockcache {
namespace {

TEST(BlockCacheContract, SentinelAndKey) {
  EXPECT_EQ(ErrCorruptCachedBlock.Message(), "orbelkv blockcache: corrupt value");
  const base::Error wrapped = base::Errorf("reading block: %w", ErrCorruptCachedBlock);
  EXPECT_TRUE(base::Is(wrapped, ErrCorruptCachedBlock));
  // The text is the same but the error is a separate one, so matching goes by identity, not
  // message.
  EXPECT_FALSE(base::Is(base::NewError("orbelkv blockcache: corrupt value"), ErrCorruptCachedBlock));

  const Key a{"ns", "cf/1.klog", 4096, 1000, 1};
  Key b = a;
  EXPECT_EQ(a, b);
  b.FrameVersion = 2;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orbelkv::blockcache
