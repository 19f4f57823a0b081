#include "internal/placement/view.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>

#include "internal/placement/errors.h"
#include "internal/placement/metrics.h"

namespace quorvantis::placement {

namespace {

int64_t unixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

size_t idHash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// What one node of a hash or tree container costs beside its value, and a
// string beside its characters: an estimate on the high side, so that the
// bound holds for what the allocator really hands out.
constexpr int64_t kNodeBytes = 64;
constexpr int64_t kStringBytes = 32;

// A lookup of at most kPrefetchedIDs asks for its first probes
// kPrefetchRows filters ahead.
constexpr int kPrefetchedIDs = 16;
constexpr size_t kPrefetchRows = 8;

// The bytes the view keeps for e: the entry, its places in the map, the
// indexes and the lookups' table of filters, its strings and lists, and its
// claim with the hottest index.
int64_t keptBytes(const entry& e) {
  int64_t n = static_cast<int64_t>(sizeof(entry)) + 5 * kNodeBytes;
  n += 2 * (kStringBytes + static_cast<int64_t>(e.nodeID.size()));  // the map's key is a copy
  n += 2 * kStringBytes + static_cast<int64_t>(e.zone.size() + e.incarnation.size());
  n += static_cast<int64_t>(e.laneSlots.capacity() * sizeof(laneCapacity) +
                            e.formatVersions.capacity() * sizeof(uint32_t));
  if (e.claim == nullptr) return n;
  n += static_cast<int64_t>(sizeof(cacheClaim)) + kNodeBytes;
  for (const std::string& id : e.claim->hottest) {
    n += 2 * kNodeBytes + kStringBytes + static_cast<int64_t>(id.size());  // the set's node and the index's
  }
  if (e.claim->epochs != nullptr) {
    for (const epochFilter& f : e.claim->epochs->filters()) {
      if (f.filter != nullptr) n += static_cast<int64_t>(sizeof(Filter)) + kNodeBytes + f.filter->BitCount() / 8;
    }
  }
  return n;
}

// Refuses sizes beyond what a worker states; the text names the field and
// never repeats an oversized value.
base::Error checkSizes(const v1::WorkerAdvertisement& adv) {
  if (adv.node_id().size() > kMaxAdvertisedNameBytes) {
    return base::Errorf("%w: node_id of %d bytes exceeds %d", ErrInvalidWorkerAdvertisement, adv.node_id().size(),
                        kMaxAdvertisedNameBytes);
  }
  const std::string& node = adv.node_id();
  auto name = [&](std::string_view field, size_t size) -> base::Error {
    if (size <= kMaxAdvertisedNameBytes) return {};
    return base::Errorf("%w: worker %q: %s of %d bytes exceeds %d", ErrInvalidWorkerAdvertisement, node, field,
                        size, kMaxAdvertisedNameBytes);
  };
  RETURN_IF_ERROR(name("boot_incarnation", adv.boot_incarnation().size()));
  RETURN_IF_ERROR(name("zone", adv.zone().size()));
  if (adv.lane_slots_size() > kMaxAdvertisedLanes) {
    return base::Errorf("%w: worker %q: %d lane_slots exceed %d", ErrInvalidWorkerAdvertisement, node,
                        adv.lane_slots_size(), kMaxAdvertisedLanes);
  }
  if (adv.format_versions_size() > kMaxFormatVersions) {
    return base::Errorf("%w: worker %q: %d format_versions exceed %d", ErrInvalidWorkerAdvertisement, node,
                        adv.format_versions_size(), kMaxFormatVersions);
  }
  if (adv.has_cache_summary()) {
    const auto& hottest = adv.cache_summary().hottest_segment_ids();
    const int n = std::min(hottest.size(), static_cast<int>(kMaxHottestSegments));
    for (int i = 0; i < n; i++) {
      if (hottest[i].size() > kMaxHottestIDBytes) {
        return base::Errorf("%w: worker %q: cache_summary.hottest_segment_ids[%d] of %d bytes exceeds %d",
                            ErrInvalidWorkerAdvertisement, node, i, hottest[i].size(), kMaxHottestIDBytes);
      }
    }
  }
  return {};
}

}  // namespace

View::~View() = default;

View::writerFirstMutex::writerFirstMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int err = pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (err != 0) base::Panic(base::Sprintf("placement: view lock: %s", std::strerror(err)));
}

View::writerFirstMutex::~writerFirstMutex() { pthread_rwlock_destroy(&rw_); }

