/*
 * Keeps table readers open within limits on their number and resident bytes, and ties a table's
 * file, blobs and cached blocks to the life of its handle. A handle asks the cache for a lease; on
 * a miss the cache calls back into the family, which opens the table from a local file or an
 * object store. Entries are spread over shards, each with a map and a clock ring under its own
 * mutex, while the totals that drive eviction are atomics shared by all shards. When the last
 * reference to a handle goes, its reader is evicted before its file and blobs are given up.
 */
#include "orbelkv/internal/tablecache.h"


#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <typeinfo>

#include "base/format.h"
#include "orbelkv/internal/blob.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/objmirror.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

// ---------------------------------------------------------------------------
// The table cache.

int normalizeMaxOpenReaders(int n) {
  // Zero picks the default, and a negative number means no bound, which is stored as 0. The result
  // must not be normalized again, as a stored 0 would turn into 512.
  if (n == 0) return 512;
  return n < 0 ? 0 : n;
}

int64_t normalizeMaxReaderBytes(int64_t n) {
  // The same convention as for the reader count, with a default of 1 GiB.
  if (n == 0) return int64_t{1} << 30;
  return n < 0 ? 0 : n;
}

std::shared_ptr<tableCache> newTableCache(int maxOpen, int64_t maxBytes) {
  return std::shared_ptr<tableCache>(new tableCache(maxOpen, maxBytes));
}

tableCache::tableCache(int maxOpen, int64_t maxBytes) {
  maxOpen_.store(normalizeMaxOpenReaders(maxOpen));
  maxBytes_.store(normalizeMaxReaderBytes(maxBytes));
}

// Entries still cached close their readers as they are destroyed.
tableCache::~tableCache() = default;

// True while the cache is at most half full on both counts: with a bound of 512 readers, up to 256
// open ones. A bound of 0 does not limit. The relaxed loads are not one snapshot, so the answer is
// a hint and no reservation.
bool tableCache::roomToPin() const {
  const int64_t maxOpen = maxOpen_.load(std::memory_order_relaxed);
  const int64_t maxBytes = maxBytes_.load(std::memory_order_relaxed);
  return (maxOpen == 0 || 2 * open_.load(std::memory_order_relaxed) <= maxOpen) &&
         (maxBytes == 0 || 2 * bytes_.load(std::memory_order_relaxed) <= maxBytes);
}

// Multiplying by a large odd constant spreads consecutive file numbers over the shards. The mask
// selects a shard evenly only if kShards is a power of two.
int tableCache::shardFor(uint64_t id) {
  return static_cast<int>(((id * 0x9E3779B97F4A7C15ULL) >> 32) & (kShards - 1));
}

// The reader goes before keep, which holds the caches and tier registry that the reader was opened
// with through raw pointers.
tableCache::entry::~entry() {
  if (reader != nullptr) (void)reader->Close();  // an evicted reader has nothing left to report to
  reader.reset();
  keep.reset();
}

std::shared_ptr<tableCache::entry> tableCache::makeEntry(uint64_t id, std::unique_ptr<sst::Reader> reader,
                                                         std::shared_ptr<const void> keep) {
  auto e = std::make_shared<entry>();
  e->id = id;
  // Read before the reader is moved away, and fixed from then on, so that eviction subtracts
  // exactly what was added to bytes_.
  e->cost = reader->ResidentBytes();
  e->reader = std::move(reader);
  e->keep = std::move(keep);
  // A new entry starts with its flag set and so survives the clock hand's first visit.
  e->referenced.store(true, std::memory_order_relaxed);
  return e;
}

