// The internal commit path: a batch of writes to any number of families,
// applied under one sequence number. Applying reserves the sequence, admits
// the write per family (pacing, stall, rotation), appends each family's
// records as one batch to its log, inserts them into the memtable the
// admission captured, installs the commit and publishes the sequence. The
// transaction layer builds on it; it checks no conflicts and keeps no
// read set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbelkv/columnfamily.h"
#include "orbelkv/internal/wal/wal.h"

namespace orbelkv {

class ColumnFamily;

class writeBatch {
 public:
  writeBatch() = default;
  writeBatch(const writeBatch&) = delete;
  writeBatch& operator=(const writeBatch&) = delete;

  // The bytes are copied. ttl is an absolute expiry in Unix nanoseconds (0:
  // never).
  void Put(ColumnFamily* cf, std::string_view key, std::string_view value, int64_t ttl = 0);
  void Delete(ColumnFamily* cf, std::string_view key);
  void SingleDelete(ColumnFamily* cf, std::string_view key);

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Empties the batch, keeping its buffers for reuse.
  void Clear();

 private:
  friend class DB;
  struct op {
    size_t keyOff, keyLen, valOff, valLen;
    int64_t ttl;
    bool tombstone, singleDelete;
  };
  struct family {
    ColumnFamily* cf = nullptr;
    std::vector<op> ops;
    std::vector<wal::Record> recs;  // built at apply time
  };

  void add(ColumnFamily* cf, std::string_view key, std::string_view value, int64_t ttl, bool tombstone,
           bool singleDelete);
  family& familyOf(ColumnFamily* cf);
  // Fills every family's recs with views into data_ and sequence seq.
  void buildRecords(uint64_t seq);

  std::string data_;              // every key and value, back to back
  std::vector<family> families_;  // in first-use order; unused ones kept for reuse
  size_t used_ = 0;               // families_[0, used_) are in the batch
  size_t count_ = 0;
};

}  // namespace orbelkv
