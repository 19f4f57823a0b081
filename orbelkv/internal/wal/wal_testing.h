// Helpers shared by the wal package's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "orbelkv/internal/wal/batch.h"
#include "orbelkv/internal/wal/wal.h"
#include "test/testing.h"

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
