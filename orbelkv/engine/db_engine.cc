#include "orbelkv/engine/db_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/format.h"
#include "base/path.h"
#include "base/thread.h"
#include "orbelkv/internal/coarse_clock.h"
#include "orbelkv/internal/config.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/flush.h"
#include "orbelkv/engine/migrate.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/engine/unified_flush.h"
#include "orbelkv/engine/parts_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/ingest.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/lock.h"
#include "orbelkv/partitions.h"
#include "orbelkv/internal/tablecache.h"
#include "orbelkv/txn.h"

namespace orbelkv {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kClockTick = 10ms;
constexpr base::Duration kDefaultCloseGrace = 5s;


// A directory without MANIFEST is a new database only when it holds no
// store files: opening one that lost its MANIFEST as empty would let a
// re-created family replay its old log and bring old keys back.
base::Error checkManifestNotLost(const std::string& dir) {
  const std::string path = manifest::Path(dir);
  base::Result<struct stat> st = base::StatPath(path);
  if (st) return {};
  if (!base::Is(st.error(), base::ErrNotExist)) return base::Errorf("loading manifest: %w", st.error());
  ASSIGN_OR_RETURN(std::vector<std::string> names, base::ListDir(dir));
  for (const std::string& n : names) {
    std::string_view family;
    if (filename::ParseFamilyDirName(n, &family) || filename::HasTableExt(n) || filename::HasBlobExt(n) ||
        filename::HasLogExt(n)) {
      return base::Errorf("%w: %s is missing but the directory holds store files (%q)", ErrCorruption, path,
                          n);
    }
  }
  return {};
}

// A read-only open creates and writes nothing, so the store must be there
// already: the directory, and (checked once the lock is held) its MANIFEST.
// Without one a directory is not a store, and opening it as an empty one
// would hide that.
base::Error checkExistingDir(const std::string& dir) {
  base::Result<struct stat> st = base::StatPath(dir);
  if (!st) return base::Errorf("read-only open: %w", st.error());
  if (!S_ISDIR(st->st_mode)) return base::Errorf("%w: Path is not a directory", ErrInvalidArguments);
  return {};
}

base::Error checkExistingManifest(const std::string& dir) {
  base::Result<struct stat> m = base::StatPath(manifest::Path(dir));
  if (m) return {};
  if (!base::Is(m.error(), base::ErrNotExist)) return base::Errorf("loading manifest: %w", m.error());
  RETURN_IF_ERROR(checkManifestNotLost(dir));
  return base::Errorf("read-only open of %s: no store here: %w", dir, m.error());
}

}  // namespace

// ---- The record ----

DBEngine::DBEngine(Options opts, bool noLock)
    : opts_(std::move(opts)),
      clock_(opts_.Clock ? *opts_.Clock : base::SystemClock()),
      dir_(opts_.Path),
      immutableNoLock_(noLock) {
  readOnly_.store(opts_.ReadOnly, std::memory_order_release);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  objectCtx_ = std::move(ctx);
  objectCancel_ = std::move(cancel);
  if (opts_.BlockCacheSize >= 0) bc_ = cache::NewBlockCache(opts_.BlockCacheSize);
  fc_ = cache::NewFileCache(std::max(1, opts_.MaxOpenSSTables));
  tc_ = newTableCache(opts_.MaxOpenReaders, opts_.MaxReaderBytes);
  dels_ = std::make_shared<deletionState>();
  tiers_ = std::make_shared<const tierRegistry>(opts_.Tiers);
  mirror_ = std::make_shared<objectMirror>(opts_.ObjectStore, dir_, objectCtx_,
                                           [this](std::string_view cf, uint64_t id, bool isBlob) {
                                             return holdsFile(cf, id, isBlob);
                                           });
  coarseNow_.store(wallNanos(), std::memory_order_relaxed);
}

DBEngine::~DBEngine() {
  (void)Close();
  mirror_->detach();
  teardownFamilies();
}

bool DBEngine::holdsFile(std::string_view name, uint64_t id, bool isBlob) const {
  const std::shared_ptr<ColumnFamilyEngine> cf = familyEngine(name);
  if (!cf) return false;
  if (isBlob) return cf->blobs_->known(id);
  base::SharedLock lk(cf->mu_);
  for (const auto& level : cf->levels_) {
    for (const tableRef& t : level) {
      if (t->meta().ID == id) return true;
    }
  }
  return false;
}

