// The impacts of a term's postings: for each posting block (and for the
// whole list) the (term frequency, field length) pairs that no other posting
// of the block beats in both, i.e. has a frequency at least as high and a
// field length at most as low. Any score that grows with the frequency and
// shrinks with the field length is largest, over the block, at one of these
// pairs: a much tighter block bound than pairing the block's largest
// frequency with its smallest field length, which usually come from
// different postings.
//
// Field lengths live in the doc values, not in the posting blocks, so the
// impacts of a term cost one doc-value lookup per posting; they keep every
// posting's frequency and field length too, side by side, and, read from
// the same rows, the smallest public ID of each block: a block whose best
// score only ties the worst retained result cannot displace it when every
// ID in the block ranks after that result's. The reader
// computes them on first use and keeps them within its budget
// (postingImpactsCache); they are content of the immutable segment, so a
// kept copy and a freshly computed one are equal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/document_id.h"

namespace quorvantis::segment {

class PostingCursor;
class DocValuesCursor;
struct keptImpacts;

struct PostingImpact {
  uint32_t TermFrequency = 0;
  uint32_t FieldLength = 0;
  friend bool operator==(const PostingImpact&, const PostingImpact&) = default;
};

struct PostingImpacts {
  // The last ordinal of each block, ascending: block b holds the term's
  // postings with ordinals above BlockEnds[b-1] and up to BlockEnds[b].
  std::vector<uint32_t> BlockEnds;
  // Block b's pairs are Entries[EntryBegins[b], EntryBegins[b+1]); one more
  // offset than blocks.
  std::vector<uint32_t> EntryBegins;
  // Per block, frequency descending and field length strictly descending.
  std::vector<PostingImpact> Entries;
  // The pairs of the whole list, in the same order.
  std::vector<PostingImpact> Term;
  // Every distinct pair of the whole list, frequency descending, then
  // field length ascending: the exact best contribution of the list is the
  // best over these (a rounded score need not fall as a pair is beaten, so
  // the frontier alone bounds it only with a margin).
  std::vector<PostingImpact> TermPairs;
  // Per block, the list position (PostingCursor::Position) just past its
  // last posting: block b's postings are Postings[PostingEnds[b-1],
  // PostingEnds[b]) (from 0 for block 0).
  std::vector<uint32_t> PostingEnds;
  // Per block, the smallest public ID of its postings' documents.
  std::vector<codec::DocumentID> BlockMinIDs;
  // Every posting's frequency and field length, in list order
  // (PostingCursor::Position): a scorer reads both from one place instead
  // of the posting block and a doc-value row.
  std::vector<PostingImpact> Postings;
  // Per span of 2^BlockShift ordinals (about one block's worth), the
  // first block that reaches the span's first ordinal: blockOf searches a
  // few block ends from there, not all of them.
  uint32_t BlockShift = 0;
  std::vector<uint32_t> BlockAt;
  // Partial: Postings is empty (the pairs of a block are read when a walk
  // needs them, partialPostings), and so are TermPairs and BlockMinIDs
  // when they were never worked out; Entries may then hold per block only
  // its largest frequency beside its smallest field length (from
  // different postings, but beaten by none in both, which is what a
  // bound needs), and Term their frontier. What a reader serves for a term
  // whose impacts it cannot keep whole.
  bool Partial = false;
  // The cache entry that keeps these very impacts, set before the entry is
  // published; null for impacts the cache does not keep. A copy starts
  // with none (it is not what the entry keeps). Valid while these impacts
  // are held as Reader::TermImpacts handed them out (they share the
  // entry's ownership), so that a walk reaches the entry's grouping and
  // index without finding it in the cache again.
  struct entryLink {
    const keptImpacts* entry = nullptr;
    entryLink() = default;
    entryLink(const entryLink&) {}
    entryLink& operator=(const entryLink&) { return *this; }
  };
  mutable entryLink KeptBy;

  // The postings of the list.
  uint32_t count() const { return PostingEnds.empty() ? 0 : PostingEnds.back(); }

