#include "orbelkv/internal/hash/hash.h"

#include <gtest/gtest.h>

namespace orbelkv::hash {
namespace {

TEST(HashTest, KnownVectors) {
  EXPECT_EQ(Xxh3_64(""), 0x2D06800538D394C2ull);
  EXPECT_EQ(Fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a32("a"), 0xE40C292Cu);
  // A family name then a key, hashed as one byte string with no separator.
  EXPECT_EQ(Fnv1a32("key", Fnv1a32("default")), Fnv1a32("defaultkey"));
}

}  // namespace
}  // namespace orbelkv::hash
