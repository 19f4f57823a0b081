/*
 * Implements transactions: writes are buffered in memory, per column family, and reach the store
 * as one batch at commit. A read looks at the transaction's own writes first and then at committed
 * data, at a sequence that depends on the isolation level. Commit at snapshot isolation and above
 * locks the stripes of the touched keys, checks that no newer version of them exists, applies the
 * batch and then calls the commit hooks. A transaction must be initialised with init before use,
 * and once finished it takes no more writes until Reset. The single-write shortcuts of the
 * database skip the buffer and hand one record straight to the commit path.
 */
#include "orbelkv/txn.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "base/format.h"
#include "base/hash.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/get.h"
#include "orbelkv/engine/txn_engine.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/engine/write.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/format/format.h"
#include "orbelkv/internal/memtable/memtable.h"
#include "orbelkv/internal/wal/wal.h"
#include "orbelkv/iterator.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

namespace {

// Bounds on how dup grows the arena. A single key or value longer than the upper bound still gets
// a chunk of its own length.
constexpr size_t kMinChunk = 512;
constexpr size_t kMaxChunk = 64 << 10;


base::Error nilFamily() { return base::Errorf("%w: nil column family", ErrInvalidArguments); }

// The levels as the rest of the transaction treats them: 0 as 1, above 4
// as 3.
int effectiveLevel(IsolationLevel l) {
  if (l == 0) return ReadCommitted;
  // Callers compare the result with >=, so an out-of-range level has to be mapped before it would
  // pass as stronger than Serializable.
  if (l > Serializable) return SnapshotIsolation;
  return l;
}

}  // namespace

base::Error checkKeyValueSize(uint64_t keyLen, uint64_t valueLen) {
  if (keyLen > kMaxKeyValueSize) {
    return base::Errorf("%w: key is %d bytes, limit is %d", ErrSizeLimit, keyLen, kMaxKeyValueSize);
  }
  if (valueLen > kMaxKeyValueSize) {
    return base::Errorf("%w: value is %d bytes, limit is %d", ErrSizeLimit, valueLen, kMaxKeyValueSize);
  }
  return {};
}

// ---- The public face: every operation goes to the engine. ----

Txn::~Txn() = default;

// TxnEngine declares the same names with engine types, which hide these, so each call lands in the
// engine and does not recurse. The cast in engineOf is unchecked: the object must really be a
// TxnEngine.
base::Error Txn::Put(ColumnFamily* cf, std::string_view key, std::string_view value, base::Duration ttl) {
  return engineOf(*this).Put(engineOf(cf), key, value, ttl);
}
base::Error Txn::Delete(ColumnFamily* cf, std::string_view key) { return engineOf(*this).Delete(engineOf(cf), key); }
base::Error Txn::SingleDelete(ColumnFamily* cf, std::string_view key) {
  return engineOf(*this).SingleDelete(engineOf(cf), key);
}
base::Result<std::string> Txn::Get(ColumnFamily* cf, std::string_view key) { return engineOf(*this).Get(engineOf(cf), key); }
base::Result<std::string> Txn::GetContext(const base::Context& ctx, ColumnFamily* cf, std::string_view key) {
  return engineOf(*this).GetContext(ctx, engineOf(cf), key);
}
std::unique_ptr<Iterator> Txn::NewIterator(ColumnFamily& cf) { return engineOf(*this).NewIterator(engineOf(cf)); }
std::unique_ptr<Iterator> Txn::NewIteratorOpts(ColumnFamily& cf, const IteratorOptions& opts) {
  return engineOf(*this).NewIteratorOpts(engineOf(cf), opts);
}
base::Error Txn::SetSavepoint(std::string_view name) { return engineOf(*this).SetSavepoint(name); }
base::Error Txn::RollbackToSavepoint(std::string_view name) { return engineOf(*this).RollbackToSavepoint(name); }
base::Error Txn::ReleaseSavepoint(std::string_view name) { return engineOf(*this).ReleaseSavepoint(name); }
base::Error Txn::Commit() { return engineOf(*this).Commit(); }
base::Error Txn::Rollback() { return engineOf(*this).Rollback(); }
base::Error Txn::Reset(IsolationLevel level) { return engineOf(*this).Reset(level); }
IsolationLevel Txn::Isolation() const { return engineOf(*this).Isolation(); }

// ---- Begin, reset, end ----