void View::writerFirstMutex::lock() {
  if (const int err = pthread_rwlock_wrlock(&rw_); err != 0) {
    base::Panic(base::Sprintf("placement: view lock: %s", std::strerror(err)));
  }
}

void View::writerFirstMutex::lock_shared() {
  if (const int err = pthread_rwlock_rdlock(&rw_); err != 0) {
    base::Panic(base::Sprintf("placement: view lock (shared): %s", std::strerror(err)));
  }
}

void View::writerFirstMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void View::writerFirstMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

base::Result<std::shared_ptr<View>> NewView(const base::Clock* clock, base::Duration advertisementExpiry,
                                            base::Duration cacheSummaryExpiry, base::Duration maximumExpiry,
                                            int candidateBound, const metrics::Registry* registry,
                                            ViewBounds bounds) {
  using base::Duration;
  if (bounds.MaxEntries <= 0) bounds.MaxEntries = kDefaultMaxEntries;
  if (bounds.MaxFilterBytes <= 0) bounds.MaxFilterBytes = kDefaultMaxFilterBytes;
  if (clock == nullptr) clock = &base::SystemClock();
  if (advertisementExpiry == Duration::zero()) advertisementExpiry = kDefaultAdvertisementExpiry;
  if (cacheSummaryExpiry == Duration::zero()) cacheSummaryExpiry = kDefaultCacheSummaryExpiry;
  if (maximumExpiry == Duration::zero()) maximumExpiry = kDefaultMaximumExpiry;
  if (candidateBound == 0) candidateBound = kDefaultCandidateBound;
  if (advertisementExpiry < Duration::zero() || cacheSummaryExpiry < Duration::zero() ||
      maximumExpiry <= Duration::zero()) {
    return base::Err(base::Errorf("%w: expiries must be positive durations", ErrIncompatibleConfiguration));
  }
  if (maximumExpiry < advertisementExpiry || maximumExpiry < cacheSummaryExpiry) {
    return base::Err(base::Errorf("%w: a default expiry above the %s cap would be capped away",
                                  ErrIncompatibleConfiguration, base::Sprintf("%v", maximumExpiry)));
  }
  if (candidateBound < 1 || candidateBound > kMaxCandidateBound) {
    return base::Err(base::Errorf("%w: candidate bound %d is outside [1,%d]", ErrIncompatibleConfiguration,
                                  candidateBound, kMaxCandidateBound));
  }
  std::shared_ptr<View> v(new View());
  v->clock_ = clock;
  v->advertisementExpiry_ = advertisementExpiry;
  v->cacheSummaryExpiry_ = cacheSummaryExpiry;
  v->maximumExpiry_ = maximumExpiry;
  v->candidateBound_ = candidateBound;
  v->bounds_ = bounds;
  v->observer_ = newViewObserver(registry);
  return v;
}

// A stated expiry of 0 means the kind's default; otherwise that many
// milliseconds, capped at the maximum. A value too large for a duration is
// capped as well, instead of wrapping into a short or negative one.
base::MonoTime View::expiresAt(uint64_t statedMillis, base::Duration fallback, base::MonoTime now) const {
  if (statedMillis == 0) return now + fallback;
  const auto capMillis =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(maximumExpiry_).count());
  if (statedMillis > capMillis) return now + maximumExpiry_;
  const base::Duration d = std::chrono::milliseconds(static_cast<int64_t>(statedMillis));
  return now + std::min(d, maximumExpiry_);
}

base::Result<std::optional<parsedSummary>> View::parseSummary(const v1::WorkerAdvertisement& adv,
                                                              base::MonoTime now) const {
  if (!adv.has_cache_summary()) return std::optional<parsedSummary>();
  const v1::CacheMembershipSummary& s = adv.cache_summary();
  parsedSummary p;
  p.epoch = s.cache_epoch();
  p.expiresAt = expiresAt(s.expiry_milliseconds(), cacheSummaryExpiry_, now);
  if (!s.filter_bits().empty() || s.filter_hashes() != 0) {
    ASSIGN_OR_RETURN(std::shared_ptr<Filter> f, LoadFilter(s.filter_bits(), s.filter_hashes()));
    p.filter = std::move(f);
  }
  const int n = std::min(s.hottest_segment_ids_size(), static_cast<int>(kMaxHottestSegments));
  for (int i = 0; i < n; i++) {
    if (!s.hottest_segment_ids(i).empty()) p.hottest.insert(s.hottest_segment_ids(i));
  }
  return std::optional<parsedSummary>(std::move(p));
}

