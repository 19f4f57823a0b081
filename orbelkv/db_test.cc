#include "orbelkv/db.h"
#include "orbelkv/engine/columnfamily_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/event.h"
#include "base/file.h"
#include "base/path.h"
#include "base/thread.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/internal/coarse_clock.h"
#include "orbelkv/errors.h"
#include "orbelkv/ingest.h"
#include "orbelkv/engine/test_seams.h"
#include "orbelkv/txn.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/lock.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace testutil;

bool exists(const std::string& p) { return base::StatPath(p).has_value(); }

TEST(DBTest, ManyWritesSurviveCloseAndReopen) {
  qvtest::TempDir dir;
  constexpr int kWrites = 200'000;
  constexpr int kBatch = 100;
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  {
    auto db = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(db);
    std::vector<CFSpec> specs;
    for (const auto& n : names) specs.push_back({n, smallCF(1 << 20)});
    auto cfs = db->CreateColumnFamilies(specs);
    ASSERT_TRUE(cfs) << cfs.error().Message();
    batch b;
    for (int i = 0; i < kWrites; i += kBatch) {
      b.Clear();
      for (int j = i; j < i + kBatch; ++j) b.Put((*cfs)[j % 3].get(), keyOf(j), valueOf(j));
      auto seq = b.commit(*db);
      ASSERT_TRUE(seq) << seq.error().Message();
    }
    ASSERT_OK(db->Close());
  }

  auto m = manifest::Load(manifest::Path(dir.path()));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->CFs.size(), 3u);
  for (const auto& cf : m->CFs) {
    ASSERT_FALSE(cf.SSTables.empty()) << cf.Name;
    for (const auto& t : cf.SSTables) {
      EXPECT_GE(t.Level, 0);
      EXPECT_TRUE(exists(base::path::Join(dir.path(), "cf_" + cf.Name, base::Sprintf("%d.klog", t.ID))));
    }
  }
  EXPECT_GE(m->GlobalSeq, static_cast<uint64_t>(kWrites / kBatch));

  auto db = mustOpen(dbOptions(dir.path()));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->ListColumnFamilies(), names);
  std::vector<std::shared_ptr<ColumnFamily>> cfs;
  for (const auto& n : names) cfs.push_back(db->GetColumnFamily(n));
  for (const auto& cf : cfs) {
    ASSERT_TRUE(cf);
    // Close flushed everything: the reopened memtables are empty.
    viewRef v = engineOf(cf)->currentView();
    EXPECT_TRUE(v->mem->Empty());
    EXPECT_TRUE(v->imms.empty());
  }
  int missing = 0;
  for (int j = 0; j < kWrites; ++j) {
    auto v = get(*db, cfs[j % 3].get(), keyOf(j));
    if (!v || *v != valueOf(j)) ++missing;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_TRUE(base::Is(get(*db, cfs[0].get(), keyOf(1)).error(), ErrNotFound));  // key 1 lives in beta
}

TEST(DBTest, DirectoryLock) {
  qvtest::TempDir dir;
  {
    auto rw = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(rw);
    EXPECT_TRUE(exists(base::path::Join(dir.path(), "LOCK")));
    ASSERT_OK(rw->CreateColumnFamily("c", smallCF()));  // a MANIFEST for the readers
    for (bool ro : {false, true}) {
      auto second = Open(dbOptions(dir.path(), ro));
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), ErrDirLocked) << "read-only " << ro;
    }
    // The no-lock reader takes nothing and is not refused.
    auto nolock = OpenReadOnlyNoLock(dbOptions(dir.path(), true));
    EXPECT_TRUE(nolock) << nolock.error().Message();
  }
  auto ro1 = mustOpen(dbOptions(dir.path(), true));
  auto ro2 = mustOpen(dbOptions(dir.path(), true));
  ASSERT_TRUE(ro1 && ro2);
  auto rw = Open(dbOptions(dir.path()));
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error(), ErrDirLocked);
  EXPECT_OK(ro1->Close());
  EXPECT_OK(ro2->Close());
  EXPECT_TRUE(mustOpen(dbOptions(dir.path())));
}

