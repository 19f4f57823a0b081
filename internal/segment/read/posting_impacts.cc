#include "internal/segment/read/posting_impacts.h"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "base/format.h"
#include "internal/segment/read/docvalues_cursor.h"
#include "internal/segment/read/posting_cursor.h"

namespace quorvantis::segment {
namespace {

// The order of TermPairs (and of a frontier): frequency descending, then
// length ascending. groupPostingsByPair searches TermPairs by it.
bool pairOrder(const PostingImpact& a, const PostingImpact& b) {
  return a.TermFrequency != b.TermFrequency ? a.TermFrequency > b.TermFrequency : a.FieldLength < b.FieldLength;
}

// Reduces pairs to the ones no other pair beats in both frequency and
// length, appended to out in frequency-descending order. Reorders pairs.
void appendFrontier(std::vector<PostingImpact>& pairs, std::vector<PostingImpact>* out) {
  std::sort(pairs.begin(), pairs.end(), pairOrder);
  uint64_t shortest = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;
  for (const PostingImpact& p : pairs) {
    if (p.FieldLength >= shortest) continue;  // a higher or equal frequency with a length as short was kept
    out->push_back(p);
    shortest = p.FieldLength;
  }
}

// The same for one block's pairs, without sorting them: frequencies are
// mostly small, so the shortest length of each small frequency is kept in a
// table and only the pairs of larger ones sorted (a sort per block was a
// tenth of working a long list out).
class blockFrontier {
 public:
  blockFrontier() { std::fill(std::begin(shortest_), std::end(shortest_), kNone); }
  // Adds the pairs of (frequencies[i], lengths[i]).
  void add(std::span<const uint32_t> frequencies, std::span<const uint32_t> lengths) {
    // Most postings have frequency 1: their minimum is kept in a register,
    // not through a slot of the table that each one would wait on.
    uint64_t one = shortest_[1];
    for (size_t i = 0; i < frequencies.size(); i++) {
      const uint32_t f = frequencies[i];
      const uint64_t l = lengths[i];
      if (f == 1) {
        one = std::min(one, l);
      } else if (f < kSmall) {
        shortest_[f] = std::min(shortest_[f], l);
      } else {
        large_.push_back(PostingImpact{f, lengths[i]});
      }
    }
    shortest_[1] = one;
  }
  // Appends the frontier of what was added since the last call, and
  // forgets it.
  void appendTo(std::vector<PostingImpact>* out) {
    const size_t first = out->size();
    if (!large_.empty()) appendFrontier(large_, out);
    uint64_t shortest = out->size() > first ? out->back().FieldLength : kNone;
    for (uint32_t f = kSmall; f-- > 0;) {
      const uint64_t s = shortest_[f];
      shortest_[f] = kNone;
      if (s >= shortest) continue;  // none of f, or beaten by a higher frequency
      out->push_back(PostingImpact{f, static_cast<uint32_t>(s)});
      shortest = s;
    }
    large_.clear();
  }

 private:
  static constexpr uint32_t kSmall = 32;
  static constexpr uint64_t kNone = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;  // above every length
  uint64_t shortest_[kSmall];
  std::vector<PostingImpact> large_;
};

// The distinct pairs of a list as its postings go by: a pair of a small
// frequency and a short length sets a bit of a 4 KiB table, with no hash and
// no branch on whether it was seen before; any other pair is kept aside and
// its kind gathered at the end (distinctPairs). Hashing every posting's pair
// was a fifth of working a long list out.
class pairCollector {
 public:
  void add(std::span<const uint32_t> frequencies, std::span<const uint32_t> lengths) {
    for (size_t i = 0; i < frequencies.size(); i++) {
      const uint32_t f = frequencies[i];
      const uint32_t l = lengths[i];
      if (f < kFrequencies && l < kLengths) {
        bits_[f * kWordsPerFrequency + l / 64] |= uint64_t{1} << (l % 64);
      } else {
        others_.push_back(PostingImpact{f, l});
      }
    }
  }
  // Every pair added, once, frequency descending, then length ascending.
  std::vector<PostingImpact> pairs() const {
    std::vector<PostingImpact> table;
    for (uint32_t f = kFrequencies; f-- > 0;) {
      for (uint32_t w = 0; w < kWordsPerFrequency; w++) {
        for (uint64_t bits = bits_[f * kWordsPerFrequency + w]; bits != 0; bits &= bits - 1) {
          table.push_back(PostingImpact{f, w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits))});
        }
      }
    }
    if (others_.empty()) return table;
    const std::vector<PostingImpact> others = distinctPairs(others_);
    std::vector<PostingImpact> out(table.size() + others.size());
    std::merge(table.begin(), table.end(), others.begin(), others.end(), out.begin(), pairOrder);
    return out;
  }

