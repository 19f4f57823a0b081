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
#include <functional>
#include <limits.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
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

}  // namespace
}  // namespace orbelkv
