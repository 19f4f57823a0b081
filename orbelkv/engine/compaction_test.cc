/*
 * Checks picking, merging, installing, FIFO eviction and blob collection against real stores in
 * temporary directories. The fixture holds the family's compacting slot, so its tests place tables
 * with chosen sequences, run one step themselves, and compare table names or stored entries with
 * what they expect. Fixture tests that go through Compact or CompactRange must release that slot
 * first, or the call waits. Beyond the fixture, a randomized run compares reads with an in-memory
 * model, and a forked child is killed while compacting to check what a reopened store finds.
 */
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/compaction.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/errors.h"
#include "orbelkv/ingest.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/sst/format.h"
#include "orbelkv/engine/read_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using readtest::makeTable;
using readtest::Ver;
using namespace std::chrono_literals;

// A directory in the place of the manifest's temporary file makes the next manifest write fail. It
// must be removed again before any step that is expected to succeed.
void blockManifest(const std::string& dir) { ASSERT_OK(base::MakeDir(base::path::Join(dir, "MANIFEST.tmp"))); }
void unblockManifest(const std::string& dir) { ASSERT_OK(base::RemoveAll(base::path::Join(dir, "MANIFEST.tmp"))); }

// The ".klog" file names of a directory, sorted.
std::vector<std::string> klogFiles(const std::string& dir) {
  std::vector<std::string> out;
  auto names = base::ListDir(dir);
  // An unreadable directory gives an empty list, not a test failure.
  if (!names) return out;
  for (const std::string& n : *names) {
    if (n.ends_with(".klog")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A family whose background compaction is held off (the test holds the
// compacting slot) so that each test drives compaction steps itself.
class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testutil::mustOpen(testutil::dbOptions(dir_.path()));
    ASSERT_TRUE(db_);
  }
  // The family handle goes before the store is closed. db_ can be null here when an open, or a
  // reopen in the middle of a test, has failed.
  void TearDown() override {
    cf_.reset();
    if (db_) {
      EXPECT_OK(db_->Close());
    }
  }
  void makeCF(ColumnFamilyOptions o = testutil::smallCF()) {
    auto cf = db_->CreateColumnFamily("c", o);
    ASSERT_TRUE(cf);
    cf_ = *cf;
    // Taken right after creation, before any table exists, so no background pass can move what the
    // test installs.
    seams::holdCompacting(*cf_, true);
  }
  // Places a table on a level; its name is kept for levels().
  tableHandle* install(const std::string& name, int level, std::vector<Ver> vers) {
    tableHandle* h = readtest::installTable(*db_, *cf_, level, std::move(vers));
    // Names go by table ID. A table written by a merge has a new ID without a name, and levels()
    // and namesOf() show it as "*".
    if (h != nullptr) names_[h->meta().ID] = name;
    return h;
  }
  // Empty levels at the end are dropped, so a level added by ensureLevel does not alter the
  // result. Empty levels above a filled one stay as {}.
  std::vector<std::vector<std::string>> levels() {
    std::vector<std::vector<std::string>> out;
    for (const auto& level : seams::levels(*cf_)) {
      out.emplace_back();
      for (const tableRef& t : level) {
        auto it = names_.find(t->meta().ID);
        out.back().push_back(it == names_.end() ? "*" : it->second);
      }
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  std::vector<std::string> namesOf(const std::vector<tableRef>& ts) {
    std::vector<std::string> out;
    for (const tableRef& t : ts) out.push_back(names_.count(t->meta().ID) ? names_[t->meta().ID] : "*");
    return out;
  }
  // Every stored entry of a level's tables, table by table:
  // "key@seq=value", "key@seq:D" (deletion) or "key@seq:S" (single delete).
  std::vector<std::vector<std::string>> dumpLevel(size_t level) {
    std::vector<std::vector<std::string>> out;
    std::vector<tableRef> ts = seams::level(*cf_, level);
    for (const tableRef& t : ts) {
      out.emplace_back();
      auto r = t->reader(base::Background());
      EXPECT_TRUE(r.has_value());
      if (!r) continue;
      auto it = (*r)->NewIterator();
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        std::string e = base::Sprintf("%s@%d", it->UserKey(), it->Seq());
        // Asked before IsTombstone because a single delete is a tombstone as well and would
        // otherwise be shown as ":D".
        if (it->IsSingleDelete()) {
          e += ":S";
        } else if (it->IsTombstone()) {
          e += ":D";
        } else {
          auto v = it->Value();
          e += "=" + std::string(v ? *v : "?");
        }
        out.back().push_back(e);
      }
      EXPECT_OK(it->Err());
    }
    return out;
  }
  std::vector<tableRef> levelRefs(size_t level) { return seams::level(*cf_, level); }
  // Merges every table of the given levels into target.
  base::Error compactLevels(std::vector<size_t> from, size_t target, bool bottom) {
    // Goes straight to doCompaction with a bottom flag chosen by the test, not derived from the
    // levels. The inputs follow the order of from, so newer levels should be listed first.
    std::vector<tableRef> in;
    for (size_t l : from) {
      for (tableRef& t : levelRefs(l)) in.push_back(std::move(t));
    }
    // The target may lie below the last existing level, so it is created before the merge installs
    // into it.
    engineOf(cf_)->ensureLevel(target);
    return engineOf(cf_)->doCompaction(in, target, bottom);
  }

  // Declared first and so destroyed last, after the store that keeps its files there.
  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<ColumnFamily> cf_;
  std::map<uint64_t, std::string> names_;
};

// ---- Picking ----

TEST_F(CompactionTest, LevelZeroTriggerTakesTheOldestAndOverlappingLevelOne) {
  ColumnFamilyOptions o = testutil::smallCF();
  // With five tables and a trigger of 4, the newest, e, stays behind. The other four span k1 to
  // k6, which meets x (k5 to k6) but not y (k7 to k8). Had e been taken, its span from k0 to k9
  // would have drawn in y as well.
  o.L1FileCountTrigger = 4;
  makeCF(o);
  install("a", 0, {{"k1", 1, "v"}, {"k3", 1, "v"}});
  install("b", 0, {{"k2", 2, "v"}, {"k4", 2, "v"}});
  install("c", 0, {{"k3", 3, "v"}, {"k5", 3, "v"}});
  ASSERT_TRUE(engineOf(cf_)->pickCompaction().inputs.empty()) << "three tables are below the trigger";
  install("d", 0, {{"k4", 4, "v"}, {"k6", 4, "v"}});
  install("e", 0, {{"k0", 5, "v"}, {"k9", 5, "v"}});
  install("x", 1, {{"k5", 0, "v"}, {"k6", 0, "v"}});
  install("y", 1, {{"k7", 0, "v"}, {"k8", 0, "v"}});
  auto p = engineOf(cf_)->pickCompaction();
  EXPECT_EQ(namesOf(p.inputs), (std::vector<std::string>{"d", "c", "b", "a", "x"}));
  EXPECT_EQ(p.target, 1u);
  EXPECT_FALSE(p.intraL0);
}

TEST_F(CompactionTest, SizeTriggerSweepsTheLevelWithItsCursor) {
  ColumnFamilyOptions o = testutil::smallCF();
  // Far above any table count here, so the level 0 trigger cannot fire first.
  o.L1FileCountTrigger = 100;
  makeCF(o);
  install("t1", 1, {{"a", 1, "v"}, {"b", 1, "v"}});
  install("t2", 1, {{"c", 1, "v"}, {"d", 1, "v"}});
  install("t3", 1, {{"e", 1, "v"}, {"f", 1, "v"}});
  install("u", 2, {{"c", 0, "v"}, {"c1", 0, "v"}});
  const int64_t bytes = seams::levelBytes(*cf_, 1);
  // Exactly at capacity: nothing; one byte more: the sweep.
  seams::editOptions(*cf_, [&](ColumnFamilyOptions& o) { o.L1BaseBytes = bytes; });
  EXPECT_TRUE(engineOf(cf_)->pickCompaction().inputs.empty());
  seams::editOptions(*cf_, [&](ColumnFamilyOptions& o) {
    o.L1BaseBytes = bytes - 1;
    // A large ratio keeps level 2 well under its own capacity, so level 1 is the one level over
    // its limit.
    o.LevelSizeRatio = 1000;
  });
  // Nothing is merged between the picks; the cursor alone moves. After t1 ends at b, t2 is next
  // and brings u along (c to c1). After t3 ends at f no table starts later, so the sweep wraps to
  // t1.
  const std::vector<std::vector<std::string>> want = {{"t1"}, {"t2", "u"}, {"t3"}, {"t1"}};
  for (const auto& w : want) {
    auto p = engineOf(cf_)->pickCompaction();
    EXPECT_EQ(namesOf(p.inputs), w);
    EXPECT_EQ(p.target, 2u);
  }
}

TEST_F(CompactionTest, TombstoneTrigger) {
  struct Case {
    double threshold;
    int tombstones;  // of 10 entries
    bool deeper;     // a table below, so the level is not the deepest
    bool picked;
  };
  const Case kCases[] = {
      {0.5, 5, true, true},
      {0.51, 5, true, false},
      {0, 10, true, false},  // 0 turns the trigger off... after defaults it is 0.5
      {0.5, 5, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Sprintf("threshold %v tombstones %d deeper %v", c.threshold, c.tombstones, c.deeper));
    // From the second case on, the store is closed and its directory removed, so each case starts
    // from an empty store and may create the family "c" again.
    if (cf_) {
      ASSERT_OK(db_->Close());
      db_.reset();
      cf_.reset();
      ASSERT_OK(base::RemoveAll(dir_.path()));
      db_ = testutil::mustOpen(testutil::dbOptions(dir_.path()));
    }
    ColumnFamilyOptions o = testutil::smallCF();
    o.L1FileCountTrigger = 100;
    o.TombstoneCompactionThreshold = c.threshold;
    makeCF(o);
    std::vector<Ver> vers;
    for (int i = 0; i < 10; ++i) {
      // All ten entries share sequence 1, so in the deepest-level case the snapshot and
      // older-version checks are made against that one number.
      Ver v{base::Sprintf("k%d", i), 1, "v"};
      v.tombstone = i < c.tombstones;
      vers.push_back(v);
    }
    install("t", 1, vers);
    // The key z lies outside k0 to k9. The table's mere presence in level 3 makes level 1 not the
    // deepest, which skips the snapshot and older-version checks.
    if (c.deeper) install("deep", 3, {{"z", 0, "v"}});
    const bool wantPicked = c.threshold == 0 ? true : c.picked;  // withDefaults makes 0 the default 0.5
    EXPECT_EQ(!engineOf(cf_)->pickCompaction().inputs.empty(), wantPicked);
  }
}

TEST_F(CompactionTest, BottomTreatmentNeedsEveryDeeperLevelEmpty) {
  makeCF();
  install("a", 1, {{"a", 1, "v"}});
  // Nothing lies in level 2, so the first check must look past the next level to find this table.
  // Asked about level 3 itself, nothing is deeper and the answer turns.
  install("z", 3, {{"zz", 1, "v"}});
  EXPECT_FALSE(seams::bottomTreatment(*cf_, 1, "a", "b")) << "a deeper table outside the span still counts";
  EXPECT_TRUE(seams::bottomTreatment(*cf_, 3, "a", "b"));
}

// ---- The merge ----

TEST_F(CompactionTest, VersionRules) {
  // Versions with sequence 20 or more are installed in level 0 and the others in level 1, and then
  // both levels are merged into level 1.
  struct Case {
    const char* name;
    std::vector<Ver> vers;
    uint64_t snapshotAt;  // 0: no snapshot
    bool bottom;
    std::vector<std::string> want;
  };
  // Sets tombstone for single deletes too; singleDelete is an extra mark on a deletion, not a
  // replacement for it.
  auto del = [](std::string k, uint64_t seq, bool single = false) {
    Ver v{std::move(k), seq, ""};
    v.tombstone = true;
    v.singleDelete = single;
    return v;
  };
  // In the second case the snapshot is at 25: 40 and 30 lie above it and stay, 20 is what the
  // snapshot reads and stays, and 10 is hidden by 20 for every reader and goes.
  const Case kCases[] = {
      {"all above the floor stay", {{"k", 30, "c"}, {"k", 20, "b"}, {"k", 10, "a"}}, 5, false,
       {"k@30=c", "k@20=b", "k@10=a"}},
      {"newest at or below the floor stays, older go",
       {{"k", 40, "d"}, {"k", 30, "c"}, {"k", 20, "b"}, {"k", 10, "a"}}, 25, false,
       {"k@40=d", "k@30=c", "k@20=b"}},
      {"tombstone at the floor with bottom treatment takes its key", {del("k", 20), {"k", 10, "a"}, {"j", 5, "j"}},
       0, true, {"j@5=j"}},
      {"tombstone without bottom treatment stays alone", {del("k", 20), {"k", 10, "a"}}, 0, false, {"k@20:D"}},
      {"a single delete keeps its bit", {del("k", 20, true), {"k", 10, "a"}}, 0, false, {"k@20:S"}},
      {"a tombstone above the floor stays with bottom treatment", {del("k", 20), {"k", 10, "a"}}, 15, true,
       {"k@20:D", "k@10=a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (cf_) {
      ASSERT_OK(db_->Close());
      db_.reset();
      cf_.reset();
      ASSERT_OK(base::RemoveAll(dir_.path()));
      db_ = testutil::mustOpen(testutil::dbOptions(dir_.path()));
    }
    makeCF();
    // Make the sequences visible, then pin the snapshot.
    std::vector<Ver> newer, older;
    for (const Ver& v : c.vers) (v.seq >= 20 ? newer : older).push_back(v);
    // The order matters: the older table, then the snapshot, then the newer table. Installing the
    // newer versions first could make them visible, and the snapshot would then pin a higher
    // sequence than the case asks for.
    if (!older.empty()) install("old", 1, older);
    std::unique_ptr<SnapshotHandle> snap;
    if (c.snapshotAt != 0) {
      seams::sequencer(*db_).observeSeq(c.snapshotAt);
      snap = db_->AcquireSnapshot();
      // An older table raises the visible sequence to 10. In the first case the snapshot therefore
      // stands at 10 and not 5, and k@10 stays as the version it reads.
      ASSERT_EQ(snap->Seq(), std::max<uint64_t>(c.snapshotAt, older.empty() ? 0 : 10));
    }
    if (!newer.empty()) install("new", 0, newer);
    ASSERT_OK(compactLevels({0, 1}, 1, c.bottom));
    std::vector<std::string> got;
    // Joins the output tables in level order, so the comparison does not depend on where the merge
    // cut them.
    for (const auto& t : dumpLevel(1)) got.insert(got.end(), t.begin(), t.end());
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(levelRefs(0).empty());
  }
}

TEST_F(CompactionTest, FilterAndExpiry) {
  makeCF();
  std::vector<std::string> seen;
  // Records every key it is asked about, so the test can also check which entries were not offered
  // to it.
  cf_->SetCompactionFilter([&](std::string_view k, std::string_view) {
    seen.emplace_back(k);
    return k.starts_with("drop") ? FilterRemove : FilterDecision{0};
  });
  const int64_t past = 1'000'000'000;  // long expired
  Ver expired{"drop-expired", 3, "x", past};
  Ver tomb{"drop-tomb", 4, ""};
  tomb.tombstone = true;
  install("a", 1, {{"drop-live", 5, "x"}, {"keep", 6, "y"}, expired, tomb});
  // Without bottom treatment the filtered value becomes a deletion.
  ASSERT_OK(compactLevels({1}, 2, false));
  std::vector<std::string> got;
  for (const auto& t : dumpLevel(2)) got.insert(got.end(), t.begin(), t.end());
  // The removed value turns into a deletion with its own sequence 5, so an older version further
  // down would stay hidden. The expired entry and the deletion pass through unchanged, although
  // their keys start with "drop" too.
  EXPECT_EQ(got, (std::vector<std::string>{"drop-expired@3=x", "drop-live@5:D", "drop-tomb@4:D", "keep@6=y"}));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"drop-live", "keep"})) << "never tombstones or expired entries";
  // With bottom treatment it goes entirely (and so does the old deletion).
  install("b", 1, {{"drop-more", 7, "x"}});
  // Level 2 now holds the deletions of the first merge; with both levels as inputs and bottom
  // treatment they go as well. The expired entry is still kept.
  ASSERT_OK(compactLevels({1, 2}, 2, true));
  got.clear();
  for (const auto& t : dumpLevel(2)) got.insert(got.end(), t.begin(), t.end());
  EXPECT_EQ(got, (std::vector<std::string>{"drop-expired@3=x", "keep@6=y"}));
}

TEST_F(CompactionTest, OutputsAreCutBetweenUserKeys) {
  ColumnFamilyOptions o = testutil::smallCF();
  // Small enough that 30 keys with five versions each need several tables, which gives the merge
  // many chances to cut inside a key.
  o.TargetFileSize = 200;
  makeCF(o);
  // Many versions per key, all kept under a snapshot older than them.
  auto snap = db_->AcquireSnapshot();
  std::vector<Ver> vers;
  for (int k = 0; k < 30; ++k) {
    for (int s = 0; s < 5; ++s) vers.push_back({base::Sprintf("key%03d", k), 100 + uint64_t(k * 5 + s), "value"});
  }
  install("a", 0, vers);
  ASSERT_OK(compactLevels({0}, 1, true));
  auto tables = dumpLevel(1);
  ASSERT_GT(tables.size(), 3u);
  std::set<std::string> keysSeen;
  size_t total = 0;
  for (const auto& t : tables) {
    std::set<std::string> keys;
    // The part before "@" is the user key, and the set folds a key's versions within one table
    // into one. The insert below then fails if an earlier table already held the key.
    for (const std::string& e : t) keys.insert(e.substr(0, e.find('@')));
    for (const std::string& k : keys) EXPECT_TRUE(keysSeen.insert(k).second) << k << " spans two tables";
    total += t.size();
  }
  // No version may be lost: the snapshot is older than all 150, so every one is still needed even
  // with bottom treatment.
  EXPECT_EQ(total, vers.size());
  // Intra-level-0 (target 0, no bottom treatment) writes one table.
  install("b", 0, vers);
  install("c", 0, {{"zzz", 1000, "v"}});
  // The inputs are well over TargetFileSize, yet a single table must result.
  ASSERT_OK(compactLevels({0}, 0, false));
  EXPECT_EQ(levelRefs(0).size(), 1u);
}

TEST_F(CompactionTest, InputsWithNothingLeftLeaveNoOutput) {
  makeCF();
  // The deletion at 9 removes the value at 3 and then goes itself, so the merge has no entry to
  // write. The inputs must still be removed, and the round still counts.
  Ver d{"k", 9, ""};
  d.tombstone = true;
  install("a", 0, {d});
  install("b", 1, {{"k", 3, "v"}});
  ASSERT_OK(compactLevels({0, 1}, 1, true));
  EXPECT_TRUE(levels().empty());
  EXPECT_EQ(seams::compactionCount(*cf_), 1u);
}

// ---- Install and rollback ----

TEST_F(CompactionTest, FailedManifestRollsBackAndKeepsAFlushMeanwhile) {
  makeCF();
  install("a", 0, {{"k1", 1, "v"}, {"k5", 1, "v"}});
  install("b", 1, {{"k2", 0, "v"}});
  bool once = true;
  // Plays a flush that lands between the merge and its manifest write. The manifest is unblocked
  // for that install and blocked again for the compaction's own write. The flag limits the body to
  // its first call, so a manifest write made inside it cannot nest.
  seams::hooks(*cf_).beforeManifest = [&] {
    if (!once) return;
    once = false;
    unblockManifest(dir_.path());
    install("flushed", 0, {{"k3", 7, "v"}});
    blockManifest(dir_.path());
  };
  blockManifest(dir_.path());
  base::Error err = compactLevels({0, 1}, 1, false);
  // The hook refers to the local flag, so it is cleared before that flag goes out of scope.
  seams::hooks(*cf_).beforeManifest = nullptr;
  unblockManifest(dir_.path());
  ASSERT_TRUE(err);
  // The failed write poisons the store, while the level lists in memory go back to the inputs. The
  // table that arrived meanwhile keeps its place in front of a, and the failed round is not
  // counted.
  EXPECT_TRUE(db_->Poisoned().first);
  auto want = std::vector<std::vector<std::string>>{{"flushed", "a"}, {"b"}};
  EXPECT_EQ(levels(), want);
  EXPECT_EQ(seams::compactionCount(*cf_), 0u);
}

TEST_F(CompactionTest, OutputThatCannotBeOpenedIsRemoved) {
  makeCF();
  install("a", 0, {{"k1", 1, "v"}});
  std::vector<tableRef> in = levelRefs(0);
  std::vector<compactOutput> outs;
  compactOutput o;
  // Builds an output by hand: a fresh ID and a file at its path whose content is no table, so that
  // opening it during the install fails.
  o.meta.ID = engineOf(*db_).nextID();
  ASSERT_OK(base::WriteFile(engineOf(cf_)->klogPath(o.meta.ID), "not a table"));
  outs.push_back(o);
  // A true value is an error. The bad file must be gone afterwards, and the input must still be in
  // place.
  EXPECT_TRUE(engineOf(cf_)->installCompactionOutputs(in, outs, 1));
  EXPECT_FALSE(base::StatPath(engineOf(cf_)->klogPath(o.meta.ID)).has_value());
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{"a"}}));
}

