// Small definitions shared by the log, the memtable, the table files and the
// read paths: one write (Record) and its flag bits, the expiry test and the
// key hash that keys every filter.
#pragma once

#include <cstdint>
#include <string_view>

#include "orbelkv/internal/hash/hash.h"

namespace base {
class Clock;
}

namespace orbelkv::format {

// Entry flag bits, shared by log records and memtable entries.
inline constexpr uint8_t kFlagTombstone = 0x01;
inline constexpr uint8_t kFlagTTL = 0x02;
inline constexpr uint8_t kFlagSingleDelete = 0x10;

// One write: a logged record and the memtable's batch input. Key and Value
// are borrowed: they must stay valid for the call they are passed to.
struct Record {
  std::string_view Key;
  std::string_view Value;  // empty for deletions
  uint64_t Seq = 0;        // every record of one commit carries its sequence
  int64_t TTL = 0;         // absolute expiry, Unix nanoseconds; 0 = never
  bool Tombstone = false;
  bool SingleDelete = false;  // the caller sets Tombstone too
};

// Within this window before an expiry, the coarse clock the store passes in
// may lag the real time; the wall clock then decides.
inline constexpr int64_t kExpiryWallClockWindow = 500'000'000;  // 500 ms

namespace internal {
// Current wall-clock time in Unix nanoseconds (clock == nullptr: the system
// clock).
int64_t WallNanos(const base::Clock* clock);
}  // namespace internal

// Reports whether a version with absolute expiry ttl (Unix nanoseconds, 0 =
// never) has expired at now (Unix nanoseconds, usually the store's coarse
// 10 ms clock). Only an expiry within 500 ms after now consults the wall
// clock (clock, or the system clock when clock is null).
inline bool Expired(int64_t ttl, int64_t now, const base::Clock* clock = nullptr) {
  if (ttl == 0) return false;
  if (now >= ttl) return true;
  // now < ttl here, so the difference cannot overflow as unsigned.
  if (static_cast<uint64_t>(ttl) - static_cast<uint64_t>(now) >
      static_cast<uint64_t>(kExpiryWallClockWindow)) {
    return false;
  }
  return internal::WallNanos(clock) >= ttl;
}

// The 64-bit XXH3 (seed 0) of a user key: computed once per point read and
// reused by the memtable shards and filters and every table's bloom filter.
inline uint64_t BloomHash(std::string_view user_key) { return hash::Xxh3_64(user_key); }

}  // namespace orbelkv::format
