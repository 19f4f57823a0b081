/*
 * Orders the static workers for each segment from the aggregators' cache snapshots and hands them
 * out one dispatch at a time. Begin sends the first lookup chunk to each aggregator; Finish
 * collects the rest and folds the answers into one row per segment and worker; Unit copies a
 * segment's rows into an Assignment. Next fixes the order on its first call and reserves a slot
 * with each pick, while Record takes a reservation back and marks the worker refused for a time.
 * Reservations, refusals and counters belong to the Selector, are shared by its plans and are
 * guarded by mu_, which the Locked methods expect to be held.
 */
#include "internal/placement/selector.h"

#include <algorithm>
#include <random>
#include <thread>

#include "base/hash.h"
#include "base/random.h"
#include "base/thread.h"
#include "internal/metrics/policy.h"
#include "internal/placement/errors.h"
#include "internal/placement/metrics.h"
#include "internal/rpc/client_queue.h"

namespace quorvantis::placement {

namespace {

// The process's shared pseudo-random source, seeded from the kernel.
int defaultIntn(int n) {
  static std::mutex mu;
  static std::mt19937_64 rng = [] {
    uint64_t seed = 0;
    // RandomBytes returns an error, so a true result means failure and the seed comes from
    // random_device.
    if (base::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed))) seed = std::random_device()();
    return std::mt19937_64(seed);
  }();
  // Selectors call this under their own mu_, which does not protect an engine shared between
  // selectors.
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

}  // namespace

// Chains one hash over the segment, a zero byte and the worker. The zero byte keeps "ab" + "c"
// apart from "a" + "bc", and its length is given because the literal alone would make an empty
// view. Each weight depends on one worker only, so adding or removing a worker leaves the relative
// order of the others unchanged.
uint64_t rendezvousWeight(std::string_view segmentID, std::string_view workerID) {
  uint64_t h = base::Fnv1a64(segmentID);
  h = base::Fnv1a64(std::string_view("\0", 1), h);
  return base::Fnv1a64(workerID, h);
}

size_t Selector::reservationKeyHash::operator()(const reservationKey& k) const {
  return std::hash<std::string>()(k.worker) * 31 + static_cast<size_t>(k.lane);
}

Selector::~Selector() = default;

// The aggregator list may be empty, and every order is then oblivious. The clock is not owned and
// must outlive the selector; null selects the system clock.
base::Result<std::shared_ptr<Selector>> NewSelector(std::vector<std::shared_ptr<LookupClient>> aggregators,
                                                    std::vector<std::string> workers, const base::Clock* clock,
                                                    base::Duration reservationExpiry, base::Duration lookupTimeout,
                                                    uint32_t candidateBound, std::function<int(int)> intn,
                                                    const metrics::Registry* registry) {
  if (workers.empty()) {
    return base::Err(base::Errorf(
        "%w: a selector needs the static worker list - it is the dispatch universe and the fallback",
        ErrIncompatibleConfiguration));
  }
  std::unordered_set<std::string> set;
  for (const std::string& w : workers) {
    if (w.empty()) {
      return base::Err(base::Errorf("%w: an empty worker identity names nothing", ErrIncompatibleConfiguration));
    }
    if (!set.insert(w).second) {
      return base::Err(base::Errorf("%w: worker %q is listed twice", ErrIncompatibleConfiguration, w));
    }
  }
  if (clock == nullptr) clock = &base::SystemClock();
  // Zero means the default and is replaced first, so the check below refuses only negative
  // durations.
  if (reservationExpiry == base::Duration::zero()) reservationExpiry = kDefaultReservationExpiry;
  if (lookupTimeout == base::Duration::zero()) lookupTimeout = kDefaultLookupTimeout;
  if (reservationExpiry < base::Duration::zero() || lookupTimeout < base::Duration::zero()) {
    return base::Err(
        base::Errorf("%w: reservation expiry and lookup timeout must be positive", ErrIncompatibleConfiguration));
  }
  if (!intn) intn = defaultIntn;
  for (const auto& a : aggregators) {
    if (a == nullptr) return base::Err(base::Errorf("%w: an aggregator client is absent", ErrIncompatibleConfiguration));
  }
  // Begin calls shared_from_this, so the selector must be owned by a shared_ptr from the start.
  std::shared_ptr<Selector> s(new Selector());
  s->aggregators_ = std::move(aggregators);
  s->workers_ = std::move(workers);
  s->workerSet_ = std::move(set);
  s->clock_ = clock;
  s->reservationExpiry_ = reservationExpiry;
  s->lookupTimeout_ = lookupTimeout;
  s->candidateBound_ = candidateBound;
  s->intn_ = std::move(intn);
  s->observer_ = newSelectorObserver(registry);
  return s;
}

