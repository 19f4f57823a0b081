// Partitions of a column family's key space: prefix rules, or a derived
// scheme supplied by the application and registered by name in
// Options::PartitionFns. This file holds the policy types, their validation
// and the resolver that names a key's partition; binding them to a family's
// options lives with the options, the part operations built on them with the
// object-store mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbelkv {

// Keys that begin with Prefix belong to partition Name (an empty Prefix
// matches every key).
struct PartitionRule {
  std::string Prefix;
  std::string Name;
  friend bool operator==(const PartitionRule&, const PartitionRule&) = default;
};

// A derived partition scheme. Called concurrently from compaction and part
// operations, at times under a family lock: implementations must be
// thread-safe and must not call back into the database.
class PartitionFn {
 public:
  virtual ~PartitionFn() = default;
  // The length of the key's boundary prefix.
  virtual int64_t BoundaryLen(std::string_view key) const = 0;
  // The key's partition name.
  virtual std::string Name(std::string_view key) const = 0;
  // The name under which the scheme is registered and persisted.
  virtual std::string SchemeName() const = 0;
};

using PartitionFnPtr = std::shared_ptr<const PartitionFn>;

// One family's partition policy at one moment. With a scheme, rules is empty.
// boundary results may point into the resolver's rules: keep the resolver
// alive while using them.
struct partitionResolver {
  std::vector<PartitionRule> rules;
  PartitionFnPtr scheme;

  // Neither a scheme nor a rule.
  bool empty() const { return !scheme && rules.empty(); }
  // The scheme's name of the key, else the longest matching rule's name
  // (the first of equal lengths), else "".
  std::string nameOf(std::string_view key) const;
  // The scheme's boundary prefix of the key (its length clamped to
  // [0, key length]), else the longest matching rule's Prefix, else empty.
  std::string_view boundary(std::string_view key) const;
};

// The name of the longest rule whose prefix begins key, or "".
std::string partitionOf(const std::vector<PartitionRule>& rules, std::string_view key);

// Names become directory components ("detached/<name>"): refuses '/', '\\'
// and NUL with "%w: %s %q must not contain a path separator or NUL (it
// becomes a directory component)", and "." and ".." (which would name the
// directory itself or its parent) with "%w: %s %q must not be \".\" or
// \"..\" (it becomes a directory component)" (ErrInvalidArguments,
// description, name). The empty name (the default partition) passes.
base::Error validatePartitionName(std::string_view description, std::string_view name);

// Whether a table over [minKey, maxKey] lies wholly inside partition name:
// both keys resolve to name and share one boundary. Keys between them are
// not consulted.
bool partConfined(const partitionResolver& r, std::string_view name, std::string_view minKey,
                  std::string_view maxKey);

// One part of ListPartitions: its name, smallest key and tier ("" is the
// default tier).
struct PartitionInfo {
  std::string Partition;
  std::string MinKey;
  std::string Tier;
  friend bool operator==(const PartitionInfo&, const PartitionInfo&) = default;
};

// One part as the part mover and ListPartitions see it: the parts whose
// tables all lie on one tier.
struct partState {
  std::string name;
  std::string minKey;
  std::string tier;
  int64_t maxEntryTime = 0;  // Unix nanoseconds of the newest write; 0 unknown
};

// Every rule name must pass validatePartitionName and no two rules may share
// a prefix.
base::Error validatePartitionRules(const std::vector<PartitionRule>& rules);

// The scheme registered under name, or null.
PartitionFnPtr findPartitionScheme(const std::vector<PartitionFnPtr>& registry, std::string_view name);

// Options::PartitionFns: no absent entry, no empty or repeated scheme name.
base::Error validatePartitionRegistry(const std::vector<PartitionFnPtr>& registry);

}  // namespace orbelkv