TEST(DBTest, OpenArgumentErrors) {
  qvtest::TempDir dir;
  ASSERT_OK(base::WriteFile(dir.Join("file"), "x"));
  struct Case {
    const char* name;
    std::function<base::Result<std::unique_ptr<DB>>()> open;
    base::Error want;
    std::string text;
  };
  const Case cases[] = {
      {"empty path", [] { return Open(Options{}); }, ErrInvalidArguments,
       "orbelkv: invalid arguments: Path is required"},
      {"no-lock needs read-only", [&] { return OpenReadOnlyNoLock(dbOptions(dir.path())); },
       ErrInvalidArguments, "orbelkv: invalid arguments: OpenReadOnlyNoLock requires Options.ReadOnly"},
      {"no-lock of a file", [&] { return OpenReadOnlyNoLock(dbOptions(dir.Join("file"), true)); },
       ErrInvalidArguments, "orbelkv: invalid arguments: Path is not a directory"},
      {"no-lock of a missing directory",
       [&] { return OpenReadOnlyNoLock(dbOptions(dir.Join("missing"), true)); }, base::ErrNotExist, ""},
  };
  for (const Case& c : cases) {
    auto r = c.open();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text) << c.name;
    }
  }
}

TEST(DBTest, EmptyDatabaseWritesManifestOnlyAtClose) {
  qvtest::TempDir dir;
  const std::string path = dir.Join("nested/db");
  auto db = mustOpen(dbOptions(path));
  ASSERT_TRUE(db);
  EXPECT_TRUE(exists(base::path::Join(path, "LOCK")));
  EXPECT_FALSE(exists(manifest::Path(path)));
  EXPECT_TRUE(db->ListColumnFamilies().empty());
  EXPECT_OK(db->Close());
  EXPECT_OK(db->Close());  // a second Close does nothing
  auto m = manifest::Load(manifest::Path(path));
  ASSERT_TRUE(m);
  EXPECT_TRUE(exists(manifest::Path(path)));
  EXPECT_TRUE(m->CFs.empty());
  // Lock released, file kept.
  EXPECT_TRUE(exists(base::path::Join(path, "LOCK")));
  EXPECT_TRUE(mustOpen(dbOptions(path)));
}

TEST(DBTest, CrashKeepsEveryAcknowledgedCommit) {
  qvtest::TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kPerCommit = 5;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto opened = Open(dbOptions(dir.path()));
    if (!opened) _exit(2);
    DB& db = **opened;
    ColumnFamilyOptions o = smallCF(64 << 10);
    o.Sync = SyncFull;
    auto cf = db.CreateColumnFamily("c", o);
    if (!cf) _exit(3);
    for (int i = 0;; ++i) {
      auto t = db.Begin();
      if (!t) _exit(4);
      for (int j = 0; j < kPerCommit; ++j) {
        if ((*t)->Put(cf->get(), keyOf(i * kPerCommit + j), valueOf(i, 200))) _exit(4);
      }
      if ((*t)->Commit()) _exit(4);
      // Acknowledged: tell the parent, which may kill us at any moment.
      if (write(fds[1], &i, sizeof i) != sizeof i) _exit(5);
    }
  }
  close(fds[1]);
  int acked = -1, got;
  while (acked < 300 && read(fds[0], &got, sizeof got) == sizeof got) acked = got;
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_GE(acked, 300);

  auto db = mustOpen(dbOptions(dir.path()));
  ASSERT_TRUE(db);
  auto cf = db->GetColumnFamily("c");
  ASSERT_TRUE(cf);
  // Every acknowledged commit is there; after it, a prefix of whole commits.
  bool ended = false;
  for (int i = 0; i < acked + 1000; ++i) {
    int present = 0;
    for (int j = 0; j < kPerCommit; ++j) {
      auto v = get(*db, cf.get(), keyOf(i * kPerCommit + j));
      if (v) {
        ++present;
        EXPECT_EQ(*v, valueOf(i, 200));
      }
    }
    if (i <= acked) {
      ASSERT_EQ(present, kPerCommit) << "acknowledged commit " << i;
      continue;
    }
    EXPECT_TRUE(present == 0 || present == kPerCommit) << "torn commit " << i;
    if (present == 0) ended = true;
    if (ended) {
      EXPECT_EQ(present, 0) << "commit " << i << " after a missing one";
    }
  }
  // The reopened database goes on from above every replayed sequence.
  EXPECT_OK(put(*db, cf.get(), "after", "crash"));
  EXPECT_EQ(*get(*db, cf.get(), "after"), "crash");
}

