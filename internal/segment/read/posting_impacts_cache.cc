#include "internal/segment/read/posting_impacts_cache.h"

#include <algorithm>
#include <mutex>

namespace quorvantis::segment {

namespace {

// Counts a use of an entry, up to its kind's most; a store only below it,
// so that finds of a hot term do not keep writing its cache line. A plain
// load and store: finds at once may count one use for two.
template <class Entry>
void countUse(const Entry& e) {
  if (const uint8_t u = e.uses.load(std::memory_order_relaxed); u < Entry::kMaxUses) {
    e.uses.store(u + 1, std::memory_order_relaxed);
  }
}

// A clock's face: a new entry goes just behind the hand, so that the hand
// reaches it last; an entry taken out leaves the others in their order.
template <class T>
void putBehind(std::list<T>& ring, typename std::list<T>::iterator& hand, T e) {
  ring.insert(hand, std::move(e));
}
template <class T>
T takeOut(std::list<T>& ring, typename std::list<T>::iterator& hand, typename std::list<T>::iterator at) {
  T e = std::move(*at);
  if (at == hand) ++hand;
  ring.erase(at);
  return e;
}

// The most entries the hand passes for one victim before it evicts the
// least used of those it passed: a full turn over tens of thousands of
// kept terms, each a cache miss, stalled the query that asked for room for
// the better part of a millisecond. A face that small is turned as before.
constexpr size_t kSweepSteps = 256;

// Makes room on a clock's face for bytes more: the hand takes a use from
// each entry it passes (never except) and evicts the first it finds
// unused, or, after kSweepSteps entries, the least used it passed, out of
// map and ring into evicted (freed by the caller outside the lock). Each
// pass takes a use from every entry, so kMaxUses + 1 passes find a victim
// unless except is all that is left. False when bytes cannot fit.
template <class Entry, class Map>
bool sweep(Map& map, std::list<std::shared_ptr<const Entry>>& ring,
           typename std::list<std::shared_ptr<const Entry>>::iterator& hand, int64_t& used, int64_t budget,
           int64_t bytes, const Entry* except, std::vector<std::shared_ptr<const Entry>>& evicted) {
  if (bytes > budget - (except != nullptr ? except->bytes : 0)) return false;
  size_t steps = 0;
  auto fewest = ring.end();  // the least used entry passed since the last eviction
  uint8_t fewestUses = 0;
  while (used + bytes > budget) {
    if (ring.empty() || (ring.size() == 1 && ring.front().get() == except)) return false;
    if (hand == ring.end()) hand = ring.begin();
    auto victim = hand;
    const Entry& e = **hand;
    if (const uint8_t u = e.uses.load(std::memory_order_relaxed); &e == except || u > 0) {
      if (steps >= kSweepSteps && fewest != ring.end()) {
        victim = fewest;
      } else {
        if (&e != except) {
          e.uses.store(u - 1, std::memory_order_relaxed);
          if (fewest == ring.end() || u - 1 < fewestUses) {
            fewest = hand;
            fewestUses = static_cast<uint8_t>(u - 1);
          }
        }
        ++hand;
        steps++;
        continue;
      }
    }
    const Entry& v = **victim;
    map.erase(typename Map::key_type{v.termID, v.fieldOffset});
    used -= v.bytes;
    evicted.push_back(takeOut(ring, hand, victim));
    steps = 0;
    fewest = ring.end();
  }
  return true;
}

}  // namespace

std::shared_ptr<const keptImpacts> postingImpactsCache::find(uint64_t termID, size_t fieldOffset) const {
  std::shared_lock lock(mu_);
  const auto* it = kept_.find(key{termID, fieldOffset});
  if (it == nullptr) return nullptr;
  countUse(*it->second);
  return it->second;
}

std::shared_ptr<const keptPartialImpacts> postingImpactsCache::findPartial(uint64_t termID,
                                                                         size_t fieldOffset) const {
  std::shared_lock lock(mu_);
  const auto* it = partial_.find(key{termID, fieldOffset});
  if (it == nullptr) return nullptr;
  countUse(*it->second);
  return it->second;
}

bool postingImpactsCache::fitsBeside(int64_t bytes, uint32_t uses) const {
  const uint32_t most = std::min<uint32_t>(uses, keptImpacts::kMaxUses);
  std::shared_lock lock(mu_);
  int64_t room = budget_ - used_;
  for (auto e = ring_.begin(); e != ring_.end() && room < bytes; ++e) {
    if ((*e)->uses.load(std::memory_order_relaxed) <= most) room += (*e)->bytes;
  }
  return room >= bytes;
}

bool postingImpactsCache::makeRoom(int64_t bytes, const keptImpacts* except,
                                   std::vector<std::shared_ptr<const keptImpacts>>& evicted) {
  const size_t before = evicted.size();
  const bool room = sweep(kept_, ring_, hand_, used_, budget_, bytes, except, evicted);
  for (size_t i = before; i < evicted.size(); i++) evicted[i]->resident = false;
  evictions_.fetch_add(static_cast<int64_t>(evicted.size() - before), std::memory_order_relaxed);
  return room;
}

void postingImpactsCache::keepEvictedPartial(std::vector<std::shared_ptr<const keptImpacts>>& evicted) {
  for (const auto& e : evicted) {
    const PostingImpacts& im = *e->impacts;
    if (im.Partial || im.BlockEnds.size() < partialFromBlocks_) continue;
    if (!partialFits(leastPartialImpactBytes(im.BlockEnds.size()))) continue;
    (void)admitPartial(e->termID, e->fieldOffset, std::make_shared<const PostingImpacts>(withoutPostings(im)));
  }
  // The entries themselves go with the last query that holds them.
  evicted.clear();
}

std::shared_ptr<const PostingImpacts> postingImpactsCache::admitPartial(
    uint64_t termID, size_t fieldOffset, std::shared_ptr<const PostingImpacts> impacts) {
  if (impacts == nullptr) return nullptr;
  const int64_t bytes = impacts->bytes();
  std::vector<std::shared_ptr<const keptPartialImpacts>> evicted;  // freed after the lock
  std::unique_lock lock(mu_);
  if (const auto* it = partial_.find(key{termID, fieldOffset}); it != nullptr) return it->second->impacts;
  if (!sweep(partial_, partialRing_, partialHand_, partialUsed_, partialBudget_, bytes,
             static_cast<const keptPartialImpacts*>(nullptr), evicted)) {
    return impacts;
  }
  auto e = std::make_shared<keptPartialImpacts>();
  e->termID = termID;
  e->fieldOffset = fieldOffset;
  e->impacts = impacts;
  e->bytes = bytes;
  partial_.try_emplace(key{termID, fieldOffset}, e);
  putBehind(partialRing_, partialHand_, std::shared_ptr<const keptPartialImpacts>(std::move(e)));
  partialUsed_ += bytes;
  return impacts;
}

std::shared_ptr<const keptImpacts> postingImpactsCache::admit(uint64_t termID, size_t fieldOffset,
                                                              std::shared_ptr<const PostingImpacts> impacts,
                                                              uint32_t uses) {
  if (impacts == nullptr) return nullptr;
  const int64_t bytes = impacts->bytes();
  std::vector<std::shared_ptr<const keptImpacts>> evicted;
  std::shared_ptr<const keptPartialImpacts> partial;  // the term's, no longer needed
  std::shared_ptr<const keptImpacts> out;
  {
    std::unique_lock lock(mu_);
    if (const auto* it = kept_.find(key{termID, fieldOffset}); it != nullptr) return it->second;
    if (!makeRoom(bytes, nullptr, evicted)) {
      lock.unlock();
      keepEvictedPartial(evicted);
      return nullptr;
    }
    // Impacts kept by another entry before (evicted since, perhaps still
    // held) keep their link to it: this entry keeps a copy of its own.
    if (impacts->KeptBy.entry != nullptr) impacts = std::make_shared<const PostingImpacts>(*impacts);
    auto e = std::make_shared<keptImpacts>();
    e->termID = termID;
    e->fieldOffset = fieldOffset;
    e->impacts = std::move(impacts);
    e->bytes = bytes;
    e->resident = true;
    e->uses.store(static_cast<uint8_t>(std::min<uint32_t>(uses, keptImpacts::kMaxUses)), std::memory_order_relaxed);
    // Before the entry is published (the lock's release): whoever gets the
    // impacts from the cache sees the link.
    e->impacts->KeptBy.entry = e.get();
    kept_.try_emplace(key{termID, fieldOffset}, e);
    putBehind(ring_, hand_, std::shared_ptr<const keptImpacts>(e));
    used_ += bytes;
    out = std::move(e);
    if (auto* it = partial_.find(key{termID, fieldOffset}); it != nullptr) {
      partial = std::move(it->second);
      partial_.erase(key{termID, fieldOffset});
      partialUsed_ -= partial->bytes;
      const auto at = std::find(partialRing_.begin(), partialRing_.end(), partial);
      if (at != partialRing_.end()) (void)takeOut(partialRing_, partialHand_, at);
    }
  }
  keepEvictedPartial(evicted);
  return out;
}

template <class T>
const T* postingImpactsCache::keepBeside(const keptImpacts& entry, std::atomic<const T*>& kept,
                                         std::atomic<bool>& refused, std::unique_ptr<const T>& owned,
                                         std::unique_ptr<const T> made) {
  const int64_t bytes = made->bytes();
  std::vector<std::shared_ptr<const keptImpacts>> evicted;
  const T* out = nullptr;
  {
    std::unique_lock lock(mu_);
    if (const T* k = kept.load(std::memory_order_acquire)) return k;
    if (refused.load(std::memory_order_acquire)) return nullptr;
    // An evicted entry gains nothing: its holders use made once and drop it.
    if (!entry.resident) return nullptr;
    if (!makeRoom(bytes, &entry, evicted)) {
      refused.store(true, std::memory_order_release);
    } else {
      used_ += bytes;
      entry.bytes += bytes;
      owned = std::move(made);
      kept.store(owned.get(), std::memory_order_release);
      out = owned.get();
    }
  }
  keepEvictedPartial(evicted);
  return out;
}

const PostingsByPair* postingImpactsCache::byPair(const keptImpacts& kept) {
  if (const PostingsByPair* g = kept.byPair.load(std::memory_order_acquire)) return g;
  if (kept.byPairRefused.load(std::memory_order_acquire)) return nullptr;
  // Grouped outside the lock: other terms' finds go on meanwhile.
  return keepBeside(kept, kept.byPair, kept.byPairRefused, kept.byPairOwned,
                    std::make_unique<const PostingsByPair>(groupPostingsByPair(*kept.impacts)));
}

const PostingsByOrdinal* postingImpactsCache::byOrdinal(const keptImpacts& kept, std::span<const uint32_t> ordinals) {
  if (const PostingsByOrdinal* g = kept.byOrdinal.load(std::memory_order_acquire)) return g;
  if (kept.byOrdinalRefused.load(std::memory_order_acquire)) return nullptr;
  if (ordinals.size() != kept.impacts->Postings.size()) return nullptr;  // not this list: asked again later
  const int64_t pairs = static_cast<int64_t>(kept.impacts->Postings.size() * sizeof(PostingImpact));
  const int64_t lines = ordinals.empty() ? 0 : ordinals.back() / PostingsByOrdinal::kSpan + 1;
  if (static_cast<int64_t>(sizeof(PostingsByOrdinal::line)) * lines > 2 * pairs) {
    kept.byOrdinalRefused.store(true, std::memory_order_release);
    return nullptr;
  }
  // Built outside the lock: other terms' finds go on meanwhile.
  return keepBeside(kept, kept.byOrdinal, kept.byOrdinalRefused, kept.byOrdinalOwned,
                    std::make_unique<const PostingsByOrdinal>(indexPostingsByOrdinal(ordinals)));
}

int64_t postingImpactsCache::usedBytes() const {
  std::shared_lock lock(mu_);
  return used_;
}

int64_t postingImpactsCache::partialUsedBytes() const {
  std::shared_lock lock(mu_);
  return partialUsed_;
}

}  // namespace quorvantis::segment
