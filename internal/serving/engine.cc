/*
 * Answers search queries over the active segments of one catalog generation, reading each segment
 * either from a full local copy or block by block from the object store. NewCatalogEngine loads
 * the commits and builds one executor per segment; Execute hands a query to their combination,
 * which comes back through executeSegment to the hydrated, remote or automatic path, and those
 * paths meet in run. Readers stay open in per-segment slots shared by queries and are dropped when
 * a failure casts doubt on them. Successful runs feed running averages that later automatic
 * decisions read. The engine must be closed, or destroyed, while the cache manager still exists.
 */
#include "internal/serving/engine.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/analysis/analyzer.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/catalog/commit.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/errors.h"
#include "internal/segment/errors.h"
#include "internal/segment/identity.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/open_published.h"
#include "internal/segment/read/reader.h"
#include "internal/serving/reader_slot.h"
#include "internal/storage/counting.h"
#include "internal/wire/errors.h"
#include "orbelkv/blockcache/blockcache.h"
#include "orbelkv/errors.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::serving {

using wire::ErrIncompatibleConfiguration;

namespace {

// 2^40, the upper bound given to the four averages whatever their unit: about 18 minutes when read
// as nanoseconds, 1 TiB per second when read as a throughput.
constexpr uint64_t kAverageCeiling = uint64_t{1} << 40;

// What the engine knows of one active segment. The values are set during construction and stay
// put; what queries change is the content of the two slots. Executors and ActiveSegments point
// into these objects, so they must not move once the engine is built.
struct engineSegment {
  std::string catalogID;
  v1::SegmentCommit commit;
  segment::AuthoritativeSegmentIdentity identity;
  std::string prefix;
  // The checkpoint's byte count from the catalog entry. It is what a hydration is costed at, and
  // what observe divides by the acquisition time to get a throughput.
  uint64_t size = 0;
  // Hex of the internal metadata digest in the commit. It selects the segment's part of the
  // persistent block cache, so segments with different digests keep their blocks apart.
  std::string blockNamespace;
  // The readers kept for this segment: hydrated (with its full-tier pin)
  // and remote (with its temporary directory under the scratch directory).
  std::shared_ptr<readerSlot> hydrated = std::make_shared<readerSlot>();
  std::shared_ptr<readerSlot> remote = std::make_shared<readerSlot>();
};

// Queries run through const methods. What they change lies in the reader slots, the averages, the
// use clock and the counters; the remaining fields are filled by NewCatalogEngine and then left
// alone.
class catalogEngine final : public CatalogEngine {
 public:
  // Runs Close again when the owner has already called it, so Close has to bear being repeated.
  ~catalogEngine() override { (void)Close(); }

  base::Result<execution::Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                             int64_t limit) const override;
  bool AnswersLocally(v1::StorageMode mode) const override;
  std::vector<ActiveSegment> ActiveSegments() const override;
  const std::string& Generation() const override { return generation_; }
  storagepolicy::Snapshot PolicySnapshot() const override;
  base::Error Close() override;

  // Whether a query on seg in mode (unspecified: the engine's default) runs
  // on a kept hydrated reader: local reads only.
  bool answersLocally(const engineSegment& seg, v1::StorageMode mode) const;

  // One query on one segment.
  base::Result<execution::Execution> executeSegment(const base::Context& ctx, const engineSegment& seg,
                                                    const v1::SearchRequest& request, int64_t limit) const;

  const std::vector<engineSegment>& segments() const { return segments_; }

 private:
  // The factory fills the private fields directly, as there is no constructor that could report a
  // failure.
  friend base::Result<std::shared_ptr<CatalogEngine>> serving::NewCatalogEngine(EngineConfig config);

  using Decision = std::shared_ptr<const v1::StorageDecision>;

  // prepared, when given, is the query prepared on a reader of seg (which
  // the caller keeps open): it runs without being compiled again.
  base::Result<execution::Execution> executeHydrated(const base::Context& ctx, const engineSegment& seg,
                                                     const v1::SearchRequest& request, int64_t limit,
                                                     Decision decision,
                                                     const execution::PreparedRequest* prepared = nullptr) const;
  // Returns the segment's kept remote reader, opening one when the slot holds none. The caller's
  // pointer keeps the reader alive even if the slot drops it meanwhile.
  base::Result<std::shared_ptr<keptReader>> openRemote(const base::Context& ctx, const engineSegment& seg) const;
  base::Result<execution::Execution> executeRemote(const base::Context& ctx, const engineSegment& seg,
                                                   const v1::SearchRequest& request, int64_t limit,
                                                   Decision decision) const;
  base::Result<execution::Execution> executeAuto(const base::Context& ctx, const engineSegment& seg,
                                                 const v1::SearchRequest& request, int64_t limit) const;
  // Runs the query on a kept remote reader and lets the reader go; one in
  // doubt is dropped, and a failure that hydration can answer is retried
  // hydrated under the fallback decision.
  base::Result<execution::Execution> runRemote(const base::Context& ctx, const engineSegment& seg,
                                               std::shared_ptr<keptReader> remote, const v1::SearchRequest& request,
                                               int64_t limit, Decision decision,
                                               const execution::PreparedRequest* prepared = nullptr) const;
  // The AUTO decision for the query prepared on seg; fullCacheHit tells
  // whether seg's full copy is resident.
  base::Result<Decision> decide(const engineSegment& seg, const execution::Plan& plan, bool fullCacheHit) const;
  // openDuration: the time this query spent acquiring a hydrated copy;
  // none when it acquired none (it ran on a kept reader, or remotely).
  base::Result<execution::Execution> run(const base::Context& ctx, const engineSegment& seg,
                                         const segment::Reader* reader, const v1::SearchRequest& request, int64_t limit,
                                         Decision decision, std::optional<std::chrono::nanoseconds> openDuration,
                                         const execution::PreparedRequest* prepared) const;
  void observe(const engineSegment& seg, v1::StorageMode effective, std::chrono::nanoseconds elapsed,
               std::optional<std::chrono::nanoseconds> openDuration, uint64_t requests) const;
  // Lets the least recently used kept hydrated reader of a segment other
  // than seg go, and its pin once no query uses it; false when none is kept.
  bool releaseLeastRecentHydrated(const engineSegment& seg) const;
  // The full-tier digests of the hydrated readers kept for other segments
  // than seg: pins the engine would give up to hydrate seg.
  std::vector<base::Sha256Sum> releasableHydrated(const engineSegment& seg) const;
  void observeDecision(const v1::StorageDecision& decision) const;

