// Helpers shared by the database tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <span>
#include <vector>
#include <functional>
#include <memory>
#include <string>

#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/test_seams.h"
#include "orbelkv/engine/write.h"
#include "test/testing.h"

namespace orbelkv::testutil {

inline Options dbOptions(const std::string& path, bool readOnly = false) {
  Options o;
  o.Path = path;
  o.ReadOnly = readOnly;
  o.NumFlushThreads = 2;
  o.NumCompactionThreads = 1;
  o.BlockCacheSize = 4 << 20;
  return o;
}

inline ColumnFamilyOptions smallCF(int64_t writeBuffer = 256 << 10) {
  ColumnFamilyOptions o = DefaultColumnFamilyOptions();
  o.WriteBufferSize = writeBuffer;
  return o;
}

inline std::unique_ptr<DB> mustOpen(const Options& o) {
  base::Result<std::unique_ptr<DB>> db = Open(o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? std::move(*db) : nullptr;
}

// Waits (with a deadline) until the family has no frozen memtable left and
// its last flush has finished (manifest written, logs deleted).
inline bool waitFlushed(ColumnFamily& cf) { return seams::waitFlushed(cf); }

// Writes to commit together under one sequence, with the exact absolute
// expiry a test needs (a transaction only takes a time to live).
class batch {
 public:
  void Put(ColumnFamily* cf, std::string_view k, std::string_view v, int64_t ttl = 0) {
    add(cf, k, v, ttl, false, false);
  }
  void Delete(ColumnFamily* cf, std::string_view k) { add(cf, k, {}, 0, true, false); }
  void SingleDelete(ColumnFamily* cf, std::string_view k) { add(cf, k, {}, 0, true, true); }
  void Clear() { writes_.clear(); }
  bool empty() const { return writes_.empty(); }

  // Commits through the store's one commit engine (the path Txn::Commit
  // takes after its checks); the sequence, or 0 for an empty batch.
  base::Result<uint64_t> commit(DB& db) const {
    if (writes_.empty()) return 0;
    std::vector<ColumnFamily*> cfs;
    for (const write& w : writes_) {
      if (std::find(cfs.begin(), cfs.end(), w.cf) == cfs.end()) cfs.push_back(w.cf);
    }
    std::vector<wal::Record> recs;
    recs.reserve(writes_.size());
    std::vector<commitPart> parts(cfs.size());
    for (size_t i = 0; i < cfs.size(); ++i) {
      const size_t from = recs.size();
      for (const write& w : writes_) {
        if (w.cf == cfs[i]) recs.push_back(wal::Record{w.key, w.value, 0, w.ttl, w.tombstone, w.singleDelete});
      }
      parts[i].cf = engineOf(cfs[i]);
      parts[i].recs = std::span<wal::Record>(recs).subspan(from, recs.size() - from);
    }
    return engineOf(db).commitRecords(parts);
  }

 private:
  struct write {
    ColumnFamily* cf;
    std::string key, value;
    int64_t ttl;
    bool tombstone, singleDelete;
  };
  void add(ColumnFamily* cf, std::string_view k, std::string_view v, int64_t ttl, bool tombstone, bool single) {
    writes_.push_back(write{cf, std::string(k), std::string(v), ttl, tombstone, single});
  }
  std::vector<write> writes_;
};

// Commits one put.
inline base::Error put(DB& db, ColumnFamily* cf, std::string_view k, std::string_view v) {
  return db.Put(cf, k, v);
}

// The value at the newest visible sequence.
inline base::Result<std::string> get(DB& db, ColumnFamily* cf, std::string_view k) {
  return engineOf(cf)->getInternal(k, seams::sequencer(db).readFloor());
}

inline std::string keyOf(int i) { return base::Sprintf("key%08d", i); }
inline std::string valueOf(int i, int len = 32) {
  std::string v = base::Sprintf("value-%d-", i);
  while (static_cast<int>(v.size()) < len) v.push_back(static_cast<char>('a' + (i + v.size()) % 26));
  return v;
}

// Ends a forked child at once with status, as a crash would: no exit
// handlers, and none of a sanitizer's exit-time checks (_exit runs those
// under ThreadSanitizer), which would count the threads of a store the
// child abandoned on purpose as leaked and change the status.
[[noreturn]] inline void crashExit(int status) {
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

// Runs fn in a forked child that ends as a crash would (crashExit): what
// fn opened and released instead of closing stays as a crash leaves it.
// Returns fn's result, passed through a pipe, or -1 when the child was
// killed (SIGKILL: the crash tests kill it on purpose, mid-operation). Any
// other end is a fault of the child and fails the calling test (returning
// -2): another signal (a sanitizer's abort, a crash), an exit status of
// its own, or a sanitizer's report, which the child's crashExit skips the
// exit-time check of.
inline constexpr int kChildReported = 66;  // ThreadSanitizer's own exit status for a report
inline int runChild(const std::function<int()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int r = fn();
    (void)!write(fds[1], &r, sizeof r);
    crashExit(qvtest::SanitizerReports() > 0 ? kChildReported : 0);
  }
  close(fds[1]);
  int r = -1;
  const bool answered = read(fds[0], &r, sizeof r) == sizeof r;
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "waitpid for the forked child: " << std::strerror(errno);
    return -2;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && answered) return r;
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the forked child died of signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
                  << ")";
  } else if (WEXITSTATUS(status) == kChildReported) {
    ADD_FAILURE() << "a sanitizer reported in the forked child (its report is above)";
  } else {
    ADD_FAILURE() << "the forked child exited with status " << WEXITSTATUS(status)
                  << (answered ? "" : " before it returned");
  }
  return -2;
}

}  // namespace orbelkv::testutil