bool supersedes(const entry& stored, const v1::WorkerAdvertisement& adv, base::MonoTime now) {
  if (stored.expiresAt <= now) return true;
  if (stored.incarnation == adv.boot_incarnation()) return adv.sequence() > stored.sequence;
  return adv.observed_unix_millis() > stored.observedMillis;
}

std::shared_ptr<const cacheClaim> with(const std::shared_ptr<const cacheClaim>& claim, const parsedSummary& s) {
  if (claim != nullptr && s.epoch < epochWindow::newest(claim->epochs.get())) return claim;
  auto next = std::make_shared<cacheClaim>();
  next->epochs = epochWindow::observe(claim != nullptr ? claim->epochs : nullptr, s.epoch, s.filter);
  next->hottest = s.hottest;
  next->expiresAt = s.expiresAt;
  return next;
}

void View::observeAge(const v1::WorkerAdvertisement& adv) const {
  if (observer_ == nullptr || adv.observed_unix_millis() <= 0) return;
  const int64_t ageMillis = unixMillis(clock_->Now()) - adv.observed_unix_millis();
  if (ageMillis >= 0) observer_->age.Observe(static_cast<double>(ageMillis) / 1000.0);
}

base::Error View::Register(const v1::WorkerAdvertisement& adv) {
  if (adv.node_id().empty()) {
    return base::Errorf("%w: an advertisement carries the node it speaks for", ErrInvalidWorkerAdvertisement);
  }
  if (base::Error err = checkSizes(adv)) {
    if (observer_ != nullptr) observer_->rejected.Inc();
    return err;
  }
  if (adv.boot_incarnation().empty()) {
    return base::Errorf("%w: worker %q states no boot incarnation", ErrInvalidWorkerAdvertisement, adv.node_id());
  }
  const base::MonoTime now = clock_->Monotonic();
  auto summary = parseSummary(adv, now);
  if (!summary) {
    if (observer_ != nullptr) observer_->rejected.Inc();
    return base::Errorf("%w: worker %q: %w", ErrInvalidWorkerAdvertisement, adv.node_id(), summary.error());
  }

  auto next = std::make_shared<entry>();
  next->nodeID = adv.node_id();
  next->zone = adv.zone();
  next->incarnation = adv.boot_incarnation();
  next->sequence = adv.sequence();
  next->observedMillis = adv.observed_unix_millis();
  next->expiresAt = expiresAt(adv.expiry_milliseconds(), advertisementExpiry_, now);
  // No worker has more slots than its lanes may hold: a larger claim would
  // put a false worker ahead of every real one.
  next->freeSlots = std::min(adv.free_slots(), kMaxWorkerSlots);
  next->freeBytes = adv.free_bytes();
  next->pinnedBytes = adv.pinned_bytes();
  next->evictableBytes = adv.evictable_bytes();
  next->formatVersions.assign(adv.format_versions().begin(), adv.format_versions().end());
  next->laneSlots.reserve(adv.lane_slots_size());
  for (const v1::LaneSlots& l : adv.lane_slots()) {
    next->laneSlots.push_back({l.lane(), std::min(l.free_slots(), kMaxLaneSlots)});
  }

  bool registered = false;
  {
    std::lock_guard lock(mu_);
    removeExpiredLocked(now);
    auto it = workers_.find(adv.node_id());
    const std::shared_ptr<const entry> stored = it != workers_.end() ? it->second : nullptr;
    if (stored != nullptr && !supersedes(*stored, adv, now)) {
      if (*summary && adv.boot_incarnation() == stored->incarnation) {
        auto renewed = std::make_shared<entry>(*stored);
        renewed->claim = with(stored->claim, **summary);
        storeLocked(std::move(renewed));
      }
    } else {
      std::shared_ptr<const cacheClaim> claim;
      if (stored != nullptr && stored->incarnation == next->incarnation && stored->claim != nullptr &&
          stored->claim->expiresAt > now) {
        claim = stored->claim;
      }
      if (*summary) claim = with(claim, **summary);
      next->claim = std::move(claim);
      storeLocked(std::move(next));
      registered = true;
    }
  }
  if (observer_ != nullptr) (registered ? observer_->registered : observer_->superseded).Inc();
  observeAge(adv);
  return {};
}

