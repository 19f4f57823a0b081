/*
 * Cuts a ranked candidate list into packed result frames of a bounded size, and computes the
 * digest that identifies a unit's plan. NewFrameIterator checks the whole list and the options
 * first, so bad input fails before any frame exists. Each Next then encodes the following slice
 * into one reused message, which Frame lends out and TakeFrame gives away. The iterator keeps only
 * a span of the candidates, so the caller must keep them alive and unchanged until it is done.
 */
#include "internal/search/frames.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "internal/codec/lists.h"
#include "internal/publication/encoding.h"
#include "internal/search/errors.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::search {

namespace {

// The largest finite float: with scores, a larger magnitude cannot be sent.
constexpr double kMaxFloat32 = 3.4028234663852886e38;

}  // namespace

FrameIterator::FrameIterator() : frame_(std::make_unique<v1::ResultFrame>()) {}
// Destructor and moves are defined here, where ResultFrame is a complete type, as deleting through
// unique_ptr requires. A moved-from iterator has no frame_ and must not be advanced.
FrameIterator::~FrameIterator() = default;
FrameIterator::FrameIterator(FrameIterator&&) noexcept = default;
FrameIterator& FrameIterator::operator=(FrameIterator&&) noexcept = default;

// Finds how many entries fit in the target once kFrameOverheadBytes is set aside, capped at
// kMaxFrameCandidates.
base::Result<int64_t> maximumFrameEntries(int64_t target, bool includeScores) {
  // Must come before the subtraction below: a negative difference cast to uint64_t would turn into
  // a huge payload size.
  if (target <= kFrameOverheadBytes) {
    return base::Err(base::Errorf("%w: target bytes %d leave no payload space", ErrInvalidResultFrame, target));
  }
  ASSIGN_OR_RETURN(const uint64_t n,
                   codec::LargestFrameCount(static_cast<uint64_t>(target - kFrameOverheadBytes),
                                            static_cast<uint64_t>(kMaxFrameCandidates), includeScores));
  // A count of zero must not get out: Next would encode empty frames, never advance offset_ and
  // never finish.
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
  if (static_cast<int64_t>(candidates.size()) > kMaxFrameCandidates) {
    return base::Err(base::Errorf("%w: candidate count %d exceeds %d", ErrInvalidResultFrame, candidates.size(),
                                  kMaxFrameCandidates));
  }
  for (size_t i = 0; i < candidates.size(); i++) {
    const double s = candidates[i].Score;
    // NaN and infinities are refused even when scores are not sent, because the ranking check
    // below needs comparable scores. The float limit matters only when they are sent: 1e39 is a
    // finite double, accepted without scores and refused with them.
    if (!std::isfinite(s) || (options.IncludeScores && std::fabs(s) > kMaxFloat32)) {
      return base::Err(base::Errorf("%w: candidate %d has non-finite score", ErrInvalidResultFrame, i));
    }
    // Equal neighbours pass; only a pair in the wrong order fails. The test on i also keeps i - 1
    // from wrapping at the first entry.
    if (i >= 1 && query::CompareCandidate(candidates[i - 1], candidates[i]) > 0) {
      return base::Err(base::Errorf("%w: candidates %d and %d are not ranked", ErrInvalidResultFrame, i - 1, i));
    }
  }
  ASSIGN_OR_RETURN(int64_t n, maximumFrameEntries(target, options.IncludeScores));
  FrameIterator it;
  it.candidates_ = candidates;
  it.options_ = options;
  // With room for 4 entries, a list of 10 gives 4 and a list of 3 gives 3. An empty list gives 0,
  // allocates nothing, and its first Next returns false.
  it.maximumCount_ = std::min(static_cast<int64_t>(candidates.size()), n);
  if (it.maximumCount_ > 0) {
    it.ids_.resize(static_cast<size_t>(it.maximumCount_));
    if (options.IncludeScores) it.scores_.resize(static_cast<size_t>(it.maximumCount_));
    RETURN_IF_ERROR(it.allocatePacked());
  }
  return it;
}

// Reserves for a full frame, even if the one about to be built is shorter. The score bytes are the
// encoded size with scores less the size without them.
base::Error FrameIterator::allocatePacked() {
  const uint64_t n = static_cast<uint64_t>(maximumCount_);
  ASSIGN_OR_RETURN(uint64_t a, codec::EncodedFrameBytes(n, false));
  ASSIGN_OR_RETURN(uint64_t b, codec::EncodedFrameBytes(n, options_.IncludeScores));
  frame_->mutable_packed_ids()->reserve(a);
  if (options_.IncludeScores) frame_->mutable_packed_scores()->reserve(b - a);
  return {};
}