// Makes the next manifest save fail: its temporary file cannot be created.
void blockManifest(const std::string& dir) {
  ASSERT_OK(base::MakeDir(base::path::Join(dir, "MANIFEST.tmp")));
}
void unblockManifest(const std::string& dir) {
  ASSERT_OK(base::RemoveAll(base::path::Join(dir, "MANIFEST.tmp")));
}

TEST(DBTest, FailedManifestWritePoisonsUntilReopen) {
  qvtest::TempDir dir;
  {
    auto db = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("c", smallCF());
    ASSERT_TRUE(cf);
    for (int i = 0; i < 100; ++i) ASSERT_OK(put(*db, cf->get(), keyOf(i), valueOf(i)));

    blockManifest(dir.path());
    engineOf((*cf))->rotateMemtable(true);
    ASSERT_TRUE(seams::waitFlushFailure(**cf));
    auto [poisoned, reason] = db->Poisoned();
    EXPECT_TRUE(poisoned);
    EXPECT_TRUE(reason);
    // The flushed memtable's log stays until a manifest lists its table.
    EXPECT_TRUE(exists(base::path::Join(dir.path(), "cf_c", "wal-0.log")));

    base::Error err = put(*db, cf->get(), "later", "x");
    EXPECT_TRUE(base::Is(err, ErrPoisoned)) << err.Message();
    auto other = db->GetColumnFamily("c");
    EXPECT_EQ(*get(*db, other.get(), keyOf(7)), valueOf(7));  // reads still work
    EXPECT_TRUE(db->Close());                                 // the close's manifest write fails too
  }
  unblockManifest(dir.path());
  auto db = mustOpen(dbOptions(dir.path()));
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->Poisoned().first);
  auto cf = db->GetColumnFamily("c");
  ASSERT_TRUE(cf);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(*get(*db, cf.get(), keyOf(i)), valueOf(i));
  EXPECT_TRUE(base::Is(get(*db, cf.get(), "later").error(), ErrNotFound));
  EXPECT_OK(put(*db, cf.get(), "later", "y"));
}

TEST(DBTest, RacingManifestWritesKeepTheLatest) {
  qvtest::TempDir dir;
  auto db = mustOpen(dbOptions(dir.path()));
  ASSERT_TRUE(db);
  auto cf = db->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        engineOf(*db).nextID();
        EXPECT_OK(engineOf(*db).persistManifest());
      }
    });
  }
  for (auto& t : ts) t.join();
  const uint64_t next = seams::nextFileID(*db);
  EXPECT_OK(engineOf(*db).persistManifest());
  auto m = manifest::Load(manifest::Path(dir.path()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->NextFileID, next);
}

TEST(DBTest, PromotionTakesTheDirectoryAlone) {
  qvtest::TempDir dir;
  {
    auto db = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("c", smallCF());
    ASSERT_TRUE(cf);
    ASSERT_OK(put(*db, cf->get(), "k0", "v0"));
    EXPECT_OK(db->PromoteToPrimary());  // writable already: nothing to do
  }
  auto a = mustOpen(dbOptions(dir.path(), true));
  auto b = mustOpen(dbOptions(dir.path(), true));
  ASSERT_TRUE(a && b);
  auto cf = a->GetColumnFamily("c");
  EXPECT_EQ(a->PromoteToPrimary(), ErrDirLocked);
  EXPECT_TRUE(engineOf(*a).readOnly());
  EXPECT_TRUE(base::Is(put(*a, cf.get(), "k1", "v1"), ErrReadOnly));
  // The refused upgrade kept the shared lock: writers are still excluded.
  auto rw = Open(dbOptions(dir.path()));
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error(), ErrDirLocked);

  ASSERT_OK(b->Close());
  ASSERT_OK(a->PromoteToPrimary());
  EXPECT_FALSE(engineOf(*a).readOnly());
  ASSERT_OK(put(*a, cf.get(), "k1", "v1"));
  for (bool ro : {false, true}) {
    auto other = Open(dbOptions(dir.path(), ro));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), ErrDirLocked);
  }
  ASSERT_OK(a->Close());

  auto db = mustOpen(dbOptions(dir.path()));
  auto c = db->GetColumnFamily("c");
  EXPECT_EQ(*get(*db, c.get(), "k0"), "v0");
  EXPECT_EQ(*get(*db, c.get(), "k1"), "v1");
}