// Looks in the shard first, then lets one caller per id open the table while others wait, and
// installs the result. A waiter checks the shard again when it wakes: it finds the new entry, or,
// if that open failed, tries the open itself with its own function.
base::Result<tableCache::lease> tableCache::acquire(uint64_t id, const openFunc& open,
                                                    const std::shared_ptr<const void>& keep) {
  shard& s = shards_[shardFor(id)];
  {
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.entries.find(id);
    if (it != s.entries.end()) {
      // Only store when clear: a hot table's flag stays in a shared line.
      if (!it->second->referenced.load(std::memory_order_relaxed)) {
        it->second->referenced.store(true, std::memory_order_relaxed);
      }
      ++s.hits;
      // The lease is made under the shard's mutex, so an eviction, which takes the same mutex,
      // sees the entry as in use.
      return lease(it->second);
    }
    ++s.misses;
  }

  {
    std::unique_lock<std::mutex> ol(openMu_);
    openCond_.wait(ol, [&] { return !opening_.contains(id); });
    {
      // openMu_ is held while the shard's mutex is taken. Code that holds a shard's mutex must not
      // wait for openMu_, or the two could deadlock.
      std::lock_guard<std::mutex> l(s.mu);
      auto it = s.entries.find(id);
      if (it != s.entries.end()) {  // opened by the acquirer we waited for
        // This caller was already counted as a miss, and no hit is added.
        it->second->referenced.store(true, std::memory_order_relaxed);
        return lease(it->second);
      }
    }
    opening_.insert(id);
  }

  // Runs with no mutex held, so a slow open holds up only callers that want the same table.
  base::Result<std::unique_ptr<sst::Reader>> r = open();
  {
    std::lock_guard<std::mutex> ol(openMu_);
    // Done on failure too, or the waiters would sleep forever. The id is free before the reader is
    // installed, so another caller can get in between and open the table as well; the lookup
    // before the emplace settles which reader stays.
    opening_.erase(id);
  }
  openCond_.notify_all();
  if (!r.has_value()) return base::Err(r.error());

  std::shared_ptr<entry> e = makeEntry(id, std::move(*r), keep);
  {
    std::unique_lock<std::mutex> l(s.mu);
    auto it = s.entries.find(id);
    if (it != s.entries.end()) {  // installed meanwhile: keep that one (ours closes as e goes)
      it->second->referenced.store(true, std::memory_order_relaxed);
      std::shared_ptr<entry> existing = it->second;
      l.unlock();
      return lease(std::move(existing));
    }
    s.entries.emplace(id, e);
    s.clock.push_back(e);
  }
  open_.fetch_add(1);
  bytes_.fetch_add(e->cost);
  // Must run after the shard's mutex is released, because evictFromShard locks it again and
  // std::mutex is not recursive. The entry just added cannot be the victim, as e still holds it.
  enforceBounds();
  return lease(std::move(e));
}

void tableCache::install(uint64_t id, std::unique_ptr<sst::Reader> reader, std::shared_ptr<const void> keep) {
  if (reader == nullptr) return;
  std::shared_ptr<entry> e = makeEntry(id, std::move(reader), std::move(keep));
  shard& s = shards_[shardFor(id)];
  {
    std::unique_lock<std::mutex> l(s.mu);
    // A cached reader wins over the given one, since leases may already be out on it. The totals
    // are left alone in that case.
    if (s.entries.contains(id)) {
      l.unlock();
      return;  // the given reader closes as e goes
    }
    s.entries.emplace(id, e);
    s.clock.push_back(e);
  }
  open_.fetch_add(1);
  bytes_.fetch_add(e->cost);
  enforceBounds();
}

void tableCache::evict(uint64_t id) {
  shard& s = shards_[shardFor(id)];
  // Declared outside the locked scope, so a reader that closes here does so after the mutex is
  // released.
  std::shared_ptr<entry> e;  // the reader closes as it goes, unless leased
  {
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return;
    e = std::move(it->second);
    s.entries.erase(it);
    auto ci = std::find(s.clock.begin(), s.clock.end(), e);
    // The hand is not adjusted; evictFromShard wraps it when it lies past the end of the ring.
    if (ci != s.clock.end()) s.clock.erase(ci);
  }
  open_.fetch_sub(1);
  bytes_.fetch_sub(e->cost);
}

bool tableCache::overBound() const {
  int64_t mo = maxOpen_.load(std::memory_order_relaxed);
  int64_t mb = maxBytes_.load(std::memory_order_relaxed);
  // A total equal to its bound is still allowed: with 512 as the limit, the 513th reader starts
  // eviction.
  return (mo > 0 && open_.load(std::memory_order_relaxed) > mo) ||
         (mb > 0 && bytes_.load(std::memory_order_relaxed) > mb);
}

int tableCache::enforceBounds() {
  if (!overBound()) return 0;
  int total = 0;
  // Each visit evicts at most one entry, so the work is spread over the shards. The second round
  // can take entries whose flags the first one cleared. If the rest are leased, the cache stays
  // above its bounds.
  for (int v = 0; v < 2 * kShards; ++v) {
    if (!overBound()) break;
    total += evictFromShard(shards_[v % kShards]);
  }
  return total;
}

