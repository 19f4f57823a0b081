// Crash safety of family maintenance: a forked child runs clear, rename,
// drop or clone over and over and is killed at a random moment; the store
// must open again with each family holding either its contents from before
// the interrupted operation or those after it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/errors.h"
#include "orbelkv/engine/orbelkv_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using testutil::contents;
using testutil::contentsMap;
using testutil::dataSet;
using testutil::merged;
using testutil::writeAll;

// What the child reports through its pipe.
constexpr char kReady = '!';
constexpr char kOpStart = '(';  // the operation under test begins
constexpr char kOpEnd = ')';    // and has returned

const contentsMap& setA() {
  static const contentsMap m = dataSet(0, 200, "A");
  return m;
}
const contentsMap& setB() {
  static const contentsMap m = dataSet(100, 300, "B");
  return m;
}
const contentsMap& setAB() {
  static const contentsMap m = merged(setA(), setB());
  return m;
}

// A family holding A in tables and B (over part of A) in its memtable.
base::Result<std::shared_ptr<ColumnFamily>> makeFamily(DB& db, const std::string& name) {
  ASSIGN_OR_RETURN(std::shared_ptr<ColumnFamily> cf, db.CreateColumnFamily(name, testutil::smallCF()));
  RETURN_IF_ERROR(writeAll(db, cf.get(), setA()));
  RETURN_IF_ERROR(db.FlushMemtable(cf.get()));
  RETURN_IF_ERROR(writeAll(db, cf.get(), setB()));
  return cf;
}

void report(int fd, char c) { (void)!::write(fd, &c, 1); }

struct crashCase {
  const char* name;
  // In the child, on the open store: prepares, then loops forever through
  // the operation, reporting kOpStart and kOpEnd around it. Returns only on
  // failure.
  std::function<int(DB& db, int fd)> child;
  // In the parent, on the reopened store; last is the child's last report.
  std::function<void(DB& db, char last)> check;
};

std::string describe(const contentsMap& m) {
  if (m.empty()) return "empty";
  if (m == setA()) return "A";
  if (m == setAB()) return "A+B";
  return base::Sprintf("%d other entries", static_cast<int64_t>(m.size()));
}

const crashCase kCases[] = {
    {"clear",
     [](DB& db, int fd) {
       auto cf = db.CreateColumnFamily("f", testutil::smallCF());
       if (!cf) return 1;
       std::shared_ptr<ColumnFamily> f = *cf;
       report(fd, kReady);
       for (;;) {
         if (writeAll(db, f.get(), setA()) || db.FlushMemtable(f.get()) || writeAll(db, f.get(), setB())) return 2;
         report(fd, kOpStart);
         auto r = db.ClearColumnFamily(f.get());
         if (!r) return 3;
         f = *r;
         report(fd, kOpEnd);
       }
     },
     [](DB& db, char last) {
       auto f = db.GetColumnFamily("f");
       ASSERT_TRUE(f);
       const contentsMap got = contents(db, *f);
       if (last == kOpStart) {
         EXPECT_TRUE(got == setAB() || got.empty()) << describe(got);
       } else {
         // Between two clears the family is being filled again.
         EXPECT_TRUE(got == setAB() || got == setA() || got.empty()) << describe(got);
       }
     }},
    {"rename",
     [](DB& db, int fd) {
       if (!makeFamily(db, "a")) return 1;
       report(fd, kReady);
       for (bool toB = true;; toB = !toB) {
         report(fd, kOpStart);
         if (db.RenameColumnFamily(toB ? "a" : "b", toB ? "b" : "a")) return 2;
         report(fd, kOpEnd);
       }
     },
     [](DB& db, char) {
       auto a = db.GetColumnFamily("a"), b = db.GetColumnFamily("b");
       ASSERT_TRUE((a == nullptr) != (b == nullptr)) << "a: " << (a != nullptr) << ", b: " << (b != nullptr);
       const contentsMap got = contents(db, a ? *a : *b);
       EXPECT_EQ(got, setAB()) << describe(got);
     }},
    {"drop",
     [](DB& db, int fd) {
       report(fd, kReady);
       for (;;) {
         if (!makeFamily(db, "d")) return 1;
         report(fd, kOpStart);
         if (db.DropColumnFamily("d")) return 2;
         report(fd, kOpEnd);
       }
     },
     [](DB& db, char last) {
       auto d = db.GetColumnFamily("d");
       if (d) {
         const contentsMap got = contents(db, *d);
         if (last == kOpStart) {
           EXPECT_EQ(got, setAB()) << describe(got);
         } else {
           EXPECT_TRUE(got == setAB() || got == setA() || got.empty()) << describe(got);
         }
         d.reset();
         ASSERT_OK(db.DropColumnFamily("d"));
       }
       // A family made under the name now is empty, whatever the crash
       // left in its directory; reopening shows the same.
       auto fresh = db.CreateColumnFamily("d", testutil::smallCF());
       ASSERT_OK(fresh);
       EXPECT_TRUE(contents(db, **fresh).empty());
     }},
    {"clone",
     [](DB& db, int fd) {
       if (!makeFamily(db, "s")) return 1;
       report(fd, kReady);
       for (;;) {
         report(fd, kOpStart);
         if (!db.CloneColumnFamily("s", "c")) return 2;
         report(fd, kOpEnd);
         if (db.DropColumnFamily("c")) return 3;
       }
     },
     [](DB& db, char) {
       auto s = db.GetColumnFamily("s");
       ASSERT_TRUE(s);
       EXPECT_EQ(contents(db, *s), setAB());
       if (auto c = db.GetColumnFamily("c")) {
         const contentsMap got = contents(db, *c);
         EXPECT_EQ(got, setAB()) << describe(got);
       }
     }},
};

