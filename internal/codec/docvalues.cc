/*
 * Turns a block of ordinal rows into one framed value and back. Encoding validates the whole block
 * before the first append, so a refused block leaves dst untouched. Decoding checks the stored
 * numbers against the limits and the value's real length, then the checksum, and only then sizes
 * the output vectors. Both directions take the body size from the same formula, so a layout change
 * has to reach it too.
 */
#include "internal/codec/docvalues.h"

#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/errors.h"
#include "internal/codec/frame.h"

namespace quorvantis::codec {
namespace {

constexpr uint64_t kMaxOrdinal = 0xFFFFFFFFu;

// 8 bytes hold first ordinal and width; a row takes 16 for its ID and 4 per length. 2 rows of
// width 1 make 8 + 2 × 20 = 48.
uint64_t bodyBytes(uint64_t rows, uint64_t width) { return 8 + rows * (16 + 4 * width); }

base::Error validateDocValues(const OrdinalDocValuesBlock& b) {
  const uint64_t rows = b.PublicIDs.size();
  if (rows == 0 || b.FirstOrdinal == 0) return base::Errorf("%w: invalid docvalue block", ErrCorruptValue);
  // rows is at least 1 here, so rows - 1 cannot wrap, and the sum is 64-bit: 0xFFFFFFFF is allowed
  // with one row and refused with two.
  if (rows > kMaxCount || b.FirstOrdinal + rows - 1 > kMaxOrdinal) return ErrValueExceedsLimits;
  if (b.Width == 0 || b.Width > kMaxDocValuesWidth || rows * b.Width > kMaxCount) return ErrValueExceedsLimits;
  if (b.FieldLengths.size() != rows * b.Width) {
    return base::Errorf("%w: inconsistent field length width", ErrCorruptValue);
  }
  if (bodyBytes(rows, b.Width) > kMaxBodyBytes) return ErrValueExceedsLimits;
  return {};
}

}  // namespace

base::Error EncodeOrdinalDocValues(std::string* dst, const OrdinalDocValuesBlock& b) {
  RETURN_IF_ERROR(validateDocValues(b));
  const size_t rows = b.PublicIDs.size();
  const size_t start = dst->size();
  dst->reserve(start + kMinValueBytes + bodyBytes(rows, b.Width));
  appendHeader(dst, kStoreVersion, kCodecDocValues, static_cast<uint32_t>(rows));
  AppendUint32BE(dst, b.FirstOrdinal);
  AppendUint32BE(dst, b.Width);
  const uint32_t* lengths = b.FieldLengths.data();
  for (size_t i = 0; i < rows; ++i) {
    AppendUint64BE(dst, b.PublicIDs[i].High);
    AppendUint64BE(dst, b.PublicIDs[i].Low);
    for (uint32_t j = 0; j < b.Width; ++j) AppendUint32BE(dst, *lengths++);
  }
  // start skips whatever dst held before, so the checksum covers this value's body alone.
  appendChecksum(dst, std::string_view(*dst).substr(start + kHeaderBytes));
  return {};
}

base::Result<OrdinalDocValuesBlock> DecodeOrdinalDocValues(std::string_view value) {
  OrdinalDocValuesBlock b;
  RETURN_IF_ERROR(DecodeOrdinalDocValuesInto(value, &b));
  return b;
}

base::Error DecodeOrdinalDocValuesInto(std::string_view value, OrdinalDocValuesBlock* out) {
  // Emptied before the first check, so each early return leaves an empty block; clear() keeps the
  // capacity for reuse.
  out->FirstOrdinal = 0;
  out->Width = 0;
  out->PublicIDs.clear();
  out->FieldLengths.clear();
  ASSIGN_OR_RETURN(const uint64_t rows, parseVersionedHeader(value, kStoreVersion, kCodecDocValues));
  if (rows == 0 || value.size() < kMinValueBytes + 8) return base::Err(ErrCorruptValue);
  const uint32_t first = LoadUint32BE(value.data() + kHeaderBytes);
  const uint64_t width = LoadUint32BE(value.data() + kHeaderBytes + 4);
  if (first == 0 || width == 0) return base::Err(ErrCorruptValue);
  if (width > kMaxDocValuesWidth || rows * width > kMaxCount) return base::Err(ErrValueExceedsLimits);
  const uint64_t body = bodyBytes(rows, width);
  if (body > kMaxBodyBytes) return base::Err(ErrValueExceedsLimits);
  // The exact length is what makes the unchecked reads in the loop below stay inside value.
  if (value.size() != body + kMinValueBytes || first + rows - 1 > kMaxOrdinal) return base::Err(ErrCorruptValue);
  RETURN_IF_ERROR(verifyChecksum(value, value.substr(kHeaderBytes, body)));

  OrdinalDocValuesBlock& b = *out;
  b.FirstOrdinal = first;
  b.Width = static_cast<uint32_t>(width);
  b.PublicIDs.resize(rows);
  b.FieldLengths.resize(rows * width);
  const char* p = value.data() + kHeaderBytes + 8;
  uint32_t* lengths = b.FieldLengths.data();
  for (uint64_t i = 0; i < rows; ++i) {
    b.PublicIDs[i] = DocumentID{LoadUint64BE(p), LoadUint64BE(p + 8)};
    p += 16;
    for (uint64_t j = 0; j < width; ++j, p += 4) *lengths++ = LoadUint32BE(p);
  }
  return {};
}

}  // namespace quorvantis::codec
