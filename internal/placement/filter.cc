/*
 * Builds bloom filters over segment keys, tests keys against them and keeps a worker's recent
 * filters by cache epoch. A key is hashed once into two 64-bit values; adding and testing walk the
 * same probes from them, so an added key is found as long as size and hash count stay the same.
 * The factory functions check sizes and hash counts, which leaves the probing code to guard only
 * against a filter without bytes.
 */
#include "internal/placement/filter.h"

#include <algorithm>
#include <cmath>

#include "base/hash.h"
#include "internal/placement/errors.h"

namespace quorvantis::placement {

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn2Squared = 0.48045301391820144;

// Unsigned LEB128: 7 bits a byte, low group first, high bit on all but the last.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Built byte by byte, so the value does not depend on the byte order of the host.
uint64_t littleEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Calls fn(bit) for each probe of h in a filter of m bits, while fn says go on.
template <typename Fn>
bool forEachProbe(const keyHash& h, uint64_t m, int hashes, Fn fn) {
  // The running sum is kept unreduced and only the probe is taken modulo m. With first 10, second
  // 7 and 16 bits the probes are 10, 1 and 8. Storing the reduced value would change positions
  // after a wrap whenever m is not a power of two.
  uint64_t v = h.first;
  for (int j = 0; j < hashes; j++) {
    if (!fn(v % m)) return false;
    v += h.second;  // wraps
  }
  return true;
}

bool probesSet(const std::string& bits, int hashes, const keyHash& h) {
  // Without bytes m would be 0, and the modulo would divide by zero.
  if (bits.empty()) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(bits.data());
  return forEachProbe(h, 8 * static_cast<uint64_t>(bits.size()), hashes,
                      [&](uint64_t i) { return (b[i / 8] >> (i % 8)) & 1; });
}

base::Error badHashCount(int64_t hashes) {
  return base::Errorf("%w: hash count %d is outside [1,%d]", ErrInvalidCacheMembership, hashes, kMaxFilterHashes);
}

}  // namespace

// The length prefixes keep the two fields apart: "ab" with "c" and "a" with "bc" hash differently.
// The 20 spare bytes cover two varints of at most 10 bytes each.
keyHash hashKey(const Key& key) {
  std::string buf;
  buf.reserve(std::max<size_t>(128, key.SegmentID.size() + key.MetadataDigest.size() + 20));
  appendVarint(buf, key.SegmentID.size());
  buf += key.SegmentID;
  appendVarint(buf, key.MetadataDigest.size());
  buf += key.MetadataDigest;
  const base::Sha256Sum d = base::Sha256Digest(buf);
  // An odd step is never zero, so the probes do not all fall on one bit.
  return keyHash{littleEndian64(d.data()), littleEndian64(d.data() + 8) | 1};
}

void Filter::Add(const Key& key) {
  if (bits_.empty()) return;
  auto* b = reinterpret_cast<uint8_t*>(bits_.data());
  forEachProbe(hashKey(key), static_cast<uint64_t>(BitCount()), hashes_, [&](uint64_t i) {
    b[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return true;
  });
}

void Filter::AddResident(std::string_view segmentID, std::string_view /*metadataDigest*/) {
  Add(Key{std::string(segmentID), std::string()});
}

bool Filter::Contains(const Key& key) const {
  if (bits_.empty()) return false;
  return containsHash(hashKey(key));
}

bool Filter::containsHash(const keyHash& h) const { return probesSet(bits_, hashes_, h); }

// With one hash no probes remain and the result is true, which leaves the decision to the first
// probe.
bool Filter::laterProbesSet(const keyHash& h) const {
  // The probes after the first are those of the hash one step on.
  return probesSet(bits_, hashes_ - 1, keyHash{h.first + h.second, h.second});
}

v1::CacheMembershipSummary Filter::Summary(uint64_t epoch, base::Duration expiry,
                                           std::span<const std::string> hottest) const {
  v1::CacheMembershipSummary s;
  s.set_cache_epoch(epoch);
  s.set_filter_bits(bits_);
  s.set_filter_hashes(static_cast<uint32_t>(hashes_));
  const size_t n = std::min(hottest.size(), kMaxHottestSegments);
  for (size_t i = 0; i < n; i++) s.add_hottest_segment_ids(hottest[i]);
  if (expiry <= base::Duration::zero()) expiry = kDefaultCacheSummaryExpiry;
  s.set_expiry_milliseconds(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(expiry).count()));
  return s;
}