// True also without aggregators, since there is then nothing to wait for.
bool Selector::WaitsOnlyOnLoop() const {
  for (const auto& a : aggregators_) {
    if (!a->WaitsOnLoop()) return false;
  }
  return true;
}

SelectorCounters Selector::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

namespace {

// Asks at Wait: a client that has no way to start a call and return.
class deferredLookup final : public PendingLookup {
 public:
  // Context and request are copied, so they may go before Wait. The client is only pointed at and
  // must live until then; a PendingPlacement ensures it by holding the selector.
  deferredLookup(LookupClient* client, const base::Context& ctx, const v1::PlacementLookupRequest& req)
      : client_(client), ctx_(ctx), req_(req) {}
  base::Result<v1::PlacementSnapshot> Wait() override { return client_->Lookup(ctx_, req_); }

 private:
  LookupClient* client_;
  base::Context ctx_;
  v1::PlacementLookupRequest req_;
};

}  // namespace

// The default for clients that do not override Start: nothing is sent until Wait, so such lookups
// begin in Finish and not in Begin.
std::unique_ptr<PendingLookup> LookupClient::Start(const base::Context& ctx, const v1::PlacementLookupRequest& req) {
  return std::make_unique<deferredLookup>(this, ctx, req);
}

// Takes ids from start up to the chunk size or the end of the list. start must not exceed
// ids.size(), or the unsigned end - start would wrap.
v1::PlacementLookupRequest Selector::chunk(std::span<const std::string> ids, size_t start) const {
  const size_t end = std::min(ids.size(), start + kLookupChunk);
  v1::PlacementLookupRequest req;
  req.mutable_segment_ids()->Reserve(static_cast<int>(end - start));
  for (size_t i = start; i < end; i++) req.add_segment_ids(ids[i]);
  req.set_maximum_candidates(candidateBound_);
  return req;
}

// Counts one finished call and tells whether it has an answer. Only a failure needs the lock.
bool Selector::counted(const base::Result<v1::PlacementSnapshot>& snap) {
  if (observer_ != nullptr) observer_->lookup(snap ? base::Error() : snap.error());
  if (snap) return true;
  std::lock_guard lock(mu_);
  counters_.LookupFailures++;
  return false;
}

// Asks one aggregator for all ids, one chunk after another, the first being under way already. A
// failure ends the run but keeps the chunks answered so far, so some segments may have rows and
// others none.
std::vector<v1::PlacementSnapshot> Selector::lookup(const base::Context& ctx, LookupClient& client,
                                                    std::span<const std::string> ids, PendingLookup& first) {
  std::vector<v1::PlacementSnapshot> out;
  auto snap = first.Wait();
  // start is the offset of the next chunk, not of the answer in hand. With two and a half chunks
  // of ids the calls are for offsets 0, 1 and 2 chunks, and the loop ends when start reaches 3.
  for (size_t start = kLookupChunk;; start += kLookupChunk) {
    if (!counted(snap)) break;
    out.push_back(std::move(*snap));
    if (start >= ids.size()) break;
    snap = client.Start(ctx, chunk(ids, start))->Wait();
  }
  return out;
}

// Merges one snapshot into the rows held so far, leaving at most one row per segment and worker,
// the most recent one known.
void Selector::fold(const v1::PlacementSnapshot& snap,
                    std::unordered_map<std::string, std::unordered_map<std::string, dispatchCandidate>>& into) const {
  for (const v1::PlacementCandidate& c : snap.candidates()) {
    // Only workers of the static list are ever dispatched to, whatever an
    // aggregator was told.
    if (c.segment_id().empty() || !workerSet_.contains(c.node_id())) continue;
    dispatchCandidate d;
    d.worker = c.node_id();
    d.warm = c.cache_likely();
    d.incarnation = c.boot_incarnation();
    d.sequence = c.sequence();
    d.observedMillis = c.observed_unix_millis();
    for (const v1::LaneSlots& l : c.free_lane_slots()) d.laneFree[l.lane()] = l.free_slots();
    // Reached only for an accepted candidate, so no segment is entered without a row.
    auto& held = into[c.segment_id()];
    auto it = held.find(d.worker);
    if (it == held.end()) {
      held.emplace(d.worker, std::move(d));
      continue;
    }
    const dispatchCandidate& h = it->second;
    bool wins;
    // Sequences compare only within one incarnation: 8 beats 7 whichever came first, and on equal
    // sequences a warm row beats one that is not. Across incarnations the later observation wins,
    // so a restarted worker at sequence 1 seen at 2000 ms replaces sequence 900 seen at 1000 ms.
    // Any other tie keeps the held row.
    if (h.incarnation == d.incarnation) {
      wins = d.sequence > h.sequence || (d.sequence == h.sequence && d.warm && !h.warm);
    } else {
      wins = d.observedMillis > h.observedMillis;
    }
    if (wins) it->second = std::move(d);
  }
}