// One turn of the clock at most. With a ring of A, flagged, and B, not flagged, and the hand at A,
// the first call clears A's flag and evicts B; the next call wraps round and takes A unless it was
// used in between. A leased entry is passed over with its flag untouched, since the count is
// tested first.
int tableCache::evictFromShard(shard& s) {
  std::lock_guard<std::mutex> l(s.mu);
  for (size_t step = 0; step < s.clock.size(); ++step) {
    if (s.hand >= s.clock.size()) s.hand = 0;
    entry& e = *s.clock[s.hand];
    // In use (a lease holds it beyond the shard's own holds), or a second
    // chance.
    if (s.clock[s.hand].use_count() > kShardHolds || e.referenced.exchange(false)) {
      ++s.hand;
      continue;
    }
    std::shared_ptr<entry> victim = std::move(s.clock[s.hand]);
    // The entries behind the victim move down by one, so the hand already points at the next
    // candidate and is not advanced.
    s.clock.erase(s.clock.begin() + static_cast<ptrdiff_t>(s.hand));
    s.entries.erase(victim->id);
    open_.fetch_sub(1);
    bytes_.fetch_sub(victim->cost);
    evictions_.fetch_add(1, std::memory_order_relaxed);
    return 1;  // the victim's reader closes here, unless a lease was taken meanwhile
  }
  return 0;
}

void tableCache::evictToBound() {
  // One call evicts a limited number of readers, so a much lower bound needs several. The loop
  // ends when a call evicts nothing, which keeps it from spinning while the remaining readers are
  // leased.
  int n = enforceBounds();
  while (overBound() && n > 0) n = enforceBounds();
}

void tableCache::setMaxOpen(int n) {
  maxOpen_.store(normalizeMaxOpenReaders(n));
  evictToBound();
}

void tableCache::setMaxBytes(int64_t n) {
  maxBytes_.store(normalizeMaxReaderBytes(n));
  evictToBound();
}

void tableCache::close() {
  for (shard& s : shards_) {
    std::lock_guard<std::mutex> l(s.mu);
    // Unleased readers close here, leased ones at their last release.
    s.entries.clear();
    s.clock.clear();
    s.hand = 0;
  }
  // The totals count cached entries and not leases, so nothing remains to be subtracted for
  // readers that are still in use.
  open_.store(0);
  bytes_.store(0);
}

TableCacheStats tableCache::stats() const {
  TableCacheStats st;
  st.OpenReaders = open_.load();
  st.ResidentBytes = bytes_.load();
  st.MaxOpen = static_cast<int>(maxOpen_.load());
  st.MaxBytes = maxBytes_.load();
  // The shards are locked one after another, so under load the sums do not describe a single
  // moment.
  for (const shard& s : shards_) {
    std::lock_guard<std::mutex> l(s.mu);
    st.Hits += s.hits;
    st.Misses += s.misses;
  }
  st.Evictions = evictions_.load();
  return st;
}

// ---------------------------------------------------------------------------
// The table side of a family.

tableFamily::tableFamily(tableServices svc, std::string name, std::string dir, sst::Comparator cmp,
                         std::shared_ptr<blobTracker> blobs)
    : svc_(std::move(svc)),
      readerDeps_(std::make_shared<std::tuple<std::shared_ptr<cache::FileCache>, std::shared_ptr<cache::BlockCache>,
                                              std::shared_ptr<const tierRegistry>,
                                              std::shared_ptr<blockcache::Cache>>>(svc_.fc, svc_.bc, svc_.tiers,
                                                                                   svc_.persistent)),
      cmp_(std::move(cmp)),
      blobs_(std::move(blobs)),
      name_(std::move(name)),
      dir_(std::move(dir)) {}

// Returns a copy, because setNames may replace the string as soon as the lock is released.
std::string tableFamily::cfName() const {
  std::shared_lock<std::shared_mutex> l(nameMu_);
  return name_;
}

std::string tableFamily::cfDir() const {
  std::shared_lock<std::shared_mutex> l(nameMu_);
  return dir_;
}

void tableFamily::setNames(std::string name, std::string dir) {
  std::unique_lock<std::shared_mutex> l(nameMu_);
  name_ = std::move(name);
  dir_ = std::move(dir);
}

