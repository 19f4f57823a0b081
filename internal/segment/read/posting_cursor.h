// A forward walk over one term's postings, block by block. Besides each
// posting's ordinal and frequency it shows the extent and extrema of the
// block it stands in, the inputs of block-max scoring: after SeekGE(t)
// returns true, every posting of the term from t to BlockEnd() lies in the
// current block, MaxTF() is the block's largest frequency and
// MinFieldLength() is at most the field length of every document in it.
//
// Blocks are decoded lazily, one at a time, into buffers the cursor reuses;
// there is no skipping by key, so every block a move passes over is read,
// decoded and counted by DecodedBlocks(). A term whose list the reader's
// cache holds is walked in memory with the same moves and counts.
//
// A cursor owns a snapshot transaction and an iterator of it until Close,
// both begun at its first read of the store (a query whose lists are all
// cached begins none); it is move-only and used by one thread at a time. After an error every
// move returns false and Err() reports it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/postings.h"
#include "internal/segment/snapshot_read.h"

namespace orbelkv {
class ColumnFamily;
class DB;
}  // namespace orbelkv

namespace quorvantis::segment {

struct cachedPostings;
class postingsCache;

class PostingCursor {
 public:
  PostingCursor(PostingCursor&&) noexcept;
  PostingCursor& operator=(PostingCursor&&) noexcept;
  ~PostingCursor();

  // Ends the cursor: closes the iterator, rolls the transaction back and
  // returns the rollback's result. A second call does nothing.
  base::Error Close();
  // The first error met, or none.
  const base::Error& Err() const { return err_; }
  // Moves to the next posting; the first call acts as SeekGE(1).
  bool Next();
  // The current ordinal; 0 when not valid.
  uint32_t Ordinal() const { return Valid() ? block_.Ordinals[index_] : 0; }
  // Moves to the first posting whose ordinal is at least target (0 counts
  // as 1). Never moves backwards: a target at or below the current ordinal
  // leaves the cursor where it is. A move within the current block is
  // inline: queries make several per candidate.
  bool SeekGE(uint32_t target) {
    if (valid_ && block_.LastOrdinal >= target) {
      if (block_.Ordinals[index_] < target) index_ = firstAtLeast(index_ + 1, target);
      return true;
    }
    return seekBeyondBlock(target);
  }
  // Positioned, with no error, and not closed (an error or Close clears
  // valid_).
  bool Valid() const { return valid_; }

  // Of the current posting or block; 0 when not valid.
  uint32_t Frequency() const { return Valid() ? block_.Frequencies[index_] : 0; }
  uint32_t BlockEnd() const { return Valid() ? block_.LastOrdinal : 0; }
  uint32_t MaxTF() const { return Valid() ? block_.MaxTF : 0; }
  uint32_t MinFieldLength() const { return Valid() ? block_.MinFieldLength : 0; }
  // The current posting's place in the term's list, counted from 0; 0 when
  // not valid.
  uint64_t Position() const { return Valid() ? blockBase_ + index_ : 0; }
  // The list position just past the current block's last posting; 0 when
  // not valid.
  uint64_t BlockPositionEnd() const { return Valid() ? blockBase_ + block_.Ordinals.size() : 0; }
  // The ordinal of the current block's posting at list position p, with
  // Position() <= p < BlockPositionEnd(); a walk that reads the postings'
  // impacts by position finds its next stop without moving.
  uint32_t OrdinalAt(uint64_t p) const { return block_.Ordinals[p - blockBase_]; }
  // The frequency of that posting, the same way.
  uint32_t FrequencyAt(uint64_t p) const { return block_.Frequencies[p - blockBase_]; }
  // The ordinals of the current block's postings from the current one on
  // (Position() to BlockPositionEnd()); empty when not valid.
  std::span<const uint32_t> BlockOrdinals() const {
    return Valid() ? std::span<const uint32_t>(block_.Ordinals).subspan(index_) : std::span<const uint32_t>();
  }
  // Their frequencies, the same way.
  std::span<const uint32_t> BlockFrequencies() const {
    return Valid() ? std::span<const uint32_t>(block_.Frequencies).subspan(index_) : std::span<const uint32_t>();
  }
  // Whether the cursor walks a list the reader's cache holds decoded: a
  // move to another block then reads and decodes nothing.
  bool Cached() const { return cached_ != nullptr; }
  // The ordinals of the cached list, by list position; empty when the
  // list is not cached (known from the first move on).
  std::span<const uint32_t> CachedOrdinals() const;
  // The list's length as the term's dictionary entry gives it (a hint: the
  // list read is what counts): a list read to be kept is then collected
  // into room made once, not grown, copied, as its blocks arrive.
  void ExpectPostings(uint64_t postings, uint64_t blocks) {
    expectedPostings_ = postings;
    expectedBlocks_ = blocks;
  }
  // The cached list's length, else that hint (0 when none was given).
  uint64_t ExpectedPostings() const;
  // Blocks decoded so far, whether valid or not.
  uint64_t DecodedBlocks() const { return decoded_; }

