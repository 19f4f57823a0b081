/*
 * Walks the postings of one term in ascending ordinal order over a snapshot of the store, one
 * decoded block at a time. Next is a seek to the current ordinal plus one, so SeekGE holds the
 * movement logic: it searches the current block first and reads further blocks when that one ends
 * too early. Movement is forward only. After a false result, the stored error tells a failure from
 * a plain end.
 */
#include "internal/segment/posting_cursor.h"

#include <algorithm>
#include <limits>

#include "internal/codec/keys.h"
#include "orbelkv/iterator.h"

namespace quorvantis::segment {

base::Result<PostingCursor> newPostingCursor(const base::Context& ctx, orbelkv::DB& db,
                                             orbelkv::ColumnFamily& postings, uint64_t termID) {
  if (termID == 0) return base::Err(base::NewError("segment: zero term id"));
  PostingCursor c;
  c.termID_ = termID;
  std::string upper;
  RETURN_IF_ERROR(codec::AppendPostingBlockKey(&c.lowerKey_, termID, 0));
  // The bounds span ordinals 0 to the largest uint32, both ends included, so a block keyed by the
  // largest ordinal is not cut off.
  RETURN_IF_ERROR(codec::AppendPostingBlockKey(&upper, termID, std::numeric_limits<uint32_t>::max()));
  ASSIGN_OR_RETURN(c.read_, snapshotRead::Begin(db));
  orbelkv::IteratorOptions o;
  o.Context = ctx;
  o.LowerBound = c.lowerKey_;
  o.UpperBound = std::move(upper);
  o.UpperInclusive = true;
  c.it_ = &c.read_.NewIterator(postings, o);
  return c;
}

base::Error PostingCursor::Close() {
  if (closed_) return {};
  closed_ = true;
  return read_.Close();
}

bool PostingCursor::Next() {
  if (!Valid()) return SeekGE(1);
  const uint32_t current = block_.Ordinals[index_];
  // Adding one would wrap to 0, which SeekGE reads as 1.
  if (current == std::numeric_limits<uint32_t>::max()) {
    valid_ = false;
    return false;
  }
  return SeekGE(current + 1);
}

bool PostingCursor::SeekGE(uint32_t target) {
  if (closed_ || err_) return false;
  if (target == 0) target = 1;
  const auto firstAtLeast = [this](size_t from, uint32_t t) {
    return static_cast<size_t>(std::lower_bound(block_.Ordinals.begin() + from, block_.Ordinals.end(), t) -
                               block_.Ordinals.begin());
  };
  // The target lies in or before the loaded block, so no read is needed. A target at or below the
  // current ordinal leaves the cursor in place. With ordinals 2, 5, 9 and the cursor on 2, a
  // target of 6 moves it to 9.
  if (valid_ && block_.LastOrdinal >= target) {
    if (block_.Ordinals[index_] < target) index_ = firstAtLeast(index_ + 1, target);
    return true;
  }
  valid_ = false;
  for (;;) {
    if (!started_) {
      it_->Seek(lowerKey_);
      started_ = true;
    } else {
      it_->Next();
    }
    if (!it_->Valid()) {
      // An empty error here means the term has no further blocks.
      err_ = it_->Err();
      return false;
    }
    auto key = codec::DecodePostingBlockKey(it_->Key());
    if (!key) {
      err_ = key.error();
      return false;
    }
    if (key->TermID != termID_) return false;
    if (base::Error err = codec::DecodeSegmentPostingsInto(&scratch_, it_->Value(), &block_); err) {
      err_ = err;
      return false;
    }
    ++decoded_;
    // Blocks that end before the target are passed one by one, each fully decoded, so a long jump
    // costs a read per block.
    if (block_.LastOrdinal < target) continue;
    index_ = firstAtLeast(0, target);
    valid_ = true;
    return true;
  }
}

}  // namespace quorvantis::segment
