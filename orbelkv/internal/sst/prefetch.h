// Fetching ahead, concurrently, what a walk over known key ranges of some
// tables will read: their data blocks and, for a walk that caches every
// read, their blob values. A walk reads one block or value at a time, and
// from an object store each read is a request of its own; a caller that
// knows which keys it will visit hands them over here first, and the walk
// then finds everything in the block cache.
//
// What is fetched is exactly what the walk would read (its data blocks, and
// the blob values of the entries in the ranges), nothing speculative: the
// caller bounds the ranges; and only the first 16 MiB of it, so that
// it stays in the block cache until the walk reads it. Neighbouring frames
// of one object are read by one request (up to 256 KiB, as a scan's
// readahead reads), at most maxInFlight requests at once, each on a thread
// of its own. Every frame is
// checked, decoded and kept in the persistent and the in-memory block cache
// exactly as the walk's own read would keep it. A frame that fails to read
// or to check is left out without an error: the walk then reads it itself
// and meets the failure where it always did.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/context.h"

namespace orbelkv::sst {

class Reader;

struct PrefetchRange {
  std::string_view From;
  std::string_view To;  // inclusive
  // Also the last entry at or before From: where SeekForPrev(From) lands.
  bool Floor = false;
  // The one key From (= To): a table whose filter rules it out is skipped.
  bool OneKey = false;
};

struct PrefetchStats {
  int64_t Requests = 0;  // ranged reads made
  int64_t Frames = 0;    // blocks and values kept
};

// The most requests a prefetch keeps in flight when its caller names none.
inline constexpr int kDefaultPrefetchInFlight = 16;

// Fetches into the block cache the data blocks of tables that hold keys of
// ranges (sorted by From) and, with values, the blob values of those
// entries. Returns when every request it made has ended; a done ctx stops
// it from making more. Tables without a block cache are left alone.
PrefetchStats Prefetch(const base::Context& ctx, std::span<Reader* const> tables,
                       std::span<const PrefetchRange> ranges, int maxInFlight, bool values);

}  // namespace orbelkv::sst
