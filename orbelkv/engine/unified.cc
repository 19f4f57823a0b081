// The shared memtable and log of the unified layout.
#include "orbelkv/engine/unified.h"

#include <algorithm>
#include <charconv>

#include <sys/stat.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/write.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/format/format.h"

namespace orbelkv {

// ---- Keys, files, memtables ----

void appendPrefixedKey(std::string* dst, uint64_t id, std::string_view userKey) {
  char be[kUnifiedIDLen];
  for (size_t i = 0; i < kUnifiedIDLen; ++i) be[i] = static_cast<char>(id >> (56 - 8 * i));
  dst->append(be, kUnifiedIDLen);
  dst->append(userKey);
}

std::string prefixedKey(uint64_t id, std::string_view userKey) {
  std::string k;
  k.reserve(kUnifiedIDLen + userKey.size());
  appendPrefixedKey(&k, id, userKey);
  return k;
}

uint64_t keyCFID(std::string_view unifiedKey) {
  uint64_t id = 0;
  for (size_t i = 0; i < kUnifiedIDLen; ++i) id = (id << 8) | static_cast<unsigned char>(unifiedKey[i]);
  return id;
}

std::string unifiedWALPath(const std::string& dir, uint64_t gen) {
  return filename::UnifiedLogFilePath(dir, gen);
}

base::Result<std::vector<uint64_t>> unifiedWALGens(const std::string& dir) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, base::ListDir(dir));
  std::vector<uint64_t> gens;
  for (const std::string& n : names) {
    uint64_t g = 0;
    if (filename::ParseUnifiedLogFileName(n, &g)) gens.push_back(g);
  }
  std::sort(gens.begin(), gens.end());
  return gens;
}

std::shared_ptr<memtable::Memtable> newUnifiedMemtable() {
  return memtable::Memtable::New(nullptr, memtable::kDefaultMaxLevel, memtable::kDefaultProbability);
}

// ---- Life ----

unifiedStore::unifiedStore(DBEngine* db) : db_(db), mem_(newUnifiedMemtable()), flushCh_(kQueueCapacity) {
  base::UniqueLock lk(mu_);
  publishSourcesLocked();
}

void unifiedStore::publishSourcesLocked() {
  auto next = std::make_shared<const sourceList>(sourceList{mem_, imm_});
  base::UniqueLock lk(sourcesMu_);
  sources_.swap(next);
  // The old list goes after the unlock; a memtable it alone held (a flushed
  // one) is still held by its flush job, so none is freed under mu_.
}

unifiedStore::~unifiedStore() { (void)close(); }

base::Result<std::unique_ptr<unifiedStore>> unifiedStore::open(DBEngine* db) {
  std::unique_ptr<unifiedStore> s(new unifiedStore(db));
  RETURN_IF_ERROR(s->recover());
  return s;
}

int64_t unifiedStore::writeBufferSize() const {
  return db_->opts_.UnifiedWriteBufferSize > 0 ? db_->opts_.UnifiedWriteBufferSize : int64_t{64} << 20;
}

int64_t unifiedStore::stallThreshold() const {
  return db_->opts_.UnifiedStallThreshold > 0 ? db_->opts_.UnifiedStallThreshold : 6;
}

base::Result<std::shared_ptr<wal::WAL>> unifiedStore::openWAL(uint64_t gen) {
  const Options& o = db_->opts_;
  ASSIGN_OR_RETURN(std::unique_ptr<wal::WAL> w,
                   wal::WAL::Open(unifiedWALPath(db_->dir_, gen), o.UnifiedSync,
                                  o.UnifiedSyncInterval, o.UnifiedWALWriteBufferSize));
  DBEngine* db = db_;
  w->SetPoison([db](const base::Error& err) { db->poison_.Set(err); });
  w->SetSyncCounter(&db->walSyncs_);
  return std::shared_ptr<wal::WAL>(std::move(w));
}

