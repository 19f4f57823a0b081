#include "orbelkv/engine/columnfamily_engine.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/internal/config.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/format/format.h"
#include "orbelkv/internal/sst/format.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

namespace {

// Deeper levels than this cannot come from a sound manifest; refusing them
// keeps a damaged one from sizing the level list.
constexpr int64_t kMaxLevels = 1024;

base::Error invalidName() { return base::Errorf("%w: invalid column family name", ErrInvalidArguments); }

}  // namespace

uint64_t cfID(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

base::Error validateCFNameComponent(std::string_view name) {
  if (name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Errorf(
        "%w: column family name %q must be a single path component (no \"/\", backslash or NUL, "
        "not \".\" or \"..\"): it names a directory",
        ErrInvalidArguments, name);
  }
  return {};
}

// ---- Read views ----

viewRef ColumnFamilyEngine::currentView() const {
  // The pointer is loaded and its count raised under viewMu_, which a swap
  // also takes: the family's own reference keeps the view alive throughout,
  // so the count is never raised on a view that is being freed.
  base::UniqueLock lk(viewMu_);
  readView* v = view_;
  if (v == nullptr) return viewRef();
  if (seams_.viewAcquire) seams_.viewAcquire();
  v->refs.fetch_add(1, std::memory_order_relaxed);
  return viewRef(v);
}

localView ColumnFamilyEngine::pinLocalView() const {
  viewSlots::slot* s = slots_.mine();
  if (s != nullptr) {
    readView* v = s->view.exchange(kViewInUse, std::memory_order_acquire);
    if (v == kViewInUse) {
      s = nullptr;  // a read further up this thread's stack holds the slot
    } else if (v != nullptr) {
      if (v->gen == viewGen_.load(std::memory_order_acquire)) return localView(v, s);
      v->release();  // replaced meanwhile (an install normally takes it back itself)
    }
  }
  viewRef fresh = currentView();
  if (!fresh && s != nullptr) {
    readView* inUse = kViewInUse;
    s->view.compare_exchange_strong(inUse, nullptr, std::memory_order_acq_rel);
    return localView();
  }
  return localView(fresh.take(), s);
}

void ColumnFamilyEngine::swapView(readView* v) {
  readView* old;
  {
    base::UniqueLock lk(viewMu_);
    const uint64_t gen = ++lastGen_;
    if (v != nullptr) v->gen = gen;
    old = std::exchange(view_, v);
    viewGen_.store(gen, std::memory_order_release);
  }
  // No thread's slot keeps the old view past this point.
  slots_.scrape();
  if (old != nullptr) old->release();
}

void ColumnFamilyEngine::rebuildViewLocked() {
  auto* v = new readView();
  v->mem = mem_;
  v->imms = imm_;
  v->levels = levels_;  // one more reference on every table
  v->pins.resize(v->levels.size());
  for (size_t l = 0; l < v->levels.size(); ++l) v->pins[l] = std::make_unique<pinnedReader[]>(v->levels[l].size());
  swapView(v);
}

// ---- The family record ----

ColumnFamilyEngine::ColumnFamilyEngine(DBEngine* db, std::string name, std::string dir, ColumnFamilyOptions opts)
    : db_(db), name_(std::move(name)), dir_(std::move(dir)), opts_(std::move(opts)) {
  copyTunables(persistedTunables_, opts_);
  const std::shared_ptr<const Comparator>& c = opts_.Comparator ? opts_.Comparator : MemcmpComparator();
  if (auto* f = dynamic_cast<const comparatorFunc*>(c.get())) {
    cmp_ = f->fn();
  } else {
    cmp_ = [c](std::string_view a, std::string_view b) { return c->Compare(a, b); };
  }
  // The memtable compares bytewise inline when given no function.
  if (c->Name() != "memcmp" && c->Name() != "lexicographic") memCmp_ = cmp_;
  blobs_ = std::make_shared<blobTracker>(dir_);
  tables_ = std::make_shared<tableFamily>(db_->services(), name_, dir_, cmp_, blobs_);
  ranges_.init(cmp_);
  mem_ = newMemtable();
  levels_.resize(1);
}

ColumnFamilyEngine::~ColumnFamilyEngine() { forgetState(); }

void ColumnFamilyEngine::forgetState() {
  // Releases after closeTables free memory only: the files stay.
  tables_->closeTables();
  base::UniqueLock lk(mu_);
  if (wal_) {
    (void)wal_->Close();
    wal_.reset();
  }
  swapView(nullptr);
  levels_.clear();
  rolledBack_.clear();
  imm_.clear();
}

std::shared_ptr<memtable::Memtable> ColumnFamilyEngine::newMemtable() const {
  return memtable::Memtable::New(memCmp_, static_cast<int>(opts_.SkipListMaxLevel),
                                 opts_.SkipListProbability);
}

std::string ColumnFamilyEngine::cfName() const {
  base::SharedLock lk(nameMu_);
  return name_;
}

std::string ColumnFamilyEngine::cfDir() const {
  base::SharedLock lk(nameMu_);
  return dir_;
}

std::string ColumnFamilyEngine::walPath(uint64_t gen) const {
  return filename::FamilyLogFilePath(cfDir(), gen);
}

std::string ColumnFamilyEngine::klogPath(uint64_t id) const {
  return filename::TableFilePath(cfDir(), id);
}

uint64_t ColumnFamilyEngine::unifiedID() {
  uint64_t id = unifiedIDCache_.load(std::memory_order_acquire);
  if (id != 0) return id;
  id = cfID(cfName());
  unifiedIDCache_.store(id, std::memory_order_release);
  return id;
}

base::Result<std::vector<uint64_t>> ColumnFamilyEngine::existingWALGens() const {
  ASSIGN_OR_RETURN(std::vector<std::string> names, base::ListDir(cfDir()));
  std::vector<uint64_t> gens;
  for (const std::string& n : names) {
    uint64_t g = 0;
    if (filename::ParseFamilyLogFileName(n, &g)) gens.push_back(g);
  }
  std::sort(gens.begin(), gens.end());
  return gens;
}

base::Result<std::shared_ptr<wal::WAL>> ColumnFamilyEngine::openCFWAL(uint64_t gen) {
  // The unified layout logs every family's writes in the shared log.
  if (db_->layoutUnified_.load(std::memory_order_acquire)) return std::shared_ptr<wal::WAL>();
  ASSIGN_OR_RETURN(std::unique_ptr<wal::WAL> w,
                   wal::WAL::Open(walPath(gen), opts_.Sync, opts_.SyncInterval,
                                  opts_.WALWriteBufferSize));
  DBEngine* db = db_;
  w->SetPoison([db](const base::Error& err) { db->poison_.Set(err); });
  w->SetSyncCounter(&db->walSyncs_);
  return std::shared_ptr<wal::WAL>(std::move(w));
}

base::Error ColumnFamilyEngine::syncLog() {
  // The unified layout keeps the family's writes in the shared log.
  if (unifiedStore* u = db_->unified()) return u->sync();
  std::shared_ptr<wal::WAL> older, w;
  {
    base::SharedLock lk(mu_);
    older = closingWAL_;
    w = wal_;
  }
  // A log a rotation is still closing holds writes older than the active
  // log's: it goes to disk first (its close waits, or finds it synced).
  for (const std::shared_ptr<wal::WAL>& l : {older, w}) {
    if (!l || l->mode() == SyncFull) continue;
    base::Error err = l->Sync();
    // Closed by a rotation meanwhile: the close wrote out and fsynced it.
    if (err && !base::Is(err, wal::ErrFileClosed)) return err;
  }
  return {};
}

void ColumnFamilyEngine::sortLevel(size_t level) {
  auto& l = levels_[level];
  if (level == 0) {
    std::sort(l.begin(), l.end(), [](const tableRef& a, const tableRef& b) {
      if (a->meta().MaxSeq != b->meta().MaxSeq) return a->meta().MaxSeq > b->meta().MaxSeq;
      return a->meta().ID > b->meta().ID;
    });
    return;
  }
  std::stable_sort(l.begin(), l.end(), [this](const tableRef& a, const tableRef& b) {
    return cmp_(a->meta().MinKey, b->meta().MinKey) < 0;
  });
}

std::pair<manifest::CFManifest, bool> ColumnFamilyEngine::snapshotManifest() const {
  base::SharedLock lk(mu_);
  return snapshotManifestLocked();
}

std::pair<manifest::CFManifest, bool> ColumnFamilyEngine::snapshotManifestLocked() const {
  manifest::CFManifest m;
  m.Name = cfName();
  ColumnFamilyOptions recorded = opts_;
  copyTunables(recorded, persistedTunables_);
  m.Config = marshalCFConfig(recorded);
  std::vector<const manifest::SSTMeta*> tables;
  for (const auto& level : levels_) {
    for (const tableRef& t : level) {
      m.SSTables.push_back(t->meta());
      tables.push_back(&t->meta());
    }
  }
  m.Blobs = blobs_->snapshotBlobsLocked(tables);
  return {std::move(m), opts_.forcesManifestV3()};
}

void ColumnFamilyEngine::closeResources() {
  base::UniqueLock lk(mu_);
  if (wal_) {
    (void)wal_->Close();
    wal_.reset();
  }
  for (const auto& level : levels_) {
    for (const tableRef& t : level) t->evictReader();
  }
  tables_->closeTables();
}

// ---- Creating and loading families (database side) ----

base::Error DBEngine::checkCFIDCollisionLocked(std::string_view name) const {
  const uint64_t id = cfID(name);
  for (const auto& [existing, cf] : cfs_) {
    if (cfID(existing) == id) {
      return base::Errorf(
          "%w: column family %q collides with %q: both hash to the column-family id 0x%016x, which is the "
          "key prefix the shared memtable and WAL use to tell families apart; choose a different name",
          ErrAlreadyExists, name, existing, id);
    }
  }
  return {};
}

base::Result<std::shared_ptr<ColumnFamilyEngine>> DBEngine::newColumnFamilyLocked(const std::string& name,
                                                                      const ColumnFamilyOptions& opts) {
  RETURN_IF_ERROR(checkCFIDCollisionLocked(name));
  const std::string dir = filename::FamilyDirPath(dir_, name);
  // The name is not registered: a directory of that name is a dead
  // family's, whose logs the new one must not replay.
  RETURN_IF_ERROR(freshFamilyDir(dir));
  auto cf = std::make_shared<ColumnFamilyEngine>(this, name, dir, opts);
  base::Result<std::shared_ptr<wal::WAL>> w = cf->openCFWAL(0);
  if (!w) {
    cf->closeResources();
    (void)base::RemoveAll(dir);
    return base::Err(w.error());
  }
  {
    base::UniqueLock lk(cf->mu_);
    cf->wal_ = std::move(*w);
    cf->walGen_ = 0;
    cf->pendingWALs_.clear();
    if (cf->wal_) cf->pendingWALs_.push_back(cf->walPath(0));
    cf->applyPacingOptsLocked();
    cf->rebuildViewLocked();
  }
  cfs_[name] = cf;
  return cf;
}

base::Result<std::shared_ptr<ColumnFamily>> DBEngine::CreateColumnFamily(std::string_view name,
                                                                   const ColumnFamilyOptions& in) {
  if (name.empty() || name.size() > kMaxCFNameLen) return base::Err(invalidName());
  RETURN_IF_ERROR(validateCFNameComponent(name));
  if (readOnly()) return base::Err(ErrReadOnly);
  RETURN_IF_ERROR(in.validate());
  RETURN_IF_ERROR(checkPartitionSchemeRegistered(name, opts_.PartitionFns, in));
  const ColumnFamilyOptions opts = in.withDefaults();
  std::shared_ptr<ColumnFamilyEngine> cf;
  {
    base::UniqueLock lk(mu_);
    // Close has taken the families' resources: a family made now would
    // never be closed.
    if (isClosing()) return base::Err(ErrClosed);
    if (cfs_.contains(std::string(name))) return base::Err(ErrAlreadyExists);
    ASSIGN_OR_RETURN(cf, newColumnFamilyLocked(std::string(name), opts));
    RETURN_IF_ERROR(persistManifestLocked());
  }
  mirrorFamilySet();
  return cf;
}

void DBEngine::mirrorFamilySet() {
  // Without the lock: the upload may wait for other threads' table uploads.
  // A failure is the mirror's alone (the next MANIFEST upload catches up).
  (void)mirror_->objUploadManifest();
}

base::Result<std::vector<std::shared_ptr<ColumnFamily>>> DBEngine::CreateColumnFamilies(
    const std::vector<CFSpec>& specs) {
  if (readOnly()) return base::Err(ErrReadOnly);
  std::vector<std::shared_ptr<ColumnFamily>> out;
  if (specs.empty()) return out;
  std::vector<ColumnFamilyOptions> opts;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < specs.size(); ++i) {
    const CFSpec& s = specs[i];
    if (s.Name.empty() || s.Name.size() > kMaxCFNameLen) {
      return base::Err(
          base::Errorf("%w: invalid column family name %q (spec %d)", ErrInvalidArguments, s.Name, i));
    }
    RETURN_IF_ERROR(validateCFNameComponent(s.Name));
    if (!seen.insert(s.Name).second) {
      return base::Err(base::Errorf("%w: duplicate column family %q in batch", ErrAlreadyExists, s.Name));
    }
    RETURN_IF_ERROR(s.Opts.validate());
    RETURN_IF_ERROR(checkPartitionSchemeRegistered(s.Name, opts_.PartitionFns, s.Opts));
    opts.push_back(s.Opts.withDefaults());
  }
  base::UniqueLock lk(mu_);
  if (isClosing()) return base::Err(ErrClosed);
  for (const CFSpec& s : specs) {
    if (cfs_.contains(s.Name))
      return base::Err(base::Errorf("%w: column family %q", ErrAlreadyExists, s.Name));
  }
  for (size_t i = 0; i < specs.size(); ++i) {
    base::Result<std::shared_ptr<ColumnFamilyEngine>> cf = newColumnFamilyLocked(specs[i].Name, opts[i]);
    if (!cf) {
      for (const std::shared_ptr<ColumnFamily>& face : out) {
        ColumnFamilyEngine* made = engineOf(face.get());
        cfs_.erase(made->cfName());
        made->closeResources();
        (void)base::RemoveAll(made->cfDir());
      }
      return base::Err(cf.error());
    }
    out.push_back(std::move(*cf));
  }
  RETURN_IF_ERROR(persistManifestLocked());
  lk.unlock();
  mirrorFamilySet();
  return out;
}