// ---- Manual, cancelled, range ----

void fill(DB& db, ColumnFamily* cf, int from, int to, int flushEvery) {
  // Each full group of flushEvery keys becomes a table of its own: from 300 with groups of 200,
  // the first flush follows key 499. Keys after the last full group stay in the memtable. A failed
  // ASSERT leaves this helper but not the test that called it.
  for (int i = from; i < to; ++i) {
    ASSERT_OK(testutil::put(db, cf, testutil::keyOf(i), testutil::valueOf(i, 64)));
    if ((i + 1 - from) % flushEvery == 0) {
      engineOf(cf)->rotateMemtable(true);
      ASSERT_TRUE(testutil::waitFlushed(*cf));
    }
  }
}

TEST_F(CompactionTest, CompactWaitsForABackgroundPassThenEmptiesEveryLevelButTheDeepest) {
  ColumnFamilyOptions o = testutil::smallCF();
  o.L1FileCountTrigger = 100;
  makeCF(o);
  fill(*db_, cf_.get(), 0, 600, 100);
  // Puts the first 600 keys in level 2. The second fill then writes 300 to 899 above them, so
  // Compact has overlapping data on two levels to bring together.
  ASSERT_OK(compactLevels({0}, 2, false));
  fill(*db_, cf_.get(), 300, 900, 200);
  // Runs on a thread of its own because the call blocks for as long as the test holds the slot.
  auto done = std::async(std::launch::async, [&] { return db_->Compact(cf_.get()); });
  // The slot is still ours: the compaction waits for it.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  seams::holdCompacting(*cf_, false);
  ASSERT_OK(done.get());
  // levels() drops empty levels at the end, so the last entry is the deepest filled level and the
  // loop checks all levels above it.
  auto ls = levels();
  ASSERT_FALSE(ls.empty());
  for (size_t i = 0; i + 1 < ls.size(); ++i) EXPECT_TRUE(ls[i].empty()) << "level " << i;
  for (int i = 0; i < 900; ++i) {
    auto v = testutil::get(*db_, cf_.get(), testutil::keyOf(i));
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(*v, testutil::valueOf(i, 64));
  }
}

