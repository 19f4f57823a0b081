// The per-posting pairs of a term whose impacts the reader does not keep
// whole (PostingImpacts::Partial): filled block by block, for the blocks a
// query's walk actually reads, from the postings of those blocks only and
// their field lengths and IDs (the reader's columns of the rows when it has
// them, else the doc-value rows). A long list of which a walk reads a few
// blocks then costs a few hundred look-ups, not one per posting of the list.
//
// One query's, used by one thread; the reader must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/codec/document_id.h"
#include "internal/segment/read/docvalues_cursor.h"
#include "internal/segment/read/posting_cursor.h"
#include "internal/segment/read/posting_impacts.h"

namespace quorvantis::segment {

class Reader;
struct termMemo;

class partialPostings {
 public:
  // impacts: what TermImpacts gave for termID at fieldOffset (its block
  // ends and list positions say where each block's postings stand).
  partialPostings(const Reader& reader, const base::Context& ctx, uint64_t termID, size_t fieldOffset,
                  const termMemo* memo, std::shared_ptr<const PostingImpacts> impacts);
  ~partialPostings();
  partialPostings(const partialPostings&) = delete;
  partialPostings& operator=(const partialPostings&) = delete;

  // The pair of the posting at list position p, its block filled first;
  // null past the list, or when the block could not be read (err()).
  const PostingImpact* at(uint64_t p) {
    if (p >= lastBegin_ && p < lastEnd_) return lastBlock_ + (p - lastBegin_);
    return atSlow(p);
  }
  // Block b's pairs in list order, filled first; empty when b could not
  // be read (err()).
  std::span<const PostingImpact> block(size_t b);
  // The smallest public ID of block b's documents; none when b could not
  // be read.
  std::optional<codec::DocumentID> minID(size_t b);
  // Blocks filled so far.
  uint64_t filledBlocks() const { return filled_; }
  // The first failure of a fill, or none.
  const base::Error& err() const { return err_; }

 private:
  const PostingImpact* atSlow(uint64_t p);
  base::Error fill(size_t b);
  // The postings of block b (ordinals and frequencies) into ordinals_ and
  // frequencies_.
  base::Error readBlock(size_t b);

  const Reader& reader_;
  const base::Context& ctx_;
  const uint64_t termID_;
  const size_t fieldOffset_;
  const termMemo* memo_;
  std::shared_ptr<const PostingImpacts> impacts_;
  // Per block, its slot (kUnfilled until filled); per slot, the block's
  // pairs and smallest public ID. A slot's pairs stay at their address
  // while more blocks are filled.
  static constexpr uint32_t kUnfilled = UINT32_MAX;
  std::vector<uint32_t> slots_;
  std::vector<std::vector<PostingImpact>> filledPairs_;
  std::vector<codec::DocumentID> minIDs_;
  // The block at() read last: its first list position, the one past its
  // last, and its pairs.
  uint64_t lastBegin_ = 1;
  uint64_t lastEnd_ = 0;
  const PostingImpact* lastBlock_ = nullptr;
  std::optional<PostingCursor> postings_;  // for a list the reader does not keep decoded
  std::optional<DocValuesCursor> rows_;
  uint32_t rowsAt_ = 0;  // the highest ordinal rows_ was sought to
  std::vector<uint32_t> ordinals_;
  std::vector<uint32_t> frequencies_;
  std::vector<uint32_t> lengths_;  // of the block filled last
  uint64_t filled_ = 0;
  base::Error err_;
};

}  // namespace quorvantis::segment