namespace {

// typeid on a reference to a polymorphic object names the concrete class, which is what the error
// messages should show.
std::string dynamicTypeName(const ObjectStore& s) { return base::DemangledName(typeid(s)); }

struct tierSource {
  std::unique_ptr<sst::Source> src;
  tierLocation loc;
};

// The bytes of a table on a tier or named by an object: ranged reads of the
// tier's store, or the local file through the open-file cache.
base::Result<tierSource> tierSourceFor(const base::Context& ctx, const tableFamily& cf,
                                       const manifest::SSTMeta& meta) {
  const tableServices& svc = cf.services();
  tierSource out;
  out.loc = tierLocationFor(*svc.tiers, cf.cfDir(), cf.cfName(), meta);
  if (out.loc.Store != nullptr) {
    ObjectStore* store = out.loc.Store.get();
    // Ranged reads and sizes are separate interfaces that a store may or may not implement, and
    // dynamic_cast gives null where one is absent. Both are checked before a source is built, so
    // the failure names the missing one.
    auto* rg = dynamic_cast<RangeGetter*>(store);
    auto* sizer = dynamic_cast<Sizer*>(store);
    const std::string typeName = dynamicTypeName(*store);
    if (rg == nullptr) {
      return base::Err(base::Errorf("%w: tier store %T does not implement RangeGetter", ErrInvalidArguments,
                                    base::TypeName{typeName}));
    }
    if (sizer == nullptr) {
      return base::Err(base::Errorf("%w: tier store %T does not implement Sizer", ErrInvalidArguments,
                                    base::TypeName{typeName}));
    }
    ASSIGN_OR_RETURN(out.src, sst::NewObjectSource(ctx, rg, sizer, out.loc.Path, filename::PartBlobStem(meta.Object)));
    return out;
  }
  ASSIGN_OR_RETURN(out.src, sst::OpenLocalSource(out.loc.Path, svc.fc.get()));
  return out;
}

}  // namespace

base::Result<std::unique_ptr<sst::Reader>> tableFamily::openTableReader(const base::Context& ctx,
                                                                        const manifest::SSTMeta& meta) const {
  const std::string stem = filename::PartBlobStem(meta.Object);
  // A table with a tier or an object name needs its location resolved first. Other tables are
  // opened directly by path below.
  if (!meta.Tier.empty() || !stem.empty()) {
    ASSIGN_OR_RETURN(tierSource ts, tierSourceFor(ctx, *this, meta));
    std::vector<sst::ReaderOption> opts;
    // Only blocks that come from an object store go to the persistent cache; a tier that resolves
    // to a local path does without it.
    if (svc_.persistent != nullptr && ts.loc.Store != nullptr) {
      opts.push_back(sst::WithPersistentBlockCache(svc_.persistent.get(), svc_.blockCacheNamespace));
    }
    if (!stem.empty()) opts.push_back(sst::WithBlobStem(stem));
    return sst::OpenReaderFromContext(ctx, std::move(ts.src), ts.loc.Path, svc_.fc.get(), svc_.bc.get(), meta.ID,
                                      cmp_, std::move(opts));
  }
  return sst::OpenReader(tierPathFor(*svc_.tiers, cfDir(), cfName(), meta), svc_.fc.get(), svc_.bc.get(), meta.ID,
                         cmp_);
}

void tableFamily::releaseBlobs(const manifest::SSTMeta& meta) {
  if (meta.BlobBytes.empty()) return;
  // Names the same bytes that newTableHandle acquired for this table, so that each acquire is
  // matched by one release.
  blobReleaseEnv env{cfDir(), cfName(), svc_.tiers.get(), svc_.dels.get(), svc_.mirror.get(), svc_.fc.get()};
  // The qualified name is needed: inside this class, a plain releaseBlobs would find the member
  // function.
  orbelkv::releaseBlobs(*blobs_, env, meta.BlobBytes, meta.Tier, meta.Object);
}

// ---------------------------------------------------------------------------
// Table handles.

tableHandle::tableHandle(std::shared_ptr<tableFamily> cf, manifest::SSTMeta meta)
    : meta_(std::move(meta)), cf_(std::move(cf)) {}

tableRef newTableHandle(std::shared_ptr<tableFamily> cf, manifest::SSTMeta meta,
                        std::unique_ptr<sst::Reader> reader) {
  // Taken before the handle exists, so the blob files are already counted when the first user sees
  // the table.
  cf->blobs().acquire(meta.BlobBytes);
  const uint64_t id = meta.ID;
  // The raw pointer and the id are saved because cf and meta are moved into the handle, which then
  // keeps the family alive.
  tableFamily* fam = cf.get();
  tableHandle* h = new tableHandle(std::move(cf), std::move(meta));
  if (reader != nullptr) fam->services().tc->install(id, std::move(reader), fam->readerDeps());
  return tableRef::adopt(h);
}

void tableHandle::incref() {
  // Relaxed is enough, since a caller must already hold a reference. A previous count of 0 or less
  // means that cleanup has already begun.
  int32_t prev = refs_.fetch_add(1, std::memory_order_relaxed);
  if (prev <= 0) {
    base::Panic(base::Sprintf("orbelkv: table %d referenced after its last release", meta_.ID));
  }
}

