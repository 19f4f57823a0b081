/*
 * Checks the internal iterators, the bytewise key order and the bounds helpers, partly with small
 * hand-written cases and partly against a sorted list or the standard string comparison. Memtables
 * are built directly, while tables are installed into a fixture database and read through its
 * current view. That view must stay alive as long as the iterators made from it, because level
 * sources refer to its table lists. Failure tests delete or damage a table's file and then check
 * where a scan stops and which error it reports.
 */
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/iterator_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "base/file.h"
#include "base/format.h"
#include "orbelkv/errors.h"
#include "orbelkv/engine/read_testing.h"

namespace orbelkv {
namespace {

using readtest::installTable;
using readtest::Ver;

using Pos = std::pair<std::string, uint64_t>;

// Every entry of an iterator from its current position, moving forward
// (or backward), as (key, seq).
template <typename It>
std::vector<Pos> drain(It& it, bool forward) {
  std::vector<Pos> out;
  // The key is copied because its bytes are only sure to stay valid until the iterator moves.
  for (; it.Valid(); forward ? it.Next() : it.Prev()) out.emplace_back(std::string(it.UserKey()), it.Seq());
  return out;
}

std::shared_ptr<memtable::Memtable> memOf(const std::vector<Ver>& vers) {
  auto m = memtable::Memtable::New(nullptr);
  for (const Ver& v : vers) m->Put(v.key, v.value, v.seq, v.ttl, v.tombstone, v.singleDelete);
  return m;
}

class InternalIterTest : public readtest::ReadFixture {
 protected:
  keyOrder order() const { return orderOf(engineOf(*cf_)); }

  // The sources of a pinned view: its level-0 tables as sstIters, deeper
  // levels as levelIters, after the given memtables.
  std::vector<std::unique_ptr<internalIter>> sources(const viewRef& v,
                                                     const std::vector<std::shared_ptr<memtable::Memtable>>& mems) {
    std::vector<std::unique_ptr<internalIter>> out;
    for (const auto& m : mems) out.push_back(std::make_unique<memIter>(m->NewIterator()));
    for (size_t level = 0; level < v->levels.size(); ++level) {
      // Level-0 tables may overlap, so each needs its own child in the merge. A deeper level is
      // disjoint and fits in one child.
      if (level == 0) {
        for (const tableRef& t : v->levels[0]) {
          auto r = t->reader(base::Background());
          EXPECT_TRUE(r.has_value());
          if (r) out.push_back(std::make_unique<sstIter>(std::move(*r), base::Background()));
        }
      } else if (!v->levels[level].empty()) {
        // The source keeps a span into the view's table list, so the caller must hold v for as
        // long as it uses the sources.
        out.push_back(std::make_unique<levelIter>(base::Background(), order(), v->levels[level]));
      }
    }
    return out;
  }
};

TEST_F(InternalIterTest, MergesVersionsOfOneKeyInBothDirections) {
  std::vector<std::unique_ptr<internalIter>> children;
  for (const auto& m : {memOf({{"a", 5, "x"}}), memOf({{"a", 3, "y"}}), memOf({{"b", 4, "z"}})}) {
    children.push_back(std::make_unique<memIter>(m->NewIterator()));
  }
  mergingIter m(std::move(children), order());
  m.SeekToFirst();
  EXPECT_EQ(drain(m, true), (std::vector<Pos>{{"a", 5}, {"a", 3}, {"b", 4}}));
  // The forward drain emptied the heap, and this seek both refills it and turns the merge around.
  // Position (b, 0) lies after (b, 4), so b at 4 comes out first, and the versions of a then
  // appear oldest first.
  m.SeekLE("b", 0);
  EXPECT_EQ(drain(m, false), (std::vector<Pos>{{"b", 4}, {"a", 3}, {"a", 5}}));
  EXPECT_OK(m.Err());
}

// Random sources of every kind (memtables, level-0 tables, a level of
// disjoint tables) against the sorted list of all their entries, under
// every kind of seek followed by moves in the seek's direction.
TEST_F(InternalIterTest, MergeMatchesSortedModel) {
  std::mt19937 rng(42);
  auto keyOf = [](int i) { return base::Sprintf("k%03d", i); };
  std::vector<Pos> all;
  uint64_t seq = 0;
  // Makes n entries with keys in [lo, hi) and records them in the model as well. The counter seq
  // runs on across all sources, so no two entries share key and sequence and the expected order is
  // unique. Where n exceeds hi - lo, as with 60 entries over 40 keys, some key must repeat within
  // the source.
  auto gen = [&](int lo, int hi, int n) {
    std::vector<Ver> out;
    std::set<int> used;
    for (int i = 0; i < n; ++i) {
      const int k = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo));
      Ver v{keyOf(k), ++seq, "v", 0, rng() % 5 == 0, false};
      all.emplace_back(v.key, v.seq);
      out.push_back(std::move(v));
    }
    return out;
  };
  // Level 1: four disjoint tables; level 0: two overlapping tables.
  for (int t = 0; t < 4; ++t) ASSERT_TRUE(installTable(*db_, *cf_, 1, gen(t * 50, t * 50 + 40, 60), 256));
  for (int t = 0; t < 2; ++t) ASSERT_TRUE(installTable(*db_, *cf_, 0, gen(0, 200, 80), 256));
  std::vector<std::shared_ptr<memtable::Memtable>> mems = {memOf(gen(0, 200, 50)), memOf(gen(20, 60, 30))};

