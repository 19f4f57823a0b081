/*
 * Writes and checks the header and trailer around a value's body. The caller appends header, body
 * and checksum in that order, and on reading parses the header before it verifies the checksum.
 * Which bytes the checksum covers is the caller's choice, so both sides must pass the same image.
 */
#include "internal/codec/frame.h"

#include "base/crc32c.h"
#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/errors.h"

namespace quorvantis::codec {

// The minimum size comes first because the reads below need six bytes. The count is only bounded
// here; whether it fits the value's length is left to the caller.
base::Result<uint32_t> parseVersionedHeader(std::string_view value, uint8_t version, uint8_t codec) {
  if (value.size() < kMinValueBytes) return base::Err(ErrCorruptValue);
  if (value.size() > kMaxValueBytes) return base::Err(ErrValueExceedsLimits);
  const auto found = static_cast<uint8_t>(value[0]);
  if (found != version) return base::Err(base::Errorf("%w: value version %d", ErrUnsupportedVersion, found));
  const auto kind = static_cast<uint8_t>(value[1]);
  if (kind != codec) return base::Err(base::Errorf("%w: codec %d", ErrCorruptValue, kind));
  const uint32_t count = LoadUint32BE(value.data() + 2);
  if (count > kMaxCount) return base::Err(ErrValueExceedsLimits);
  return count;
}

void appendHeader(std::string* dst, uint8_t version, uint8_t codec, uint32_t count) {
  dst->push_back(static_cast<char>(version));
  dst->push_back(static_cast<char>(codec));
  AppendUint32BE(dst, count);
}

void appendChecksum(std::string* dst, std::string_view image) { AppendUint32BE(dst, base::Crc32c(image)); }

base::Error verifyChecksum(std::string_view value, std::string_view image) {
  const uint32_t got = base::Crc32c(image);
  // value must hold at least the trailer, or the offset wraps; a successful header parse ensures
  // it.
  const uint32_t want = LoadUint32BE(value.data() + value.size() - kTrailerBytes);
  if (got != want) return base::Errorf("%w: checksum got %08x want %08x", ErrCorruptValue, got, want);
  return {};
}

}  // namespace quorvantis::codec