  // Lets moves over a list read from the store jump over whole blocks:
  // ends[b] is the last ordinal of the term's block b and postingEnds[b]
  // the count of its postings up to that block's end (a term's impacts hold
  // both). A move far ahead then reads only the block that holds its
  // target; the blocks it jumps over count in DecodedBlocks as a walk would
  // count them, so the figure does not depend on how the list is read. A
  // list small enough for the reader's cache is still walked whole, to be
  // kept. The spans must stay valid while the cursor moves; they are
  // ignored unless they are of one length, and a block that disagrees with
  // them fails the move.
  void UseBlockIndex(std::span<const uint32_t> ends, std::span<const uint32_t> postingEnds) {
    if (ends.size() != postingEnds.size()) return;
    indexEnds_ = ends;
    indexPostingEnds_ = postingEnds;
  }

 private:
  friend base::Result<PostingCursor> newPostingCursor(const base::Context& ctx, orbelkv::DB& db,
                                                      orbelkv::ColumnFamily& postings, uint64_t termID,
                                                      postingsCache* cache, const cachedPostings* cached);
  PostingCursor();

  // The first entry of the current block from `from` on whose ordinal is at
  // least target; the block's last ordinal must reach target. Moves are
  // mostly short: a few entries are tried one by one before a binary search.
  size_t firstAtLeast(size_t from, uint32_t target) const {
    const uint32_t* o = block_.Ordinals.data();
    const size_t n = block_.Ordinals.size();
    for (size_t end = std::min(n, from + 4); from < end; from++) {
      if (o[from] >= target) return from;
    }
    return firstAtLeastFar(from, target);
  }
  size_t firstAtLeastFar(size_t from, uint32_t target) const;
  // SeekGE past the current block (or from no block).
  bool seekBeyondBlock(uint32_t target);
  // Begins the transaction and opens the iterator over the term's keys;
  // false with err_ set when it cannot.
  bool openStore();
  // SeekGE over the cached list.
  bool seekCached(uint32_t target);
  // The walk passed the term's last block: hands a list collected from its
  // first block on to the cache.
  void endOfTerm();

  orbelkv::DB* db_ = nullptr;
  snapshotRead read_;  // begun at the first store read
  orbelkv::ColumnFamily* family_ = nullptr;
  base::Context ctx_;  // of the iterator, made at the first store read
  orbelkv::Iterator* it_ = nullptr;  // owned by read_; opened at the first store read
  uint64_t termID_ = 0;
  std::string lowerKey_;  // (term ID, block 0): where the first move seeks; set with it_
  postingsCache* cache_ = nullptr;             // the reader's; may be null
  const cachedPostings* cached_ = nullptr;     // the term's list in the cache, if given or found at the first move
  std::unique_ptr<cachedPostings> collecting_;  // the blocks read so far, for the cache
  size_t blockNo_ = 0;                         // the current block of cached_
  bool started_ = false;
  bool ended_ = false;  // the walk passed the term's last block
  bool valid_ = false;
  bool closed_ = false;
  base::Error err_;
  codec::PostingsScratch scratch_;
  codec::SegmentPostingsBlock block_;  // the block decoded last; views into scratch_
  size_t index_ = 0;
  uint64_t blockBase_ = 0;  // postings of the term before the current block
  uint64_t decoded_ = 0;
  // UseBlockIndex's, and the store block the cursor read last.
  std::span<const uint32_t> indexEnds_;
  std::span<const uint32_t> indexPostingEnds_;
  uint32_t storeBlock_ = 0;
  uint64_t expectedPostings_ = 0;
  uint64_t expectedBlocks_ = 0;
};

// A cursor over termID's posting blocks in postings, reading through cache
// when given; "segment: zero term id" for term 0. cached, when given, is
// the term's list found in cache already. The transaction begins at the
// first store read: when it cannot, that move fails and Err() holds the
// store's error.
base::Result<PostingCursor> newPostingCursor(const base::Context& ctx, orbelkv::DB& db,
                                             orbelkv::ColumnFamily& postings, uint64_t termID,
                                             postingsCache* cache = nullptr, const cachedPostings* cached = nullptr);

}  // namespace quorvantis::segment
