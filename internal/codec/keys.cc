/*
 * Builds and parses the keys for terms, posting blocks and doc-values blocks. The append functions
 * refuse bad input before writing their first byte, and the decoders check length, then version,
 * then the content, because a length mismatch would make the later reads run past the key. Zero is
 * refused as a term ID and as a first ordinal in both directions.
 */
#include "internal/codec/keys.h"

#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/errors.h"
#include "internal/codec/frame.h"

namespace quorvantis::codec {

base::Error AppendTermKey(std::string* dst, uint32_t fieldID, std::string_view term) {
  // The longest term, 67108859 bytes, gives with its 5-byte prefix a key of 67108864, the most
  // DecodeTermKey accepts.
  if (term.size() >= kMaxTermBytes) return ErrValueExceedsLimits;
  dst->push_back(static_cast<char>(kKeyVersion));
  AppendUint32BE(dst, fieldID);
  dst->append(term);
  return {};
}

base::Result<TermKey> DecodeTermKey(std::string_view key) {
  if (key.size() < kTermKeyPrefixBytes) return base::Err(ErrCorruptValue);
  if (key.size() > kMaxBodyBytes) return base::Err(ErrValueExceedsLimits);
  if (static_cast<uint8_t>(key[0]) != kKeyVersion) {
    return base::Err(base::Errorf("%w: term key version %d", ErrUnsupportedVersion, static_cast<uint8_t>(key[0])));
  }
  // Whatever follows the prefix is the term, possibly empty. It points into key, so the key's
  // bytes must outlive the result.
  return TermKey{LoadUint32BE(key.data() + 1), key.substr(kTermKeyPrefixBytes)};
}

base::Error AppendPostingBlockKey(std::string* dst, uint64_t termID, uint32_t blockIndex) {
  if (termID == 0) return base::Errorf("%w: zero term id", ErrCorruptValue);
  dst->push_back(static_cast<char>(kKeyVersion));
  AppendUint64BE(dst, termID);
  AppendUint32BE(dst, blockIndex);
  return {};
}

base::Result<PostingBlockKey> DecodePostingBlockKey(std::string_view key) {
  if (key.size() != kPostingBlockKeyBytes) return base::Err(ErrCorruptValue);
  if (static_cast<uint8_t>(key[0]) != kKeyVersion) {
    return base::Err(
        base::Errorf("%w: posting key version %d", ErrUnsupportedVersion, static_cast<uint8_t>(key[0])));
  }
  // The ID fills bytes 1 to 8 and the block index 9 to 12. Index 0 is valid; only the ID is tested
  // for zero.
  PostingBlockKey k{LoadUint64BE(key.data() + 1), LoadUint32BE(key.data() + 9)};
  if (k.TermID == 0) return base::Err(base::Errorf("%w: zero term id", ErrCorruptValue));
  return k;
}

base::Error AppendDocValuesBlockKey(std::string* dst, uint32_t firstOrdinal) {
  if (firstOrdinal == 0) return base::Errorf("%w: zero first ordinal", ErrCorruptValue);
  dst->push_back(static_cast<char>(kKeyVersion));
  AppendUint32BE(dst, firstOrdinal);
  return {};
}

base::Result<uint32_t> DecodeDocValuesBlockKey(std::string_view key) {
  if (key.size() != kDocValuesBlockKeyBytes) return base::Err(ErrCorruptValue);
  if (static_cast<uint8_t>(key[0]) != kKeyVersion) {
    return base::Err(
        base::Errorf("%w: docvalues key version %d", ErrUnsupportedVersion, static_cast<uint8_t>(key[0])));
  }
  // The big-endian ordinal makes bytewise key order numeric: 255 ends in 00 FF and sorts before
  // 256, 01 00.
  const uint32_t ordinal = LoadUint32BE(key.data() + 1);
  if (ordinal == 0) return base::Err(base::Errorf("%w: zero first ordinal", ErrCorruptValue));
  return ordinal;
}

}  // namespace quorvantis::codec
