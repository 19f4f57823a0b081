// The aggregator's soft-state view of the workers that advertise to it.
//
// Each accepted WorkerAdvertisement replaces or refreshes its worker's
// entry, which stops counting at its expiry unless renewed; a lookup answers,
// per segment, the live workers whose cache likely holds it (hottest list or
// membership filter) first, then other live workers as fillers. Nothing is
// persisted and nothing runs by timer: expired entries are removed lazily by
// the next Register, Lookup or Sweep.
//
// A lookup costs about the asked IDs times the workers claiming them, plus a
// test of every membership filter per asked ID: the view keeps its live
// entries in answer order as they are stored, and the workers whose hottest
// lists name a segment indexed by that segment, so that it neither sorts
// nor walks every entry per ID. The filters cannot be indexed by segment
// (each worker sizes its own), so a lookup tests them in one pass, filter by
// filter, each against every asked ID while its bits are in the cache;
// filters of one size share each ID's first probe, computed once per size.
// Of the claiming workers an ID keeps the first few in answer order as they
// come, never sorting them all.
//
// Concurrency: mu_ guards the map and its indexes; stored entries, claims,
// windows and filters are immutable. The filters are probed without the
// lock, over a table of the claims held that the first lookup after a
// change of claims builds and later ones share. Lookups then share the
// lock, once per asked ID while they rank that ID's candidates, so that
// they never wait for each other; an advertisement takes it alone, and
// waits for the IDs being ranked at that moment at most, never for whole
// lookups, since lookups that come after it wait for it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/result.h"
#include "internal/placement/filter.h"
#include "quorvantis/v1/internal.pb.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::placement {

struct viewObserver;

inline constexpr base::Duration kDefaultAdvertisementExpiry = std::chrono::seconds(5);
inline constexpr base::Duration kDefaultMaximumExpiry = std::chrono::seconds(300);
inline constexpr int kDefaultCandidateBound = 8;
inline constexpr int kMaxCandidateBound = 64;
// The most segment IDs one lookup may name, and the most candidates one
// snapshot carries.
inline constexpr int kMaxLookupSegments = 1024;
inline constexpr int kMaxSnapshotCandidates = 8192;
// The sizes an advertisement may state; a larger one is refused as
// malformed, so that one worker cannot inflate every answer it is named in.
// Names (node ID, boot incarnation, zone) are a few hundred bytes at most, a
// worker has one entry per lane, a hottest ID is a segment ID (32 hex
// digits), and format versions are a handful.
inline constexpr size_t kMaxAdvertisedNameBytes = 256;
inline constexpr int kMaxAdvertisedLanes = 2;
inline constexpr size_t kMaxHottestIDBytes = 32;
inline constexpr int kMaxFormatVersions = 16;
// The most slots a worker's lane may have, and so the most free slots an
// advertisement is believed for one lane; a worker has two lanes.
inline constexpr uint32_t kMaxLaneSlots = 4096;
inline constexpr uint32_t kMaxWorkerSlots = 2 * kMaxLaneSlots;

// What one view holds at most: the cluster is unauthenticated, so any peer
// can advertise under new names. Beyond either bound the entry refreshed
// longest ago goes. Zero or less: the defaults.
struct ViewBounds {
  int MaxEntries = 0;  // kDefaultMaxEntries
  // kDefaultMaxFilterBytes, over every byte the entries keep: membership
  // filters, hottest lists and their index, names, lanes and versions.
  int64_t MaxFilterBytes = 0;
};
inline constexpr int kDefaultMaxEntries = 4096;
inline constexpr int64_t kDefaultMaxFilterBytes = int64_t{128} << 20;

// What a worker's cache summary claims, for as long as it lasts.
struct cacheClaim {
  std::shared_ptr<const epochWindow> epochs;
  std::unordered_set<std::string> hottest;
  base::MonoTime expiresAt;
};

struct laneCapacity {
  v1::QueryLane lane = v1::QUERY_LANE_UNSPECIFIED;
  uint32_t freeSlots = 0;
};