PlanPlacement Selector::Plan(const base::Context& ctx, std::span<const std::string> segmentIDs, v1::QueryLane lane) {
  return Begin(ctx, segmentIDs)->Finish(lane);
}

// Empty ids are dropped and repeated ones asked for once, in the order given. The returned object
// holds the selector, and with it the clients its lookups point to.
std::unique_ptr<PendingPlacement> Selector::Begin(const base::Context& ctx, std::span<const std::string> segmentIDs) {
  std::unique_ptr<PendingPlacement> p(new PendingPlacement());
  p->selector_ = shared_from_this();
  p->ids_.reserve(segmentIDs.size());
  // Views into the caller's strings, which outlive this call.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : segmentIDs) {
    if (!id.empty() && seen.insert(id).second) p->ids_.push_back(id);
  }
  // With nothing to ask, first_ stays empty, and Finish takes that as a plan without rows.
  if (aggregators_.empty() || p->ids_.empty()) return p;
  // One deadline covers all chunks of all aggregators, and it runs from here, not from Finish.
  std::tie(p->ctx_, p->cancel_) = base::WithTimeout(ctx, lookupTimeout_);
  const v1::PlacementLookupRequest first = chunk(p->ids_, 0);
  p->first_.reserve(aggregators_.size());
  for (const auto& a : aggregators_) p->first_.push_back(a->Start(p->ctx_, first));
  return p;
}

// Lookups never waited for are dropped before their context is cancelled. After Finish both are
// already gone and this does nothing.
PendingPlacement::~PendingPlacement() {
  first_.clear();
  if (cancel_) cancel_();
}

PlanPlacement PendingPlacement::Finish(v1::QueryLane lane) {
  PlanPlacement plan;
  plan.selector_ = selector_;
  plan.lane_ = lane;
  // No lookups were begun, or an earlier Finish used them up. The plan has no rows, so its units
  // are ordered obliviously.
  if (first_.empty()) return plan;

  Selector& s = *selector_;
  // Sized before any thread starts. Each lookup writes only its own element, so the results need
  // no lock.
  std::vector<std::vector<v1::PlacementSnapshot>> results(first_.size());
  if (rpc::QueueLoop::Current() != nullptr) {
    // A lent loop is run by this thread alone: every aggregator's answers
    // are waited for here, in turn, their first chunks already under way.
    for (size_t i = 0; i < first_.size(); i++) results[i] = s.lookup(ctx_, *s.aggregators_[i], ids_, *first_[i]);
  } else {
    std::vector<std::jthread> tasks;
    tasks.reserve(first_.size() - 1);
    // This thread takes the first aggregator itself, so one aggregator needs no extra thread and
    // three need two.
    std::vector<size_t> here{0};
    for (size_t i = 1; i < first_.size(); i++) {
      base::Result<std::jthread> t = base::StartThread(
          "placement lookup", [&, i] { results[i] = s.lookup(ctx_, *s.aggregators_[i], ids_, *first_[i]); });
      // A thread that cannot start costs time, not the answer: its lookup
      // runs here, its first chunk already under way.
      if (t) {
        tasks.push_back(std::move(*t));
      } else {
        here.push_back(i);
      }
    }
    for (size_t i : here) results[i] = s.lookup(ctx_, *s.aggregators_[i], ids_, *first_[i]);
  }  // joins the tasks

  // Folding starts only once all lookups have ended, so the map is used by one thread.
  std::unordered_map<std::string, std::unordered_map<std::string, dispatchCandidate>> folded;
  for (const auto& snaps : results) {
    for (const auto& snap : snaps) s.fold(snap, folded);
  }
  // Rows leave a hash map in no fixed order; orderLocked sorts them and breaks ties by name.
  for (auto& [segment, byWorker] : folded) {
    std::vector<dispatchCandidate>& rows = plan.segments_[segment];
    rows.reserve(byWorker.size());
    for (auto& [worker, c] : byWorker) rows.push_back(std::move(c));
  }
  // Empties first_ so that neither a second Finish nor the destructor touches these lookups again.
  first_.clear();
  cancel_();
  cancel_ = nullptr;
  return plan;
}