TEST(DBTest, PromotionContinuesTheReplayedLogChain) {
  qvtest::TempDir dir;
  // A writer that dies with data in two log generations.
  ASSERT_EQ(runChild([&] {
              auto opened = Open(dbOptions(dir.path()));
              if (!opened) return 2;
              DB* db = opened->release();  // never closed
              ColumnFamilyOptions o = smallCF();
              o.Sync = SyncFull;
              auto cf = db->CreateColumnFamily("c", o);
              if (!cf) return 3;
              if (put(*db, cf->get(), "a", "1")) return 4;
              // Stop the flush so that generation 0 stays on disk.
              if (base::MakeDir(base::path::Join(dir.path(), "MANIFEST.tmp"))) return 5;
              engineOf((*cf))->rotateMemtable(true);
              if (!waitFlushed(**cf) && !db->Poisoned().first) return 6;
              return 0;
            }),
            0);
  unblockManifest(dir.path());
  const std::string cfDir = base::path::Join(dir.path(), "cf_c");
  ASSERT_TRUE(exists(base::path::Join(cfDir, "wal-0.log")));
  ASSERT_TRUE(exists(base::path::Join(cfDir, "wal-1.log")));

  auto db = mustOpen(dbOptions(dir.path(), true));
  ASSERT_TRUE(db);
  auto cf = db->GetColumnFamily("c");
  ASSERT_EQ(*get(*db, cf.get(), "a"), "1");

  // A failed promotion leaves the database read-only, still excluding
  // writers.
  const std::string next = base::path::Join(cfDir, "wal-2.log");
  ASSERT_OK(base::MakeDir(next));
  EXPECT_TRUE(db->PromoteToPrimary());
  EXPECT_TRUE(engineOf(*db).readOnly());
  EXPECT_TRUE(base::Is(put(*db, cf.get(), "b", "2"), ErrReadOnly));
  EXPECT_EQ(Open(dbOptions(dir.path(), true)).error(), ErrDirLocked);
  ASSERT_OK(base::RemoveAll(next));

  ASSERT_OK(db->PromoteToPrimary());
  ASSERT_OK(put(*db, cf.get(), "b", "2"));
  ASSERT_OK(db->Close());
  // The flush at close covered every replayed generation.
  auto names = base::ListDir(cfDir);
  ASSERT_TRUE(names);
  for (const auto& n : *names) {
    EXPECT_TRUE(n == "wal-3.log" || n.ends_with(".klog")) << n;
  }
  auto again = mustOpen(dbOptions(dir.path()));
  auto c = again->GetColumnFamily("c");
  EXPECT_EQ(*get(*again, c.get(), "a"), "1");
  EXPECT_EQ(*get(*again, c.get(), "b"), "2");
}

TEST(DBTest, NoLockDatabaseCannotBePromoted) {
  qvtest::TempDir dir;
  ASSERT_TRUE(mustOpen(dbOptions(dir.path())));
  auto db = OpenReadOnlyNoLock(dbOptions(dir.path(), true));
  ASSERT_TRUE(db);
  base::Error err = (*db)->PromoteToPrimary();
  EXPECT_TRUE(base::Is(err, ErrReadOnly));
  EXPECT_EQ(err.Message(), "orbelkv: read-only: immutable no-lock database cannot be promoted");
}

// A directory that lost its MANIFEST is not a new database: opening it as
// one would let a re-created family replay its old log.
TEST(DBTest, LostManifestIsRefused) {
  qvtest::TempDir dir;
  {
    auto db = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("c", smallCF());
    ASSERT_OK(cf);
    ASSERT_OK(db->Put(cf->get(), "k", "v"));
    ASSERT_OK(db->Close());
  }
  ASSERT_OK(base::RemoveFile(manifest::Path(dir.path())));
  for (bool readOnly : {false, true}) {
    auto r = Open(dbOptions(dir.path(), readOnly));
    ASSERT_FALSE(r) << "read-only " << readOnly;
    EXPECT_TRUE(base::Is(r.error(), ErrCorruption)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("MANIFEST"), std::string::npos) << r.error().Message();
  }
  // A directory with no store files at all still opens as a new database.
  qvtest::TempDir fresh;
  ASSERT_OK(base::WriteFile(fresh.Join("notes.txt"), "x"));
  EXPECT_OK(Open(dbOptions(fresh.path())));
}