base::Result<std::shared_ptr<ColumnFamilyEngine>> DBEngine::loadColumnFamily(const manifest::CFManifest& entry,
                                                                 const ColumnFamilyOptions& opts) {
  const std::string dir = filename::FamilyDirPath(dir_, entry.Name);
  auto cf = std::make_shared<ColumnFamilyEngine>(this, entry.Name, dir, opts);
  int64_t maxLevel = 0;
  for (const manifest::SSTMeta& t : entry.SSTables) {
    if (t.Level < 0 || t.Level >= kMaxLevels) {
      return base::Err(base::Errorf("cf %s sstable %d: %w: level %d out of range", entry.Name, t.ID,
                                    manifest::ErrManifestCorrupt, t.Level));
    }
    maxLevel = std::max(maxLevel, t.Level);
  }
  // Only the blob files a table names: a registration nothing refers to
  // would never be released (a manifest written just after a detach, or
  // before a crash cut a flush short, may list one), so every later
  // manifest would carry it, its file would never go, and an attach of the
  // part that owns it would be refused. Unregistered, the sweep below
  // removes its file.
  std::unordered_set<uint64_t> named;
  for (const manifest::SSTMeta& t : entry.SSTables) {
    for (const auto& [id, bytes] : t.BlobBytes) named.insert(id);
  }
  for (const manifest::BlobMeta& b : entry.Blobs) {
    if (named.contains(b.ID)) cf->blobs_->registerBlob(b.ID, b.Size);
  }
  tableEdit loaded;
  for (const manifest::SSTMeta& t : entry.SSTables) {
    const tierLocation loc = tierLocationFor(*tiers_, dir, entry.Name, t);
    if (!loc.Store) {
      base::Result<struct stat> st = base::StatPath(loc.Path);
      if (!st) return base::Err(base::Errorf("cf %s sstable %d: %w", entry.Name, t.ID, st.error()));
      // Another file put in its place would serve foreign keys.
      if (st->st_size != t.KlogSize) {
        return base::Err(base::Errorf("cf %s sstable %d: %w: %w: file is %d bytes, the manifest records %d",
                                      entry.Name, t.ID, ErrCorruption, sst::ErrSSTCorruption,
                                      static_cast<int64_t>(st->st_size), t.KlogSize));
      }
    }
    loaded.added.push_back(newTableHandle(cf->tables_, t));
  }
  {
    // The family is not shared yet: the splice alone, nothing to persist.
    base::UniqueLock lk(cf->mu_);
    cf->levels_.resize(static_cast<size_t>(maxLevel) + 1);
    cf->spliceLocked(loaded);
  }
  // Blob files a crash left before a manifest named them; a read-only
  // opener changes nothing. Such table files go in the start-up sweep
  // (sweepTierOrphans), with the copies of tables placed on other tiers.
  if (!readOnly()) cf->blobs_->sweepOrphanBlobs();

  ASSIGN_OR_RETURN(std::vector<uint64_t> gens, cf->existingWALGens());
  std::vector<std::string> replayed;
  uint64_t maxSeq = 0;
  memtable::Memtable* memp;
  {
    // Not shared yet; mem_ is still read under its lock, as everywhere.
    base::SharedLock lk(cf->mu_);
    memp = cf->mem_.get();
  }
  memtable::Memtable& mem = *memp;
  for (uint64_t g : gens) {
    const std::string path = cf->walPath(g);
    replayed.push_back(path);
    wal::ReplayResult r = wal::Replay(path, [&mem](const wal::Record& rec) {
      mem.Put(rec.Key, rec.Value, rec.Seq, rec.TTL, rec.Tombstone, rec.SingleDelete);
      return base::Error();
    });
    if (r.err) return base::Err(base::Errorf("cf %s replay %s: %w", entry.Name, path, r.err));
    maxSeq = std::max(maxSeq, r.max_seq);
  }
  seqs_.observeSeq(maxSeq);
  const uint64_t next = gens.empty() ? 0 : gens.back() + 1;

  base::UniqueLock lk(cf->mu_);
  // A read-only family keeps the chain it replayed and the next generation
  // number, so that a promotion continues the chain: the replayed logs must
  // be deleted with the memtable that holds their records, and no later
  // generation may be appended before them.
  cf->walGen_ = next;
  cf->pendingWALs_ = std::move(replayed);
  if (!readOnly()) {
    base::Result<std::shared_ptr<wal::WAL>> w = cf->openCFWAL(next);
    if (!w) return base::Err(w.error());
    cf->wal_ = std::move(*w);
    if (cf->wal_) cf->pendingWALs_.push_back(cf->walPath(next));
  }
  cf->applyPacingOptsLocked();
  cf->rebuildViewLocked();
  return cf;
}

