/*
 * Sizes frames for a page once, then fills them. newFramePacker turns the page size and result
 * limit into a fixed candidate count, and pack writes each chunk through the wire packer and adds
 * the exact scores beside it.
 */
#include "internal/merge/frame_packer.h"

#include "base/format.h"
#include "internal/codec/lists.h"
#include "internal/merge/errors.h"
#include "quorvantis/v1/internal.pb.h"

namespace quorvantis::merge {

base::Result<framePacker> newFramePacker(int64_t pageSize, int64_t limit) {
  // Must come before the subtraction below: a smaller page would give a negative number, which the
  // unsigned cast turns into a huge payload.
  if (pageSize <= wire::kFrameOverheadBytes) {
    return base::Err(base::Errorf("%w: page size %d leaves no payload space", ErrInvalidMergeRequest, pageSize));
  }
  auto n = codec::LargestFrameCount(static_cast<uint64_t>(pageSize - wire::kFrameOverheadBytes),
                                    static_cast<uint64_t>(limit), true);
  if (!n) return base::Err(base::Errorf("%w: %w", ErrInvalidMergeRequest, n.error()));
  if (*n == 0) {
    return base::Err(base::Errorf("%w: page size %d cannot hold one result", ErrInvalidMergeRequest, pageSize));
  }
  framePacker p;
  p.result_ = wire::FramePacker(static_cast<int64_t>(*n), true);
  return p;
}

base::Error framePacker::pack(std::span<const query::Candidate> chunk, v1::WorkFrame* frame) {
  RETURN_IF_ERROR(result_.Pack(chunk, frame->mutable_result()));
  auto* exact = frame->mutable_scores_float64();
  exact->Reserve(static_cast<int>(chunk.size()));
  // Entry i belongs to result i, so the chunk's order must be kept.
  for (const query::Candidate& c : chunk) exact->Add(c.Score);
  return {};
}

}  // namespace quorvantis::merge
