/*
 * Pins the schema's JSON text, the statistics and the digest layout of the metadata record.
 * Schemas are decoded from JSON text, run through the functions under test, and compared with
 * literal results. The digest is checked from two sides: one test rebuilds the hashed bytes by
 * hand and expects the same hash, the other alters a built record piece by piece and expects a
 * different one.
 */
#include "internal/segment/metadata.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>

#include "base/io.h"
#include "internal/codec/bigendian.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

// A decode failure is recorded as a test failure and yields an empty schema, so the calling test
// runs on and its later checks may fail too.
Schema decode(std::string_view text) {
  base::StringReader r(text);
  auto s = DecodeSchema(&r);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s.value_or(Schema{});
}

const std::array<uint8_t, 16> kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(Metadata, SchemaJSON) {
  Schema s = decode(R"({"version":1,"fields":[{"id":1,"name":"a<b","indexed":true,"weight":1.5,"b":0.75}]})");
  EXPECT_EQ(encodeSchemaJSON(s).value(),
            R"({"version":1,"fields":[{"id":1,"name":"a\u003cb","indexed":true,"weight":1.5,"b":0.75}]})");

  // Covers number text at the edges: 1e21 gains a plus sign, 0.000001 stays in decimal form, and
  // -0 loses its sign. The second field omits "indexed" and "b", which come out as false and 0,
  // and ID 2 stays ahead of ID 1.
  Schema z = decode(R"({"version":1,"fields":[{"id":2,"name":"x","indexed":true,"weight":1e21,"b":-0},)"
                    R"({"id":1,"name":"y","weight":0.000001}]})");
  EXPECT_EQ(encodeSchemaJSON(z).value(),
            R"({"version":1,"fields":[{"id":2,"name":"x","indexed":true,"weight":1e+21,"b":0},)"
            R"({"id":1,"name":"y","indexed":false,"weight":0.000001,"b":0}]})");
}

TEST(Metadata, StatisticsFollowIndexedFieldsByID) {
  // Listed as 3, 2, 1 with 2 not indexed, so both the sorting and the filtering must work to give
  // 1, 3.
  Schema s = decode(R"({"version":1,"fields":[{"id":3,"name":"c","indexed":true,"weight":1},)"
                    R"({"id":2,"name":"skip","weight":1},{"id":1,"name":"a","indexed":true,"weight":1}]})");
  std::vector<uint32_t> ids;
  for (const Field& f : indexedFields(s)) ids.push_back(f.ID);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3}));

  // The total of 77 belongs to the field that is not indexed and must not appear. The others
  // average 9/3 = 3 and 10/3 over three documents.
  auto m = buildMetadata(s, 3, 12, 128, kID, {{1, 9}, {3, 10}, {2, 77}});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Fields, (std::vector<codec::FieldStatistics>{{1, 9, 3.0}, {3, 10, 10.0 / 3}}));
  EXPECT_EQ(m->FormatVersion, 1u);
  EXPECT_EQ(m->AnalyzerVersion, "unicode-simple-v1");
  EXPECT_EQ(m->ScorerVersion, "bm25f-v1");
  EXPECT_EQ(m->BoundVersion, "tf-field-length-v1");
  EXPECT_EQ(m->Schema, encodeSchemaJSON(s).value());  // listed order kept
  std::string value;
  EXPECT_OK(codec::EncodeSegmentMetadata(&value, *m));

  // No documents and no totals: each indexed field still gets a statistic, with zeros rather than
  // NaN, and the record can still be encoded.
  auto empty = buildMetadata(s, 0, 0, 128, kID, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Fields, (std::vector<codec::FieldStatistics>{{1, 0, 0}, {3, 0, 0}}));
  EXPECT_OK(codec::EncodeSegmentMetadata(&value, *empty));
}

