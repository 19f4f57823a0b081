// Decoded doc-value blocks of one open segment, shared by all its cursors.
// A segment never changes once opened, so a block decoded once stands for
// every later snapshot: repeated lookups skip the store's seek, the checksum
// and the decoding. A cached block keeps each row's public ID and field
// lengths side by side, so that a candidate's lookup touches one place in
// memory. The cache is bounded by its budget of decoded bytes: blocks are
// admitted while they fit and then stay until the reader goes; blocks beyond
// the budget are read from the store every time. Nothing is evicted, so a
// block found here stays valid for the reader's life.
//
// Thread-safe: lookups share a lock, admissions take it alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "internal/codec/docvalues.h"

namespace quorvantis::segment {

// One block, row by row: public ID high and low (two words each), then the
// field lengths.
struct cachedDocValues {
  uint32_t FirstOrdinal = 0;
  uint32_t Rows = 0;
  uint32_t Width = 0;
  std::vector<uint32_t> Cells;

  explicit cachedDocValues(const codec::OrdinalDocValuesBlock& b);

  uint64_t lastOrdinal() const { return uint64_t{FirstOrdinal} + Rows - 1; }
  const uint32_t* row(size_t i) const { return Cells.data() + i * (4 + size_t{Width}); }
  codec::DocumentID publicID(size_t i) const {
    uint64_t words[2];
    std::memcpy(words, row(i), sizeof(words));
    return codec::DocumentID{words[0], words[1]};
  }
  std::span<const uint32_t> lengths(size_t i) const { return std::span<const uint32_t>(row(i) + 4, Width); }
  bool same(const codec::OrdinalDocValuesBlock& b) const;
};

class docValuesCache {
 public:
  // Decoded bytes a reader keeps at most.
  static constexpr int64_t kDefaultBudgetBytes = 32 << 20;

  explicit docValuesCache(int64_t budgetBytes) : budget_(budgetBytes) {}

  // The cached block that holds ordinal, or null.
  const cachedDocValues* find(uint32_t ordinal) const;
  // Keeps a copy of b if it fits the budget and overlaps no cached block;
  // returns the cached block (b's copy or an equal one already there), or
  // null when b was not kept.
  const cachedDocValues* admit(const codec::OrdinalDocValuesBlock& b);

  int64_t usedBytes() const;

 private:
  mutable std::shared_mutex mu_;
  // Ascending first ordinals and their blocks, which are disjoint: a
  // lookup is one binary search over a dense array.
  std::vector<uint32_t> firsts_;
  std::vector<std::unique_ptr<const cachedDocValues>> blocks_;
  const int64_t budget_;
  int64_t used_ = 0;
};

}  // namespace quorvantis::segment
