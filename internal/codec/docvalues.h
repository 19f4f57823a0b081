// Doc-values blocks: per ordinal row, the public document ID and the lengths
// of the indexed fields (the same width for every row).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/codec/document_id.h"

namespace quorvantis::codec {

// Row i stands for ordinal FirstOrdinal + i. The field lengths of all rows
// lie in one row-major array of rows × Width entries; Row(i) is a window on
// it. A block whose FieldLengths does not hold exactly rows × Width entries
// has rows of differing widths and cannot be encoded.
struct OrdinalDocValuesBlock {
  uint32_t FirstOrdinal = 0;
  std::vector<DocumentID> PublicIDs;
  uint32_t Width = 0;
  std::vector<uint32_t> FieldLengths;

  size_t Rows() const { return PublicIDs.size(); }
  std::span<const uint32_t> Row(size_t i) const {
    return std::span<const uint32_t>(FieldLengths).subspan(i * Width, Width);
  }
  friend bool operator==(const OrdinalDocValuesBlock&, const OrdinalDocValuesBlock&) = default;
};

inline constexpr uint32_t kMaxDocValuesWidth = 65536;

// Appends the doc-values value to *dst (left as it was on failure).
base::Error EncodeOrdinalDocValues(std::string* dst, const OrdinalDocValuesBlock& b);
base::Result<OrdinalDocValuesBlock> DecodeOrdinalDocValues(std::string_view value);
// The same into *out, reusing its buffers; on failure *out is left empty.
base::Error DecodeOrdinalDocValuesInto(std::string_view value, OrdinalDocValuesBlock* out);

}  // namespace quorvantis::codec