void tableHandle::decref() {
  // The release half publishes this thread's work on the table, and the acquire half lets the last
  // holder see everyone's before it cleans up.
  int32_t prev = refs_.fetch_sub(1, std::memory_order_acq_rel);
  if (prev == 1) {
    cleanup();
    delete this;
  } else if (prev < 1) {
    base::Panic(base::Sprintf("orbelkv: table %d released more often than referenced", meta_.ID));
  }
}

void tableHandle::cleanup() {
  const tableServices& svc = cf_->services();
  // Goes first, so that the cache gives up its open reader before the file is handed over for
  // removal.
  svc.tc->evict(meta_.ID);
  // A closed family's tables are still the database's: only memory goes.
  const bool deleting = !cf_->closed();
  if (deleting) {
    tierLocation loc = tierLocationFor(*svc.tiers, cf_->cfDir(), cf_->cfName(), meta_);
    // Store-backed and shared tiers and published objects are not ours to
    // delete.
    if (loc.Store == nullptr && !isSharedLocation(loc) && meta_.Object.empty()) {
      svc.dels->removeFileDeferred(loc.Path);
    }
  }
  // Applies to closed families as well, because cached blocks are only memory.
  if (svc.bc != nullptr) svc.bc->EvictFile(meta_.ID);
  // Not bound by the conditions for the table file: blobs of stored, shared or published tables
  // are released too, with the tier and object passed along.
  if (deleting) cf_->releaseBlobs(meta_);
}

base::Result<tableCache::lease> tableHandle::reader(const base::Context& ctx) {
  // The function captures ctx by reference, which is sound because acquire calls it, if at all,
  // before it returns.
  base::Result<tableCache::lease> r = cf_->services().tc->acquire(
      meta_.ID, [this, &ctx] { return cf_->openTableReader(ctx, meta_); }, cf_->readerDeps());
  if (!r.has_value()) return base::Err(publicReadError(r.error()));
  return r;
}

void tableHandle::evictReader() const {
  // The epoch is raised before the reader leaves the cache. Leases already out keep the old
  // reader, and the next call to reader() that finds none cached opens the table again.
  readerEpoch_.fetch_add(1, std::memory_order_acq_rel);
  cf_->services().tc->evict(meta_.ID);
}

std::string tableHandle::KlogPath() const {
  // Worked out on each call, so the path follows a change made by setNames.
  return tierPathFor(*cf_->services().tiers, cf_->cfDir(), cf_->cfName(), meta_);
}

tableRef& tableRef::operator=(const tableRef& o) {
  if (this != &o) {
    // The new reference is taken before the old one is dropped. If both refer to the same table,
    // its count goes from 2 to 3 and back to 2.
    if (o.h_ != nullptr) o.h_->incref();
    reset();
    h_ = o.h_;
  }
  return *this;
}

tableRef& tableRef::operator=(tableRef&& o) noexcept {
  if (this != &o) {
    reset();
    h_ = o.h_;
    // The reference changes hands without touching the count, so the source must be emptied or it
    // would be released twice.
    o.h_ = nullptr;
  }
  return *this;
}

void tableRef::reset() {
  tableHandle* h = h_;
  // Cleared before the release, which may delete the handle, so this reference never points at a
  // dead one. A second reset does nothing.
  h_ = nullptr;
  if (h != nullptr) h->decref();
}

base::Error publicReadError(base::Error err) {
  // Errors that already carry ErrCorruption pass unchanged, so applying this twice does not wrap
  // twice. The wrapped error still matches both the public and the inner one.
  if (!err || !base::Is(err, sst::ErrSSTCorruption) || base::Is(err, ErrCorruption)) return err;
  return base::Errorf("%w: %w", ErrCorruption, err);
}

// The tables may overlap and come in any order: [b, f] and [a, d] give a and f. The views point
// into the tables' metadata, so they are valid only while the handles are held.
std::optional<std::pair<std::string_view, std::string_view>> spanOfTables(const sst::Comparator& cmp,
                                                                          std::span<const tableRef> tables) {
  if (tables.empty()) return std::nullopt;
  std::string_view lo = tables[0]->meta().MinKey;
  std::string_view hi = tables[0]->meta().MaxKey;
  for (size_t i = 1; i < tables.size(); ++i) {
    const manifest::SSTMeta& m = tables[i]->meta();
    if (cmp(m.MinKey, lo) < 0) lo = m.MinKey;
    if (cmp(m.MaxKey, hi) > 0) hi = m.MaxKey;
  }
  return std::make_pair(lo, hi);
}

}  // namespace orbelkv
