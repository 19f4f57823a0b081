/*
 * Checks the merged memtable iterator against the internal order, key ascending and then sequence
 * descending. Most tests write the same entries to a memtable and to a vector, sort the vector and
 * drop its duplicates, then compare scans, seeks or random moves step by step. The remaining tests
 * spell out expected results for seek boundaries, entry fields, shards that were empty at
 * creation, and the lifetime of the memtable. The random generators have fixed seeds, so a failing
 * run repeats exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbelkv/internal/memtable/memtable.h"

namespace orbelkv::memtable {
namespace {

// (key, seq) in internal order: key ascending, then sequence descending.
using Item = std::pair<std::string, uint64_t>;
// The higher sequence sorts first within a key: ("k100", 9) comes before ("k100", 5), so a forward
// scan meets the newest version first.
bool InternalLess(const Item& a, const Item& b) {
  if (a.first != b.first) return a.first < b.first;
  return a.second > b.second;
}

// Gives an exhausted iterator the same text as an out-of-range model position, so one string
// comparison checks validity, key and sequence together.
std::string Name(const Iterator& it) {
  return it.Valid() ? std::string(it.UserKey()) + "@" + std::to_string(it.Seq()) : "invalid";
}
// The index is signed because stepping back from the first entry leads to -1, which must read as
// invalid, just as size() does.
std::string Name(const std::vector<Item>& model, ptrdiff_t i) {
  if (i < 0 || i >= ptrdiff_t(model.size())) return "invalid";
  return model[i].first + "@" + std::to_string(model[i].second);
}

// Writes 30 keys, k100 to k158, with three versions each. The middle sequence is 1 to 3 and so
// never equals 5 or 9, which leaves 90 distinct entries. Sequences arrive as 5, low, 9, so neither
// insertion order nor its reverse is the expected order.
std::shared_ptr<Memtable> Fill(std::vector<Item>* model) {
  auto m = Memtable::New(nullptr);
  for (int k = 0; k < 60; k += 2) {  // even keys only: odd ones fall between entries
    const std::string key = "k" + std::to_string(100 + k);
    for (uint64_t seq : {uint64_t(5), uint64_t(k % 3 + 1), uint64_t(9)}) {
      m->Put(key, key, seq, 0, false, false);
      model->emplace_back(key, seq);
    }
  }
  std::sort(model->begin(), model->end(), InternalLess);
  model->erase(std::unique(model->begin(), model->end()), model->end());
  return m;
}

TEST(IteratorTest, ScansInBothDirections) {
  std::vector<Item> model;
  auto m = Fill(&model);
  Iterator it = m->NewIterator();
  EXPECT_FALSE(it.Valid());  // unpositioned
  std::vector<Item> fwd, bwd;
  for (it.SeekToFirst(); it.Valid(); it.Next()) fwd.emplace_back(it.UserKey(), it.Seq());
  EXPECT_EQ(fwd, model);  // versions newest first
  for (it.SeekToLast(); it.Valid(); it.Prev()) bwd.emplace_back(it.UserKey(), it.Seq());
  std::reverse(bwd.begin(), bwd.end());
  EXPECT_EQ(bwd, model);  // backward: versions oldest first
}

// Keys of 16 bytes and more that share their first 8 or 16 bytes, differ in
// length only, or hold bytes above 0x7f, with several versions each: both
// directions give the exact internal order.
TEST(IteratorTest, LongKeysSharingWordsScanInOrder) {
  const std::string base16 = "0000000000000000";
  std::vector<std::string> keys;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string k = base16;
    const int pos = static_cast<int>(rng() % 20);  // which byte differs (past 16: a longer key)
    // Positions 16 to 19 append one to four equal letters, giving keys of 17 to 20 bytes that need
    // a comparison beyond the first two words. Lower positions change one byte in place, to 0x80
    // through 0xfe or to a digit; the digit 0 leaves the key equal to base16.
    if (pos >= 16) k.append(std::string(static_cast<size_t>(pos - 15), static_cast<char>('a' + rng() % 3)));
    else k[static_cast<size_t>(pos)] = static_cast<char>(rng() % 2 ? 0x80 + rng() % 0x7f : '0' + rng() % 10);
    // About a quarter of the keys also get a 1 somewhere in the first eight bytes, so some
    // comparisons are settled by the first word and others only by the second.
    if (rng() % 4 == 0) k[static_cast<size_t>(rng() % 8)] = '1';
    keys.push_back(k);
  }
  keys.push_back(base16);
  // With 15 bytes this key misses the length condition of the word comparison in Iterator::before,
  // so it takes the general comparison. It is a prefix of base16 and must sort just before it.
  keys.push_back(base16.substr(0, 15));  // shorter than two words
  auto m = Memtable::New(nullptr);
  std::vector<Item> model;
  for (const std::string& k : keys) {
    for (uint64_t seq : {uint64_t(3), uint64_t(rng() % 10 + 1)}) {
      m->Put(k, "v", seq, 0, false, false);
      model.emplace_back(k, seq);
    }
  }
  std::sort(model.begin(), model.end(), [](const Item& a, const Item& b) {
    const int c = std::string_view(a.first).compare(b.first);  // unsigned bytes, as the store orders keys
    if (c != 0) return c < 0;
    return a.second > b.second;
  });
  // Keys can repeat and the random sequence can be 3 again. The memtable replaces an entry of
  // equal key and sequence, so the model must drop its duplicates too.
  model.erase(std::unique(model.begin(), model.end()), model.end());
  Iterator it = m->NewIterator();
  std::vector<Item> fwd, bwd;
  for (it.SeekToFirst(); it.Valid(); it.Next()) fwd.emplace_back(it.UserKey(), it.Seq());
  EXPECT_EQ(fwd, model);
  for (it.SeekToLast(); it.Valid(); it.Prev()) bwd.emplace_back(it.UserKey(), it.Seq());
  std::reverse(bwd.begin(), bwd.end());
  EXPECT_EQ(bwd, model);
}

TEST(IteratorTest, Seeks) {
  auto m = Memtable::New(nullptr);
  for (uint64_t seq : {2, 7}) m->Put("b", "", seq, 0, false, false);
  m->Put("d", "", 4, 0, false, false);
  // One target with the names expected from SeekGE and from SeekLE; the two agree only when the
  // target is itself an entry.
  struct Case {
    const char* key;
    uint64_t seq;
    const char* ge;
    const char* le;
  };
  // The entries in order are b@7, b@2, d@4. The target (b, 5) falls between the two versions of b,
  // because higher sequences come first: SeekGE goes on to b@2 and SeekLE goes back to b@7.
  const Case kCases[] = {
      {"a", UINT64_MAX, "b@7", "invalid"},  // below every entry
      {"b", UINT64_MAX, "b@7", "invalid"},
      {"b", 7, "b@7", "b@7"},
      {"b", 5, "b@2", "b@7"},
      {"b", 0, "d@4", "b@2"},
      {"c", 3, "d@4", "b@2"},
      {"d", 4, "d@4", "d@4"},
      {"d", 3, "invalid", "d@4"},
      {"e", 0, "invalid", "d@4"},  // above every entry
  };
  Iterator it = m->NewIterator();
  for (const Case& c : kCases) {
    it.SeekGE(c.key, c.seq);
    EXPECT_EQ(Name(it), c.ge) << "SeekGE " << c.key << " " << c.seq;
    it.SeekLE(c.key, c.seq);
    EXPECT_EQ(Name(it), c.le) << "SeekLE " << c.key << " " << c.seq;
  }
  // Seek uses the largest sequence, which sorts before all versions of the key, so it lands on the
  // newest one.
  it.Seek("b");
  EXPECT_EQ(Name(it), "b@7");
}

TEST(IteratorTest, RandomMovesMatchASortedModel) {
  std::vector<Item> model;
  auto m = Fill(&model);
  std::mt19937_64 rng(11);
  Iterator it = m->NewIterator();
  ptrdiff_t pos = -1;  // model position; -1 or size() when invalid
  for (int step = 0; step < 3000; ++step) {
    const int op = int(rng() % 8);
    // Numbers run from 95 to 164. Odd ones fall between entries, and k95 to k99 sort after k158
    // because strings compare by character, so they test seeks past the end. Sequence 10 with k100
    // falls before the first entry.
    const std::string key = "k" + std::to_string(95 + rng() % 70);
    const uint64_t seq = rng() % 11;
    switch (op) {
      case 0:
        it.SeekToFirst();
        pos = 0;
        break;
      case 1:
        it.SeekToLast();
        pos = ptrdiff_t(model.size()) - 1;
        break;
      case 2:
        it.SeekGE(key, seq);
        // The first item not before the target, or size() when there is none, which Name turns
        // into invalid.
        pos = std::lower_bound(model.begin(), model.end(), Item(key, seq), InternalLess) - model.begin();
        break;
      case 3:
        it.SeekLE(key, seq);
        // The item just before the first one after the target is the last at or before it; the
        // result is -1 when there is none.
        pos = std::upper_bound(model.begin(), model.end(), Item(key, seq), InternalLess) - model.begin() - 1;
        break;
      case 4:
      case 5:
        // An invalid iterator ignores the step, so the model position must not move either.
        if (!it.Valid()) continue;
        it.Next();  // also right after a backward positioning
        ++pos;
        break;
      default:
        if (!it.Valid()) continue;
        it.Prev();  // also right after a forward positioning
        --pos;
        break;
    }
    ASSERT_EQ(Name(it), Name(model, pos)) << "step " << step << " op " << op << " " << key << " " << seq;
  }
}

// Memtables whose entries fill any number of shards, from one to all of
// them (the merge's tree then has any number of leaves): both directions
// and seeks into the middle give the exact internal order.
TEST(IteratorTest, EveryNumberOfShardsMergesInOrder) {
  for (int keys = 1; keys <= 40; ++keys) {
    auto m = Memtable::New(nullptr);
    std::vector<Item> model;
    for (int k = 0; k < keys; ++k) {
      // The numbers stay between 1000 and 1273, all four digits, so string order equals numeric
      // order.
      const std::string key = "key" + std::to_string(1000 + 7 * k);
      for (uint64_t seq = 1; seq <= uint64_t(k % 3 + 1); ++seq) {
        m->Put(key, key, seq, 0, false, false);
        model.emplace_back(key, seq);
      }
    }
    std::sort(model.begin(), model.end(), InternalLess);
    Iterator it = m->NewIterator();
    std::vector<Item> fwd, bwd;
    for (it.SeekToFirst(); it.Valid(); it.Next()) fwd.emplace_back(it.UserKey(), it.Seq());
    EXPECT_EQ(fwd, model) << keys << " keys";
    for (it.SeekToLast(); it.Valid(); it.Prev()) bwd.emplace_back(it.UserKey(), it.Seq());
    std::reverse(bwd.begin(), bwd.end());
    EXPECT_EQ(bwd, model) << keys << " keys";
    // Seeking to an existing entry must land on it from both sides. The walk forward then covers
    // the rest of the model and the walk backward covers the start, each ending invalid. With a
    // single entry the middle is index 0 and both walks visit just that one.
    const Item& mid = model[model.size() / 2];
    it.SeekGE(mid.first, mid.second);
    for (size_t i = model.size() / 2; i < model.size(); ++i, it.Next()) {
      ASSERT_EQ(Name(it), Name(model, ptrdiff_t(i))) << keys << " keys";
    }
    EXPECT_FALSE(it.Valid());
    it.SeekLE(mid.first, mid.second);
    for (ptrdiff_t i = ptrdiff_t(model.size() / 2); i >= 0; --i, it.Prev()) {
      ASSERT_EQ(Name(it), Name(model, i)) << keys << " keys";
    }
    EXPECT_FALSE(it.Valid());
  }
}

TEST(IteratorTest, EntryAccessors) {
  auto m = Memtable::New(nullptr);
  m->Put("a", "value", 3, 123, false, false);
  m->Put("b", "", 4, 0, true, true);
  Iterator it = m->NewIterator();
  it.SeekToFirst();
  Entry e = it.Entry();
  EXPECT_EQ(e.UserKey, "a");
  EXPECT_EQ(e.Value, "value");
  EXPECT_EQ(e.Seq, 3u);
  EXPECT_EQ(e.TTL, 123);
  EXPECT_FALSE(e.Tombstone);
  EXPECT_EQ(it.TTL(), 123);
  EXPECT_EQ(it.ValBytes(), "value");
  it.Next();
  e = it.Entry();
  EXPECT_TRUE(e.Tombstone && e.SingleDelete && it.Tombstone() && it.SingleDelete());
  EXPECT_EQ(e.Value, "");
  it.Next();
  EXPECT_FALSE(it.Valid());
  it.Next();  // harmless once exhausted
  EXPECT_FALSE(it.Valid());
}

TEST(IteratorTest, SeesOnlyShardsNonEmptyAtCreation) {
  auto m = Memtable::New(nullptr);
  // The constructor picks its shards here and finds none with entries, so the later insert cannot
  // reach this iterator.
  Iterator empty = m->NewIterator();
  m->Put("x", "1", 1, 0, false, false);
  empty.SeekToFirst();
  EXPECT_FALSE(empty.Valid());  // empty at creation stays empty
  empty.SeekToLast();
  EXPECT_FALSE(empty.Valid());
  Iterator one = m->NewIterator();
  one.SeekToFirst();
  EXPECT_EQ(Name(one), "x@1");
}

TEST(IteratorTest, KeepsTheMemtableAlive) {
  auto m = Memtable::New(nullptr);
  m->Put("key", std::string(300, 'v'), 1, 0, false, false);
  Iterator it = m->NewIterator();
  // Watches the memtable without owning it: after the reset below, the iterator holds the last
  // owning pointer.
  std::weak_ptr<Memtable> weak = m;
  m.reset();
  EXPECT_FALSE(weak.expired());
  it.SeekToFirst();
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(it.ValBytes(), std::string(300, 'v'));  // under ASan a freed arena would show here
  // Move assignment replaces the iterator's owning pointer, which releases the first memtable; the
  // new one lives on through the iterator alone.
  it = Memtable::New(nullptr)->NewIterator();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orbelkv::memtable
