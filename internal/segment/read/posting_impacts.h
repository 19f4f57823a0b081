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

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/document_id.h"
#include "internal/segment/read/sharded_map.h"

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

// A term's impacts as the cache keeps them, with the field offset they
// were computed for. Entries are shared: the cache drops its reference when
// it evicts one, and whoever still holds it (a query's walk, through the
// impacts TermImpacts hands out, which share the entry's ownership) keeps
// it, its grouping and its index whole until done. Its postings grouped by
// pair are added on the first ask (postingImpactsCache::byPair) when they
// fit the budget.
struct keptImpacts {
  uint64_t termID = 0;
  size_t fieldOffset = 0;
  std::shared_ptr<const PostingImpacts> impacts;
  mutable std::atomic<const PostingsByPair*> byPair{nullptr};
  mutable std::atomic<bool> byPairRefused{false};
  mutable std::unique_ptr<const PostingsByPair> byPairOwned;  // written once, under the cache's lock
  // The same for the list's index by ordinal (postingImpactsCache::byOrdinal).
  mutable std::atomic<const PostingsByOrdinal*> byOrdinal{nullptr};
  mutable std::atomic<bool> byOrdinalRefused{false};
  mutable std::unique_ptr<const PostingsByOrdinal> byOrdinalOwned;
  // How often asked, within kMaxUses, less the times the cache's hand
  // passed it since (a find adds one, the hand takes one and evicts an
  // entry it finds at none).
  static constexpr uint8_t kMaxUses = 7;
  mutable std::atomic<uint8_t> uses{0};
  // What the entry is worth, greedy-dual: the cache's level when it was
  // kept or last found plus what working it out again costs (its bytes,
  // as many as its postings make). The level rises to the worth of each
  // entry evicted; an unused entry is evicted only for one worth as much
  // (postingImpactsCache).
  mutable std::atomic<int64_t> keptUntil{0};
  // Under the cache's lock: what the entry counts against the budget, and
  // whether the cache still holds it.
  mutable int64_t bytes = 0;
  mutable bool resident = false;
};

// A term's partial impacts as the cache keeps them, and how often they were
// served since they were kept, so that a term asked often enough is worked
// out whole again (Reader::TermImpacts).
struct keptPartialImpacts {
  uint64_t termID = 0;
  size_t fieldOffset = 0;
  std::shared_ptr<const PostingImpacts> impacts;
  // Asked since the cache's hand last passed (keptImpacts::uses, within
  // one).
  static constexpr uint8_t kMaxUses = 1;
  mutable std::atomic<uint8_t> uses{0};
  mutable std::atomic<uint32_t> served{0};
  int64_t bytes = 0;
};

// The kept impacts of one reader, within its budget; beside them, within a
// quarter of the budget of their own, partial impacts (a long list's take
// about a twentieth of its whole ones). Whole impacts make room by evicting
// the least often and recently asked (a clock: each find counts a use of
// its entry, the hand takes one use from each entry it passes and evicts
// the first it finds unused, or, when it passed a few hundred, the least
// used of them; a new entry goes where the hand comes last),
// so the terms of recent queries stay kept whatever order they arrived in;
// partial ones the same way, counting one use at most. Keeping whole
// impacts weighs what they cost to work out again (a walk of the whole
// list, a field length per posting), as a greedy-dual cache does: each
// entry's worth (keptImpacts::keptUntil) is the cache's level when it was
// kept or last found plus its own cost; an unused entry is evicted only to
// make room for one worth as much (its cost on the level now), or when the
// hand passed a few hundred entries and it is the least used and least
// worth of them; and each eviction raises the level to the victim's
// worth. Entries of one size go as the plain clock has them go; a long
// list's impacts, asked again now and then, are not traded for many cheap
// terms asked once, which go first, until the level reaches them. A term of
// partialFromBlocks blocks or more whose whole impacts are evicted keeps
// them partial (no per-posting pairs), so that a later query walks its
// blocks without working them out whole again. Thread-safe; finds share the
// lock and only count.
class postingImpactsCache {
 public:
  static constexpr int64_t kDefaultBudgetBytes = 64 << 20;

  explicit postingImpactsCache(int64_t budgetBytes, uint32_t partialFromBlocks = ~0u)
      : budget_(budgetBytes), partialBudget_(budgetBytes / 4), partialFromBlocks_(partialFromBlocks) {}