// A table file replaced by another table (of another size) is refused at
// open, naming the family and the table.
TEST(DBTest, ReplacedTableFileIsRefused) {
  qvtest::TempDir dir, other;
  auto tableOf = [](const std::string& path, int n) -> std::string {
    auto db = mustOpen(dbOptions(path));
    if (!db) return "";
    auto cf = db->CreateColumnFamily("c", smallCF());
    if (!cf) return "";
    for (int i = 0; i < n; ++i) EXPECT_OK(db->Put(cf->get(), keyOf(i), valueOf(i)));
    EXPECT_OK(db->Close());  // flushes the memtable into one table
    auto names = base::ListDir(base::path::Join(path, "cf_c"));
    if (!names) return "";
    for (const std::string& name : *names) {
      if (name.ends_with(".klog")) return base::path::Join(path, "cf_c/" + name);
    }
    return "";
  };
  const std::string mine = tableOf(dir.path(), 10);
  const std::string foreign = tableOf(other.path(), 500);
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(foreign.empty());
  auto data = base::ReadFile(foreign);
  ASSERT_OK(data);
  ASSERT_OK(base::WriteFile(mine, *data));
  auto r = Open(dbOptions(dir.path()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCorruption)) << r.error().Message();
  const std::string id = base::path::Base(mine).substr(0, base::path::Base(mine).size() - 5);
  EXPECT_NE(r.error().Message().find("cf c sstable " + id), std::string::npos) << r.error().Message();
}

TEST(DBTest, WorkerCountsAreBounded) {
  qvtest::TempDir dir;
  for (bool flush : {true, false}) {
    Options o = dbOptions(dir.path());
    (flush ? o.NumFlushThreads : o.NumCompactionThreads) = 100'000;
    auto r = Open(o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidArguments)) << r.error().Message();
  }
  Options o = dbOptions(dir.path());
  o.NumFlushThreads = kMaxWorkerThreads;
  o.NumCompactionThreads = 1;
  EXPECT_OK(Open(o));
}

// Every path under root with its bytes ("/" for a directory).
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory()) {
      out[rel] = "/";
    } else {
      base::Result<std::string> data = base::ReadFile(it->path().string());
      out[rel] = data ? *data : "<unreadable>";
    }
  }
  return out;
}

// A read-only open creates, writes and locks nothing: where there is no
// store (no directory, or a directory without MANIFEST) it fails naming the
// path and leaves everything as it was; a store it opens is left byte for
// byte as it was, also by its Close.
TEST(DBTest, ReadOnlyOpenChangesNothing) {
  qvtest::TempDir dir;
  ASSERT_OK(base::MakeDir(dir.Join("unrelated"), 0755));
  ASSERT_OK(base::WriteFile(dir.Join("unrelated/notes.txt"), "keep me"));
  {
    auto db = mustOpen(dbOptions(dir.Join("store")));
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("c", smallCF());
    ASSERT_TRUE(cf);
    ASSERT_OK(db->Put(cf->get(), "k", "v"));
    ASSERT_OK(db->Close());
  }
  // A store copied without its LOCK file (as a download of its files is).
  ASSERT_OK(base::RemoveFile(dir.Join("store/LOCK")));
  struct Case {
    const char* name;
    std::string path;
    bool opens;
    std::string text;  // a part of the error
  };
  const Case kCases[] = {
      {"missing directory", dir.Join("missing/deeper"), false,
       "read-only open: stat " + dir.Join("missing/deeper") + ": no such file or directory"},
      {"unrelated files", dir.Join("unrelated"), false,
       "read-only open of " + dir.Join("unrelated") + ": no store here: stat " + dir.Join("unrelated/MANIFEST") +
           ": no such file or directory"},
      {"a store", dir.Join("store"), true, ""},
  };
  for (const Case& c : kCases) {
    for (const bool noLock : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (noLock ? " without lock" : ""));
      const auto before = treeOf(dir.path());
      auto r = noLock ? OpenReadOnlyNoLock(dbOptions(c.path, true)) : Open(dbOptions(c.path, true));
      if (c.opens) {
        ASSERT_TRUE(r) << r.error().Message();
        auto cf = (*r)->GetColumnFamily("c");
        ASSERT_TRUE(cf);
        auto v = (*r)->Get(cf.get(), "k");
        ASSERT_TRUE(v) << v.error().Message();
        EXPECT_EQ(*v, "v");
        EXPECT_OK((*r)->Close());
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().Message();
        EXPECT_EQ(r.error().Message(), c.text);
      }
      EXPECT_EQ(treeOf(dir.path()), before);
    }
  }
}

