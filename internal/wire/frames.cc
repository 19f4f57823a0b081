/*
 * Cuts a ranked candidate list into result frames of bounded size and computes the digest that
 * names a unit's plan. NewFrameIterator checks the whole list once and fixes the results per
 * frame; each Next then hands the following slice to the FramePacker, and TakeFrame moves the
 * packed lists out to the caller. The iterator's offset and the packer's ordinal advance together,
 * and only after a frame was packed. The digest functions share no state with the frames.
 */
#include "internal/wire/frames.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "internal/codec/lists.h"
#include "internal/publication/encoding.h"
#include "internal/wire/errors.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::wire {

namespace {

// The largest finite float: with scores, a larger magnitude cannot be sent.
constexpr double kMaxFloat32 = 3.4028234663852886e38;

}  // namespace

// The special members are defined here because the header only declares ResultFrame, and
// unique_ptr needs the complete type to destroy it. A moved-from iterator has lost its frame_ but
// keeps its span and offset, so it may only be destroyed or assigned to.
FrameIterator::FrameIterator() : frame_(std::make_unique<v1::ResultFrame>()) {}
FrameIterator::~FrameIterator() = default;
FrameIterator::FrameIterator(FrameIterator&&) noexcept = default;
FrameIterator& FrameIterator::operator=(FrameIterator&&) noexcept = default;

// Copies the chunk into the scratch lists, encodes them, then fills in the fields that describe
// them. The chunk's length is not compared with maxEntries_ here: keeping to it is the caller's
// part.
base::Error FramePacker::Pack(std::span<const query::Candidate> chunk, v1::ResultFrame* frame) {
  const size_t n = chunk.size();
  ids_.resize(n);
  if (includeScores_) scores_.resize(n);
  for (size_t i = 0; i < n; i++) {
    ids_[i] = codec::DocumentID{chunk[i].ID[0], chunk[i].ID[1]};
    // The narrowing may round. The score range below is taken from these floats and not from the
    // doubles, so it bounds exactly what the frame carries.
    if (includeScores_) scores_[i] = static_cast<float>(chunk[i].Score);
  }
  std::string* packedIDs = frame->mutable_packed_ids();
  std::string* packedScores = frame->mutable_packed_scores();
  // Both lists are cleared even without scores, so that a reused frame carries no old ones over.
  packedIDs->clear();
  packedScores->clear();
  std::optional<std::span<const float>> scores;
  if (includeScores_) scores = std::span<const float>(scores_);
  // A failure returns before ordinal_ moves, so the ordinal counts only results that were packed.
  RETURN_IF_ERROR(codec::EncodeFrame(packedIDs, packedScores, ids_, scores));
  frame->set_id_encoding(v1::ID_ENCODING_FIXED128);
  frame->set_ordering(v1::EXACT);
  frame->set_result_ordinal(ordinal_);
  frame->set_result_count(static_cast<uint32_t>(n));
  frame->set_conservative_ordering_error(0);
  if (includeScores_) {
    frame->set_score_encoding(v1::SCORE_ENCODING_FLOAT32);
    // For an empty list minmax_element returns end iterators, which must not be dereferenced.
    if (n > 0) {
      const auto [lo, hi] = std::minmax_element(scores_.begin(), scores_.end());
      frame->mutable_score_range()->set_minimum(static_cast<double>(*lo));
      frame->mutable_score_range()->set_maximum(static_cast<double>(*hi));
    }
  } else {
    frame->set_score_encoding(v1::SCORE_ENCODING_NONE);
    frame->clear_score_range();
  }
  // After a first frame of 3,269 results the next one starts at ordinal 3,269.
  ordinal_ += n;
  return {};
}

