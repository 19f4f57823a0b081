/*
 * Stores a term's four counters as one fixed-size, checksummed frame and reads them back. Both
 * directions share one validation, which the encoder runs before it appends and the decoder runs
 * after the size and checksum tests.
 */
#include "internal/codec/term_metadata.h"

#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/errors.h"
#include "internal/codec/frame.h"

namespace quorvantis::codec {
namespace {

// 8 + 4 + 8 + 4 bytes; with a 6-byte header and a 4-byte trailer this makes the 34 of
// kTermMetadataBytes.
constexpr size_t kBodyBytes = 24;

base::Error validateTermMetadata(const TermMetadata& m) {
  if (m.TermID == 0 || m.DocumentFrequency == 0 || m.TotalTermFrequency == 0 || m.BlockCount == 0) {
    return base::Errorf("%w: zero term metadata value", ErrCorruptValue);
  }
  // A posting counts at least one occurrence and a block holds at least one posting, so 5
  // occurrences, 3 documents, 2 blocks passes.
  if (m.TotalTermFrequency < m.DocumentFrequency || m.DocumentFrequency < m.BlockCount) {
    return base::Errorf("%w: inconsistent term frequencies or blocks", ErrCorruptValue);
  }
  return {};
}

}  // namespace

base::Error EncodeTermMetadata(std::string* dst, const TermMetadata& m) {
  RETURN_IF_ERROR(validateTermMetadata(m));
  const size_t start = dst->size();
  appendHeader(dst, kStoreVersion, kCodecTermMetadata, 1);
  AppendUint64BE(dst, m.TermID);
  AppendUint32BE(dst, m.DocumentFrequency);
  AppendUint64BE(dst, m.TotalTermFrequency);
  AppendUint32BE(dst, m.BlockCount);
  appendChecksum(dst, std::string_view(*dst).substr(start + kHeaderBytes, kBodyBytes));
  return {};
}

base::Result<TermMetadata> DecodeTermMetadata(std::string_view value) {
  ASSIGN_OR_RETURN(const uint32_t count, parseVersionedHeader(value, kStoreVersion, kCodecTermMetadata));
  if (count != 1 || value.size() != kTermMetadataBytes) return base::Err(ErrCorruptValue);
  const std::string_view body = value.substr(kHeaderBytes, kBodyBytes);
  RETURN_IF_ERROR(verifyChecksum(value, body));
  const char* p = body.data();
  // The offsets follow the encoder's write order.
  TermMetadata m{LoadUint64BE(p), LoadUint32BE(p + 8), LoadUint64BE(p + 12), LoadUint32BE(p + 20)};
  RETURN_IF_ERROR(validateTermMetadata(m));
  return m;
}

}  // namespace quorvantis::codec
