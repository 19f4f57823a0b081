// Packs a merge's ranked candidates into WorkFrame messages of at most a
// page size: the result frame (wire::FramePacker, with scores), and the
// exact 64-bit scores beside it.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "internal/query/candidate.h"
#include "internal/wire/frames.h"

namespace quorvantis::v1 {
class WorkFrame;
}  // namespace quorvantis::v1

namespace quorvantis::merge {

class framePacker {
 public:
  // Candidates per frame.
  int64_t maxEntries() const { return result_.maxEntries(); }
  // A frame of chunk (1 to maxEntries candidates) at the running result
  // ordinal, which then grows by the chunk's length.
  base::Error pack(std::span<const query::Candidate> chunk, v1::WorkFrame* frame);

 private:
  friend base::Result<framePacker> newFramePacker(int64_t pageSize, int64_t limit);
  wire::FramePacker result_;
};

// The largest count in [1, limit] whose packed lists (with scores) fit in
// pageSize - wire::kFrameOverheadBytes bytes. Failures wrap ErrInvalidMergeRequest.
base::Result<framePacker> newFramePacker(int64_t pageSize, int64_t limit);

}  // namespace quorvantis::merge
