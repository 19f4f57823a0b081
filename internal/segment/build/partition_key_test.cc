/*
 * Checks the text form, order, hash and refusals of partition keys, and holds inPartition to the
 * answer that partitionKeyFor and comparePartitionKeys give together. The valid keys come from one
 * helper, and many cases turn on zero bytes or bytes above 0x7f, where a lost prefix length or a
 * signed comparison would show.
 */
#include "internal/segment/build/partition_key.h"

#include <gtest/gtest.h>

#include "internal/segment/errors.h"

namespace quorvantis::segment {
namespace {

// A refused term fails the expectation but does not stop the test: the default key, with field 0,
// stands in for it.
partitionKey key(uint32_t field, std::string_view term) {
  auto k = partitionKeyFor(field, term);
  EXPECT_TRUE(k.has_value());
  return k.value_or(partitionKey{});
}

TEST(PartitionKey, TextAndOrder) {
  EXPECT_EQ(key(1, "a").String(), "f1/61");
  EXPECT_EQ(key(1, "ab").String(), "f1/6162");
  EXPECT_EQ(key(1, "abc"), key(1, "ab"));
  EXPECT_EQ(key(3, "ab").String(), "f3/6162");
  EXPECT_EQ(key(1, std::string_view("a\0", 2)).String(), "f1/6100");
  // The zero byte is part of the term here. "a" has the same Prefix bytes, 61 00, so PrefixLen
  // alone tells the two keys apart.
  EXPECT_EQ(key(1, std::string_view("a\0", 2)).PrefixLen, 2);

  // Ascending, each against every later one.
  const partitionKey kOrder[] = {key(1, "a"), key(1, std::string_view("a\0", 2)), key(1, "ab"), key(1, "b"),
                                 key(1, "\xFF\xFF"), key(2, std::string_view("\0", 1)), key(2, "a")};
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    EXPECT_EQ(comparePartitionKeys(kOrder[i], kOrder[i]), 0);
    for (size_t j = i + 1; j < std::size(kOrder); ++j) {
      EXPECT_EQ(comparePartitionKeys(kOrder[i], kOrder[j]), -1) << kOrder[i].String() << " " << kOrder[j].String();
      EXPECT_EQ(comparePartitionKeys(kOrder[j], kOrder[i]), 1);
    }
  }
  // The hashed numbers differ in their lowest byte only, the prefix length: 0x01610001 and
  // 0x01610002.
  EXPECT_NE(partitionKeyHash()(key(1, "a")), partitionKeyHash()(key(1, std::string_view("a\0", 2))));
}

// inPartition agrees with building the term's key and comparing it, for
// keys of one and two bytes, terms of one, two and more, bytes above 0x7f
// and zero bytes, another field, field 0 and the empty term.
TEST(PartitionKey, InPartitionIsTheKeysEquality) {
  const partitionKey keys[] = {key(1, "a"), key(1, "ab"), key(1, std::string_view("a\0", 2)), key(2, "\xFF\xFE")};
  const std::pair<uint32_t, std::string_view> terms[] = {
      {1, "a"},   {1, "ab"},  {1, "abc"}, {1, "b"},          {1, "ba"},   {1, std::string_view("a\0", 2)},
      {1, std::string_view("a\0x", 3)}, {2, "ab"}, {2, "\xFF\xFE"}, {2, "\xFF\xFEz"}, {2, "\xFF"}, {0, "ab"}, {1, ""}};
  for (const partitionKey& k : keys) {
    for (const auto& [field, term] : terms) {
      auto built = partitionKeyFor(field, term);
      // A term that partitionKeyFor refuses belongs to no partition, so field 0 and the empty term
      // expect false for each key.
      const bool want = built.has_value() && comparePartitionKeys(*built, k) == 0;
      EXPECT_EQ(inPartition(k, field, term), want) << k.String() << " field " << field << " term " << term.size();
    }
  }
}

TEST(PartitionKey, Refusals) {
  auto noField = partitionKeyFor(0, "a");
  ASSERT_FALSE(noField.has_value());
  EXPECT_TRUE(base::Is(noField.error(), ErrCorruptBuildRecord));
  EXPECT_EQ(noField.error().Message(), "segment: corrupt build record: partition key requires a field id");
  auto noTerm = partitionKeyFor(1, "");
  ASSERT_FALSE(noTerm.has_value());
  EXPECT_EQ(noTerm.error().Message(), "segment: corrupt build record: partition key requires a term");
}

}  // namespace
}  // namespace quorvantis::segment
