// One run record as a run page and the merged records of a merge ahead both
// hold it: shared prefix with the previous term, suffix length, suffix,
// ordinal (its step from the previous one where the term repeats), field
// length, frequency; varints but the suffix.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/codec/varint.h"

namespace quorvantis::segment {

// The length of the prefix a and b share, compared eight bytes at a time:
// every record a run writes or a merge ahead keeps asks it of its term.
inline size_t sharedPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    // The first differing byte is the lowest one on a little-endian load.
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(x ^ y) / 8;
      break;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The bytes of the record of term, sharing shared bytes with the previous
// term; ordinal is the one stored (the step where the term repeats).
inline size_t runRecordLength(std::string_view term, size_t shared, uint32_t ordinal, uint32_t fieldLength,
                              uint32_t frequency) {
  const size_t suffix = term.size() - shared;
  return codec::UvarintLength(shared) + codec::UvarintLength(suffix) + suffix + codec::UvarintLength(ordinal) +
         codec::UvarintLength(fieldLength) + codec::UvarintLength(frequency);
}

// Writes that record at p, which has runRecordLength bytes; returns the end.
inline char* putRunRecord(char* p, std::string_view term, size_t shared, uint32_t ordinal, uint32_t fieldLength,
                          uint32_t frequency) {
  const size_t suffix = term.size() - shared;
  p = codec::PutUvarint(p, shared);
  p = codec::PutUvarint(p, suffix);
  std::memcpy(p, term.data() + shared, suffix);
  p += suffix;
  p = codec::PutUvarint(p, ordinal);
  p = codec::PutUvarint(p, fieldLength);
  return codec::PutUvarint(p, frequency);
}

}  // namespace quorvantis::segment
