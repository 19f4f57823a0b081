#include "internal/segment/build/partition_key.h"

#include <algorithm>

#include "base/format.h"
#include "internal/segment/errors.h"

namespace quorvantis::segment {

std::string partitionKey::String() const {
  const std::string_view prefix(reinterpret_cast<const char*>(Prefix.data()), PrefixLen);
  return base::Sprintf("f%d/%x", FieldID, prefix);
}

base::Result<partitionKey> partitionKeyFor(uint32_t fieldID, std::string_view term) {
  if (fieldID == 0) return base::Err(base::Errorf("%w: partition key requires a field id", ErrCorruptBuildRecord));
  if (term.empty()) return base::Err(base::Errorf("%w: partition key requires a term", ErrCorruptBuildRecord));
  partitionKey k;
  k.FieldID = fieldID;
  k.PrefixLen = term.size() >= 2 ? 2 : 1;
  k.Prefix[0] = static_cast<uint8_t>(term[0]);
  if (k.PrefixLen == 2) k.Prefix[1] = static_cast<uint8_t>(term[1]);
  return k;
}

int comparePartitionKeys(const partitionKey& a, const partitionKey& b) {
  if (a.FieldID != b.FieldID) return a.FieldID < b.FieldID ? -1 : 1;
  const size_t n = std::min(a.PrefixLen, b.PrefixLen);
  for (size_t i = 0; i < n; ++i) {
    if (a.Prefix[i] != b.Prefix[i]) return a.Prefix[i] < b.Prefix[i] ? -1 : 1;
  }
  if (a.PrefixLen != b.PrefixLen) return a.PrefixLen < b.PrefixLen ? -1 : 1;
  return 0;
}

}  // namespace quorvantis::segment