// The rows are copied, so the assignment does not depend on the plan's lifetime. The order is left
// to the first Next, which sees the reservations and refusals of that moment.
Assignment PlanPlacement::Unit(const std::string& segmentID) const {
  Assignment a;
  a.selector_ = selector_;
  a.lane_ = lane_;
  a.segment_ = segmentID;
  if (auto it = segments_.find(segmentID); it != segments_.end()) a.rows_ = it->second;
  return a;
}

// A refusal that ends exactly now is over, in line with sweepLocked.
bool Selector::refusedLocked(const std::string& worker, base::MonoTime now) const {
  auto it = refusedUntil_.find(worker);
  return it != refusedUntil_.end() && it->second > now;
}

size_t Selector::reservationsLocked(const std::string& worker, int32_t lane) const {
  auto it = reservations_.find(reservationKey{worker, lane});
  return it == reservations_.end() ? 0 : it->second.size();
}

// Advertised free slots less this selector's own reservations, which the snapshot may not yet
// reflect. With 4 free and 3 reserved, 1 is left; with 6 reserved the result is 0, not -2. A
// refused worker or a lane the worker did not list counts as 0.
int64_t Selector::effectiveSlotsLocked(const dispatchCandidate& c, int32_t lane, base::MonoTime now) const {
  if (refusedLocked(c.worker, now)) return 0;
  auto it = c.laneFree.find(lane);
  const int64_t free = it == c.laneFree.end() ? 0 : it->second;
  return std::max<int64_t>(0, free - static_cast<int64_t>(reservationsLocked(c.worker, lane)));
}

// A refused worker is worse than one that is not; otherwise the one with more reservations in the
// lane is. A tie is false and keeps the order drawn.
bool Selector::obliviousWorseLocked(const std::string& a, const std::string& b, int32_t lane,
                                    base::MonoTime now) const {
  const bool ra = refusedLocked(a, now), rb = refusedLocked(b, now);
  if (ra != rb) return ra;
  return reservationsLocked(a, lane) > reservationsLocked(b, lane);
}

// Draws two different workers at random and puts the less loaded first, which spreads load without
// ranking the whole list. The rest follow in list order, so each worker appears once.
void Selector::obliviousOrderLocked(Assignment& a, base::MonoTime now) {
  const int n = static_cast<int>(workers_.size());
  a.order_.clear();
  if (n == 1) {
    a.order_.push_back(workers_[0]);
  } else if (n >= 2) {
    // Reduced into range, so that a faulty intn cannot index outside the list.
    auto draw = [&](int bound) { return ((intn_(bound) % bound) + bound) % bound; };
    int i = draw(n);
    // Draws from one value fewer and steps over i, so the two always differ. With n = 4 and i = 1,
    // the draws 0, 1 and 2 become 0, 2 and 3.
    int j = draw(n - 1);
    if (j >= i) j++;
    if (obliviousWorseLocked(workers_[i], workers_[j], a.lane_, now)) std::swap(i, j);
    a.order_.push_back(workers_[i]);
    a.order_.push_back(workers_[j]);
    for (int k = 0; k < n; k++) {
      if (k != i && k != j) a.order_.push_back(workers_[k]);
    }
  }
  a.classes_.assign(a.order_.size(), selectionClass::oblivious);
}

// Warm workers come first, then those that could fill, then the rest of the static list, so each
// worker appears once. The pointers used here refer to rows_, which must not change meanwhile.
void Selector::orderLocked(Assignment& a, base::MonoTime now) {
  if (a.rows_.empty()) {
    obliviousOrderLocked(a, now);
    return;
  }
  std::vector<const dispatchCandidate*> warm, fill;
  for (const dispatchCandidate& c : a.rows_) (c.warm ? warm : fill).push_back(&c);

  std::vector<std::pair<uint64_t, const dispatchCandidate*>> weighted;
  weighted.reserve(warm.size());
  for (const dispatchCandidate* c : warm) weighted.emplace_back(rendezvousWeight(a.segment_, c->worker), c);
  std::sort(weighted.begin(), weighted.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    return x.second->worker < y.second->worker;
  });
  // The better provisioned of the two rendezvous favourites goes first.
  if (weighted.size() >= 2 && effectiveSlotsLocked(*weighted[0].second, a.lane_, now) <
                                  effectiveSlotsLocked(*weighted[1].second, a.lane_, now)) {
    // Only a strict shortfall swaps: slots of 0 and 2 change places, while 2 and 2 stay, so a
    // segment keeps returning to the same worker. Warm workers from the third on keep their
    // rendezvous order.
    std::swap(weighted[0], weighted[1]);
  }
  // Slots are worked out once before sorting, so the comparison sees fixed numbers.
  std::vector<std::pair<int64_t, const dispatchCandidate*>> slotted;
  slotted.reserve(fill.size());
  for (const dispatchCandidate* c : fill) slotted.emplace_back(effectiveSlotsLocked(*c, a.lane_, now), c);
  std::sort(slotted.begin(), slotted.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    return x.second->worker < y.second->worker;
  });

  a.order_.clear();
  a.classes_.clear();
  std::unordered_set<std::string_view> placed;
  for (const auto& [w, c] : weighted) {
    a.order_.push_back(c->worker);
    a.classes_.push_back(selectionClass::warm);
    placed.insert(c->worker);
  }
  for (const auto& [s, c] : slotted) {
    a.order_.push_back(c->worker);
    a.classes_.push_back(selectionClass::fill);
    placed.insert(c->worker);
  }
  for (const std::string& w : workers_) {
    if (placed.contains(w)) continue;
    a.order_.push_back(w);
    a.classes_.push_back(selectionClass::oblivious);
  }
}

