#include "internal/publication/encoding.h"

#include <gtest/gtest.h>

#include "quorvantis/v1/catalog.pb.h"
#include "quorvantis/v1/common.pb.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::publication {
namespace {

TEST(EncodingTest, ZeroValuesAreLeftOut) {
  v1::Gauge gauge;
  gauge.set_name("g");
  gauge.set_present(true);
  base::Result<std::string> bytes = EncodeCanonical(gauge);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string("\x0a\x01g\x18\x01", 5));

  v1::DocumentID id;
  EXPECT_EQ(EncodeCanonical(id).value(), "");
  id.set_low(1);
  EXPECT_EQ(EncodeCanonical(id).value(), std::string("\x11\x01\x00\x00\x00\x00\x00\x00\x00", 9));
}

TEST(EncodingTest, UnknownFieldsSurviveAndComeLast) {
  // Field 99 (varint 5) before known field 2 (index "x") on input.
  const std::string input("\x98\x06\x05\x12\x01x", 6);
  v1::SegmentMetadata record;
  ASSERT_TRUE(record.ParseFromString(input));
  base::Result<std::string> bytes = EncodeCanonical(record);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string("\x12\x01x\x98\x06\x05", 6));
  v1::SegmentMetadata again;
  ASSERT_TRUE(again.ParseFromString(*bytes));
  EXPECT_EQ(EncodeCanonical(again).value(), *bytes);
}

TEST(EncodingTest, InvalidUTF8IsRefusedQuietly) {
  v1::SegmentCommit nested;
  nested.mutable_segment()->set_index("ok");
  nested.mutable_segment()->add_objects()->set_key("bad\xff");
  v1::CatalogGeneration repeated;
  repeated.add_retired_segment_ids("fine");
  repeated.add_retired_segment_ids("\xc3");
  v1::SegmentMetadata plain;
  plain.set_schema_version("\xed\xa0\x80");  // a surrogate
  struct Case {
    const google::protobuf::Message* message;
    std::string error;
  };
  const Case kCases[] = {
      {&nested, "proto: field quorvantis.v1.ObjectReference.key contains invalid UTF-8"},
      {&repeated, "proto: field quorvantis.v1.CatalogGeneration.retired_segment_ids contains invalid UTF-8"},
      {&plain, "proto: field quorvantis.v1.SegmentMetadata.schema_version contains invalid UTF-8"},
  };
  for (const Case& c : kCases) {
    testing::internal::CaptureStderr();
    base::Result<std::string> bytes = EncodeCanonical(*c.message);
    base::Result<base::Sha256Sum> digest = DigestCanonical(*c.message);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().Message(), c.error);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().Message(), c.error);
    EXPECT_EQ(err, "");
  }

  // Bytes fields hold anything.
  v1::ObjectReference object;
  object.set_sha256("\xff\xfe");
  EXPECT_TRUE(EncodeCanonical(object).has_value());
}

TEST(EncodingTest, DecodingInvalidUTF8FailsQuietly) {
  QuietProtobufLogs();
  testing::internal::CaptureStderr();
  v1::SegmentMetadata record;
  const bool parsed = record.ParseFromString(std::string("\x12\x01\xff", 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(parsed);
}

}  // namespace
}  // namespace quorvantis::publication
