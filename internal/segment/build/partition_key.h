// Partition keys of the build's external sort: a field ID and the first one
// or two bytes of the term. Emitting partition after partition in key order,
// each in term order, yields the global (field, term) order of term keys.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvantis::segment {

struct partitionKey {
  uint32_t FieldID = 0;
  std::array<uint8_t, 2> Prefix{};  // a one-byte term's byte is followed by 0
  uint8_t PrefixLen = 0;            // 1 or 2

  // "f%d/%x": f3/6162 for field 3 and terms beginning "ab", f1/61 for "a".
  std::string String() const;

  friend bool operator==(const partitionKey&, const partitionKey&) = default;
};

// The error of partitionKeyFor for field 0 or an empty term.
base::Error partitionKeyError(uint32_t fieldID);

// The key of a term of field fieldID; ErrCorruptBuildRecord for field 0 or
// an empty term. Inline: every add asks.
inline base::Result<partitionKey> partitionKeyFor(uint32_t fieldID, std::string_view term) {
  if (fieldID == 0 || term.empty()) return base::Err(partitionKeyError(fieldID));
  partitionKey k;
  k.FieldID = fieldID;
  k.PrefixLen = term.size() >= 2 ? 2 : 1;
  k.Prefix[0] = static_cast<uint8_t>(term[0]);
  if (k.PrefixLen == 2) k.Prefix[1] = static_cast<uint8_t>(term[1]);
  return k;
}

// Whether partitionKeyFor(fieldID, term) is key, without building it: the
// check every record written or read back passes.
inline bool inPartition(const partitionKey& key, uint32_t fieldID, std::string_view term) {
  if (fieldID == 0 || fieldID != key.FieldID || term.empty()) return false;
  if (term.size() < 2) return key.PrefixLen == 1 && static_cast<uint8_t>(term[0]) == key.Prefix[0];
  return key.PrefixLen == 2 && static_cast<uint8_t>(term[0]) == key.Prefix[0] &&
         static_cast<uint8_t>(term[1]) == key.Prefix[1];
}

// Field ID ascending, then the prefixes bytewise, the shorter first when one
// is a prefix of the other. Returns -1, 0 or 1.
int comparePartitionKeys(const partitionKey& a, const partitionKey& b);

struct partitionKeyHash {
  size_t operator()(const partitionKey& k) const {
    return std::hash<uint64_t>()((uint64_t{k.FieldID} << 24) | (uint64_t{k.Prefix[0]} << 16) |
                                 (uint64_t{k.Prefix[1]} << 8) | k.PrefixLen);
  }
};

}  // namespace quorvantis::segment