TEST_F(CompactionTest, CancelStopsTheMergeWithinOnePollAndLeavesNoOutput) {
  makeCF();
  std::vector<Ver> vers;
  // Long enough for the merge to pass the polls at 1024 and 2048 with entries to spare, so
  // stopping early can be told from simply finishing.
  for (int i = 0; i < 5000; ++i) vers.push_back({testutil::keyOf(i), 1, "v"});
  install("a", 0, vers);
  install("b", 1, {{testutil::keyOf(0), 0, "old"}});
  const std::vector<std::string> before = klogFiles(engineOf(cf_)->cfDir());
  uint64_t lastPoll = 0;
  std::promise<void> polled;
  std::thread canceller;
  seams::hooks(*cf_).compactionPoll = [&](uint64_t n) {
    lastPoll = n;
    // At this poll the merge wakes the canceller and waits until the cancel flag can be seen, so
    // the following poll at 2048 has to stop it. The promise may be set once, which the exact
    // comparison ensures. The deadline turns a missing cancel into a failure instead of a hang.
    if (n != 1024) return;
    polled.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!seams::compactionCancelled(*db_) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  seams::holdCompacting(*cf_, false);
  canceller = std::thread([&] {
    polled.get_future().wait();
    EXPECT_OK(db_->CancelBackgroundWork());
  });
  base::Error err = db_->Compact(cf_.get());
  canceller.join();
  seams::hooks(*cf_).compactionPoll = nullptr;
  EXPECT_TRUE(base::Is(err, ErrBusy)) << err.Message();
  EXPECT_GE(lastPoll, 1024u);
  EXPECT_LE(lastPoll, 2048u) << "the merge went on past the next poll";
  // Output files begun before the cancel must be removed, so the listing has to match the one
  // taken before the merge.
  EXPECT_EQ(klogFiles(engineOf(cf_)->cfDir()), before);
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  // The flag must be down again, or later compactions would be refused as well.
  EXPECT_FALSE(seams::compactionCancelled(*db_));
}

TEST_F(CompactionTest, CompactOverACorruptedTableFailsAndChangesNothing) {
  makeCF();
  std::vector<Ver> vers;
  for (int i = 0; i < 2000; ++i) vers.push_back({testutil::keyOf(i), 1, testutil::valueOf(i, 100)});
  tableHandle* a = install("a", 0, vers);
  install("b", 1, {{testutil::keyOf(5), 0, "old"}});
  ASSERT_NE(a, nullptr);
  // Drops the open reader, so the merge has to open the file again after the damage and does not
  // go on with what was loaded before.
  a->evictReader();
  readtest::damageByte(engineOf(cf_)->klogPath(a->meta().ID), 100);
  seams::holdCompacting(*cf_, false);
  base::Error err = db_->Compact(cf_.get());
  EXPECT_TRUE(base::Is(err, sst::ErrSSTCorruption)) << err.Message();
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  // The failure comes while reading the inputs, before any manifest write, so the store stays
  // usable.
  EXPECT_FALSE(db_->Poisoned().first);
}

TEST_F(CompactionTest, CompactRange) {
  makeCF();
  install("a", 0, {{"b", 5, "v"}, {"d", 5, "v"}});
  install("x", 1, {{"a", 1, "v"}, {"c", 1, "v"}});
  install("y", 1, {{"m", 1, "v"}, {"p", 1, "v"}});
  install("z", 2, {{"q", 0, "v"}});
  seams::holdCompacting(*cf_, false);
  // One table in range: nothing.
  ASSERT_OK(db_->CompactRange(cf_.get(), "n", "o"));
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{"a"}, {"x", "y"}, {"z"}}));
  // "b".."b" touches a and x; the merged span [a, d] takes nothing more.
  ASSERT_OK(db_->CompactRange(cf_.get(), "b", "b"));
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{}, {"*", "y"}, {"z"}}));
  // Without bounds every table is taken, and the result lands in level 2, the deepest level in
  // use. The reads below then check that each key came through both merges.
  ASSERT_OK(db_->CompactRange(cf_.get(), std::nullopt, std::nullopt));
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{}, {}, {"*"}}));
  for (std::string k : {"a", "b", "c", "d", "m", "p", "q"}) EXPECT_TRUE(testutil::get(*db_, cf_.get(), k)) << k;
}

