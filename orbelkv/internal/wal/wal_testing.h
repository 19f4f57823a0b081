// Helpers shared by the wal package's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "orbelkv/internal/wal/batch.h"
#include "orbelkv/internal/wal/wal.h"
#include "test/testing.h"

namespace orbelkv::wal {

// The seams through which tests reach a log's private state. Nothing in the
// store calls them.
class seams {
 public:
  seams() = delete;

  // Called in SyncFull with a group's member count after the group's write
  // and before its fsync, with the file lock held: fn may use the seams
  // below but no operation of the log, and commits can still queue behind
  // the group meanwhile. Set it before the log is shared between threads.
  static void setBeforeGroupSync(WAL& w, std::function<void(size_t members)> fn) {
    w.beforeGroupSync_ = std::move(fn);
  }

  // The commits waiting for a later group.
  static size_t queued(WAL& w) {
    std::lock_guard<std::mutex> l(w.mu_);
    return w.queue_.size();
  }

  // Waits until n commits wait for a later group; false when that takes
  // longer than a minute. The log has no signal for a commit that queues,
  // so this polls.
  static bool waitQueued(WAL& w, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (queued(w) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

}  // namespace orbelkv::wal

namespace orbelkv::wal::waltest {

// A replayed record with its own bytes.
struct Owned {
  std::string key, value;
  uint64_t seq = 0;
  int64_t ttl = 0;
  bool tombstone = false, singleDelete = false;
  bool operator==(const Owned&) const = default;
};

inline Owned Own(const Record& r) {
  return {std::string(r.Key), std::string(r.Value), r.Seq, r.TTL, r.Tombstone, r.SingleDelete};
}

struct Replayed {
  std::vector<Owned> recs;
  ReplayResult res;
};

inline Replayed ReplayAll(const std::string& path) {
  Replayed out;
  out.res = Replay(path, [&](const Record& r) {
    out.recs.push_back(Own(r));
    return base::Error();
  });
  return out;
}

inline std::unique_ptr<WAL> MustOpen(const std::string& path, SyncMode mode, int64_t wbuf = 0,
                                     const base::Clock* clock = nullptr, base::Duration interval = {}) {
  auto w = WAL::Open(path, mode, interval, wbuf, clock);
  EXPECT_TRUE(w.has_value()) << w.error().Message();
  return w ? std::move(*w) : nullptr;
}

inline int64_t FileSize(const std::string& path) {
  auto st = base::StatPath(path);
  return st ? st->st_size : -1;
}

class WALTest : public ::testing::Test {
 protected:
  qvtest::TempDir dir_;
  std::string path_ = dir_.Join("wal-0.log");
};

}  // namespace orbelkv::wal::waltest