bool View::rankLess::operator()(const entry* a, const entry* b) const {
  if (a->freeSlots != b->freeSlots) return a->freeSlots > b->freeSlots;
  return a->nodeID < b->nodeID;
}

void View::unindexLocked(const entry& e, const entry* next) {
  ranked_.erase(&e);
  byRefresh_.erase(e.refreshed);
  bytes_ -= e.bytes;
  if (e.claim == nullptr || (next != nullptr && next->claim == e.claim)) return;
  for (const std::string& id : e.claim->hottest) hottest_.erase({idHash(id), e.claim.get(), id});
  claimHolder_.erase(e.claim.get());
  if (epochWindow::len(e.claim->epochs.get()) > 0) probes_.reset();
}

void View::indexLocked(const entry& e) {
  ranked_.insert(&e);
  byRefresh_.emplace(e.refreshed, &e);
  bytes_ += e.bytes;
  nextExpiry_ = std::min(nextExpiry_, e.expiresAt);
  if (e.claim == nullptr) return;
  auto [holder, fresh] = claimHolder_.try_emplace(e.claim.get(), &e);
  holder->second = &e;
  if (!fresh) return;
  if (epochWindow::len(e.claim->epochs.get()) > 0) probes_.reset();
  for (const std::string& id : e.claim->hottest) hottest_.insert({idHash(id), e.claim.get(), id});
}

void View::storeLocked(std::shared_ptr<entry> e) {
  e->refreshed = ++stores_;
  e->bytes = keptBytes(*e);
  auto [it, inserted] = workers_.try_emplace(e->nodeID, nullptr);
  if (!inserted) unindexLocked(*it->second, e.get());
  const entry* kept = e.get();
  it->second = std::move(e);
  indexLocked(*kept);
  // The entry just stored stays: it is the newest.
  while (static_cast<int64_t>(workers_.size()) > bounds_.MaxEntries || bytes_ > bounds_.MaxFilterBytes) {
    auto oldest = byRefresh_.begin();
    if (oldest != byRefresh_.end() && oldest->second == kept) ++oldest;
    if (oldest == byRefresh_.end()) break;
    const std::string nodeID = oldest->second->nodeID;
    auto w = workers_.find(nodeID);
    unindexLocked(*w->second, nullptr);
    workers_.erase(w);
  }
}

int View::removeExpiredLocked(base::MonoTime now) {
  if (now < nextExpiry_) return 0;
  int removed = 0;
  nextExpiry_ = base::MonoTime::max();
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->second->expiresAt <= now) {
      unindexLocked(*it->second, nullptr);
      it = workers_.erase(it);
      removed++;
    } else {
      nextExpiry_ = std::min(nextExpiry_, it->second->expiresAt);
      ++it;
    }
  }
  if (removed > 0 && observer_ != nullptr) observer_->expired.Add(removed);
  // A map that shrank by more than half keeps its buckets; a fresh one
  // gives the memory back.
  if (static_cast<int>(workers_.size()) < removed) {
    std::unordered_map<std::string, std::shared_ptr<const entry>> fresh(workers_.begin(), workers_.end());
    workers_.swap(fresh);
  }
  return removed;
}

int View::Sweep() {
  std::lock_guard lock(mu_);
  return removeExpiredLocked(clock_->Monotonic());
}

int View::Tracked() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(workers_.size());
}

int64_t View::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

keyHash View::segmentHash(const std::string& segmentID) {
  if (segmentID.size() > kRememberedIDBytes) return hashKey(Key{segmentID, std::string()});
  {
    std::lock_guard lock(hashMu_);
    if (auto it = hashes_.find(segmentID); it != hashes_.end()) return it->second;
  }
  const keyHash h = hashKey(Key{segmentID, std::string()});
  std::lock_guard lock(hashMu_);
  if (hashes_.size() >= kRememberedHashes) hashes_.clear();
  hashes_.emplace(segmentID, h);
  return h;
}

struct View::probeTable {
  struct row {
    const Filter* filter;  // kept by claims[claim]
    uint32_t claim;
  };
  // The rows of filters of one size, which share each ID's first probe.
  struct group {
    uint64_t bits;
    size_t begin, end;  // in rows
  };
  std::vector<std::shared_ptr<const cacheClaim>> claims;
  std::vector<row> rows;  // by filter size
  std::vector<group> groups;
};

