// The posting aggregate: one term's occurrence summary in one field of one
// document, the unit of the build's external sort.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "internal/segment/errors.h"

namespace quorvantis::segment {

struct postingAggregate {
  uint32_t FieldID = 0;
  std::string_view Term;  // borrowed; valid as long as its owner says
  uint32_t Ordinal = 0;
  uint32_t FieldLength = 0;
  uint32_t Frequency = 0;

  // Field ID, term, ordinal and field length must be set, and the frequency
  // must lie in 1 … FieldLength. Inline: every add checks.
  base::Error validate() const {
    if (FieldID == 0 || Term.empty() || Ordinal == 0 || FieldLength == 0 || Frequency == 0 ||
        Frequency > FieldLength) {
      return invalid();
    }
    return {};
  }

 private:
  base::Error invalid() const;
};

// The first eight bytes of a term as a big-endian number, zero-padded: two
// terms whose keys differ compare bytewise as their keys do, so sorts and
// merges decide most comparisons on one integer and compare the bytes only
// on equal keys.
inline uint64_t termOrderKey(const char* term, size_t length) {
  uint64_t v = 0;
  std::memcpy(&v, term, length < 8 ? length : 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline uint64_t termOrderKey(std::string_view term) { return termOrderKey(term.data(), term.size()); }

// Receives aggregates one at a time: (field ID, term bytes, ordinal, field
// length, frequency). The term bytes are valid only during the call.
using aggregateSink =
    std::function<base::Error(uint32_t fieldID, std::string_view term, uint32_t ordinal, uint32_t fieldLength,
                              uint32_t frequency)>;

}  // namespace quorvantis::segment