struct clearThreadFailures {
  ~clearThreadFailures() { base::FailThreadStarts(0); }
};

// A thread the store cannot start is a returned error naming it: the open
// (or the family's log) fails cleanly, the directory is released, and the
// next open works. Nothing is thrown.
TEST(DBTest, ThreadsThatCannotStartAreErrors) {
  clearThreadFailures clear;
  qvtest::TempDir dir;
  {
    auto db = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(db);
    ASSERT_OK(db->CreateColumnFamily("c", smallCF()));
    ASSERT_OK(db->Close());
  }
  for (const char* thread : {"coarse clock", "clock ticker", "flush worker", "compaction worker", "compaction nudge"}) {
    SCOPED_TRACE(thread);
    base::FailThreadStarts(1, thread);
    auto r = Open(dbOptions(dir.path()));
    EXPECT_EQ(base::PendingThreadStartFailures(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              std::string("starting a background task: start ") + thread +
                  " thread: resource temporarily unavailable");
    auto again = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(again);
    EXPECT_OK(again->Close());
  }
  // The interval sync of a family's log.
  auto db = mustOpen(dbOptions(dir.path()));
  ASSERT_TRUE(db);
  ColumnFamilyOptions interval = smallCF();
  interval.Sync = SyncInterval;
  base::FailThreadStarts(1, "log sync");
  auto cf = db->CreateColumnFamily("interval", interval);
  EXPECT_EQ(base::PendingThreadStartFailures(), 0);
  ASSERT_FALSE(cf);
  EXPECT_NE(cf.error().Message().find("start log sync thread: resource temporarily unavailable"), std::string::npos)
      << cf.error().Message();
  EXPECT_OK(db->Close());
}

// Close without its grace timer's thread still flushes, writes its manifest
// and releases the directory.
TEST(DBTest, CloseFinishesWithoutItsTimerThread) {
  clearThreadFailures clear;
  qvtest::TempDir dir;
  {
    auto db = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("c", smallCF());
    ASSERT_TRUE(cf);
    ASSERT_OK(db->Put(cf->get(), "k", "v"));
    base::FailThreadStarts(1, "close grace timer");
    EXPECT_OK(db->Close());
    EXPECT_EQ(base::PendingThreadStartFailures(), 0);
  }
  auto db = mustOpen(dbOptions(dir.path()));
  ASSERT_TRUE(db);
  auto cf = db->GetColumnFamily("c");
  ASSERT_TRUE(cf);
  auto v = db->Get(cf.get(), "k");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "v");
}

