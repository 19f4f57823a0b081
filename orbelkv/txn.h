// Transactions: the write path of the database and its consistent read
// handle. A transaction buffers puts and deletes for any number of column
// families, reads through its own buffered writes, offers savepoints, and on
// Commit validates itself according to its isolation level, takes one
// sequence number for all its writes, appends them to each family's log,
// inserts them into the memtables, publishes the sequence and calls the
// families' commit hooks. DB::Put and DB::Delete are one-operation
// transactions at ReadCommitted.
//
// Isolation levels (0 and levels above 4 behave as 1 and 3):
//   ReadCommitted      reads at the database's read floor of each call
//   RepeatableRead     reads at the sequence pinned (and registered) at begin
//   SnapshotIsolation  as RepeatableRead; a commit fails with ErrTxnConflict
//                      when a written key has a version newer than the pin
//   Serializable       as SnapshotIsolation, also for every key read by Get
//
// Crashes: each family's log is appended and replayed on its own, so a
// transaction across families is atomic in memory but not across a crash:
// a crash during its commit can leave it in some families only. The
// unified log layout (one log for every family) is the layout for atomic
// multi-family commits. With sync none or interval, each family loses its
// own unsynced tail, so families can come back at different points.
//
// Locking: a Txn has no lock of its own and is used by one thread at a time.
// A commit at SnapshotIsolation and above takes its conflict stripes
// (DB::commitStripes_) in ascending order before any family lock and keeps
// them until its sequence is published and its hooks have run; pacing runs
// before the stripes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orbelkv/options.h"

namespace orbelkv {

class ColumnFamily;
class DB;
namespace format {
struct Record;
}
class Iterator;
struct IteratorOptions;

// The largest key or value length a write accepts.
inline constexpr uint64_t kMaxKeyValueSize = 0xFFFFFFFFull;

// ErrSizeLimit wrapped with the offending length when a key or value is
// 2^32 bytes or longer (the key is tested first).
base::Error checkKeyValueSize(uint64_t keyLen, uint64_t valueLen);

class Txn {
 public:
  // A transaction dropped while active rolls back, so that its snapshot
  // registration never outlives it. A transaction does not outlive its
  // database.
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // Buffers a put. A positive ttl sets the expiry now + ttl (wall clock);
  // zero or negative means none. Key and value are copied.
  base::Error Put(ColumnFamily* cf, std::string_view key, std::string_view value,
                  base::Duration ttl = base::Duration::zero());
  base::Error Delete(ColumnFamily* cf, std::string_view key);
  base::Error SingleDelete(ColumnFamily* cf, std::string_view key);

  // The newest value of key: the transaction's own last write of it decides
  // (a delete answers ErrNotFound); otherwise the family's point read at the
  // transaction's read sequence. At Serializable the key joins the read set.
  base::Result<std::string> Get(ColumnFamily* cf, std::string_view key);
  base::Result<std::string> GetContext(const base::Context& ctx, ColumnFamily* cf, std::string_view key);

  // An unpositioned iterator over cf at the transaction's read sequence
  // that shows the transaction's own writes over the committed data (its
  // deletes hide committed keys). Keys it reaches do not join the read set.
  // Allowed after the transaction finished, at its old read sequence.
  std::unique_ptr<Iterator> NewIterator(ColumnFamily& cf);
  std::unique_ptr<Iterator> NewIteratorOpts(ColumnFamily& cf, const IteratorOptions& opts);

  // Savepoints, found by name from the newest backwards.
  base::Error SetSavepoint(std::string_view name);
  base::Error RollbackToSavepoint(std::string_view name);
  base::Error ReleaseSavepoint(std::string_view name);

  base::Error Commit();
  base::Error Rollback();
  // Reuses a finished transaction at the given level.
  base::Error Reset(IsolationLevel level);

  IsolationLevel Isolation() const { return isolation_; }

  // ---- Internal to the store package. ----

  explicit Txn(DB* db);
  // (Re)initialises every field for the level: the read sequence, an empty
  // write set, a read set at Serializable, the snapshot registration at
  // RepeatableRead and above. The database is not closing.
  void init(IsolationLevel level);
  // The highest sequence of any version of key in cf (tombstones and
  // expired versions included), or 0. A table that cannot be read fails
  // the lookup: a missed version could let a conflicting commit through.
  static base::Result<uint64_t> latestSeq(DB* db, ColumnFamily* cf, std::string_view key);

  struct writeOp {
    std::string_view key;
    std::string_view value;
    int64_t ttl = 0;  // absolute expiry, Unix nanoseconds; 0 = never
    bool tombstone = false;
    bool singleDelete = false;
  };
  struct familyWrites {
    std::shared_ptr<ColumnFamily> cf;
    std::vector<writeOp> ops;
  };
  using keySet = std::unordered_set<std::string>;
  struct familyReads {
    std::shared_ptr<ColumnFamily> cf;
    keySet keys;
  };
  struct savepoint {
    std::string name;
    std::vector<std::pair<ColumnFamily*, size_t>> writeLens;
    bool hasReads = false;
    std::vector<familyReads> readSets;
  };

  // The conflict stripes of the write set (and, at Serializable, the read
  // set), ascending, each once.
  std::vector<uint8_t> conflictStripes() const;

  const std::vector<familyWrites>& writes() const { return writes_; }
  uint64_t readSeq() const { return readSeq_; }
  bool done() const { return done_; }

 private:
  base::Error checkWritable() const;
  base::Error add(ColumnFamily* cf, std::string_view key, std::string_view value, int64_t ttl, bool tombstone,
                  bool singleDelete);
  familyWrites* writesOf(const ColumnFamily* cf);
  // The read sequence of a point read or iterator: readSeq_ at
  // RepeatableRead and above, the read floor otherwise.
  uint64_t effectiveReadSeq() const;
  // Copies b into the arena; empty input gives an empty view.
  std::string_view dup(std::string_view b);
  base::Error validateLocked();
  base::Error applyLocked(uint64_t* seq);
  void fireCommitHooks(uint64_t seq) const;
  // Ends the transaction: done, and the snapshot registration released.
  void finish();
  const savepoint* findSavepoint(std::string_view name, size_t* index) const;

  DB* const db_;
  IsolationLevel isolation_ = SnapshotIsolation;
  uint64_t readSeq_ = 0;
  std::vector<familyWrites> writes_;  // in first-write order
  bool hasReads_ = false;             // Serializable only
  std::vector<familyReads> reads_;
  bool done_ = false;
  bool registered_ = false;
  std::vector<savepoint> savepoints_;  // newest last

  // The log records of a commit; kept for the next one.
  std::vector<format::Record> recs_;

  // Arena chunks: earlier copies keep referring to the older chunks.
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunkCap_ = 0;
  size_t chunkUsed_ = 0;
};

}  // namespace orbelkv
