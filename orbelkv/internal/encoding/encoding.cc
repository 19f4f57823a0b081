#include "orbelkv/internal/encoding/encoding.h"

#include <string>

#include "base/error.h"

namespace orbelkv::encoding {

void ShortBuffer(size_t need, size_t have) {
  base::Panic("orbelkv: encoding: reading " + std::to_string(need) + " bytes from a buffer of " +
              std::to_string(have));
}

UvarintResult UvarintSlow(std::string_view b) {
  uint64_t x = 0;
  int shift = 0;
  const size_t limit = b.size() < kMaxVarintLen64 ? b.size() : kMaxVarintLen64;
  for (size_t i = 0; i < limit; ++i) {
    const uint8_t c = static_cast<uint8_t>(b[i]);
    if (c < 0x80) {
      if (i == kMaxVarintLen64 - 1 && c > 1) return {0, -kMaxVarintLen64};
      return {x | (uint64_t{c} << shift), static_cast<int>(i) + 1};
    }
    x |= uint64_t{c & 0x7fu} << shift;
    shift += 7;
  }
  // Ten continuation bytes can never end inside 64 bits, however the buffer
  // goes on; fewer mean the buffer is short.
  if (limit == kMaxVarintLen64) return {0, -(kMaxVarintLen64 + 1)};
  return {0, 0};
}

}  // namespace orbelkv::encoding
