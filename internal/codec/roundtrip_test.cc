// Random values decode to what was encoded, and no single changed byte of an
// encoded value decodes to other content.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "internal/codec/docvalues.h"
#include "internal/codec/errors.h"
#include "internal/codec/lists.h"
#include "internal/codec/postings.h"
#include "internal/codec/segment_metadata.h"
#include "internal/codec/term_metadata.h"
#include "internal/codec/varint.h"
#include "test/testing.h"

namespace quorvantis::codec {
namespace {

// Decoders may refuse a damaged value with one of these three errors; a different error fails the
// test.
bool isCodecError(const base::Error& e) {
  return base::Is(e, ErrCorruptValue) || base::Is(e, ErrUnsupportedVersion) || base::Is(e, ErrValueExceedsLimits);
}

// decode returns the decoded content's canonical re-encoding, or an error.
void expectEveryFlipRefused(const std::string& value, const std::function<base::Result<std::string>(std::string_view)>& decode) {
  // The unchanged value must decode first: its re-encoding is the reference for every changed
  // copy.
  auto same = decode(value);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  for (size_t i = 0; i < value.size(); ++i) {
    // No mask is zero, so the byte really changes: 0x01 flips the lowest bit, 0x80 the bit that
    // continues a varint, and 0xFF all eight.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::string v = value;
      v[i] = static_cast<char>(v[i] ^ mask);
      auto r = decode(v);
      // Success is allowed when the content is the same. Comparing re-encodings rather than raw
      // bytes matters for postings, where differently padded varints can stand for the same
      // entries.
      if (r.has_value()) {
        EXPECT_EQ(*r, *same) << "byte " << i << " mask " << int(mask) << " decoded to other content";
      } else {
        EXPECT_TRUE(isCodecError(r.error())) << r.error().Message();
      }
    }
  }
}

class CodecRoundTrip : public ::testing::Test {
 protected:
  // The fixed seed makes each run draw the same values, so a failure can be repeated.
  std::mt19937_64 rng_{20261214};
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
};

TEST_F(CodecRoundTrip, Postings) {
  // Both scratches live through all iterations, so a short block often follows a longer one and
  // must not pick up its leftover entries or image bytes.
  PostingsScratch enc, dec;
  for (int iter = 0; iter < 200; ++iter) {
    // Every tenth round allows up to 2000 entries, the others up to 130.
    const uint32_t n = 1 + below(iter % 10 == 0 ? 2000 : 130);
    std::vector<uint32_t> ords(n), freqs(n);
    uint32_t ord = 0, maxTF = 0;
    for (uint32_t i = 0; i < n; ++i) {
      // Steps of at least 1 keep the ordinals strictly rising from 1. Even 2000 steps of 1 << 20
      // sum to 2097152000, which fits in 32 bits.
      ord += 1 + below(iter % 3 == 0 ? 1u << 20 : 50);
      ords[i] = ord;
      // About one frequency in eight is drawn from a range up to 1 << 30, which needs varints of
      // up to five bytes; the rest are 1 to 5 and take one.
      freqs[i] = 1 + (below(8) == 0 ? below(1u << 30) : below(5));
      maxTF = std::max(maxTF, freqs[i]);
    }
    const SegmentPostingsBlock b{ords.front(), ords.back(), ords, freqs, maxTF, 1 + below(1000)};
    std::string v;
    ASSERT_OK(EncodeSegmentPostingsInto(&enc, &v, b));
    SegmentPostingsBlock got;
    ASSERT_OK(DecodeSegmentPostingsInto(&dec, v, &got));
    EXPECT_EQ(got.FirstOrdinal, b.FirstOrdinal);
    EXPECT_EQ(got.LastOrdinal, b.LastOrdinal);
    EXPECT_EQ(got.MaxTF, b.MaxTF);
    EXPECT_EQ(got.MinFieldLength, b.MinFieldLength);
    ASSERT_TRUE(std::equal(got.Ordinals.begin(), got.Ordinals.end(), ords.begin(), ords.end()));
    ASSERT_TRUE(std::equal(got.Frequencies.begin(), got.Frequencies.end(), freqs.begin(), freqs.end()));
    // Each byte costs three decodes, so only small blocks of the first rounds are put through the
    // flips.
    if (iter < 20 && n < 64) {
      expectEveryFlipRefused(v, [](std::string_view x) -> base::Result<std::string> {
        ASSIGN_OR_RETURN(auto o, DecodeSegmentPostings(x));
        PostingsScratch s;
        std::string out;
        RETURN_IF_ERROR(EncodeSegmentPostingsInto(&s, &out, o.View()));
        return out;
      });
    }
  }
}

TEST_F(CodecRoundTrip, FailedDecodeLeavesTheBlockZero) {
  const uint32_t ords[] = {3, 9};
  const uint32_t freqs[] = {2, 1};
  PostingsScratch s;
  std::string v;
  ASSERT_OK(EncodeSegmentPostingsInto(&s, &v, SegmentPostingsBlock{3, 9, ords, freqs, 2, 4}));
  // The last byte belongs to the trailer, so the decoder reads both entries before the checksum
  // refuses the value.
  v.back() ^= 1;
  // The output starts non-zero, otherwise the checks below could not tell a cleared block from an
  // untouched one.
  SegmentPostingsBlock out{1, 1, ords, freqs, 1, 1};
  EXPECT_TRUE(base::Is(DecodeSegmentPostingsInto(&s, v, &out), ErrCorruptValue));
  EXPECT_EQ(out.FirstOrdinal, 0u);
  EXPECT_TRUE(out.Ordinals.empty());
  EXPECT_EQ(DecodeSegmentPostingsInto(nullptr, v, &out), ErrCorruptValue);
}

TEST_F(CodecRoundTrip, DocValues) {
  for (int iter = 0; iter < 100; ++iter) {
    OrdinalDocValuesBlock b;
    const uint32_t rows = 1 + below(200);
    b.Width = 1 + below(5);
    // The first ordinal is at most 1 << 31 and there are at most 200 rows, so the last ordinal
    // still fits in 32 bits.
    b.FirstOrdinal = 1 + below(1u << 31);
    for (uint32_t i = 0; i < rows; ++i) b.PublicIDs.push_back({rng_(), rng_()});
    for (uint32_t i = 0; i < rows * b.Width; ++i) b.FieldLengths.push_back(static_cast<uint32_t>(rng_()));
    std::string v;
    ASSERT_OK(EncodeOrdinalDocValues(&v, b));
    auto got = DecodeOrdinalDocValues(v);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, b);
    if (iter < 10 && rows < 20) {
      expectEveryFlipRefused(v, [](std::string_view x) -> base::Result<std::string> {
        ASSIGN_OR_RETURN(auto o, DecodeOrdinalDocValues(x));
        std::string out;
        RETURN_IF_ERROR(EncodeOrdinalDocValues(&out, o));
        return out;
      });
    }
  }
}