void TxnEngine::init(IsolationLevel level) {
  isolation_ = level;
  const int lvl = effectiveLevel(level);
  // The ops hold views into the arena, so they go together with chunks_ below. Any earlier
  // snapshot registration must already be released, since registered_ is simply overwritten; Reset
  // ensures this by accepting only finished transactions.
  writes_.clear();
  reads_.clear();
  hasReads_ = lvl == Serializable;
  savepoints_.clear();
  chunks_.clear();
  chunkCap_ = 0;
  chunkUsed_ = 0;
  done_ = false;
  registered_ = false;
  readSeq_ = db_->seqs_.visible();
  if (lvl >= RepeatableRead) {
    // Pinned and registered in one step, so that no compaction floor
    // computed in between can drop versions this transaction reads.
    readSeq_ = db_->snaps_.pinAndAcquire();
    registered_ = true;
  }
}

TxnEngine::TxnEngine(DBEngine* db) : db_(db) {}

TxnEngine::~TxnEngine() {
  // A transaction dropped without Commit or Rollback still gives back its snapshot, which would
  // otherwise stay registered.
  if (!done_) finish();
}

void TxnEngine::finish() {
  done_ = true;
  // The flag makes the release happen once per registration, and skips it for levels that never
  // pinned a sequence.
  if (registered_) {
    registered_ = false;
    db_->snaps_.releaseSnapshot(readSeq_);
  }
}

base::Error TxnEngine::Rollback() {
  if (done_) return ErrTxnFinished;
  // Dropped: an iterator made afterwards must not show writes that never
  // happened.
  writes_.clear();
  finish();
  return {};
}

base::Error TxnEngine::Reset(IsolationLevel level) {
  // A transaction still in progress is refused, because init would discard its writes and lose
  // track of its registered snapshot.
  if (!done_) return ErrBusy;
  if (db_->isClosing()) return ErrClosed;
  init(level);
  return {};
}

base::Result<std::unique_ptr<Txn>> DBEngine::Begin() { return BeginWithIsolation(SnapshotIsolation); }

base::Result<std::unique_ptr<Txn>> DBEngine::BeginWithIsolation(IsolationLevel level) {
  if (isClosing()) return base::Err(ErrClosed);
  auto t = std::make_unique<TxnEngine>(this);
  // The constructor only stores the database pointer; the read sequence and the snapshot are taken
  // here.
  t->init(level);
  return std::unique_ptr<Txn>(std::move(t));
}

// ---- Writes ----

std::string_view TxnEngine::dup(std::string_view b) {
  if (b.empty()) return {};
  if (chunks_.empty() || chunkCap_ - chunkUsed_ < b.size()) {
    // Chunks double from 512 bytes to 64 KiB. With 500 of 512 bytes used, a 20-byte key does not
    // fit in the 12 left, so a 1024-byte chunk is started and the 12 bytes stay unused. A
    // 100000-byte value gets a chunk of exactly that size, and the one after it is clamped back to
    // 65536.
    size_t cap = std::clamp(chunkCap_ * 2, kMinChunk, kMaxChunk);
    cap = std::max(cap, b.size());
    // Older chunks are never resized or moved: growing the vector moves only the owning pointers,
    // so views handed out earlier stay valid until init clears the arena.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(cap));
    chunkCap_ = cap;
    chunkUsed_ = 0;
  }
  char* p = chunks_.back().get() + chunkUsed_;
  std::copy(b.begin(), b.end(), p);
  chunkUsed_ += b.size();
  return {p, b.size()};
}

base::Error TxnEngine::checkWritable() const {
  if (done_) return ErrTxnFinished;
  if (db_->readOnly()) return ErrReadOnly;
  return {};
}

// A linear search by identity. The pointer returned refers into writes_ and is invalidated when
// another family is appended there.
TxnEngine::familyWrites* TxnEngine::writesOf(const ColumnFamilyEngine* cf) {
  for (familyWrites& w : writes_) {
    if (w.cf.get() == cf) return &w;
  }
  return nullptr;
}