  std::string index_;
  std::string generation_;
  std::vector<engineSegment> segments_;
  // Combines the per-segment executors, which point back at this engine without owning it.
  std::shared_ptr<execution::Executor> executor_;
  std::shared_ptr<storage::CountedObjectStore> store_;
  std::shared_ptr<cache::Manager> cache_;
  // One of the three concrete modes, checked at construction, so it can stand in for a request
  // that names none.
  v1::StorageMode defaultMode_{};
  storagepolicy::Config policy_;
  std::shared_ptr<const analysis::Analyzer> analyzer_;
  // May be null; decisions are then not counted.
  const metrics::Registry* metrics_ = nullptr;
  // Parent directory of the temporary directories that remote readers work in.
  std::string scratch_;
  // remoteLatency_ and the two hydrate averages learn from observe; PolicySnapshot reads the four
  // together for decide. Latency and open time are in nanoseconds, the throughputs in bytes per
  // second.
  std::unique_ptr<storagepolicy::EWMA> remoteLatency_, remoteThroughput_, hydrateThroughput_, hydrateOpen_;
  mutable std::atomic<uint64_t> useClock_{0};  // orders the uses of kept hydrated readers
  // The decisions of the two explicit modes, the same for every query.
  Decision explicitHydrate_, explicitRemote_;
  // The decision counters by requested mode and reason, and the fallback
  // counter, bound at first use (binding by label values costs a key, a
  // hash and the family's lock).
  struct boundCounter {
    // Guards the binding of series: the first user binds it, and concurrent ones wait until it is
    // ready.
    std::once_flag once;
    metrics::Counter series;
  };
  // The table is indexed by the enum's numeric value, so AUTO must stay the highest mode. A higher
  // one would still be counted, but through the slower unbound path in observeDecision.
  static constexpr size_t kModes = v1::AUTO + 1;
  // Relies in the same way on AVAILABILITY_FALLBACK being the highest reason.
  static constexpr size_t kReasons = v1::STORAGE_DECISION_REASON_AVAILABILITY_FALLBACK + 1;
  mutable std::array<std::array<boundCounter, kReasons>, kModes> decisionSeries_;
  mutable boundCounter fallbackSeries_;
};

// Presents one segment of the engine as an executor of its own, so that the multi-segment executor
// and the callers of ActiveSegments can query it. It holds plain pointers and is usable only while
// the engine lives.
class segmentExecutor final : public execution::Executor {
 public:
  segmentExecutor(const catalogEngine* engine, const engineSegment* seg, std::shared_ptr<const CatalogEngine> keep)
      : engine_(engine), seg_(seg), keep_(std::move(keep)) {}
  base::Result<execution::Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                             int64_t limit) const override {
    return engine_->executeSegment(ctx, *seg_, request, limit);
  }
  bool AnswersLocally(v1::StorageMode mode) const override { return engine_->answersLocally(*seg_, mode); }

 private:
  const catalogEngine* engine_;
  const engineSegment* seg_;
  // Set for executors handed to callers, whom it spares from keeping the engine themselves. Null
  // for the engine's own: owning the engine from inside it would form a cycle that is never freed.
  std::shared_ptr<const CatalogEngine> keep_;
};

// One executor per segment, in the engine's segment order. keepAlive, when
// given, is held by each executor (the engine's own executors hold none).
std::vector<std::shared_ptr<execution::Executor>> segmentExecutors(const catalogEngine* engine,
                                                                   std::shared_ptr<const CatalogEngine> keepAlive) {
  std::vector<std::shared_ptr<execution::Executor>> out;
  if (engine == nullptr) return out;
  out.reserve(engine->segments().size());
  for (const engineSegment& seg : engine->segments()) {
    // Takes the address of the vector's element, not of a copy, which is why the segment list must
    // be complete before this runs.
    out.push_back(std::make_shared<segmentExecutor>(engine, &seg, keepAlive));
  }
  return out;
}

// The caller named the mode, so requested, selected and effective are the same. They part ways
// only when a fallback later replaces the effective one.
std::shared_ptr<v1::StorageDecision> explicitDecision(v1::StorageMode mode) {
  auto d = std::make_shared<v1::StorageDecision>();
  d->set_policy_version(storagepolicy::kPolicyVersion);
  d->set_requested_mode(mode);
  d->set_selected_mode(mode);
  d->set_effective_mode(mode);
  d->set_reason(v1::STORAGE_DECISION_REASON_EXPLICIT);
  return d;
}

// Stands in for the policy's answer when the remote reader could not be opened and there is no
// plan to decide on. The reason stays unset because fallbackDecision fills it in.
std::shared_ptr<v1::StorageDecision> autoDecision() {
  auto d = std::make_shared<v1::StorageDecision>();
  d->set_policy_version(storagepolicy::kPolicyVersion);
  d->set_requested_mode(v1::AUTO);
  d->set_selected_mode(v1::REMOTE_BLOCKS);
  d->set_effective_mode(v1::REMOTE_BLOCKS);
  return d;
}

std::shared_ptr<const v1::StorageDecision> withEffective(const v1::StorageDecision& from, v1::StorageMode effective,
                                                   v1::StorageDecisionReason reason) {
  // Works on a copy, since the source may be one of the explicit decisions shared by concurrent
  // queries. The requested and selected modes are kept, so the result still shows what was chosen
  // before the change.
  auto d = std::make_shared<v1::StorageDecision>(from);
  d->set_effective_mode(effective);
  d->set_reason(reason);
  return d;
}

// For an explicit remote query the outcome is requested and selected REMOTE_BLOCKS, effective
// HYDRATE_FULL.
std::shared_ptr<const v1::StorageDecision> fallbackDecision(const v1::StorageDecision& from) {
  return withEffective(from, v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_AVAILABILITY_FALLBACK);
}

// The reverse case: hydration was selected, but the cache had no room for the copy and the query
// ran remotely.
std::shared_ptr<const v1::StorageDecision> capacityFallbackDecision(const v1::StorageDecision& from) {
  return withEffective(from, v1::REMOTE_BLOCKS, v1::STORAGE_DECISION_REASON_CAPACITY_REJECTION);
}

