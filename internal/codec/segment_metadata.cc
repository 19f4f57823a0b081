/*
 * Validates a segment's metadata record and converts it to and from a checksummed value with
 * big-endian numbers and length-prefixed strings. The header's count holds the number of field
 * statistics, which come last in the body. Decoding verifies the checksum before it parses, reads
 * the body through a cursor that remembers its first error, and validates the finished record. The
 * output is assigned only after all of that, so encoder and decoder accept records by the same
 * rules. The order of writes in the encoder must match the order of reads in the decoder.
 */
#include "internal/codec/segment_metadata.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/format.h"
#include "base/utf8.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/errors.h"
#include "internal/codec/frame.h"

namespace quorvantis::codec {
namespace {

// The fixed part of the body: format, ID, counts, block size, digest and the
// four string lengths.
constexpr uint64_t kFixedBodyBytes = 84;
// Field ID (4), total length (8) and the raw bits of the average (8).
constexpr uint64_t kFieldStatBytes = 20;

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// Checks the record's invariants in their fixed order and returns the body
// length.
base::Result<uint64_t> validateSegmentMetadata(const SegmentMetadata& m) {
  if (m.FormatVersion != kFormatVersion) {
    return base::Err(base::Errorf("%w: segment format %d", ErrUnsupportedVersion, m.FormatVersion));
  }
  if (allZero(m.SegmentID) || m.Schema.empty() || m.AnalyzerVersion.empty() || m.ScorerVersion.empty() ||
      m.BoundVersion.empty() || m.PostingBlockSize == 0) {
    return base::Err(base::Errorf("%w: incomplete segment metadata", ErrCorruptValue));
  }
  if (!base::utf8::Valid(m.Schema) || !base::utf8::Valid(m.AnalyzerVersion) || !base::utf8::Valid(m.ScorerVersion) ||
      !base::utf8::Valid(m.BoundVersion)) {
    return base::Err(base::Errorf("%w: metadata strings are not UTF-8", ErrCorruptValue));
  }
  if (m.Fields.empty() || m.Fields.size() > kMaxFieldStatistics || allZero(m.MetadataDigest)) {
    return base::Err(base::Errorf("%w: invalid fields or digest", ErrCorruptValue));
  }
  // The fixed 84 bytes are 4 + 16 + 4 + 8 + 4 + 32 for the scalar and array members, plus 16 for
  // the string lengths.
  const uint64_t body = kFixedBodyBytes + m.Schema.size() + m.AnalyzerVersion.size() + m.ScorerVersion.size() +
                        m.BoundVersion.size() + kFieldStatBytes * m.Fields.size();
  // The separate length tests still catch an oversized string if the sum itself were to wrap.
  if (body > kMaxBodyBytes || m.Schema.size() > kMaxBodyBytes || m.AnalyzerVersion.size() > kMaxBodyBytes ||
      m.ScorerVersion.size() > kMaxBodyBytes || m.BoundVersion.size() > kMaxBodyBytes) {
    return base::Err(ErrValueExceedsLimits);
  }
  uint32_t prev = 0;
  for (const FieldStatistics& f : m.Fields) {
    // Starting from prev = 0 refuses field ID 0 as well as duplicates and falling IDs. The
    // finiteness test is needed because a NaN would pass the test for negative values.
    if (f.FieldID <= prev || !std::isfinite(f.AverageLength) || f.AverageLength < 0) {
      return base::Err(base::Errorf("%w: invalid field statistics", ErrCorruptValue));
    }
    prev = f.FieldID;
  }
  if (m.DocumentCount > 0) {
    for (const FieldStatistics& f : m.Fields) {
      // The comparison is exact on purpose: a total of 10 over 3 documents must store
      // 3.3333333333333335, and 3.333 is refused. Whoever fills the record has to use this same
      // double division.
      if (f.AverageLength != static_cast<double>(f.TotalLength) / static_cast<double>(m.DocumentCount)) {
        return base::Err(base::Errorf("%w: inconsistent average field length", ErrCorruptValue));
      }
    }
  } else {
    // Without documents there is no quotient to compare, so the term count and all field totals
    // and averages must be zero instead.
    bool empty = m.TermCount == 0;
    for (const FieldStatistics& f : m.Fields) empty = empty && f.TotalLength == 0 && f.AverageLength == 0;
    if (!empty) return base::Err(base::Errorf("%w: non-empty statistics for empty segment", ErrCorruptValue));
  }
  return body;
}

void appendString(std::string* dst, std::string_view s) {
  AppendUint32BE(dst, static_cast<uint32_t>(s.size()));
  dst->append(s);
}

// A cursor over the body; any read past its end marks it failed.
class valueReader {
 public:
  explicit valueReader(std::string_view b) : b_(b) {}

  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == b_.size(); }
  const base::Error& err() const { return err_; }