base::Error TxnEngine::add(ColumnFamilyEngine* cf, std::string_view key, std::string_view value, int64_t ttl,
                     bool tombstone, bool singleDelete) {
  // All checks come before the first change, so a refused write leaves the write set as it was.
  RETURN_IF_ERROR(checkWritable());
  if (cf == nullptr) return nilFamily();
  RETURN_IF_ERROR(checkKeyValueSize(key.size(), value.size()));
  familyWrites* w = writesOf(cf);
  if (w == nullptr) {
    // The shared pointer from self() keeps the family object alive for as long as the transaction
    // has writes for it.
    writes_.push_back(familyWrites{cf->self(), {}});
    w = &writes_.back();
  }
  // Key and value are copied into the arena, so the caller may reuse its buffers after the call.
  // Repeated writes of a key are all kept, in order; readers pick the last one.
  w->ops.push_back(writeOp{dup(key), dup(value), ttl, tombstone, singleDelete});
  return {};
}

base::Error TxnEngine::Put(ColumnFamilyEngine* cf, std::string_view key, std::string_view value, base::Duration ttl) {
  // The lifetime becomes an absolute time when the write is made, not when it commits: at wall
  // time 1000 a ttl of 500 gives 1500. Zero or negative means no expiry.
  const int64_t expiry = ttl > base::Duration::zero() ? db_->wallNanos() + ttl.count() : 0;
  return add(cf, key, value, expiry, false, false);
}

base::Error TxnEngine::Delete(ColumnFamilyEngine* cf, std::string_view key) { return add(cf, key, {}, 0, true, false); }

base::Error TxnEngine::SingleDelete(ColumnFamilyEngine* cf, std::string_view key) {
  return add(cf, key, {}, 0, true, true);
}

// ---- Reads ----

uint64_t TxnEngine::effectiveReadSeq() const {
  // Below RepeatableRead the floor is fetched anew on each call, so two reads in one transaction
  // may see different commits.
  return effectiveLevel(isolation_) >= RepeatableRead ? readSeq_ : db_->seqs_.readFloor();
}

base::Result<std::string> TxnEngine::Get(ColumnFamilyEngine* cf, std::string_view key) {
  return GetContext(base::Background(), cf, key);
}

base::Result<std::string> TxnEngine::GetContext(const base::Context& ctx, ColumnFamilyEngine* cf, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  if (done_) return base::Err(ErrTxnFinished);
  if (cf == nullptr) return base::Err(nilFamily());
  if (const familyWrites* w = writesOf(cf)) {
    // Newest first, so the last write of a key decides: after a Put and then a Delete of the same
    // key the tombstone is met first and the result is ErrNotFound, without asking the store. Keys
    // answered here are not added to the read set, as validation already covers them through the
    // write set.
    for (auto it = w->ops.rbegin(); it != w->ops.rend(); ++it) {
      if (it->key != key) continue;
      if (it->tombstone) return base::Err(ErrNotFound);
      return std::string(it->value);
    }
  }
  if (hasReads_) {
    auto it =
        std::find_if(reads_.begin(), reads_.end(), [cf](const familyReads& r) { return r.cf.get() == cf; });
    if (it == reads_.end()) {
      reads_.push_back(familyReads{cf->self(), {}});
      it = reads_.end() - 1;
    }
    // Recorded before the lookup, so a key that turns out to be absent is tracked too, and another
    // transaction creating it later counts as a conflict.
    it->keys.emplace(key);
  }
  std::string out;
  RETURN_IF_ERROR(cf->getIntoContext(ctx, key, effectiveReadSeq(), &out));
  return out;
}

std::unique_ptr<Iterator> TxnEngine::NewIterator(ColumnFamilyEngine& cf) {
  return NewIteratorOpts(cf, IteratorOptions{});
}

std::unique_ptr<Iterator> TxnEngine::NewIteratorOpts(ColumnFamilyEngine& cf, const IteratorOptions& opts) {
  // Taken once, so the iterator keeps a single view of committed data even at levels where each
  // point read fetches a new floor.
  const uint64_t r = effectiveReadSeq();
  std::shared_ptr<memtable::Memtable> overlay;
  if (const familyWrites* w = writesOf(&cf)) {
    // One sequence for every own write: a later write of a key replaces the
    // earlier one. The iterator shows the overlay whatever its sequence and
    // keeps reading committed data at r, so a commit that takes r + 1 while
    // the iterator runs neither shows through nor mixes with these entries.
    overlay = memtable::Memtable::NewOverlay(cf.memCmp_);
    for (const writeOp& op : w->ops)
      overlay->Put(op.key, op.value, r + 1, op.ttl, op.tombstone, op.singleDelete);
  }
  return newIteratorOpts(cf, r, std::move(overlay), opts);
}

// ---- Savepoints ----