// ---- Close ----

TEST(CompactionCloseTest, FinishCompactionsOnCloseAfterManyIngestions) {
  qvtest::TempDir dir;
  Options o = testutil::dbOptions(dir.path());
  o.FinishCompactionsOnClose = true;
  int64_t trigger;
  {
    auto db = testutil::mustOpen(o);
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("c", testutil::smallCF());
    ASSERT_TRUE(cf);
    // Read back from the family, so the check after the reopen uses the trigger that was in force
    // when the store closed.
    trigger = seams::options(**cf).L1FileCountTrigger;
    // Ingestion 0 writes keys 0, 40, 80 and so on, and ingestion 1 writes 1, 41, 81. Each writes
    // 100 keys across nearly the whole range.
    for (int n = 0; n < 40; ++n) {
      auto ing = db->StartIngestion(cf->get());
      ASSERT_TRUE(ing);
      // Interleaved key ranges, so that every table overlaps the others.
      for (int i = n; i < 4000; i += 40) ASSERT_OK((*ing)->Write(testutil::keyOf(i), testutil::valueOf(i)));
      ASSERT_TRUE((*ing)->Finish());
    }
    ASSERT_OK(db->Close());
  }
  // Opened read-only so that the level 0 count is what Close left behind, not the work of a
  // compaction started by this open.
  o.ReadOnly = true;
  auto db = testutil::mustOpen(o);
  ASSERT_TRUE(db);
  auto cf = db->GetColumnFamily("c");
  ASSERT_TRUE(cf);
  EXPECT_LT(static_cast<int64_t>(seams::level(*cf, 0).size()), trigger);
  for (int i = 0; i < 4000; ++i) {
    auto v = testutil::get(*db, cf.get(), testutil::keyOf(i));
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(*v, testutil::valueOf(i));
  }
}

