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

#include "orbelkv/stats.h"

namespace orbelkv {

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