// The bytes one query's reads took from the block tier.
struct cacheReads {
  mutable std::atomic<uint64_t> bytes{0};  // the context hands it out as const
};

// The address of this constant is the key; its value plays no part.
const char kCacheReadsKey = 0;

// Makes a new counter for each run, so queries sharing one reader do not mix their bytes. The
// counter is returned next to the context because run reads it once the query has finished.
std::pair<base::Context, std::shared_ptr<cacheReads>> withCacheReads(const base::Context& ctx) {
  auto reads = std::make_shared<cacheReads>();
  return {base::WithValue(ctx, &kCacheReadsKey, reads), reads};
}

// A segment's persistent block cache that counts what its lookups found on
// the query's own counter (carried by the lookup's context).
class countingBlockCache final : public orbelkv::blockcache::Cache {
 public:
  explicit countingBlockCache(std::shared_ptr<orbelkv::blockcache::Cache> inner) : inner_(std::move(inner)) {}

  base::Error Admit(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                    const orbelkv::blockcache::Value& value) override {
    return inner_->Admit(ctx, key, value);
  }
  base::Result<std::optional<orbelkv::blockcache::Value>> Lookup(const base::Context& ctx,
                                                                 const orbelkv::blockcache::Key& key) override {
    // The result is passed on as it came. A miss or an error adds nothing, and neither does a hit
    // under a context without a counter, such as a lookup made while the reader is being opened.
    auto found = inner_->Lookup(ctx, key);
    if (found.has_value() && found->has_value()) {
      if (const cacheReads* reads = ctx.ValueAs<cacheReads>(&kCacheReadsKey); reads != nullptr) {
        // Relaxed order is enough for a plain sum that guards no other data.
        reads->bytes.fetch_add((*found)->Data.size(), std::memory_order_relaxed);
      }
    }
    return found;
  }
  base::Error Quarantine(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                         const base::Error& cause) override {
    return inner_->Quarantine(ctx, key, cause);
  }

 private:
  std::shared_ptr<orbelkv::blockcache::Cache> inner_;
};

// Whether err refuses a commit on the cache's own evidence (a mismatch with
// the store), rather than passing on why loading it failed.
bool commitRefused(const base::Error& err) {
  if (!base::Is(err, cache::ErrInvalidOrUnauthoritativeCommit)) return false;
  // Searches the error tree for a node that joins the sentinel with some other cause, the shape
  // "%w: %w" produces. There the other cause explains why loading failed, so the commit itself was
  // not refused. The sentinel without such a companion counts as a refusal.
  const bool loadFailed = base::WalkErrors(
      err,
      [](const base::ErrorNode* n, void*) {
        bool refusal = false, other = false;
        // Compares the direct causes by identity rather than with base::Is; a wrapper that merely
        // contains the sentinel deeper down counts as another cause.
        for (const base::Error& c : n->Causes()) (c == cache::ErrInvalidOrUnauthoritativeCommit ? refusal : other) = true;
        return refusal && other;
      },
      nullptr);
  return !loadFailed;
}

// Looks through the whole error tree, because the system error usually sits beneath several
// wrappings. An exhausted quota counts like a full disk.
bool diskFull(const base::Error& err) {
  return base::WalkErrors(
      err,
      [](const base::ErrorNode* n, void*) {
        const auto* sys = dynamic_cast<const base::SysError*>(n);
        return sys != nullptr && (sys->errnum() == ENOSPC || sys->errnum() == EDQUOT);
      },
      nullptr);
}

}  // namespace

