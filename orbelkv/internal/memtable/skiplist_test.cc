/*
 * Checks the memtable skiplist's ordering, search, replacement and batch insertion against
 * hand-written tables, a second list and a std::map. Entries are ordered by key ascending and,
 * within a key, by sequence descending; inserting an existing key and sequence puts a new node in
 * the old one's place. Contents walks level 0 and gives the tests a plain vector to compare. The
 * randomized tests use fixed seeds, so a failure repeats with the same data.
 */
#include "orbelkv/internal/memtable/skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace orbelkv::memtable {
namespace {

// The comparator is passed to each insert and lookup rather than to the constructor, so every call
// on one list must use the same order.
const keyCmp kBytewise{};

// Level-0 contents as (key, seq, value).
std::vector<std::tuple<std::string, uint64_t, std::string>> Contents(const skiplist& s) {
  std::vector<std::tuple<std::string, uint64_t, std::string>> out;
  for (node* n = s.first(); n != nullptr; n = n->next(0)) {
    out.emplace_back(std::string(n->userKey()), n->seq, std::string(n->value()));
  }
  return out;
}

TEST(SkiplistTest, OutOfRangeShapeTakesDefaults) {
  struct Case {
    int maxLevel;
    double p;
    int wantLevel;
    double wantP;
  };
  // The two arguments fall back independently: a level outside 1 to 20 becomes 20, and a
  // probability not strictly between 0 and 1 becomes 0.25. So {12, 1.0} keeps its 12 and replaces
  // only the 1.0.
  const Case kCases[] = {
      {0, 0.5, 20, 0.5},   {21, 0.5, 20, 0.5},   {-3, 0.5, 20, 0.5},
      {1, 0.5, 1, 0.5},    {20, 0.5, 20, 0.5},   {12, 0.0, 12, 0.25},
      {12, 1.0, 12, 0.25}, {12, -0.5, 12, 0.25}, {12, 0.999, 12, 0.999},
  };
  for (const Case& c : kCases) {
    skiplist s(c.maxLevel, c.p);
    EXPECT_EQ(s.maxLevel(), c.wantLevel) << c.maxLevel;
    EXPECT_EQ(s.probability(), c.wantP) << c.p;
  }
}

TEST(SkiplistTest, HeightStaysWithinMaxLevel) {
  skiplist s(3, 0.9);
  for (int i = 0; i < 200; ++i) s.insert(kBytewise, "k" + std::to_string(i), 1, "", 0, 0);
  EXPECT_EQ(s.height(), 3);  // with p = 0.9 the cap is reached at once
  // With a single level the list is a plain linked list, and all 200 distinct keys must still be
  // found on level 0.
  skiplist flat(1, 0.9);
  for (int i = 0; i < 200; ++i) flat.insert(kBytewise, "k" + std::to_string(i), 1, "", 0, 0);
  EXPECT_EQ(flat.height(), 1);
  EXPECT_EQ(Contents(flat).size(), 200u);
}

TEST(SkiplistTest, FindsByKeyAndSequence) {
  skiplist s(12, 0.25);
  // Inserted out of order, so the descending order of sequences has to come from the list: a@1,
  // b@9, b@6, b@3, c@1.
  for (uint64_t seq : {3, 9, 6}) s.insert(kBytewise, "b", seq, "b" + std::to_string(seq), 0, 0);
  s.insert(kBytewise, "a", 1, "a1", 0, 0);
  s.insert(kBytewise, "c", 1, "c1", 0, 0);
  struct Case {
    const char* key;
    uint64_t seq;
    const char* ge;  // "key@seq" of findGreaterOrEqual, "" for null
    const char* lt;  // "key@seq" of findLessThan, "" for null
  };
  // UINT64_MAX sorts before all versions of a key. For {"b", 8}, b@9 is newer and so lies before
  // the position: findLessThan gives b@9 and findGreaterOrEqual gives b@6. For {"b", 2} no version
  // of b is old enough, and the search runs on to c@1.
  const Case kCases[] = {
      {"a", UINT64_MAX, "a@1", ""}, {"a", 0, "b@9", "a@1"}, {"b", UINT64_MAX, "b@9", "a@1"},
      {"b", 9, "b@9", "a@1"},       {"b", 8, "b@6", "b@9"}, {"b", 6, "b@6", "b@9"},
      {"b", 2, "c@1", "b@3"},       {"c", 1, "c@1", "b@3"}, {"c", 0, "", "c@1"},
      {"0", 5, "a@1", ""},          {"d", 5, "", "c@1"},
  };
  auto name = [](const node* n) {
    return n == nullptr ? std::string() : std::string(n->userKey()) + "@" + std::to_string(n->seq);
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(name(s.findGreaterOrEqual(kBytewise, c.key, c.seq)), c.ge) << c.key << " " << c.seq;
    EXPECT_EQ(name(s.findLessThan(kBytewise, c.key, c.seq)), c.lt) << c.key << " " << c.seq;
  }
  EXPECT_EQ(name(s.last()), "c@1");
  EXPECT_EQ(name(skiplist(12, 0.25).last()), "");
}

TEST(SkiplistTest, ReplacementLeavesTheOldNodeIntactForReaders) {
  skiplist s(4, 0.5);
  // Keys k100 to k149 all have three digits, so string order equals numeric order and k120 has
  // neighbours on both sides.
  for (int i = 0; i < 50; ++i) s.insert(kBytewise, "k" + std::to_string(100 + i), 7, "old", 0, 0);
  node* old = s.findGreaterOrEqual(kBytewise, "k120", 7);
  ASSERT_NE(old, nullptr);
  // Taken before the replacement, so that the links of both the old and the new node can be
  // compared with it.
  node* after = old->next(0);
  const insertStats st = s.insert(kBytewise, "k120", 7, "new", 99, format::kFlagTTL);
  // entries is the change in the number of entries, so a replacement reports 0.
  EXPECT_EQ(st.entries, 0);
  // A reader standing on the old node sees what it saw and walks on.
  EXPECT_EQ(old->value(), "old");
  EXPECT_EQ(old->next(0), after);
  node* now = s.findGreaterOrEqual(kBytewise, "k120", 7);
  ASSERT_NE(now, old);
  EXPECT_EQ(now->value(), "new");
  EXPECT_EQ(now->ttl(), 99);
  EXPECT_EQ(now->userKey(), "k120");
  EXPECT_EQ(now->next(0), after);
  EXPECT_EQ(s.numEntries(), 50);
  EXPECT_EQ(Contents(s).size(), 50u);
}

TEST(SkiplistTest, BatchInsertMatchesSingleInserts) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back("key" + std::to_string(rng() % 100));
    std::vector<format::Record> recs;
    for (size_t i = 0; i < keys.size(); ++i) {
      // The value repeats the key, so equal pairs look the same in Contents; the TTL holds the
      // record's index and shows which one won.
      recs.push_back({.Key = keys[i], .Value = keys[i], .Seq = rng() % 5, .TTL = int64_t(i)});
    }
    // Some records already present before the batch.
    skiplist one(6, 0.3), batch(6, 0.3);
    // The same entries go into both lists, drawn from the same key and sequence ranges as the
    // records, so the batch can also meet pairs it must replace.
    for (int i = 0; i < 30; ++i) {
      const std::string k = "key" + std::to_string(rng() % 100);
      const uint64_t seq = rng() % 5;
      one.insert(kBytewise, k, seq, "pre", 0, 0);
      batch.insert(kBytewise, k, seq, "pre", 0, 0);
    }
    std::vector<uint32_t> idx(recs.size());
    for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // insertBatch gets the records in place and their sorted order through idx. Ties go by index:
    // if records 4 and 9 share a key and sequence, 4 comes first and 9 replaces it.
    std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
      if (int c = recs[a].Key.compare(recs[b].Key); c != 0) return c < 0;
      if (recs[a].Seq != recs[b].Seq) return recs[a].Seq > recs[b].Seq;
      return a < b;
    });
    int64_t singleNew = 0;
    // A new pair occurring twice adds 1 and then 0, so the batch total must count it once as well.
    for (const auto& r : recs) singleNew += one.insert(kBytewise, r.Key, r.Seq, r.Value, r.TTL, 0).entries;
    const insertStats st = batch.insertBatch(kBytewise, recs, idx);
    EXPECT_EQ(st.entries, singleNew);
    ASSERT_EQ(Contents(batch), Contents(one));
    // The later record of an equal key and sequence won, in both.
    for (node* n = batch.first(); n != nullptr; n = n->next(0)) {
      // The scan does not stop at a match, so the last matching index remains; -1 marks a node
      // that came only from the preloaded entries.
      int64_t want = -1;
      for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].Key == n->userKey() && recs[i].Seq == n->seq) want = int64_t(i);
      }
      if (want >= 0) {
        EXPECT_EQ(n->ttl(), want);
      }
    }
    EXPECT_EQ(batch.maxSeq(), one.maxSeq());
  }
}

