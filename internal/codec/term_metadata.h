// Term metadata: the value of a term key, a fixed 34-byte frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvantis::codec {

struct TermMetadata {
  uint64_t TermID = 0;
  uint32_t DocumentFrequency = 0;   // postings of the term
  uint64_t TotalTermFrequency = 0;  // sum of the postings' frequencies
  uint32_t BlockCount = 0;          // posting blocks
  friend bool operator==(const TermMetadata&, const TermMetadata&) = default;
};

inline constexpr size_t kTermMetadataBytes = 34;

// Appends the encoded value to *dst (left as it was on failure).
base::Error EncodeTermMetadata(std::string* dst, const TermMetadata& m);
base::Result<TermMetadata> DecodeTermMetadata(std::string_view value);

}  // namespace quorvantis::codec
