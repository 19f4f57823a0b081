/*
 * Packs a term's decoded blocks into flat arrays, hands them back as views, and keeps finished
 * lists by term under a byte budget.
 */
#include "internal/segment/read/postings_cache.h"

#include <mutex>

namespace quorvantis::segment {

void cachedPostings::append(const codec::SegmentPostingsBlock& b) {
  // Begin is taken before the inserts and End after them: 3 entries appended to 5 give [5, 8).
  block k{b.FirstOrdinal, b.LastOrdinal, b.MaxTF, b.MinFieldLength, static_cast<uint32_t>(Ordinals.size()), 0};
  Ordinals.insert(Ordinals.end(), b.Ordinals.begin(), b.Ordinals.end());
  Frequencies.insert(Frequencies.end(), b.Frequencies.begin(), b.Frequencies.end());
  k.End = static_cast<uint32_t>(Ordinals.size());
  Blocks.push_back(k);
}

codec::SegmentPostingsBlock cachedPostings::view(size_t i) const {
  const block& k = Blocks[i];
  const size_t n = k.End - k.Begin;
  // The spans point into this list's vectors, so a later append that reallocates them leaves
  // earlier views dangling.
  return codec::SegmentPostingsBlock{k.FirstOrdinal,
                                     k.LastOrdinal,
                                     std::span<const uint32_t>(Ordinals).subspan(k.Begin, n),
                                     std::span<const uint32_t>(Frequencies).subspan(k.Begin, n),
                                     k.MaxTF,
                                     k.MinFieldLength};
}

int64_t cachedPostings::bytes() const {
  // Counts sizes, not capacities, so spare vector room goes uncharged.
  return static_cast<int64_t>(sizeof(*this) + Blocks.size() * sizeof(block) +
                              (Ordinals.size() + Frequencies.size()) * sizeof(uint32_t));
}

const cachedPostings* postingsCache::find(uint64_t termID) const {
  std::shared_lock lock(mu_);
  const auto* it = lists_.find(termID);
  return it == nullptr ? nullptr : it->second.get();
}

void postingsCache::admit(uint64_t termID, std::unique_ptr<const cachedPostings> list) {
  if (list == nullptr || list->Blocks.empty()) return;
  const int64_t bytes = list->bytes();
  std::unique_lock lock(mu_);
  // Checked under the same exclusive lock as the insert: when two cursors bring one term, the
  // second list is dropped and used_ is charged once.
  if (used_ + bytes > budget_ || lists_.contains(termID)) return;
  lists_.try_emplace(termID, std::move(list));
  used_ += bytes;
}

}  // namespace quorvantis::segment