// The writer orders a link's target by the prefix copy the link holds; a
// stale copy would link new nodes out of order. Keys share 8-byte prefixes,
// are shorter than 8 bytes or differ only in trailing zero bytes, and are
// inserted singly, in batches and as replacements.
TEST(SkiplistTest, LinksKeepTheirTargetsPrefix) {
  std::mt19937_64 rng(11);
  // Explicit lengths keep the zero bytes, at which a plain literal would end.
  const std::string stems[] = {"",         "a",        std::string("ab\0", 3), "prefix00",
                               "prefix01", std::string("prefix00\0", 9), std::string("\0\0", 2)};
  auto randomKey = [&] {
    std::string k = stems[rng() % std::size(stems)];
    // Appends zero to three bytes of value 0, 1 or 2. "prefix00" plus one zero byte equals another
    // stem, so the same key can arise in different ways.
    for (uint64_t n = rng() % 4; n > 0; --n) k.push_back(static_cast<char>(rng() % 3));
    return k;
  };
  skiplist s(8, 0.5);
  std::map<std::pair<std::string, uint64_t>, std::string, std::less<>> model;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 20; ++i) {
      std::string k = randomKey();
      const uint64_t seq = rng() % 4;
      // Distinct for each single insert, so a stale value left by a missed replacement shows up.
      const std::string v = "v" + std::to_string(round) + "." + std::to_string(i);
      s.insert(kBytewise, k, seq, v, 0, 0);
      model[{k, seq}] = v;
    }
    // These strings die with the round, but the list is read after the last one, so it must not
    // depend on them.
    std::vector<std::string> keys(30), values(30);
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i] = randomKey();
      values[i] = keys[i] + "!";
    }
    std::vector<format::Record> recs;
    for (size_t i = 0; i < keys.size(); ++i) recs.push_back({.Key = keys[i], .Value = values[i], .Seq = rng() % 4});
    std::vector<uint32_t> idx(recs.size());
    for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
      if (int c = recs[a].Key.compare(recs[b].Key); c != 0) return c < 0;
      if (recs[a].Seq != recs[b].Seq) return recs[a].Seq > recs[b].Seq;
      return a < b;
    });
    s.insertBatch(kBytewise, recs, idx);
    // Record order suffices here: only equal pairs overwrite each other, and idx keeps those in
    // record order.
    for (const format::Record& r : recs) model[{std::string(r.Key), r.Seq}] = std::string(r.Value);
  }
  // Internal order: key ascending, then sequence descending.
  std::vector<std::tuple<std::string, uint64_t, std::string>> want;
  // The map sorts sequences ascending, giving (a, 0) before (a, 3), whereas the list holds a@3
  // first; hence the sort below.
  for (const auto& [k, v] : model) want.emplace_back(k.first, k.second, v);
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) > std::get<1>(b);
  });
  ASSERT_EQ(Contents(s), want);
  for (node* n = s.first(); n != nullptr; n = n->next(0)) {
    // A node has links only on levels below its height. A link without a target must hold prefix
    // 0.
    for (int l = 0; l < n->height; ++l) {
      const node* nx = n->next(l);
      EXPECT_EQ(n->nextPrefixLocked(l), nx == nullptr ? 0 : nx->prefix) << n->userKey() << " level " << l;
    }
  }
  // The comparison above covers level 0 only; these lookups also exercise the search for each
  // surviving pair.
  for (const auto& [k, v] : model) {
    const node* n = s.findGreaterOrEqual(kBytewise, k.first, k.second);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value(), v);
  }
}

}  // namespace
}  // namespace orbelkv::memtable