// Adds the wire-level class to a failure and keeps the original wrapped, so tests for either still
// succeed. The order decides when an error fits several classes: cancellation first, then lack of
// space, then corruption. An error that fits none is returned as it is.
base::Error classifiedError(const base::Error& err) {
  if (!err || base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return err;
  // Tested ahead of corruption, so an error that carries both a full disk and a corruption
  // sentinel is reported as an exhausted resource.
  if (diskFull(err)) return base::Errorf("%w: cache disk full: %w", wire::ErrResourceLimitExhausted, err);
  if (base::Is(err, publication::ErrCapacityRejected)) {
    return base::Errorf("%w: %w", wire::ErrResourceLimitExhausted, err);
  }
  // Already classified; wrapping it again would only repeat the prefix.
  if (base::Is(err, wire::ErrCorruptData)) return err;
  if (base::Is(err, cache::ErrCorruptFullSegment) || base::Is(err, publication::ErrCorruptAuthoritativeObject) ||
      commitRefused(err)) {
    return base::Errorf("%w: %w", wire::ErrCorruptData, err);
  }
  return err;
}

// Whether a remote failure may be answered by hydrating the segment instead. The refusals are
// tested first and win: an error that is both unavailable and past its deadline is not retried.
// Errors in neither list are not retried either.
bool retryableAsHydration(const base::Error& err) {
  if (!err) return false;
  for (const base::Error* s : {&base::ErrCanceled, &base::ErrDeadlineExceeded, &wire::ErrCorruptData,
                               &segment::ErrInvalidCheckpoint, &cache::ErrCorruptFullSegment,
                               &wire::ErrResourceLimitExhausted, &wire::ErrInvalidRequest,
                               &wire::ErrUnsupportedRequest, &wire::ErrIncompatibleConfiguration}) {
    if (base::Is(err, *s)) return false;
  }
  return base::Is(err, segment::ErrObjectStoreLacksRange) || base::Is(err, orbelkv::ErrNotFound) ||
         base::Is(err, wire::ErrUnavailable);
}

// Whether a kept reader should be dropped after err. The default is the opposite of
// retryableAsHydration: an unlisted error condemns the reader, while the listed ones speak of the
// query, its time or its resources. ErrUnavailable, for example, both drops the remote reader and
// allows a hydrated retry.
bool readerInDoubt(const base::Error& err) {
  if (!err) return false;
  for (const base::Error* s : {&base::ErrCanceled, &base::ErrDeadlineExceeded, &wire::ErrInvalidRequest,
                               &wire::ErrUnsupportedRequest, &wire::ErrResourceLimitExhausted}) {
    if (base::Is(err, *s)) return false;
  }
  return true;
}

// The strings are metric label values, so changing one starts a new time series. Unknown modes
// share "unspecified", which keeps the set of labels fixed.
std::string_view metricMode(v1::StorageMode mode) {
  switch (mode) {
    case v1::HYDRATE_FULL:
      return "hydrate_full";
    case v1::REMOTE_BLOCKS:
      return "remote_blocks";
    case v1::AUTO:
      return "auto";
    default:
      return "unspecified";
  }
}

// Follows the same rule as metricMode: a reason added to the enum reads "unspecified" until it
// gets a case here.
std::string_view metricReason(v1::StorageDecisionReason reason) {
  switch (reason) {
    case v1::STORAGE_DECISION_REASON_EXPLICIT:
      return "explicit";
    case v1::STORAGE_DECISION_REASON_FULL_CACHE_HIT:
      return "full_cache_hit";
    case v1::STORAGE_DECISION_REASON_ABSENT:
      return "absent";
    case v1::STORAGE_DECISION_REASON_MATCH_ALL:
      return "match_all";
    case v1::STORAGE_DECISION_REASON_UNKNOWN_STATISTICS:
      return "unknown_statistics";
    case v1::STORAGE_DECISION_REASON_SCAN:
      return "scan";
    case v1::STORAGE_DECISION_REASON_REMOTE_COST:
      return "remote_cost";
    case v1::STORAGE_DECISION_REASON_HYDRATE_COST:
      return "hydrate_cost";
    case v1::STORAGE_DECISION_REASON_CAPACITY_REJECTION:
      return "capacity_rejection";
    case v1::STORAGE_DECISION_REASON_AVAILABILITY_FALLBACK:
      return "availability_fallback";
    default:
      return "unspecified";
  }
}

// Checks the configuration, orders the active segments, loads their commits one after another,
// then builds the executors and averages. The first failure ends construction and the partly built
// engine is released. Failing to open a remote reader ahead of time is the exception: it is
// logged.
base::Result<std::shared_ptr<CatalogEngine>> NewCatalogEngine(EngineConfig config) {
  if (config.Index.empty() || config.Store == nullptr || config.Analyzer == nullptr) {
    return base::Err(base::Errorf("%w: index, store, and analyzer are required", ErrIncompatibleConfiguration));
  }
  if (config.Cache == nullptr) {
    return base::Err(base::Errorf("%w: a cache manager is required", ErrIncompatibleConfiguration));
  }
  // Needs the null check above. The counted store is the one used from here on, both for loading
  // commits and for the readers.
  std::shared_ptr<storage::CountedObjectStore> store = execution::EnsureCountedStore(config.Store);
  // A range test, which relies on the three concrete modes having consecutive numbers.
  if (config.DefaultMode < v1::HYDRATE_FULL || config.DefaultMode > v1::AUTO) {
    return base::Err(base::Errorf("%w: default storage mode %s", ErrIncompatibleConfiguration,
                                  v1::StorageMode_Name(config.DefaultMode)));
  }
  if (config.Generation == nullptr) {
    return base::Err(base::Errorf("%w: the resolution carries no generation", ErrIncompatibleConfiguration));
  }
  const v1::CatalogGeneration& generation = *config.Generation;
  // Points into the generation held by config, which lives until this function returns.
  std::vector<const v1::CatalogSegment*> active;
  for (const auto& s : generation.segments()) {
    if (!s.retired()) active.push_back(&s);
  }
  // Also refuses a generation whose segments are all retired.
  if (active.empty()) {
    return base::Err(base::Errorf("%w: generation %q holds no active segment", ErrIncompatibleConfiguration,
                                  generation.generation_id()));
  }
  // Puts equal IDs next to each other for the check below, and fixes the order that the executors
  // and ActiveSegments share.
  std::stable_sort(active.begin(), active.end(),
                   [](const auto* a, const auto* b) { return a->segment_id() < b->segment_id(); });
  // Comparing neighbours is enough after the sort: for a, b, b it fails at i = 2. Retired entries
  // were left out above, so an active segment may share its ID with a retired one.
  for (size_t i = 1; i < active.size(); i++) {
    if (active[i]->segment_id() == active[i - 1]->segment_id()) {
      return base::Err(base::Errorf("%w: generation %q repeats segment %q", ErrIncompatibleConfiguration,
                                    generation.generation_id(), active[i]->segment_id()));
    }
  }

  // Has to be owned by a shared_ptr, because ActiveSegments calls shared_from_this.
  std::shared_ptr<catalogEngine> e = std::make_shared<catalogEngine>();
  e->index_ = config.Index;
  e->generation_ = generation.generation_id();
  e->store_ = store;
  e->cache_ = config.Cache;
  e->defaultMode_ = config.DefaultMode;
  e->policy_ = config.Policy;
  e->analyzer_ = config.Analyzer;
  e->metrics_ = config.Metrics;
  e->scratch_ = config.Scratch;
  e->explicitHydrate_ = explicitDecision(v1::HYDRATE_FULL);
  e->explicitRemote_ = explicitDecision(v1::REMOTE_BLOCKS);
  e->segments_.reserve(active.size());
  for (const v1::CatalogSegment* entry : active) {
    // Uses the background context, so no caller's deadline or cancellation reaches this load.
    auto commit = catalog::LoadCommit(base::Background(), store.get(), entry->commit_key());
    if (!commit) {
      return base::Err(base::Errorf("%w: load active commit %q: %w", ErrIncompatibleConfiguration,
                                    entry->segment_id(), commit.error()));
    }
    // Derived before the commit is moved into seg, as the moved-from object could no longer be
    // read.
    auto identity = segment::NewAuthoritativeSegmentIdentity(&*commit);
    if (!identity) return base::Err(base::Errorf("%w: %w", ErrIncompatibleConfiguration, identity.error()));
    engineSegment seg;
    seg.catalogID = entry->segment_id();
    seg.commit = std::move(*commit);
    // Taken from identity before the next statement moves it away.
    seg.prefix = identity->CheckpointPrefix();
    seg.identity = std::move(*identity);
    seg.size = entry->checkpoint_bytes();
    // Reads the digest through seg.commit, since commit itself has been moved from by now.
    seg.blockNamespace = base::HexEncode(seg.commit.segment().internal_metadata_digest());
    e->segments_.push_back(std::move(seg));
  }
  // Must follow the loop above: the executors keep addresses of elements of segments_, which would
  // dangle if the vector grew afterwards.
  ASSIGN_OR_RETURN(e->executor_, execution::NewMultiSegmentExecutor(segmentExecutors(e.get(), nullptr)));

  // Pairs an average with its lowest allowed value, so the four can be built by one loop with the
  // same error handling.
  struct average {
    std::unique_ptr<storagepolicy::EWMA>* slot;
    uint64_t floor;
  };
  // The configured floor also serves as the first argument. hydrateOpen_ has no floor in the
  // policy and gets 0. Bounds that the average refuses fail construction as a configuration error.
  for (const average& a : {average{&e->remoteLatency_, config.Policy.RemoteLatencyFloorNanoseconds},
                           average{&e->remoteThroughput_, config.Policy.RemoteThroughputFloorBytesPerSecond},
                           average{&e->hydrateThroughput_, config.Policy.HydrateThroughputFloorBytesPerSecond},
                           average{&e->hydrateOpen_, 0}}) {
    auto ewma = storagepolicy::EWMA::NewEWMA(a.floor, a.floor, kAverageCeiling);
    if (!ewma) return base::Err(base::Errorf("%w: %w", ErrIncompatibleConfiguration, ewma.error()));
    *a.slot = std::move(*ewma);
  }
  // Comes last because openRemote uses the store, cache, scratch path and metrics set above. With
  // HYDRATE_FULL as the default, a remote reader might not be needed at all, so none is opened.
  if (config.OpenRemoteAtStart && (e->defaultMode_ == v1::REMOTE_BLOCKS || e->defaultMode_ == v1::AUTO)) {
    for (const engineSegment& seg : e->segments_) {
      // Kept by the slot; a failed open keeps nothing and the first query
      // opens afresh.
      auto opened = e->openRemote(base::Background(), seg);
      if (!opened && config.Log != nullptr) {
        (void)config.Log->Write(base::Sprintf("search: segment %s: remote open at start failed (its first query "
                                              "opens it again): %v\n",
                                              seg.catalogID, opened.error()));
      }
    }
  }
  return e;
}

base::Error catalogEngine::Close() {
  // The pins must go before the cache manager can.
  for (const engineSegment& seg : segments_) {
    seg.hydrated->Close();
    seg.remote->Close();
  }
  return {};
}

std::vector<ActiveSegment> catalogEngine::ActiveSegments() const {
  std::vector<ActiveSegment> out;
  // These executors share ownership of the engine, so a caller can go on using them after letting
  // its own reference go. The commit pointers returned beside them are plain and stay valid just
  // as long as the engine does.
  auto executors = segmentExecutors(this, shared_from_this());
  out.reserve(segments_.size());
  for (size_t i = 0; i < segments_.size(); i++) {
    // Index i fits both lists because segmentExecutors keeps the order of segments_.
    out.push_back(ActiveSegment{segments_[i].catalogID, &segments_[i].commit, executors[i]});
  }
  return out;
}

// Reads the averages one after another, so a query finishing in between may show in some values
// and not in others. An average that has not been built reads as 0.
storagepolicy::Snapshot catalogEngine::PolicySnapshot() const {
  auto value = [](const std::unique_ptr<storagepolicy::EWMA>& a) -> uint64_t { return a ? a->Value() : 0; };
  return storagepolicy::Snapshot{value(remoteLatency_), value(remoteThroughput_), value(hydrateThroughput_),
                                 value(hydrateOpen_)};
}

base::Result<execution::Execution> catalogEngine::Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                                          int64_t limit) const {
  RETURN_IF_ERROR(ctx.Err());
  // An empty generation in the request accepts whichever one the engine serves. Otherwise the two
  // must be equal: a request for "g1" on an engine pinned to "g2" fails with
  // ErrGenerationNotFound.
  if (!request.catalog_generation().empty() && request.catalog_generation() != generation_) {
    return base::Err(base::Errorf("%w: generation %q is not the pinned %q", wire::ErrGenerationNotFound,
                                  request.catalog_generation(), generation_));
  }
  return executor_->Execute(ctx, request, limit);
}

