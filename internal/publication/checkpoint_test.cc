/*
 * Checks which keys count as checkpoint object names under the prefix "p", what their sort keys
 * hold, and that sorting by those sort keys restores the receipt order from shuffled input.
 */
#include "internal/publication/checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quorvantis::publication {
namespace {

TEST(CheckpointTest, SortKeyOfNames) {
  struct Case {
    std::string key;
    bool name;
    bool manifest = false;
    std::string family = "";
    int kind = 0;
    uint64_t number = 0;
  };
  // The numbers probe both ends of the range: 0 and 18446744073709551615 are names, one more
  // overflows 64 bits and is not. The last key spells its accent as a separate combining mark (cc
  // 81, U+0301) and is refused.
  const Case kCases[] = {
      {"p/MANIFEST", true, true},
      {"p/cf_a/7.klog", true, false, "a", 0, 7},
      {"p/cf_a/0.klog", true, false, "a", 0, 0},
      {"p/cf_default/12.blob", true, false, "default", 1, 12},
      {"p/cf_a/18446744073709551615.klog", true, false, "a", 0, 18446744073709551615ull},
      {"p/cf_a/07.klog", false},
      {"p/cf_a/00.klog", false},
      {"p/cf_a/+7.klog", false},
      {"p/cf_a/-7.klog", false},
      {"p/cf_a/.klog", false},
      {"p/cf_a/7.sst", false},
      {"p/cf_a/7.klog.tmp", false},
      {"p/cf_a/18446744073709551616.klog", false},
      {"p/cf_/7.klog", false},
      {"p/cf_../7.klog", false},
      {"p/cf_a/b/7.klog", false},
      {"p/a/7.klog", false},
      {"p/MANIFEST-000001", false},
      {"p/", false},
      {"p", false},
      {"q/MANIFEST", false},
      {"pp/MANIFEST", false},
      {"p/cf_cafe\xcc\x81/1.klog", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    std::optional<CheckpointObjectSortKey> key = checkpointObjectSortKey(c.key, "p");
    ASSERT_EQ(key.has_value(), c.name);
    if (!key) continue;
    EXPECT_EQ(key->manifest, c.manifest);
    EXPECT_EQ(key->family, c.family);
    EXPECT_EQ(key->kind, c.kind);
    EXPECT_EQ(key->number, c.number);
  }
}

TEST(CheckpointTest, ReceiptOrder) {
  // Neighbours here tell the rules apart: "B" (0x42) sorts before "a" (0x61), 9 before 10 although
  // text order says otherwise, and 2.blob after 10.klog because kind outranks number.
  const std::vector<std::string> kOrdered = {
      "p/MANIFEST",     "p/cf_B/1.klog",  "p/cf_a/7.klog", "p/cf_a/9.klog", "p/cf_a/10.klog",
      "p/cf_a/2.blob",  "p/cf_b/12.klog", "p/cf_b/3.blob",
  };
  std::vector<std::string> keys = kOrdered;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(keys.begin(), keys.end(), rng);
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
      // Dereferencing is valid only because each key in the list parses.
      return checkpointObjectLess(*checkpointObjectSortKey(a, "p"), a, *checkpointObjectSortKey(b, "p"), b);
    });
    ASSERT_EQ(keys, kOrdered);
  }
}

}  // namespace
}  // namespace quorvantis::publication