int64_t DBEngine::wallNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

tableServices DBEngine::services() const {
  tableServices s;
  s.tc = tc_;
  s.fc = fc_;
  s.bc = bc_;
  s.dels = dels_;
  s.tiers = tiers_;
  s.mirror = mirror_;
  s.persistent = opts_.PersistentBlockCache;
  s.blockCacheNamespace = opts_.BlockCacheNamespace;
  return s;
}

void DBEngine::teardownFamilies() {
  std::unordered_map<std::string, std::shared_ptr<ColumnFamilyEngine>> cfs;
  {
    base::UniqueLock lk(mu_);
    cfs.swap(cfs_);
  }
  // Families still referenced elsewhere keep their memory until released;
  // their table side is closed, so no file is touched.
  for (auto& [name, cf] : cfs) cf->forgetState();
}

std::vector<std::shared_ptr<ColumnFamilyEngine>> DBEngine::liveColumnFamilies() const {
  base::SharedLock lk(mu_);
  std::vector<std::shared_ptr<ColumnFamilyEngine>> out;
  out.reserve(cfs_.size());
  for (const auto& [name, cf] : cfs_) out.push_back(cf);
  return out;
}

bool DBEngine::isLiveCF(const ColumnFamilyEngine* cf) const {
  const std::string name = cf->cfName();
  base::SharedLock lk(mu_);
  auto it = cfs_.find(name);
  return it != cfs_.end() && it->second.get() == cf;
}

void DBEngine::wakeWriters(const std::vector<std::shared_ptr<ColumnFamilyEngine>>& cfs) {
  for (const auto& cf : cfs) {
    base::UniqueLock lk(cf->mu_);
    cf->flushCond_.notify_all();
  }
}

void DBEngine::offerCompaction(const std::shared_ptr<ColumnFamilyEngine>& cf) { (void)compactCh_.TryPush(cf); }

std::unique_ptr<SnapshotHandle> DBEngine::AcquireSnapshot() {
  // Pinned and registered in one step: no compaction floor can pass the
  // snapshot between the two.
  return std::make_unique<SnapshotHandle>(&snaps_, snaps_.pinAndAcquire());
}

// ---- Tasks ----

base::Error DBEngine::startTask(std::string_view what, std::function<void()> fn) {
  auto tasks = tasks_.lock();
  base::Result<std::jthread> t = base::StartThread(what, std::move(fn));
  if (!t) return base::Errorf("starting a background task: %w", t.error());
  tasks->push_back(std::move(*t));
  return {};
}

void DBEngine::joinTasks() {
  for (;;) {
    std::vector<std::jthread> tasks;
    tasks.swap(*tasks_.lock());
    if (tasks.empty()) return;
    for (auto& t : tasks) t.join();
  }
}

void DBEngine::clockTicker() {
  while (!clock_.Sleep(stop_.ctx(), kClockTick)) {
    // On the shared coarse clock the store keeps no time of its own.
    if (!sharedClock_) coarseNow_.store(wallNanos(), std::memory_order_relaxed);
    // A trip callback whose own thread could not be started runs here.
    poison_.RunDeferred();
  }
}

void DBEngine::compactionWorker() {
  // With the part mover on, the wait for a job ends every interval (the
  // mover's tick), so that aged parts move on an idle store too.
  const base::Duration tick = opts_.PartMoverInterval;
  auto next = [&]() -> base::Result<std::shared_ptr<ColumnFamilyEngine>> {
    if (tick <= base::Duration::zero()) return compactCh_.Pop(stop_.ctx());
    auto [ctx, cancel] = base::WithTimeout(stop_.ctx(), tick);
    base::Result<std::shared_ptr<ColumnFamilyEngine>> cf = compactCh_.Pop(ctx);
    cancel();
    return cf;
  };
  for (;;) {
    base::Result<std::shared_ptr<ColumnFamilyEngine>> cf = next();
    if (!cf) {
      if (stop_.ctx().Err() || !base::Is(cf.error(), base::ErrDeadlineExceeded)) break;
      partOps::maybeRunPartMover(*this);
      continue;
    }
    (*cf)->maybeCompact();
    partOps::maybeRunPartMover(*this);
    releaseFreeHeapPages();
  }
  // Closing: the queue is only emptied (a closing database compacts nothing
  // here; the close-time drain does).
  while (std::optional<std::shared_ptr<ColumnFamilyEngine>> cf = compactCh_.TryPop()) (*cf)->maybeCompact();
}