TEST(Metadata, DigestCoversExactlyTheDocumentedBytes) {
  Schema s = decode(R"({"version":1,"fields":[{"id":1,"name":"t","indexed":true,"weight":2,"b":0.75},)"
                    R"({"id":4,"name":"u","indexed":true,"weight":1,"b":0}]})");
  auto m = buildMetadata(s, 3, 5, 64, kID, {{1, 10}, {4, 6}});
  ASSERT_TRUE(m.has_value());

  // Assembled by hand, apart from calculateMetadataDigest, so that a change in its order or widths
  // shows up here.
  std::string input;
  auto str = [&](std::string_view v) {
    codec::AppendUint64BE(&input, v.size());
    input.append(v);
  };
  codec::AppendUint32BE(&input, 1);
  input.append(reinterpret_cast<const char*>(kID.data()), 16);
  str(m->Schema);
  str("unicode-simple-v1");
  str("bm25f-v1");
  str("tf-field-length-v1");
  codec::AppendUint32BE(&input, 3);
  codec::AppendUint64BE(&input, 5);
  codec::AppendUint32BE(&input, 64);
  for (const auto& f : m->Fields) {
    codec::AppendUint32BE(&input, f.FieldID);
    codec::AppendUint64BE(&input, f.TotalLength);
    codec::AppendUint64BE(&input, std::bit_cast<uint64_t>(f.AverageLength));
  }
  // 111 is 4 + 16 for format and segment ID, 4 * 8 for the length prefixes, 17 + 8 + 18 for the
  // version strings, and 4 + 8 + 4 for the counts and block size. Each of the two statistics adds
  // 20.
  EXPECT_EQ(input.size(), 111 + m->Schema.size() + 20 * 2);
  const base::Sha256Sum want = base::Sha256Digest(input);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), m->MetadataDigest.begin()));
  EXPECT_EQ(calculateMetadataDigest(*m), want);

  // The record's own digest is not part of it.
  codec::SegmentMetadata other = *m;
  other.MetadataDigest = {};
  EXPECT_EQ(calculateMetadataDigest(other), want);
}

TEST(Metadata, AnyChangedInputChangesTheDigest) {
  Schema s = decode(R"({"version":1,"fields":[{"id":1,"name":"t","indexed":true,"weight":2,"b":0.75},)"
                    R"({"id":4,"name":"u","indexed":true,"weight":1,"b":0}]})");
  const codec::SegmentMetadata base = buildMetadata(s, 3, 5, 64, kID, {{1, 10}, {4, 6}}).value();
  const base::Sha256Sum d0 = calculateMetadataDigest(base);

  // Each entry makes one small change to a copy of the record. The average moves by a single
  // representable step, which is noticed because its bits are hashed, not a rounded text.
  std::vector<std::pair<std::string, std::function<void(codec::SegmentMetadata&)>>> changes = {
      {"format", [](auto& m) { m.FormatVersion = 2; }},
      {"segment id", [](auto& m) { m.SegmentID[15] ^= 1; }},
      {"analyzer", [](auto& m) { m.AnalyzerVersion.back() ^= 1; }},
      {"scorer", [](auto& m) { m.ScorerVersion[0] ^= 1; }},
      {"bound", [](auto& m) { m.BoundVersion += "x"; }},
      {"documents", [](auto& m) { m.DocumentCount++; }},
      {"terms", [](auto& m) { m.TermCount++; }},
      {"block size", [](auto& m) { m.PostingBlockSize++; }},
      {"field id", [](auto& m) { m.Fields[1].FieldID++; }},
      {"total", [](auto& m) { m.Fields[0].TotalLength++; }},
      {"average", [](auto& m) { m.Fields[0].AverageLength = std::nextafter(m.Fields[0].AverageLength, 100.0); }},
      {"swapped statistics", [](auto& m) { std::swap(m.Fields[0], m.Fields[1]); }},
      {"schema moved into analyzer", [](auto& m) {
         // Moves the schema's last byte to the front of the analyzer version. The joined text
         // stays the same and just the length prefixes differ, so this fails if they are dropped.
         // The byte must be copied before pop_back removes it.
         m.AnalyzerVersion = m.Schema.substr(m.Schema.size() - 1) + m.AnalyzerVersion;
         m.Schema.pop_back();
       }},
  };
  // Flipping one bit is certain to change the byte, so each position of the schema text is shown
  // to count.
  for (size_t i = 0; i < base.Schema.size(); ++i) {
    changes.emplace_back("schema byte " + std::to_string(i), [i](auto& m) { m.Schema[i] ^= 0x20; });
  }
  for (const auto& [name, change] : changes) {
    codec::SegmentMetadata m = base;
    change(m);
    EXPECT_NE(calculateMetadataDigest(m), d0) << name;
  }
}

}  // namespace
}  // namespace quorvantis::segment