// Returns false both at the end and on failure, so the caller has to check the iterator's error
// after the loop. A failure sticks, and valid_ is cleared first so that no stale frame can be read
// after a false return.
bool FrameIterator::Next() {
  valid_ = false;
  if (err_ || offset_ >= static_cast<int64_t>(candidates_.size())) return false;
  const int64_t n = std::min(static_cast<int64_t>(candidates_.size()) - offset_, maximumCount_);
  // The buffers went with the last taken frame: new ones for this frame.
  if (frame_->packed_ids().capacity() < static_cast<size_t>(n) * 16 + 10) {
    if (base::Error err = allocatePacked()) {
      err_ = err;
      return false;
    }
  }
  for (int64_t i = 0; i < n; i++) {
    const query::Candidate& c = candidates_[static_cast<size_t>(offset_ + i)];
    ids_[static_cast<size_t>(i)] = codec::DocumentID{c.ID[0], c.ID[1]};
    // The narrowing cannot overflow, since NewFrameIterator refused magnitudes beyond the float
    // range.
    if (options_.IncludeScores) scores_[static_cast<size_t>(i)] = static_cast<float>(c.Score);
  }
  std::string* packedIDs = frame_->mutable_packed_ids();
  std::string* packedScores = frame_->mutable_packed_scores();
  packedIDs->clear();
  packedScores->clear();
  const std::span<const codec::DocumentID> ids(ids_.data(), static_cast<size_t>(n));
  std::optional<std::span<const float>> scores;
  if (options_.IncludeScores) scores = std::span<const float>(scores_.data(), static_cast<size_t>(n));
  if (base::Error err = codec::EncodeFrame(packedIDs, packedScores, ids, scores)) {
    err_ = err;
    return false;
  }
  frame_->set_id_encoding(v1::ID_ENCODING_FIXED128);
  frame_->set_ordering(v1::EXACT);
  // The ordinal is the position of the frame's first result in the whole list: 10 candidates at 4
  // a frame give ordinals 0, 4 and 8, with counts 4, 4 and 2.
  frame_->set_result_ordinal(static_cast<uint64_t>(offset_));
  frame_->set_result_count(static_cast<uint32_t>(n));
  frame_->set_conservative_ordering_error(0);
  if (options_.IncludeScores) {
    frame_->set_score_encoding(v1::SCORE_ENCODING_FLOAT32);
    // Only the first n scores belong to this frame. In a shorter last frame, the rest of scores_
    // still holds values from the frame before.
    const auto [lo, hi] = std::minmax_element(scores_.begin(), scores_.begin() + n);
    frame_->mutable_score_range()->set_minimum(static_cast<double>(*lo));
    frame_->mutable_score_range()->set_maximum(static_cast<double>(*hi));
  } else {
    frame_->set_score_encoding(v1::SCORE_ENCODING_NONE);
    frame_->clear_score_range();
  }
  offset_ += n;
  valid_ = true;
  return true;
}

// Gives the current frame away at most once; a second call without another Next returns null.
// Fields are carried over one by one, so a field newly set in Next has to be added here too.
std::unique_ptr<v1::ResultFrame> FrameIterator::TakeFrame() {
  if (!valid_) return nullptr;
  auto out = std::make_unique<v1::ResultFrame>();
  out->set_id_encoding(frame_->id_encoding());
  out->set_score_encoding(frame_->score_encoding());
  out->set_result_ordinal(frame_->result_ordinal());
  out->set_ordering(frame_->ordering());
  if (frame_->has_score_range()) *out->mutable_score_range() = frame_->score_range();
  out->set_conservative_ordering_error(frame_->conservative_ordering_error());
  out->set_result_count(frame_->result_count());
  // Handed over, not copied; the next Next allocates again.
  out->set_packed_ids(std::move(*frame_->mutable_packed_ids()));
  out->set_packed_scores(std::move(*frame_->mutable_packed_scores()));
  // A moved-from string has an unspecified value. Emptying it and giving up its capacity lets the
  // capacity check in Next see that new buffers are needed.
  frame_->mutable_packed_ids()->clear();
  frame_->mutable_packed_ids()->shrink_to_fit();
  frame_->mutable_packed_scores()->clear();
  frame_->mutable_packed_scores()->shrink_to_fit();
  valid_ = false;
  return out;
}

// The pointer is only lent: the next call of Next overwrites the same message.
const v1::ResultFrame* FrameIterator::Frame() const { return valid_ ? frame_.get() : nullptr; }

// Writes the length as eight bytes, highest first, before the part; 258 ends in the bytes 1 and 2.
// Without it the parts "ab", "c" and "a", "bc" would hash alike.
void writeDigestPart(base::Sha256& h, std::string_view part) {
  const uint64_t n = part.size();
  char length[8];
  for (int i = 0; i < 8; i++) length[i] = static_cast<char>(n >> (56 - 8 * i));
  h.Update(std::string_view(length, 8));
  h.Update(part);
}

// The request's own generation and storage mode are left out of the encoding, so requests that
// differ only there share a digest. The generation argument is hashed as a separate part instead.
// The result is 64 hex digits.
base::Result<std::string> UnitPlanDigest(std::string_view generation, const v1::SearchRequest* request) {
  if (request == nullptr) {
    return base::Err(base::Errorf("%w: a plan digest needs the request it identifies", ErrInvalidRequest));
  }
  base::Result<std::string> encoded = publication::EncodeCanonicalWithout(
      *request, {v1::SearchRequest::kCatalogGenerationFieldNumber, v1::SearchRequest::kStorageModeFieldNumber});
  if (!encoded.has_value()) {
    return base::Err(base::Errorf("%w: encode the plan: %w", ErrIncompatibleConfiguration, encoded.error()));
  }
  base::Sha256 h;
  writeDigestPart(h, generation);
  writeDigestPart(h, *encoded);
  const base::Sha256Sum sum = h.Finish();
  return base::HexEncode(std::span<const uint8_t>(sum));
}

}  // namespace quorvantis::search
