// Big-endian integer reads and appends: every integer of the service's own
// binary formats is stored most significant byte first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorvantis::codec {

// memcpy lets p have any alignment; the caller guarantees two readable bytes. The swap is
// unconditional, so it assumes a little-endian host: there bytes 01 02 load as 0x0201 and come
// back as 0x0102.
inline uint16_t LoadUint16BE(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return std::byteswap(v);
}

inline uint32_t LoadUint32BE(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return std::byteswap(v);
}

inline uint64_t LoadUint64BE(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return std::byteswap(v);
}

// v is the function's own copy, so swapping it in place leaves the caller's number as it was.
inline void StoreUint16BE(char* p, uint16_t v) {
  v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline void StoreUint32BE(char* p, uint32_t v) {
  v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline void StoreUint64BE(char* p, uint64_t v) {
  v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// The explicit length keeps zero bytes: 7 appends 00 00 00 07.
inline void AppendUint32BE(std::string* dst, uint32_t v) {
  char b[4];
  StoreUint32BE(b, v);
  dst->append(b, 4);
}

inline void AppendUint64BE(std::string* dst, uint64_t v) {
  char b[8];
  StoreUint64BE(b, v);
  dst->append(b, 8);
}

}  // namespace quorvantis::codec
