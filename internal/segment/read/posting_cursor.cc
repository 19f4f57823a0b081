#include "internal/segment/read/posting_cursor.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "internal/codec/keys.h"
#include "internal/segment/read/postings_cache.h"
#include "orbelkv/iterator.h"

namespace quorvantis::segment {

base::Result<PostingCursor> newPostingCursor(const base::Context& ctx, orbelkv::DB& db,
                                             orbelkv::ColumnFamily& postings, uint64_t termID,
                                             postingsCache* cache, const cachedPostings* cached) {
  if (termID == 0) return base::Err(base::NewError("segment: zero term id"));
  PostingCursor c;
  c.termID_ = termID;
  c.cache_ = cache;
  c.cached_ = cached;
  c.db_ = &db;
  // The transaction begins and the iterator opens at the first read of the
  // store: a cursor over a cached list never needs either, and a segment
  // never changes, so a later snapshot reads the same blocks.
  c.family_ = &postings;
  c.ctx_ = ctx;
  return c;
}

bool PostingCursor::openStore() {
  std::string upper;
  base::Error err = codec::AppendPostingBlockKey(&lowerKey_, termID_, 0);
  if (!err) err = codec::AppendPostingBlockKey(&upper, termID_, std::numeric_limits<uint32_t>::max());
  if (err) {
    err_ = err;
    return false;
  }
  auto read = snapshotRead::Begin(*db_);
  if (!read) {
    err_ = read.error();
    return false;
  }
  read_ = std::move(*read);
  orbelkv::IteratorOptions o;
  o.Context = ctx_;
  o.LowerBound = lowerKey_;
  o.UpperBound = std::move(upper);
  o.UpperInclusive = true;
  // Queries walk the same posting lists again and again: keep what the
  // store reads.
  o.CacheAllReads = true;
  it_ = &read_.NewIterator(*family_, o);
  return true;
}

PostingCursor::PostingCursor() = default;
PostingCursor::PostingCursor(PostingCursor&&) noexcept = default;
PostingCursor& PostingCursor::operator=(PostingCursor&&) noexcept = default;
PostingCursor::~PostingCursor() = default;

base::Error PostingCursor::Close() {
  if (closed_) return {};
  closed_ = true;
  valid_ = false;
  collecting_.reset();
  return read_.Close();
}

std::span<const uint32_t> PostingCursor::CachedOrdinals() const {
  if (cached_ == nullptr) return {};
  return cached_->Ordinals;
}

bool PostingCursor::Next() {
  if (!Valid()) return SeekGE(1);
  const uint32_t current = block_.Ordinals[index_];
  if (current == std::numeric_limits<uint32_t>::max()) {
    valid_ = false;
    return false;
  }
  return SeekGE(current + 1);
}

size_t PostingCursor::firstAtLeastFar(size_t from, uint32_t target) const {
  return static_cast<size_t>(std::lower_bound(block_.Ordinals.begin() + static_cast<ptrdiff_t>(from),
                                              block_.Ordinals.end(), target) -
                             block_.Ordinals.begin());
}

uint64_t PostingCursor::ExpectedPostings() const {
  return cached_ != nullptr ? cached_->Ordinals.size() : expectedPostings_;
}

bool PostingCursor::seekBeyondBlock(uint32_t target) {
  if (closed_ || err_) return false;
  if (target == 0) target = 1;
  if (valid_ && block_.LastOrdinal >= target) {
    if (block_.Ordinals[index_] < target) index_ = firstAtLeast(index_ + 1, target);
    return true;
  }
  valid_ = false;
  if (ended_) return false;
  if (!started_ && cached_ == nullptr && cache_ != nullptr) {
    cached_ = cache_->find(termID_);
    // A list the cache would refuse is not collected (and may be jumped
    // through).
    const int64_t listBytes = static_cast<int64_t>(
        indexEnds_.size() * sizeof(cachedPostings::block) +
        (indexPostingEnds_.empty() ? 0 : uint64_t{indexPostingEnds_.back()}) * 2 * sizeof(uint32_t));
    if (cached_ == nullptr && listBytes <= cache_->listLimitBytes()) {
      collecting_ = std::make_unique<cachedPostings>();
      // Room for the list as its dictionary entry tells, within what the
      // cache would take.
      const uint64_t most = static_cast<uint64_t>(cache_->listLimitBytes()) / (2 * sizeof(uint32_t));
      collecting_->Ordinals.reserve(std::min(expectedPostings_, most));
      collecting_->Frequencies.reserve(std::min(expectedPostings_, most));
      collecting_->Blocks.reserve(std::min(expectedBlocks_, std::min(expectedPostings_, most)));
    }
  }
  if (cached_ != nullptr) return seekCached(target);
  if (it_ == nullptr && !openStore()) return false;
  // With a block index and nothing to collect: the block that reaches the
  // target, sought directly when a few blocks lie before it.
  constexpr size_t kJumpBlocks = 2;
  size_t jumpTo = 0;
  if (!indexEnds_.empty() && collecting_ == nullptr) {
    const size_t next = started_ ? size_t{storeBlock_} + 1 : 0;
    const size_t reached = static_cast<size_t>(
        std::lower_bound(indexEnds_.begin() + static_cast<ptrdiff_t>(std::min(next, indexEnds_.size())),
                         indexEnds_.end(), target) -
        indexEnds_.begin());
    if (reached == indexEnds_.size()) {
      // No block reaches the target: the walk's end, as a walk counts it.
      decoded_ += reached - std::min(next, reached);
      started_ = true;
      ended_ = true;
      return false;
    }
    if (reached > next + kJumpBlocks) {
      decoded_ += reached - next;  // passed over
      jumpTo = reached;
    }
  }
  for (;;) {
    if (jumpTo != 0) {
      std::string key;
      if (base::Error err = codec::AppendPostingBlockKey(&key, termID_, static_cast<uint32_t>(jumpTo)); err) {
        err_ = err;
        return false;
      }
      it_->Seek(key);
      started_ = true;
    } else if (!started_) {
      it_->Seek(lowerKey_);
      started_ = true;
    } else {
      it_->Next();
    }
    if (!it_->Valid()) {
      err_ = it_->Err();
      if (!err_ && jumpTo != 0) {
        err_ = base::Errorf("segment: posting block %d of term %d is missing", jumpTo, termID_);
      }
      if (!err_) endOfTerm();
      return false;
    }
    auto key = codec::DecodePostingBlockKey(it_->Key());
    if (!key) {
      err_ = key.error();
      return false;
    }
    if (key->TermID != termID_) {
      if (jumpTo != 0) {
        err_ = base::Errorf("segment: posting block %d of term %d is missing", jumpTo, termID_);
        return false;
      }
      endOfTerm();
      return false;
    }
    uint64_t before = decoded_ == 0 ? 0 : blockBase_ + block_.Ordinals.size();
    if (!indexEnds_.empty()) {
      const uint32_t b = key->BlockIndex;
      if (jumpTo != 0 && b != jumpTo) {
        err_ = base::Errorf("segment: posting block %d of term %d is missing", jumpTo, termID_);
        return false;
      }
      if (b >= indexEnds_.size()) {
        err_ = base::Errorf("segment: posting block %d of term %d disagrees with its block index", b, termID_);
        return false;
      }
      before = b == 0 ? 0 : indexPostingEnds_[b - 1];
    }
    if (base::Error err = codec::DecodeSegmentPostingsInto(&scratch_, it_->Value(), &block_); err) {
      err_ = err;
      return false;
    }
    if (!indexEnds_.empty() && block_.LastOrdinal != indexEnds_[key->BlockIndex]) {
      err_ = base::Errorf("segment: posting block %d of term %d disagrees with its block index", key->BlockIndex,
                          termID_);
      return false;
    }
    jumpTo = 0;
    storeBlock_ = key->BlockIndex;
    blockBase_ = before;
    ++decoded_;
    if (collecting_ != nullptr) {
      collecting_->append(block_);
      if (collecting_->bytes() > cache_->listLimitBytes()) collecting_.reset();
    }
    if (block_.LastOrdinal < target) continue;
    index_ = firstAtLeast(0, target);
    valid_ = true;
    return true;
  }
}

bool PostingCursor::seekCached(uint32_t target) {
  // The moves of a walk through the store: every block up to the first that
  // reaches the target is passed and counted.
  const std::vector<cachedPostings::block>& blocks = cached_->Blocks;
  const size_t from = started_ ? blockNo_ + 1 : 0;
  started_ = true;
  // Targets mostly lie a few blocks ahead: gallop from the current block,
  // then search the last stride.
  auto before = [target](const cachedPostings::block& b) { return b.LastOrdinal < target; };
  size_t lo = from;
  size_t hi = from;
  for (size_t stride = 1; hi < blocks.size() && before(blocks[hi]); stride *= 2) {
    lo = hi + 1;
    hi = std::min(blocks.size(), hi + stride);
  }
  const auto reached = std::partition_point(blocks.begin() + static_cast<ptrdiff_t>(lo),
                                            blocks.begin() + static_cast<ptrdiff_t>(hi), before);
  const size_t j = static_cast<size_t>(reached - blocks.begin());
  if (j == blocks.size()) {
    decoded_ += blocks.size() - from;
    ended_ = true;
    return false;
  }
  decoded_ += j - from + 1;
  blockNo_ = j;
  block_ = cached_->view(j);
  blockBase_ = blocks[j].Begin;
  if (block_.Ordinals.front() < target) {
    // The search for the target reads the block's lines one after the
    // other, each mostly not in the CPU's cache when the move comes from
    // far: asked for together first, their reads overlap.
    constexpr size_t kPerLine = 64 / sizeof(uint32_t);
    for (size_t i = kPerLine; i < block_.Ordinals.size(); i += kPerLine) __builtin_prefetch(&block_.Ordinals[i]);
  }
  index_ = firstAtLeast(0, target);
  valid_ = true;
  return true;
}

void PostingCursor::endOfTerm() {
  ended_ = true;
  if (collecting_ != nullptr) cache_->admit(termID_, std::move(collecting_));
}

}  // namespace quorvantis::segment
