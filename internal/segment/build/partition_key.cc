/*
 * Orders partition keys by field id and then prefix bytes, formats a key as text, and builds the
 * error for a key lacking a field or term.
 */
#include "internal/segment/build/partition_key.h"

#include <algorithm>

#include "base/format.h"
#include "internal/segment/errors.h"

namespace quorvantis::segment {

std::string partitionKey::String() const {
  const std::string_view prefix(reinterpret_cast<const char*>(Prefix.data()), PrefixLen);
  return base::Sprintf("f%d/%x", FieldID, prefix);
}

// Does no validation itself: any nonzero field id yields the missing-term message.
base::Error partitionKeyError(uint32_t fieldID) {
  if (fieldID == 0) return base::Errorf("%w: partition key requires a field id", ErrCorruptBuildRecord);
  return base::Errorf("%w: partition key requires a term", ErrCorruptBuildRecord);
}

int comparePartitionKeys(const partitionKey& a, const partitionKey& b) {
  if (a.FieldID != b.FieldID) return a.FieldID < b.FieldID ? -1 : 1;
  const size_t n = std::min(a.PrefixLen, b.PrefixLen);
  for (size_t i = 0; i < n; ++i) {
    if (a.Prefix[i] != b.Prefix[i]) return a.Prefix[i] < b.Prefix[i] ? -1 : 1;
  }
  // All shared bytes match, so the shorter prefix sorts first: "ab" before "abc".
  if (a.PrefixLen != b.PrefixLen) return a.PrefixLen < b.PrefixLen ? -1 : 1;
  return 0;
}

}  // namespace quorvantis::segment