base::Error DBEngine::armCompactorForAll(std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs) {
  return startTask("compaction nudge", [this, cfs = std::move(cfs)] {
    for (const auto& cf : cfs) {
      if (compactCh_.Push(stop_.ctx(), cf)) return;
    }
  });
}

base::Error DBEngine::startWriters(std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs) {
  // Only a writable store can trip its latch, so only a writable one needs
  // a task to run the trip callbacks left without a thread of their own;
  // with a clock of its own the store's ticker does that already.
  if (sharedClock_) RETURN_IF_ERROR(startTask("clock ticker", [this] { clockTicker(); }));
  for (int i = 0; i < opts_.NumFlushThreads; ++i) {
    RETURN_IF_ERROR(startTask("flush worker", [this] { flushWorker(); }));
  }
  RETURN_IF_ERROR(unifiedFlusher::start(this));
  for (int i = 0; i < opts_.NumCompactionThreads; ++i) {
    RETURN_IF_ERROR(startTask("compaction worker", [this] { compactionWorker(); }));
  }
  return armCompactorForAll(std::move(cfs));
}

// ---- Manifest ----

manifest::Manifest DBEngine::snapshotManifestLocked(uint64_t* gen) {
  manifest::Manifest m;
  m.NextFileID = nextFileID_.load(std::memory_order_acquire);
  m.GlobalSeq = seqs_.visibleSeqForManifest();
  m.InstanceNonce = instanceNonce_;
  m.HasInstanceNonce = instanceNonce_ != 0;
  m.WALLayoutUnified = layoutUnified_.load(std::memory_order_acquire);
  std::vector<const ColumnFamilyEngine*> cfs;
  cfs.reserve(cfs_.size());
  for (const auto& [name, cf] : cfs_) cfs.push_back(cf.get());
  std::sort(cfs.begin(), cfs.end(),
            [](const ColumnFamilyEngine* a, const ColumnFamilyEngine* b) { return a->cfName() < b->cfName(); });
  for (const ColumnFamilyEngine* cf : cfs) {
    auto [entry, v3] = cf->snapshotManifest();
    m.CFs.push_back(std::move(entry));
    if (v3) m.ForceV3 = true;
  }
  *gen = ++manifestGen_;
  return m;
}

base::Error DBEngine::writeManifestSnapshot(const manifest::Manifest& m, uint64_t gen) {
  auto written = manifestWritten_.lock();
  if (*written >= gen) return {};  // a newer snapshot is on disk already
  if (base::Error err = manifest::Save(m, manifest::Path(dir_))) {
    poison_.Set(err);
    return err;
  }
  *written = gen;
  return {};
}

base::Error DBEngine::persistManifest() {
  uint64_t gen = 0;
  manifest::Manifest m;
  {
    base::UniqueLock lk(mu_);
    // Close's last manifest holds every change made before it.
    if (manifestSealed_) return {};
    m = snapshotManifestLocked(&gen);
  }
  return writeManifestSnapshot(m, gen);
}

base::Error DBEngine::persistManifestLocked() {
  uint64_t gen = 0;
  const manifest::Manifest m = snapshotManifestLocked(&gen);
  return writeManifestSnapshot(m, gen);
}

// ---- Start-up ----

base::Result<std::unique_ptr<DB>> Open(const Options& opts) { return DBEngine::open(opts, false); }

base::Result<std::unique_ptr<DB>> OpenReadOnlyNoLock(const Options& opts) {
  if (!opts.ReadOnly) {
    return base::Err(base::Errorf("%w: OpenReadOnlyNoLock requires Options.ReadOnly", ErrInvalidArguments));
  }
  if (opts.MigrateToUnified || opts.isReplicaOpen()) {
    return base::Err(base::Errorf("%w: OpenReadOnlyNoLock forbids migration and replica synchronization",
                                  ErrInvalidArguments));
  }
  return DBEngine::open(opts, true);
}

