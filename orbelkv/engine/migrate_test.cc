#include "orbelkv/engine/migrate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "orbelkv/comparator.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/engine/test_seams.h"
#include "orbelkv/txn.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace testutil;

constexpr const char* kFamilies[] = {"a", "b", "c"};

Options perFamily(const std::string& path) { return dbOptions(path); }

Options unified(const std::string& path, bool migrate = false) {
  Options o = dbOptions(path);
  o.UnifiedMemtable = true;
  o.MigrateToUnified = migrate;
  return o;
}

ColumnFamilyOptions familyOpts(int i) {
  ColumnFamilyOptions o = smallCF();
  o.Sync = SyncFull;
  if (i == 2) o.Comparator = BuiltinComparator("reverse");
  return o;
}

std::string valueFor(int i, int f) { return valueOf(i, 40 + 30 * f); }

// A per-family store at path whose commits 0..n-1 (each over the three
// families) are acknowledged: the first half flushed into tables, the rest
// only in the families' logs, as a crash leaves them.
void makePerFamilyStore(const std::string& path, int n) {
  ASSERT_EQ(runChild([&] {
              auto db = Open(perFamily(path));
              if (!db) return 1;
              std::vector<std::shared_ptr<ColumnFamily>> cfs;
              for (int f = 0; f < 3; ++f) {
                auto c = (*db)->CreateColumnFamily(kFamilies[f], familyOpts(f));
                if (!c) return 2;
                cfs.push_back(*c);
              }
              for (int i = 0; i < n; ++i) {
                auto txn = (*db)->Begin();
                for (int f = 0; f < 3; ++f) {
                  if ((*txn)->Put(cfs[f].get(), keyOf(i), valueFor(i, f))) return 3;
                }
                if ((*txn)->Commit()) return 4;
                if (i == n / 2) {
                  for (auto& cf : cfs) {
                    if ((*db)->FlushMemtable(cf.get())) return 5;
                  }
                }
              }
              (void)db->release();  // a crash: the logs hold the rest
              return 0;
            }),
            0);
}

// Every family directory's per-family log files.
std::vector<std::string> perFamilyLogs(const std::string& path) {
  std::vector<std::string> out;
  for (const char* f : kFamilies) {
    const std::string dir = base::path::Join(path, std::string("cf_") + f);
    auto names = base::ListDir(dir);
    if (!names) continue;
    for (const std::string& n : *names) {
      if (n.starts_with("wal-") && n.ends_with(".log")) out.push_back(base::path::Join(dir, n));
    }
  }
  return out;
}

void expectAll(DB& db, int n) {
  for (int f = 0; f < 3; ++f) {
    auto cf = db.GetColumnFamily(kFamilies[f]);
    ASSERT_TRUE(cf) << kFamilies[f];
    for (int i = 0; i < n; ++i) {
      auto v = db.Get(cf.get(), keyOf(i));
      ASSERT_TRUE(v) << kFamilies[f] << " " << i;
      EXPECT_EQ(*v, valueFor(i, f));
    }
  }
}

// Copies the directory tree at from (regular files and directories) to to.
void copyTree(const std::string& from, const std::string& to) {
  ASSERT_OK(base::MakeDir(to));
  auto names = base::ListDir(from);
  ASSERT_TRUE(names);
  for (const std::string& n : *names) {
    const std::string src = base::path::Join(from, n), dst = base::path::Join(to, n);
    auto st = base::LstatPath(src);
    ASSERT_TRUE(st);
    if (S_ISDIR(st->st_mode)) {
      copyTree(src, dst);
    } else {
      auto data = base::ReadFile(src);
      ASSERT_TRUE(data);
      ASSERT_OK(base::WriteFile(dst, *data));
    }
  }
}

bool manifestUnified(const std::string& path) {
  auto m = manifest::Load(manifest::Path(path));
  return m && m->WALLayoutUnified;
}

TEST(MigrateTest, ConvertsPerFamilyStore) {
  qvtest::TempDir dir;
  makePerFamilyStore(dir.path(), 300);
  ASSERT_FALSE(perFamilyLogs(dir.path()).empty());
  ASSERT_FALSE(manifestUnified(dir.path()));

  auto db = mustOpen(unified(dir.path(), true));
  ASSERT_TRUE(db);
  EXPECT_TRUE(perFamilyLogs(dir.path()).empty());
  EXPECT_TRUE(manifestUnified(dir.path()));
  ASSERT_NE(engineOf(*db).unified(), nullptr);
  expectAll(*db, 300);
  // The converted store takes commits over families in one append.
  auto txn = db->Begin();
  for (const char* f : kFamilies) ASSERT_OK((*txn)->Put(db->GetColumnFamily(f).get(), "new", f));
  const uint64_t before = engineOf(*db).unified()->appends();
  ASSERT_OK((*txn)->Commit());
  EXPECT_EQ(engineOf(*db).unified()->appends() - before, 1u);
  ASSERT_OK(db->Close());

  // Setting the option on every open is harmless; without it the store
  // opens unified too.
  for (bool migrate : {true, false}) {
    db = mustOpen(unified(dir.path(), migrate));
    ASSERT_TRUE(db);
    expectAll(*db, 300);
    EXPECT_EQ(*db->Get(db->GetColumnFamily("c").get(), "new"), "c");
    EXPECT_TRUE(perFamilyLogs(dir.path()).empty());
    ASSERT_OK(db->Close());
  }
}

