/*
 * Exercises a memtable through its public calls: single and batched puts, point reads bounded by a
 * sequence and a clock value, iterators and counters. The single-threaded tests fill a small table
 * with hand-picked versions and compare reads against literal answers, so each expected number can
 * be worked out by hand. The concurrent test derives every key, sequence and value from a writer
 * number and a step, which lets readers judge what they see while writers still run. After all
 * threads are joined, it replays the same derivation to compute the exact final contents.
 */
#include "orbelkv/internal/memtable/memtable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "orbelkv/internal/format/format.h"

namespace orbelkv::memtable {
namespace {

constexpr int64_t kNow = 1'700'000'000'000'000'000;  // Unix nanoseconds
constexpr int64_t kSecond = 1'000'000'000;

// Swapping the operands turns the order around: for a = "a" and b = "c" the result is positive, so
// "a" sorts after "c".
int ReverseBytewise(std::string_view a, std::string_view b) { return b.compare(a); }

TEST(MemtableTest, PointReadsSeeTheNewestVersionWithinTheBound) {
  for (bool overlay : {false, true}) {
    SCOPED_TRACE(overlay ? "overlay" : "filtered");
    auto m = overlay ? Memtable::NewOverlay(nullptr) : Memtable::New(nullptr);
    m->Put("k", "v5", 5, 0, false, false);
    m->Put("k", "", 10, 0, true, false);
    m->Put("k", "v15", 15, kNow + 10 * kSecond, false, false);
    // Expires one nanosecond before kNow, so a read at kNow finds it already dead.
    m->Put("k", "v20", 20, kNow - 1, false, false);
    m->Put("k", "", 25, 0, true, true);
    // The neighbours carry a higher sequence than any version of "k". A seek for "k" at bound 4
    // passes all its versions and the next key in order is "l", so a lookup that failed to compare
    // keys would return "other".
    m->Put("j", "other", 30, 0, false, false);
    m->Put("l", "other", 30, 0, false, false);
    struct Case {
      uint64_t bound;
      int64_t now;
      bool found, deleted;
      uint64_t seq;
      const char* value;
    };
    // A bound selects the highest sequence not above it, and only then is that version's state
    // judged: bound 14 picks 10, a tombstone, and never falls back to "v5". Expiry is inclusive,
    // since sequence 15 is dead when now equals its expiry, while 20 is still live two seconds
    // before kNow.
    const Case kCases[] = {
        {4, kNow, false, false, 0, ""},  // below every version: not found, not the oldest
        {0, kNow, false, false, 0, ""},
        {5, kNow, true, false, 5, "v5"},
        {9, kNow, true, false, 5, "v5"},
        {10, kNow, true, true, 10, ""},  // tombstone
        {14, kNow, true, true, 10, ""},
        {15, kNow, true, false, 15, "v15"},
        {15, kNow + 10 * kSecond, true, true, 15, ""},  // expired looks deleted
        {20, kNow, true, true, 20, ""},
        {20, kNow - 2 * kSecond, true, false, 20, "v20"},
        {25, kNow, true, true, 25, ""},  // single delete
        {UINT64_MAX, kNow, true, true, 25, ""},
    };
    for (const Case& c : kCases) {
      const Lookup got = m->Get("k", c.bound, c.now);
      EXPECT_EQ(got.Found, c.found) << c.bound;
      EXPECT_EQ(got.Deleted, c.deleted) << c.bound;
      EXPECT_EQ(got.Seq, c.seq) << c.bound;
      EXPECT_EQ(got.Value, c.value) << c.bound;
    }
    // None of these keys is stored, though each has neighbours: the empty key sorts before "j",
    // and "kk" falls between "k" and "l".
    EXPECT_FALSE(m->Get("absent", UINT64_MAX, kNow).Found);
    EXPECT_FALSE(m->Get("", UINT64_MAX, kNow).Found);
    EXPECT_FALSE(m->Get("kk", UINT64_MAX, kNow).Found);
    const std::string key = "k";
    // A hash supplied by the caller must lead to the same version as Get: bound 9 again selects
    // sequence 5.
    EXPECT_EQ(m->GetHashed(key, format::BloomHash(key), 9, kNow).Value, "v5");
  }
}

TEST(MemtableTest, EqualKeyAndSequenceKeepsOneEntryWithTheLastValue) {
  auto m = Memtable::New(nullptr);
  m->Put("key", "first", 7, 0, false, false);
  m->Put("key", "second", 7, 0, false, false);
  EXPECT_EQ(m->NumEntries(), 1);
  // "second" is one byte longer than "first", yet the size stays 3 + 5 + 64 = 72, because a
  // replacement adds nothing to the counters.
  EXPECT_EQ(m->ApproxSize(), 3 + 5 + 64);
  EXPECT_EQ(m->Get("key", 7, kNow).Value, "second");

  // Inside one batch the later record wins; across batches the later batch.
  const std::vector<format::Record> b1 = {
      {.Key = "x", .Value = "1", .Seq = 3},
      {.Key = "y", .Value = "1", .Seq = 3},
      {.Key = "x", .Value = "2", .Seq = 3},
      {.Key = "x", .Value = "old", .Seq = 2},
  };
  m->PutBatch(b1);
  // One entry for "key" plus x@3, y@3 and x@2. The second x@3 replaced the first, while "old" has
  // its own sequence and so is a separate version.
  EXPECT_EQ(m->NumEntries(), 4);
  EXPECT_EQ(m->Get("x", 3, kNow).Value, "2");
  EXPECT_EQ(m->Get("x", 2, kNow).Value, "old");
  const std::vector<format::Record> b2 = {{.Key = "x", .Seq = 3, .Tombstone = true}};
  m->PutBatch(b2);
  EXPECT_EQ(m->NumEntries(), 4);
  EXPECT_TRUE(m->Get("x", 3, kNow).Deleted);
  // The tombstone that replaced x@3 has no value, but that entry is still counted with the one
  // byte it was first inserted with.
  EXPECT_EQ(m->ApproxSize(), (3 + 5 + 64) + (1 + 1 + 64) * 2 + (1 + 3 + 64));
}

TEST(MemtableTest, CountersAndSequenceBounds) {
  auto m = Memtable::New(nullptr);
  EXPECT_TRUE(m->Empty());
  EXPECT_EQ(m->MaxSeq(), 0u);
  EXPECT_EQ(m->ApproxSize(), 0);
  // An empty batch must leave the bounds at their starting values, 0 and UINT64_MAX.
  m->PutBatch({});
  EXPECT_TRUE(m->Empty());
  EXPECT_EQ(m->MinSeq(), UINT64_MAX);
  m->Put("a", "xyz", 40, 0, false, false);
  m->Put("b", "", 12, 0, true, false);
  // Both sequences lie inside the 12 to 40 range already set by the single puts, so the batch must
  // move neither bound.
  const std::vector<format::Record> batch = {{.Key = "c", .Value = "1", .Seq = 20}, {.Key = "d", .Seq = 39}};
  m->PutBatch(batch);
  EXPECT_FALSE(m->Empty());
  EXPECT_EQ(m->NumEntries(), 4);
  EXPECT_EQ(m->MaxSeq(), 40u);  // the highest, not the last
  EXPECT_EQ(m->MinSeq(), 12u);  // the lowest, not the first
  EXPECT_EQ(m->ApproxSize(), (1 + 3 + 64) + (1 + 64) + (1 + 1 + 64) + (1 + 64));
  EXPECT_GT(m->MemoryUsage(), 0u);
}

TEST(MemtableTest, KeysAndValuesAreCopiedIn) {
  auto m = Memtable::New(nullptr);
  std::string key = "key", value = "value";
  m->Put(key, value, 1, 0, false, false);
  std::string bkey = "bkey", bvalue = "bvalue";
  m->PutBatch(std::vector<format::Record>{{.Key = bkey, .Value = bvalue, .Seq = 1}});
  // The new contents have the same lengths as the old, so a table that had kept pointers to these
  // strings would now read back X's.
  key.assign("XXX");
  value.assign("XXXXX");
  bkey.assign("XXXX");
  bvalue.assign("XXXXXX");
  EXPECT_EQ(m->Get("key", 1, kNow).Value, "value");
  EXPECT_EQ(m->Get("bkey", 1, kNow).Value, "bvalue");
  const std::string big(100000, 'b');  // larger than an arena block
  m->Put("big", big, 2, 0, false, false);
  EXPECT_EQ(m->Get("big", 2, kNow).Value, big);
}

TEST(MemtableTest, ComparatorDecidesTheOrder) {
  auto m = Memtable::New(ReverseBytewise);
  const std::vector<format::Record> batch = {
      {.Key = "a", .Seq = 1}, {.Key = "c", .Seq = 1}, {.Key = "b", .Seq = 1}, {.Key = "b", .Seq = 2}};
  m->PutBatch(batch);
  m->Put("d", "", 1, 0, false, false);
  std::vector<std::string> got;
  Iterator it = m->NewIterator();
  for (it.SeekToFirst(); it.Valid(); it.Next())
    got.push_back(std::string(it.UserKey()) + std::to_string(it.Seq()));
  // The comparator reverses user keys only; versions of one key stay newest first, hence b2 before
  // b1. "d" was put last and still comes out first.
  EXPECT_EQ(got, (std::vector<std::string>{"d1", "c1", "b2", "b1", "a1"}));
  EXPECT_TRUE(m->Get("b", 1, kNow).Found);
}

// Writers on every shard at once, with point readers and iterators running
// beside them. Pairs of writers store the same (key, sequence) with
// different values: exactly one entry per pair must remain, and every
// version must be kept.
TEST(MemtableTest, ConcurrentWritersReadersAndIterators) {
  // Eight pairs times 1500 steps give 12000 distinct entries from 24000 writes. As 7 and 300 share
  // no factor, a pair visits each key once per 300 steps, so every key ends with 5 * 8 = 40
  // versions.
  constexpr int kWriters = 16, kReaders = 4, kOps = 1500, kKeys = 300;
  auto m = Memtable::New(nullptr);
  auto keyOf = [](int i) { return "key" + std::to_string(i); };
  // Writer t writes, at step i, key ((i * 7 + t / 2) % kKeys) with sequence
  // i + 1: writers 2j and 2j + 1 collide on every entry.
  auto target = [&](int t, int i) { return std::make_pair(keyOf((i * 7 + t / 2) % kKeys), uint64_t(i + 1)); };
  auto valueOf = [](const std::string& key, uint64_t seq, int t) {
    return key + "@" + std::to_string(seq) + "#" + std::to_string(t);
  };
  // A value names the key and sequence it was written with.
  auto consistent = [](std::string_view key, uint64_t seq, std::string_view value) {
    // The closing "#" keeps sequence 1 from matching a value written with 15. The writer number
    // after it is ignored, since either of a pair may win.
    const std::string prefix = std::string(key) + "@" + std::to_string(seq) + "#";
    return value.substr(0, prefix.size()) == prefix;
  };

  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> keys, values;
      std::vector<format::Record> batch;
      for (int i = 0; i < kOps; ++i) {
        auto [key, seq] = target(t, i);
        // Both members of a pair take the same branch: 0 and 1 put singly, 2 and 3 use batches.
        if (t % 4 < 2) {
          m->Put(key, valueOf(key, seq, t), seq, 0, false, false);
          continue;
        }
        // Half the writers go through batches of eight.
        keys.push_back(key);
        values.push_back(valueOf(key, seq, t));
        // 1500 is not a multiple of eight, so the last step flushes a final batch of four.
        if (keys.size() == 8 || i == kOps - 1) {
          batch.clear();
          // Records are built only once keys and values have stopped growing, so any view into
          // those strings stays valid through PutBatch. The sequence is recomputed from the step:
          // at i = 1499 with four keys, j = 0 gives step 1496 and sequence 1497.
          for (size_t j = 0; j < keys.size(); ++j) {
            batch.push_back({.Key = keys[j],
                             .Value = values[j],
                             .Seq = target(t, i - int(keys.size()) + 1 + int(j)).second});
          }
          // As a commit does: prefetch (lock-free) before inserting, racing
          // the other writers' inserts.
          m->PrefetchForInsert(batch);
          m->PutBatch(batch);
          keys.clear();
          values.clear();
        }
      }
      writersLeft.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::vector<uint64_t> newest(kKeys, 0);
      uint64_t iterations = 0;
      // At least three rounds run even if the writers finish before this reader starts.
      while (writersLeft.load() > 0 || iterations < 3) {
        ++iterations;
        // Point reads: consistent values, never a version above the bound,
        // and the newest version never goes back.
        for (int k = r; k < kKeys; k += kReaders) {
          const std::string key = keyOf(k);
          const Lookup all = m->Get(key, UINT64_MAX, kNow);
          // Once a key has been seen it must stay visible, so not finding it is a failure when
          // newest[k] is set. Versions are only added, so the highest sequence can't drop.
          if (all.Found ? !consistent(key, all.Seq, all.Value) || all.Seq < newest[k] : newest[k] > 0) {
            failures.fetch_add(1);
          }
          if (all.Found) newest[k] = all.Seq;
          // A key not yet written reports sequence 0, giving bound 0, below the lowest sequence
          // written. Finding nothing at the bound is no failure, as the key may have no version
          // that old.
          const uint64_t bound = all.Seq / 2;
          const Lookup older = m->Get(key, bound, kNow);
          if (older.Found && (older.Seq > bound || !consistent(key, older.Seq, older.Value)))
            failures.fetch_add(1);
        }
        // A scan: strictly increasing internal order, so no entry twice.
        Iterator it = m->NewIterator();
        std::string prevKey;
        uint64_t prevSeq = 0;
        bool first = true;
        if (r % 2 == 0) {
          for (it.SeekToFirst(); it.Valid(); it.Next()) {
            // Entries inserted behind the iterator are simply missed; only the order of those it
            // returns is checked. The forced -1 lets the first entry pass.
            const int c = first ? -1 : prevKey.compare(it.UserKey());
            if (!(c < 0 || (c == 0 && prevSeq > it.Seq())) ||
                !consistent(it.UserKey(), it.Seq(), it.ValBytes())) {
              failures.fetch_add(1);
            }
            prevKey.assign(it.UserKey());
            prevSeq = it.Seq();
            first = false;
          }
        } else {
          for (it.SeekToLast(); it.Valid(); it.Prev()) {
            // The mirror image for walking backwards: keys fall, and within one key sequences
            // rise.
            const int c = first ? 1 : prevKey.compare(it.UserKey());
            if (!(c > 0 || (c == 0 && prevSeq < it.Seq())) ||
                !consistent(it.UserKey(), it.Seq(), it.ValBytes())) {
              failures.fetch_add(1);
            }
            prevKey.assign(it.UserKey());
            prevSeq = it.Seq();
            first = false;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<std::pair<std::string, uint64_t>> want;
  int64_t wantBytes = 0;
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kOps; ++i) {
      auto entry = target(t, i);
      // Only the first writer of each pair adds bytes, matching how the table counts a replaced
      // entry. Pairs such as 8 and 9 or 10 and 11 never straddle a change in digit count, so their
      // values are equally long.
      if (want.insert(entry).second) {
        wantBytes += int64_t(entry.first.size() + valueOf(entry.first, entry.second, t).size() + 64);
      }
    }
  }
  EXPECT_EQ(m->NumEntries(), int64_t(want.size()));
  EXPECT_EQ(m->MaxSeq(), uint64_t(kOps));
  // Colliding writers' values have the same length, so the byte count is
  // exact whichever of them won.
  EXPECT_EQ(m->ApproxSize(), wantBytes);
  std::set<std::pair<std::string, uint64_t>> got;
  Iterator it = m->NewIterator();
  for (it.SeekToFirst(); it.Valid(); it.Next()) {
    // Duplicates are caught here because the set comparison below would hide them.
    EXPECT_TRUE(got.emplace(std::string(it.UserKey()), it.Seq()).second) << "duplicate " << it.UserKey();
    EXPECT_TRUE(consistent(it.UserKey(), it.Seq(), it.ValBytes()));
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace orbelkv::memtable