bool catalogEngine::AnswersLocally(v1::StorageMode mode) const { return executor_->AnswersLocally(mode); }

// Describes the present moment: the reader may be dropped before the query arrives, which then
// hydrates or reads remotely after all. REMOTE_BLOCKS gives false even when a hydrated reader is
// kept.
bool catalogEngine::answersLocally(const engineSegment& seg, v1::StorageMode mode) const {
  if (mode == v1::STORAGE_MODE_UNSPECIFIED) mode = defaultMode_;
  // Needs no look at the cache, since an explicit hydrated query takes the kept reader without
  // asking whether the copy is resident.
  if (mode == v1::HYDRATE_FULL) return seg.hydrated->Kept();
  // AUTO decides for a resident full copy whatever the query, and runs on
  // the kept hydrated reader (executeAuto).
  return mode == v1::AUTO && seg.hydrated->Kept() && cache_->FullCached(&seg.commit);
}

// Resolves the mode and dispatches on it. Errors are classified here, once, after the chosen path
// has ended, so the paths themselves still see the raw errors they base their fallbacks on.
base::Result<execution::Execution> catalogEngine::executeSegment(const base::Context& ctx, const engineSegment& seg,
                                                                 const v1::SearchRequest& request,
                                                                 int64_t limit) const {
  RETURN_IF_ERROR(ctx.Err());
  v1::StorageMode mode = request.storage_mode() == v1::STORAGE_MODE_UNSPECIFIED ? defaultMode_ : request.storage_mode();
  // A placeholder, as a Result must hold something; each case that leaves the switch replaces it.
  base::Result<execution::Execution> result = base::Err(base::Error());
  switch (mode) {
    case v1::HYDRATE_FULL:
      result = executeHydrated(ctx, seg, request, limit, explicitHydrate_);
      break;
    case v1::REMOTE_BLOCKS:
      result = executeRemote(ctx, seg, request, limit, explicitRemote_);
      break;
    case v1::AUTO:
      result = executeAuto(ctx, seg, request, limit);
      break;
    default:
      // A number outside the enum has no name, so it is printed as digits, for instance "storage
      // mode 9".
      return base::Err(base::Errorf("%w: storage mode %s", wire::ErrInvalidRequest,
                                    v1::StorageMode_IsValid(mode) ? v1::StorageMode_Name(mode)
                                                                  : std::to_string(static_cast<int>(mode))));
  }
  if (!result) return base::Err(classifiedError(result.error()));
  return result;
}