base::Error unifiedStore::recover() {
  ASSIGN_OR_RETURN(std::vector<uint64_t> gens, unifiedWALGens(db_->dir_));
  std::vector<std::string> replayed;
  uint64_t maxSeq = 0;
  memtable::Memtable* memp;
  {
    // Not shared yet; mem_ is still read under its lock, as everywhere.
    base::UniqueLock lk(mu_);
    memp = mem_.get();
  }
  memtable::Memtable& mem = *memp;
  for (uint64_t g : gens) {
    const std::string path = unifiedWALPath(db_->dir_, g);
    // Records of families that no longer exist come back too; the flush
    // discards them.
    wal::ReplayResult r = wal::Replay(path, [&mem](const wal::Record& rec) {
      mem.Put(rec.Key, rec.Value, rec.Seq, rec.TTL, rec.Tombstone, rec.SingleDelete);
      return base::Error();
    });
    if (r.err) return base::Errorf("unified replay %s: %w", path, r.err);
    maxSeq = std::max(maxSeq, r.max_seq);
    // An empty file holds nothing to keep: without this, every open and
    // close without writes would leave one more empty generation behind.
    if (!db_->readOnly()) {
      base::Result<struct stat> st = base::StatPath(path);
      if (st && st->st_size == 0 && !base::RemoveFile(path)) continue;
    }
    replayed.push_back(path);
  }
  if (maxSeq > 0) db_->seqs_.observeSeq(maxSeq);
  base::UniqueLock lk(mu_);
  walGen_ = gens.empty() ? 0 : gens.back() + 1;
  // The replayed files stay until the memtable holding their records is
  // flushed.
  pendingWALs_ = std::move(replayed);
  if (db_->readOnly()) return {};
  ASSIGN_OR_RETURN(wal_, openWAL(walGen_));
  pendingWALs_.push_back(unifiedWALPath(db_->dir_, walGen_));
  return {};
}

// ---- Commits ----

void unifiedStore::releaseWriter() {
  base::UniqueLock lk(mu_);
  --activeWriters_;
  cond_.notify_all();
}

base::Error unifiedStore::admit(admission* a, const guardFn& guard) {
  RETURN_IF_ERROR(db_->poison_.Check());
  {
    base::UniqueLock lk(mu_);
    while (rotating_ || (static_cast<int64_t>(imm_.size()) >= stallThreshold() && !db_->isClosing())) {
      if (flushErr_) return flushErr_;
      RETURN_IF_ERROR(db_->poison_.Check());
      if (admissionWait) admissionWait();
      cond_.wait(lk);
    }
    if (closed_) return ErrClosed;
    a->mem = mem_;
    a->wal = wal_;
    ++activeWriters_;
    a->s = this;
  }
  if (guard) RETURN_IF_ERROR(guard());
  if (!a->wal) return base::Errorf("%w: the unified WAL is not open", ErrClosed);
  return {};
}

namespace {

bool appendFull(const memtable::Memtable& m, int64_t limit) { return m.ApproxSize() >= limit; }

}  // namespace

base::Error unifiedStore::applyGuarded(std::span<const wal::Record> recs, const guardFn& guard) {
  if (recs.empty()) return {};
  bool full = false;
  {
    admission a;
    RETURN_IF_ERROR(admit(&a, guard));
    if (base::Error err = a.wal->AppendBatch(recs)) {
      if (base::Is(err, wal::ErrFileClosed)) return base::Errorf("%w: the unified WAL is not open", ErrClosed);
      return err;
    }
    appends_.fetch_add(1, std::memory_order_relaxed);
    a.mem->PutBatch(recs);
    full = appendFull(*a.mem, writeBufferSize());
  }
  // Only once the writer slot is back: a rotation waits for every writer.
  if (full) rotate(false);
  return {};
}

