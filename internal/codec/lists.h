// The packed document-ID and score lists of result frames: value frames of
// version 1 and codec 0 whose bodies are 16-byte IDs (high word, low word)
// or 4-byte single-precision scores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/codec/document_id.h"

namespace quorvantis::codec {

// Append the list to *dst (left as it was on failure).
base::Error EncodeDocumentIDs(std::string* dst, std::span<const DocumentID> ids);
base::Error EncodeScores(std::string* dst, std::span<const float> scores);

// Encodes a frame's lists: the IDs into *idDst and, when scores are given,
// the scores into *scoreDst. Without scores *scoreDst gets nothing (no
// score value at all). Both buffers are left as they were on failure.
base::Error EncodeFrame(std::string* idDst, std::string* scoreDst, std::span<const DocumentID> ids,
                        std::optional<std::span<const float>> scores);

// The encoded size of a frame of n results: 16n + 10, plus 4n + 10 with
// scores.
base::Result<uint64_t> EncodedFrameBytes(uint64_t n, bool withScores);

// The largest n in [1, most] whose frame takes at most room bytes, found by
// a binary search that probes lo + (hi - lo) / 2 first; 0 when not even one
// result fits. A probe beyond the largest list the codec sizes fails with
// ErrValueExceedsLimits.
base::Result<uint64_t> LargestFrameCount(uint64_t room, uint64_t most, bool withScores);

base::Result<std::vector<DocumentID>> DecodeDocumentIDs(std::string_view value);
base::Result<std::vector<float>> DecodeScores(std::string_view value);

}  // namespace quorvantis::codec
