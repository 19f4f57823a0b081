// The cache membership filter: a bloom filter over the segments a worker's
// disk cache holds, shipped inside the CacheMembershipSummary of its
// advertisements so that aggregators can tell which workers likely hold a
// segment without a list of them.
//
// The hashing and bit layout are part of the wire contract between workers
// and aggregators and must not change: one SHA-256 over the LEB128-framed
// segment ID and metadata digest gives two 64-bit values (first, second with
// its lowest bit set); probe j is (first + j*second) mod m on a wrapping
// 64-bit sum; filter bit i is bit (i mod 8), least significant first, of
// byte i/8.
//
// A Filter is filled by the one task that made it and only read once
// shared; it has no lock. Errors wrap ErrInvalidCacheMembership.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "quorvantis/v1/internal.pb.h"

namespace quorvantis::placement {

namespace v1 = ::quorvantis::v1;

// The most bytes a filter may have (so at most 8,388,608 bits).
inline constexpr int64_t kRetentionCapBytes = 1048576;
inline constexpr int kMaxFilterHashes = 32;
// The most hottest segment IDs a summary carries.
inline constexpr size_t kMaxHottestSegments = 256;
inline constexpr base::Duration kDefaultCacheSummaryExpiry = std::chrono::seconds(90);

// The identity a filter holds. Both sides use the segment ID alone with an
// empty digest (AddResident), so membership is per segment ID.
struct Key {
  std::string SegmentID;
  std::string MetadataDigest;
};

// The two values every probe position of a key comes from; second is odd.
struct keyHash {
  uint64_t first = 0;
  uint64_t second = 0;
};

keyHash hashKey(const Key& key);

class Filter {
 public:
  // A filter without bytes: contains nothing. Filters that hold keys come
  // from NewFilter, NewFilterFor and LoadFilter.
  Filter() = default;

  void Add(const Key& key);
  // Adds the key of segmentID with an empty digest; the digest takes no
  // part, so that the aggregator's per-segment test finds it.
  void AddResident(std::string_view segmentID, std::string_view metadataDigest);
  // False for a filter without bytes; else whether every probe bit is set.
  bool Contains(const Key& key) const;
  bool containsHash(const keyHash& h) const;
  // containsHash, given h's first probe (h.first mod BitCount()): filters
  // of one size share it, so a lookup over many of them divides once per
  // size, not once per filter. False for a filter without bytes.
  bool containsFrom(const keyHash& h, uint64_t firstProbe) const {
    if (bits_.empty()) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(bits_.data());
    if (((b[firstProbe / 8] >> (firstProbe % 8)) & 1) == 0) return false;
    return laterProbesSet(h);
  }
  // Asks the processor for the byte of a first probe, for a containsFrom
  // that follows shortly.
  void prefetchProbe(uint64_t firstProbe) const {
    if (!bits_.empty()) __builtin_prefetch(bits_.data() + firstProbe / 8);
  }

  // A new summary: the epoch, a copy of the bytes and the hash count, the
  // first 256 of hottest in order, and expiry in whole milliseconds
  // (truncated; zero or less means 90 s).
  v1::CacheMembershipSummary Summary(uint64_t epoch, base::Duration expiry,
                                     std::span<const std::string> hottest = {}) const;

  // A copy of the bytes (empty for a filter without bytes).
  std::string Bits() const { return bits_; }
  int Hashes() const { return hashes_; }
  int64_t BitCount() const { return 8 * static_cast<int64_t>(bits_.size()); }

 private:
  friend base::Result<std::shared_ptr<Filter>> NewFilter(int64_t bits, int hashes);
  friend base::Result<std::shared_ptr<Filter>> LoadFilter(std::string_view bytes, uint32_t hashes);
  Filter(std::string bits, int hashes) : bits_(std::move(bits)), hashes_(hashes) {}
  // Whether the probes after the first are all set.
  bool laterProbesSet(const keyHash& h) const;

  std::string bits_;
  int hashes_ = 0;
};

// A zeroed filter of ceil(bits/8) bytes. Refuses bits <= 0, more bytes than
// the retention cap and a hash count outside [1,32].
base::Result<std::shared_ptr<Filter>> NewFilter(int64_t bits, int hashes);

struct FilterSize {
  int64_t Bits = 0;
  int Hashes = 0;
};

// The size of a filter for n keys at false-positive target p: m =
// -ln(p)*n/(ln 2)^2 bits rounded up to whole bytes, hashes = round(bits/n *
// ln 2) within [1,32]. Refuses n <= 0, p outside (0,1) and m at or over the
// retention cap.
base::Result<FilterSize> FilterParameters(int64_t n, double p);

// FilterParameters (a key count of 0 or less taken as 1), then NewFilter.
base::Result<std::shared_ptr<Filter>> NewFilterFor(int64_t n, double p);

// A filter over a private copy of received bytes. Refuses no bytes, more
// than the retention cap (checked before the hash count) and a hash count
// outside [1,32].
base::Result<std::shared_ptr<Filter>> LoadFilter(std::string_view bytes, uint32_t hashes);

// The filters of a worker's last two cache epochs, oldest first, so that a
// freshly rebuilt filter does not at once hide what the previous one still
// vouched for. Immutable: observe returns a new window (or the same one), so
// readers hold a window without a lock. An absent window (null) is empty.
struct epochFilter {
  uint64_t epoch = 0;
  std::shared_ptr<const Filter> filter;
};

class epochWindow {
 public:
  static constexpr size_t kSize = 2;

  // The window after seeing filter f of epoch: unchanged without a filter
  // or for an epoch below the newest; a present epoch has its filter
  // replaced; a newer epoch is appended and only the last two kept.
  static std::shared_ptr<const epochWindow> observe(const std::shared_ptr<const epochWindow>& w, uint64_t epoch,
                                                    std::shared_ptr<const Filter> f);
  // Whether some filter of w has every probe bit of h set.
  static bool contains(const epochWindow* w, const keyHash& h);
  static size_t len(const epochWindow* w) { return w == nullptr ? 0 : w->filters_.size(); }
  // The epoch of the last entry; 0 for an empty or absent window.
  static uint64_t newest(const epochWindow* w);

  const std::vector<epochFilter>& filters() const { return filters_; }

 private:
  std::vector<epochFilter> filters_;
};

}  // namespace quorvantis::placement
