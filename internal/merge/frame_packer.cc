#include "internal/merge/frame_packer.h"

#include <algorithm>

#include "base/format.h"
#include "internal/codec/lists.h"
#include "internal/merge/errors.h"
#include "quorvantis/v1/internal.pb.h"

namespace quorvantis::merge {

base::Result<framePacker> newFramePacker(int64_t pageSize, int64_t limit) {
  if (pageSize <= kFrameReserveBytes) {
    return base::Err(base::Errorf("%w: page size %d leaves no payload space", ErrInvalidMergeRequest, pageSize));
  }
  auto n = codec::LargestFrameCount(static_cast<uint64_t>(pageSize - kFrameReserveBytes),
                                    static_cast<uint64_t>(limit), true);
  if (!n) return base::Err(base::Errorf("%w: %w", ErrInvalidMergeRequest, n.error()));
  if (*n == 0) {
    return base::Err(base::Errorf("%w: page size %d cannot hold one result", ErrInvalidMergeRequest, pageSize));
  }
  framePacker p;
  p.maxEntries_ = static_cast<int64_t>(*n);
  return p;
}

base::Error framePacker::pack(std::span<const query::Candidate> chunk, v1::WorkFrame* frame) {
  ids_.resize(chunk.size());
  scores_.resize(chunk.size());
  for (size_t i = 0; i < chunk.size(); i++) {
    ids_[i] = codec::DocumentID{chunk[i].ID[0], chunk[i].ID[1]};
    scores_[i] = static_cast<float>(chunk[i].Score);
  }
  v1::ResultFrame* r = frame->mutable_result();
  r->set_id_encoding(v1::ID_ENCODING_FIXED128);
  r->set_score_encoding(v1::SCORE_ENCODING_FLOAT32);
  RETURN_IF_ERROR(codec::EncodeFrame(r->mutable_packed_ids(), r->mutable_packed_scores(), ids_,
                                     std::span<const float>(scores_)));
  r->set_result_ordinal(ordinal_);
  r->set_ordering(v1::EXACT);
  if (!scores_.empty()) {
    const auto [lo, hi] = std::minmax_element(scores_.begin(), scores_.end());
    r->mutable_score_range()->set_minimum(*lo);
    r->mutable_score_range()->set_maximum(*hi);
  }
  r->set_result_count(static_cast<uint32_t>(chunk.size()));
  auto* exact = frame->mutable_scores_float64();
  exact->Reserve(static_cast<int>(chunk.size()));
  for (const query::Candidate& c : chunk) exact->Add(c.Score);
  ordinal_ += chunk.size();
  return {};
}

}  // namespace quorvantis::merge