// Runs the query on the kept hydrated reader, or acquires a full copy and opens one first. It has
// no remote fallback of its own, so a fallback into it cannot bounce back; callers that may read
// remotely instead check for a capacity rejection.
base::Result<execution::Execution> catalogEngine::executeHydrated(const base::Context& ctx, const engineSegment& seg,
                                                                  const v1::SearchRequest& request, int64_t limit,
                                                                  Decision decision,
                                                                  const execution::PreparedRequest* prepared) const {
  // Filled in by the opening callback. When the slot already holds a reader the callback does not
  // run, and these stay zero.
  std::chrono::nanoseconds acquired{};
  int64_t objectBytes = 0, cacheBytes = 0;
  bool opened = false;
  auto kept = seg.hydrated->Get(
      ctx,
      [&](const base::Context& ctx) -> base::Result<std::shared_ptr<keptReader>> {
        // Kept readers of other segments pin their entries: let the least
        // recently used go while only that can make room for this one (a
        // reader still in use keeps its pin until its query ends), and once
        // more should the admission still meet the budget.
        base::Result<std::unique_ptr<cache::FullHandle>> handle = base::Err(base::Error());
        // Ends on success, on an error other than a capacity rejection, or when nothing more can
        // be released. The attempt limit guards against other queries refilling the slots in the
        // meantime: with three segments there are at most four acquisitions.
        for (size_t attempt = 0;; attempt++) {
          // Remembers whether this round let a reader go. If so, a rejection is worth another try,
          // since its pin may have been given back since. If not, a further release has to succeed
          // before the loop goes round again.
          bool released = false;
          while (cache_->FullRoomNeedsRelease(&seg.commit) && releaseLeastRecentHydrated(seg)) released = true;
          // Times AcquireFull alone and adds up the rejected attempts as well. Releasing readers
          // and opening the local segment are left out.
          const auto acquireStart = std::chrono::steady_clock::now();
          handle = cache_->AcquireFull(ctx, store_, &seg.commit);
          acquired += std::chrono::steady_clock::now() - acquireStart;
          if (handle || !base::Is(handle.error(), publication::ErrCapacityRejected)) break;
          if (attempt >= segments_.size()) break;
          if (!released && !(cache_->FullRoomNeedsRelease(&seg.commit) && releaseLeastRecentHydrated(seg))) break;
        }
        if (!handle) return base::Err(handle.error());
        // Copied out so that they can be charged to this query; the handle moves into the reader
        // just below.
        objectBytes = (*handle)->ObjectBytes;
        cacheBytes = (*handle)->CacheBytes;
        // The reader object owns the cache handle, so the copy stays pinned for as long as the
        // slot or a query holds the reader.
        auto r = std::make_shared<keptReader>();
        r->handle = std::move(*handle);
        // On failure r goes, and the pin with it.
        ASSIGN_OR_RETURN(r->reader, segment::OpenLocalImmutableSegment(ctx, r->handle->Path));
        return r;
      },
      &opened);
  if (!kept) return base::Err(kept.error());
  (*kept)->lastUse.store(++useClock_, std::memory_order_relaxed);
  // Only a query that acquired the copy itself tells what an acquisition
  // costs; one on a kept reader acquired nothing.
  std::optional<std::chrono::nanoseconds> openDuration;
  if (opened) openDuration = acquired;
  auto result = run(ctx, seg, (*kept)->reader.get(), request, limit, std::move(decision), openDuration, prepared);
  // An error that blames the query or its limits leaves the reader in place for the next one.
  if (!result && readerInDoubt(result.error())) seg.hydrated->Drop(*kept);
  // The query that fetched the copy is charged for its bytes; later ones on the same reader are
  // not. Negative counts become 0 before the cast, which would turn -1 into a huge unsigned
  // number.
  if (result && opened) {
    result->ObjectBytes += static_cast<uint64_t>(std::max<int64_t>(objectBytes, 0));
    result->CacheBytes += static_cast<uint64_t>(std::max<int64_t>(cacheBytes, 0));
  }
  return result;
}

// Scans the other segments for the reader with the smallest use stamp. With stamps 7, 3 and 9 the
// one stamped 3 goes. The scan and the drop are separate steps, so a concurrent query may use the
// victim in between; it then keeps its own reference.
bool catalogEngine::releaseLeastRecentHydrated(const engineSegment& seg) const {
  const engineSegment* oldest = nullptr;
  std::shared_ptr<keptReader> victim;
  for (const engineSegment& other : segments_) {
    if (&other == &seg) continue;
    std::shared_ptr<keptReader> r = other.hydrated->Peek();
    if (r == nullptr) continue;
    if (victim == nullptr || r->lastUse.load(std::memory_order_relaxed) < victim->lastUse.load(std::memory_order_relaxed)) {
      oldest = &other;
      // Holding the reader here keeps it alive until the function returns, even if its slot lets
      // go of it during the scan.
      victim = std::move(r);
    }
  }
  if (oldest == nullptr) return false;
  oldest->hydrated->Drop(victim);
  return true;  // the pin goes as victim does, unless a query still holds it
}

// Tells the policy's admissibility check which pins count as room. Nothing is released here: that
// happens in executeHydrated, once hydration has been chosen.
std::vector<base::Sha256Sum> catalogEngine::releasableHydrated(const engineSegment& seg) const {
  std::vector<base::Sha256Sum> out;
  for (const engineSegment& other : segments_) {
    if (&other == &seg) continue;
    if (std::shared_ptr<keptReader> r = other.hydrated->Peek(); r != nullptr && r->handle != nullptr) {
      out.push_back(r->handle->Digest);
    }
  }
  return out;
}