const TxnEngine::savepoint* TxnEngine::findSavepoint(std::string_view name, size_t* index) const {
  // Searched from the newest, so when a name has been used twice the later savepoint is the one
  // found.
  for (size_t i = savepoints_.size(); i-- > 0;) {
    if (savepoints_[i].name == name) {
      *index = i;
      return &savepoints_[i];
    }
  }
  return nullptr;
}

base::Error TxnEngine::SetSavepoint(std::string_view name) {
  if (done_) return ErrTxnFinished;
  savepoint sp;
  sp.name = std::string(name);
  sp.writeLens.reserve(writes_.size());
  // Ops are only ever appended between savepoints, so a length per family is enough to restore the
  // write set; no op is copied.
  for (const familyWrites& w : writes_) sp.writeLens.emplace_back(w.cf.get(), w.ops.size());
  sp.hasReads = hasReads_;
  if (hasReads_) sp.readSets = reads_;  // a deep copy: fresh sets
  savepoints_.push_back(std::move(sp));
  return {};
}

base::Error TxnEngine::RollbackToSavepoint(std::string_view name) {
  if (done_) return ErrTxnFinished;
  size_t i = 0;
  const savepoint* sp = findSavepoint(name, &i);
  if (sp == nullptr) return base::Errorf("%w: unknown savepoint %q", ErrInvalidArguments, name);
  std::vector<familyWrites> kept;
  kept.reserve(writes_.size());
  for (familyWrites& w : writes_) {
    // Stays 0 for a family missing from the savepoint. For example, if family A had 2 ops at the
    // savepoint and now has 5, and B was first written afterwards, A is cut back to 2 and B is
    // dropped.
    size_t n = 0;
    for (const auto& [cf, len] : sp->writeLens) {
      if (cf == w.cf.get()) {
        n = len;
        break;
      }
    }
    if (n == 0) continue;  // the family's writes all came later
    if (n < w.ops.size()) w.ops.resize(n);
    kept.push_back(std::move(w));
  }
  writes_ = std::move(kept);
  if (hasReads_) reads_ = sp->readSets;  // the savepoint keeps its own copy
  // The named savepoint survives and can be rolled back to again. Later ones go, because their
  // recorded lengths count ops that were just removed.
  savepoints_.resize(i + 1);
  return {};
}

base::Error TxnEngine::ReleaseSavepoint(std::string_view name) {
  if (done_) return ErrTxnFinished;
  size_t i = 0;
  if (findSavepoint(name, &i) == nullptr) {
    return base::Errorf("%w: unknown savepoint %q", ErrInvalidArguments, name);
  }
  // Removes the named savepoint and those set after it; the writes themselves stay.
  savepoints_.resize(i);
  return {};
}

// ---- Commit ----

std::vector<uint8_t> TxnEngine::conflictStripes() const {
  std::bitset<256> marked;
  auto mark = [&](uint32_t nameHash, std::string_view key) {
    // The family name's hash seeds the key's hash, so the same key in two families usually gets
    // different stripes. The low 8 bits choose one of 256: a hash of 0x1234 gives stripe 52.
    // Unrelated keys that share a stripe merely wait for each other, since validation compares
    // exact keys.
    marked.set(base::Fnv1a32(key, nameHash) & 0xff);
  };
  for (const familyWrites& w : writes_) {
    const uint32_t h = base::Fnv1a32(w.cf->cfName());
    for (const writeOp& op : w.ops) mark(h, op.key);
  }
  if (hasReads_) {
    for (const familyReads& r : reads_) {
      const uint32_t h = base::Fnv1a32(r.cf->cfName());
      for (const std::string& k : r.keys) mark(h, k);
    }
  }
  std::vector<uint8_t> out;
  // The bitset removes duplicates, which matters because a std::mutex must not be locked twice by
  // one thread. The ascending scan gives all commits the same locking order, so two of them cannot
  // deadlock on each other's stripes.
  for (size_t i = 0; i < marked.size(); ++i) {
    if (marked.test(i)) out.push_back(static_cast<uint8_t>(i));
  }
  return out;
}

namespace {

// The conflict check's visitor: the highest sequence of any version.
class latestVersion final : public probeVisitor {
 public:
  uint64_t best() const override { return seq_; }
  void offer(probeHit&& hit) override { seq_ = std::max(seq_, hit.seq); }

 private:
  uint64_t seq_ = 0;
};

}  // namespace