base::Result<uint64_t> unifiedStore::commit(std::span<commitPart> parts) {
  size_t n = 0, keyBytes = 0;
  for (const commitPart& p : parts) {
    n += p.recs.size();
    for (const wal::Record& r : p.recs) keyBytes += kUnifiedIDLen + r.Key.size();
  }
  if (n == 0) return db_->seqs_.visible();
  // The records and their prefixed keys, reused by the thread's next commit.
  thread_local std::vector<wal::Record> recs;
  thread_local std::string keys;
  recs.clear();
  keys.clear();
  keys.reserve(keyBytes);
  for (const commitPart& p : parts) {
    const uint64_t id = p.cf->unifiedID();
    for (const wal::Record& r : p.recs) {
      const size_t off = keys.size();
      appendPrefixedKey(&keys, id, r.Key);
      wal::Record u = r;
      u.Key = std::string_view(keys).substr(off);
      recs.push_back(u);
    }
  }
  auto refuseDroppedFamilies = [parts]() -> base::Error {
    for (const commitPart& p : parts) {
      if (p.cf->retiring_.load(std::memory_order_acquire)) {
        return base::Errorf("%w: column family %q has been dropped", ErrNotFound, p.cf->cfName());
      }
    }
    return {};
  };

  bool full = false;
  uint64_t seq = 0;
  {
    admission a;
    if (base::Error err = admit(&a, refuseDroppedFamilies)) return base::Err(err);
    seq = db_->seqs_.reserveSeq();
    for (wal::Record& r : recs) r.Seq = seq;
    for (commitPart& p : parts) {
      for (wal::Record& r : p.recs) r.Seq = seq;
    }
    if (recs.size() <= 8) a.mem->PrefetchForInsert(recs);
    if (base::Error err = a.wal->AppendBatch(recs)) {
      // Nothing was applied; the sequence is abandoned.
      db_->seqs_.publishSeq(seq);
      if (base::Is(err, wal::ErrFileClosed)) {
        return base::Err(base::Errorf("%w: the unified WAL is not open", ErrClosed));
      }
      return base::Err(err);
    }
    appends_.fetch_add(1, std::memory_order_relaxed);
    a.mem->PutBatch(recs);
    full = appendFull(*a.mem, writeBufferSize());
  }
  db_->seqs_.publishSeq(seq);
  db_->seqs_.raiseMaxApplied(seq);
  recs.clear();
  // One huge commit does not pin its buffers for the thread's lifetime.
  constexpr size_t kKeepBytes = size_t{1} << 20;
  if (keys.capacity() > kKeepBytes) std::string().swap(keys);
  if (recs.capacity() * sizeof(wal::Record) > kKeepBytes) std::vector<wal::Record>().swap(recs);
  for (const commitPart& p : parts) {
    uint64_t bytes = 0;
    for (const wal::Record& r : p.recs) bytes += r.Key.size() + r.Value.size();
    p.cf->walBytes_.fetch_add(bytes, std::memory_order_relaxed);
    p.cf->userBytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  if (full) rotate(false);
  return seq;
}

// ---- Rotation and flush bookkeeping ----

void unifiedStore::enqueueFlush(std::shared_ptr<unifiedImm> imm) {
  unifiedFlushJob job{this, std::move(imm)};
  // While closing only when there is room: the workers may be gone. A job
  // dropped here leaves the memtable listed and its files on disk for the
  // next open.
  if (db_->isClosing()) {
    (void)flushCh_.TryPush(std::move(job));
    return;
  }
  (void)flushCh_.Push(db_->stop_.ctx(), std::move(job));
}

void unifiedStore::rotate(bool force) {
  if (db_->readOnly()) return;
  std::shared_ptr<unifiedImm> frozen;
  std::shared_ptr<wal::WAL> old;
  base::Error openErr;
  {
    base::UniqueLock rl(rotMu_);
    {
      base::UniqueLock lk(mu_);
      if (closed_ || mem_->Empty() || (!force && mem_->ApproxSize() < writeBufferSize())) return;
      rotating_ = true;
      cond_.wait(lk, [&] {
        mu_.AssertHeld();
        return activeWriters_ == 0;
      });
      frozen = std::make_shared<unifiedImm>();
      frozen->mem = std::exchange(mem_, newUnifiedMemtable());
      frozen->walPaths = std::move(pendingWALs_);
      imm_.push_back(frozen);
      publishSourcesLocked();
      ++walGen_;
      old = std::exchange(wal_, nullptr);
      // The new generation is opened while writers wait: none may append
      // to it before it is the active log.
      base::Result<std::shared_ptr<wal::WAL>> w = openWAL(walGen_);
      if (w) {
        wal_ = std::move(*w);
      } else {
        openErr = w.error();
      }
      pendingWALs_.assign(1, unifiedWALPath(db_->dir_, walGen_));
      // The old log's buffered tail reaches the file before anything can be
      // appended to the new one, so that a crashed process leaves a prefix
      // of its commits. Its fsync (the close below) runs without holding
      // writers back.
      if (old) (void)old->FlushBuffer();
      rotating_ = false;
      cond_.notify_all();
    }
    // Written out and fsynced; a failure trips the latch through the log.
    if (old) (void)old->Close();
    if (openErr) db_->poison_.Set(openErr);
  }
  enqueueFlush(std::move(frozen));
}

void unifiedStore::noteFlushed(const std::shared_ptr<unifiedImm>& imm) {
  // The files go first (outside the lock): whoever waits for the frozen
  // list to empty (flushAllAndWait) finds them gone too.
  for (const std::string& p : imm->walPaths) (void)base::RemoveFile(p);
  base::UniqueLock lk(mu_);
  auto it = std::find(imm_.begin(), imm_.end(), imm);
  if (it != imm_.end()) imm_.erase(it);
  publishSourcesLocked();
  flushErr_ = base::Error();
  cond_.notify_all();
}

void unifiedStore::noteFlushFailed(base::Error err) {
  base::UniqueLock lk(mu_);
  db_->poison_.Set(err);  // callable under any lock
  flushErr_ = std::move(err);
  cond_.notify_all();
}

base::Error unifiedStore::flushAllAndWait() {
  rotate(true);
  base::UniqueLock lk(mu_);
  while (!imm_.empty()) {
    if (flushErr_) return flushErr_;
    RETURN_IF_ERROR(db_->poison_.Check());
    if (closed_ || db_->isClosing()) return ErrClosed;
    cond_.wait(lk);
  }
  return flushErr_;
}

base::Error unifiedStore::sync() {
  std::shared_ptr<wal::WAL> w;
  {
    base::UniqueLock lk(mu_);
    w = wal_;
  }
  return w ? w->Sync() : base::Error();
}

base::Error unifiedStore::promote() {
  uint64_t gen;
  {
    base::UniqueLock lk(mu_);
    if (closed_) return ErrClosed;
    if (wal_) return {};
    gen = walGen_;
  }
  ASSIGN_OR_RETURN(std::shared_ptr<wal::WAL> w, openWAL(gen));
  base::UniqueLock lk(mu_);
  wal_ = std::move(w);
  pendingWALs_.push_back(unifiedWALPath(db_->dir_, gen));
  cond_.notify_all();
  return {};
}

void unifiedStore::wake() {
  base::UniqueLock lk(mu_);
  cond_.notify_all();
}

base::Error unifiedStore::close() {
  std::shared_ptr<wal::WAL> w;
  {
    base::UniqueLock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    w = std::exchange(wal_, nullptr);
    cond_.notify_all();
  }
  return w ? w->Close() : base::Error();
}

// ---- Reads ----

std::shared_ptr<const unifiedStore::sourceList> unifiedStore::readSources() const {
  base::UniqueLock lk(sourcesMu_);
  return sources_;
}

unifiedHit unifiedStore::lookup(uint64_t id, std::string_view key, uint64_t seqBound, int64_t now) const {
  // Point reads are frequent: the prefixed key goes on the stack when short.
  char small[128];
  std::string big;
  std::string_view k;
  if (kUnifiedIDLen + key.size() <= sizeof small) {
    for (size_t i = 0; i < kUnifiedIDLen; ++i) small[i] = static_cast<char>(id >> (56 - 8 * i));
    std::copy(key.begin(), key.end(), small + kUnifiedIDLen);
    k = std::string_view(small, kUnifiedIDLen + key.size());
  } else {
    big = prefixedKey(id, key);
    k = big;
  }
  const uint64_t hash = format::BloomHash(k);
  const std::shared_ptr<const sourceList> src = readSources();
  const auto& [mem, imms] = *src;
  unifiedHit best;
  auto probe = [&](const std::shared_ptr<memtable::Memtable>& m) {
    if (m->Empty()) return;
    const memtable::Lookup l = m->GetHashed(k, hash, seqBound, now);
    // Strictly higher: on a tie the earlier (newer) source stays.
    if (l.Found && (!best.l.Found || l.Seq > best.l.Seq)) {
      best.l = l;
      best.holder = m;
    }
  };
  probe(mem);
  for (auto it = imms.rbegin(); it != imms.rend(); ++it) probe((*it)->mem);
  return best;
}

unifiedSlice unifiedStore::materializeCF(uint64_t id, const memtable::Comparator& cmp, std::string_view low,
                                         std::optional<std::string_view> high) const {
  const std::string lowKey = prefixedKey(id, low);
  std::string highKey;
  if (high) highKey = prefixedKey(id, *high);
  const std::shared_ptr<const sourceList> src = readSources();
  const auto& [mem, imms] = *src;
  std::vector<std::shared_ptr<memtable::Memtable>> sources;
  sources.push_back(mem);
  for (auto it = imms.rbegin(); it != imms.rend(); ++it) sources.push_back((*it)->mem);
  unifiedSlice out;
  for (const std::shared_ptr<memtable::Memtable>& m : sources) {
    if (m->Empty()) continue;
    memtable::Iterator it = m->NewIterator();
    for (it.SeekGE(lowKey, UINT64_MAX); it.Valid(); it.Next()) {
      const std::string_view k = it.UserKey();
      if (k.size() < kUnifiedIDLen) continue;
      if (keyCFID(k) != id) break;
      if (high && k > std::string_view(highKey)) break;
      if (!out.mem) out.mem = memtable::Memtable::NewOverlay(cmp);
      out.mem->Put(keyUserKey(k), it.ValBytes(), it.Seq(), it.TTL(), it.Tombstone(), it.SingleDelete());
    }
  }
  if (out.mem) out.sources = std::move(sources);
  return out;
}

std::pair<int64_t, uint64_t> unifiedStore::unflushedSize() const {
  const std::shared_ptr<const sourceList> src = readSources();
  const auto& [mem, imms] = *src;
  int64_t bytes = mem->ApproxSize();
  uint64_t entries = static_cast<uint64_t>(mem->NumEntries());
  for (const auto& i : imms) {
    bytes += i->mem->ApproxSize();
    entries += static_cast<uint64_t>(i->mem->NumEntries());
  }
  return {bytes, entries};
}

uint64_t unifiedStore::minSeq() const {
  const std::shared_ptr<const sourceList> src = readSources();
  const auto& [mem, imms] = *src;
  uint64_t s = mem->MinSeq();
  for (const auto& i : imms) s = std::min(s, i->mem->MinSeq());
  return s;
}

std::pair<uint64_t, std::vector<std::string>> unifiedStore::logState() const {
  base::UniqueLock lk(mu_);
  return {walGen_, pendingWALs_};
}

}  // namespace orbelkv