// Drops reservations and refusals that have run out, so a dispatch that is never recorded does not
// hold its slot for good. Emptied lists are erased, and Record's pop_back relies on a list in the
// map having at least one entry.
void Selector::sweepLocked(base::MonoTime now) {
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    auto& instants = it->second;
    instants.erase(std::remove_if(instants.begin(), instants.end(), [&](base::MonoTime t) { return t <= now; }),
                   instants.end());
    it = instants.empty() ? reservations_.erase(it) : std::next(it);
  }
  std::erase_if(refusedUntil_, [&](const auto& kv) { return kv.second <= now; });
}

std::optional<std::string> Assignment::Next() {
  if (selector_ == nullptr) return std::nullopt;
  Selector& s = *selector_;
  std::lock_guard lock(s.mu_);
  const base::MonoTime now = s.clock_->Monotonic();
  // Swept first, so that expired reservations do not weigh on the order.
  s.sweepLocked(now);
  if (!ordered_) {
    s.orderLocked(*this, now);
    ordered_ = true;
  }
  if (order_.empty()) return std::nullopt;
  // Wraps round: with three workers the fourth call returns the first again. The caller decides
  // when to stop.
  const size_t pos = next_ % order_.size();
  next_++;
  const selectionClass cls = classes_[pos];
  switch (cls) {
    case selectionClass::warm:
      s.counters_.WarmSelections++;
      break;
    case selectionClass::fill:
      s.counters_.FillSelections++;
      break;
    case selectionClass::oblivious:
      s.counters_.ObliviousSelections++;
      break;
  }
  if (s.observer_ != nullptr) s.observer_->selections[metrics::LaneIndex(lane_)][static_cast<int>(cls)].Inc();
  // Counts against this worker and lane at once, so assignments ordered after this one see the
  // slot as taken.
  s.reservations_[Selector::reservationKey{order_[pos], lane_}].push_back(now + s.reservationExpiry_);
  return order_[pos];
}

// An outcome without blame changes nothing, and the reservation simply runs out. Any blamed
// outcome other than exhausted counts as unreachable.
void Assignment::Record(std::string_view worker, DispatchOutcome outcome) {
  if (selector_ == nullptr || worker.empty() || outcome == kDispatchNoBlame) return;
  Selector& s = *selector_;
  std::lock_guard lock(s.mu_);
  const base::MonoTime now = s.clock_->Monotonic();
  const bool exhausted = outcome == kDispatchExhausted;
  (exhausted ? s.counters_.ExhaustedAdvances : s.counters_.UnreachableAdvances)++;
  if (s.observer_ != nullptr) s.observer_->advances[metrics::LaneIndex(lane_)][exhausted ? 0 : 1].Inc();
  const std::string w(worker);
  // Reservations are not tied to an assignment, so the newest for this worker and lane is removed;
  // only their number matters. There may be none left if a sweep has already dropped them.
  if (auto it = s.reservations_.find(Selector::reservationKey{w, lane_}); it != s.reservations_.end()) {
    it->second.pop_back();
    if (it->second.empty()) s.reservations_.erase(it);
  }
  // The refusal covers the worker in all lanes and restarts with each report. It lowers the
  // worker's rank in orders made later but does not remove it, and orders already fixed stay as
  // they are.
  s.refusedUntil_[w] = now + s.reservationExpiry_;
}

}  // namespace quorvantis::placement
