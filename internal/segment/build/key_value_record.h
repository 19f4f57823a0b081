// The key-value spill record: one key and one value framed so that a reader
// can split them again.
//
//   key length u32 (>= 1) | value length u32 | key | value     (big-endian)
//
// A whole record is at most 67,108,864 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvantis::segment {

inline constexpr int64_t kMaxSpillRecordBytes = 67108864;
inline constexpr size_t kKeyValueHeaderBytes = 8;

// Appends the record of key and value to *dst. An empty key, or a key or
// value too long for 32 bits, is ErrCorruptBuildRecord; a record above the
// limit is ErrSpillRecordTooLarge; *dst is left as it was on failure.
base::Error encodeKeyValue(std::string* dst, std::string_view key, std::string_view value);

// Splits a record; anything but exact framing with a non-empty key is
// ErrCorruptBuildRecord. The views point into record.
base::Error decodeKeyValue(std::string_view record, std::string_view* key, std::string_view* value);

}  // namespace quorvantis::segment
