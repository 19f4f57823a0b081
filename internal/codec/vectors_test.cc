// Exact byte vectors of the segment keys, values and packed result lists.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "base/crc32c.h"
#include "base/hash.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/docvalues.h"
#include "internal/codec/errors.h"
#include "internal/codec/keys.h"
#include "internal/codec/lists.h"
#include "internal/codec/postings.h"
#include "internal/codec/segment_metadata.h"
#include "internal/codec/term_metadata.h"
#include "test/testing.h"

namespace quorvantis::codec {
namespace {

// Spaces may stand only between digit pairs. On a space, i steps back one and the loop adds two, a
// net move of one: in "01 00" the index goes 0, 2, 3. At index 0 the unsigned step wraps and the
// addition brings it back to 1.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string be32(uint32_t v) {
  std::string s;
  AppendUint32BE(&s, v);
  return s;
}

TEST(CodecVectors, ExactBytes) {
  const uint32_t ords[] = {1};
  const uint32_t freqs[] = {1};
  const SegmentPostingsBlock one{1, 1, ords, freqs, 1, 1};
  // Six words: first and last ordinal, MaxTF, MinFieldLength, then the entry's ordinal and
  // frequency. The stored value holds the last two as one byte each, yet its trailer is computed
  // over these 24 bytes.
  const std::string oneImage = unhex("00000001 00000001 00000001 00000001 00000001 00000001");
  const std::string oneIDBody = unhex("0000000000000001 0000000000000002");

  struct Case {
    const char* name;
    std::function<base::Error(std::string*)> encode;
    std::string want;
  };
  // Trailers are computed here from the expected body, independently of the encoder's own output.
  // The empty list ends in four zero bytes because the CRC-32C of no input is zero.
  const Case kCases[] = {
      {"term key field 3 'ab'", [](std::string* b) { return AppendTermKey(b, 3, "ab"); }, unhex("01 00000003 6162")},
      {"posting key term 1 block 2", [](std::string* b) { return AppendPostingBlockKey(b, 1, 2); },
       unhex("01 0000000000000001 00000002")},
      {"docvalues key 1025", [](std::string* b) { return AppendDocValuesBlockKey(b, 1025); }, unhex("01 00000401")},
      {"term metadata", [](std::string* b) { return EncodeTermMetadata(b, TermMetadata{7, 3, 5, 2}); },
       [] {
         const std::string body = unhex("0000000000000007 00000003 0000000000000005 00000002");
         return unhex("02 10 00000001") + body + be32(base::Crc32c(body));
       }()},
      {"postings of one entry",
       [&](std::string* b) {
         PostingsScratch s;
         return EncodeSegmentPostingsInto(&s, b, one);
       },
       unhex("02 11 00000001 00000001 00000001 00000001 00000001 01 01") + be32(base::Crc32c(oneImage))},
      {"empty ID list", [](std::string* b) { return EncodeDocumentIDs(b, {}); }, unhex("01 00 00000000 00000000")},
      {"ID list {1, 2}",
       [](std::string* b) {
         const DocumentID ids[] = {{1, 2}};
         return EncodeDocumentIDs(b, ids);
       },
       unhex("01 00 00000001") + oneIDBody + be32(base::Crc32c(oneIDBody))},
      {"score list {1.5}",
       [](std::string* b) {
         const float s[] = {1.5f};
         return EncodeScores(b, s);
       },
       unhex("01 00 00000001 3fc00000") + be32(base::Crc32c(unhex("3fc00000")))},
  };
  for (const Case& c : kCases) {
    // Starting with text in the buffer shows that encoders append, and that their checksum does
    // not take in what was there before.
    std::string got = "prefix";
    ASSERT_OK(c.encode(&got)) << c.name;
    EXPECT_EQ(base::HexEncode(got), base::HexEncode("prefix" + c.want)) << c.name;
  }
  std::string pv;
  PostingsScratch s;
  ASSERT_OK(EncodeSegmentPostingsInto(&s, &pv, one));
  // 6 header bytes, 16 for the extrema, 2 one-byte varints and 4 for the trailer.
  EXPECT_EQ(pv.size(), 28u);
  std::string tm;
  ASSERT_OK(EncodeTermMetadata(&tm, TermMetadata{1, 1, 1, 1}));
  EXPECT_EQ(tm.size(), 34u);
  EXPECT_EQ(tm.substr(0, 6), unhex("02 10 00000001"));
}

TEST(CodecVectors, PaddedVarintsDecodeWithTheSameTrailer) {
  const std::string image = unhex("00000001 00000001 00000001 00000001 00000001 00000001");
  // 1 written as 0x81 0x00 for both the delta and the frequency.
  const std::string padded = unhex("02 11 00000001 00000001 00000001 00000001 00000001 8100 8100") +
                             be32(base::Crc32c(image));
  // Decoding succeeds although the varints are two bytes each, because the trailer depends on the
  // numbers and not on how they were written.
  auto b = DecodeSegmentPostings(padded);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->Ordinals, std::vector<uint32_t>{1});
  EXPECT_EQ(b->Frequencies, std::vector<uint32_t>{1});

