// The analyzer's Unicode table, generated once from ICU by
// tablegen/unicode_table_gen.cc and checked in (unicode_table.cc), so that
// the terms of stored segments never depend on the system's library.
#pragma once

#include <cstdint>

namespace quorvantis::analysis::unicode_table {

extern const char kUnicodeVersion[];
extern const char kICUVersion[];
extern const int32_t kProperties[];
extern const uint16_t kStage1[];
extern const uint8_t kStage2[];

inline constexpr int kBlockBits = 7;

// The property of code point c (at most 0x10FFFF): 0 for a separator, else
// (delta << 1) | 1 where c + delta is c's simple lower-case mapping.
inline int32_t Property(uint32_t c) {
  return kProperties[kStage2[(static_cast<uint32_t>(kStage1[c >> kBlockBits]) << kBlockBits) |
                             (c & ((1u << kBlockBits) - 1))]];
}

// Whether c is a letter (category L*) or a decimal digit (Nd).
inline bool IsWord(uint32_t c) { return (Property(c) & 1) != 0; }

// The simple lower-case mapping of a word character c.
inline uint32_t LowerWord(uint32_t c) { return static_cast<uint32_t>(static_cast<int32_t>(c) + (Property(c) >> 1)); }

}  // namespace quorvantis::analysis::unicode_table