 private:
  static constexpr uint32_t kFrequencies = 32;
  static constexpr uint32_t kLengths = 1024;
  static constexpr uint32_t kWordsPerFrequency = kLengths / 64;
  uint64_t bits_[kFrequencies * kWordsPerFrequency] = {};
  std::vector<PostingImpact> others_;
};

// A pair packed into one word, and its slot in an open-addressing table of
// mask + 1 slots: how the list's few distinct pairs are found by hash.
uint64_t pairKey(const PostingImpact& p) { return uint64_t{p.TermFrequency} << 32 | p.FieldLength; }
size_t pairSlot(uint64_t key, size_t mask) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask; }

}  // namespace

size_t PostingImpacts::blockAtOrAfter(size_t from, uint32_t ordinal) const {
  return static_cast<size_t>(std::lower_bound(BlockEnds.begin() + static_cast<ptrdiff_t>(from), BlockEnds.end(),
                                              ordinal) -
                             BlockEnds.begin());
}

size_t PostingImpacts::blockOf(uint32_t ordinal) const {
  if (BlockEnds.empty() || ordinal > BlockEnds.back()) return BlockEnds.size();
  // The ordinal lies in span i: the block sought is at least the first that
  // reaches span i and at most the first that reaches span i + 1.
  const size_t i = spanOf(ordinal);
  const auto first = BlockEnds.begin() + BlockAt[i];
  const auto last = i + 1 < BlockAt.size() ? BlockEnds.begin() + BlockAt[i + 1] + 1 : BlockEnds.end();
  return static_cast<size_t>(std::lower_bound(first, std::min(last, BlockEnds.end()), ordinal) - BlockEnds.begin());
}

void indexBlocksByOrdinal(PostingImpacts& impacts) {
  impacts.BlockAt.clear();
  impacts.BlockShift = 0;
  if (impacts.BlockEnds.empty()) return;
  const uint32_t last = impacts.BlockEnds.back();
  // Spans of about a block's worth of ordinals: no more spans than blocks.
  while ((uint64_t{last} >> impacts.BlockShift) + 1 > impacts.BlockEnds.size()) impacts.BlockShift++;
  impacts.BlockAt.resize(impacts.spanOf(last) + 1);
  size_t b = 0;
  for (size_t i = 0; i < impacts.BlockAt.size(); i++) {
    const uint64_t start = uint64_t{i} << impacts.BlockShift;
    while (impacts.BlockEnds[b] < start) b++;  // the last block reaches every span's start
    impacts.BlockAt[i] = static_cast<uint32_t>(b);
  }
}

int64_t PostingImpacts::bytes() const {
  return static_cast<int64_t>(
      sizeof(*this) + (BlockEnds.size() + EntryBegins.size() + PostingEnds.size() + BlockAt.size()) * sizeof(uint32_t) +
      (Entries.size() + Term.size() + TermPairs.size() + Postings.size()) * sizeof(PostingImpact) +
      BlockMinIDs.size() * sizeof(codec::DocumentID));
}

