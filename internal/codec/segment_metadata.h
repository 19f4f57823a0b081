// The segment metadata value: the one value of the "meta" family.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvantis::codec {

struct FieldStatistics {
  uint32_t FieldID = 0;
  uint64_t TotalLength = 0;   // sum of the field's lengths over all documents
  double AverageLength = 0;   // TotalLength / DocumentCount as doubles
  friend bool operator==(const FieldStatistics&, const FieldStatistics&) = default;
};

inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kMaxFieldStatistics = 65536;

struct SegmentMetadata {
  uint32_t FormatVersion = 0;
  std::array<uint8_t, 16> SegmentID{};
  std::string Schema;  // the schema JSON the build recorded
  std::string AnalyzerVersion;
  std::string ScorerVersion;
  std::string BoundVersion;
  uint32_t DocumentCount = 0;
  uint64_t TermCount = 0;
  uint32_t PostingBlockSize = 0;  // the most postings one block may hold
  std::vector<FieldStatistics> Fields;
  std::array<uint8_t, 32> MetadataDigest{};
  friend bool operator==(const SegmentMetadata&, const SegmentMetadata&) = default;
};

// Validates m and appends its value to *dst (left as it was on failure).
base::Error EncodeSegmentMetadata(std::string* dst, const SegmentMetadata& m);
// Decodes and validates value into *out (its strings are copies); on
// failure *out is all zero.
base::Error DecodeSegmentMetadata(std::string_view value, SegmentMetadata* out);

}  // namespace quorvantis::codec