base::Result<std::shared_ptr<Filter>> NewFilter(int64_t bits, int hashes) {
  if (bits <= 0) return base::Err(base::Errorf("%w: a filter needs at least one bit", ErrInvalidCacheMembership));
  // Dividing first avoids the overflow that adding 7 to a huge count would cause; 9 bits give 2
  // bytes.
  const int64_t bytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  if (bytes > kRetentionCapBytes) {
    return base::Err(base::Errorf("%w: %d bits exceed the %d-byte retention cap", ErrInvalidCacheMembership, bits,
                                  kRetentionCapBytes));
  }
  if (hashes < 1 || hashes > kMaxFilterHashes) return base::Err(badHashCount(hashes));
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Filter>(new Filter(std::string(static_cast<size_t>(bytes), '\0'), hashes));
}

base::Result<FilterSize> FilterParameters(int64_t n, double p) {
  if (n <= 0) {
    return base::Err(base::Errorf("%w: a filter sized for %d keys holds nothing", ErrInvalidCacheMembership, n));
  }
  // Phrased as a negation so that NaN is refused too.
  if (!(p > 0 && p < 1)) {
    return base::Err(base::Errorf("%w: false-positive target %v is outside (0,1)", ErrInvalidCacheMembership, p));
  }
  const double m = -std::log(p) * static_cast<double>(n) / kLn2Squared;
  // Checked before the conversion to an integer; a value below the cap still fits it after
  // rounding up to whole bytes.
  if (!(m < static_cast<double>(8 * kRetentionCapBytes))) {
    return base::Err(base::Errorf("%w: %d keys at %v need %.0f bits, over the %d-byte cap", ErrInvalidCacheMembership,
                                  n, p, m, kRetentionCapBytes));
  }
  // For 1,000 keys at 0.01, m is about 9,585 bits, which gives 1,199 bytes or 9,592 bits, and k
  // rounds from 6.65 to 7.
  const int64_t bytes = static_cast<int64_t>(std::ceil(m / 8));
  const int64_t bits = 8 * bytes;
  const double k = std::round(static_cast<double>(bits) / static_cast<double>(n) * kLn2);
  // A lax target can round to 0 hashes, as 1,000 keys at 0.9 do; the clamp raises that to 1.
  const int hashes = static_cast<int>(std::clamp(k, 1.0, static_cast<double>(kMaxFilterHashes)));
  return FilterSize{bits, hashes};
}

base::Result<std::shared_ptr<Filter>> NewFilterFor(int64_t n, double p) {
  ASSIGN_OR_RETURN(const FilterSize size, FilterParameters(n <= 0 ? 1 : n, p));
  return NewFilter(size.Bits, size.Hashes);
}

base::Result<std::shared_ptr<Filter>> LoadFilter(std::string_view bytes, uint32_t hashes) {
  if (bytes.empty()) return base::Err(base::Errorf("%w: the filter carries no bits", ErrInvalidCacheMembership));
  if (static_cast<int64_t>(bytes.size()) > kRetentionCapBytes) {
    return base::Err(base::Errorf("%w: %d filter bytes exceed the %d-byte retention cap", ErrInvalidCacheMembership,
                                  bytes.size(), kRetentionCapBytes));
  }
  if (hashes < 1 || hashes > static_cast<uint32_t>(kMaxFilterHashes)) return base::Err(badHashCount(hashes));
  return std::shared_ptr<Filter>(new Filter(std::string(bytes), static_cast<int>(hashes)));
}

std::shared_ptr<const epochWindow> epochWindow::observe(const std::shared_ptr<const epochWindow>& w, uint64_t epoch,
                                                        std::shared_ptr<const Filter> f) {
  if (f == nullptr) return w;
  auto next = std::make_shared<epochWindow>();
  if (w == nullptr) {
    next->filters_.push_back({epoch, std::move(f)});
    return next;
  }
  // Looked for before the age test, so that the older of two held epochs can still be replaced.
  // With epochs 4 and 5 held, 4 is replaced, 3 is ignored and 6 leaves 5 and 6.
  for (size_t i = 0; i < w->filters_.size(); i++) {
    if (w->filters_[i].epoch == epoch) {
      next->filters_ = w->filters_;
      next->filters_[i].filter = std::move(f);
      return next;
    }
  }
  if (epoch < newest(w.get())) return w;
  next->filters_ = w->filters_;
  next->filters_.push_back({epoch, std::move(f)});
  if (next->filters_.size() > kSize) {
    next->filters_.erase(next->filters_.begin(), next->filters_.end() - kSize);
  }
  return next;
}

// One matching filter is enough, so a segment missing from the newest epoch still matches while
// the previous filter is held.
bool epochWindow::contains(const epochWindow* w, const keyHash& h) {
  if (w == nullptr) return false;
  for (const epochFilter& e : w->filters_) {
    if (e.filter != nullptr && e.filter->containsHash(h)) return true;
  }
  return false;
}

// Epochs are appended only when above the last, so the back entry is the highest.
uint64_t epochWindow::newest(const epochWindow* w) {
  if (w == nullptr || w->filters_.empty()) return 0;
  return w->filters_.back().epoch;
}

}  // namespace quorvantis::placement