// A compaction whose install comes after Close's last manifest is refused
// and leaves no file behind.
TEST(CompactionCloseTest, InstallAfterCloseIsRefused) {
  qvtest::TempDir dir;
  auto db = testutil::mustOpen(testutil::dbOptions(dir.path()));
  ASSERT_TRUE(db);
  auto cf = db->CreateColumnFamily("c", testutil::smallCF());
  ASSERT_TRUE(cf);
  seams::holdCompacting(**cf, true);
  ASSERT_TRUE(readtest::installTable(*db, **cf, 0, {{"a", 1, "v"}, {"b", 1, "v"}}));
  std::vector<tableRef> in = seams::level(**cf, 0);
  const std::vector<std::string> before = klogFiles(engineOf((*cf))->cfDir());
  engineOf((*cf))->ensureLevel(1);
  seams::hooks(**cf).compactionPoll = [&](uint64_t n) {
    // The first poll runs Close to its end on another thread before the merge goes on, so the
    // install is certain to come after the store has closed.
    if (n == 0) std::thread([&] { EXPECT_OK(db->Close()); }).join();
  };
  base::Error err = engineOf((*cf))->doCompaction(in, 1, false);
  seams::hooks(**cf).compactionPoll = nullptr;
  EXPECT_TRUE(base::Is(err, ErrClosed)) << err.Message();
  EXPECT_EQ(klogFiles(engineOf((*cf))->cfDir()), before);
  EXPECT_FALSE(db->Poisoned().first);
  // Read from disk, not from memory: the manifest must still name the single input table in level
  // 0.
  auto m = manifest::Load(manifest::Path(dir.path()));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->CFs.size(), 1u);
  ASSERT_EQ(m->CFs[0].SSTables.size(), 1u);
  EXPECT_EQ(m->CFs[0].SSTables[0].Level, 0);
}

// ---- The model ----

// Every read at the latest sequence and at each snapshot matches a model of
// the versions written, while background compaction, Compact and
// CompactRange run over small tables. Ingestions, with deletion markers,
// stay open across steps: their entries are older than the puts, deletes,
// flushes and compactions made meanwhile, and appear when they finish. A
// deep store (small level 1) with snapshots, and a shallow one without,
// whose compactions mostly reach the bottom with nothing holding the
// deletion markers there.
struct modelShape {
  const char* name;
  int64_t l1Bytes;
  bool snapshots;
};

// Makes a failing parameterized test print the shape's name in place of the raw bytes of the
// struct.
void PrintTo(const modelShape& m, std::ostream* os) { *os << m.name; }

class CompactionModelTest : public ::testing::TestWithParam<modelShape> {};

INSTANTIATE_TEST_SUITE_P(Shapes, CompactionModelTest,
                         ::testing::Values(modelShape{"Deep", int64_t{32} << 10, true},
                                           modelShape{"Shallow", int64_t{4} << 20, false}),
                         [](const ::testing::TestParamInfo<modelShape>& info) { return info.param.name; });