TEST_F(CodecRoundTrip, TermMetadataAndLists) {
  for (int iter = 0; iter < 100; ++iter) {
    TermMetadata m;
    // Each count builds on the one before to satisfy TotalTermFrequency >= DocumentFrequency >=
    // BlockCount >= 1. The shift by 8 leaves room for the addition, so the 64-bit sum cannot wrap.
    m.BlockCount = 1 + below(100);
    m.DocumentFrequency = m.BlockCount + below(1000);
    m.TotalTermFrequency = m.DocumentFrequency + (rng_() >> 8);
    m.TermID = 1 + (rng_() >> 1);
    std::string v;
    ASSERT_OK(EncodeTermMetadata(&v, m));
    ASSERT_EQ(DecodeTermMetadata(v).value(), m);
    if (iter < 10) {
      expectEveryFlipRefused(v, [](std::string_view x) -> base::Result<std::string> {
        ASSIGN_OR_RETURN(auto o, DecodeTermMetadata(x));
        std::string out;
        RETURN_IF_ERROR(EncodeTermMetadata(&out, o));
        return out;
      });
    }
  }
  std::vector<DocumentID> ids;
  for (int i = 0; i < 7; ++i) ids.push_back({rng_(), rng_()});
  std::string v;
  ASSERT_OK(EncodeDocumentIDs(&v, ids));
  EXPECT_EQ(DecodeDocumentIDs(v).value(), ids);
  // Each of these is exactly representable as a float, the last being the largest finite one, so
  // the comparison can be exact.
  const std::vector<float> scores = {0.0f, 1.5f, -2.25f, 3.4028235e38f};
  std::string sv;
  ASSERT_OK(EncodeScores(&sv, scores));
  EXPECT_EQ(DecodeScores(sv).value(), scores);
  EXPECT_FALSE(DecodeScores(sv + "x").has_value());
  expectEveryFlipRefused(v, [](std::string_view x) -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto o, DecodeDocumentIDs(x));
    std::string out;
    RETURN_IF_ERROR(EncodeDocumentIDs(&out, o));
    return out;
  });
}

