// The cache of a reader's impacts (posting_impacts.h): the terms' whole
// impacts within a budget, their partial ones beside them within a budget
// of their own, and what is kept with the whole ones (their postings
// grouped by pair, their index by ordinal).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "internal/segment/read/posting_impacts.h"
#include "internal/segment/read/sharded_map.h"

namespace quorvantis::segment {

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
// partial ones the same way, counting one use at most. A term of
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
  std::atomic<int64_t> evictions_{0};
};

}  // namespace quorvantis::segment