TEST(MaintenanceCrashTest, KilledAtRandomMomentsLeavesOldOrNewContents) {
  constexpr int kRounds = 8;
  std::mt19937_64 rng(20261216);
  int midOperation = 0;
  for (const crashCase& c : kCases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(base::Sprintf("%s, round %d", c.name, round));
      qvtest::TempDir dir;
      {
        // The store exists (with its MANIFEST) before the child starts.
        auto db = testutil::mustOpen(testutil::dbOptions(dir.path()));
        ASSERT_TRUE(db);
        ASSERT_OK(db->Close());
      }
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        auto db = Open(testutil::dbOptions(dir.path()));
        if (!db) ::_exit(10);
        ::_exit(c.child(**db, fds[1]));
      }
      ::close(fds[1]);
      char ready = 0;
      ASSERT_EQ(::read(fds[0], &ready, 1), 1);
      ASSERT_EQ(ready, kReady);
      // A random moment (not a wait for work): the child runs its loop.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The child ended early only on a failure of its own.
      ASSERT_TRUE(WIFSIGNALED(status)) << "child exit code " << WEXITSTATUS(status);
      char last = kReady, buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) last = buf[n - 1];
      ::close(fds[0]);
      if (last == kOpStart) ++midOperation;

      for (int open = 0; open < 2; ++open) {
        auto db = testutil::mustOpen(testutil::dbOptions(dir.path()));
        ASSERT_TRUE(db);
        if (open == 0) {
          c.check(*db, last);
        } else if (c.name == std::string("drop")) {
          auto d = db->GetColumnFamily("d");
          ASSERT_TRUE(d);
          EXPECT_TRUE(contents(*db, *d).empty());
        }
        ASSERT_OK(db->Close());
      }
    }
  }
  RecordProperty("killed_mid_operation", midOperation);
}

// ---- Acknowledged commits across a crash inside rename and clear ----

// One acknowledged commit, as the child reports it through its pipe.
struct ack {
  uint32_t writer;
  uint32_t n;
};
static_assert(sizeof(ack) <= PIPE_BUF, "a report must be written atomically");

constexpr int kWriters = 4;
constexpr int kHeldAtSeam = 42;  // the child's status when it ends at the seam
std::string ackKey(uint32_t w, uint32_t n) { return base::Sprintf("w%d-%06d", w, n); }
std::string ackValue(uint32_t w, uint32_t n) { return testutil::valueOf(static_cast<int>(w * 1000000 + n), 3000); }

// Four writers commit 3 KB values with SyncFull into family "a" (16 KiB
// write buffer, so that memtables rotate), reporting each acknowledged
// commit; run starts the operation once they are going. Where the
// operation lets writers in too early, the case's seam waits until they
// made a few more commits (or their commits are held off, as maintenance
// holds them); the child ends as a crash would at the case's last seam.
struct writersCrashCase {
  const char* name;
  // Places the seams on the family's hooks: progress waits as above.
  std::function<void(ColumnFamily& cf, std::function<void()> progress)> arm;
  std::function<base::Error(DB& db, std::shared_ptr<ColumnFamily> cf)> run;
};

