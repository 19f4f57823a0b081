/*
 * Packs document IDs and scores into separate framed lists and computes how many results fit a
 * given size. Both lists carry the same version and codec, so the header cannot tell them apart;
 * the decoders rely on the length the count implies, 16 or 4 bytes per entry. Empty lists are
 * valid and take 10 bytes.
 */
#include "internal/codec/lists.h"

#include <bit>
#include <cstring>

#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/errors.h"
#include "internal/codec/frame.h"

namespace quorvantis::codec {

base::Error EncodeDocumentIDs(std::string* dst, std::span<const DocumentID> ids) {
  if (ids.size() > kMaxCount) return ErrValueExceedsLimits;
  const size_t start = dst->size();
  dst->reserve(start + kMinValueBytes + 16 * ids.size());
  appendHeader(dst, kListVersion, kCodecList, static_cast<uint32_t>(ids.size()));
  for (const DocumentID& id : ids) {
    AppendUint64BE(dst, id.High);
    AppendUint64BE(dst, id.Low);
  }
  appendChecksum(dst, std::string_view(*dst).substr(start + kHeaderBytes));
  return {};
}

base::Error EncodeScores(std::string* dst, std::span<const float> scores) {
  if (scores.size() > kMaxCount) return ErrValueExceedsLimits;
  const size_t start = dst->size();
  dst->reserve(start + kMinValueBytes + 4 * scores.size());
  appendHeader(dst, kListVersion, kCodecList, static_cast<uint32_t>(scores.size()));
  // The float's bits are stored unchanged, so a decoded score is bit for bit the one encoded.
  for (float s : scores) AppendUint32BE(dst, std::bit_cast<uint32_t>(s));
  appendChecksum(dst, std::string_view(*dst).substr(start + kHeaderBytes));
  return {};
}

// Scores are optional, but when given must pair one to one with the IDs. That is tested before
// either buffer is written.
base::Error EncodeFrame(std::string* idDst, std::string* scoreDst, std::span<const DocumentID> ids,
                        std::optional<std::span<const float>> scores) {
  if (scores && scores->size() != ids.size()) {
    return base::Errorf("%w: frame score count differs from ID count", ErrCorruptValue);
  }
  const size_t idStart = idDst->size();
  RETURN_IF_ERROR(EncodeDocumentIDs(idDst, ids));
  if (!scores) return {};
  if (base::Error err = EncodeScores(scoreDst, *scores); err) {
    // Takes the ID list back off, so a failure does not leave half a frame.
    idDst->resize(idStart);
    return err;
  }
  return {};
}

base::Result<uint64_t> EncodedFrameBytes(uint64_t n, bool withScores) {
  if (n > kMaxCount) return base::Err(ErrValueExceedsLimits);
  uint64_t bytes = 16 * n + kMinValueBytes;
  if (withScores) bytes += 4 * n + kMinValueBytes;
  return bytes;
}

// Binary search for the largest count up to most whose frame fits room, 0 if not even one does.
// With room 100, most 10 and scores, a frame takes 20n + 20 bytes: 5 needs 120, then 2, 3 and 4
// fit, so 4 is returned. Keep most within kMaxCount: a probe above it ends the search with an
// error.
base::Result<uint64_t> LargestFrameCount(uint64_t room, uint64_t most, bool withScores) {
  uint64_t lo = 1;
  uint64_t hi = most;
  while (hi >= lo) {
    const uint64_t mid = lo + (hi - lo) / 2;
    ASSIGN_OR_RETURN(const uint64_t size, EncodedFrameBytes(mid, withScores));
    if (size > room) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return lo - 1;
}

base::Result<std::vector<DocumentID>> DecodeDocumentIDs(std::string_view value) {
  ASSIGN_OR_RETURN(const uint64_t n, parseVersionedHeader(value, kListVersion, kCodecList));
  // n is at most kMaxCount, so the product cannot overflow. The exact length bounds both the
  // checksummed range and the reads in the loop, and is settled before memory is allocated.
  if (value.size() != 16 * n + kMinValueBytes) return base::Err(ErrCorruptValue);
  RETURN_IF_ERROR(verifyChecksum(value, value.substr(kHeaderBytes, 16 * n)));
  std::vector<DocumentID> ids(n);
  const char* p = value.data() + kHeaderBytes;
  for (auto& id : ids) {
    id = DocumentID{LoadUint64BE(p), LoadUint64BE(p + 8)};
    p += 16;
  }
  return ids;
}

base::Result<std::vector<float>> DecodeScores(std::string_view value) {
  ASSIGN_OR_RETURN(const uint64_t n, parseVersionedHeader(value, kListVersion, kCodecList));
  if (value.size() != 4 * n + kMinValueBytes) return base::Err(ErrCorruptValue);
  RETURN_IF_ERROR(verifyChecksum(value, value.substr(kHeaderBytes, 4 * n)));
  std::vector<float> scores(n);
  const char* p = value.data() + kHeaderBytes;
  for (auto& s : scores) {
    s = std::bit_cast<float>(LoadUint32BE(p));
    p += 4;
  }
  return scores;
}

}  // namespace quorvantis::codec
