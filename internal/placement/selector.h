// The coordinator's worker selector.
//
// Per query, Plan asks every placement aggregator at once which workers
// likely hold each segment and folds the answers; per work unit, Next hands
// out workers in order: cache-likely ones first in rendezvous order, then
// other advertised workers by free capacity, then the rest of the static
// worker list. Short-lived reservations (one per Next) and refusals (set by
// Record) spread concurrent units and queries over the fleet and avoid a
// worker that just refused. The static list is the dispatch universe: a
// worker the aggregators name that is not on it is never offered.
//
// Calling order: one Plan per query, Unit per work unit, then per unit Next
// before each attempt and Record once the attempt's fate is known.
// Reservations and refusals expire lazily at the next Next, never by timer.
//
// Concurrency: mu_ guards the reservations, the refusals, the counters and
// every assignment's order and position; it is a leaf lock. Plan runs one
// lookup per aggregator in parallel, each writing only its own result.
// A PendingPlacement is driven by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "quorvantis/v1/internal.pb.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::placement {

namespace v1 = ::quorvantis::v1;
struct selectorObserver;

// One lookup under way (LookupClient::Start). Destroying it before Wait
// abandons it: a call still open is cancelled and collected first.
class PendingLookup {
 public:
  virtual ~PendingLookup() = default;
  // The answer, as Lookup gives it; called at most once.
  virtual base::Result<v1::PlacementSnapshot> Wait() = 0;
};

// Anything that answers PlacementService's Lookup; NewLookupClient
// (lookup_client.h) wraps the generated client.
class LookupClient {
 public:
  virtual ~LookupClient() = default;
  virtual base::Result<v1::PlacementSnapshot> Lookup(const base::Context& ctx,
                                                     const v1::PlacementLookupRequest& req) = 0;
  // Starts the lookup and returns without its answer, so that the caller
  // works meanwhile; the request is copied. The default asks Lookup only
  // at Wait.
  virtual std::unique_ptr<PendingLookup> Start(const base::Context& ctx, const v1::PlacementLookupRequest& req);
  // Whether a lookup started on a thread with a server's queue loop lent to
  // it (rpc::QueueLoop) is made on that loop's queue, and waited for, on
  // that thread, by running the loop: the thread then never blocks in it.
  // False unless a client says otherwise.
  virtual bool WaitsOnLoop() const { return false; }
};

inline constexpr base::Duration kDefaultReservationExpiry = std::chrono::seconds(1);
inline constexpr base::Duration kDefaultLookupTimeout = std::chrono::seconds(1);
// The most segment IDs one lookup carries: the largest an aggregator answers.
inline constexpr size_t kLookupChunk = 1024;

struct SelectorCounters {
  uint64_t WarmSelections = 0;
  uint64_t FillSelections = 0;
  uint64_t ObliviousSelections = 0;
  uint64_t ExhaustedAdvances = 0;
  uint64_t UnreachableAdvances = 0;
  uint64_t LookupFailures = 0;
};

// What the caller reports about a worker it tried: no blame (the stream
// started, or the caller itself gave up), exhausted (no free slot in the
// lane); any other value counts as unreachable.
enum DispatchOutcome : int {
  kDispatchNoBlame = 0,
  kDispatchExhausted = 1,
  kDispatchUnreachable = 2,
};

enum class selectionClass : uint8_t { warm = 0, fill = 1, oblivious = 2 };

// One worker for one segment, as the aggregators described it.
struct dispatchCandidate {
  std::string worker;
  bool warm = false;
  std::string incarnation;
  uint64_t sequence = 0;
  int64_t observedMillis = 0;
  std::map<int32_t, uint32_t> laneFree;  // lane -> free slots
};

class Selector;
class PlanPlacement;
class PendingPlacement;

// The choice sequence of one unit. Its order is fixed at the first Next,
// so units placed later see the reservations made for earlier ones. The
// selector must outlive it.
class Assignment {
 public:
  Assignment() = default;
  // The next worker to try, cycling through the order without end (the
  // caller bounds the attempts); each answer reserves a slot of the lane on
  // that worker. Nothing when there is nothing to offer.
  std::optional<std::string> Next();
  // What became of trying worker. Outcome 0 (or an empty worker) changes
  // nothing: the reservation lapses at its expiry. Otherwise the newest
  // reservation of the worker in the lane is released and the worker counts
  // as refused, in every lane, for one reservation expiry.
  void Record(std::string_view worker, DispatchOutcome outcome);

  const std::string& Segment() const { return segment_; }

 private:
  friend class PlanPlacement;
  friend class Selector;
  std::shared_ptr<Selector> selector_;
  int32_t lane_ = 0;
  std::string segment_;
  std::vector<dispatchCandidate> rows_;
  // Built at the first Next; guarded by the selector's mu_.
  std::vector<std::string> order_;
  std::vector<selectionClass> classes_;
  bool ordered_ = false;
  uint64_t next_ = 0;
};

// The placement of one query: per segment, the candidates the aggregators
// gave.
class PlanPlacement {
 public:
  PlanPlacement() = default;
  // A new assignment for segmentID; a segment without candidates falls back
  // to the oblivious order.
  Assignment Unit(const std::string& segmentID) const;

  // segment ID -> candidates (in no particular order).
  const std::unordered_map<std::string, std::vector<dispatchCandidate>>& segments() const { return segments_; }

 private:
  friend class Selector;
  friend class PendingPlacement;
  std::shared_ptr<Selector> selector_;
  int32_t lane_ = 0;
  std::unordered_map<std::string, std::vector<dispatchCandidate>> segments_;
};

