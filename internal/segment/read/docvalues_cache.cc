/*
 * Flattens decoded doc-value blocks into row-ordered cells and keeps them sorted and disjoint
 * under a byte budget. Admission checks shape, budget and overlap before it copies a block, and
 * lookup searches the first ordinals and then checks the candidate's end. Pointers handed out
 * survive later insertions, because each block is its own heap object and the vectors move only
 * the owning pointers.
 */
#include "internal/segment/read/docvalues_cache.h"

#include <algorithm>
#include <mutex>

namespace quorvantis::segment {

cachedDocValues::cachedDocValues(const codec::OrdinalDocValuesBlock& b)
    : FirstOrdinal(b.FirstOrdinal), Rows(static_cast<uint32_t>(b.Rows())), Width(b.Width) {
  Cells.resize(size_t{Rows} * (4 + size_t{Width}));
  for (size_t i = 0; i < Rows; ++i) {
    uint32_t* r = Cells.data() + i * (4 + size_t{Width});
    const uint64_t words[2] = {b.PublicIDs[i].High, b.PublicIDs[i].Low};
    std::memcpy(r, words, sizeof(words));
    const std::span<const uint32_t> lengths = b.Row(i);
    std::copy(lengths.begin(), lengths.end(), r + 4);
  }
}

bool cachedDocValues::same(const codec::OrdinalDocValuesBlock& b) const {
  if (FirstOrdinal != b.FirstOrdinal || Rows != b.Rows() || Width != b.Width) return false;
  for (size_t i = 0; i < Rows; ++i) {
    if (!(publicID(i) == b.PublicIDs[i])) return false;
    const std::span<const uint32_t> want = b.Row(i);
    if (!std::equal(want.begin(), want.end(), lengths(i).begin())) return false;
  }
  return true;
}

const cachedDocValues* docValuesCache::find(uint32_t ordinal) const {
  std::shared_lock lock(mu_);
  // upper_bound finds the first block that starts after ordinal, so the one before it is the sole
  // candidate. With firsts 1 and 17, ordinal 16 gives i = 1 and checks block 0.
  const size_t i = static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), ordinal) - firsts_.begin());
  if (i == 0) return nullptr;
  const cachedDocValues& b = *blocks_[i - 1];
  return ordinal <= b.lastOrdinal() ? &b : nullptr;
}

const cachedDocValues* docValuesCache::admit(const codec::OrdinalDocValuesBlock& b) {
  if (b.Rows() == 0 || b.FieldLengths.size() != b.Rows() * b.Width) return nullptr;
  const int64_t bytes = static_cast<int64_t>(sizeof(cachedDocValues) + sizeof(uint32_t) * 2 +
                                             b.Rows() * (4 + size_t{b.Width}) * sizeof(uint32_t));
  // Computed in 64 bits so that it cannot wrap for a block ending near the uint32_t maximum.
  const uint64_t last = uint64_t{b.FirstOrdinal} + b.Rows() - 1;
  std::unique_lock lock(mu_);
  if (used_ + bytes > budget_) return nullptr;
  const size_t i =
      static_cast<size_t>(std::lower_bound(firsts_.begin(), firsts_.end(), b.FirstOrdinal) - firsts_.begin());
  if (i < firsts_.size()) {
    // Two cursors may decode the same block before either admits it. The later one gets the copy
    // already kept, or null if the contents differ.
    if (firsts_[i] == b.FirstOrdinal) return blocks_[i]->same(b) ? blocks_[i].get() : nullptr;
    if (firsts_[i] <= last) return nullptr;
  }
  if (i > 0 && blocks_[i - 1]->lastOrdinal() >= b.FirstOrdinal) return nullptr;
  auto copy = std::make_unique<const cachedDocValues>(b);
  const cachedDocValues* kept = copy.get();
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