  // pos_ never passes the end, so the subtraction cannot wrap. After a failure every read yields
  // an empty view and the numeric readers return 0, which lets callers check ok() once after a run
  // of reads.
  std::string_view bytes(size_t n) {
    if (!ok_ || b_.size() - pos_ < n) {
      fail(ErrCorruptValue);
      return {};
    }
    std::string_view v = b_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  uint32_t u32() {
    std::string_view v = bytes(4);
    return ok_ ? LoadUint32BE(v.data()) : 0;
  }
  uint64_t u64() {
    std::string_view v = bytes(8);
    return ok_ ? LoadUint64BE(v.data()) : 0;
  }
  std::string str() {
    const uint32_t n = u32();
    if (!ok_) return {};
    // Tested before bytes() so that an absurd length reports the limit error rather than plain
    // corruption.
    if (n > kMaxBodyBytes) {
      fail(ErrValueExceedsLimits);
      return {};
    }
    return std::string(bytes(n));
  }
  template <size_t N>
  void array(std::array<uint8_t, N>* out) {
    std::string_view v = bytes(N);
    if (ok_) std::copy(v.begin(), v.end(), out->begin());
  }

 private:
  // Keeps the first error; later reads that fail as a consequence do not replace it.
  void fail(const base::Error& e) {
    if (ok_) err_ = e;
    ok_ = false;
  }
  std::string_view b_;
  size_t pos_ = 0;
  bool ok_ = true;
  base::Error err_;
};

}  // namespace

base::Error EncodeSegmentMetadata(std::string* dst, const SegmentMetadata& m) {
  ASSIGN_OR_RETURN(const uint64_t body, validateSegmentMetadata(m));
  const size_t start = dst->size();
  // Validation was the last step that returns an error, so dst is untouched on failure.
  dst->reserve(start + kMinValueBytes + body);
  appendHeader(dst, kStoreVersion, kCodecSegmentMetadata, static_cast<uint32_t>(m.Fields.size()));
  AppendUint32BE(dst, m.FormatVersion);
  dst->append(reinterpret_cast<const char*>(m.SegmentID.data()), m.SegmentID.size());
  AppendUint32BE(dst, m.DocumentCount);
  AppendUint64BE(dst, m.TermCount);
  AppendUint32BE(dst, m.PostingBlockSize);
  dst->append(reinterpret_cast<const char*>(m.MetadataDigest.data()), m.MetadataDigest.size());
  appendString(dst, m.Schema);
  appendString(dst, m.AnalyzerVersion);
  appendString(dst, m.ScorerVersion);
  appendString(dst, m.BoundVersion);
  for (const FieldStatistics& f : m.Fields) {
    AppendUint32BE(dst, f.FieldID);
    AppendUint64BE(dst, f.TotalLength);
    AppendUint64BE(dst, std::bit_cast<uint64_t>(f.AverageLength));
  }
  // Starts after this value's own header, leaving out the header and whatever dst held before.
  appendChecksum(dst, std::string_view(*dst).substr(start + kHeaderBytes));
  return {};
}

base::Error DecodeSegmentMetadata(std::string_view value, SegmentMetadata* out) {
  *out = SegmentMetadata{};
  ASSIGN_OR_RETURN(const uint32_t count, parseVersionedHeader(value, kStoreVersion, kCodecSegmentMetadata));
  // Bounds the count before it sizes Fields below.
  if (count == 0 || count > kMaxFieldStatistics) return ErrCorruptValue;
  const std::string_view body = value.substr(kHeaderBytes, value.size() - kMinValueBytes);
  RETURN_IF_ERROR(verifyChecksum(value, body));

  SegmentMetadata m;
  valueReader r(body);
  m.FormatVersion = r.u32();
  r.array(&m.SegmentID);
  m.DocumentCount = r.u32();
  m.TermCount = r.u64();
  m.PostingBlockSize = r.u32();
  r.array(&m.MetadataDigest);
  m.Schema = r.str();
  m.AnalyzerVersion = r.str();
  m.ScorerVersion = r.str();
  m.BoundVersion = r.str();
  if (r.ok()) m.Fields.resize(count);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    FieldStatistics& f = m.Fields[i];
    f.FieldID = r.u32();
    f.TotalLength = r.u64();
    f.AverageLength = std::bit_cast<double>(r.u64());
  }
  if (!r.ok()) return r.err();
  // Bytes left over after the last field mean that the count or a string length does not match the
  // body.
  if (!r.done()) return ErrCorruptValue;
  // A matching checksum does not prove the record consistent, so the rules are applied to the
  // parsed members too.
  RETURN_IF_ERROR(validateSegmentMetadata(m));
  *out = std::move(m);
  return {};
}

}  // namespace quorvantis::codec