TEST_P(CompactionModelTest, ReadsMatchTheModel) {
  qvtest::TempDir dir;
  Options dbo = testutil::dbOptions(dir.path());
  dbo.NumCompactionThreads = 2;
  auto db = testutil::mustOpen(dbo);
  ASSERT_TRUE(db);
  ColumnFamilyOptions o = testutil::smallCF(16 << 10);
  o.TargetFileSize = 4 << 10;
  // With a ratio of 2 the deep shape's targets are 32 KiB for level 1, 64 KiB for level 2 and 128
  // KiB for level 3, so data moves down several levels. The shallow shape's 4 MiB keeps level 1
  // from filling up.
  o.L1BaseBytes = GetParam().l1Bytes;
  o.LevelSizeRatio = 2;
  o.L1FileCountTrigger = 2;
  o.TombstoneCompactionThreshold = 0.3;
  auto cfr = db->CreateColumnFamily("c", o);
  ASSERT_TRUE(cfr);
  ColumnFamily* cf = cfr->get();

  struct version {
    uint64_t seq;
    bool live;
    std::string value;
  };
  // Versions in the order they became visible: an ingestion's come when it
  // finishes, after newer ones.
  std::map<std::string, std::vector<version>> model;
  // Looks through all versions for the highest sequence at or below seq and does not rely on their
  // order. If a put at 50 is followed by an ingestion that finishes with sequence 40, the list
  // ends in 40 but a read at 60 must give 50. Deleted and expired versions both read as absent.
  auto valueAt = [&](const std::string& k, uint64_t seq) -> std::optional<std::string> {
    auto it = model.find(k);
    if (it == model.end()) return std::nullopt;
    const version* best = nullptr;
    for (const version& v : it->second) {
      if (v.seq <= seq && (best == nullptr || v.seq > best->seq)) best = &v;
    }
    if (best == nullptr || !best->live) return std::nullopt;
    return best->value;
  };
  // The open ingestion, its next key and what it wrote so far.
  std::unique_ptr<Ingestion> open;
  int openNext = 0;
  // Held apart from the model until Finish, because readers must not see these entries earlier.
  std::vector<std::pair<std::string, version>> openWrites;
  std::vector<std::unique_ptr<SnapshotHandle>> snaps;
  // The fixed seed repeats the same operations on every run; the timing of the background
  // compactions can still differ.
  std::mt19937_64 rng(20261214);
  constexpr int kKeys = 300;
  auto key = [](int i) { return base::Sprintf("k%05d", i); };
  const int64_t expiredAt = 1'000'000'000;  // 1970: always expired
  const int64_t future = int64_t{4'000'000'000} * 1'000'000'000;

  // An ASSERT that fails inside this lambda ends the current call, not the whole test.
  auto check = [&](int step) {
    // Reads go straight to the engine at explicit sequences, so the latest state and each held
    // snapshot are compared with the model in the same way.
    const uint64_t latest = seams::sequencer(*db).readFloor();
    for (int i = 0; i < kKeys; ++i) {
      const std::string k = key(i);
      auto got = engineOf(cf)->getInternal(k, latest);
      auto want = valueAt(k, latest);
      ASSERT_EQ(got.has_value(), want.has_value()) << "step " << step << " key " << k;
      if (want) {
        ASSERT_EQ(*got, *want) << "step " << step << " key " << k;
      }
      for (const auto& s : snaps) {
        auto g = engineOf(cf)->getInternal(k, s->Seq());
        auto w = valueAt(k, s->Seq());
        ASSERT_EQ(g.has_value(), w.has_value()) << "step " << step << " key " << k << " snapshot " << s->Seq();
        if (w) {
          ASSERT_EQ(*g, *w);
        }
      }
    }
    // Levels of 1 or more: key-disjoint tables, no user key in two tables.
    viewRef v = engineOf(cf)->currentView();
    // Comparing neighbours is enough for a whole sorted level, and the strict comparison also
    // catches a user key split across two tables. Level 0 is left out, as its tables may overlap.
    for (size_t l = 1; l < v->levels.size(); ++l) {
      const auto& ts = v->levels[l];
      for (size_t i = 1; i < ts.size(); ++i) {
        ASSERT_LT(seams::compare(*cf, ts[i - 1]->meta().MaxKey, ts[i]->meta().MinKey), 0)
            << "step " << step << " level " << l << " tables overlap";
      }
    }
  };

  for (int step = 0; step < 1000; ++step) {
    // Out of 100 steps, on average 55 put, 15 delete, 5 work on an ingestion, 4 take or drop a
    // snapshot, 2 compact everything, 3 compact a range and 6 rotate the memtable. The other 10 do
    // nothing.
    const int op = static_cast<int>(rng() % 100);
    const std::string k = key(static_cast<int>(rng() % kKeys));
    if (op < 55) {
      const std::string v = base::Sprintf("v%d-%s", step, std::string(rng() % 200, 'x'));
      const bool expiring = rng() % 10 == 0;
      testutil::batch b;
      b.Put(cf, k, v, expiring ? expiredAt : (rng() % 10 == 0 ? future : 0));
      auto seq = b.commit(*db);
      ASSERT_TRUE(seq);
      // A value that was already expired when written goes into the model as not live, since no
      // read may return it.
      model[k].push_back({*seq, !expiring, v});
    } else if (op < 70) {
      testutil::batch b;
      if (rng() % 2) {
        b.Delete(cf, k);
      } else {
        b.SingleDelete(cf, k);
      }
      auto seq = b.commit(*db);
      ASSERT_TRUE(seq);
      model[k].push_back({*seq, false, ""});
    } else if (op < 75) {
      // Start an ingestion, add a run of keys to it, or finish it.
      if (!open) {
        auto ing = db->StartIngestion(cf);
        ASSERT_TRUE(ing);
        open = std::move(*ing);
        openNext = static_cast<int>(rng() % kKeys);
        openWrites.clear();
      }
      // Every entry of an ingestion carries this one sequence, given out when it was started,
      // however many steps it stays open.
      const uint64_t seq = open->Seq();
      // Adds up to 15 keys per step and moves on by one to five keys each time. openNext lives on
      // between steps, so keys only rise and none is written twice within one ingestion.
      for (int n = 0; n < 15 && openNext < kKeys; ++n, openNext += 1 + static_cast<int>(rng() % 5)) {
        const std::string ik = key(openNext);
        if (rng() % 3 == 0) {
          ASSERT_OK(open->WriteTombstone(ik));
          openWrites.push_back({ik, {seq, false, ""}});
        } else {
          const std::string v = base::Sprintf("ing%d", step);
          ASSERT_OK(open->Write(ik, v));
          openWrites.push_back({ik, {seq, true, v}});
        }
      }
      if (openNext >= kKeys || rng() % 3 == 0) {
        ASSERT_TRUE(open->Finish());
        open.reset();
        // Moved into the model right after Finish, behind versions with higher sequences that were
        // committed in the meantime.
        for (auto& [ik, v] : openWrites) model[ik].push_back(std::move(v));
        openWrites.clear();
      }
    } else if (op < 79) {
      // Up to three snapshots are held. Once there are three, a random one is released, so the
      // floor that compactions respect can move in uneven steps.
      if (!GetParam().snapshots) {
        // none held
      } else if (snaps.size() < 3) {
        snaps.push_back(db->AcquireSnapshot());
      } else {
        snaps.erase(snaps.begin() + static_cast<std::ptrdiff_t>(rng() % snaps.size()));
      }
    } else if (op < 81) {
      ASSERT_OK(db->Compact(cf));
      check(step);
    } else if (op < 84) {
      std::optional<std::string> lo, hi;
      // Each bound is missing one time in four, and the two may come out reversed; the call must
      // succeed and leave reads unchanged in every case. The bounds are views, so lo and hi have
      // to live until the call returns.
      if (rng() % 4) lo = key(static_cast<int>(rng() % kKeys));
      if (rng() % 4) hi = key(static_cast<int>(rng() % kKeys));
      keyBound l = lo ? keyBound(*lo) : std::nullopt, h = hi ? keyBound(*hi) : std::nullopt;
      ASSERT_OK(db->CompactRange(cf, l, h));
      check(step);
    } else if (op < 90) {
      engineOf(cf)->rotateMemtable(true);
    }
    if (step % 100 == 0) check(step);
  }
  // Closes an ingestion left over from the loop, so that its entries take part in the last checks.
  if (open) {
    ASSERT_TRUE(open->Finish());
    open.reset();
    for (auto& [ik, v] : openWrites) model[ik].push_back(std::move(v));
  }
  // The steps -1 and -2 mark the two checks after the loop in failure messages. Between them the
  // snapshots are released, so the last Compact may drop versions they had kept.
  check(-1);
  snaps.clear();
  ASSERT_OK(db->Compact(cf));
  check(-2);
  // Guards against a run that passes because hardly any compaction took place.
  EXPECT_GT(seams::compactionCount(*cf), 10u);
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace orbelkv

namespace orbelkv {
namespace {

// ---- FIFO eviction ----

class FifoTest : public CompactionTest {
 protected:
  // A budget of 0 or a ttl of zero switches that limit off, so each test can try the other one
  // alone.
  void makeFifo(uint64_t budget, base::Duration ttl) {
    ColumnFamilyOptions o = testutil::smallCF();
    o.CompactionStyle = CompactionFIFO;
    o.FifoMaxBytes = budget;
    o.FifoTTL = ttl;
    makeCF(o);
  }
  // The same sum that takeFifoVictims charges against the budget, so a test can set a limit that
  // is off by a single byte.
  int64_t sizeOf(tableHandle* t) { return t->meta().KlogSize + t->meta().VlogSize; }
};

TEST_F(FifoTest, SizeBudgetEvictsOldestFirst) {
  makeFifo(1, base::Duration::zero());
  tableHandle* t1 = install("t1", 0, {{"a", 1, "v"}});
  tableHandle* t2 = install("t2", 0, {{"b", 2, "v"}});
  tableHandle* t3 = install("t3", 0, {{"c", 3, "v"}});
  // Just over the budget by less than the oldest table: only it goes.
  seams::editOptions(*cf_, [&](ColumnFamilyOptions& o) {
    // One byte less than all three tables need, so dropping t1 is enough and t2 must survive.
    o.FifoMaxBytes = static_cast<uint64_t>(sizeOf(t1) + sizeOf(t2) + sizeOf(t3) - 1);
  });
  ASSERT_TRUE(engineOf(cf_)->runFIFO());
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{"t3", "t2"}}));
  EXPECT_FALSE(engineOf(cf_)->runFIFO());
  EXPECT_EQ(seams::compactionCount(*cf_), 1u);
  EXPECT_FALSE(testutil::get(*db_, cf_.get(), "a"));
  // Equal MaxSeq: the smaller id is older.
  install("t4", 0, {{"d", 3, "v"}});
  seams::editOptions(*cf_, [&](ColumnFamilyOptions& o) {
    // t4 is counted with t3's size, as their entries have the same lengths. One byte less than the
    // three need makes t2 go. t1 was evicted above, so its pointer is not used any more.
    o.FifoMaxBytes = static_cast<uint64_t>(sizeOf(t2) + 2 * sizeOf(t3) - 1);
  });
  ASSERT_TRUE(engineOf(cf_)->runFIFO());
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{"t4", "t3"}}));
  // Both limits off: nothing goes.
  seams::editOptions(*cf_, [&](ColumnFamilyOptions& o) { o.FifoMaxBytes = 0; });
  EXPECT_FALSE(engineOf(cf_)->runFIFO());
}