  std::sort(all.begin(), all.end(), [](const Pos& a, const Pos& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  // Entry e lies at or after (k, s): k' > k, or k' = k and s' <= s.
  auto atOrAfter = [](const Pos& e, const std::string& k, uint64_t s) {
    return e.first > k || (e.first == k && e.second <= s);
  };

  viewRef v = engineOf(cf_)->currentView();
  mergingIter m(sources(v, mems), order());
  // The entries carry sequences 1 to 480: level 1 has 1 to 240, level 0 has 241 to 400 and the
  // memtables the rest. The list thus covers a value below all of them, values among them and one
  // above all.
  const uint64_t seqs[] = {0, 1, 50, 150, 300, kMaxSeq};
  for (int round = 0; round < 400; ++round) {
    // Keys stop at k199, so k200 to k204 test seeks past the end.
    const std::string k = keyOf(static_cast<int>(rng() % 205));
    const uint64_t s = seqs[rng() % std::size(seqs)];
    const int op = static_cast<int>(rng() % 4);
    int64_t pos;  // index into all; -1 or all.size(): invalid
    bool forward = op == 0 || op == 2;
    switch (op) {
      case 0:
        m.SeekGE(k, s);
        pos = std::partition_point(all.begin(), all.end(), [&](const Pos& e) { return !atOrAfter(e, k, s); }) -
              all.begin();
        break;
      case 1:
        m.SeekLE(k, s);
        // The last entry at or before (k, s): before the first strictly after.
        pos = (std::partition_point(all.begin(), all.end(),
                                    [&](const Pos& e) { return !(e.first > k || (e.first == k && e.second < s)); }) -
               all.begin()) -
              1;
        break;
      case 2:
        m.SeekToFirst();
        pos = 0;
        break;
      default:
        m.SeekToLast();
        pos = static_cast<int64_t>(all.size()) - 1;
        break;
    }
    const int moves = static_cast<int>(rng() % 40);
    // Each pass checks before it moves, so even with moves = 0 the seek's own landing place is
    // verified.
    for (int i = 0; i <= moves; ++i) {
      const bool valid = pos >= 0 && pos < static_cast<int64_t>(all.size());
      ASSERT_EQ(m.Valid(), valid) << "round " << round << " op " << op << " key " << k << " seq " << s;
      if (!valid) break;
      ASSERT_EQ(Pos(std::string(m.UserKey()), m.Seq()), all[static_cast<size_t>(pos)]) << "round " << round;
      if (forward) {
        m.Next();
        ++pos;
      } else {
        m.Prev();
        --pos;
      }
    }
  }
  EXPECT_OK(m.Err());
  // Covers only the time since the last seek, whereas Err asks each child for its present state.
  EXPECT_OK(m.failed());
}

// Keeps the view in a member because the iterators from level() hold a span into it. The raw
// handles in tables_ let a test find one table's file and drop its cached reader.
class LevelIterTest : public InternalIterTest {
 protected:
  // Level 1: tables [b..d], [f..h], [j..l], keys each at sequence 1.
  void SetUp() override {
    InternalIterTest::SetUp();
    for (const char* ks : {"bcd", "fgh", "jkl"}) {
      std::vector<Ver> vers;
      for (const char* p = ks; *p; ++p) vers.push_back({std::string(1, *p), 1, "v"});
      tables_.push_back(installTable(*db_, *cf_, 1, vers));
      ASSERT_TRUE(tables_.back());
    }
    view_ = engineOf(cf_)->currentView();
  }
  void TearDown() override {
    view_ = viewRef();
    InternalIterTest::TearDown();
  }
  levelIter level() { return levelIter(base::Background(), order(), view_->levels[1]); }

  std::vector<tableHandle*> tables_;
  viewRef view_;
};

TEST_F(LevelIterTest, ScansAcrossTablesHoldingOneOpen) {
  levelIter l = level();
  EXPECT_EQ(l.openIndex(), -1);
  l.SeekToFirst();
  std::string keys;
  for (; l.Valid(); l.Next()) keys += l.UserKey();
  EXPECT_EQ(keys, "bcdfghjkl");
  l.SeekToLast();
  keys.clear();
  for (; l.Valid(); l.Prev()) keys += l.UserKey();
  EXPECT_EQ(keys, "lkjhgfdcb");
  // Between two tables: the next table's first key, or the previous one's
  // last; SeekGE (d, 0) passes every version of d.
  l.SeekGE("e", kMaxSeq);
  EXPECT_EQ(l.UserKey(), "f");
  EXPECT_EQ(l.openIndex(), 1);
  // Table 0 is opened first, since its MaxKey equals d. Its entry (d, 1) lies before (d, 0), so
  // the table runs out and the iterator steps on to table 1.
  l.SeekGE("d", 0);
  EXPECT_EQ(l.UserKey(), "f");
  l.SeekLE("i", 0);
  EXPECT_EQ(l.UserKey(), "h");
  // The mirror case: table 2 starts at j and is opened, but (j, 1) lies after (j, kMaxSeq), so the
  // iterator steps back to table 1.
  l.SeekLE("j", kMaxSeq);
  EXPECT_EQ(l.UserKey(), "h");
  EXPECT_OK(l.Err());
}

TEST_F(LevelIterTest, SeeksOutsideTheLevelLeaveItInvalidWithoutError) {
  levelIter l = level();
  // The bisection returns 3, the number of tables, so nothing is opened.
  l.SeekGE("m", kMaxSeq);  // the last table ends before the key
  EXPECT_FALSE(l.Valid());
  EXPECT_OK(l.Err());
  // No table starts at or before a, so the index becomes -1.
  l.SeekLE("a", 0);  // the first table starts after the key
  EXPECT_FALSE(l.Valid());
  EXPECT_OK(l.Err());
}

TEST_F(LevelIterTest, TableThatCannotBeOpenedEndsTheLevel) {
  ASSERT_OK(base::RemoveFile(engineOf(cf_)->klogPath(tables_[1]->meta().ID)));
  // A cached reader could still serve the table after its file is gone; evicting it forces the
  // next access to open the file.
  tables_[1]->evictReader();
  levelIter l = level();
  l.SeekToFirst();
  std::string keys;
  for (; l.Valid(); l.Next()) keys += l.UserKey();
  // Moving past d tries table 1, whose failed open leaves the level without an iterator, so table
  // 2 is not reached.
  EXPECT_EQ(keys, "bcd");
  EXPECT_TRUE(base::Is(l.Err(), base::ErrNotExist)) << l.Err().Message();
  // Backward the level ends at the same table, and a seek into a sound
  // table starts afresh.
  l.SeekToLast();
  keys.clear();
  for (; l.Valid(); l.Prev()) keys += l.UserKey();
  EXPECT_EQ(keys, "lkj");
  EXPECT_TRUE(l.Err());
  // The seek clears the stored error and opens only table 0, so the missing file is not touched.
  l.SeekGE("c", kMaxSeq);
  EXPECT_EQ(l.UserKey(), "c");
  EXPECT_OK(l.Err());

  // In a merge the level drops out and reports through Err and failed().
  std::vector<std::unique_ptr<internalIter>> children;
  children.push_back(std::make_unique<memIter>(memOf({{"z", 2, "v"}})->NewIterator()));
  children.push_back(std::make_unique<levelIter>(base::Background(), order(), view_->levels[1]));
  mergingIter m(std::move(children), order());
  // The seek goes straight to table 1 and fails, so the level never enters the heap. The merge
  // stands on z although f to l are missing before it, which is why a valid merge still needs its
  // failed() checked.
  m.SeekGE("e", kMaxSeq);
  EXPECT_TRUE(m.Valid());
  EXPECT_EQ(m.UserKey(), "z");
  EXPECT_TRUE(base::Is(m.Err(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(m.failed(), base::ErrNotExist));
  // Rebuilding the heap clears the failure, and the level now stands in table 0, ahead of the
  // missing one.
  m.SeekGE("a", kMaxSeq);
  EXPECT_OK(m.failed());
  EXPECT_EQ(m.UserKey(), "b");
}

TEST_F(LevelIterTest, MergeWithoutValidChildReportsFirstChildError) {
  ASSERT_OK(base::RemoveFile(engineOf(cf_)->klogPath(tables_[0]->meta().ID)));
  tables_[0]->evictReader();
  std::vector<std::unique_ptr<internalIter>> children;
  children.push_back(std::make_unique<memIter>(memOf({{"a", 1, "v"}})->NewIterator()));
  children.push_back(std::make_unique<levelIter>(base::Background(), order(), view_->levels[1]));
  mergingIter m(std::move(children), order());
  // The memtable's only key, a, lies before b, so that child ends without an error. The heap is
  // empty because the level failed to open table 0, and only Err tells this from a normal end.
  m.SeekGE("b", kMaxSeq);
  EXPECT_FALSE(m.Valid());
  EXPECT_TRUE(base::Is(m.Err(), base::ErrNotExist));
}

TEST_F(InternalIterTest, DamagedTableBlockMatchesBothCorruptionErrors) {
  std::vector<Ver> vers;
  for (int i = 0; i < 200; ++i) vers.push_back({base::Sprintf("k%04d", i), 1, std::string(40, 'v')});
  tableHandle* t = installTable(*db_, *cf_, 0, vers, 512);
  ASSERT_TRUE(t);
  readtest::damageByte(engineOf(cf_)->klogPath(t->meta().ID), 700);  // inside the second block
  viewRef v = engineOf(cf_)->currentView();
  auto r = v->levels[0][0]->reader(base::Background());
  ASSERT_TRUE(r.has_value());
  sstIter it(std::move(*r), base::Background());
  it.SeekToFirst();
  int n = 0;
  for (; it.Valid(); it.Next()) ++n;
  // Entries ahead of the damage still come out, but the scan stops there rather than skipping to
  // later blocks.
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 200);
  EXPECT_TRUE(base::Is(it.Err(), ErrCorruption)) << it.Err().Message();
  EXPECT_TRUE(base::Is(it.Err(), sst::ErrSSTCorruption));
  // Comes after the error checks because a released source reports no error.
  it.release();
  EXPECT_FALSE(it.Valid());
}

// A level of tables that each take several readahead runs: the iterator
// that leaves a table hands its run buffers to the next table's, and every
// entry still reads right in both directions.
TEST_F(InternalIterTest, LevelScanHandsRunBuffersFromTableToTable) {
  constexpr int kTables = 3, kPerTable = 300;
  // The letter depends on i so that bytes left over from another table show up as a wrong value.
  // Entries 0, 300 and 600, the first of each table, get a, o and c, so equal offsets in different
  // tables differ too.
  auto value = [](int i) { return std::string(4000, static_cast<char>('a' + i % 26)); };
  for (int t = 0; t < kTables; ++t) {
    std::vector<Ver> vers;
    for (int i = t * kPerTable; i < (t + 1) * kPerTable; ++i) vers.push_back({base::Sprintf("k%05d", i), 1, value(i)});
    ASSERT_TRUE(installTable(*db_, *cf_, 1, vers));
  }
  viewRef v = engineOf(cf_)->currentView();
  ASSERT_EQ(v->levels[1].size(), static_cast<size_t>(kTables));
  levelIter l(base::Background(), order(), v->levels[1]);
  int i = 0;
  for (l.SeekToFirst(); l.Valid(); l.Next(), ++i) {
    ASSERT_EQ(l.UserKey(), base::Sprintf("k%05d", i));
    auto got = l.Value();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, value(i)) << i;
  }
  EXPECT_EQ(i, kTables * kPerTable);
  EXPECT_OK(l.Err());
  // Starts with i at 900 and decrements before comparing, so the first key expected is k00899.
  // Ending at exactly 0 shows that no entry was missed.
  for (l.SeekToLast(); l.Valid(); l.Prev()) {
    --i;
    ASSERT_EQ(l.UserKey(), base::Sprintf("k%05d", i));
    auto got = l.Value();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, value(i)) << i;
  }
  EXPECT_EQ(i, 0);
  EXPECT_OK(l.Err());
}

TEST(KeyOrderTest, BytewiseMatchesLexicographicOrder) {
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  std::mt19937 rng(3);
  // The pairs differ in the last byte of the first eight, only in length, or only in the tail.
  // Bytes from 0x80 up would sort wrongly if compared as signed.
  std::vector<std::string> keys = {"", "a", "ab", "abcdefgh", "abcdefghi", "abcdefgg", std::string(8, '\xff'),
                                   std::string("abcdefgh\x80", 9), std::string("\x00", 1)};
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 19, giving zero, one or two full eight-byte steps, with and without a
    // tail. The six-byte alphabet makes shared prefixes common.
    std::string k(rng() % 20, 0);
    for (char& c : k) c = static_cast<char>("ab\x00\x7f\x80\xff"[rng() % 6]);
    keys.push_back(k);
  }
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      ASSERT_EQ(sign(keyOrder::bytewise(a, b)), sign(std::string_view(a).compare(b)));
    }
  }
}