// Without scores, a target of 65,536 leaves 65,408 bytes after the overhead. IDs take 16 bytes
// each and 10 more per list: 4,087 of them need 65,402 bytes and fit, while 4,088 would need
// 65,418.
base::Result<int64_t> maximumFrameEntries(int64_t target, bool includeScores) {
  // Must come before the cast below: a negative difference would turn into a huge unsigned size.
  // NewFrameIterator's own bounds rule this out, so it matters to direct callers.
  if (target <= kFrameOverheadBytes) {
    return base::Err(base::Errorf("%w: target bytes %d leave no payload space", ErrInvalidResultFrame, target));
  }
  ASSIGN_OR_RETURN(const uint64_t n,
                   codec::LargestFrameCount(static_cast<uint64_t>(target - kFrameOverheadBytes),
                                            static_cast<uint64_t>(kMaxResults), includeScores));
  // A target of 140 ends here: 12 bytes are left, and a single ID needs 26.
  if (n == 0) {
    return base::Err(base::Errorf("%w: target bytes %d cannot hold one result", ErrInvalidResultFrame, target));
  }
  return static_cast<int64_t>(n);
}

base::Result<FrameIterator> NewFrameIterator(std::span<const query::Candidate> candidates, FrameOptions options) {
  const int64_t target = options.TargetBytes;
  if (target < kMinFrameTargetBytes || target > kMaxFrameTargetBytes) {
    return base::Err(base::Errorf("%w: target bytes %d is outside [%d,%d]", ErrInvalidResultFrame, target,
                                  kMinFrameTargetBytes, kMaxFrameTargetBytes));
  }
  if (static_cast<int64_t>(candidates.size()) > kMaxResults) {
    return base::Err(base::Errorf("%w: candidate count %d exceeds %d", ErrInvalidResultFrame, candidates.size(),
                                  kMaxResults));
  }
  for (size_t i = 0; i < candidates.size(); i++) {
    const double s = candidates[i].Score;
    // A score that is not sent may exceed the float range, but must still be finite. As this runs
    // before the comparison below, CompareCandidate sees finite scores only.
    if (!std::isfinite(s) || (options.IncludeScores && std::fabs(s) > kMaxFloat32)) {
      return base::Err(base::Errorf("%w: candidate %d has non-finite score", ErrInvalidResultFrame, i));
    }
    // Only a positive result is refused, so neighbours that compare equal pass.
    if (i >= 1 && query::CompareCandidate(candidates[i - 1], candidates[i]) > 0) {
      return base::Err(base::Errorf("%w: candidates %d and %d are not ranked", ErrInvalidResultFrame, i - 1, i));
    }
  }
  ASSIGN_OR_RETURN(int64_t n, maximumFrameEntries(target, options.IncludeScores));
  FrameIterator it;
  it.candidates_ = candidates;
  it.options_ = options;
  // A short list lowers the count, so no more is reserved than it needs. An empty list gives 0;
  // nothing is reserved then, and Next ends at once.
  it.maximumCount_ = std::min(static_cast<int64_t>(candidates.size()), n);
  it.packer_ = FramePacker(it.maximumCount_, options.IncludeScores);
  if (it.maximumCount_ > 0) RETURN_IF_ERROR(it.allocatePacked());
  return it;
}

// The first size is that of the ID list alone, the second that of both lists, so their difference
// is the score list's share.
base::Error FrameIterator::allocatePacked() {
  const uint64_t n = static_cast<uint64_t>(maximumCount_);
  ASSIGN_OR_RETURN(uint64_t a, codec::EncodedFrameBytes(n, false));
  ASSIGN_OR_RETURN(uint64_t b, codec::EncodedFrameBytes(n, options_.IncludeScores));
  frame_->mutable_packed_ids()->reserve(a);
  if (options_.IncludeScores) frame_->mutable_packed_scores()->reserve(b - a);
  return {};
}

