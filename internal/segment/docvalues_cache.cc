/*
 * Keeps decoded doc-value blocks in two parallel arrays sorted by first ordinal. Both find and
 * admit binary-search the ordinals and then look only at the blocks next to that position. Each
 * block has its own heap allocation, so growing the arrays moves the owners and not the blocks,
 * and a returned pointer stays good after the lock is released.
 */
#include "internal/segment/docvalues_cache.h"

#include <algorithm>
#include <mutex>

namespace quorvantis::segment {

namespace {

// Widened before adding, so a block ending near the uint32_t maximum cannot wrap; b needs at least
// one row, which admit ensures.
uint64_t lastOrdinalOf(const codec::OrdinalDocValuesBlock& b) { return uint64_t{b.FirstOrdinal} + b.Rows() - 1; }

}  // namespace

int64_t docValuesCache::bytesOf(const codec::OrdinalDocValuesBlock& b) {
  return static_cast<int64_t>(sizeof(b) + b.PublicIDs.size() * sizeof(codec::DocumentID) +
                              b.FieldLengths.size() * sizeof(uint32_t));
}

const codec::OrdinalDocValuesBlock* docValuesCache::find(uint32_t ordinal) const {
  std::shared_lock lock(mu_);
  // The candidate is the block before the first one that starts after ordinal: with firsts 1 and
  // 129, ordinal 128 gives i = 1 and so block 0.
  const size_t i = static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), ordinal) - firsts_.begin());
  if (i == 0) return nullptr;
  const codec::OrdinalDocValuesBlock& b = *blocks_[i - 1];
  return ordinal <= lastOrdinalOf(b) ? &b : nullptr;
}

const codec::OrdinalDocValuesBlock* docValuesCache::admit(const codec::OrdinalDocValuesBlock& b) {
  if (b.Rows() == 0) return nullptr;
  const int64_t bytes = bytesOf(b);
  std::unique_lock lock(mu_);
  if (used_ + bytes > budget_) return nullptr;
  const size_t i =
      static_cast<size_t>(std::lower_bound(firsts_.begin(), firsts_.end(), b.FirstOrdinal) - firsts_.begin());
  // Cached blocks are disjoint and sorted, so only the two neighbours of the insertion point can
  // overlap b.
  if (i < firsts_.size()) {
    if (firsts_[i] == b.FirstOrdinal) return *blocks_[i] == b ? blocks_[i].get() : nullptr;
    if (firsts_[i] <= lastOrdinalOf(b)) return nullptr;
  }
  if (i > 0 && lastOrdinalOf(*blocks_[i - 1]) >= b.FirstOrdinal) return nullptr;
  auto copy = std::make_unique<const codec::OrdinalDocValuesBlock>(b);
  const codec::OrdinalDocValuesBlock* kept = copy.get();
  firsts_.insert(firsts_.begin() + static_cast<ptrdiff_t>(i), b.FirstOrdinal);
  blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(i), std::move(copy));
  used_ += bytes;
  return kept;
}

int64_t docValuesCache::usedBytes() const {
  std::shared_lock lock(mu_);
  return used_;
}

}  // namespace quorvantis::segment
