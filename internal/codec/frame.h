// The value frame shared by every stored value and by the packed result
// lists: a 6-byte header (version, codec, big-endian count), a body, and a
// big-endian CRC-32C trailer over the checksummed image (the body, or for
// postings their fixed-width image). The header is never checksummed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvantis::codec {

inline constexpr size_t kHeaderBytes = 6;
inline constexpr size_t kTrailerBytes = 4;
inline constexpr size_t kMinValueBytes = kHeaderBytes + kTrailerBytes;
// The largest body of a doc-values or metadata value, and the largest key.
inline constexpr size_t kMaxBodyBytes = 67108864;
inline constexpr size_t kMaxValueBytes = kMaxBodyBytes + kMinValueBytes;
// The largest count of any value.
inline constexpr uint32_t kMaxCount = 1048576;

// Frame versions: the packed lists of result frames, and stored values.
inline constexpr uint8_t kListVersion = 1;
inline constexpr uint8_t kStoreVersion = 2;

// Value kinds (the codec byte).
inline constexpr uint8_t kCodecList = 0;
inline constexpr uint8_t kCodecTermMetadata = 16;
inline constexpr uint8_t kCodecPostings = 17;
inline constexpr uint8_t kCodecDocValues = 18;
inline constexpr uint8_t kCodecSegmentMetadata = 19;

// Checks the header of value against the expected version and codec and
// returns its count.
base::Result<uint32_t> parseVersionedHeader(std::string_view value, uint8_t version, uint8_t codec);

void appendHeader(std::string* dst, uint8_t version, uint8_t codec, uint32_t count);

// Appends the CRC-32C of image.
void appendChecksum(std::string* dst, std::string_view image);

// Compares the CRC-32C of image with the last four bytes of value.
base::Error verifyChecksum(std::string_view value, std::string_view image);

}  // namespace quorvantis::codec