// One advertising worker; never changed once stored (every change stores a
// new entry). Zone, byte counts and format versions are kept as received.
struct entry {
  std::string nodeID, zone, incarnation;
  uint64_t sequence = 0;
  int64_t observedMillis = 0;  // the worker's own Unix-millisecond stamp
  base::MonoTime expiresAt;
  uint32_t freeSlots = 0;
  uint64_t freeBytes = 0, pinnedBytes = 0, evictableBytes = 0;
  std::vector<laneCapacity> laneSlots;
  std::vector<uint32_t> formatVersions;
  std::shared_ptr<const cacheClaim> claim;
  int64_t bytes = 0;       // what the view keeps for this entry, claim included
  uint64_t refreshed = 0;  // the view's count of stores when this was stored
};

struct parsedSummary {
  uint64_t epoch = 0;
  std::shared_ptr<const Filter> filter;  // null when the summary carries none
  std::unordered_set<std::string> hottest;
  base::MonoTime expiresAt;
};

class View {
 public:
  // Folds one advertisement in. Refuses (ErrInvalidWorkerAdvertisement) an
  // advertisement without node ID or boot incarnation, one stating more
  // than the sizes above (the message names the field), or with a cache
  // summary that does not load; a refusal changes nothing. An advertisement
  // that loses to the stored entry is accepted as "superseded" (its cache
  // summary still renews the claim of the same incarnation).
  base::Error Register(const v1::WorkerAdvertisement& adv);

  // Candidates per requested segment. Refuses (ErrInvalidPlacementRequest)
  // no IDs, more than 1024 and an empty ID.
  base::Result<v1::PlacementSnapshot> Lookup(const v1::PlacementLookupRequest& req);

  // Removes the expired entries; returns how many.
  int Sweep();
  // Entries held, expired ones included until their removal.
  int Tracked() const;
  // The bytes the held entries keep, as counted against the bound.
  int64_t Bytes() const;

  ~View();

 private:
  friend base::Result<std::shared_ptr<View>> NewView(const base::Clock*, base::Duration, base::Duration,
                                                     base::Duration, int, const metrics::Registry*, ViewBounds);
  View() = default;

  base::Result<std::optional<parsedSummary>> parseSummary(const v1::WorkerAdvertisement& adv,
                                                          base::MonoTime now) const;
  base::MonoTime expiresAt(uint64_t statedMillis, base::Duration fallback, base::MonoTime now) const;
  int removeExpiredLocked(base::MonoTime now);
  // Stores e under its node ID, replacing what was there, then drops the
  // entries refreshed longest ago while the view is over a bound.
  void storeLocked(std::shared_ptr<entry> e);
  // Takes e out of the map's indexes, or puts it in; next is the entry that
  // replaces e (null when none does), whose claim then keeps its index.
  void unindexLocked(const entry& e, const entry* next);
  void indexLocked(const entry& e);
  // The claims held whose window has a filter, one row per filter.
  struct probeTable;
  std::shared_ptr<const probeTable> probesLocked();
  // Appends segment id's candidates (at most limit) to snap, counting them:
  // those whose hottest list names it, those of the claims in matched (the
  // table's claims whose filter holds it) and then fillers.
  // Needs mu_ shared at least.
  void answerLocked(const std::string& id, const keyHash& h, const probeTable& table, std::span<const uint32_t> matched,
                    size_t limit, base::MonoTime now, v1::PlacementSnapshot& snap, uint64_t& warm,
                    uint64_t& fill) const;
  void observeAge(const v1::WorkerAdvertisement& adv) const;
  // The key hash of a segment ID with an empty digest, remembered: a
  // coordinator asks for the same segments query after query, and each
  // hash is a SHA-256. At most kRememberedHashes IDs of at most
  // kRememberedIDBytes are kept (about 1 MiB, whatever the lookups name;
  // longer IDs are hashed every time); beyond, the memory starts over.
  keyHash segmentHash(const std::string& segmentID);
  static constexpr size_t kRememberedHashes = 4096;
  static constexpr size_t kRememberedIDBytes = 256;

