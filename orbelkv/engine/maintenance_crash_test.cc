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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "orbelkv/errors.h"
#include "orbelkv/engine/orbelkv_testing.h"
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

}  // namespace
}  // namespace orbelkv
