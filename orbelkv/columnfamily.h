// A column family: one named LSM tree of a database, as its user sees it.
// The state and the store's own operations live in the engine
// (orbelkv/engine/columnfamily_engine.h), the only type derived from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "orbelkv/stats.h"

namespace orbelkv {

struct ColumnFamilyOptions;

// What a compaction filter decides for one entry: FilterRemove (1) removes
// it, every other value keeps it.
using FilterDecision = intptr_t;
inline constexpr FilterDecision FilterRemove = 1;
// Consulted by compactions for live values at or below the oldest snapshot;
// the key and value are valid during the call only.
using CompactionFilterFn = std::function<FilterDecision(std::string_view key, std::string_view value)>;

// One write of a commit as a commit hook sees it. The bytes belong to the
// committing transaction: a hook that keeps them past its call copies them.
// A single delete is reported as a tombstone.
struct CommitOp {
  std::string_view Key;
  std::string_view Value;
  bool Tombstone = false;
  int64_t TTL = 0;  // absolute expiry, Unix nanoseconds; 0 = never
};

// Called after a commit is published with its sequence and the family's
// writes in order. Whatever it throws is ignored.
using CommitHookFunc = std::function<void(uint64_t seq, std::span<const CommitOp> ops)>;

class ColumnFamily : public std::enable_shared_from_this<ColumnFamily> {
 public:
  virtual ~ColumnFamily();
  ColumnFamily(const ColumnFamily&) = delete;
  ColumnFamily& operator=(const ColumnFamily&) = delete;

  // The family's current name.
  std::string Name() const;

  // Replaces the family's commit hook; an empty fn removes it.
  void SetCommitHook(CommitHookFunc fn);

  // Installs the compaction filter (an empty fn removes it); compactions
  // that already started keep the one they loaded.
  void SetCompactionFilter(CompactionFilterFn fn);

  // Changes the family's tunable options while it runs (engine/tuning.cc).
  // WriteBufferSize, LevelSizeRatio, TargetFileSize, L1BaseBytes,
  // L1FileCountTrigger, L0StallThreshold, Soft/HardPendingCompactionBytes,
  // BloomFPR and SyncInterval change only when given above 0. Sync and
  // Compression always take the given value, 0 included: 0 is a real value
  // of both (SyncNone, CompressionNone), so passing options with only, say,
  // BloomFPR set also turns log sync and compression off. Every other field
  // is kept. A different comparator name, SkipListMaxLevel or
  // KlogValueThreshold (when not 0) is refused with ErrInvalidArguments.
  // Pacing limits apply at once, the rest where next read (a new Sync mode
  // at the next log rotation). With persist the manifest is written too;
  // its failure is returned with the new options already in force.
  base::Error UpdateConfig(const ColumnFamilyOptions& opts, bool persist);

  // Statistics. Stats describes one state of the levels and memtables.
  // ApproximateLen counts every table entry and memtable entry, versions and
  // tombstones included. RangeCost estimates the table entries and bytes
  // between the bounds (an absent bound is open; a present one includes keys
  // equal to it).
  CFStats Stats() const;
  uint64_t ApproximateLen() const;
  orbelkv::RangeCost RangeCost(std::optional<std::string_view> lower, std::optional<std::string_view> upper) const;
  bool IsFlushing() const;
  bool IsCompacting() const;

 protected:
  ColumnFamily() = default;
};

}  // namespace orbelkv