// A long list holds few distinct pairs (a few hundred against up to
// millions of postings), so they are gathered in a small open-addressing
// set first and only those sorted: sorting the whole list was about a third
// of working its impacts out.
std::vector<PostingImpact> distinctPairs(std::span<const PostingImpact> postings) {
  constexpr uint64_t kEmpty = ~uint64_t{0};  // an empty slot; the pair that packs to it is kept aside
  std::vector<uint64_t> slots(64, kEmpty);
  size_t mask = slots.size() - 1;
  std::vector<PostingImpact> out;
  bool sawEmptyKey = false;
  uint64_t last = kEmpty;
  for (const PostingImpact& p : postings) {
    const uint64_t key = pairKey(p);
    if (key == kEmpty) {
      if (!sawEmptyKey) out.push_back(p);
      sawEmptyKey = true;
      continue;
    }
    if (key == last) continue;  // runs of one pair are common
    last = key;
    size_t s = pairSlot(key, mask);
    while (slots[s] != kEmpty && slots[s] != key) s = (s + 1) & mask;
    if (slots[s] == key) continue;
    slots[s] = key;
    out.push_back(p);
    if (out.size() * 2 > mask) {  // at most half full
      std::vector<uint64_t> old(mask * 2 + 2, kEmpty);
      old.swap(slots);
      mask = slots.size() - 1;
      for (const uint64_t k : old) {
        if (k == kEmpty) continue;
        size_t t = pairSlot(k, mask);
        while (slots[t] != kEmpty) t = (t + 1) & mask;
        slots[t] = k;
      }
    }
  }
  std::sort(out.begin(), out.end(), pairOrder);
  return out;
}

base::Error readColumns(const rowColumns& columns, std::span<const uint32_t> ordinals, std::span<uint32_t> lengths,
                        codec::DocumentID* minID) {
  const size_t rows = columns.ids.size();
  for (const uint32_t l : ordinals) {
    if (l == 0 || l > rows) return base::Errorf("segment: no doc values for ordinal %d", l);
  }
  const uint32_t* column = columns.lengths.data();
  for (size_t i = 0; i < ordinals.size(); i++) lengths[i] = column[ordinals[i] - 1];
  if (minID != nullptr && !ordinals.empty()) {
    *minID = columns.ids[ordinals.front() - 1];
    if (!columns.idsAscend) {
      for (const uint32_t l : ordinals) *minID = std::min(*minID, columns.ids[l - 1]);
    }
  }
  return {};
}

base::Error readRowLengths(DocValuesCursor& rows, std::span<const uint32_t> ordinals, size_t fieldOffset,
                           std::span<uint32_t> lengths, codec::DocumentID* minID) {
  for (size_t i = 0; i < ordinals.size(); i++) {
    const uint32_t l = ordinals[i];
    if (!rows.SeekGE(l) || rows.Ordinal() != l) {
      if (base::Error err = rows.Err()) return err;
      return base::Errorf("segment: no doc values for ordinal %d", l);
    }
    const std::span<const uint32_t> row = rows.FieldLengths();
    if (fieldOffset >= row.size()) {
      return base::Errorf("segment: doc-value row of ordinal %d has no field offset %d", l, fieldOffset);
    }
    lengths[i] = row[fieldOffset];
    const codec::DocumentID id = rows.PublicID();
    if (i == 0 || id < *minID) *minID = id;
  }
  return {};
}

