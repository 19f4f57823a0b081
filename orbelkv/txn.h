// Transactions: the write path of the database and its consistent read
// handle. A transaction buffers puts and deletes for any number of column
// families, reads through its own buffered writes, offers savepoints, and on
// Commit validates itself according to its isolation level, takes one
// sequence number for all its writes, appends them to each family's log
// (in the unified layout, to the one shared log as one batch), inserts them
// into the memtables, publishes the sequence and calls the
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
// A commit at SnapshotIsolation and above takes its conflict stripes (the
// database's commitStripes_) in ascending order before any family lock and
// keeps them until its sequence is published and its hooks have run; pacing runs
// before the stripes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "orbelkv/options.h"

namespace orbelkv {

class ColumnFamily;
class DB;
class Iterator;
struct IteratorOptions;

// The public face of a transaction; its state and commit live in the
// engine (orbelkv/engine/txn_engine.h), the only type derived from it.
class Txn {
 public:
  // A transaction dropped while active rolls back, so that its snapshot
  // registration never outlives it. A transaction does not outlive its
  // database.
  virtual ~Txn();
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

  IsolationLevel Isolation() const;

 protected:
  Txn() = default;
};

}  // namespace orbelkv