base::Result<std::unique_ptr<DB>> DBEngine::open(Options in, bool noLock) {
  if (in.Path.empty()) return base::Err(base::Errorf("%w: Path is required", ErrInvalidArguments));
  RETURN_IF_ERROR(validatePartitionRegistry(in.PartitionFns));
  RETURN_IF_ERROR(validateTiers(in.Tiers, in.Path));
  RETURN_IF_ERROR(validateUnifiedOptions(in));
  RETURN_IF_ERROR(validateThreadCounts(in));
  Options opts = in.withDefaults();
  // A replica serves reads only; its directory is made from the mirror.
  const bool replica = opts.isReplicaOpen();
  if (replica) opts.ReadOnly = true;

  const bool existing = noLock || (opts.ReadOnly && !replica);
  if (existing) {
    RETURN_IF_ERROR(checkExistingDir(opts.Path));
  } else {
    RETURN_IF_ERROR(base::MkdirAll(opts.Path));
  }
  RETURN_IF_ERROR(checkNoIncompleteFreeze(opts.Path));
  // The conversion opens and closes the database by itself, lock included.
  if (opts.MigrateToUnified) RETURN_IF_ERROR(migrateToUnified(opts));

  base::File lock;
  if (replica) {
    // The replica makes its directory: the LOCK file too, so that its
    // shared lock really holds (and promotion can make it exclusive).
    base::Result<base::File> f =
        base::File::Open(base::path::Join(opts.Path, kLockFileName), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (!f) return base::Err(f.error());
    RETURN_IF_ERROR(f->Close());
  }
  if (!noLock) {
    ASSIGN_OR_RETURN(lock, acquireDirLock(opts.Path, opts.ReadOnly));
  }
  // The sync replaces the local MANIFEST: only under the directory lock,
  // which a read-write opener of the directory holds alone.
  if (replica) {
    base::Result<manifest::Manifest> synced = syncReplicaFiles(base::Background(), opts.ObjectStore, opts.Path);
    if (!synced) return base::Err(synced.error());
  }
  if (existing || replica) RETURN_IF_ERROR(checkExistingManifest(opts.Path));
  const bool exclusive = !noLock && !opts.ReadOnly;
  auto db = std::make_unique<DBEngine>(std::move(opts), noLock);
  db->lockFile_ = std::move(lock);
  db->lockExclusive_ = exclusive;
  if (base::Error err = db->load()) {
    db->abandon();
    return base::Err(err);
  }
  if (replica) {
    if (base::Error err = db->startReplicaPoller(db->opts_.ObjectStoreConfig->ReplicaSyncInterval)) {
      db->abandon();
      return base::Err(err);
    }
  }
  return db;
}

base::Error DBEngine::load() {
  // A store on the system clock reads the process's shared coarse clock:
  // a serving process opens hundreds of read-only stores, and a ticker
  // thread each would wake hundreds of times for the same value. Any other
  // clock (a test's fake) is followed by a ticker of the store's own.
  if (&clock_ == &base::SystemClock()) {
    base::Result<const std::atomic<int64_t>*> shared = subscribeCoarseClock();
    if (!shared) return base::Errorf("starting a background task: %w", shared.error());
    now_ = *shared;
    sharedClock_ = true;
  } else {
    RETURN_IF_ERROR(startTask("clock ticker", [this] { clockTicker(); }));
  }

  RETURN_IF_ERROR(checkManifestNotLost(dir_));
  base::Result<manifest::Manifest> loaded = manifest::Load(manifest::Path(dir_));
  if (!loaded) return base::Errorf("loading manifest: %w", loaded.error());
  const manifest::Manifest& m = *loaded;

  RETURN_IF_ERROR(checkWALLayout(m, opts_));
  RETURN_IF_ERROR(validateManifestTiers(m, *tiers_));

  layoutUnified_.store(opts_.UnifiedMemtable, std::memory_order_release);
  seqs_.init(m.GlobalSeq);
  uint64_t nextID = std::max<uint64_t>(m.NextFileID, 1);
  uint64_t maxTableSeq = 0;
  for (const manifest::CFManifest& cf : m.CFs) {
    for (const manifest::SSTMeta& t : cf.SSTables) {
      // Never hand out a number the manifest already uses.
      nextID = std::max(nextID, t.ID + 1);
      maxTableSeq = std::max(maxTableSeq, t.MaxSeq);
    }
    for (const manifest::BlobMeta& b : cf.Blobs) nextID = std::max(nextID, b.ID + 1);
  }
  nextFileID_.store(nextID, std::memory_order_release);

  for (const manifest::CFManifest& entry : m.CFs) {
    // The name becomes a directory and an object-key component, and the
    // manifest may come from elsewhere.
    if (entry.Name.empty() || entry.Name.size() > kMaxCFNameLen) {
      return base::Errorf("%w: invalid column family name %q in manifest", ErrInvalidArguments, entry.Name);
    }
    RETURN_IF_ERROR(validateCFNameComponent(entry.Name));
    {
      base::SharedLock lk(mu_);
      if (cfs_.contains(entry.Name)) {
        return base::Errorf("%w: column family %q is listed twice", manifest::ErrManifestCorrupt, entry.Name);
      }
    }
    base::Result<ColumnFamilyOptions> opts = unmarshalCFConfig(entry.Config);
    if (!opts) return base::Errorf("cf %s config: %w", entry.Name, opts.error());
    RETURN_IF_ERROR(resolvePartitionScheme(entry.Name, &*opts, opts_.PartitionFns));
    ASSIGN_OR_RETURN(std::shared_ptr<ColumnFamilyEngine> cf, loadColumnFamily(entry, *opts));
    base::UniqueLock lk(mu_);
    cfs_[entry.Name] = std::move(cf);
  }
  // A flushed table may hold a commit that was installed but not yet
  // visible when the manifest was written, and its log is gone: its
  // sequence must not be handed out again.
  seqs_.observeSeq(maxTableSeq);

  if (opts_.UnifiedMemtable) {
    base::Result<std::unique_ptr<unifiedStore>> u = unifiedStore::open(this);
    if (!u) return base::Errorf("opening the unified store: %w", u.error());
    unified_ = std::move(*u);
  }

  poison_.OnTrip([this] {
    wakeWriters(liveColumnFamilies());
    if (unified_) unified_->wake();
  });

  instanceNonce_ = m.InstanceNonce;
  if (!readOnly() && instanceNonce_ == 0 && hasSharedTier(opts_.Tiers)) {
    instanceNonce_ = mintInstanceNonce(dir_);
    if (base::Error err = persistManifest())
      return base::Errorf("persisting the minted instance nonce: %w", err);
  }

  if (!readOnly()) {
    std::vector<sweepFamily> sweep;
    for (const auto& cf : liveColumnFamilies()) {
      sweepFamily f{cf->cfName(), cf->cfDir(), {}};
      base::SharedLock lk(cf->mu_);
      for (const auto& level : cf->levels_) {
        for (const tableRef& t : level) f.tables.push_back(t->meta());
      }
      sweep.push_back(std::move(f));
    }
    RETURN_IF_ERROR(sweepTierOrphans(sweep, opts_.Tiers, *tiers_));
    if (opts_.ObjectStore) mirror_->checkAtNextManifest(loadedFiles());
    RETURN_IF_ERROR(startWriters(liveColumnFamilies()));
  }
  return {};
}

std::vector<objectMirror::localFile> DBEngine::loadedFiles() const {
  std::vector<objectMirror::localFile> files;
  for (const auto& cf : liveColumnFamilies()) {
    const std::string name = cf->cfName(), dir = cf->cfDir();
    {
      base::SharedLock lk(cf->mu_);
      for (const auto& level : cf->levels_) {
        for (const tableRef& t : level) {
          const manifest::SSTMeta& m = t->meta();
          if (m.Tier.empty() && m.Object.empty()) files.push_back({name, dir, m.ID, false});
        }
      }
    }
    for (const auto& [id, size] : cf->blobs_->snapshotSizes()) files.push_back({name, dir, id, true});
  }
  return files;
}

void DBEngine::abandon() {
  closing_.store(true, std::memory_order_release);
  stop_.Cancel();
  stopReplicaPoller();
  joinTasks();
  poison_.OnTrip(nullptr);
  poison_.Join();
  if (unified_) (void)unified_->close();
  for (const auto& cf : liveColumnFamilies()) cf->closeResources();
  teardownFamilies();
  tc_->close();
  fc_->Close();
  objectCancel_();
  releaseDirLock(lockFile_);
  if (sharedClock_) unsubscribeCoarseClock();
}

// ---- Promotion ----

base::Error DBEngine::PromoteToPrimary() {
  if (immutableNoLock_) {
    return base::Errorf("%w: immutable no-lock database cannot be promoted", ErrReadOnly);
  }
  base::UniqueLock pl(promoteMu_);
  if (!readOnly()) return {};
  if (isClosing()) return ErrClosed;
  // A replica catches up one last time while still read-only (the resync
  // waits for a poll in progress). A failed catch-up fails the promotion:
  // taking over from a view older than the mirror would drop the primary's
  // last tables. The store stays a following replica and the caller may
  // retry. Only a replica resyncs: a read-only store that mirrors has the
  // newer files locally.
  const bool replica = opts_.isReplicaOpen();
  if (replica) RETURN_IF_ERROR(replicaResync());
  // A writer must hold the directory alone, as a read-write open does. A
  // refused upgrade leaves the database read-only.
  if (lockLost_ || !lockFile_.valid()) return ErrDirLocked;
  if (!lockExclusive_) {
    bool lost = false;
    base::Error err = upgradeDirLock(lockFile_, &lost);
    if (lost) lockLost_ = true;
    if (err) return err;
    lockExclusive_ = true;
  }
  // No resync may run from here on: the poller goes before the store turns
  // writable.
  if (replica) stopReplicaPoller();

  readOnly_.store(false, std::memory_order_release);
  const std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs = liveColumnFamilies();
  std::vector<std::shared_ptr<ColumnFamilyEngine>> opened;
  for (const auto& cf : cfs) {
    uint64_t gen;
    {
      base::SharedLock lk(cf->mu_);
      gen = cf->walGen_;
    }
    base::Result<std::shared_ptr<wal::WAL>> w = cf->openCFWAL(gen);
    if (!w) {
      // Back to read-only before anything can be written without a log.
      // The lock stays exclusive: no window in which another writer could
      // take the directory.
      readOnly_.store(true, std::memory_order_release);
      for (const auto& o : opened) {
        base::UniqueLock lk(o->mu_);
        if (o->wal_) {
          (void)o->wal_->Close();
          o->wal_.reset();
          o->pendingWALs_.pop_back();
        }
      }
      // Still a read-only replica: it goes on following the mirror.
      if (replica) (void)startReplicaPoller(opts_.ObjectStoreConfig->ReplicaSyncInterval);
      return w.error();
    }
    base::UniqueLock lk(cf->mu_);
    cf->wal_ = std::move(*w);
    if (cf->wal_) cf->pendingWALs_.push_back(cf->walPath(gen));
    opened.push_back(cf);
  }
  if (unified_) {
    if (base::Error err = unified_->promote()) {
      readOnly_.store(true, std::memory_order_release);
      return err;
    }
  }
  if (base::Error err = startWriters(cfs)) {
    // Logs are open but the workers that would flush them may be missing:
    // refuse writes until the database is reopened.
    poison_.Set(err);
    return err;
  }
  return {};
}

// ---- Shut-down ----

base::Error DBEngine::Close() {
  if (closing_.exchange(true, std::memory_order_acq_rel)) return {};

  base::Duration grace = kDefaultCloseGrace;
  if (opts_.ObjectStoreConfig && opts_.ObjectStoreConfig->CloseGracePeriod > base::Duration::zero()) {
    grace = opts_.ObjectStoreConfig->CloseGracePeriod;
  }
  base::CancelScope graceStop;
  // The timer only bounds how long object-store work may hold up the close:
  // when its thread cannot be started, the close goes on without the bound.
  base::Result<std::jthread> graceTimer = base::StartThread("close grace timer", [this, grace, &graceStop] {
    if (!clock_.Sleep(graceStop.ctx(), grace)) objectCancel_();
  });

  const std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs = liveColumnFamilies();
  wakeWriters(cfs);
  if (unified_) unified_->wake();
  // Closing is set: each non-empty memtable is flushed right here; the
  // shared one is queued for the unified flush, which drains its queue
  // before it ends.
  if (!readOnly()) {
    for (const auto& cf : cfs) cf->rotateMemtable(true);
    if (unified_) unified_->rotate(true);
  }

  stop_.Cancel();
  // The poller ends after the resync in progress, before objectCtx goes.
  stopReplicaPoller();
  joinTasks();
  // A rotation racing the stop may have queued a job after the workers'
  // last look at the queue.
  while (std::optional<flushJob> job = flushCh_.TryPop()) runFlush(std::move(*job));
  if (unified_) {
    while (std::optional<unifiedFlushJob> job = unified_->flushQueue().TryPop()) {
      unifiedFlusher::run(this, std::move(*job));
    }
  }

  graceStop.Cancel();
  if (graceTimer) graceTimer->join();
  objectCancel_();

  base::Error unifiedErr;
  if (unified_) unifiedErr = unified_->close();

  base::Error drainErr;
  if (opts_.FinishCompactionsOnClose && !readOnly()) drainErr = drainCompactionBacklog();

  base::Error manifestErr;
  {
    base::UniqueLock lk(mu_);
    // A read-only database changed nothing worth a manifest, and writes
    // nothing into its directory.
    if (!immutableNoLock_ && !lockLost_ && !readOnly()) manifestErr = persistManifestLocked();
    manifestSealed_ = true;
    for (const auto& [name, cf] : cfs_) cf->closeResources();
  }
  poison_.OnTrip(nullptr);
  poison_.Join();

  tc_->close();
  fc_->Close();

  if (preUnlock_) preUnlock_();
  releaseDirLock(lockFile_);
  if (sharedClock_) unsubscribeCoarseClock();
  return base::Join(unifiedErr, drainErr, manifestErr);
}


// ---- Statistics and tuning ----

DBStats DBEngine::Stats() const {
  DBStats s;
  if (bc_) {
    const cache::BlockCacheStats b = bc_->Stats();
    s.BlockCacheHits = b.Hits;
    s.BlockCacheMisses = b.Misses;
    s.BlockCacheEntries = b.Entries;
    s.BlockCacheBytes = b.Bytes;
  }
  s.NumOpenSSTables = fc_->NumOpen();
  s.GlobalSeq = seqs_.visible();
  s.PartMoverPasses = partMover_.partMoverPasses.load(std::memory_order_relaxed);
  s.PartMoverMoved = partMover_.partMoverMoved.load(std::memory_order_relaxed);
  s.PartMoverErrors = partMover_.partMoverErrors.load(std::memory_order_relaxed);
  {
    base::SharedLock lk(mu_);
    s.NumColumnFamilies = static_cast<int>(cfs_.size());
  }
  const deletionStatus d = dels_->deletionsPaused();
  s.DeletionsPaused = d.paused;
  s.DeletionsQueued = d.queued;
  if (unified_) std::tie(s.UnifiedMemtableBytes, s.UnifiedMemtableEntries) = unified_->unflushedSize();
  return s;
}

void DBEngine::EnableReadProfiling(bool on) {
  readProfiling_.store(on, std::memory_order_release);
  sst::SetProfiling(on);
  if (on) {
    sst::ResetProfile();
    profMemHits_.store(0, std::memory_order_relaxed);
    profSSTHits_.store(0, std::memory_order_relaxed);
  }
}

orbelkv::ReadStats DBEngine::ReadStats() const {
  orbelkv::ReadStats r;
  r.MemtableHits = profMemHits_.load(std::memory_order_relaxed);
  r.SSTableHits = profSSTHits_.load(std::memory_order_relaxed);
  const sst::ReadProfile p = sst::ProfileSnapshot();
  r.BloomChecks = p.BloomChecks;
  r.BloomNegatives = p.BloomNegatives;
  r.BlockCacheHits = p.BlockCacheHits;
  r.DiskReads = p.DiskReads;
  return r;
}

orbelkv::TableCacheStats DBEngine::TableCacheStats() const { return tc_->stats(); }

void DBEngine::SetMaxOpenReaders(int n) { tc_->setMaxOpen(n); }  // normalised there

void DBEngine::SetMaxReaderBytes(int64_t n) { tc_->setMaxBytes(n); }

// ---- The public face: each operation forwards to the engine. ----

DB::~DB() = default;

base::Error DB::Close() { return engineOf(*this).Close(); }
base::Error DB::PromoteToPrimary() { return engineOf(*this).PromoteToPrimary(); }
base::Result<std::shared_ptr<ColumnFamily>> DB::CreateColumnFamily(std::string_view name,
                                                                   const ColumnFamilyOptions& opts) {
  return engineOf(*this).CreateColumnFamily(name, opts);
}
base::Result<std::vector<std::shared_ptr<ColumnFamily>>> DB::CreateColumnFamilies(const std::vector<CFSpec>& specs) {
  return engineOf(*this).CreateColumnFamilies(specs);
}
std::shared_ptr<ColumnFamily> DB::GetColumnFamily(std::string_view name) const {
  return engineOf(*this).GetColumnFamily(name);
}
base::Result<ColumnFamilyOptions> DB::ColumnFamilyConfig(std::string_view name) const {
  return engineOf(*this).ColumnFamilyConfig(name);
}
std::vector<std::string> DB::ListColumnFamilies() const { return engineOf(*this).ListColumnFamilies(); }
std::vector<ChangedSSTable> DB::SSTablesSince(uint64_t seq) const { return engineOf(*this).SSTablesSince(seq); }
uint64_t DB::WALSyncCount() const { return engineOf(*this).WALSyncCount(); }
std::pair<bool, base::Error> DB::Poisoned() const { return engineOf(*this).Poisoned(); }
std::unique_ptr<SnapshotHandle> DB::AcquireSnapshot() { return engineOf(*this).AcquireSnapshot(); }
base::Result<std::unique_ptr<Txn>> DB::Begin() { return engineOf(*this).Begin(); }
base::Result<std::unique_ptr<Txn>> DB::BeginWithIsolation(IsolationLevel level) {
  return engineOf(*this).BeginWithIsolation(level);
}
base::Error DB::Put(ColumnFamily* cf, std::string_view key, std::string_view value, base::Duration ttl) {
  return engineOf(*this).Put(cf, key, value, ttl);
}
base::Error DB::Delete(ColumnFamily* cf, std::string_view key) { return engineOf(*this).Delete(cf, key); }
base::Result<std::string> DB::Get(ColumnFamily* cf, std::string_view key) { return engineOf(*this).Get(cf, key); }
base::Result<std::string> DB::GetContext(const base::Context& ctx, ColumnFamily* cf, std::string_view key) {
  return engineOf(*this).GetContext(ctx, cf, key);
}
base::Error DB::GetInto(ColumnFamily* cf, std::string_view key, std::string* dst) {
  return engineOf(*this).GetInto(cf, key, dst);
}
base::Error DB::GetIntoContext(const base::Context& ctx, ColumnFamily* cf, std::string_view key, std::string* dst) {
  return engineOf(*this).GetIntoContext(ctx, cf, key, dst);
}
base::Error DB::FlushMemtable(ColumnFamily* cf) { return engineOf(*this).FlushMemtable(cf); }
base::Result<std::unique_ptr<Ingestion>> DB::StartIngestion(ColumnFamily* cf) {
  return engineOf(*this).StartIngestion(cf);
}
base::Result<CheckpointManifest> DB::CheckpointToObjectStore(const base::Context& ctx, ObjectStore* store,
                                                             std::string_view prefix,
                                                             const CheckpointManifest* parent) {
  return engineOf(*this).CheckpointToObjectStore(ctx, store, prefix, parent);
}
base::Result<CheckpointReceipt> DB::CheckpointToObjectStoreWithReceipts(const base::Context& ctx, ObjectStore* store,
                                                                        std::string_view prefix,
                                                                        const CheckpointManifest* parent) {
  return engineOf(*this).CheckpointToObjectStoreWithReceipts(ctx, store, prefix, parent);
}
base::Error DB::Compact(ColumnFamily* cf) { return engineOf(*this).Compact(cf); }
base::Error DB::CompactRange(ColumnFamily* cf, keyBound lower, keyBound upper) {
  return engineOf(*this).CompactRange(cf, lower, upper);
}
base::Error DB::CancelBackgroundWork() { return engineOf(*this).CancelBackgroundWork(); }
DBStats DB::Stats() const { return engineOf(*this).Stats(); }
void DB::EnableReadProfiling(bool on) { engineOf(*this).EnableReadProfiling(on); }
orbelkv::ReadStats DB::ReadStats() const { return engineOf(*this).ReadStats(); }
orbelkv::TableCacheStats DB::TableCacheStats() const { return engineOf(*this).TableCacheStats(); }
void DB::SetMaxOpenReaders(int n) { engineOf(*this).SetMaxOpenReaders(n); }
void DB::SetMaxReaderBytes(int64_t n) { engineOf(*this).SetMaxReaderBytes(n); }

}  // namespace orbelkv