// The messages of a layout that does not match the directory.
TEST(MigrateTest, MismatchMessages) {
  qvtest::TempDir dir;
  const std::string pf = dir.Join("pf"), un = dir.Join("un");
  for (auto [path, o] : {std::pair{pf, perFamily(pf)}, std::pair{un, unified(un)}}) {
    auto db = mustOpen(o);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->CreateColumnFamily("a", smallCF()));
    ASSERT_OK(db->Close());
  }
  struct Case {
    const char* name;
    Options opts;
    std::string text;
  };
  Options ro = unified(pf, true);
  ro.ReadOnly = true;
  const Case cases[] = {
      {"per-family opened unified", unified(pf),
       "orbelkv: invalid arguments: WAL layout mismatch: database is per-family, requested unified (convert it "
       "once with Options.MigrateToUnified, or open it without Options.UnifiedMemtable)"},
      {"unified opened per-family", perFamily(un),
       "orbelkv: invalid arguments: WAL layout mismatch: database is unified, requested per-family (open it "
       "with Options.UnifiedMemtable set)"},
      {"migration read-only", ro, "orbelkv: invalid arguments: MigrateToUnified cannot run on a read-only database"},
  };
  for (const Case& c : cases) {
    auto r = Open(c.opts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidArguments)) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
  }
  // Refused opens changed nothing.
  EXPECT_FALSE(manifestUnified(pf));
  EXPECT_TRUE(manifestUnified(un));
}

// A new directory migrates as nothing to do; a store without families takes
// whichever layout is asked and loses only the other layout's empty logs.
TEST(MigrateTest, StoresWithoutFamiliesAdoptTheLayout) {
  qvtest::TempDir dir;
  auto db = mustOpen(unified(dir.path(), true));
  ASSERT_TRUE(db);
  EXPECT_TRUE(base::StatPath(unifiedWALPath(dir.path(), 0)));
  ASSERT_OK(db->Close());
  EXPECT_TRUE(manifestUnified(dir.path()));

  ASSERT_OK(base::WriteFile(unifiedWALPath(dir.path(), 5), "not empty"));
  ASSERT_OK(base::MakeDir(dir.Join("cf_old")));
  ASSERT_OK(base::WriteFile(dir.Join("cf_old/wal-0.log"), ""));
  ASSERT_OK(base::WriteFile(dir.Join("cf_old/wal-1.log"), "not empty"));
  db = mustOpen(perFamily(dir.path()));
  ASSERT_TRUE(db);
  EXPECT_FALSE(base::StatPath(unifiedWALPath(dir.path(), 0)));
  EXPECT_TRUE(base::StatPath(unifiedWALPath(dir.path(), 5)));
  ASSERT_OK(db->Close());
  EXPECT_FALSE(manifestUnified(dir.path()));

  db = mustOpen(unified(dir.path()));
  ASSERT_TRUE(db);
  EXPECT_FALSE(base::StatPath(dir.Join("cf_old/wal-0.log")));
  EXPECT_TRUE(base::StatPath(dir.Join("cf_old/wal-1.log")));
  ASSERT_OK(db->Close());
}

// The migrating open is killed at random moments (fixed seed): every time,
// the store opens (with the option set again) holding every acknowledged
// commit, in the unified layout, without per-family logs.
TEST(MigrateTest, KilledMigrationKeepsEveryCommit) {
  qvtest::TempDir dir;
  constexpr int kCommits = 1500;
  makePerFamilyStore(dir.Join("template"), kCommits);
  // How long one whole migration takes here: the range of kill moments.
  copyTree(dir.Join("template"), dir.Join("timed"));
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto db = mustOpen(unified(dir.Join("timed"), true));
    ASSERT_TRUE(db);
  }
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  std::mt19937_64 rng(0x5eed0130);
  constexpr int kRounds = 8;
  int interrupted = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir.Join("round" + std::to_string(round));
    copyTree(dir.Join("template"), path);
    const auto delay = std::chrono::microseconds(rng() % static_cast<uint64_t>(span.count() + 1));
    const pid_t pid = fork();
    if (pid == 0) {
      auto db = Open(unified(path, true));
      if (db) (void)db->release();
      crashExit(db ? 0 : 1);
    }
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) ++interrupted;

    auto db = mustOpen(unified(path, true));
    ASSERT_TRUE(db) << "round " << round;
    expectAll(*db, kCommits);
    EXPECT_TRUE(perFamilyLogs(path).empty()) << "round " << round;
    EXPECT_TRUE(manifestUnified(path)) << "round " << round;
    ASSERT_OK(db->Close());
  }
  // The kill moments fall inside the migration, not all after it.
  EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace orbelkv