std::shared_ptr<const View::probeTable> View::probesLocked() {
  if (probes_ != nullptr) return probes_;
  auto t = std::make_shared<probeTable>();
  t->claims.reserve(claimHolder_.size());
  for (const auto& [claim, holder] : claimHolder_) {
    if (epochWindow::len(claim->epochs.get()) == 0) continue;
    const auto at = static_cast<uint32_t>(t->claims.size());
    t->claims.push_back(holder->claim);
    for (const epochFilter& f : claim->epochs->filters()) {
      if (f.filter != nullptr) t->rows.push_back({f.filter.get(), at});
    }
  }
  std::sort(t->rows.begin(), t->rows.end(), [](const probeTable::row& a, const probeTable::row& b) {
    return a.filter->BitCount() < b.filter->BitCount();
  });
  for (size_t r = 0; r < t->rows.size(); r++) {
    const auto bits = static_cast<uint64_t>(t->rows[r].filter->BitCount());
    if (t->groups.empty() || t->groups.back().bits != bits) t->groups.push_back({bits, r, r});
    t->groups.back().end = r + 1;
  }
  probes_ = std::move(t);
  return probes_;
}

base::Result<v1::PlacementSnapshot> View::Lookup(const v1::PlacementLookupRequest& req) {
  const int n = req.segment_ids_size();
  if (n == 0) return base::Err(base::Errorf("%w: a lookup names at least one segment", ErrInvalidPlacementRequest));
  if (n > kMaxLookupSegments) {
    return base::Err(base::Errorf("%w: %d segments exceed the %d one snapshot answers", ErrInvalidPlacementRequest, n,
                                  kMaxLookupSegments));
  }
  std::vector<keyHash> hashes;
  hashes.reserve(n);
  for (int i = 0; i < n; i++) {
    if (req.segment_ids(i).empty()) {
      return base::Err(base::Errorf("%w: segment %d has no identity", ErrInvalidPlacementRequest, i));
    }
    hashes.push_back(segmentHash(req.segment_ids(i)));
  }
  const int bound = req.maximum_candidates() != 0
                        ? static_cast<int>(std::min<uint32_t>(req.maximum_candidates(), kMaxCandidateBound))
                        : candidateBound_;

  const base::MonoTime now = clock_->Monotonic();
  v1::PlacementSnapshot snap;
  snap.set_observed_unix_millis(unixMillis(clock_->Now()));
  std::shared_ptr<const probeTable> table;
  {
    std::shared_lock shared(mu_);
    const bool write = now >= nextExpiry_ || probes_ == nullptr;
    if (!write) {
      snap.set_complete(!workers_.empty());
      table = probes_;
    }
  }
  if (table == nullptr) {
    std::lock_guard lock(mu_);
    removeExpiredLocked(now);
    snap.set_complete(!workers_.empty());
    if (snap.complete()) table = probesLocked();
  }
  if (!snap.complete()) return snap;

  // Every filter against every asked ID, filter by filter: its bits are read
  // from memory once for the whole lookup, not once per ID. Filters of one
  // size share each ID's first probe, so that is computed once per size.
  // A few IDs find each filter away from the cache: their bytes a few rows
  // ahead are asked for while this one is tested.
  const std::vector<probeTable::row>& rows = table->rows;
  const bool ahead = n <= kPrefetchedIDs;
  std::vector<uint64_t> first(static_cast<size_t>(n));
  std::vector<std::pair<uint32_t, uint32_t>> hits;  // (asked ID, claim), by filter
  for (const probeTable::group& g : table->groups) {
    for (int i = 0; i < n; i++) first[i] = hashes[i].first % g.bits;
    for (size_t r = g.begin; r < g.end; r++) {
      if (ahead && r + kPrefetchRows < g.end) {
        for (int i = 0; i < n; i++) rows[r + kPrefetchRows].filter->prefetchProbe(first[i]);
      }
      const Filter& f = *rows[r].filter;
      for (int i = 0; i < n; i++) {
        if (f.containsFrom(hashes[i], first[i])) hits.emplace_back(static_cast<uint32_t>(i), rows[r].claim);
      }
    }
  }
  // The hits by asked ID: ID i's claims are matched[starts[i], starts[i+1]).
  std::vector<uint32_t> starts(static_cast<size_t>(n) + 1), matched(hits.size());
  for (const auto& [i, claim] : hits) starts[i + 1]++;
  for (int i = 0; i < n; i++) starts[i + 1] += starts[i];
  {
    std::vector<uint32_t> at(starts.begin(), starts.end() - 1);
    for (const auto& [i, claim] : hits) matched[at[i]++] = claim;
  }

  const size_t limit = static_cast<size_t>(std::max(1, std::min({kMaxSnapshotCandidates / n, bound, kMaxCandidateBound})));
  uint64_t warm = 0, fill = 0;
  snap.mutable_candidates()->Reserve(static_cast<int>(static_cast<size_t>(n) * limit));
  for (int i = 0; i < n; i++) {
    // One ID at a time under the shared lock: an advertisement waits for
    // one segment's ranking at most, never for a whole lookup.
    std::shared_lock lock(mu_);
    answerLocked(req.segment_ids(i), hashes[i], *table,
                 std::span<const uint32_t>(matched).subspan(starts[i], starts[i + 1] - starts[i]), limit, now, snap,
                 warm, fill);
  }
  if (observer_ != nullptr) {
    if (warm > 0) observer_->warmCandidates.Add(static_cast<double>(warm));
    if (fill > 0) observer_->fillCandidates.Add(static_cast<double>(fill));
  }
  return snap;
}

