/*
 * Packs a key and a value into one length-prefixed record and splits it again, accepting only
 * records whose stated lengths match their size exactly.
 */
#include "internal/segment/build/key_value_record.h"

#include <limits>

#include "internal/codec/bigendian.h"
#include "internal/segment/build/run_format.h"
#include "internal/segment/errors.h"

namespace quorvantis::segment {

base::Error encodeKeyValue(std::string* dst, std::string_view key, std::string_view value) {
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (key.empty() || key.size() > kMax32 || value.size() > kMax32) return ErrCorruptBuildRecord;
  // Summed in 64 bits, so two lengths near 2^32 cannot wrap. Key "ab" with value "xyz" gives 8 + 2
  // + 3 = 13.
  const uint64_t total = uint64_t{kKeyValueHeaderBytes} + key.size() + value.size();
  if (total > static_cast<uint64_t>(kMaxSpillRecordBytes)) return ErrSpillRecordTooLarge;
  char header[kKeyValueHeaderBytes];
  codec::StoreUint32BE(header, static_cast<uint32_t>(key.size()));
  codec::StoreUint32BE(header + 4, static_cast<uint32_t>(value.size()));
  dst->reserve(dst->size() + total);
  dst->append(header, sizeof header);
  dst->append(key);
  dst->append(value);
  return {};
}

base::Error decodeKeyValue(std::string_view record, std::string_view* key, std::string_view* value) {
  if (record.size() < kKeyValueHeaderBytes) return ErrCorruptBuildRecord;
  const uint64_t k = codec::LoadUint32BE(record.data());
  const uint64_t v = codec::LoadUint32BE(record.data() + 4);
  // Equality with the record's size keeps both substr calls within bounds; the outputs are set
  // only after it holds. An empty value passes.
  if (k == 0 || kKeyValueHeaderBytes + k + v != record.size()) return ErrCorruptBuildRecord;
  *key = record.substr(kKeyValueHeaderBytes, k);
  *value = record.substr(kKeyValueHeaderBytes + k, v);
  return {};
}

}  // namespace quorvantis::segment