// The slot runs the callback when it has no reader to hand out. A new reader gets a temporary
// directory of its own and reads blocks through the persistent cache, so what it reads can outlast
// the reader.
base::Result<std::shared_ptr<keptReader>> catalogEngine::openRemote(const base::Context& ctx,
                                                                    const engineSegment& seg) const {
  bool opened = false;
  return seg.remote->Get(
      ctx,
      [&](const base::Context& ctx) -> base::Result<std::shared_ptr<keptReader>> {
        std::string pattern = base::path::Join(scratch_, "remote-XXXXXX");
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
          return base::Err(base::Errorf("search: remote scratch: %w", base::NewSysError("mkdtemp", pattern, errno)));
        }
        auto r = std::make_shared<keptReader>();
        r->dir = pattern;  // removed with r, also when the open fails
        segment::OpenSegmentOptions o;
        o.Mode = "REMOTE_BLOCKS";
        o.RequestedMode = "REMOTE_BLOCKS";
        o.LocalPath = base::path::Join(r->dir, "segment");
        o.Store = store_;
        o.CheckpointPrefix = seg.prefix;
        o.Metrics = metrics_;
        // Wrapped per reader, yet the bytes are counted per query: the wrapper looks for the
        // counter in the context of each lookup, which lets several queries share this reader.
        o.BlockCache = std::make_shared<countingBlockCache>(cache_->PersistentBlocks(seg.blockNamespace));
        o.BlockNamespace = seg.blockNamespace;
        // A copy, because the segment needs its identity again when the reader is dropped and
        // opened anew.
        o.Identity = seg.identity;
        ASSIGN_OR_RETURN(r->reader, segment::OpenSegment(ctx, std::move(o)));
        return r;
      },
      &opened);
}

base::Result<execution::Execution> catalogEngine::executeRemote(const base::Context& ctx, const engineSegment& seg,
                                                                const v1::SearchRequest& request, int64_t limit,
                                                                Decision decision) const {
  auto remote = openRemote(ctx, seg);
  if (!remote) {
    // With no remote reader there is nothing to run on, but a full copy may still answer. The
    // decision then records the availability fallback.
    if (retryableAsHydration(remote.error())) {
      return executeHydrated(ctx, seg, request, limit, fallbackDecision(*decision));
    }
    return base::Err(remote.error());
  }
  return runRemote(ctx, seg, std::move(*remote), request, limit, decision);
}

base::Result<execution::Execution> catalogEngine::runRemote(const base::Context& ctx, const engineSegment& seg,
                                                            std::shared_ptr<keptReader> remote,
                                                            const v1::SearchRequest& request, int64_t limit,
                                                            Decision decision,
                                                            const execution::PreparedRequest* prepared) const {
  // Passes no open duration, since a remote run acquired no full copy.
  auto result = run(ctx, seg, remote->reader.get(), request, limit, decision, std::nullopt, prepared);
  // Must come before the reset below, while remote still names the reader to drop.
  if (!result && readerInDoubt(result.error())) seg.remote->Drop(remote);
  // Lets the reader go before a possible hydration, so the query does not hold it and its
  // temporary directory through a full download. A prepared query refers to this reader and must
  // not be used past this point; the hydrated retry therefore prepares again.
  remote.reset();
  if (!result && retryableAsHydration(result.error())) {
    return executeHydrated(ctx, seg, request, limit, fallbackDecision(*decision));
  }
  return result;
}

// Plans the query, asks the policy and follows its choice. Planning needs an open reader: the kept
// hydrated one if the full copy is resident, otherwise the remote one, which is then already at
// hand if the choice falls on remote reads.
base::Result<execution::Execution> catalogEngine::executeAuto(const base::Context& ctx, const engineSegment& seg,
                                                              const v1::SearchRequest& request, int64_t limit) const {
  // A resident full copy decides for hydration whatever else the query
  // brings (FULL_CACHE_HIT): with its reader kept, the query is planned
  // and run there, once, and no remote reader is needed.
  if (std::shared_ptr<keptReader> kept = seg.hydrated->Peek(); kept != nullptr && cache_->FullCached(&seg.commit)) {
    auto prepared = execution::PrepareRequest(ctx, kept->reader.get(), analyzer_.get(), request);
    if (!prepared) {
      if (readerInDoubt(prepared.error())) seg.hydrated->Drop(kept);
      return base::Err(prepared.error());
    }
    // Passes true rather than asking the cache again, so the decision rests on the same
    // observation that led into this branch.
    ASSIGN_OR_RETURN(Decision decision, decide(seg, prepared->Planned, true));
    // With another decision the branch ends and the query is planned afresh on a remote reader
    // below.
    if (decision->effective_mode() == v1::HYDRATE_FULL) {
      // kept stays held: the prepared query refers to its reader.
      auto hydrated = executeHydrated(ctx, seg, request, limit, decision, &*prepared);
      // Possible although a reader was kept: if the slot has lost it since, executeHydrated must
      // acquire the copy again and may find no room.
      if (!hydrated && base::Is(hydrated.error(), publication::ErrCapacityRejected)) {
        // The prepared query belongs to the hydrated reader and is not passed on.
        return executeRemote(ctx, seg, request, limit, capacityFallbackDecision(*decision));
      }
      return hydrated;
    }
  }

  auto remote = openRemote(ctx, seg);
  if (!remote) {
    // Without a reader there is no plan, so the policy is not asked and a ready-made decision
    // takes its place.
    if (retryableAsHydration(remote.error())) {
      return executeHydrated(ctx, seg, request, limit, fallbackDecision(*autoDecision()));
    }
    return base::Err(remote.error());
  }
  auto prepared = execution::PrepareRequest(ctx, (*remote)->reader.get(), analyzer_.get(), request);
  if (!prepared) {
    if (readerInDoubt(prepared.error())) seg.remote->Drop(*remote);
    return base::Err(prepared.error());
  }
  // The copy can be resident here too, when no hydrated reader is kept for it; the policy then
  // still learns of the hit.
  ASSIGN_OR_RETURN(Decision decision, decide(seg, prepared->Planned, cache_->FullCached(&seg.commit)));

  if (decision->effective_mode() == v1::HYDRATE_FULL) {
    // A local copy's reader carries no authoritative identity to prove it
    // the planning reader's segment: the hydrated run prepares afresh.
    auto hydrated = executeHydrated(ctx, seg, request, limit, decision);
    // The remote reader is still held, so a refused hydration costs no second planning: the
    // prepared query runs on it directly.
    if (!hydrated && base::Is(hydrated.error(), publication::ErrCapacityRejected)) {
      return runRemote(ctx, seg, std::move(*remote), request, limit, capacityFallbackDecision(*decision), &*prepared);
    }
    return hydrated;
  }
  return runRemote(ctx, seg, std::move(*remote), request, limit, std::move(decision), &*prepared);
}