// With sync none and a log buffer, puts and ingestions interleave in one
// family; a crash at any moment leaves the family a prefix of its commits:
// an ingestion made durable never survives earlier puts that were lost.
TEST(DBTest, CrashLeavesAPrefixOfPutsAndIngestions) {
  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    qvtest::TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      auto opened = Open(dbOptions(dir.path()));
      if (!opened) _exit(2);
      DB& db = **opened;
      ColumnFamilyOptions o = smallCF(64 << 10);
      o.Sync = SyncNone;
      o.WALWriteBufferSize = 64 << 10;
      auto cf = db.CreateColumnFamily("c", o);
      if (!cf) _exit(3);
      // Commit i writes key c<i>; every fifth is an ingestion.
      for (int i = 0;; ++i) {
        if (i % 5 == 4) {
          auto in = db.StartIngestion(cf->get());
          if (!in) _exit(4);
          if ((*in)->Write(keyOf(i), valueOf(i))) _exit(4);
          if (!(*in)->Finish()) _exit(4);
        } else if (db.Put(cf->get(), keyOf(i), valueOf(i))) {
          _exit(4);
        }
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(5);
      }
    }
    close(fds[1]);
    const int target = 20 + static_cast<int>(rng() % 300);
    int acked = -1, got;
    while (acked < target && read(fds[0], &got, sizeof got) == sizeof got) acked = got;
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_GE(acked, target);

    auto db = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(db);
    auto cf = db->GetColumnFamily("c");
    ASSERT_TRUE(cf);
    bool ended = false;
    int lastIngested = -1, present = 0;
    for (int i = 0; i < acked + 100; ++i) {
      auto v = db->Get(cf.get(), keyOf(i));
      if (v) {
        ASSERT_FALSE(ended) << "round " << round << ": commit " << i << " survived an earlier lost one";
        EXPECT_EQ(*v, valueOf(i));
        ++present;
      } else {
        ended = true;
      }
      if (i % 5 == 4 && i <= acked) lastIngested = i;
    }
    // Every acknowledged ingestion is durable, and so everything before it.
    EXPECT_GT(present, lastIngested) << "round " << round;
  }
}

