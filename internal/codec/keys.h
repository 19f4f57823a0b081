// Keys of the segment's column families. Every key but the metadata key
// begins with the key version 1; integers are big-endian so that keys sort
// bytewise in (field, term), (term ID, block) and ordinal order.
//
// The Append functions append to *dst; on failure *dst is left as it was.
// Decoders allocate nothing: a decoded term is a view into the key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvantis::codec {

// The only key of the "meta" family.
inline constexpr std::string_view kMetadataKey = "segment/v1";

inline constexpr uint8_t kKeyVersion = 1;
inline constexpr size_t kTermKeyPrefixBytes = 5;
inline constexpr size_t kPostingBlockKeyBytes = 13;
inline constexpr size_t kDocValuesBlockKeyBytes = 5;
// A term of this many bytes or more cannot be keyed.
inline constexpr size_t kMaxTermBytes = 67108860;

struct TermKey {
  uint32_t FieldID = 0;
  std::string_view Term;  // a view into the decoded key
};

struct PostingBlockKey {
  uint64_t TermID = 0;
  uint32_t BlockIndex = 0;
};

base::Error AppendTermKey(std::string* dst, uint32_t fieldID, std::string_view term);
base::Result<TermKey> DecodeTermKey(std::string_view key);

base::Error AppendPostingBlockKey(std::string* dst, uint64_t termID, uint32_t blockIndex);
base::Result<PostingBlockKey> DecodePostingBlockKey(std::string_view key);

base::Error AppendDocValuesBlockKey(std::string* dst, uint32_t firstOrdinal);
base::Result<uint32_t> DecodeDocValuesBlockKey(std::string_view key);

}  // namespace quorvantis::codec