  struct Bad {
    const char* name;
    std::string value;
  };
  // The bad values below share this valid head and end in the trailer of the valid image, so it is
  // the checks on the varints and on leftover bytes that must refuse them.
  const std::string head = unhex("02 11 00000001 00000001 00000001 00000001 00000001");
  const Bad kBad[] = {
      {"trailing byte", head + unhex("01 01 00") + be32(base::Crc32c(image))},
      {"zero delta", head + unhex("00 01") + be32(base::Crc32c(image))},
      {"zero frequency", head + unhex("01 00") + be32(base::Crc32c(image))},
      {"eleven-byte varint", head + unhex("8080808080808080808001 01") + be32(base::Crc32c(image))},
  };
  for (const Bad& c : kBad) {
    auto r = DecodeSegmentPostings(c.value);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrCorruptValue)) << c.name << ": " << r.error().Message();
  }
}

TEST(CodecVectors, ChecksumMismatchNamesRecomputedValueFirst) {
  std::string v;
  ASSERT_OK(EncodeTermMetadata(&v, TermMetadata{1, 1, 1, 1}));
  // The trailer of a correct value equals what the decoder will recompute, since only the trailer
  // is overwritten next.
  const uint32_t good = LoadUint32BE(v.data() + v.size() - 4);
  StoreUint32BE(v.data() + v.size() - 4, 0xDEADBEEF);
  auto r = DecodeTermMetadata(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrCorruptValue));
  char want[64];
  // "got" is the recomputed sum and "want" the stored one; %08x keeps leading zeros so that the
  // text matches for any sum.
  std::snprintf(want, sizeof want, "codec: corrupt value: checksum got %08x want deadbeef", good);
  EXPECT_EQ(r.error().Message(), want);
}

