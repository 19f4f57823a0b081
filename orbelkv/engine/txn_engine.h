// The engine of a transaction (the public face is orbelkv/txn.h): its
// write set, read set, savepoints and arena, the conflict check and the
// hand-over to the commit engine. Locking as txn.h describes.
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
#include "orbelkv/txn.h"

namespace orbelkv {

class ColumnFamily;
class ColumnFamilyEngine;
class DBEngine;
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

class TxnEngine final : public Txn {
 public:
  explicit TxnEngine(DBEngine* db);
  ~TxnEngine() override;

  // The operations of Txn (txn.h).
  base::Error Put(ColumnFamilyEngine* cf, std::string_view key, std::string_view value,
                  base::Duration ttl = base::Duration::zero());
  base::Error Delete(ColumnFamilyEngine* cf, std::string_view key);
  base::Error SingleDelete(ColumnFamilyEngine* cf, std::string_view key);
  base::Result<std::string> Get(ColumnFamilyEngine* cf, std::string_view key);
  base::Result<std::string> GetContext(const base::Context& ctx, ColumnFamilyEngine* cf, std::string_view key);
  std::unique_ptr<Iterator> NewIterator(ColumnFamilyEngine& cf);
  std::unique_ptr<Iterator> NewIteratorOpts(ColumnFamilyEngine& cf, const IteratorOptions& opts);
  base::Error SetSavepoint(std::string_view name);
  base::Error RollbackToSavepoint(std::string_view name);
  base::Error ReleaseSavepoint(std::string_view name);
  base::Error Commit();
  base::Error Rollback();
  base::Error Reset(IsolationLevel level);
  IsolationLevel Isolation() const { return isolation_; }

 private:
  friend class DBEngine;  // starts a transaction with init
  friend class seams;

  // (Re)initialises every field for the level: the read sequence, an empty
  // write set, a read set at Serializable, the snapshot registration at
  // RepeatableRead and above. The database is not closing.
  void init(IsolationLevel level);
  // The highest sequence of any version of key in cf (tombstones and
  // expired versions included), or 0. A table that cannot be read fails
  // the lookup: a missed version could let a conflicting commit through.
  static base::Result<uint64_t> latestSeq(DBEngine* db, ColumnFamilyEngine* cf, std::string_view key);

  struct writeOp {
    std::string_view key;
    std::string_view value;
    int64_t ttl = 0;  // absolute expiry, Unix nanoseconds; 0 = never
    bool tombstone = false;
    bool singleDelete = false;
  };
  struct familyWrites {
    std::shared_ptr<ColumnFamilyEngine> cf;
    std::vector<writeOp> ops;
  };
  using keySet = std::unordered_set<std::string>;
  struct familyReads {
    std::shared_ptr<ColumnFamilyEngine> cf;
    keySet keys;
  };
  struct savepoint {
    std::string name;
    std::vector<std::pair<ColumnFamilyEngine*, size_t>> writeLens;
    bool hasReads = false;
    std::vector<familyReads> readSets;
  };

  // The conflict stripes of the write set (and, at Serializable, the read
  // set), ascending, each once.
  std::vector<uint8_t> conflictStripes() const;

  base::Error checkWritable() const;
  base::Error add(ColumnFamilyEngine* cf, std::string_view key, std::string_view value, int64_t ttl, bool tombstone,
                  bool singleDelete);
  familyWrites* writesOf(const ColumnFamilyEngine* cf);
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

  DBEngine* const db_;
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

// The engine behind a transaction of this store.
inline TxnEngine& engineOf(Txn& t) { return static_cast<TxnEngine&>(t); }
inline const TxnEngine& engineOf(const Txn& t) { return static_cast<const TxnEngine&>(t); }

}  // namespace orbelkv