base::Result<uint64_t> TxnEngine::latestSeq(DBEngine* db, ColumnFamilyEngine* cf, std::string_view key) {
  latestVersion vis;
  // The shared memtables first, as a point read takes them.
  if (db->unified_) {
    // The bound is the maximum sequence rather than the transaction's own, because the versions
    // sought are precisely those newer than its snapshot.
    const unifiedHit uh = db->unified_->lookup(cf->unifiedID(), key, UINT64_MAX, db->nowNanos());
    if (uh.l.Found) vis.offer(probeHit{uh.l.Seq, uh.l.Deleted, false, uh.l.Value, nullptr});
  }
  viewRef v = cf->currentView();
  if (!v) return base::Err(ErrClosed);
  probeCounts counts;
  RETURN_IF_ERROR(probePoint(db->objectCtx_, *v.get(), orderOf(*cf), key, format::BloomHash(key), UINT64_MAX,
                             db->nowNanos(), vis, &counts));
  return vis.best();
}

// Runs with the stripes held. A conflict is a version strictly above readSeq_: with readSeq_ at
// 10, a version at 10 was visible to the transaction and passes, while one at 11 fails the commit.
// A lookup error also fails it.
base::Error TxnEngine::validateLocked() {
  for (const familyWrites& w : writes_) {
    for (const writeOp& op : w.ops) {
      ASSIGN_OR_RETURN(uint64_t s, latestSeq(db_, w.cf.get(), op.key));
      if (s > readSeq_) return ErrTxnConflict;
    }
  }
  if (!hasReads_) return {};
  for (const familyReads& r : reads_) {
    // Keys the transaction also wrote were checked in the loop above, so they are skipped here to
    // save a second lookup.
    std::unordered_set<std::string_view> written;
    if (const familyWrites* w = writesOf(r.cf.get())) {
      for (const writeOp& op : w->ops) written.insert(op.key);
    }
    for (const std::string& k : r.keys) {
      if (written.contains(k)) continue;
      ASSIGN_OR_RETURN(uint64_t s, latestSeq(db_, r.cf.get(), k));
      if (s > readSeq_) return ErrTxnConflict;
    }
  }
  return {};
}

base::Error TxnEngine::applyLocked(uint64_t* seq) {
  // The records of every family, back to back in one buffer the
  // transaction keeps for its next commit.
  size_t n = 0;
  for (const familyWrites& w : writes_) n += w.ops.size();
  recs_.clear();
  recs_.reserve(n);
  for (const familyWrites& w : writes_) {
    for (const writeOp& op : w.ops) {
      // The sequence is left at 0 because it is not known yet; it is reserved during the commit
      // itself. Key and value are still views into the arena.
      recs_.push_back(wal::Record{op.key, op.value, 0, op.ttl, op.tombstone, op.singleDelete});
    }
  }
  // The spans are taken only after recs_ is complete, since growth would move the records.
  // Families with 3 and 2 ops get the ranges starting at 0 and 3.
  std::vector<commitPart> parts(writes_.size());
  size_t off = 0;
  for (size_t i = 0; i < writes_.size(); ++i) {
    parts[i].cf = writes_[i].cf.get();
    parts[i].recs = std::span<wal::Record>(recs_).subspan(off, writes_[i].ops.size());
    off += writes_[i].ops.size();
  }
  base::Result<uint64_t> r = db_->commitRecords(parts);
  recs_.clear();  // drops the views into the arena
  if (!r) return r.error();
  *seq = *r;
  return {};
}

void TxnEngine::fireCommitHooks(uint64_t seq) const {
  std::vector<CommitOp> ops;
  for (const familyWrites& w : writes_) {
    // Holding the shared pointer keeps the function alive through the call, even if SetCommitHook
    // replaces it meanwhile. The acquire pairs with the release store there.
    std::shared_ptr<const CommitHookFunc> hook = w.cf->commitHook_.load(std::memory_order_acquire);
    if (!hook || !*hook) continue;
    // The list is reused from one family to the next, and each hook gets only its own family's
    // ops, in write order.
    ops.clear();
    ops.reserve(w.ops.size());
    for (const writeOp& op : w.ops) ops.push_back(CommitOp{op.key, op.value, op.tombstone, op.ttl});
    // The commit is published: a failing hook cannot undo it.
    try {
      (*hook)(seq, ops);
    } catch (...) {
    }
  }
}