TEST_F(FifoTest, AgeLimitEvictsOldLocalFiles) {
  makeFifo(0, std::chrono::hours(1));
  tableHandle* old = install("old", 0, {{"a", 1, "v"}});
  install("new", 0, {{"b", 2, "v"}});
  const auto twoHoursAgo = std::chrono::system_clock::now() - std::chrono::hours(2);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(twoHoursAgo.time_since_epoch()).count();
  // Sets both the access and the modification time; the second is the one the age limit reads. Two
  // hours ago lies past the limit of one hour, while the other file keeps its fresh time.
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, engineOf(cf_)->klogPath(old->meta().ID).c_str(), ts, 0), 0);
  ASSERT_TRUE(engineOf(cf_)->runFIFO());
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{"new"}}));
}

TEST_F(FifoTest, FailedManifestPutsTheVictimsBack) {
  // With a budget of one byte both tables are victims, so putting them back must also restore
  // their order, newest first.
  makeFifo(1, base::Duration::zero());
  install("t1", 0, {{"a", 1, "v"}});
  install("t2", 0, {{"b", 2, "v"}});
  blockManifest(dir_.path());
  EXPECT_FALSE(engineOf(cf_)->runFIFO());
  unblockManifest(dir_.path());
  EXPECT_TRUE(db_->Poisoned().first);
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{"t2", "t1"}}));
}

// ---- Blob garbage collection ----

TEST(BlobGCTest, VictimChoice) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::unordered_map<uint64_t, int64_t> sizes;
    std::unordered_map<uint64_t, uint64_t> live;
    double staleness;
    std::optional<uint64_t> want;
  };
  // The shares are 0.4 and 0.6 in the first two cases, on either side of the 0.5 limit. In the
  // last case both files qualify, and 0.1 wins over 0.4.
  const Case kCases[] = {
      {"40% live of 100 MiB", {{1, 100 * MiB}}, {{1, 40 * MiB}}, 0.5, 1},
      {"60% live of 100 MiB", {{1, 100 * MiB}}, {{1, 60 * MiB}}, 0.5, std::nullopt},
      {"a 4 MiB file is too small", {{1, 4 * MiB}}, {{1, 40 * 1024}}, 0.5, std::nullopt},
      {"a file without live bytes is not chosen", {{1, 100 * MiB}}, {}, 0.5, std::nullopt},
      {"the smallest ratio wins", {{1, 100 * MiB}, {2, 100 * MiB}}, {{1, 40 * MiB}, {2, 10 * MiB}}, 0.5, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickBlobVictim(c.sizes, c.live, c.staleness), c.want);
  }
}

TEST(BlobGCTest, CollectsAMostlyDeadBlobFile) {
  qvtest::TempDir dir;
  auto db = testutil::mustOpen(testutil::dbOptions(dir.path()));
  ASSERT_TRUE(db);
  ColumnFamilyOptions o = testutil::smallCF();
  o.L1FileCountTrigger = 100;
  auto cfr = db->CreateColumnFamily("c", o);
  ASSERT_TRUE(cfr);
  ColumnFamily* cf = cfr->get();
  // 10 MiB of large values in one blob file.
  constexpr int kN = 2560;
  // Incompressible: blob values are compressed.
  auto big = [](int i) {
    // Seeded with the key's index, so the same 4096 bytes can be made again for the comparison at
    // the end without keeping 10 MiB in memory.
    std::mt19937_64 r(static_cast<uint64_t>(i));
    std::string v(4096, 0);
    for (char& c : v) c = static_cast<char>(r());
    return v;
  };
  {
    auto ing = db->StartIngestion(cf);
    ASSERT_TRUE(ing);
    for (int i = 0; i < kN; ++i) ASSERT_OK((*ing)->Write(testutil::keyOf(i), big(i)));
    ASSERT_TRUE((*ing)->Finish());
  }
  const std::unordered_map<uint64_t, int64_t> before = seams::blobs(*cf).snapshotSizes();
  ASSERT_EQ(before.size(), 1u);
  const uint64_t victim = before.begin()->first;
  // Three keys in four get small values: the old big ones die at the
  // compaction.
  for (int i = 0; i < kN; ++i) {
    // Keys divisible by four keep their large value: 640 of 2560, which leaves about a quarter of
    // the blob file live.
    if (i % 4 != 0) {
      ASSERT_OK(testutil::put(*db, cf, testutil::keyOf(i), "small"));
    }
  }
  ASSERT_OK(db->FlushMemtable(cf));
  ASSERT_OK(db->Compact(cf));
  // The tracked entry and the file on disk must both be gone once Compact returns. The reads below
  // show that the surviving large values were moved and not lost.
  EXPECT_FALSE(seams::blobs(*cf).known(victim));
  EXPECT_FALSE(base::StatPath(sst::BlobPath(engineOf(cf)->cfDir(), victim)).has_value());
  for (int i = 0; i < kN; ++i) {
    auto v = testutil::get(*db, cf, testutil::keyOf(i));
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(*v, i % 4 == 0 ? big(i) : "small");
  }
  ASSERT_OK(db->Close());
}