base::Result<PostingImpacts> computePostingImpacts(PostingCursor& postings, DocValuesCursor& docValues,
                                                   size_t fieldOffset, const rowColumns* columns) {
  if (columns != nullptr && !columns->usable()) columns = nullptr;
  PostingImpacts out;
  out.EntryBegins.push_back(0);
  blockFrontier frontier;
  std::vector<uint32_t> lengths;  // of the current block's postings
  pairCollector distinct;
  // Each block's first ordinal, for the blocks' smallest IDs when IDs rise
  // with the ordinal: looked up after the walk, where they overlap, not one
  // cache miss per block that the next block's look-ups queue behind.
  std::vector<uint32_t> firstOrdinals;
  const bool idsRise = columns != nullptr && columns->idsAscend;
  // Block by block: a cursor's move to a posting is a call, a look at one
  // of its block's postings is not.
  for (bool more = postings.Next(); more;) {
    if (out.BlockEnds.empty()) out.Postings.reserve(postings.ExpectedPostings());
    const std::span<const uint32_t> ordinals = postings.BlockOrdinals();
    const std::span<const uint32_t> frequencies = postings.BlockFrequencies();
    const uint32_t blockEnd = postings.BlockEnd();
    out.BlockEnds.push_back(blockEnd);
    lengths.resize(ordinals.size());
    codec::DocumentID minID;
    if (columns != nullptr) {
      RETURN_IF_ERROR(readColumns(*columns, ordinals, lengths, idsRise ? nullptr : &minID));
      if (idsRise) firstOrdinals.push_back(ordinals.front());
    } else {
      RETURN_IF_ERROR(readRowLengths(docValues, ordinals, fieldOffset, lengths, &minID));
    }
    for (size_t i = 0; i < ordinals.size(); i++) out.Postings.push_back(PostingImpact{frequencies[i], lengths[i]});
    frontier.add(frequencies, lengths);
    distinct.add(frequencies, lengths);
    frontier.appendTo(&out.Entries);
    out.EntryBegins.push_back(static_cast<uint32_t>(out.Entries.size()));
    out.PostingEnds.push_back(static_cast<uint32_t>(out.Postings.size()));
    out.BlockMinIDs.push_back(minID);
    more = blockEnd < std::numeric_limits<uint32_t>::max() && postings.SeekGE(blockEnd + 1);
  }
  if (base::Error err = postings.Err()) return base::Err(err);
  if (idsRise) {
    for (size_t b = 0; b < firstOrdinals.size(); b++) out.BlockMinIDs[b] = columns->ids[firstOrdinals[b] - 1];
  }
  std::vector<PostingImpact> all(out.Entries);
  appendFrontier(all, &out.Term);
  out.TermPairs = distinct.pairs();
  indexBlocksByOrdinal(out);
  return out;
}

base::Result<PostingImpacts> summarizePostingBlocks(PostingCursor& postings) {
  PostingImpacts out;
  out.Partial = true;
  out.EntryBegins.push_back(0);
  uint64_t next = 1;
  while (next <= std::numeric_limits<uint32_t>::max() && postings.SeekGE(static_cast<uint32_t>(next))) {
    out.BlockEnds.push_back(postings.BlockEnd());
    out.PostingEnds.push_back(static_cast<uint32_t>(postings.BlockPositionEnd()));
    out.Entries.push_back(PostingImpact{postings.MaxTF(), postings.MinFieldLength()});
    out.EntryBegins.push_back(static_cast<uint32_t>(out.Entries.size()));
    next = uint64_t{postings.BlockEnd()} + 1;
  }
  if (base::Error err = postings.Err()) return base::Err(err);
  std::vector<PostingImpact> all(out.Entries);
  appendFrontier(all, &out.Term);
  indexBlocksByOrdinal(out);
  return out;
}

PostingImpacts withoutPostings(const PostingImpacts& impacts) {
  PostingImpacts out;
  out.BlockEnds = impacts.BlockEnds;
  out.EntryBegins = impacts.EntryBegins;
  out.Entries = impacts.Entries;
  out.Term = impacts.Term;
  out.TermPairs = impacts.TermPairs;
  out.PostingEnds = impacts.PostingEnds;
  out.BlockMinIDs = impacts.BlockMinIDs;
  out.BlockShift = impacts.BlockShift;
  out.BlockAt = impacts.BlockAt;
  out.Partial = true;
  return out;
}