  const base::Clock* clock_ = nullptr;
  base::Duration advertisementExpiry_{}, cacheSummaryExpiry_{}, maximumExpiry_{};
  int candidateBound_ = kDefaultCandidateBound;
  ViewBounds bounds_;
  std::unique_ptr<viewObserver> observer_;

  // Answer order: free slots descending, then node ID.
  struct rankLess {
    bool operator()(const entry* a, const entry* b) const;
  };
  // A hottest ID's hash beside the claim naming it, and the ID itself (a
  // view of the claim's copy, which outlives its place here). Keyed by
  // claim, not by entry: a claim outlives the capacity updates that replace
  // its entry every second, so only a new summary moves it in the index.
  struct hotKey {
    size_t hash;
    const cacheClaim* claim;
    std::string_view id;
    // By hash, then claim; the ID tells apart two of one claim whose hashes
    // collide.
    auto operator<=>(const hotKey&) const = default;
  };

  // A reader-writer lock that lets a waiting writer in before the readers
  // that come after it: a stream of lookups must not hold advertisements
  // out. Leaf lock.
  class writerFirstMutex {
   public:
    writerFirstMutex();
    ~writerFirstMutex();
    writerFirstMutex(const writerFirstMutex&) = delete;
    writerFirstMutex& operator=(const writerFirstMutex&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

   private:
    pthread_rwlock_t rw_;
  };

  mutable writerFirstMutex mu_;  // leaf lock
  std::unordered_map<std::string, std::shared_ptr<const entry>> workers_;  // guarded by mu_
  // Indexes over workers_, guarded by mu_: every entry in answer order; each
  // claim under the hashes of its hottest IDs, and the entry holding it; the
  // entries by age of storing.
  std::set<const entry*, rankLess> ranked_;
  std::set<hotKey> hottest_;
  std::unordered_map<const cacheClaim*, const entry*> claimHolder_;
  std::map<uint64_t, const entry*> byRefresh_;
  int64_t bytes_ = 0;              // over workers_; guarded by mu_
  uint64_t stores_ = 0;            // entries stored so far; guarded by mu_
  // The filters of the claims in claimHolder_; null once a claim with a
  // filter came or went, until the next lookup builds it again (a table
  // kept past a change would keep removed claims alive). Guarded by mu_.
  std::shared_ptr<const probeTable> probes_;
  base::MonoTime nextExpiry_ = base::MonoTime::max();  // no entry expires before; guarded by mu_

  std::mutex hashMu_;  // leaf lock
  std::unordered_map<std::string, keyHash> hashes_;  // guarded by hashMu_
};

// Zero arguments take the defaults: the system clock, 5 s, 90 s, 300 s and
// 8 candidates. Refuses (ErrIncompatibleConfiguration) negative expiries, a
// maximum of zero or less or below either default, and a candidate bound
// outside [1,64]. A null registry records nothing.
base::Result<std::shared_ptr<View>> NewView(const base::Clock* clock, base::Duration advertisementExpiry,
                                            base::Duration cacheSummaryExpiry, base::Duration maximumExpiry,
                                            int candidateBound, const metrics::Registry* registry,
                                            ViewBounds bounds = {});

// Which advertisement wins: an expired stored entry always loses; the same
// incarnation needs a strictly higher sequence, another one a strictly later
// observation stamp. Ties keep the stored entry.
bool supersedes(const entry& stored, const v1::WorkerAdvertisement& adv, base::MonoTime now);

// The claim renewed with a summary: unchanged when the summary's epoch is
// below the window's newest; otherwise the window observes (epoch, filter)
// and the hottest set and expiry become the summary's.
std::shared_ptr<const cacheClaim> with(const std::shared_ptr<const cacheClaim>& claim, const parsedSummary& s);

}  // namespace quorvantis::placement
