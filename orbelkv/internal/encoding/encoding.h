// Byte-level codecs of the store's files: little-endian fixed-width integers,
// unsigned and signed (zigzag) LEB128 varints, and the CRC-32C checksum.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crc32c.h"

namespace orbelkv::encoding {

// The longest varint of a 64-bit value.
inline constexpr int kMaxVarintLen64 = 10;

// Fixed-width little-endian integers. Put* write the first 4 or 8 bytes of
// dst, which must have room for them. Uint32/Uint64 read the first 4 or 8
// bytes of b; a shorter b is a caller bug and stops the process.
inline void PutUint32(char* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<char>(v >> (8 * i));
}
inline void PutUint64(char* dst, uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<char>(v >> (8 * i));
}

inline void AppendUint32(std::string* dst, uint32_t v) {
  char buf[4];
  PutUint32(buf, v);
  dst->append(buf, 4);
}
inline void AppendUint64(std::string* dst, uint64_t v) {
  char buf[8];
  PutUint64(buf, v);
  dst->append(buf, 8);
}

[[noreturn]] void ShortBuffer(size_t need, size_t have);

inline uint32_t Uint32(std::string_view b) {
  if (b.size() < 4) ShortBuffer(4, b.size());
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(b[i])} << (8 * i);
  return v;
}
inline uint64_t Uint64(std::string_view b) {
  if (b.size() < 8) ShortBuffer(8, b.size());
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(b[i])} << (8 * i);
  return v;
}

// The result of decoding a varint: `auto [value, n] = Uvarint(buf);`.
//   n > 0: the varint took the first n bytes of the buffer;
//   n == 0: the buffer ended before the varint's last byte (value 0);
//   n < 0: the varint overflows 64 bits (value 0); -n bytes were examined:
//          -10 when the tenth byte ends the varint but is above 1, -11 when
//          ten bytes in a row have the high bit set (whatever follows them).
struct UvarintResult {
  uint64_t value;
  int n;
};
struct VarintResult {
  int64_t value;
  int n;
};

// Writes v as a varint at dst (room for kMaxVarintLen64 bytes); returns
// the bytes written.
inline int PutUvarint(char* dst, uint64_t v) {
  int i = 0;
  while (v >= 0x80) {
    dst[i++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  dst[i++] = static_cast<char>(v);
  return i;
}

inline void AppendUvarint(std::string* dst, uint64_t v) {
  char buf[kMaxVarintLen64];
  dst->append(buf, PutUvarint(buf, v));
}

// The general loop of Uvarint, out of line.
UvarintResult UvarintSlow(std::string_view b);

inline UvarintResult Uvarint(std::string_view b) {
  // One- and two-byte varints (most lengths, keys and sequence deltas)
  // without the loop.
  if (b.size() >= 2) {
    const uint8_t b0 = static_cast<uint8_t>(b[0]);
    if (b0 < 0x80) return {b0, 1};
    const uint8_t b1 = static_cast<uint8_t>(b[1]);
    if (b1 < 0x80) return {(uint64_t{b1} << 7) | (b0 & 0x7f), 2};
  }
  return UvarintSlow(b);
}

constexpr int UvarintLen(uint64_t v) { return (std::bit_width(v | 1) + 6) / 7; }

constexpr uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr int64_t UnZigZag(uint64_t u) {
  return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
}

inline void AppendVarint(std::string* dst, int64_t v) { AppendUvarint(dst, ZigZag(v)); }

inline VarintResult Varint(std::string_view b) {
  auto [u, n] = Uvarint(b);
  return {UnZigZag(u), n};
}

constexpr int VarintLen(int64_t v) { return UvarintLen(ZigZag(v)); }

// The CRC-32C (Castagnoli) of b.
inline uint32_t Checksum(std::string_view b) { return base::Crc32c(b); }

}  // namespace orbelkv::encoding