TEST(CodecVectors, FrameLists) {
  const DocumentID ids[] = {{1, 2}, {3, 4}, {5, 6}};
  const float two[] = {1, 2};
  std::string idb, sb;
  auto err = EncodeFrame(&idb, &sb, ids, std::span<const float>(two));
  // Three IDs with two scores must fail before either buffer receives anything.
  EXPECT_TRUE(base::Is(err, ErrCorruptValue));
  EXPECT_EQ(err.Message(), "codec: corrupt value: frame score count differs from ID count");
  EXPECT_TRUE(idb.empty());

  ASSERT_OK(EncodeFrame(&idb, &sb, ids, std::nullopt));
  // 3 IDs of 16 bytes plus 10 for header and trailer make 58.
  EXPECT_EQ(idb.size(), 16u * 3 + 10);
  EXPECT_TRUE(sb.empty());
  auto back = DecodeDocumentIDs(idb);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::vector<DocumentID>(std::begin(ids), std::end(ids)));

  // Even with no results, a frame with scores consists of two values of 10 bytes each.
  EXPECT_EQ(EncodedFrameBytes(0, true).value(), 20u);
  EXPECT_EQ(EncodedFrameBytes(1048576, true).value(), 20u * 1048576 + 20);
  EXPECT_EQ(EncodedFrameBytes(3, false).value(), 58u);
  // One more than 1048576, the largest count that is sized.
  auto over = EncodedFrameBytes(1048577, false);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ErrValueExceedsLimits);

  // The largest frame that fits: (room - 20) / 20 with scores, (room - 10)
  // / 16 without, at most `most`; 0 when none fits.
  struct Fit {
    uint64_t room, most;
    bool scores;
    uint64_t want;
  };
  // A room of 40 holds one result (20 + 20) and 39 none. The last row is one byte short of the
  // 20971540 that 1048576 results need; its first probe, 1 + 2097151 / 2 = 1048576, is still
  // within the limit.
  const Fit kFits[] = {{40, 100, true, 1},   {39, 100, true, 0},        {262016, 100000, true, 13099},
                       {65408, 100000, false, 4087}, {262016, 5, true, 5}, {20971539, 2097152, true, 1048575}};
  for (const Fit& f : kFits) {
    auto n = LargestFrameCount(f.room, f.most, f.scores);
    ASSERT_TRUE(n.has_value()) << f.room;
    EXPECT_EQ(*n, f.want) << f.room << " " << f.most;
  }
  // The first probe, 1 + (most - 1) / 2, is beyond the largest list.
  auto probe = LargestFrameCount(1 << 30, 2097153, true);
  // Here the first probe is 1 + 2097152 / 2 = 1048577, one past the limit, so the search fails
  // instead of trying smaller counts.
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), ErrValueExceedsLimits);

  auto longer = DecodeDocumentIDs(idb + "x");
  EXPECT_TRUE(base::Is(longer.error(), ErrCorruptValue));
  std::string v2 = idb;
  // Byte 0 is the version. The trailer covers only the body and still matches, so the refusal has
  // to come from the header.
  v2[0] = 2;
  EXPECT_TRUE(base::Is(DecodeDocumentIDs(v2).error(), ErrUnsupportedVersion));
}

// The smallest changes from a zero record that satisfy validation: one non-zero byte each in
// SegmentID and MetadataDigest, non-empty strings and a field whose average is 10 / 3.
SegmentMetadata validMetadata() {
  SegmentMetadata m;
  m.FormatVersion = 1;
  m.SegmentID[0] = 1;
  m.Schema = "{}";
  m.AnalyzerVersion = "unicode-simple-v1";
  m.ScorerVersion = "bm25f-v1";
  m.BoundVersion = "tf-field-length-v1";
  m.DocumentCount = 3;
  m.TermCount = 4;
  m.PostingBlockSize = 128;
  m.Fields = {{1, 10, 3.3333333333333335}};
  m.MetadataDigest[0] = 9;
  return m;
}

TEST(CodecVectors, MetadataAverageLengthMustBeTheExactQuotient) {
  SegmentMetadata m = validMetadata();
  std::string v;
  ASSERT_OK(EncodeSegmentMetadata(&v, m));
  SegmentMetadata back;
  ASSERT_OK(DecodeSegmentMetadata(v, &back));
  EXPECT_EQ(back, m);

  // Close to 10 / 3 but not the same double, so validation refuses it.
  m.Fields[0].AverageLength = 3.333;
  std::string v2;
  auto err = EncodeSegmentMetadata(&v2, m);
  EXPECT_TRUE(base::Is(err, ErrCorruptValue));
  EXPECT_EQ(err.Message(), "codec: corrupt value: inconsistent average field length");
  // Validation runs before the first append, so nothing was written.
  EXPECT_TRUE(v2.empty());
}

}  // namespace
}  // namespace quorvantis::codec
