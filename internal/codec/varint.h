// Unsigned LEB128 varints: seven bits a byte, least significant group
// first, the high bit set on every byte but the last; at most ten bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvantis::codec {

// Writes v at p, which has room for its length, and returns the byte after it.
inline char* PutUvarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

inline void AppendUvarint(std::string* dst, uint64_t v) {
  char buf[10];
  dst->append(buf, static_cast<size_t>(PutUvarint(buf, v) - buf));
}

// The number of bytes v takes.
inline size_t UvarintLength(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Reads one varint at p and moves p past it; false when it runs past end, is
// longer than ten bytes or exceeds 64 bits.
inline bool ReadUvarint(const uint8_t*& p, const uint8_t* end, uint64_t* out) {
  if (p < end && *p < 0x80) {
    *out = *p++;
    return true;
  }
  uint64_t x = 0;
  unsigned shift = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const uint8_t b = *p++;
    if (b < 0x80) {
      if (i == 9 && b > 1) return false;
      *out = x | (static_cast<uint64_t>(b) << shift);
      return true;
    }
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
  }
  return false;
}

// The same at in[*pos], moving *pos past what it read.
inline bool ReadUvarint(std::string_view in, size_t* pos, uint64_t* out) {
  if (*pos >= in.size()) return false;
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(in.data());
  const uint8_t* p = begin + *pos;
  const bool ok = ReadUvarint(p, begin + in.size(), out);
  *pos = static_cast<size_t>(p - begin);
  return ok;
}

}  // namespace quorvantis::codec