base::Error TxnEngine::Commit() {
  if (done_) return ErrTxnFinished;
  // However Commit returns, the transaction ends finished, after the
  // stripes below are released.
  struct finisher {
    TxnEngine* t;
    bool committed = false;
    ~finisher() {
      // The writes of a failed commit never happened: iterators made
      // afterwards do not show them.
      if (!committed) t->writes_.clear();
      t->finish();
    }
  } fin{this};
  // Nothing to write means nothing to validate: a read-only transaction succeeds at any level, and
  // the finisher still releases its snapshot.
  if (writes_.empty()) return {};
  RETURN_IF_ERROR(db_->poison_.Check());
  // Done before any stripe is locked, so time spent here does not hold up other commits on those
  // stripes.
  for (const familyWrites& w : writes_) RETURN_IF_ERROR(w.cf->pace());

  struct stripeLocks {
    // Lists only mutexes already locked, so every exit, including a conflict, unlocks exactly
    // those.
    std::vector<std::mutex*> held;
    ~stripeLocks() {
      for (std::mutex* m : held) m->unlock();
    }
  } stripes;
  if (effectiveLevel(isolation_) >= SnapshotIsolation) {
    const std::vector<uint8_t> ids = conflictStripes();
    // Reserved up front so that push_back cannot fail on allocation between locking a mutex and
    // recording it.
    stripes.held.reserve(ids.size());
    for (uint8_t i : ids) {
      db_->commitStripes_[i].lock();
      stripes.held.push_back(&db_->commitStripes_[i]);
    }
    // The stripes stay held from this check until the batch is applied. Otherwise two transactions
    // writing the same key could both pass validation and both commit.
    RETURN_IF_ERROR(validateLocked());
  }
  uint64_t seq = 0;
  RETURN_IF_ERROR(applyLocked(&seq));
  // Set only once the batch is in. From here the finisher keeps writes_, so iterators made after a
  // successful commit still overlay them.
  fin.committed = true;
  // Hooks run on the committing thread while the stripes are still held, so a slow hook delays
  // other commits that need them.
  fireCommitHooks(seq);
  return {};
}

// ---- Commit hooks ----

void ColumnFamilyEngine::SetCommitHook(CommitHookFunc fn) {
  std::shared_ptr<const CommitHookFunc> h;
  // An empty function stores a null pointer, which removes the hook. A commit that already loaded
  // the previous one goes on using it.
  if (fn) h = std::make_shared<const CommitHookFunc>(std::move(fn));
  commitHook_.store(std::move(h), std::memory_order_release);
}

// ---- One-operation shortcuts of the database ----

base::Error DBEngine::commitOne(ColumnFamily* face, std::string_view key, std::string_view value, int64_t ttl,
                                bool tombstone) {
  // The same checks, in the same order, as Begin, the write and Commit of a
  // ReadCommitted transaction (which takes no snapshot and no stripe).
  if (isClosing()) return ErrClosed;
  if (readOnly()) return ErrReadOnly;
  if (face == nullptr) return nilFamily();
  RETURN_IF_ERROR(checkKeyValueSize(key.size(), value.size()));
  ColumnFamilyEngine* cf = engineOf(face);
  RETURN_IF_ERROR(poison_.Check());
  RETURN_IF_ERROR(cf->pace());
  // The record refers directly to the caller's key and value without an arena copy, so both must
  // stay valid until the call returns, hook included.
  wal::Record rec{key, value, 0, ttl, tombstone, false};
  commitPart part;
  part.cf = cf;
  part.recs = std::span<wal::Record>(&rec, 1);
  ASSIGN_OR_RETURN(uint64_t seq, commitRecords(std::span<commitPart>(&part, 1)));
  std::shared_ptr<const CommitHookFunc> hook = cf->commitHook_.load(std::memory_order_acquire);
  if (hook && *hook) {
    const CommitOp op{key, value, tombstone, ttl};
    // The commit is published: a failing hook cannot undo it.
    try {
      (*hook)(seq, std::span<const CommitOp>(&op, 1));
    } catch (...) {
    }
  }
  return {};
}

base::Error DBEngine::Put(ColumnFamily* face, std::string_view key, std::string_view value, base::Duration ttl) {
  const int64_t expiry = ttl > base::Duration::zero() ? wallNanos() + ttl.count() : 0;
  return commitOne(face, key, value, expiry, false);
}

base::Error DBEngine::Delete(ColumnFamily* face, std::string_view key) { return commitOne(face, key, {}, 0, true); }

}  // namespace orbelkv