void View::answerLocked(const std::string& id, const keyHash& h, const probeTable& table, std::span<const uint32_t> matched,
                        size_t limit, base::MonoTime now, v1::PlacementSnapshot& snap, uint64_t& warm,
                        uint64_t& fill) const {
  auto add = [&](const entry& e, bool likely) {
    v1::PlacementCandidate* c = snap.add_candidates();
    c->set_node_id(e.nodeID);
    c->set_segment_id(id);
    c->set_cache_likely(likely);
    c->set_free_slots(e.freeSlots);
    c->set_boot_incarnation(e.incarnation);
    c->set_sequence(e.sequence);
    c->set_observed_unix_millis(e.observedMillis);
    for (const laneCapacity& l : e.laneSlots) {
      v1::LaneSlots* s = c->add_free_lane_slots();
      s->set_lane(l.lane);
      s->set_free_slots(l.freeSlots);
    }
  };
  // The live entry holding claim while it lasts, else null.
  auto holderOf = [&](const cacheClaim* claim) -> const entry* {
    auto holder = claimHolder_.find(claim);
    if (holder == claimHolder_.end() || claim->expiresAt <= now || holder->second->expiresAt <= now) return nullptr;
    return holder->second;
  };

  // The first limit claiming entries in answer order: those whose hottest
  // list names the segment, found through the index, and those whose
  // filter holds it. Kept in answer order as they come, the worst last; an
  // entry met again is either among them or was worse than the worst then.
  std::vector<const entry*> likely;
  likely.reserve(limit + 1);
  auto consider = [&](const entry* e) {
    if (likely.size() == limit && !rankLess{}(e, likely.back())) return;
    if (std::find(likely.begin(), likely.end(), e) != likely.end()) return;
    likely.insert(std::upper_bound(likely.begin(), likely.end(), e, rankLess{}), e);
    if (likely.size() > limit) likely.pop_back();
  };
  const size_t hash = idHash(id);
  for (auto it = hottest_.lower_bound({hash, nullptr, {}}); it != hottest_.end() && it->hash == hash; ++it) {
    if (it->id != id) continue;  // another ID of the same hash
    if (const entry* e = holderOf(it->claim)) consider(e);
  }
  for (uint32_t c : matched) {
    if (const entry* e = holderOf(table.claims[c].get())) consider(e);
  }
  for (const entry* e : likely) add(*e, true);

  // Then the first live entries in answer order that are not among them
  // (when fewer than limit claim it, those are all that do). A worker whose
  // claim came after the table was built and holds the segment is told as
  // likely where it comes: its filter was not probed.
  auto claimsNow = [&](const entry& e) {
    return e.claim != nullptr && e.claim->expiresAt > now &&
           (e.claim->hottest.contains(id) || epochWindow::contains(e.claim->epochs.get(), h));
  };
  size_t more = 0, fillers = 0;
  for (auto it = ranked_.begin(); it != ranked_.end() && likely.size() + more + fillers < limit; ++it) {
    if ((*it)->expiresAt <= now || std::find(likely.begin(), likely.end(), *it) != likely.end()) continue;
    const bool claiming = claimsNow(**it);
    add(**it, claiming);
    (claiming ? more : fillers)++;
  }
  warm += likely.size() + more;
  fill += fillers;
}

}  // namespace quorvantis::placement
