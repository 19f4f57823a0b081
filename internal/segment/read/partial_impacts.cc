/*
 * Resolves a list position to its block and fills that block on first demand. atSlow and minID go
 * through block(), which calls fill; fill has readBlock load ordinals and frequencies into shared
 * buffers, then adds lengths and the smallest ID. The first failure stays in err_: blocks not yet
 * filled then come back empty, while filled ones still answer.
 */
#include "internal/segment/read/partial_impacts.h"

#include <algorithm>

#include "base/format.h"
#include "internal/segment/read/postings_cache.h"
#include "internal/segment/read/reader.h"

namespace quorvantis::segment {

// slots_ is sized from the member impacts_, because the parameter has been moved from; impacts_
// must stay declared before slots_. The context is held by reference and must outlive this object.
partialPostings::partialPostings(const Reader& reader, const base::Context& ctx, uint64_t termID,
                                 size_t fieldOffset, const termMemo* memo,
                                 std::shared_ptr<const PostingImpacts> impacts)
    : reader_(reader),
      ctx_(ctx),
      termID_(termID),
      fieldOffset_(fieldOffset),
      memo_(memo),
      impacts_(std::move(impacts)),
      slots_(impacts_->BlockEnds.size(), kUnfilled) {}

partialPostings::~partialPostings() {
  // Reads only: what closing reports changes nothing already read.
  if (postings_) (void)postings_->Close();
  if (rows_) (void)rows_->Close();
}

const PostingImpact* partialPostings::atSlow(uint64_t p) {
  const std::vector<uint32_t>& ends = impacts_->PostingEnds;
  // Ends are exclusive, hence upper_bound: with ends {128, 200}, position 127 falls in block 0,
  // 128 in block 1, and 200 in none.
  const size_t b = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), p) - ends.begin());
  if (b >= ends.size()) return nullptr;
  const std::span<const PostingImpact> pairs = block(b);
  if (pairs.empty()) return nullptr;
  lastBegin_ = impacts_->postingBegin(b);
  lastEnd_ = ends[b];
  // Remembered for at(), which answers further positions of this block inline.
  lastBlock_ = pairs.data();
  return lastBlock_ + (p - lastBegin_);
}

std::span<const PostingImpact> partialPostings::block(size_t b) {
  if (b >= slots_.size()) return {};
  if (slots_[b] == kUnfilled) {
    if (err_) return {};
    if (base::Error err = fill(b); err) {
      err_ = err;
      return {};
    }
  }
  return filledPairs_[slots_[b]];
}

std::optional<codec::DocumentID> partialPostings::minID(size_t b) {
  if (block(b).empty()) return std::nullopt;
  return minIDs_[slots_[b]];
}

base::Error partialPostings::readBlock(size_t b) {
  const PostingImpacts& im = *impacts_;
  // Ordinals start at 1. If the previous block ends at 40 this gives 41, and the seek lands on the
  // first posting at or after it.
  const uint32_t firstOrdinal = b == 0 ? 1 : im.BlockEnds[b - 1] + 1;
  ordinals_.clear();
  frequencies_.clear();
  const cachedPostings* list = reader_.postingLists().find(termID_);
  if (list != nullptr && b < list->Blocks.size()) {
    const codec::SegmentPostingsBlock v = list->view(b);
    ordinals_.assign(v.Ordinals.begin(), v.Ordinals.end());
    frequencies_.assign(v.Frequencies.begin(), v.Frequencies.end());
    return {};
  }
  // From the store: a cursor that jumps to the block (a block behind the
  // cursor takes a new one).
  if (postings_ && (!postings_->Valid() || postings_->Ordinal() > firstOrdinal)) {
    (void)postings_->Close();
    postings_.reset();
  }
  if (!postings_) {
    ASSIGN_OR_RETURN(PostingCursor c, reader_.NewPostingCursor(ctx_, termID_, memo_));
    postings_.emplace(std::move(c));
    // The spans point into impacts_, which is declared earlier and so outlives the cursor.
    postings_->UseBlockIndex(im.BlockEnds, im.PostingEnds);
  }
  PostingCursor& c = *postings_;
  if (!c.SeekGE(firstOrdinal)) {
    if (base::Error err = c.Err()) return err;
    return base::Errorf("segment: posting block %d of term %d is missing", b, termID_);
  }
  // The seek must stand on the block's first posting, or the positions would be off.
  if (c.Position() != im.postingBegin(b) || c.BlockEnd() != im.BlockEnds[b]) {
    return base::Errorf("segment: posting block %d of term %d disagrees with its impacts", b, termID_);
  }
  const uint64_t end = c.BlockPositionEnd();
  for (uint64_t p = c.Position(); p < end; p++) {
    ordinals_.push_back(c.OrdinalAt(p));
  }
  // The frequencies by moving within the block: the cursor stands on each.
  for (const uint32_t l : ordinals_) {
    // Ordinals ascend, so the cursor never leaves the block and ends on its last posting, ready
    // for a later block.
    c.SeekGE(l);
    frequencies_.push_back(c.Frequency());
  }
  return {};
}

base::Error partialPostings::fill(size_t b) {
  const PostingImpacts& im = *impacts_;
  RETURN_IF_ERROR(readBlock(b));
  // Also covers a cached list, which readBlock copies without checking.
  if (ordinals_.size() != im.PostingEnds[b] - im.postingBegin(b) ||
      (!ordinals_.empty() && ordinals_.back() != im.BlockEnds[b])) {
    return base::Errorf("segment: posting block %d of term %d disagrees with its impacts", b, termID_);
  }
  codec::DocumentID minID;
  lengths_.resize(ordinals_.size());
  if (const rowColumns columns = reader_.columns(ctx_, fieldOffset_); columns.usable()) {
    // From the reader's columns of the rows: no row read.
    RETURN_IF_ERROR(readColumns(columns, ordinals_, lengths_, &minID));
  } else {
    // The row cursor is reused only for ordinals beyond those it has reached: with rowsAt_ at 90,
    // a block starting at 91 keeps it and one starting at 41 opens a new one.
    if (rows_ && (ordinals_.empty() || ordinals_.front() <= rowsAt_)) {
      (void)rows_->Close();
      rows_.reset();
    }
    if (!rows_) {
      ASSIGN_OR_RETURN(DocValuesCursor d, reader_.NewDocValuesCursor(ctx_));
      rows_.emplace(std::move(d));
      rowsAt_ = 0;
    }
    if (!ordinals_.empty()) rowsAt_ = ordinals_.back();
    RETURN_IF_ERROR(readRowLengths(*rows_, ordinals_, fieldOffset_, lengths_, &minID));
  }
  std::vector<PostingImpact> pairs;
  pairs.reserve(ordinals_.size());
  for (size_t i = 0; i < ordinals_.size(); i++) pairs.push_back(PostingImpact{frequencies_[i], lengths_[i]});
  // Set only after every step that can fail, so a failed block stays unfilled. Slots follow fill
  // order: filling block 5, then 2, gives them slots 0 and 1.
  slots_[b] = static_cast<uint32_t>(filledPairs_.size());
  filledPairs_.push_back(std::move(pairs));
  minIDs_.push_back(minID);
  filled_++;
  return {};
}

}  // namespace quorvantis::segment