int writersChild(const std::string& path, const writersCrashCase& c, int fd) {
  auto opened = Open(testutil::dbOptions(path));
  if (!opened) return 10;
  DB& db = **opened;
  ColumnFamilyOptions o = testutil::smallCF(16 << 10);
  o.Sync = SyncFull;
  auto made = db.CreateColumnFamily("a", o);
  if (!made) return 11;
  std::shared_ptr<ColumnFamily> cf = *made;

  std::atomic<int64_t> acks{0};
  c.arm(*cf, [&] {
    const int64_t from = acks.load();
    (void)qvtest::Eventually([&] { return acks.load() >= from + 12 || seams::writersHeld(*cf); },
                             std::chrono::seconds(20));
  });
  for (uint32_t w = 0; w < kWriters; ++w) {
    std::thread([&, w] {
      for (uint32_t n = 0;; ++n) {
        if (db.Put(cf.get(), ackKey(w, n), ackValue(w, n))) continue;  // refused: not acknowledged
        const ack a{w, n};
        (void)!::write(fd, &a, sizeof a);
        acks.fetch_add(1);
      }
    }).detach();  // the child never returns: it ends at the seam
  }
  if (!qvtest::Eventually([&] { return acks.load() >= 40; })) return 12;
  if (base::Error err = c.run(db, cf)) return 13;
  return 14;  // the seam was never reached
}

const writersCrashCase kWritersCases[] = {
    {"rename",
     [](ColumnFamily& cf, std::function<void()> progress) {
       seams::hooks(cf).renameManifest = [progress = std::move(progress)] {
         progress();
         testutil::crashExit(kHeldAtSeam);
       };
     },
     [](DB& db, std::shared_ptr<ColumnFamily>) { return db.RenameColumnFamily("a", "b"); }},
    {"clear",
     [](ColumnFamily& cf, std::function<void()> progress) {
       // Commits let in after the flush are in the logs only; the crash
       // comes once the logs are gone, before the manifest.
       seams::hooks(cf).beforeRetireLock = std::move(progress);
       seams::hooks(cf).clearManifest = [] { testutil::crashExit(kHeldAtSeam); };
     },
     [](DB& db, std::shared_ptr<ColumnFamily> cf) {
       auto r = db.ClearColumnFamily(cf.get());
       return r ? base::Error() : r.error();
     }},
};

TEST(MaintenanceCrashTest, CrashInsideRenameOrClearKeepsEveryAcknowledgedCommit) {
  for (const writersCrashCase& c : kWritersCases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      testutil::crashExit(writersChild(dir.path(), c, fds[1]));
    }
    ::close(fds[1]);
    std::vector<ack> acked;
    for (ack a; ::read(fds[0], &a, sizeof a) == sizeof a;) acked.push_back(a);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kHeldAtSeam)
        << "child status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));

    auto db = testutil::mustOpen(testutil::dbOptions(dir.path()));
    ASSERT_TRUE(db);
    // The crash came before the operation's manifest: the old name.
    auto cf = db->GetColumnFamily("a");
    ASSERT_TRUE(cf);
    int lost = 0;
    for (const ack& a : acked) {
      auto v = db->Get(cf.get(), ackKey(a.writer, a.n));
      if (!v || *v != ackValue(a.writer, a.n)) ++lost;
    }
    EXPECT_EQ(lost, 0) << "of " << acked.size() << " acknowledged commits";
    ASSERT_OK(db->Close());
  }
}

// ---- Maintenance and part operations under writers, killed at random ----

// What the child reports, one record of 8 bytes each (written atomically):
// a writer's acknowledged commit (kind: the writer; n: the family
// generation it went to in the bits above 20, and the commit's number), the
// publication of a new family object (by clear, or drop and create), the
// start of a clear or drop, and the end of every step.
struct loopReport {
  uint32_t kind;
  uint32_t n;
};
constexpr uint32_t kPublished = 100;   // n: the generation now written to
constexpr uint32_t kRetireStart = 101;  // a clear or drop of the current generation begins
constexpr uint32_t kStep = 102;         // any operation returned
constexpr int kLoopKeys = 60;           // keys a/0.. of part "pa"

