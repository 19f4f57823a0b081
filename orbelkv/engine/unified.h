// The unified layout (Options.UnifiedMemtable): every column family of the
// database shares one memtable and one write-ahead log, so a commit that
// touches several families is one log append and comes back after a crash
// whole or not at all. Families keep their own tables and levels; the
// unified flush (unified_flush.cc) splits a frozen shared memtable into one
// level-0 table per family. Reads of a family look at the shared memtables
// before the family's own layers.
//
// Keys: every record of the shared log and every entry of the shared
// memtable carries the unified key, the family id (cfID of its name) as 8
// bytes big-endian followed by the user key. Big-endian ids keep each
// family's entries together in the memtable's bytewise order.
//
// Log files: generation N is the unified log file N (filename.h) in the
// database directory.
// A rotation freezes the active memtable with the files that hold its
// records and starts the next generation; once the frozen memtable's
// tables are in a durable manifest, its files are deleted.
//
// Locks: rotMu_ before mu_. mu_ is never held across a log append, a
// memtable insert or a commit's guard; readers take the published list of
// memtables without it and read them without locks. mu_ is a leaf in
// the store's order (a family's lock may be held when it is taken); rotMu_
// is taken under no lock of the database or of a family (a committing
// transaction may hold its conflict stripes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "orbelkv/internal/memtable/memtable.h"
#include "orbelkv/internal/wal/wal.h"

namespace orbelkv {

class DBEngine;
struct commitPart;

inline constexpr size_t kUnifiedIDLen = 8;

// Appends id (big-endian) and userKey to *dst.
void appendPrefixedKey(std::string* dst, uint64_t id, std::string_view userKey);
std::string prefixedKey(uint64_t id, std::string_view userKey);
// The family id of a unified key (at least 8 bytes long), and its user key.
uint64_t keyCFID(std::string_view unifiedKey);
inline std::string_view keyUserKey(std::string_view unifiedKey) { return unifiedKey.substr(kUnifiedIDLen); }

// The path of a unified log generation in the database directory dir.
std::string unifiedWALPath(const std::string& dir, uint64_t gen);
// The generations present in dir, ascending: the unified log names
// (filename.h) whose generation is an unsigned decimal 64-bit number; other
// names are ignored.
base::Result<std::vector<uint64_t>> unifiedWALGens(const std::string& dir);

// An empty shared memtable: bytewise order, skip lists of height 12 and
// probability 0.25, hash filter on.
std::shared_ptr<memtable::Memtable> newUnifiedMemtable();

// A frozen shared memtable and the log files that hold its records.
struct unifiedImm {
  std::shared_ptr<memtable::Memtable> mem;
  std::vector<std::string> walPaths;
};

class unifiedStore;

struct unifiedFlushJob {
  unifiedStore* store = nullptr;
  std::shared_ptr<unifiedImm> imm;
};

// A point read's answer from the shared memtables. Value aliases holder's
// bytes: keep the hit while the value is used.
struct unifiedHit {
  memtable::Lookup l;
  std::shared_ptr<memtable::Memtable> holder;
};

// One family's entries copied out of the shared memtables into a private
// memtable in the family's order (one more memtable layer of an iterator),
// with the shared memtables it was taken from: the iterator holds them
// while it lives, as a family's read view holds its own memtables.
struct unifiedSlice {
  std::shared_ptr<memtable::Memtable> mem;  // null when nothing matched
  std::vector<std::shared_ptr<memtable::Memtable>> sources;
};

class unifiedStore {
 public:
  // Checked at admission, after the writer is counted and before the log
  // append: a commit to a family being dropped is refused there.
  using guardFn = std::function<base::Error()>;

  // Makes the store of db and recovers it: replays every log generation
  // into the active memtable (ascending), raises the database's sequences
  // to the highest replayed one and, unless the database is read-only,
  // opens the next generation.
  static base::Result<std::unique_ptr<unifiedStore>> open(DBEngine* db);

  ~unifiedStore();
  unifiedStore(const unifiedStore&) = delete;
  unifiedStore& operator=(const unifiedStore&) = delete;

  // Admits, logs and applies one commit whose records carry unified keys
  // and their sequence. An empty list succeeds at once. Waits while a
  // rotation swaps the memtable or while the frozen memtables reach the
  // stall threshold (not while the database closes); a flush failure or
  // the tripped latch ends the wait with that error. ErrClosed after close;
  // "the unified WAL is not open" (wrapping ErrClosed) without a log. The
  // log append comes before the memtable insert: a commit visible in the
  // memtable is in the log.
  base::Error applyGuarded(std::span<const wal::Record> recs, const guardFn& guard);

  // The commit engine's unified path: admits the commit (guard: no written
  // family is retiring), then reserves one sequence for every record,
  // builds the unified records, appends them as one batch, inserts them,
  // publishes the sequence and counts each family's bytes. The sequence is
  // reserved only after admission: a commit stalled on a full frozen list
  // holds back no other commit's visibility.
  base::Result<uint64_t> commit(std::span<commitPart> parts);