// Gathers the plan's estimates, the segment's size, the state of the cache and the current
// averages for the policy. A failure of the policy is reported as an incompatible configuration,
// not as a fault of the query.
base::Result<catalogEngine::Decision> catalogEngine::decide(const engineSegment& seg, const execution::Plan& plan,
                                                            bool fullCacheHit) const {
  storagepolicy::Inputs in;
  in.SelectionKind = static_cast<uint8_t>(plan.Kind);
  in.Absent = plan.Estimate.Absent;
  in.StatisticsKnown = plan.Estimate.StatisticsKnown;
  in.PredictedRequests = plan.Estimate.PredictedRequests;
  in.PredictedBytes = plan.Estimate.PredictedBytes;
  in.PredictedScanPermille = plan.Estimate.PredictedScanPermille;
  // The admissibility check below takes a signed count, so there the size is capped at INT64_MAX;
  // a plain cast of a larger value would come out negative.
  in.HydrateBytes = seg.size;
  in.FullCacheHit = fullCacheHit;
  // Admissibility only matters without a resident copy. Room the engine's
  // own kept readers hold counts as room: hydrating lets them go.
  in.FullAdmissible = !fullCacheHit && cache_->FullAdmissible(static_cast<int64_t>(std::min<uint64_t>(seg.size, INT64_MAX)),
                                                              releasableHydrated(seg));
  in.Lane = 0;
  // Taken afresh for each decision, so the measurements of earlier queries count at once.
  in.snapshot = PolicySnapshot();
  auto decided = storagepolicy::Decide(policy_, in);
  if (!decided) return base::Err(base::Errorf("%w: %w", ErrIncompatibleConfiguration, decided.error()));
  return Decision(std::make_shared<const v1::StorageDecision>(std::move(*decided)));
}

// The common end of the paths: executes on the given reader, then records what was learned. A
// failed run returns before the recording, so a query that falls back is counted once, under the
// decision that finally succeeded.
base::Result<execution::Execution> catalogEngine::run(const base::Context& ctx, const engineSegment& seg,
                                                      const segment::Reader* reader, const v1::SearchRequest& request,
                                                      int64_t limit, Decision decision,
                                                      std::optional<std::chrono::nanoseconds> openDuration,
                                                      const execution::PreparedRequest* prepared) const {
  // Only a remote reader reads through the block tier (countingBlockCache):
  // a hydrated one has nothing to count there.
  base::Context counted = ctx;
  // Stays null for a hydrated reader, and the check after the run relies on that.
  std::shared_ptr<cacheReads> blockReads;
  if (reader->Mode() != segment::kHydrateFull) std::tie(counted, blockReads) = withCacheReads(ctx);
  // Covers the execution alone. Opening the reader is outside it, and so is preparation when a
  // prepared query is passed in; otherwise ExecuteOn prepares within the measured time.
  const auto start = std::chrono::steady_clock::now();
  auto execution = prepared != nullptr ? execution::ExecutePrepared(counted, reader, request, *prepared, limit)
                                       : execution::ExecuteOn(counted, reader, analyzer_.get(), request, limit);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!execution) return base::Err(execution.error());
  // Adds the hits of this run. Lookups made while opening or planning ran under a context without
  // this counter and are not included.
  if (blockReads != nullptr) execution->CacheBytes += blockReads->bytes.load(std::memory_order_relaxed);
  observe(seg, decision->effective_mode(), elapsed, openDuration, execution->ObjectRequests);
  execution->Decision = decision;
  observeDecision(*decision);
  return execution;
}

// Turns one successful run into samples for the averages. The effective mode decides which ones
// learn, so a remote query that fell back to hydration teaches the hydrate averages.
void catalogEngine::observe(const engineSegment& seg, v1::StorageMode effective, std::chrono::nanoseconds elapsed,
                            std::optional<std::chrono::nanoseconds> openDuration, uint64_t requests) const {
  if (elapsed.count() <= 0) return;
  if (effective == v1::HYDRATE_FULL) {
    // Ran on a kept reader, which says nothing about the cost of acquiring a copy.
    if (!openDuration.has_value()) return;
    hydrateOpen_->Observe(static_cast<uint64_t>(std::max<int64_t>(openDuration->count(), 0)));
    // Guards the division: a duration of zero has no throughput, and an unknown size would record
    // a false zero.
    if (openDuration->count() > 0 && seg.size != 0) {
      const double seconds = std::chrono::duration<double>(*openDuration).count();
      // 50,000,000 bytes acquired in 0.5 seconds give a sample of 100,000,000 bytes per second.
      hydrateThroughput_->Observe(static_cast<uint64_t>(static_cast<double>(seg.size) / seconds));
    }
    return;
  }
  // 120 ms over 6 requests give a sample of 20,000,000 ns. A run served wholly from the block tier
  // made no request; it teaches nothing here, and the test also avoids dividing by zero.
  if (requests > 0) remoteLatency_->Observe(static_cast<uint64_t>(elapsed.count()) / requests);
}

void catalogEngine::observeDecision(const v1::StorageDecision& decision) const {
  if (metrics_ == nullptr) return;
  // A negative enum value turns into a very large index here, fails the bounds test and takes the
  // unbound path.
  const auto mode = static_cast<size_t>(decision.requested_mode());
  const auto reason = static_cast<size_t>(decision.reason());
  if (mode < kModes && reason < kReasons) {
    boundCounter& c = decisionSeries_[mode][reason];
    // Once this returns, series is bound and visible to the calling thread, so the increment below
    // needs no lock of its own.
    std::call_once(c.once, [&] {
      c.series = metrics_->Policy.Decisions.WithLabelValues(
          {metricMode(decision.requested_mode()), metricReason(decision.reason())});
    });
    c.series.Inc();
  } else {
    // Values outside the table are still counted, with the labels looked up on every call.
    metrics_->Policy.Decisions.WithLabelValues({metricMode(decision.requested_mode()), metricReason(decision.reason())})
        .Inc();
  }
  // Counted in addition to the decision itself. run gets here only after the query has succeeded,
  // which is why the label can be a constant.
  if (decision.reason() == v1::STORAGE_DECISION_REASON_AVAILABILITY_FALLBACK) {
    std::call_once(fallbackSeries_.once, [&] { fallbackSeries_.series = metrics_->Policy.Fallbacks.WithLabelValues({"success"}); });
    fallbackSeries_.series.Inc();
  }
}

}  // namespace quorvantis::serving