  // The kept entry, or null.
  std::shared_ptr<const keptImpacts> find(uint64_t termID, size_t fieldOffset) const;
  // How often a term's kept partial impacts serve it before its whole
  // impacts of bytes are worked out again: once for a term that takes a
  // small share of the budget, up to 1 + kBudgetShares times for one that
  // takes it all. Working them out costs about what they hold, and evicts
  // as much: a term that would push out a large share of what recent
  // queries asked for must be asked that much more often first (meanwhile
  // its partial impacts serve it exactly).
  static constexpr uint32_t kBudgetShares = 8;
  uint32_t servesBeforeWhole(int64_t bytes) const {
    if (budget_ <= 0 || bytes >= budget_) return 1 + kBudgetShares;
    return 1 + static_cast<uint32_t>(kBudgetShares * bytes / budget_);
  }
  // Whether whole impacts of bytes would fit now by evicting only entries
  // used at most uses times (keptImpacts::uses): a term worked out again
  // must not push out terms that queries ask for more often.
  bool fitsBeside(int64_t bytes, uint32_t uses) const;
  // Whether whole or partial impacts of bytes can be kept (by evicting
  // others when need be).
  bool fits(int64_t bytes) const { return bytes <= budget_; }
  bool partialFits(int64_t bytes) const { return bytes <= partialBudget_; }
  // The kept partial impacts, or null.
  std::shared_ptr<const keptPartialImpacts> findPartial(uint64_t termID, size_t fieldOffset) const;
  // Keeps partial impacts unless the term has some already or they exceed
  // the partial budget; the term's kept ones, else impacts.
  std::shared_ptr<const PostingImpacts> admitPartial(uint64_t termID, size_t fieldOffset,
                                                     std::shared_ptr<const PostingImpacts> impacts);
  // Keeps impacts unless the term has some already or they exceed the
  // budget, evicting what it must (the term's partial impacts go); the
  // entry kept for the term (this one or an earlier one), or null.
  // uses: how often the term was asked before (served partial), which
  // the entry starts with.
  std::shared_ptr<const keptImpacts> admit(uint64_t termID, size_t fieldOffset,
                                           std::shared_ptr<const PostingImpacts> impacts, uint32_t uses = 0);
  // kept's postings grouped by pair: grouped at the first ask and kept
  // with the impacts when the entry with them fits the budget (others are
  // evicted for them); null when they do not (asked again, still null) or
  // kept was evicted. Threads that ask at once may each group them; one
  // grouping is kept. Valid while kept is held.
  const PostingsByPair* byPair(const keptImpacts& kept);
  // kept's list indexed by ordinal (ordinals: the list's, by position), the
  // same way: kept for a list long enough that the index costs at most
  // twice its pairs (kept.impacts->Postings), and only while it fits;
  // null otherwise.
  const PostingsByOrdinal* byOrdinal(const keptImpacts& kept, std::span<const uint32_t> ordinals);

  // What the kept entries count against the budgets.
  int64_t usedBytes() const;
  int64_t partialUsedBytes() const;
  // Whole entries evicted so far.
  int64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

 private:
  struct key {
    uint64_t termID;
    size_t fieldOffset;
    friend bool operator==(const key&, const key&) = default;
  };
  struct keyHash {
    size_t operator()(const key& k) const { return std::hash<uint64_t>()(k.termID * 31 + k.fieldOffset); }
  };
  // Under mu_: evicts whole entries (never except) until bytes more fit,
  // into evicted (released by the caller outside the lock); false when they
  // cannot fit.
  bool makeRoom(int64_t bytes, const keptImpacts* except, std::vector<std::shared_ptr<const keptImpacts>>& evicted);
  // Outside mu_: keeps the evicted long lists' impacts partial.
  void keepEvictedPartial(std::vector<std::shared_ptr<const keptImpacts>>& evicted);
  // Keeps made, one of an entry's extras (its pointer kept, its refusal
  // refused, its owner owned), while the entry with it fits the budget:
  // the one kept already when another thread kept one first; null, and
  // refused for good, when it does not fit; null when kept was evicted.
  template <class T>
  const T* keepBeside(const keptImpacts& entry, std::atomic<const T*>& kept, std::atomic<bool>& refused,
                      std::unique_ptr<const T>& owned, std::unique_ptr<const T> made);

  mutable std::shared_mutex mu_;
  shardedMap<key, std::shared_ptr<const keptImpacts>, keyHash> kept_;
  shardedMap<key, std::shared_ptr<const keptPartialImpacts>, keyHash> partial_;
  // The clocks' faces: every kept entry once, in the order the hand meets
  // them. Lists, so that putting an entry in or taking one out moves no
  // other: a vector's insert and erase moved every entry behind it (tens of
  // thousands once a reader keeps that many terms) for each one evicted.
  std::list<std::shared_ptr<const keptImpacts>> ring_;
  std::list<std::shared_ptr<const keptPartialImpacts>> partialRing_;
  std::list<std::shared_ptr<const keptImpacts>>::iterator hand_ = ring_.end();
  std::list<std::shared_ptr<const keptPartialImpacts>>::iterator partialHand_ = partialRing_.end();
  const int64_t budget_;
  const int64_t partialBudget_;
  const uint32_t partialFromBlocks_;
  int64_t used_ = 0;
  int64_t partialUsed_ = 0;
  // The greedy-dual level of whole entries (keptImpacts::keptUntil);
  // written under mu_'s exclusive hold.
  int64_t level_ = 0;
  std::atomic<int64_t> evictions_{0};
};

}  // namespace quorvantis::segment