// ---- Crash safety ----

// A child compacting at random moments is killed; the reopened store holds
// every key, every file its manifest names exists, and no unnamed table
// file stays after a read-write open (a read-only open leaves it).
TEST(CompactionCrashTest, KilledWhileCompacting) {
  constexpr int kKeys = 3000;
  // Depends on the key and the round alone, so the child can write a key again at any time without
  // changing what the parent expects, whenever the kill comes.
  auto valueAt = [](int i, int round) { return base::Sprintf("v%d-%d-%s", round, i, std::string(i % 97, 'y')); };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(base::Sprintf("round %d", round));
    qvtest::TempDir dir;
    // The child sends one byte through this pipe once its data is loaded, so the parent does not
    // kill it during the setup.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    // The child leaves through _exit, which skips destructors; returning would run the test's
    // cleanup in the child too and remove the directory the parent is about to inspect.
    if (pid == 0) {
      close(ready[0]);
      Options dbo = testutil::dbOptions(dir.path());
      auto db = Open(dbo);
      if (!db) _exit(1);
      ColumnFamilyOptions o = testutil::smallCF(32 << 10);
      o.TargetFileSize = 8 << 10;
      o.L1BaseBytes = 64 << 10;
      o.L1FileCountTrigger = 2;
      auto cf = (*db)->CreateColumnFamily("c", o);
      if (!cf) _exit(1);
      for (int i = 0; i < kKeys; ++i) {
        if (testutil::put(**db, cf->get(), testutil::keyOf(i), valueAt(i, round))) _exit(1);
      }
      for (int i = 0; i < kKeys; i += 7) {
        if ((*db)->Delete(cf->get(), testutil::keyOf(i))) _exit(1);
      }
      // Flushed before the ready byte is sent, so the puts and deletes the parent checks are in
      // tables by the time a kill can come.
      if ((*db)->FlushMemtable(cf->get())) _exit(1);
      const char c = 'r';
      (void)!write(ready[1], &c, 1);
      std::mt19937_64 rng(round);
      // Runs until the parent kills it. The puts between compactions give the next one something
      // to merge.
      for (;;) {
        if (rng() % 2) {
          (void)(*db)->Compact(cf->get());
        } else {
          const std::string lo = testutil::keyOf(static_cast<int>(rng() % kKeys));
          (void)(*db)->CompactRange(cf->get(), lo, std::nullopt);
        }
        for (int i = 0; i < 50; ++i) {
          const int k = static_cast<int>(rng() % kKeys);
          // Multiples of seven were deleted above and must stay absent, so they are not written
          // again.
          if (k % 7 == 0) continue;
          (void)testutil::put(**db, cf->get(), testutil::keyOf(k), valueAt(k, round));
        }
      }
    }
    // The parent must close its copy of the write end: if the child exits early, the read below
    // then returns 0 and the test fails instead of blocking.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::mt19937_64 rng(1000 + round);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));  // a random moment, not a wait
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so nothing is still writing when the files are
    // examined.
    waitpid(pid, &status, 0);

    const std::string cfDir = base::path::Join(dir.path(), "cf_c");
    // A file that no manifest names, planted so that every round has at least one leftover, even
    // if the kill came between compactions.
    const std::string planted = base::path::Join(cfDir, "987654321.klog");
    ASSERT_OK(base::WriteFile(planted, "left by a crash"));
    // The manifest the crash left, and the first id the reopened store
    // hands out: every table file below it that the manifest does not name
    // was left by the crash.
    auto pre = manifest::Load(manifest::Path(dir.path()));
    ASSERT_TRUE(pre);
    std::set<std::string> named;
    uint64_t firstNew = pre->NextFileID;
    for (const manifest::SSTMeta& t : pre->CFs[0].SSTables) {
      named.insert(base::Sprintf("%d.klog", t.ID));
      // Raised past every table and blob ID the manifest names: if NextFileID is 50 and a table
      // has ID 53, the first new ID is taken as 54.
      firstNew = std::max(firstNew, t.ID + 1);
      EXPECT_TRUE(base::StatPath(base::path::Join(cfDir, base::Sprintf("%d.klog", t.ID))).has_value()) << t.ID;
    }
    for (const manifest::BlobMeta& b : pre->CFs[0].Blobs) {
      firstNew = std::max(firstNew, b.ID + 1);
      EXPECT_TRUE(base::StatPath(sst::BlobPath(cfDir, b.ID)).has_value()) << b.ID;
    }
    auto checkStore = [&](bool readOnly) {
      Options dbo = testutil::dbOptions(dir.path(), readOnly);
      auto db = testutil::mustOpen(dbo);
      ASSERT_TRUE(db);
      auto cf = db->GetColumnFamily("c");
      ASSERT_TRUE(cf);
      for (int i = 0; i < kKeys; ++i) {
        auto v = testutil::get(*db, cf.get(), testutil::keyOf(i));
        if (i % 7 == 0) {
          ASSERT_FALSE(v.has_value()) << i;
        } else {
          ASSERT_TRUE(v.has_value()) << i;
          ASSERT_EQ(*v, valueAt(i, round));
        }
      }
      if (readOnly) {
        EXPECT_TRUE(base::StatPath(planted).has_value());
      } else {
        EXPECT_FALSE(base::StatPath(planted).has_value());
        for (const std::string& f : klogFiles(cfDir)) {
          // stoull stops at the first character that is not a digit, so "123.klog" gives 123.
          const uint64_t id = std::stoull(f);
          // Compactions of this open write files from firstNew up.
          if (id < firstNew) {
            EXPECT_TRUE(named.contains(f)) << f << " is named by no table";
          }
        }
      }
      ASSERT_OK(db->Close());
    };
    // The read-only open comes first because the read-write open removes the planted file, and the
    // read-only check expects it to be there still.
    checkStore(true);
    checkStore(false);
  }
}

}  // namespace
}  // namespace orbelkv
