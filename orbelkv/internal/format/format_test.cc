/*
 * Checks the expiry test and the key hash. A fake clock with a fixed time counts its reads, so the
 * table can check both the verdict and whether the wall clock was consulted; a second test passes
 * no clock and relies on the system's. The hash is compared with the xxHash library and with one
 * fixed value.
 */
#include "orbelkv/internal/format/format.h"

#include <xxhash.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace orbelkv::format {
namespace {

// A clock that records whether anyone asked it for the time.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(int64_t now_ns) : now_(now_ns) {}
  base::WallTime Now() const override {
    ++calls;
    return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(std::chrono::nanoseconds(now_)));
  }
  base::MonoTime Monotonic() const override { return base::MonoTime(); }
  base::Error Sleep(const base::Context&, base::Duration) const override { return {}; }

  // Mutable because Now() is const.
  mutable int calls = 0;

 private:
  int64_t now_;
};

TEST(Expired, Table) {
  constexpr int64_t kSec = 1'000'000'000;
  constexpr int64_t kNow = 1'700'000'000 * kSec;
  const struct {
    const char* name;
    // Where the wall clock must not be read, most rows give it a time that would flip the verdict:
    // the far-future ttl is 501 ms ahead, but wall is a full second ahead.
    int64_t ttl, now, wall;
    bool want;
    bool readsWall;
  } kCases[] = {
      {"no ttl", 0, kNow, kNow, false, false},
      {"no ttl at time zero", 0, 0, 0, false, false},
      {"now equals ttl", kNow, kNow, 0, true, false},
      {"now after ttl", kNow - 1, kNow, 0, true, false},
      {"far future", kNow + 501'000'000, kNow, kNow + kSec, false, false},
      {"just beyond the window", kNow + 500'000'001, kNow, kNow + kSec, false, false},
      {"window edge, wall before", kNow + 500'000'000, kNow, kNow + 499'999'999, false, true},
      {"window edge, wall at ttl", kNow + 500'000'000, kNow, kNow + 500'000'000, true, true},
      {"inside window, wall past", kNow + 10, kNow, kNow + 20, true, true},
      {"inside window, wall behind", kNow + 10, kNow, kNow, false, true},
      {"negative ttl passed", -5, 0, 0, true, false},
      {"extreme values", INT64_MAX, INT64_MIN, 0, false, false},
  };
  for (const auto& c : kCases) {
    CountingClock clock(c.wall);
    EXPECT_EQ(Expired(c.ttl, c.now, &clock), c.want) << c.name;
    EXPECT_EQ(clock.calls > 0, c.readsWall) << c.name;
  }
}

// The first ttl is 400 ms after now, inside the 500 ms window, so the system clock is read and
// finds it 1 ms past.
TEST(Expired, SystemWallClockDecidesInsideWindow) {
  const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The coarse clock lags 400 ms behind a ttl already passed on the wall.
  EXPECT_TRUE(Expired(wall - 1'000'000, wall - 401'000'000));
  // A ttl an hour ahead is never expired, whatever the wall says.
  EXPECT_FALSE(Expired(wall + 3'600'000'000'000, wall));
}

TEST(BloomHash, IsXxh3Seed0) {
  // The lengths matter: XXH3 hashes empty, short and long input (over 240 bytes) by different
  // routes.
  for (std::string key : {std::string(), std::string("a"), std::string("user:12345"), std::string(300, 'z')}) {
    EXPECT_EQ(BloomHash(key), XXH3_64bits_withSeed(key.data(), key.size(), 0)) << key;
  }
  EXPECT_EQ(BloomHash(""), 0x2D06800538D394C2ull);  // XXH3-64 of the empty input
}

}  // namespace
}  // namespace orbelkv::format