// The store reads time from the clock its options give: the coarse clock
// follows a fake clock, and a time to live is stamped from it.
TEST(DBTest, TimeComesFromTheOptionsClock) {
  qvtest::TempDir dir;
  auto clock = std::make_shared<base::FakeClock>();
  Options o = dbOptions(dir.path());
  o.Clock = clock;
  auto db = mustOpen(o);
  ASSERT_TRUE(db);
  const int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
  EXPECT_EQ(engineOf(*db).nowNanos(), start);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    ASSERT_OK(clock->WaitForSleepers(ctx, 1));  // the clock task is parked
    cancel();
  }
  clock->Advance(std::chrono::seconds(5));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (engineOf(*db).nowNanos() != start + 5'000'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(engineOf(*db).nowNanos(), start + 5'000'000'000);
  EXPECT_EQ(engineOf(*db).wallNanos(), start + 5'000'000'000);
}


int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stores on the system clock, read-only or writable, read one process-wide
// coarse clock kept by one thread, which runs only while one of them is
// open: each store's time is current from its open on and moves, read-only
// stores start no thread of their own, and the last close ends the thread.
TEST(DBTest, StoresOnTheSystemClockShareOneCoarseClock) {
  struct opener {
    const char* name;
    std::function<base::Result<std::unique_ptr<DB>>(const std::string&)> open;
  };
  const std::vector<opener> kinds = {
      {"read-only", [](const std::string& p) { return Open(dbOptions(p, true)); }},
      {"read-only without lock", [](const std::string& p) { return OpenReadOnlyNoLock(dbOptions(p, true)); }},
      {"writable", [](const std::string& p) { return Open(dbOptions(p)); }},
  };
  constexpr int kPerKind = 4;
  std::vector<std::unique_ptr<qvtest::TempDir>> dirs;
  for (size_t i = 0; i < kinds.size() * kPerKind; ++i) {
    dirs.push_back(std::make_unique<qvtest::TempDir>());
    auto db = mustOpen(dbOptions(dirs.back()->path()));
    ASSERT_TRUE(db);
    ASSERT_OK(db->CreateColumnFamily("c", smallCF()));
    ASSERT_OK(db->Close());
  }
  ASSERT_TRUE(qvtest::Eventually([] { return qvtest::ProcessThreads(kCoarseClockThreadName) == 0; }));
  const size_t idle = qvtest::ProcessThreads();

  std::vector<std::unique_ptr<DB>> dbs;
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (int i = 0; i < kPerKind; ++i) {
      SCOPED_TRACE(base::Sprintf("%s store %d", kinds[k].name, i));
      const int64_t before = wallNow();
      auto db = kinds[k].open(dirs[dbs.size()]->path());
      ASSERT_TRUE(db) << db.error().Message();
      const int64_t now = engineOf(**db).nowNanos();
      // The first store starts the clock with the time of its open; later
      // ones find it running, at most a tick behind.
      if (dbs.empty()) {
        EXPECT_GE(now, before);
      }
      EXPECT_GE(now, before - 1'000'000'000);
      EXPECT_LE(now, wallNow());
      dbs.push_back(std::move(*db));
      EXPECT_EQ(qvtest::ProcessThreads(kCoarseClockThreadName), 1u);
    }
    // The read-only stores come first: none starts a thread of its own.
    if (k < 2) {
      EXPECT_EQ(qvtest::ProcessThreads(), idle + 1) << kinds[k].name;
    }
  }

  std::vector<int64_t> opened;
  for (const auto& db : dbs) opened.push_back(engineOf(*db).nowNanos());
  for (size_t i = 0; i < dbs.size(); ++i) {
    EXPECT_TRUE(qvtest::Eventually([&] { return engineOf(*dbs[i]).nowNanos() > opened[i]; })) << i;
  }

  // Closing all but one keeps the clock going for that one.
  for (size_t i = 1; i < dbs.size(); ++i) ASSERT_OK(dbs[i]->Close());
  EXPECT_EQ(qvtest::ProcessThreads(kCoarseClockThreadName), 1u);
  const int64_t last = engineOf(*dbs[0]).nowNanos();
  EXPECT_TRUE(qvtest::Eventually([&] { return engineOf(*dbs[0]).nowNanos() > last; }));
  ASSERT_OK(dbs[0]->Close());
  EXPECT_TRUE(qvtest::Eventually([] { return qvtest::ProcessThreads(kCoarseClockThreadName) == 0; }));
  EXPECT_TRUE(qvtest::Eventually([&] { return qvtest::ProcessThreads() == idle; })) << qvtest::ProcessThreads() << " threads, " << idle
                                                                    << " before";
  dbs.clear();

  // Opened again, a store starts the clock again with a current time, not
  // the one the stopped clock was left at.
  const int64_t before = wallNow();
  auto again = Open(dbOptions(dirs[0]->path(), true));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_GE(engineOf(**again).nowNanos(), before);
  EXPECT_EQ(qvtest::ProcessThreads(kCoarseClockThreadName), 1u);
  ASSERT_OK((*again)->Close());
  EXPECT_TRUE(qvtest::Eventually([] { return qvtest::ProcessThreads(kCoarseClockThreadName) == 0; }));
}

// A trip callback whose thread cannot be started still runs while the
// store is open, on a store opened writable and on a read-only one
// promoted: a writer stalled on frozen memtables is woken by it and
// refused, rather than left waiting until the close.
TEST(DBTest, DeferredTripCallbacksRunOnWritableStores) {
  clearThreadFailures clear;
  struct tripCase {
    const char* name;
    bool promoted;
  };
  for (const tripCase& c : {tripCase{"opened writable", false}, tripCase{"promoted from read-only", true}}) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    {
      auto db = mustOpen(dbOptions(dir.path()));
      ASSERT_TRUE(db);
      ColumnFamilyOptions o = smallCF();
      o.L0StallThreshold = 1;
      ASSERT_OK(db->CreateColumnFamily("c", o));
      ASSERT_OK(db->Close());
    }
    auto db = mustOpen(dbOptions(dir.path(), c.promoted));
    ASSERT_TRUE(db);
    if (c.promoted) {
      ASSERT_OK(db->PromoteToPrimary());
    }
    auto cf = db->GetColumnFamily("c");
    ASSERT_TRUE(cf);
    seams::holdFrozen(*cf, 1);
    base::Event stalled;
    seams::hooks(*cf).admissionWait = [&] { stalled.Set(); };
    auto put = std::async(std::launch::async, [&] { return db->Put(cf.get(), "k", "v"); });
    ASSERT_OK(stalled.Wait(base::WithTimeout(base::Background(), std::chrono::seconds(30)).first));
    base::FailThreadStarts(1, "poison callback");
    seams::poison(*db, base::NewError("disk gone"));
    EXPECT_EQ(base::PendingThreadStartFailures(), 0);  // the callback was left without a thread
    const bool woken = put.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the stalled writer was not woken";
    if (!woken) (void)db->Close();  // wakes it, so that the test ends
    const base::Error err = put.get();
    if (woken) {
      EXPECT_TRUE(base::Is(err, ErrPoisoned)) << err.Message();
    }
    seams::hooks(*cf).admissionWait = nullptr;
    seams::dropFrozen(*cf, -1);
    EXPECT_OK(db->Close());
  }
}

}  // namespace
}  // namespace orbelkv
