// Decoded doc-value blocks of one open segment, shared by all its cursors.
// A segment never changes once opened, so a block decoded once stands for
// every later snapshot: repeated lookups skip the store's seek, the checksum
// and the decoding. The cache is bounded by its budget of decoded bytes:
// blocks are admitted while they fit and then stay until the reader goes;
// blocks beyond the budget are read from the store every time. Nothing is
// evicted, so a block found here stays valid for the reader's life.
//
// Thread-safe: lookups share a lock, admissions take it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "internal/codec/docvalues.h"

namespace quorvantis::segment {

class docValuesCache {
 public:
  // Decoded bytes a reader keeps at most.
  static constexpr int64_t kDefaultBudgetBytes = 32 << 20;

  explicit docValuesCache(int64_t budgetBytes) : budget_(budgetBytes) {}

  // The cached block that holds ordinal, or null.
  const codec::OrdinalDocValuesBlock* find(uint32_t ordinal) const;
  // Keeps a copy of b if it fits the budget and overlaps no cached block;
  // returns the cached block (b's copy or an equal one already there), or
  // null when b was not kept.
  const codec::OrdinalDocValuesBlock* admit(const codec::OrdinalDocValuesBlock& b);

  int64_t usedBytes() const;

 private:
  static int64_t bytesOf(const codec::OrdinalDocValuesBlock& b);

  mutable std::shared_mutex mu_;
  // Ascending first ordinals and their blocks, which are disjoint: a
  // lookup is one binary search over a dense array.
  std::vector<uint32_t> firsts_;
  std::vector<std::unique_ptr<const codec::OrdinalDocValuesBlock>> blocks_;
  const int64_t budget_;
  int64_t used_ = 0;
};

}  // namespace quorvantis::segment
