// The table bloom filter: one per table over the BloomHash of its user keys,
// built by the writer at finish, loaded whole by the reader at open and
// consulted before any block read of a point lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbelkv/internal/sst/page_vector.h"

namespace orbelkv::sst {

// Filter bits are probed modulo m taken as a 32-bit number, and readers
// reject m at or above 2^32. bloomParams caps m here (a whole number of
// words), so a table with any number of keys writes a filter every reader
// accepts; the false-positive rate then rises above the target.
inline constexpr uint64_t kMaxBloomBits = (uint64_t{1} << 32) - 64;
inline constexpr uint32_t kMaxBloomProbes = 30;
inline constexpr uint8_t kBloomFormat = 1;

struct bloomParamsResult {
  uint64_t m;  // filter bits, 64 .. kMaxBloomBits
  uint32_t k;  // probes, 1 .. 30
};

// Bits and probes for n expected keys at false-positive rate fpr. An fpr
// outside (0, 1) means 0.01; n below 1 means 1.
bloomParamsResult bloomParams(int64_t n, double fpr);

// x % d for a fixed 32-bit d without a division (Lemire, Kaser and Kurz,
// "Faster remainder by direct computation"): exact for every 32-bit x.
class fastMod32 {
 public:
  explicit fastMod32(uint32_t d) : d_(d), m_(d == 0 ? 0 : ~uint64_t{0} / d + 1) {}
  uint32_t operator()(uint32_t x) const {
    const uint64_t low = m_ * x;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * d_) >> 64);
  }

 private:
  uint64_t d_;
  uint64_t m_;
};

class bloom {
 public:
  // An all-zero filter of m bits (1 <= m < 2^32) and k probes (1 .. 30);
  // other values stop the process.
  bloom(uint64_t m, uint32_t k);

  void add(std::string_view key);
  void addHash(uint64_t h);
  // False only when the key is certainly absent.
  bool mayContain(std::string_view key) const;
  bool mayContainHash(uint64_t h) const;
  // Asks for the words mayContainHash(h) tests, so that a later test finds
  // them loaded or on their way.
  void prefetch(uint64_t h) const;

  // The bloom block payload: format byte 1, uvarint m, uvarint k, then the
  // words little-endian.
  std::string encode() const;

  uint64_t m() const { return m_; }
  uint32_t k() const { return k_; }
  const std::vector<uint64_t, pageAllocator<uint64_t>>& bits() const { return bits_; }

 private:
  friend std::optional<bloom> decodeBloom(std::string_view payload);

  // Bit b is bit (b % 64) of word b / 64. A reader keeps its table's filter
  // for its life: out of malloc's heaps, like the index.
  std::vector<uint64_t, pageAllocator<uint64_t>> bits_;
  uint64_t m_;
  uint32_t k_;
  fastMod32 mod_;  // % m_
};

// An empty filter sized by bloomParams(n, fpr).
bloom newBloom(int64_t n, double fpr);

// The bloom block payload of a filter over these key hashes, sized by
// bloomParams(hashes.size(), fpr): the bytes newBloom, addHash of each hash
// and encode would give, built in place in out (a table writer's buffer,
// given back to the kernel when freed).
void encodeBloomOf(std::span<const uint64_t> hashes, double fpr, pageVector<char>* out);

// Parses a bloom block payload; nothing when it is malformed (the reader
// reports that as table corruption). Bytes after the last word are ignored.
std::optional<bloom> decodeBloom(std::string_view payload);

}  // namespace orbelkv::sst