TEST_F(CodecRoundTrip, SegmentMetadata) {
  SegmentMetadata m;
  m.FormatVersion = 1;
  for (auto& b : m.SegmentID) b = static_cast<uint8_t>(rng_());
  for (auto& b : m.MetadataDigest) b = static_cast<uint8_t>(rng_());
  m.Schema = R"({"version":1,"fields":[{"id":1,"name":"t","indexed":true,"weight":1,"b":0.75}]})";
  m.AnalyzerVersion = "unicode-simple-v1";
  m.ScorerVersion = "bm25f-v1";
  m.BoundVersion = "tf-field-length-v1";
  m.DocumentCount = 7;
  m.TermCount = 99;
  m.PostingBlockSize = 128;
  // The averages use the same double division by DocumentCount (7) as the validator, which
  // compares them for equality. The IDs have gaps but must rise.
  m.Fields = {{1, 22, 22.0 / 7}, {4, 0, 0}, {9, 1u << 20, double(1u << 20) / 7}};
  std::string v;
  ASSERT_OK(EncodeSegmentMetadata(&v, m));
  SegmentMetadata got;
  ASSERT_OK(DecodeSegmentMetadata(v, &got));
  EXPECT_EQ(got, m);
  expectEveryFlipRefused(v, [](std::string_view x) -> base::Result<std::string> {
    SegmentMetadata o;
    RETURN_IF_ERROR(DecodeSegmentMetadata(x, &o));
    std::string out;
    RETURN_IF_ERROR(EncodeSegmentMetadata(&out, o));
    return out;
  });
  // A failed decode leaves the output zero.
  v[10] ^= 1;
  // Byte 10 is the first byte of SegmentID, after six header bytes and the four of FormatVersion.
  // got still holds the earlier successful result, so the next check shows that it was cleared.
  EXPECT_TRUE(DecodeSegmentMetadata(v, &got));
  EXPECT_EQ(got, SegmentMetadata{});
}

// The in-place writer and the length agree with the appending writer, and
// what either writes reads back, at every seven-bit boundary.
TEST(Varint, PutLengthAppendAndReadAgree) {
  // Neighbouring values straddle a change of length: 0x7f takes one byte and 0x80 two, while (1 <<
  // 63) - 1 takes nine and 1 << 63 ten.
  const uint64_t cases[] = {0, 1, 0x7f, 0x80, 0x3fff, 0x4000, (uint64_t{1} << 35) - 1, uint64_t{1} << 35,
                            (uint64_t{1} << 63) - 1, uint64_t{1} << 63, ~uint64_t{0}};
  for (const uint64_t v : cases) {
    SCOPED_TRACE(v);
    std::string appended;
    AppendUvarint(&appended, v);
    // Ten bytes are enough, since 64 bits in groups of seven need nine full groups and one more
    // bit.
    char buf[10];
    const size_t n = static_cast<size_t>(PutUvarint(buf, v) - buf);
    EXPECT_EQ(n, UvarintLength(v));
    EXPECT_EQ(std::string(buf, n), appended);
    size_t pos = 0;
    uint64_t got = 0;
    ASSERT_TRUE(ReadUvarint(appended, &pos, &got));
    EXPECT_EQ(got, v);
    EXPECT_EQ(pos, n);
  }
}

}  // namespace
}  // namespace quorvantis::codec