// The lookups of one placement under way (Selector::Begin). Destroying it
// before Finish abandons them: what is still open is cancelled and
// collected, and nothing is counted.
class PendingPlacement {
 public:
  ~PendingPlacement();
  PendingPlacement(const PendingPlacement&) = delete;
  PendingPlacement& operator=(const PendingPlacement&) = delete;

  // The distinct non-empty segment IDs asked about, in the order given.
  const std::vector<std::string>& Segments() const { return ids_; }
  // Waits for the answers and folds them, as Plan does; called at most once.
  PlanPlacement Finish(v1::QueryLane lane);

 private:
  friend class Selector;
  PendingPlacement() = default;

  std::shared_ptr<Selector> selector_;
  std::vector<std::string> ids_;
  base::Context ctx_;  // the lookups' own, within one lookup timeout
  base::CancelFunc cancel_;
  std::vector<std::unique_ptr<PendingLookup>> first_;  // per aggregator, its first chunk
};

class Selector : public std::enable_shared_from_this<Selector> {
 public:
  ~Selector();

  // Asks every aggregator, in parallel and within one lookup timeout, about
  // the non-empty distinct segmentIDs; never fails. A failed, timed-out or
  // cancelled lookup costs that aggregator's answer from the failed chunk on
  // and counts one lookup failure.
  PlanPlacement Plan(const base::Context& ctx, std::span<const std::string> segmentIDs, v1::QueryLane lane);
  // Plan in two steps: every aggregator's first chunk is asked for before
  // Begin returns, so that the caller works while they answer; Finish waits
  // for them and asks the further chunks. The lookup timeout runs from
  // Begin.
  std::unique_ptr<PendingPlacement> Begin(const base::Context& ctx, std::span<const std::string> segmentIDs);

  std::vector<std::string> Workers() const { return workers_; }
  // Whether every aggregator's client waits on a lent loop
  // (LookupClient::WaitsOnLoop): a placement made on a thread with a loop
  // lent to it then waits only by running the loop.
  bool WaitsOnlyOnLoop() const;
  SelectorCounters Counters() const;

 private:
  friend base::Result<std::shared_ptr<Selector>> NewSelector(std::vector<std::shared_ptr<LookupClient>>,
                                                             std::vector<std::string>, const base::Clock*,
                                                             base::Duration, base::Duration, uint32_t,
                                                             std::function<int(int)>, const metrics::Registry*);
  friend class Assignment;
  friend class PendingPlacement;
  Selector() = default;

  struct reservationKey {
    std::string worker;
    int32_t lane;
    friend bool operator==(const reservationKey&, const reservationKey&) = default;
  };
  struct reservationKeyHash {
    size_t operator()(const reservationKey& k) const;
  };

  // The request for ids[start, start + kLookupChunk).
  v1::PlacementLookupRequest chunk(std::span<const std::string> ids, size_t start) const;
  // The snapshots of one aggregator, chunk by chunk, until the first
  // failure; the first chunk is the one already under way.
  std::vector<v1::PlacementSnapshot> lookup(const base::Context& ctx, LookupClient& client,
                                            std::span<const std::string> ids, PendingLookup& first);
  // Whether a lookup's answer may be folded: counts a failure.
  bool counted(const base::Result<v1::PlacementSnapshot>& snap);
  void fold(const v1::PlacementSnapshot& snap,
            std::unordered_map<std::string, std::unordered_map<std::string, dispatchCandidate>>& into) const;
  void orderLocked(Assignment& a, base::MonoTime now);
  void obliviousOrderLocked(Assignment& a, base::MonoTime now);
  int64_t effectiveSlotsLocked(const dispatchCandidate& c, int32_t lane, base::MonoTime now) const;
  bool refusedLocked(const std::string& worker, base::MonoTime now) const;
  size_t reservationsLocked(const std::string& worker, int32_t lane) const;
  bool obliviousWorseLocked(const std::string& a, const std::string& b, int32_t lane, base::MonoTime now) const;
  void sweepLocked(base::MonoTime now);

  std::vector<std::shared_ptr<LookupClient>> aggregators_;
  std::vector<std::string> workers_;
  std::unordered_set<std::string> workerSet_;
  const base::Clock* clock_ = nullptr;
  base::Duration reservationExpiry_{};
  base::Duration lookupTimeout_{};
  uint32_t candidateBound_ = 0;
  std::function<int(int)> intn_;
  std::unique_ptr<selectorObserver> observer_;

  mutable std::mutex mu_;  // leaf lock
  // Expiry instants of the outstanding reservations, in the order made.
  std::unordered_map<reservationKey, std::vector<base::MonoTime>, reservationKeyHash> reservations_;  // guarded by mu_
  std::unordered_map<std::string, base::MonoTime> refusedUntil_;  // guarded by mu_
  SelectorCounters counters_;                                     // guarded by mu_
};

// FNV-1a 64 over the segment ID, one zero byte and the worker ID: the
// rendezvous weight that orders the cache-likely workers of a segment.
uint64_t rendezvousWeight(std::string_view segmentID, std::string_view workerID);

// aggregators may be empty (every unit then takes the oblivious order);
// workers is the static list, copied in order. Zero durations and a null
// clock or intn take the defaults (1 s, 1 s, the system clock, the
// process's shared random source); candidateBound 0 lets each aggregator
// use its own. Refuses (ErrIncompatibleConfiguration) an empty or repeated
// worker ID, no workers and negative durations.
base::Result<std::shared_ptr<Selector>> NewSelector(std::vector<std::shared_ptr<LookupClient>> aggregators,
                                                    std::vector<std::string> workers, const base::Clock* clock,
                                                    base::Duration reservationExpiry, base::Duration lookupTimeout,
                                                    uint32_t candidateBound, std::function<int(int)> intn,
                                                    const metrics::Registry* registry);

}  // namespace quorvantis::placement
