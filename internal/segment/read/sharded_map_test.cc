#include "internal/segment/read/sharded_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::segment {
namespace {

// The reader hands out pointers to its maps' entries (term memos), so
// they must survive every shard's growth; finds, sizes and erases must
// agree with a plain map's.
TEST(ShardedMap, EntriesStayPutAsShardsGrowAndEraseCounts) {
  shardedMap<std::string, int> m;
  std::vector<const shardedMap<std::string, int>::value_type*> at;
  constexpr int kEntries = 20000;  // every shard rehashes several times
  for (int i = 0; i < kEntries; i++) {
    auto [e, made] = m.try_emplace("term" + std::to_string(i), i);
    ASSERT_TRUE(made);
    at.push_back(e);
  }
  EXPECT_EQ(m.size(), size_t{kEntries});
  for (int i = 0; i < kEntries; i++) {
    const std::string k = "term" + std::to_string(i);
    ASSERT_EQ(m.find(k), at[static_cast<size_t>(i)]) << k;
    EXPECT_EQ(at[static_cast<size_t>(i)]->second, i);
  }
  auto [again, made] = m.try_emplace("term7", -1);
  EXPECT_FALSE(made);
  EXPECT_EQ(again, at[7]);
  EXPECT_EQ(again->second, 7);
  EXPECT_FALSE(m.contains("absent"));

  EXPECT_EQ(m.erase("term7"), 1u);
  EXPECT_EQ(m.erase("term7"), 0u);
  EXPECT_EQ(m.erase("absent"), 0u);
  EXPECT_EQ(m.size(), size_t{kEntries - 1});
  EXPECT_EQ(m.find("term7"), nullptr);
  EXPECT_EQ(m.find("term8"), at[8]);
}

// Sequential term IDs, as the kept lists are keyed: each finds its own
// entry, and no absent one is found.
TEST(ShardedMap, SequentialKeysFindTheirOwnEntries) {
  shardedMap<uint64_t, uint64_t> m;
  for (uint64_t k = 1; k <= 5000; k++) m.try_emplace(k, k * 3);
  for (uint64_t k = 1; k <= 5000; k++) {
    const auto* e = m.find(k);
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->second, k * 3);
  }
  EXPECT_EQ(m.find(0), nullptr);
  EXPECT_EQ(m.find(5001), nullptr);
}

}  // namespace
}  // namespace quorvantis::segment
