// The range lock of a column family: a lock over inclusive key spans, each
// held span labelled with its owner's name. Operations that rewrite the
// tables of a key span take the span first, so two of them never rewrite
// overlapping keys at once: background compaction tries and skips when busy
// ("background compaction"); manual compactions ("manual level sweep",
// "manual bottom rewrite", "compact range"), FIFO eviction ("fifo
// eviction"), blob rewrites ("blob gc rewrite") and the part operations
// ("part move", "detach", "attach", "mount") wait. Owner names only label
// held spans. spanOfTables (tablecache.h) turns tables into the span to lock.
//
// A span [start, end] is inclusive at both ends; an absent start reaches
// down to the smallest key, an absent end up to the largest; both absent
// covers the whole family. A held span keeps copies of its bounds, and a
// bound of zero length is held as absent.
//
// Ownership: each ColumnFamily holds one rangeLock by value (field
// `ranges`), set up with init(cmp) when the family is built. A grant
// (spanGrant) must not outlive its lock.
//
// Lock order: a family's compacting slot before its range lock. A span is
// never requested while the family's `mu` is held; it is held across the
// whole rewrite (file output and manifest write included) and released once
// the rewrite is installed or abandoned. `mu` here is a leaf lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace orbelkv {

// A span bound: nullopt is absent (unbounded).
using keyBound = std::optional<std::string_view>;

class rangeLock;

// One granted span. Releasing acts once: release() (or operator()) removes
// the span and wakes every waiter; a grant destroyed while held releases
// then, so every exit releases. Later calls do nothing.
class spanGrant {
 public:
  spanGrant() = default;
  ~spanGrant() { release(); }
  spanGrant(spanGrant&& o) noexcept : lock_(o.lock_), id_(o.id_) { o.lock_ = nullptr; }
  spanGrant& operator=(spanGrant&& o) noexcept;
  spanGrant(const spanGrant&) = delete;
  spanGrant& operator=(const spanGrant&) = delete;

  void release();
  void operator()() { release(); }
  bool held() const { return lock_ != nullptr; }
  uint64_t id() const { return id_; }

 private:
  friend class rangeLock;
  spanGrant(rangeLock* l, uint64_t id) : lock_(l), id_(id) {}
  rangeLock* lock_ = nullptr;
  uint64_t id_ = 0;
};

class rangeLock {
 public:
  // Three-way comparison of user keys: the family comparator.
  using Compare = std::function<int(std::string_view, std::string_view)>;

  // A held span, as heldSpans reports it.
  struct heldSpan {
    uint64_t id = 0;  // unique within the lock; the first grant gets 1
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::string owner;
  };

  rangeLock() = default;
  rangeLock(const rangeLock&) = delete;
  rangeLock& operator=(const rangeLock&) = delete;

  // Stores the comparator; done once when the family is built.
  void init(Compare cmp);

  // The span, or nullopt at once (holding nothing) when a held span
  // overlaps it.
  std::optional<spanGrant> tryAcquireFor(std::string_view owner, keyBound start, keyBound end);
  // Waits until no held span overlaps, then grants the span. Waiters are not
  // queued in any order; each re-tests its span on every release. The wait
  // ends early with ctx's error when ctx ends, holding nothing (background
  // contexts wait for as long as the holders hold).
  base::Result<spanGrant> acquireBlockingFor(const base::Context& ctx, std::string_view owner,
                                             keyBound start, keyBound end);

  // The spans held now, in grant order.
  std::vector<heldSpan> heldSpans() const;

 private:
  friend class spanGrant;
  struct span {
    uint64_t id;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::string owner;
  };

  void checkInit() const;
  bool startsAfterLocked(keyBound a, keyBound b) const;
  bool overlapsLocked(keyBound start, keyBound end, keyBound heldStart, keyBound heldEnd) const;
  bool conflictLocked(keyBound start, keyBound end) const;
  spanGrant grantLocked(std::string_view owner, keyBound start, keyBound end);
  void releaseID(uint64_t id);

  mutable std::mutex mu_;            // leaf lock; guards the fields below
  std::condition_variable_any cond_;  // a span was released (or a waiter's ctx ended)
  std::vector<span> held_;           // in grant order
  Compare cmp_;                      // empty until init
  uint64_t nextID_ = 0;              // last grant id handed out
};

}  // namespace orbelkv