bool FrameIterator::Next() {
  // Cleared first, so that after the end or a failure Frame and TakeFrame return null and not the
  // previous frame.
  valid_ = false;
  if (err_ || offset_ >= static_cast<int64_t>(candidates_.size())) return false;
  // The last frame takes the rest: with 3,270 candidates and 3,269 per frame, the second holds 1.
  const int64_t n = std::min(static_cast<int64_t>(candidates_.size()) - offset_, maximumCount_);
  // The buffers went with the last taken frame: new ones for this frame.
  if (frame_->packed_ids().capacity() < static_cast<size_t>(n) * 16 + 10) {
    // Reached when the ID list has less room than this frame needs, 26 bytes for even one result.
    // The score list is not tested, because TakeFrame gives both away together.
    if (base::Error err = allocatePacked()) {
      err_ = err;
      return false;
    }
  }
  if (base::Error err = packer_.Pack(candidates_.subspan(static_cast<size_t>(offset_), static_cast<size_t>(n)),
                                     frame_.get())) {
    err_ = err;
    return false;
  }
  offset_ += n;
  valid_ = true;
  return true;
}

// Fields are carried over one by one, so a field that Pack newly sets has to be added here as
// well.
std::unique_ptr<v1::ResultFrame> FrameIterator::TakeFrame() {
  if (!valid_) return nullptr;
  auto out = std::make_unique<v1::ResultFrame>();
  out->set_id_encoding(frame_->id_encoding());
  out->set_score_encoding(frame_->score_encoding());
  out->set_result_ordinal(frame_->result_ordinal());
  out->set_ordering(frame_->ordering());
  // Calling mutable_score_range would mark the range as present, so it is copied only when there
  // is one.
  if (frame_->has_score_range()) *out->mutable_score_range() = frame_->score_range();
  out->set_conservative_ordering_error(frame_->conservative_ordering_error());
  out->set_result_count(frame_->result_count());
  // Handed over, not copied; the next Next allocates again.
  out->set_packed_ids(std::move(*frame_->mutable_packed_ids()));
  out->set_packed_scores(std::move(*frame_->mutable_packed_scores()));
  // A moved-from string has an unspecified value. Emptying and shrinking both lets the capacity
  // test in Next notice that the buffers are gone.
  frame_->mutable_packed_ids()->clear();
  frame_->mutable_packed_ids()->shrink_to_fit();
  frame_->mutable_packed_scores()->clear();
  frame_->mutable_packed_scores()->shrink_to_fit();
  valid_ = false;
  return out;
}

const v1::ResultFrame* FrameIterator::Frame() const { return valid_ ? frame_.get() : nullptr; }

// The length in front keeps the borders between parts: "ab" then "c" hashes differently from "a"
// then "bc".
void writeDigestPart(base::Sha256& h, std::string_view part) {
  const uint64_t n = part.size();
  char length[8];
  // Highest byte first; a length of 300 gives six zero bytes, then 1 and 44.
  for (int i = 0; i < 8; i++) length[i] = static_cast<char>(n >> (56 - 8 * i));
  h.Update(std::string_view(length, 8));
  h.Update(part);
}

base::Result<std::string> UnitPlanDigest(std::string_view generation, const v1::SearchRequest* request) {
  if (request == nullptr) {
    return base::Err(base::Errorf("%w: a plan digest needs the request it identifies", ErrInvalidRequest));
  }
  // The generation enters the digest as a part of its own, from the argument, so whatever the
  // request says in that field has no effect. Requests that differ only in storage mode share a
  // digest.
  base::Result<std::string> encoded = publication::EncodeCanonicalWithout(
      *request, {v1::SearchRequest::kCatalogGenerationFieldNumber, v1::SearchRequest::kStorageModeFieldNumber});
  if (!encoded.has_value()) {
    // Both errors are wrapped, so callers can match the sentinel and still reach the encoder's
    // cause.
    return base::Err(base::Errorf("%w: encode the plan: %w", ErrIncompatibleConfiguration, encoded.error()));
  }
  base::Sha256 h;
  writeDigestPart(h, generation);
  writeDigestPart(h, *encoded);
  const base::Sha256Sum sum = h.Finish();
  return base::HexEncode(std::span<const uint8_t>(sum));
}

}  // namespace quorvantis::wire
