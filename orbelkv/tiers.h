// Storage tiers as a user declares them: where a table's and a blob file's
// bytes may live. The default tier (the empty name, alias "ssd") is the
// family directory; further tiers are declared in Options::Tiers as local
// directories or object stores, and ColumnFamilyOptions::TierRules place
// parts on them by prefix and age. How the store finds, checks and sweeps
// tier files is the engine's (internal/tiers.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace orbelkv {

class ObjectStore;

// The reserved alias of the default tier; never declared in Options::Tiers.
inline constexpr std::string_view kDefaultTierAlias = "ssd";

// One declared tier. With a Store, files are objects under Root as a key
// prefix (Root may be empty); without, Root is an absolute local directory.
// A Shared tier is never deleted from nor swept.
struct TierDef {
  std::string Name;
  std::string Root;
  std::shared_ptr<ObjectStore> Store;
  bool Shared = false;
};

// Parts whose keys begin with Prefix belong on Tier ("ssd" = the default
// tier) once older than MinAge.
struct TierRule {
  std::string Prefix;
  std::string Tier;
  base::Duration MinAge{0};
  friend bool operator==(const TierRule&, const TierRule&) = default;
};

}  // namespace orbelkv
