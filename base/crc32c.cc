#include "base/crc32c.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_CRC32C_X86 1
#endif

namespace base {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial

// kTables[k][b]: the CRC contribution of byte b followed by k zero bytes.
// Built at compile time, so there is nothing to initialise at run time.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int j = 0; j < 8; ++j) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      uint32_t prev = t[k - 1][i];
      t[k][i] = (prev >> 8) ^ t[0][prev & 0xff];
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);  // one load on x86
  return v;
}

// Raw (no inversion) table CRC.
uint32_t PortableRaw(uint32_t c, const uint8_t* p, size_t n) {
  // Byte steps up to an 8-byte boundary keep the word loads aligned.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = kTables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    --n;
  }
  while (n >= 8) {
    uint64_t w = LoadLE64(p) ^ c;
    c = kTables[7][w & 0xff] ^ kTables[6][(w >> 8) & 0xff] ^ kTables[5][(w >> 16) & 0xff] ^
        kTables[4][(w >> 24) & 0xff] ^ kTables[3][(w >> 32) & 0xff] ^
        kTables[2][(w >> 40) & 0xff] ^ kTables[1][(w >> 48) & 0xff] ^ kTables[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = kTables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    --n;
  }
  return c;
}

#if QV_CRC32C_X86

// x^m mod P in the reflected form (bit 31 is the coefficient of x^0).
constexpr uint32_t XPowMod(uint32_t m) {
  uint32_t v = 0x80000000u;
  for (uint32_t i = 0; i < m; ++i) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
  return v;
}

// Large inputs run as three streams over consecutive chunks of kLong bytes,
// which hides the instruction's 3-cycle latency; the tail of a large input and
// medium inputs use kShort chunks. Below 3 * kShort bytes one stream is used.
constexpr size_t kLong = 4096;
constexpr size_t kShort = 256;

// Multiplying a raw CRC by x^(8n) mod P moves it past n zero bytes; the
// carry-less product of c with x^(8n-33) is reduced by the crc32 instruction,
// which itself multiplies by x^32 (and the product's reflection adds one x).
constexpr uint32_t kLongShift = XPowMod(8 * kLong - 33);
constexpr uint32_t kShortShift = XPowMod(8 * kShort - 33);

__attribute__((target("sse4.2,pclmul"))) inline uint64_t ShiftCrc(uint64_t c, uint32_t k) {
  __m128i prod = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(c)),
                                      _mm_cvtsi32_si128(static_cast<int>(k)), 0x00);
  return _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(prod)));
}

__attribute__((target("sse4.2"))) inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Three streams of `len` bytes each starting at p; c is the raw CRC before p.
template <size_t kLen>
__attribute__((target("sse4.2,pclmul"))) inline uint64_t ThreeWay(uint64_t c0, const uint8_t* p,
                                                                   uint32_t shift) {
  uint64_t c1 = 0;
  uint64_t c2 = 0;
  const uint8_t* p1 = p + kLen;
  const uint8_t* p2 = p + 2 * kLen;
  for (size_t i = 0; i < kLen; i += 8) {
    c0 = _mm_crc32_u64(c0, Load64(p + i));
    c1 = _mm_crc32_u64(c1, Load64(p1 + i));
    c2 = _mm_crc32_u64(c2, Load64(p2 + i));
  }
  c0 = ShiftCrc(c0, shift) ^ c1;
  return ShiftCrc(c0, shift) ^ c2;
}

__attribute__((target("sse4.2,pclmul"))) uint32_t HardwareRaw(uint32_t crc, const uint8_t* p,
                                                              size_t n) {
  uint64_t c = crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --n;
  }
  while (n >= 3 * kLong) {
    c = ThreeWay<kLong>(c, p, kLongShift);
    p += 3 * kLong;
    n -= 3 * kLong;
  }
  while (n >= 3 * kShort) {
    c = ThreeWay<kShort>(c, p, kShortShift);
    p += 3 * kShort;
    n -= 3 * kShort;
  }
  while (n >= 8) {
    c = _mm_crc32_u64(c, Load64(p));
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --n;
  }
  return static_cast<uint32_t>(c);
}

bool DetectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
}

#endif  // QV_CRC32C_X86

const uint8_t* Bytes(std::string_view data) {
  return reinterpret_cast<const uint8_t*>(data.data());
}

using RawFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

RawFn Choose() {
#if QV_CRC32C_X86
  if (DetectHardware()) return HardwareRaw;
#endif
  return PortableRaw;
}

}  // namespace

namespace crc32c_internal {

bool HasHardware() {
#if QV_CRC32C_X86
  static const bool has = DetectHardware();
  return has;
#else
  return false;
#endif
}

uint32_t Hardware(uint32_t crc, std::string_view data) {
#if QV_CRC32C_X86
  return ~HardwareRaw(~crc, Bytes(data), data.size());
#else
  return Portable(crc, data);
#endif
}

uint32_t Portable(uint32_t crc, std::string_view data) {
  return ~PortableRaw(~crc, Bytes(data), data.size());
}

}  // namespace crc32c_internal

uint32_t Crc32cExtend(uint32_t crc, std::string_view data) {
  // A function-local static: safe to use from other static initialisers.
  static const RawFn fn = Choose();
  return ~fn(~crc, Bytes(data), data.size());
}

}  // namespace base