  // The block holding the postings from ordinal on, at or after block
  // from; BlockEnds.size() when no block reaches ordinal.
  size_t blockAtOrAfter(size_t from, uint32_t ordinal) const;
  // blockAtOrAfter(0, ordinal) through BlockAt: one look into BlockAt and,
  // mostly, one cache line of BlockEnds, where a search of every block
  // end takes a dozen cache misses in a long list.
  size_t blockOf(uint32_t ordinal) const;
  // The span of BlockAt that ordinal falls in (past BlockAt's end for an
  // ordinal past the last block); BlockShift reaches 32 for a block ending
  // at 2^31 or later.
  size_t spanOf(uint32_t ordinal) const { return static_cast<size_t>(uint64_t{ordinal} >> BlockShift); }
  std::span<const PostingImpact> block(size_t b) const {
    return std::span<const PostingImpact>(Entries).subspan(EntryBegins[b], EntryBegins[b + 1] - EntryBegins[b]);
  }
  // The list position of block b's first posting.
  uint32_t postingBegin(size_t b) const { return b == 0 ? 0 : PostingEnds[b - 1]; }
  int64_t bytes() const;
};

// What a computation of impacts may read in place of the doc-value rows
// (Reader::publicIDs and Reader::fieldLengths), ordinal l at [l - 1]: a
// look into a column per posting, where a row costs a search of the cached
// blocks.
struct rowColumns {
  std::span<const codec::DocumentID> ids;
  bool idsAscend = false;  // ids rise with the ordinal: a block's first posting has its smallest
  std::span<const uint32_t> lengths;  // at the field offset worked out; as many as ids
  // Whether there are columns to read (else the caller reads the rows).
  bool usable() const { return !lengths.empty() && lengths.size() == ids.size(); }
};

// The field lengths of one block's ordinals (ascending) from columns into
// lengths, one each, in a loop of nothing else: the postings of a sparse
// list each read another cache line of the column, and these reads then
// overlap instead of waiting in turn. With minID, also the block's smallest
// public ID (its first ordinal's when IDs rise). Errors: "segment: no doc
// values for ordinal %d" for an ordinal the columns lack.
base::Error readColumns(const rowColumns& columns, std::span<const uint32_t> ordinals, std::span<uint32_t> lengths,
                        codec::DocumentID* minID);
// The same from the doc-value rows, through rows (sought forward to each
// ordinal, so ordinals must lie past where it stands), with the block's
// smallest public ID in *minID. Errors: rows's errors unchanged, "segment:
// no doc values for ordinal %d", "segment: doc-value row of ordinal %d has
// no field offset %d".
base::Error readRowLengths(DocValuesCursor& rows, std::span<const uint32_t> ordinals, size_t fieldOffset,
                           std::span<uint32_t> lengths, codec::DocumentID* minID);

// Walks postings from its start to its end and looks every posting's field
// length (and public ID) up at fieldOffset of its doc-value row, or in
// columns when given and usable (docValues is then not read). Errors: the cursors'
// errors unchanged, "segment: no doc values for ordinal %d", "segment:
// doc-value row of ordinal %d has no field offset %d".
base::Result<PostingImpacts> computePostingImpacts(PostingCursor& postings, DocValuesCursor& docValues,
                                                   size_t fieldOffset, const rowColumns* columns = nullptr);

// Fills impacts' BlockShift and BlockAt from its BlockEnds.
void indexBlocksByOrdinal(PostingImpacts& impacts);

// Partial impacts from the postings' block headers alone (each block's
// largest frequency and smallest field length): one walk over the
// list's blocks and no doc-value row. Errors: the cursor's.
base::Result<PostingImpacts> summarizePostingBlocks(PostingCursor& postings);

// impacts without their per-posting pairs: partial, the rest kept.
PostingImpacts withoutPostings(const PostingImpacts& impacts);

// The least a term's whole impacts take, for a list of postings in
// blocks: what a reader weighs before working them out.
int64_t leastImpactBytes(uint64_t postings, uint64_t blocks);
// The same for partial impacts of blocks (withoutPostings).
int64_t leastPartialImpactBytes(uint64_t blocks);

// A term's postings grouped by their (frequency, field length) pair, so
// that a walk by contribution reads the postings of the pairs that can
// matter and none of the others: the list positions of
// TermPairs[i]'s postings are Positions[Begins[i]] to
// Positions[Begins[i+1] - 1], ascending.
struct PostingsByPair {
  std::vector<uint32_t> Begins;  // one more than TermPairs
  std::vector<uint32_t> Positions;  // one per posting
  int64_t bytes() const;
};

// Groups the postings of impacts by pair (one counting pass).
PostingsByPair groupPostingsByPair(const PostingImpacts& impacts);

// Where each ordinal's posting stands in a term's list, for look-ups into a
// long list: per span of kSpan ordinals one cache line holds the count of
// the list's postings before the span and a bit per ordinal of it, so that
// a look-up reads that line and then the posting's pair, where a search of
// the list's block ends and ordinals reads several lines one after the
// other.
struct PostingsByOrdinal {
  static constexpr uint32_t kWords = 7;
  static constexpr uint32_t kSpan = 64 * kWords;
  struct alignas(64) line {
    uint32_t before = 0;  // postings of the list in the spans before
    uint64_t bits[kWords] = {};
  };
  std::vector<line> Lines;

  // The list position of ordinal l's posting; none when the list lacks l.
  std::optional<uint32_t> positionOf(uint32_t l) const {
    const size_t i = l / kSpan;
    if (i >= Lines.size()) return std::nullopt;
    const line& ln = Lines[i];
    const uint32_t bit = l % kSpan;
    const uint32_t w = bit / 64;
    const uint64_t word = ln.bits[w];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if ((word & mask) == 0) return std::nullopt;
    uint32_t at = ln.before + ones(word & (mask - 1));
    for (uint32_t k = 0; k < w; k++) at += ones(ln.bits[k]);
    return at;
  }
  // The set bits of x, inline: __builtin_popcountll is a library call on a
  // target without the instruction, up to eight per look-up.
  static uint32_t ones(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555;
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return static_cast<uint32_t>((x * 0x0101010101010101) >> 56);
  }
  // The line positionOf(l) reads, to ask for it ahead; null past the list.
  const line* lineOf(uint32_t l) const { return l / kSpan < Lines.size() ? &Lines[l / kSpan] : nullptr; }
  int64_t bytes() const;
};

// The distinct pairs of postings, frequency descending, then length
// ascending (the order of PostingImpacts::TermPairs).
std::vector<PostingImpact> distinctPairs(std::span<const PostingImpact> postings);

// The index of a list whose ordinals (by list position) rise strictly.
PostingsByOrdinal indexPostingsByOrdinal(std::span<const uint32_t> ordinals);

}  // namespace quorvantis::segment