int64_t leastImpactBytes(uint64_t postings, uint64_t blocks) {
  // A pair per posting, and per block its end, list position, entry
  // offset, smallest ID and one pair at least.
  return static_cast<int64_t>(
      sizeof(PostingImpacts) + postings * sizeof(PostingImpact) +
      blocks * (3 * sizeof(uint32_t) + sizeof(codec::DocumentID) + sizeof(PostingImpact)));
}

int64_t leastPartialImpactBytes(uint64_t blocks) {
  return static_cast<int64_t>(sizeof(PostingImpacts) +
                              blocks * (3 * sizeof(uint32_t) + sizeof(codec::DocumentID) + sizeof(PostingImpact)));
}

int64_t PostingsByPair::bytes() const {
  return static_cast<int64_t>(sizeof(*this) + (Begins.size() + Positions.size()) * sizeof(uint32_t));
}

PostingsByPair groupPostingsByPair(const PostingImpacts& impacts) {
  const std::vector<PostingImpact>& pairs = impacts.TermPairs;
  // Each posting's pair found through a small open-addressing table of the
  // list's few distinct pairs: a binary search of them per posting, its
  // branches unpredictable, was most of grouping a long list.
  size_t tableSize = 16;
  while (tableSize < pairs.size() * 2) tableSize *= 2;
  const size_t mask = tableSize - 1;
  constexpr uint32_t kFree = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> table(tableSize, kFree);  // indexes into pairs
  for (size_t i = 0; i < pairs.size(); i++) {
    size_t t = pairSlot(pairKey(pairs[i]), mask);
    while (table[t] != kFree) t = (t + 1) & mask;
    table[t] = static_cast<uint32_t>(i);
  }
  auto pairOf = [&](const PostingImpact& p) -> size_t {
    const uint64_t key = pairKey(p);
    for (size_t t = pairSlot(key, mask);; t = (t + 1) & mask) {
      if (table[t] == kFree) {
        // Not among the pairs: where the search of them would have put it.
        return static_cast<size_t>(std::lower_bound(pairs.begin(), pairs.end(), p, pairOrder) - pairs.begin());
      }
      if (pairKey(pairs[table[t]]) == key) return table[t];
    }
  };
  PostingsByPair out;
  out.Begins.assign(pairs.size() + 1, 0);
  std::vector<uint32_t> pairIndex(impacts.Postings.size());
  for (size_t p = 0; p < impacts.Postings.size(); p++) {
    pairIndex[p] = static_cast<uint32_t>(pairOf(impacts.Postings[p]));
    out.Begins[pairIndex[p] + 1]++;
  }
  for (size_t i = 0; i < pairs.size(); i++) out.Begins[i + 1] += out.Begins[i];
  out.Positions.resize(impacts.Postings.size());
  std::vector<uint32_t> next(out.Begins.begin(), out.Begins.end() - 1);
  for (size_t p = 0; p < pairIndex.size(); p++) out.Positions[next[pairIndex[p]]++] = static_cast<uint32_t>(p);
  return out;
}

int64_t PostingsByOrdinal::bytes() const { return static_cast<int64_t>(sizeof(*this) + Lines.size() * sizeof(line)); }

PostingsByOrdinal indexPostingsByOrdinal(std::span<const uint32_t> ordinals) {
  PostingsByOrdinal out;
  if (ordinals.empty()) return out;
  out.Lines.resize(ordinals.back() / PostingsByOrdinal::kSpan + 1);
  for (const uint32_t l : ordinals) {
    const uint32_t bit = l % PostingsByOrdinal::kSpan;
    out.Lines[l / PostingsByOrdinal::kSpan].bits[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  uint32_t before = 0;
  for (PostingsByOrdinal::line& ln : out.Lines) {
    ln.before = before;
    for (const uint64_t w : ln.bits) before += PostingsByOrdinal::ones(w);
  }
  return out;
}

}  // namespace quorvantis::segment