// ---- Bounds ----

TEST_F(InternalIterTest, TrimsLevelsAndTestsTablesAgainstBounds) {
  using R = std::pair<const char*, const char*>;
  struct Case {
    const char* name;
    std::vector<R> tables;  // key-sorted, disjoint
    scanBounds b;
    std::vector<int> kept;  // indices of the trimmed tables
  };
  const std::vector<R> t4 = {{"a", "c"}, {"d", "m"}, {"n", "r"}, {"s", "z"}};
  const std::vector<R> t3 = {{"a", "c"}, {"m", "p"}, {"q", "z"}};
  // Bounds are listed as lower, upper, lowerExcl, upperIncl. In t4 the key m is a MaxKey and in t3
  // a MinKey, so the flag alone decides whether that table stays. Between two tables, c is below d
  // and m is past e, so both bisections give 1 and nothing is kept.
  const Case kCases[] = {
      {"no bounds", t4, {}, {0, 1, 2, 3}},
      {"lower m inclusive keeps MaxKey m", t4, {"m", std::nullopt, false, false}, {1, 2, 3}},
      {"lower m exclusive drops MaxKey m", t4, {"m", std::nullopt, true, false}, {2, 3}},
      {"lower m exclusive keeps MaxKey n", {{"a", "c"}, {"d", "n"}}, {"m", std::nullopt, true, false}, {1}},
      {"upper m exclusive drops MinKey m", t3, {std::nullopt, "m", false, false}, {0}},
      {"upper m inclusive keeps MinKey m", t3, {std::nullopt, "m", false, true}, {0, 1}},
      {"both inside one table", t4, {"e", "f", false, false}, {1}},
      {"between two tables", t3, {"d", "e", false, true}, {}},
      {"empty lower bound is present", t3, {"", std::nullopt, true, false}, {0, 1, 2}},
      {"empty upper bound excludes all", t3, {std::nullopt, "", false, false}, {}},
      {"lower above upper", t4, {"x", "b", false, true}, {}},
  };
  for (const Case& c : kCases) {
    std::vector<tableRef> level;
    for (const auto& [lo, hi] : c.tables) {
      manifest::SSTMeta m;
      m.ID = engineOf(*db_).nextID();
      m.Level = 1;
      m.MinKey = lo;
      m.MaxKey = hi;
      // These handles carry only metadata, which is enough because trimming reads MinKey and
      // MaxKey and opens no reader.
      level.push_back(seams::newTable(*cf_, m));
    }
    std::span<const tableRef> got = trimTablesToBounds(order(), level, c.b);
    std::vector<int> kept;
    // The result shares storage with level, so the address difference is the table's index.
    for (const tableRef& t : got) kept.push_back(static_cast<int>(&t - level.data()));
    EXPECT_EQ(kept, c.kept) << c.name;
    // A trimmed level is exactly the tables that overlap the bounds.
    std::vector<int> overlapping;
    for (size_t i = 0; i < level.size(); ++i) {
      if (tableOverlapsBounds(order(), level[i]->meta(), c.b)) overlapping.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(overlapping, c.kept) << c.name;
  }
}

TEST(ScanBoundsTest, ExclusivityFlags) {
  const keyOrder cmp;
  struct Case {
    scanBounds b;
    const char* key;
    bool below, past;
  };
  // Each row gives the bounds, a key, and whether it is below the lower or past the upper bound.
  // In the last two rows lowerExcl has no effect without a lower bound, while a present empty
  // bound with the flag set excludes the empty key.
  const Case kCases[] = {
      {{"b", "d", false, false}, "b", false, false}, {{"b", "d", true, false}, "b", true, false},
      {{"b", "d", false, false}, "d", false, true},  {{"b", "d", false, true}, "d", false, false},
      {{"b", "d", false, false}, "a", true, false},  {{"b", "d", false, true}, "e", false, true},
      {{std::nullopt, std::nullopt, true, false}, "", false, false},
      {{"", std::nullopt, true, false}, "", true, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.b.belowLower(cmp, c.key), c.below) << c.key;
    EXPECT_EQ(c.b.pastUpper(cmp, c.key), c.past) << c.key;
  }
}

}  // namespace
}  // namespace orbelkv
