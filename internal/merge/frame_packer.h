// Packs a merge's ranked candidates into WorkFrame messages of at most a
// page size: the packed ID and 32-bit score lists of the result, and the
// exact 64-bit scores beside them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "internal/codec/document_id.h"
#include "internal/query/candidate.h"

namespace quorvantis::v1 {
class WorkFrame;
}  // namespace quorvantis::v1

namespace quorvantis::merge {

// Bytes of every page kept for the frame's fields beside the packed lists.
inline constexpr int64_t kFrameReserveBytes = 128;

class framePacker {
 public:
  // Candidates per frame.
  int64_t maxEntries() const { return maxEntries_; }
  // A frame of chunk (1 to maxEntries candidates) at the running result
  // ordinal, which then grows by the chunk's length.
  base::Error pack(std::span<const query::Candidate> chunk, v1::WorkFrame* frame);

 private:
  friend base::Result<framePacker> newFramePacker(int64_t pageSize, int64_t limit);
  int64_t maxEntries_ = 0;
  uint64_t ordinal_ = 0;
  std::vector<codec::DocumentID> ids_;  // scratch, reused
  std::vector<float> scores_;
};

// The largest count in [1, limit] whose packed lists (with scores) fit in
// pageSize - 128 bytes. Failures wrap ErrInvalidMergeRequest.
base::Result<framePacker> newFramePacker(int64_t pageSize, int64_t limit);

}  // namespace quorvantis::merge
