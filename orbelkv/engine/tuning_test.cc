/*
 * Tests runtime option changes, log syncs and purges against real databases in temporary
 * directories. Option tests change a family through UpdateConfig, read the result back through the
 * seams and reopen the database to tell persisted changes from those held in memory. Sync tests
 * compare the database's sync counter before and after a call, and make a log fail by redirecting
 * its open descriptor to a device that rejects writes. The purge test spreads overlapping data
 * over tables and the memtable, then checks both the shape of the levels and the contents.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/comparator.h"
#include "orbelkv/errors.h"
#include "orbelkv/engine/orbelkv_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace std::chrono_literals;
using testutil::contents;
using testutil::contentsMap;
using testutil::dataSet;
using testutil::merged;
using testutil::writeAll;

// Gives each test a database in a directory of its own. A failed ASSERT inside open() or reopen()
// returns from that helper alone, not from the test that called it.
class TuningTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    db_ = testutil::mustOpen(testutil::dbOptions(dir_.path()));
    ASSERT_TRUE(db_);
  }
  // The old database is closed and destroyed before the directory is opened again. The tests
  // release their family handles before calling this.
  void reopen() {
    ASSERT_OK(db_->Close());
    db_.reset();
    open();
  }
  // A family with log sync, compression and a bloom target of its own.
  std::shared_ptr<ColumnFamily> tuned(const std::string& name) {
    ColumnFamilyOptions o = testutil::smallCF();
    o.Sync = SyncFull;
    o.Compression = CompressionSnappy;
    o.BloomFPR = 0.05;
    o.SkipListProbability = 0.5;
    o.L0StallThreshold = 6;
    auto cf = db_->CreateColumnFamily(name, o);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return; callers check for null.
    EXPECT_OK(cf);
    return cf ? *cf : nullptr;
  }

  // Declared before db_, so it is destroyed after it and the directory outlives the database.
  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(TuningTest, UpdateConfigTakesPositiveFieldsAndAlwaysSyncAndCompression) {
  auto cf = tuned("f");
  ASSERT_TRUE(cf);
  const ColumnFamilyOptions before = seams::options(*cf);

  // Only a new bloom target: Sync and Compression are taken as given, 0.
  ColumnFamilyOptions only;
  only.BloomFPR = 0.001;
  ASSERT_OK(cf->UpdateConfig(only, false));
  ColumnFamilyOptions now = seams::options(*cf);
  EXPECT_EQ(now.BloomFPR, 0.001);
  EXPECT_EQ(now.Sync, SyncNone);
  EXPECT_EQ(now.Compression, CompressionNone);
  EXPECT_EQ(now.WriteBufferSize, before.WriteBufferSize);
  // The 6 set by tuned() survives, as the input left this field at 0.
  EXPECT_EQ(now.L0StallThreshold, 6);

  // The same comparator, or none, and the same skip-list height are
  // accepted; the skip-list probability is not changed at runtime.
  ColumnFamilyOptions same;
  same.Comparator = MemcmpComparator();
  same.SkipListMaxLevel = before.SkipListMaxLevel;
  // Accepted but not applied: the checks below still find the 0.5 the family was created with.
  same.SkipListProbability = 0.125;
  same.WriteBufferSize = 1 << 20;
  same.L0StallThreshold = 9;
  same.Sync = SyncInterval;
  same.SyncInterval = 50ms;
  ASSERT_OK(cf->UpdateConfig(same, false));
  now = seams::options(*cf);
  EXPECT_EQ(now.SkipListProbability, 0.5);
  EXPECT_EQ(now.WriteBufferSize, 1 << 20);
  EXPECT_EQ(now.L0StallThreshold, 9);
  EXPECT_EQ(now.Sync, SyncInterval);
  EXPECT_EQ(now.SyncInterval, 50ms);
  // Left over from the first update, since this one did not give a bloom target.
  EXPECT_EQ(now.BloomFPR, 0.001);

  // Options that fail validation change nothing.
  ColumnFamilyOptions bad;
  bad.TargetFileSize = -1;
  // A probe: if the call took any field before refusing the negative size, Sync would read
  // SyncFull afterwards instead of SyncInterval.
  bad.Sync = SyncFull;
  EXPECT_TRUE(base::Is(cf->UpdateConfig(bad, true), ErrInvalidArguments));
  EXPECT_EQ(seams::options(*cf).Sync, SyncInterval);

  // Without persist the change ends with the database.
  cf.reset();
  reopen();
  auto cfg = db_->ColumnFamilyConfig("f");
  ASSERT_OK(cfg);
  // These are the values the family was created with, not the SyncInterval and 0.001 that were in
  // force before the reopen.
  EXPECT_EQ(cfg->Sync, SyncFull);
  EXPECT_EQ(cfg->BloomFPR, 0.05);

  // With persist it is in the manifest.
  cf = db_->GetColumnFamily("f");
  ASSERT_OK(cf->UpdateConfig(same, true));
  cf.reset();
  reopen();
  cfg = db_->ColumnFamilyConfig("f");
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->Sync, SyncInterval);
  // The persisted input left Compression at 0, which is taken as given, so it replaced the Snappy
  // setting from creation.
  EXPECT_EQ(cfg->Compression, CompressionNone);
  EXPECT_EQ(cfg->WriteBufferSize, 1 << 20);
  EXPECT_EQ(cfg->SkipListProbability, 0.5);
}

// A writer stalled on the frozen-memtable limit goes on once the limit is
// raised.
TEST_F(TuningTest, UpdateConfigWakesStalledWriters) {
  auto cf = tuned("f");
  ASSERT_TRUE(cf);
  ColumnFamilyOptions low;
  low.L0StallThreshold = 1;
  low.Sync = SyncNone;
  ASSERT_OK(cf->UpdateConfig(low, false));
  // One frozen memtable is enough to reach the limit of 1, and since no flush takes it, the stall
  // cannot end on its own.
  seams::holdFrozen(*cf, 1);
  base::Event stalled;
  // Set before the writer starts, because a hook must not be changed while a thread may be in it.
  seams::hooks(*cf).admissionWait = [&] { stalled.Set(); };
  std::thread writer([&] { EXPECT_OK(db_->Put(cf.get(), "k", "v")); });
  // Waits until the writer is really held up. Otherwise the limit could be raised before the Put
  // arrives, and the test would pass without a wake-up.
  ASSERT_OK(stalled.Wait(base::WithTimeout(base::Background(), 30s).first));
  ColumnFamilyOptions high;
  // One frozen memtable is below 5, so the woken writer finds room.
  high.L0StallThreshold = 5;
  ASSERT_OK(cf->UpdateConfig(high, false));
  writer.join();
  // The hook refers to the local event, so it is cleared once the writer has been joined.
  seams::hooks(*cf).admissionWait = nullptr;
  seams::dropFrozen(*cf, -1);
  EXPECT_EQ(*db_->Get(cf.get(), "k"), "v");
}

// Points the descriptor that has path open at /dev/full, where every write
// and sync fails.
void breakDescriptorOf(const std::string& path) {
  // Each entry is a symbolic link named after a descriptor number and pointing at the file it has
  // open.
  auto fds = base::ListDir("/proc/self/fd");
  ASSERT_OK(fds);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  bool found = false;
  for (const std::string& n : *fds) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + n;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    // The listing includes the descriptor that was reading the directory itself, which may be
    // closed by now; such entries are skipped.
    if (len <= 0) continue;
    // readlink does not end the target with a null byte, so the string is built from the returned
    // length.
    if (std::string(target, static_cast<size_t>(len)) != path) continue;
    // dup2 keeps the number and swaps the file behind it, so the log goes on using its descriptor
    // and reaches /dev/full. The loop does not stop at a match, in case the path is open more than
    // once.
    ASSERT_GE(::dup2(full, std::stoi(n)), 0);
    found = true;
  }
  ::close(full);
  ASSERT_TRUE(found) << path << " is not open";
}

TEST_F(TuningTest, SyncWAL) {
  auto a = db_->CreateColumnFamily("a", testutil::smallCF());
  auto b = db_->CreateColumnFamily("b", testutil::smallCF());
  auto c = db_->CreateColumnFamily("c", testutil::smallCF());
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(c);
  for (auto* cf : {a->get(), b->get(), c->get()}) ASSERT_OK(db_->Put(cf, "k", "v"));
  const uint64_t syncs = db_->WALSyncCount();
  ASSERT_OK(db_->SyncWAL(a->get()));
  ASSERT_OK(db_->SyncAllWALs());
  // One sync for the single family and one for each of the three: 1 + 3 = 4. Further syncs are
  // tolerated.
  EXPECT_GE(db_->WALSyncCount(), syncs + 4);

  // A family whose log is closed has nothing to sync.
  seams::breakLog(**c);
  EXPECT_OK(db_->SyncWAL(c->get()));

  // Two failing logs: one error naming both families, each failure kept.
  breakDescriptorOf(seams::logs(**a).pending.back());
  breakDescriptorOf(seams::logs(**b).pending.back());
  base::Error err = db_->SyncAllWALs();
  ASSERT_TRUE(err);
  const std::string msg = err.Message();
  EXPECT_NE(msg.find("column family \"a\": "), std::string::npos) << msg;
  EXPECT_NE(msg.find("column family \"b\": "), std::string::npos) << msg;
  // The log of c was dropped above, so it has nothing to sync and adds no error.
  EXPECT_EQ(msg.find("column family \"c\""), std::string::npos) << msg;
  // Joined errors are separated by a newline, which shows that both are there.
  EXPECT_NE(msg.find('\n'), std::string::npos) << msg;
  EXPECT_TRUE(db_->SyncWAL(a->get()));
}

// In SyncInterval mode a commit returns before its log is synced (what a
// machine crash can lose), and the background task syncs it on its own at
// its cadence.
TEST_F(TuningTest, SyncIntervalAcknowledgesBeforeTheSync) {
  struct Case {
    const char* name;
    base::Duration interval;
  };
  // With an hour's interval no background sync comes due during the test, so exact counts can be
  // checked. With 5 ms one may come at any time, so the test just waits for the counter to grow.
  for (const Case& c : {Case{"an hour", std::chrono::hours(1)}, Case{"5 ms", 5ms}}) {
    SCOPED_TRACE(c.name);
    ColumnFamilyOptions o = testutil::smallCF();
    o.Sync = SyncInterval;
    o.SyncInterval = c.interval;
    // The interval's tick count goes into the name, which keeps the two families apart in the same
    // database.
    auto cf = db_->CreateColumnFamily(base::Sprintf("f%d", c.interval.count()), o);
    ASSERT_OK(cf);
    // Read before the Put, because at 5 ms the background sync could otherwise be missed by a
    // later reading.
    const uint64_t syncs = db_->WALSyncCount();
    ASSERT_OK(db_->Put(cf->get(), "k", "v"));
    if (c.interval > 1min) {
      EXPECT_EQ(db_->WALSyncCount(), syncs) << "the commit waited for a sync";
      ASSERT_OK(db_->SyncWAL(cf->get()));
      EXPECT_EQ(db_->WALSyncCount(), syncs + 1);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (db_->WALSyncCount() == syncs && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GT(db_->WALSyncCount(), syncs) << "no background sync within 30 s";
  }
}

// Under the unified layout every family writes the one shared log:
// SyncAllWALs syncs it once, with or without families, and reports its
// failure once.
TEST(TuningUnifiedTest, SyncAllWALsSyncsTheSharedLogOnce) {
  qvtest::TempDir dir;
  Options o = testutil::dbOptions(dir.path());
  o.UnifiedMemtable = true;
  auto db = testutil::mustOpen(o);
  ASSERT_TRUE(db);
  uint64_t syncs = db->WALSyncCount();
  ASSERT_OK(db->SyncAllWALs());
  // The shared log is synced even though no family exists yet.
  EXPECT_EQ(db->WALSyncCount(), syncs + 1) << "no families";
  std::vector<std::shared_ptr<ColumnFamily>> cfs;
  for (const char* name : {"a", "b", "c"}) {
    auto cf = db->CreateColumnFamily(name, testutil::smallCF());
    ASSERT_OK(cf);
    ASSERT_OK(db->Put(cf->get(), "k", "v"));
    cfs.push_back(*cf);
  }
  // Read again, since creating the families and writing to them may have synced the log.
  syncs = db->WALSyncCount();
  ASSERT_OK(db->SyncAllWALs());
  EXPECT_EQ(db->WALSyncCount(), syncs + 1) << "three families";

  std::string log;
  // A failed listing becomes an empty one, which leaves the path empty and is caught by the
  // assertion below.
  for (const std::string& n : base::ListDir(dir.path()).value_or(std::vector<std::string>{})) {
    if (n.starts_with("unified-wal-")) log = base::path::Join(dir.path(), n);
  }
  ASSERT_FALSE(log.empty());
  breakDescriptorOf(log);
  base::Error err = db->SyncAllWALs();
  ASSERT_TRUE(err);
  // The shared log's error is returned as it is, neither joined with others nor prefixed with a
  // family name.
  EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("column family"), std::string::npos) << err.Message();
  // The handles are released before the database closes. The result of Close is ignored because
  // its log can no longer be written.
  cfs.clear();
  (void)db->Close();
}

TEST_F(TuningTest, PurgeMergesEveryTableIntoTheDeepestLevel) {
  EXPECT_OK(db_->Purge());  // no families
  ColumnFamilyOptions o = testutil::smallCF();
  // Small sizes make this little data fill several tables and levels, so the purge has something
  // to merge.
  o.TargetFileSize = 8 << 10;
  o.L1BaseBytes = 32 << 10;
  auto cf = db_->CreateColumnFamily("p", o);
  ASSERT_OK(cf);
  contentsMap all;
  for (int round = 0; round < 4; ++round) {
    // Each round starts 100 keys after the last and spans 300, so neighbouring rounds share 200
    // keys: round 0 starts at 0 and round 1 at 100. The tag in the values tells which round wrote
    // a key, and merged() lets the later one win.
    const contentsMap m = dataSet(round * 100, round * 100 + 300, base::Sprintf("r%d", round), 100);
    ASSERT_OK(writeAll(*db_, cf->get(), m));
    all = merged(all, m);
    ASSERT_OK(db_->FlushMemtable(cf->get()));
    // Compacting halfway leaves older data in a deeper level while the last two rounds add newer
    // tables above it.
    if (round == 1) {
      ASSERT_OK(db_->Compact(cf->get()));
    }
  }
  // Not flushed, so the purge has to flush the memtable itself to include these keys; the entry
  // count of 0 below confirms it.
  ASSERT_OK(writeAll(*db_, cf->get(), dataSet(0, 10, "mem")));
  all = merged(all, dataSet(0, 10, "mem"));
  ASSERT_OK(db_->PurgeColumnFamily(cf->get()));
  const std::vector<std::vector<tableRef>> levels = seams::levels(**cf);
  size_t nonEmpty = 0;
  for (const auto& level : levels) nonEmpty += level.empty() ? 0 : 1;
  EXPECT_EQ(nonEmpty, 1u);
  // Together with the count of one, this places the remaining tables in the last level.
  EXPECT_FALSE(levels.back().empty());
  EXPECT_EQ(seams::memtableEntries(**cf), 0);
  EXPECT_EQ(contents(*db_, **cf), all);
  // Purging a family that is already merged must leave its contents unchanged.
  EXPECT_OK(db_->Purge());
  EXPECT_EQ(contents(*db_, **cf), all);
}

}  // namespace
}  // namespace orbelkv