std::string loopKey(uint32_t w, uint32_t gen, uint32_t n) { return base::Sprintf("w/%d-%d-%06d", w, gen, n); }
std::string loopValue(uint32_t w, uint32_t n) { return testutil::valueOf(static_cast<int>(w * 1000000 + n), 100); }
std::string partKey(int i) { return base::Sprintf("a/%05d", i); }
std::string partValue(int i) { return testutil::valueOf(i, i % 2 == 0 ? 300 : 24); }

ColumnFamilyOptions loopCF() {
  ColumnFamilyOptions o = testutil::smallCF(16 << 10);
  o.Sync = SyncFull;
  o.KlogValueThreshold = 128;  // the part's long values go to a blob file
  o.PartitionRules = {{"a/", "pa"}};
  return o;
}

// Part "pa" in one commit, flushed and stamped by a compaction to the
// bottom (run while the writers wait, or it would chase them).
base::Error seedPart(DB& db, ColumnFamily* cf) {
  testutil::batch b;
  for (int i = 0; i < kLoopKeys; ++i) b.Put(cf, partKey(i), partValue(i));
  if (auto r = b.commit(db); !r) return r.error();
  RETURN_IF_ERROR(db.FlushMemtable(cf));
  return db.Compact(cf);
}

[[noreturn]] void loopChild(const std::string& path, const std::string& out, int fd) {
  auto report = [fd](uint32_t kind, uint32_t n) {
    const loopReport r{kind, n};
    (void)!::write(fd, &r, sizeof r);
  };
  Options o = testutil::dbOptions(path);
  o.PartMoverInterval = std::chrono::nanoseconds(-1);
  auto opened = Open(o);
  if (!opened) testutil::crashExit(10);
  DB& db = **opened;
  std::string name = "t";
  auto made = db.CreateColumnFamily(name, loopCF());
  if (!made || seedPart(db, made->get())) testutil::crashExit(11);
  std::mutex mu;
  std::shared_mutex gate;  // shared by a writer's commit, taken whole by a seeding
  std::shared_ptr<ColumnFamily> cf = *made;  // guarded by mu, with gen
  uint32_t gen = 0;
  report(kPublished, gen);
  for (uint32_t w = 0; w < kWriters; ++w) {
    std::thread([&, w] {
      for (uint32_t n = 0;; ++n) {
        std::shared_ptr<ColumnFamily> f;
        uint32_t g;
        {
          std::lock_guard lk(mu);
          f = cf;
          g = gen;
        }
        {
          std::shared_lock in(gate);
          if (db.Put(f.get(), loopKey(w, g, n), loopValue(w, n))) continue;
        }
        report(w, g << 20 | n);
      }
    }).detach();  // the child never returns: it ends by the parent's kill
  }
  auto publish = [&](std::shared_ptr<ColumnFamily> next) {
    std::lock_guard lk(mu);
    cf = std::move(next);
    report(kPublished, ++gen);
  };
  auto current = [&] {
    std::lock_guard lk(mu);
    return cf;
  };
  for (int step = 0;; ++step) {
    base::Error err;
    switch (step % 6) {
      case 0: {
        const std::string next = name == "t" ? "u" : "t";
        err = db.RenameColumnFamily(name, next);
        name = next;
        break;
      }
      case 1: {
        auto d = db.DetachPart(current().get(), "pa");
        if (!d) {
          err = d.error();
          break;
        }
        err = db.AttachPart(current().get(), d->Dir);
        if (!err) err = base::RemoveAll(base::path::Dir(d->Dir));
        break;
      }
      case 2: {
        const std::string dest = base::path::Join(out, base::Sprintf("frozen-%d", step));
        err = db.FreezePart(current().get(), "pa", dest);
        break;
      }
      case 3:
        if (auto m = db.ExportPart(current().get(), "pa"); !m) err = m.error();
        break;
      case 4: {
        report(kRetireStart, 0);
        auto r = db.ClearColumnFamily(current().get());
        if (!r) {
          err = r.error();
          break;
        }
        publish(*r);
        std::unique_lock seeding(gate);
        err = seedPart(db, r->get());
        break;
      }
      case 5: {
        report(kRetireStart, 0);
        err = db.DropColumnFamily(name);
        if (err) break;
        auto r = db.CreateColumnFamily(name, loopCF());
        if (!r) {
          err = r.error();
          break;
        }
        publish(*r);
        std::unique_lock seeding(gate);
        err = seedPart(db, r->get());
        break;
      }
    }
    if (err) {
      std::fprintf(stderr, "child step %d: %s\n", step, err.Message().c_str());
      testutil::crashExit(20 + step % 6);
    }
    report(kStep, static_cast<uint32_t>(step));
  }
}

