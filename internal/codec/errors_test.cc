// Every refusal of the codec, with its sentinel and exact message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "internal/codec/bigendian.h"
#include "internal/codec/docvalues.h"
#include "internal/codec/errors.h"
#include "internal/codec/keys.h"
#include "internal/codec/postings.h"
#include "internal/codec/segment_metadata.h"
#include "internal/codec/term_metadata.h"
#include "test/testing.h"

namespace quorvantis::codec {
namespace {

// A successful result becomes an empty error, so a decoder that accepts a bad input fails the
// table's ASSERT_TRUE instead of being asked for an error it does not hold.
template <typename T>
base::Error errOf(const base::Result<T>& r) {
  return r.has_value() ? base::Error() : r.error();
}

// Encodes onto a buffer that already holds "keep", so the table also checks that a refused block
// leaves earlier bytes alone. If the buffer did change, a different error is returned, which
// matches neither the expected sentinel nor the message.
base::Error encodePostings(uint32_t first, uint32_t last, std::vector<uint32_t> ords, std::vector<uint32_t> freqs,
                           uint32_t maxTF, uint32_t minLen) {
  PostingsScratch s;
  std::string out = "keep";
  base::Error err = EncodeSegmentPostingsInto(&s, &out, {first, last, ords, freqs, maxTF, minLen});
  if (err && out != "keep") return base::NewError("buffer changed on failure");
  return err;
}

// The starting point for the header cases, which change one header field each. The encoder's error
// is dropped here, so the four ones must stay an acceptable combination.
std::string validTermMetadata() {
  std::string v;
  (void)EncodeTermMetadata(&v, TermMetadata{1, 1, 1, 1});
  return v;
}

// Sizes the lengths to exactly rows × width, so a case is refused for the ordinal, row count or
// width it passes. IDs and lengths stay zero, which the encoder accepts.
OrdinalDocValuesBlock docValues(uint32_t first, size_t rows, uint32_t width) {
  OrdinalDocValuesBlock b;
  b.FirstOrdinal = first;
  b.PublicIDs.resize(rows);
  b.Width = width;
  b.FieldLengths.resize(rows * width);
  return b;
}

// Metadata that encodes without error; the cases then break it. Its numbers agree: with 2
// documents, field 1 has 4 / 2 = 2 and field 2 has 1 / 2 = 0.5. Changing one number here may make
// a case fail with another message than it expects.
SegmentMetadata metadata() {
  SegmentMetadata m;
  m.FormatVersion = 1;
  m.SegmentID[15] = 1;
  m.Schema = "{}";
  m.AnalyzerVersion = "a";
  m.ScorerVersion = "s";
  m.BoundVersion = "b";
  m.DocumentCount = 2;
  m.TermCount = 1;
  m.PostingBlockSize = 128;
  m.Fields = {{1, 4, 2}, {2, 1, 0.5}};
  m.MetadataDigest[0] = 1;
  return m;
}

// Starts from a fresh copy on each call, so one case's change cannot leak into the next.
base::Error encodeMetadata(const std::function<void(SegmentMetadata&)>& change) {
  SegmentMetadata m = metadata();
  change(m);
  std::string out;
  return EncodeSegmentMetadata(&out, m);
}

// The cases are evaluated while the array is built; the loop afterwards only compares. Messages
// are compared in full, so rewording an error, or reordering checks so that another one answers
// first, breaks a case here.
TEST(CodecErrors, Table) {
  struct Case {
    const char* name;
    base::Error err;
    base::Error sentinel;
    std::string message;  // empty: the sentinel's own text
  };
  std::string tm = validTermMetadata();
  std::string tmCodec = tm;
  // Byte 1 is the codec: 17 is kCodecPostings, where term metadata carries 16. The checksum does
  // not cover the header, so it stays valid and the refusal has to come from the header checks.
  tmCodec[1] = 17;
  std::string tmVersion = tm;
  tmVersion[0] = 3;
  std::string tmCount = tm;
  // The count starts at byte 2, after version and codec. 2 is far below kMaxCount, so the frame's
  // own limit does not catch it.
  StoreUint32BE(tmCount.data() + 2, 2);
  std::string dv;
  ASSERT_OK(EncodeOrdinalDocValues(&dv, docValues(1, 2, 1)));
  std::string dvLonger = dv;
  // Puts one byte in front of the 4-byte trailer. Two rows of width 1 make a value of 48 + 10 = 58
  // bytes, and this one has 59. The length check runs before the checksum, so the bare sentinel is
  // expected, not a checksum message.
  dvLonger.insert(dvLonger.end() - 4, 'x');
  std::string md;
  ASSERT_OK(EncodeSegmentMetadata(&md, metadata()));
  std::string mdCount = md;
  // 65537 is within the frame's kMaxCount, so the case expects ErrCorruptValue and not the frame's
  // ErrValueExceedsLimits.
  StoreUint32BE(mdCount.data() + 2, 65537);
  std::string ts;

  // Some inputs must pass one check to reach the next. Postings {1, 3, 1} come with first and last
  // both 1, so the ends match and entry 2 is reported. First ordinal 0xFFFFFFFF with 2 rows ends
  // at 0x100000000, one past the largest ordinal. 1025 × 1024 = 1049600 exceeds kMaxCount,
  // 1048576, though each factor alone is allowed; 1048577 postings are one above it.
  const Case kCases[] = {
      // Keys.
      {"short term key", errOf(DecodeTermKey("\x01\x00\x00")), ErrCorruptValue, ""},
      {"term key version", errOf(DecodeTermKey(std::string("\x02\x00\x00\x00\x01", 5) + "a")), ErrUnsupportedVersion,
       "codec: unsupported version: term key version 2"},
      {"posting key length", errOf(DecodePostingBlockKey(std::string(12, '\x01'))), ErrCorruptValue, ""},
      {"posting key version", errOf(DecodePostingBlockKey(std::string(13, '\x02'))), ErrUnsupportedVersion,
       "codec: unsupported version: posting key version 2"},
      {"posting key zero term", errOf(DecodePostingBlockKey("\x01" + std::string(12, '\0'))), ErrCorruptValue,
       "codec: corrupt value: zero term id"},
      {"posting key encode zero term", AppendPostingBlockKey(&ts, 0, 1), ErrCorruptValue,
       "codec: corrupt value: zero term id"},
      {"docvalues key version", errOf(DecodeDocValuesBlockKey(std::string(5, '\x03'))), ErrUnsupportedVersion,
       "codec: unsupported version: docvalues key version 3"},
      {"docvalues key zero", errOf(DecodeDocValuesBlockKey("\x01" + std::string(4, '\0'))), ErrCorruptValue,
       "codec: corrupt value: zero first ordinal"},
      {"docvalues key encode zero", AppendDocValuesBlockKey(&ts, 0), ErrCorruptValue,
       "codec: corrupt value: zero first ordinal"},
      // Value header and term metadata.
      {"value too short", errOf(DecodeTermMetadata("\x02\x10\x00\x00\x00\x01\x00\x00\x00")), ErrCorruptValue, ""},
      {"wrong codec", errOf(DecodeTermMetadata(tmCodec)), ErrCorruptValue, "codec: corrupt value: codec 17"},
      {"wrong version", errOf(DecodeTermMetadata(tmVersion)), ErrUnsupportedVersion,
       "codec: unsupported version: value version 3"},
      {"term metadata count", errOf(DecodeTermMetadata(tmCount)), ErrCorruptValue, ""},
      {"zero term metadata", EncodeTermMetadata(&ts, TermMetadata{1, 0, 1, 1}), ErrCorruptValue,
       "codec: corrupt value: zero term metadata value"},
      {"inconsistent term metadata", EncodeTermMetadata(&ts, TermMetadata{1, 3, 2, 1}), ErrCorruptValue,
       "codec: corrupt value: inconsistent term frequencies or blocks"},
      {"blocks above documents", EncodeTermMetadata(&ts, TermMetadata{1, 2, 2, 3}), ErrCorruptValue,
       "codec: corrupt value: inconsistent term frequencies or blocks"},
      // Postings validation.
      {"no postings", encodePostings(1, 1, {}, {}, 1, 1), ErrCorruptValue, "codec: corrupt value: invalid postings lengths"},
      {"postings lengths differ", encodePostings(1, 2, {1, 2}, {1}, 1, 1), ErrCorruptValue,
       "codec: corrupt value: invalid postings lengths"},
      {"first ordinal mismatch", encodePostings(2, 3, {1, 3}, {1, 1}, 1, 1), ErrCorruptValue,
       "codec: corrupt value: first/last ordinal mismatch"},
      {"last ordinal mismatch", encodePostings(1, 2, {1, 3}, {1, 1}, 1, 1), ErrCorruptValue,
       "codec: corrupt value: first/last ordinal mismatch"},
      {"zero first ordinal", encodePostings(0, 3, {0, 3}, {1, 1}, 1, 1), ErrCorruptValue,
       "codec: corrupt value: first/last ordinal mismatch"},
      {"zero max tf", encodePostings(1, 3, {1, 3}, {1, 1}, 0, 1), ErrCorruptValue,
       "codec: corrupt value: invalid posting extrema"},
      {"zero min field length", encodePostings(1, 3, {1, 3}, {1, 1}, 1, 0), ErrCorruptValue,
       "codec: corrupt value: invalid posting extrema"},
      {"ordinals not increasing", encodePostings(1, 1, {1, 3, 1}, {1, 1, 1}, 1, 1), ErrCorruptValue,
       "codec: corrupt value: postings entry 2"},
      {"zero frequency", encodePostings(1, 3, {1, 3}, {0, 1}, 1, 1), ErrCorruptValue,
       "codec: corrupt value: postings entry 0"},
      {"max tf above every frequency", encodePostings(1, 3, {1, 3}, {1, 2}, 5, 1), ErrCorruptValue,
       "codec: corrupt value: extrema do not dominate postings"},
      {"postings entries over the limit",
       encodePostings(1, 1048577, std::vector<uint32_t>(1048577, 1), std::vector<uint32_t>(1048577, 1), 1, 1),
       ErrValueExceedsLimits, ""},
      // Doc values.
      {"no rows", [] { std::string o; return EncodeOrdinalDocValues(&o, docValues(1, 0, 1)); }(), ErrCorruptValue,
       "codec: corrupt value: invalid docvalue block"},
      {"zero first row", [] { std::string o; return EncodeOrdinalDocValues(&o, docValues(0, 1, 1)); }(),
       ErrCorruptValue, "codec: corrupt value: invalid docvalue block"},
      {"last ordinal overflows", [] { std::string o; return EncodeOrdinalDocValues(&o, docValues(0xFFFFFFFF, 2, 1)); }(),
       ErrValueExceedsLimits, ""},
      {"zero width", [] { std::string o; return EncodeOrdinalDocValues(&o, docValues(1, 1, 0)); }(),
       ErrValueExceedsLimits, ""},
      {"rows times width", [] { std::string o; return EncodeOrdinalDocValues(&o, docValues(1, 1025, 1024)); }(),
       ErrValueExceedsLimits, ""},
      {"rows of another width",
       [] {
         // 2 rows of width 2 start with 4 lengths; removing one leaves 3, which no longer equals
         // rows × Width.
         auto b = docValues(1, 2, 2);
         b.FieldLengths.pop_back();
         std::string o;
         return EncodeOrdinalDocValues(&o, b);
       }(),
       ErrCorruptValue, "codec: corrupt value: inconsistent field length width"},
      {"doc values length disagrees", errOf(DecodeOrdinalDocValues(dvLonger)), ErrCorruptValue, ""},
      // Segment metadata.
      {"format", encodeMetadata([](auto& m) { m.FormatVersion = 2; }), ErrUnsupportedVersion,
       "codec: unsupported version: segment format 2"},
      {"zero segment id", encodeMetadata([](auto& m) { m.SegmentID = {}; }), ErrCorruptValue,
       "codec: corrupt value: incomplete segment metadata"},
      {"no scorer version", encodeMetadata([](auto& m) { m.ScorerVersion.clear(); }), ErrCorruptValue,
       "codec: corrupt value: incomplete segment metadata"},
      {"zero block size", encodeMetadata([](auto& m) { m.PostingBlockSize = 0; }), ErrCorruptValue,
       "codec: corrupt value: incomplete segment metadata"},
      {"schema not UTF-8", encodeMetadata([](auto& m) { m.Schema = "\xC3\x28"; }), ErrCorruptValue,
       "codec: corrupt value: metadata strings are not UTF-8"},
      {"no fields", encodeMetadata([](auto& m) { m.Fields.clear(); }), ErrCorruptValue,
       "codec: corrupt value: invalid fields or digest"},
      {"zero digest", encodeMetadata([](auto& m) { m.MetadataDigest = {}; }), ErrCorruptValue,
       "codec: corrupt value: invalid fields or digest"},
      {"field ids not increasing", encodeMetadata([](auto& m) { m.Fields[1].FieldID = 1; }), ErrCorruptValue,
       "codec: corrupt value: invalid field statistics"},
      {"zero field id", encodeMetadata([](auto& m) { m.Fields[0].FieldID = 0; }), ErrCorruptValue,
       "codec: corrupt value: invalid field statistics"},
      {"NaN average", encodeMetadata([](auto& m) { m.Fields[0].AverageLength = NAN; }), ErrCorruptValue,
       "codec: corrupt value: invalid field statistics"},
      {"negative average", encodeMetadata([](auto& m) { m.Fields[0].AverageLength = -1; }), ErrCorruptValue,
       "codec: corrupt value: invalid field statistics"},
      {"empty segment with terms",
       encodeMetadata([](auto& m) {
         // The field statistics are zeroed along with the document count, so what still
         // contradicts an empty segment is the TermCount of 1 from metadata().
         m.DocumentCount = 0;
         m.Fields = {{1, 0, 0}};
       }),
       ErrCorruptValue, "codec: corrupt value: non-empty statistics for empty segment"},
      {"metadata count above 65536", [&] { SegmentMetadata o; return DecodeSegmentMetadata(mdCount, &o); }(),
       ErrCorruptValue, ""},
  };
  for (const Case& c : kCases) {
    // Stops at the first input that was accepted, since an empty error has nothing to compare. The
    // two checks below let the remaining cases run.
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_TRUE(base::Is(c.err, c.sentinel)) << c.name << ": " << c.err.Message();
    EXPECT_EQ(c.err.Message(), c.message.empty() ? c.sentinel.Message() : c.message) << c.name;
  }
}

TEST(CodecErrors, TermKeyLimits) {
  // The length 5 is given because the key holds zero bytes; a bare literal would end after the
  // version byte. An empty term is a valid key.
  auto k = DecodeTermKey(std::string("\x01\x00\x00\x00\x07", 5));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->FieldID, 7u);
  EXPECT_TRUE(k->Term.empty());

  std::string out = "keep";
  EXPECT_EQ(AppendTermKey(&out, 1, std::string(kMaxTermBytes, 'a')), ErrValueExceedsLimits);
  EXPECT_EQ(out, "keep");
  // 67108859 term bytes and the 5-byte prefix make 67108864, exactly kMaxBodyBytes and so the
  // largest key DecodeTermKey takes; the other 4 bytes are "keep".
  ASSERT_OK(AppendTermKey(&out, 1, std::string(kMaxTermBytes - 1, 'a')));
  EXPECT_EQ(out.size(), 4 + 67108864u);
}

}  // namespace
}  // namespace quorvantis::codec
