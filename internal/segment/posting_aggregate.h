// The posting aggregate: one term's occurrence summary in one field of one
// document, the unit of the build's external sort.
#pragma once

#include <cstdint>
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
  // must lie in 1 … FieldLength.
  base::Error validate() const;
};

// Receives aggregates one at a time: (field ID, term bytes, ordinal, field
// length, frequency). The term bytes are valid only during the call.
using aggregateSink =
    std::function<base::Error(uint32_t fieldID, std::string_view term, uint32_t ordinal, uint32_t fieldLength,
                              uint32_t frequency)>;

}  // namespace quorvantis::segment