std::shared_ptr<ColumnFamily> DBEngine::GetColumnFamily(std::string_view name) const { return familyEngine(name); }

std::shared_ptr<ColumnFamilyEngine> DBEngine::familyEngine(std::string_view name) const {
  base::SharedLock lk(mu_);
  auto it = cfs_.find(std::string(name));
  return it == cfs_.end() ? nullptr : it->second;
}

base::Result<ColumnFamilyOptions> DBEngine::ColumnFamilyConfig(std::string_view name) const {
  std::string data;
  {
    base::SharedLock lk(mu_);
    auto it = cfs_.find(std::string(name));
    if (it == cfs_.end()) return base::Err(ErrNotFound);
    base::SharedLock cl(it->second->mu_);
    data = marshalCFConfig(it->second->opts_);
  }
  return unmarshalCFConfig(data);
}

std::vector<std::string> DBEngine::ListColumnFamilies() const {
  std::vector<std::string> names;
  {
    base::SharedLock lk(mu_);
    names.reserve(cfs_.size());
    for (const auto& [name, cf] : cfs_) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

ChangedSSTable changedTable(const std::string& cf, const manifest::SSTMeta& m) {
  return ChangedSSTable{.CF = cf,
                        .ID = m.ID,
                        .Level = m.Level,
                        .NumEntries = m.NumEntries,
                        .NumTombstones = m.NumTombstones,
                        .MaxSeq = m.MaxSeq,
                        .KlogSize = m.KlogSize,
                        .VlogSize = m.VlogSize,
                        .MinKey = m.MinKey,
                        .MaxKey = m.MaxKey,
                        .BlobBytes = m.BlobBytes,
                        .Partition = m.Partition,
                        .Tier = m.Tier,
                        .Object = m.Object,
                        .MaxEntryTime = m.MaxEntryTime};
}

}  // namespace

std::vector<ChangedSSTable> DBEngine::SSTablesSince(uint64_t seq) const {
  std::vector<ChangedSSTable> out;
  base::SharedLock lk(mu_);
  for (const auto& [name, cf] : cfs_) {
    base::SharedLock cl(cf->mu_);
    for (const auto& level : cf->levels_) {
      for (const tableRef& t : level) {
        if (t->meta().MaxSeq > seq) out.push_back(changedTable(name, t->meta()));
      }
    }
  }
  return out;
}

// ---- Statistics ----

CFStats ColumnFamilyEngine::Stats() const {
  CFStats s;
  s.Name = cfName();
  base::SharedLock lk(mu_);
  s.NumLevels = static_cast<int>(levels_.size());
  for (const auto& level : levels_) {
    int64_t bytes = 0;
    uint64_t tombs = 0;
    for (const tableRef& t : level) {
      const manifest::SSTMeta& m = t->meta();
      bytes += m.KlogSize + m.VlogSize;
      tombs += m.NumTombstones;
      s.TotalKeys += m.NumEntries;
      if (m.NumEntries > 0) {
        s.MaxSSTDensity = std::max(s.MaxSSTDensity,
                                   static_cast<double>(m.NumTombstones) / static_cast<double>(m.NumEntries));
      }
    }
    s.LevelFileCounts.push_back(static_cast<int>(level.size()));
    s.LevelBytes.push_back(bytes);
    s.LevelTombstoneCounts.push_back(tombs);
    s.TotalSSTables += static_cast<int>(level.size());
    s.TotalDataBytes += bytes;
    s.TotalTombstones += tombs;
  }
  s.MemtableSize = mem_ ? mem_->ApproxSize() : 0;
  s.NumImmutable = static_cast<int>(imm_.size());
  s.MemtableEntries = mem_ ? static_cast<uint64_t>(mem_->NumEntries()) : 0;
  for (const auto& imm : imm_) s.MemtableEntries += static_cast<uint64_t>(imm->mem->NumEntries());
  s.ApproxLen = s.MemtableEntries + s.TotalKeys;
  s.FlushCount = flushCount_.load(std::memory_order_relaxed);
  s.CompactionCount = compactionCount_.load(std::memory_order_relaxed);
  s.WALBytes = walBytes_.load(std::memory_order_relaxed);
  s.UserBytes = userBytes_.load(std::memory_order_relaxed);
  s.FlushBytes = flushBytes_.load(std::memory_order_relaxed);
  s.CompactionBytes = compactionBytes_.load(std::memory_order_relaxed);
  s.CompactionDebt = compactionDebt_.load(std::memory_order_relaxed);
  s.PointReads = stats_.pointReads.load(std::memory_order_relaxed);
  s.SSTProbes = stats_.sstProbes.load(std::memory_order_relaxed);
  s.BloomSkips = stats_.bloomSkips.load(std::memory_order_relaxed);
  for (int i = 0; i < kViewSlots; ++i) {
    const viewSlots::slot& t = slots_.at(i);
    s.PointReads += t.pointReads.load(std::memory_order_relaxed);
    s.SSTProbes += t.sstProbes.load(std::memory_order_relaxed);
    s.BloomSkips += t.bloomSkips.load(std::memory_order_relaxed);
  }
  return s;
}

uint64_t ColumnFamilyEngine::ApproximateLen() const {
  base::SharedLock lk(mu_);
  uint64_t n = mem_ ? static_cast<uint64_t>(mem_->NumEntries()) : 0;
  for (const auto& imm : imm_) n += static_cast<uint64_t>(imm->mem->NumEntries());
  for (const auto& level : levels_) {
    for (const tableRef& t : level) n += t->meta().NumEntries;
  }
  return n;
}

orbelkv::RangeCost ColumnFamilyEngine::RangeCost(keyBound lower, keyBound upper) const {
  orbelkv::RangeCost rc;
  base::SharedLock lk(mu_);
  for (const auto& level : levels_) {
    for (const tableRef& t : level) {
      const manifest::SSTMeta& m = t->meta();
      if (!inRange(m, lower, upper)) continue;
      const double f = overlapFraction(m.MinKey, m.MaxKey, lower, upper);
      rc.EstimatedKeys += static_cast<uint64_t>(static_cast<double>(m.NumEntries) * f);
      rc.EstimatedBytes += static_cast<int64_t>(static_cast<double>(m.KlogSize + m.VlogSize) * f);
      ++rc.TablesTouched;
    }
  }
  return rc;
}

}  // namespace orbelkv

namespace orbelkv {

// The public face forwards to the engine.
ColumnFamily::~ColumnFamily() = default;
std::string ColumnFamily::Name() const { return engineOf(this)->Name(); }
void ColumnFamily::SetCommitHook(CommitHookFunc fn) { engineOf(this)->SetCommitHook(std::move(fn)); }
void ColumnFamily::SetCompactionFilter(CompactionFilterFn fn) { engineOf(this)->SetCompactionFilter(std::move(fn)); }
CFStats ColumnFamily::Stats() const { return engineOf(this)->Stats(); }
uint64_t ColumnFamily::ApproximateLen() const { return engineOf(this)->ApproximateLen(); }
RangeCost ColumnFamily::RangeCost(std::optional<std::string_view> lower, std::optional<std::string_view> upper) const {
  return engineOf(this)->RangeCost(lower, upper);
}
bool ColumnFamily::IsFlushing() const { return engineOf(this)->IsFlushing(); }
bool ColumnFamily::IsCompacting() const { return engineOf(this)->IsCompacting(); }

}  // namespace orbelkv