TEST(MaintenanceCrashTest, WritersAndMaintenanceKilledAtRandomLoseNothingAcknowledged) {
  constexpr int kRounds = 6;
  std::mt19937_64 rng(20261217);
  int64_t checked = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(base::Sprintf("round %d", round));
    qvtest::TempDir dir, out;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      loopChild(dir.path(), out.path(), fds[1]);
    }
    ::close(fds[1]);
    // The kill comes after a random number of the child's steps (waited
    // for), a random moment into the next.
    std::vector<loopReport> reports;
    const int steps = 1 + static_cast<int>(rng() % 12);
    for (int seen = 0; seen < steps;) {
      loopReport r;
      ASSERT_EQ(::read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r)) << "the child stopped";
      reports.push_back(r);
      if (r.kind == kStep) ++seen;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    for (loopReport r; ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);) reports.push_back(r);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit code " << WEXITSTATUS(status);

    // The commits of the last generation published; all-or-nothing when a
    // clear or drop of it had begun (it may have taken effect).
    uint32_t gen = 0;
    bool retiring = false;
    std::vector<loopReport> acks;
    for (const loopReport& r : reports) {
      if (r.kind == kPublished) {
        gen = r.n;
        retiring = false;
        acks.clear();
      } else if (r.kind == kRetireStart) {
        retiring = true;
      } else if (r.kind < static_cast<uint32_t>(kWriters) && r.n >> 20 == gen) {
        acks.push_back(r);
      }
    }
    Options o = testutil::dbOptions(dir.path());
    o.PartMoverInterval = std::chrono::nanoseconds(-1);
    auto db = testutil::mustOpen(o);
    ASSERT_TRUE(db);
    std::shared_ptr<ColumnFamily> cf = db->GetColumnFamily("t");
    if (!cf) cf = db->GetColumnFamily("u");
    ASSERT_TRUE(cf || retiring) << "the family is gone, and no drop had begun";
    int present = 0;
    for (const loopReport& a : acks) {
      if (!cf) break;
      auto v = db->Get(cf.get(), loopKey(a.kind, gen, a.n & 0xFFFFF));
      if (v && *v == loopValue(a.kind, a.n & 0xFFFFF)) ++present;
    }
    if (retiring) {
      EXPECT_TRUE(present == 0 || present == static_cast<int>(acks.size()))
          << present << " of " << acks.size() << " acknowledged commits";
    } else {
      EXPECT_EQ(present, static_cast<int>(acks.size())) << "acknowledged commits read back";
    }
    checked += static_cast<int64_t>(acks.size());
    if (cf) {
      // The part is whole in the family, or whole in its directory.
      int inFamily = 0;
      for (int i = 0; i < kLoopKeys; ++i) inFamily += db->Get(cf.get(), partKey(i)).has_value() ? 1 : 0;
      EXPECT_TRUE(inFamily == 0 || inFamily == kLoopKeys) << inFamily << " keys of the part in the family";
      const std::string famDir = base::path::Join(dir.path(), "cf_" + cf->Name());
      const std::string partDir = base::path::Join(famDir, "detached/pa");
      if (inFamily == 0 && base::LstatPath(partDir) &&
          !base::LstatPath(base::path::Join(partDir, ".detach-incomplete"))) {
        ASSERT_OK(db->AttachPart(cf.get(), partDir));
        for (int i = 0; i < kLoopKeys; ++i) {
          auto v = db->Get(cf.get(), partKey(i));
          ASSERT_TRUE(v && *v == partValue(i)) << partKey(i);
        }
      }
    }
    cf.reset();
    ASSERT_OK(db->Close());
  }
  RecordProperty("acknowledged_commits_checked", checked);
}

}  // namespace
}  // namespace orbelkv
