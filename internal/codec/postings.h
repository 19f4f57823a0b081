// Posting blocks: up to 1,048,576 (ordinal, frequency) entries of one term
// with the block's extrema. Stored as varint deltas; the trailer is the
// CRC-32C of a fixed-width image of the entries, so any two encodings of the
// same entries (padded varints included) carry the same trailer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvantis::codec {

struct SegmentPostingsBlock {
  uint32_t FirstOrdinal = 0;
  uint32_t LastOrdinal = 0;
  std::span<const uint32_t> Ordinals;     // strictly increasing, from 1
  std::span<const uint32_t> Frequencies;  // one per ordinal, each at least 1
  uint32_t MaxTF = 0;                     // the largest frequency
  uint32_t MinFieldLength = 0;            // non-zero
};

// Caller-owned buffers reused across blocks. The encoder uses only Image;
// a decoded block refers to Ordinals and Frequencies, valid until the
// scratch is used again. Buffers grow only when too small.
struct PostingsScratch {
  std::vector<uint32_t> Ordinals;
  std::vector<uint32_t> Frequencies;
  std::string Image;
};

// A decoded block that owns its lists.
struct OwnedSegmentPostingsBlock {
  uint32_t FirstOrdinal = 0;
  uint32_t LastOrdinal = 0;
  std::vector<uint32_t> Ordinals;
  std::vector<uint32_t> Frequencies;
  uint32_t MaxTF = 0;
  uint32_t MinFieldLength = 0;

  SegmentPostingsBlock View() const {
    return {FirstOrdinal, LastOrdinal, Ordinals, Frequencies, MaxTF, MinFieldLength};
  }
};

// Appends the postings value of block to *dst (left as it was on failure).
base::Error EncodeSegmentPostingsInto(PostingsScratch* scratch, std::string* dst, const SegmentPostingsBlock& block);

// Decodes value into *out, whose lists then refer to the scratch. On failure
// *out is all zero.
base::Error DecodeSegmentPostingsInto(PostingsScratch* scratch, std::string_view value, SegmentPostingsBlock* out);

// Decodes value into fresh buffers.
base::Result<OwnedSegmentPostingsBlock> DecodeSegmentPostings(std::string_view value);

}  // namespace quorvantis::codec