  // Freezes the active memtable (when not empty and, unless forced, at
  // least the rotation size), starts the next log generation and queues the
  // frozen memtable for the unified flush. Never on a read-only database.
  void rotate(bool force);
  // Flush outcomes, from the unified flush: a flushed memtable leaves the
  // frozen list and its log files are deleted; a failure is kept for
  // stalled writers and flushAllAndWait until a later flush succeeds.
  void noteFlushed(const std::shared_ptr<unifiedImm>& imm);
  void noteFlushFailed(base::Error err);
  // Freezes the active memtable and waits until nothing is frozen (and the
  // flushed memtables' log files are deleted).
  base::Error flushAllAndWait();
  // Fsyncs the active log.
  base::Error sync();
  // A read-only start becoming writable: opens the next log generation.
  base::Error promote();
  // Wakes every waiter (the latch tripped, or the database closes).
  void wake();
  // Closes the log; later commits get ErrClosed. A second call succeeds.
  base::Error close();

  // The active memtable and the frozen ones (oldest first), as one
  // immutable list replaced at every change: readers take it without the
  // store's lock and without copying.
  struct sourceList {
    std::shared_ptr<memtable::Memtable> mem;
    std::vector<std::shared_ptr<unifiedImm>> imm;
  };
  std::shared_ptr<const sourceList> readSources() const;
  // The newest version of the family's key at or below seqBound: active
  // memtable first, then frozen ones newest first; the highest sequence
  // wins, the earlier source on a tie. May be a deletion.
  unifiedHit lookup(uint64_t id, std::string_view key, uint64_t seqBound, int64_t now) const;
  // Every version of the family's keys from low (inclusive) up to high
  // (inclusive; none: to the family's end), selected in byte order, in a
  // private memtable ordered by cmp (empty: bytewise).
  unifiedSlice materializeCF(uint64_t id, const memtable::Comparator& cmp, std::string_view low,
                             std::optional<std::string_view> high) const;
  // Bytes and entries of the active and frozen memtables.
  std::pair<int64_t, uint64_t> unflushedSize() const;
  // The lowest sequence in the active and frozen memtables (UINT64_MAX when
  // none): compaction drops no deletion or filtered entry at or above it,
  // since an older version of its key may wait here.
  uint64_t minSeq() const;

  // The unified flush's queue.
  base::Queue<unifiedFlushJob>& flushQueue() { return flushCh_; }
  // The number of log appends made (one per commit), for tests and figures.
  uint64_t appends() const { return appends_.load(std::memory_order_relaxed); }
  // The active generation and the files holding the active memtable's
  // records.
  std::pair<uint64_t, std::vector<std::string>> logState() const;

  // Test seam, set before the store is shared between threads; empty in
  // normal use: called before a commit waits in admission (rotation or
  // stall), with the store's lock held.
  std::function<void()> admissionWait;

 private:
  explicit unifiedStore(DBEngine* db);

  // An admitted commit: the memtable and log taken at admission; gives the
  // writer slot back when it ends.
  struct admission {
    unifiedStore* s = nullptr;
    std::shared_ptr<memtable::Memtable> mem;
    std::shared_ptr<wal::WAL> wal;
    ~admission() {
      if (s != nullptr) s->releaseWriter();
    }
  };
  base::Error admit(admission* a, const guardFn& guard);
  // Appends and inserts an admitted commit; rotates a full memtable after
  // the writer slot is given back.
  base::Error appendAndApply(admission* a, std::span<const wal::Record> recs);
  void releaseWriter();
  void publishSourcesLocked() REQUIRES(mu_);
  base::Error recover();
  base::Result<std::shared_ptr<wal::WAL>> openWAL(uint64_t gen);
  void enqueueFlush(std::shared_ptr<unifiedImm> imm);
  int64_t writeBufferSize() const;
  int64_t stallThreshold() const;

  DBEngine* const db_;
  base::Mutex rotMu_ ACQUIRED_BEFORE(mu_);  // serialises rotations
  mutable base::Mutex mu_;
  std::condition_variable_any cond_;
  std::shared_ptr<memtable::Memtable> mem_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<unifiedImm>> imm_ GUARDED_BY(mu_);  // oldest first
  std::shared_ptr<wal::WAL> wal_ GUARDED_BY(mu_);  // null: no log
  uint64_t walGen_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> pendingWALs_ GUARDED_BY(mu_);
  int64_t activeWriters_ GUARDED_BY(mu_) = 0;
  bool rotating_ GUARDED_BY(mu_) = false;
  base::Error flushErr_ GUARDED_BY(mu_);
  // mem_ and imm_ as readers see them; replaced under mu_ by every change.
  // Its own lock (a leaf, taken under mu_ by the replacements) keeps
  // readers off mu_, which writers take twice per commit.
  mutable base::Mutex sourcesMu_ ACQUIRED_AFTER(mu_);
  std::shared_ptr<const sourceList> sources_ GUARDED_BY(sourcesMu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::Queue<unifiedFlushJob> flushCh_;
  std::atomic<uint64_t> appends_{0};
};

}  // namespace orbelkv
