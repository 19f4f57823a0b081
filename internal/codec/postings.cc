/*
 * Turns a posting block into its stored value and back. Both directions build a fixed-width image
 * of the entries in the scratch, because the trailer is computed over that image while the value
 * itself carries varint deltas. Encoding validates the block before it writes anything; decoding
 * rebuilds the image as it reads, checks the trailer, then applies the same validation before it
 * fills the output. Both directions write to the scratch's Image, so concurrent calls need
 * separate scratches.
 */
#include "internal/codec/postings.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/errors.h"
#include "internal/codec/frame.h"
#include "internal/codec/varint.h"

namespace quorvantis::codec {
namespace {

constexpr size_t kExtremaBytes = 16;
// The smallest postings value: header, extrema, two one-byte varints, trailer.
constexpr size_t kMinPostingsValue = kHeaderBytes + kExtremaBytes + kTrailerBytes;
// The largest value before its trailer.
constexpr size_t kMaxPostingsUntrailed = kMaxValueBytes - kTrailerBytes;

// Runs first when encoding and last when decoding, so a block is held to the same rules both ways.
base::Error validateSegmentPostings(const SegmentPostingsBlock& b) {
  const size_t n = b.Ordinals.size();
  if (n == 0 || n != b.Frequencies.size()) return base::Errorf("%w: invalid postings lengths", ErrCorruptValue);
  if (n > kMaxCount) return ErrValueExceedsLimits;
  if (b.FirstOrdinal != b.Ordinals.front() || b.LastOrdinal != b.Ordinals.back() || b.FirstOrdinal == 0) {
    return base::Errorf("%w: first/last ordinal mismatch", ErrCorruptValue);
  }
  if (b.MaxTF == 0 || b.MinFieldLength == 0) return base::Errorf("%w: invalid posting extrema", ErrCorruptValue);
  uint32_t prev = 0;
  uint32_t maxTF = 0;
  for (size_t i = 0; i < n; ++i) {
    // With prev starting at 0, one comparison refuses ordinal 0 and also demands strict growth: 3,
    // 9 passes, while 3, 3 fails at entry 1.
    if (b.Ordinals[i] <= prev || b.Frequencies[i] == 0) {
      return base::Errorf("%w: postings entry %d", ErrCorruptValue, i);
    }
    prev = b.Ordinals[i];
    maxTF = std::max(maxTF, b.Frequencies[i]);
  }
  // Equality is required, not just a bound: frequencies 2, 1 need MaxTF 2, and 3 is refused.
  if (maxTF != b.MaxTF) return base::Errorf("%w: extrema do not dominate postings", ErrCorruptValue);
  return {};
}

size_t imageBytes(size_t entries) { return kExtremaBytes + 8 * entries; }

// The image never shrinks, so after a larger block it keeps stale bytes past the current length.
// Callers must hand the checksum exactly imageLen bytes, not the whole string.
void growImage(std::string* image, size_t n) {
  if (image->size() < n) image->resize(n);
}

}  // namespace

base::Error EncodeSegmentPostingsInto(PostingsScratch* scratch, std::string* dst, const SegmentPostingsBlock& b) {
  if (scratch == nullptr) return ErrCorruptValue;
  RETURN_IF_ERROR(validateSegmentPostings(b));
  const size_t n = b.Ordinals.size();
  const size_t imageLen = imageBytes(n);
  growImage(&scratch->Image, imageLen);
  char* img = scratch->Image.data();
  StoreUint32BE(img, b.FirstOrdinal);
  StoreUint32BE(img + 4, b.LastOrdinal);
  StoreUint32BE(img + 8, b.MaxTF);
  StoreUint32BE(img + 12, b.MinFieldLength);
  for (size_t i = 0; i < n; ++i) {
    StoreUint32BE(img + kExtremaBytes + 8 * i, b.Ordinals[i]);
    StoreUint32BE(img + kExtremaBytes + 8 * i + 4, b.Frequencies[i]);
  }

  const size_t start = dst->size();
  appendHeader(dst, kStoreVersion, kCodecPostings, static_cast<uint32_t>(n));
  dst->append(img, kExtremaBytes);
  uint32_t prev = 0;
  for (size_t i = 0; i < n; ++i) {
    // Ordinals 3, 9 go out as 3, 6. The subtraction cannot wrap because validation has shown that
    // the ordinals rise.
    AppendUvarint(dst, b.Ordinals[i] - prev);
    AppendUvarint(dst, b.Frequencies[i]);
    prev = b.Ordinals[i];
  }
  // The varint length is known only once written, so the limit is tested afterwards and a value
  // that is too long is cut back to start.
  if (dst->size() - start > kMaxPostingsUntrailed) {
    dst->resize(start);
    return ErrValueExceedsLimits;
  }
  appendChecksum(dst, std::string_view(img, imageLen));
  return {};
}

base::Error DecodeSegmentPostingsInto(PostingsScratch* scratch, std::string_view value, SegmentPostingsBlock* out) {
  *out = SegmentPostingsBlock{};
  if (scratch == nullptr) return ErrCorruptValue;
  ASSIGN_OR_RETURN(const uint32_t n, parseVersionedHeader(value, kStoreVersion, kCodecPostings));
  if (n == 0) return ErrCorruptValue;
  // An entry takes at least two bytes, so a value with n = 1 needs 26 + 2 = 28. Testing this
  // before the buffers grow keeps a large count in a short value from causing a large allocation.
  if (value.size() < kMinPostingsValue || value.size() - kMinPostingsValue < 2 * static_cast<size_t>(n)) {
    return ErrCorruptValue;
  }
  if (scratch->Ordinals.size() < n) scratch->Ordinals.resize(n);
  if (scratch->Frequencies.size() < n) scratch->Frequencies.resize(n);
  const size_t imageLen = imageBytes(n);
  growImage(&scratch->Image, imageLen);
  char* img = scratch->Image.data();
  std::copy_n(value.data() + kHeaderBytes, kExtremaBytes, img);

  uint32_t* ords = scratch->Ordinals.data();
  uint32_t* freqs = scratch->Frequencies.data();
  const auto* p = reinterpret_cast<const uint8_t*>(value.data()) + kHeaderBytes + kExtremaBytes;
  const auto* end = reinterpret_cast<const uint8_t*>(value.data()) + value.size() - kTrailerBytes;
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  uint64_t ordinal = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t delta, freq;
    // ordinal never exceeds 32 bits, so kMax32 - ordinal cannot wrap. At ordinal 4294967290 a
    // delta of 5 still fits and 6 is refused before the addition.
    if (!ReadUvarint(p, end, &delta) || delta == 0 || delta > kMax32 - ordinal) return ErrCorruptValue;
    ordinal += delta;
    if (!ReadUvarint(p, end, &freq) || freq == 0 || freq > kMax32) return ErrCorruptValue;
    ords[i] = static_cast<uint32_t>(ordinal);
    freqs[i] = static_cast<uint32_t>(freq);
    StoreUint32BE(img + kExtremaBytes + 8 * i, ords[i]);
    StoreUint32BE(img + kExtremaBytes + 8 * i + 4, freqs[i]);
  }
  // The image does not cover surplus bytes before the trailer, so the checksum would not notice
  // them.
  if (p != end) return ErrCorruptValue;
  RETURN_IF_ERROR(verifyChecksum(value, std::string_view(img, imageLen)));

  const char* ext = value.data() + kHeaderBytes;
  SegmentPostingsBlock b{LoadUint32BE(ext),
                         LoadUint32BE(ext + 4),
                         std::span<const uint32_t>(ords, n),
                         std::span<const uint32_t>(freqs, n),
                         LoadUint32BE(ext + 8),
                         LoadUint32BE(ext + 12)};
  RETURN_IF_ERROR(validateSegmentPostings(b));
  *out = b;
  return {};
}

base::Result<OwnedSegmentPostingsBlock> DecodeSegmentPostings(std::string_view value) {
  PostingsScratch scratch;
  SegmentPostingsBlock b;
  RETURN_IF_ERROR(DecodeSegmentPostingsInto(&scratch, value, &b));
  // The spans in b point into these vectors, so only the scalar fields of b are used once the
  // vectors are moved out.
  scratch.Ordinals.resize(b.Ordinals.size());
  scratch.Frequencies.resize(b.Frequencies.size());
  return OwnedSegmentPostingsBlock{b.FirstOrdinal,
                                   b.LastOrdinal,
                                   std::move(scratch.Ordinals),
                                   std::move(scratch.Frequencies),
                                   b.MaxTF,
                                   b.MinFieldLength};
}

}  // namespace quorvantis::codec
