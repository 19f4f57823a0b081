/*
 * Pins down the canonical encoding by comparing exact bytes and exact error texts. Messages are
 * built or parsed, encoded, and checked for field order, kept unknown fields and refusal of
 * invalid UTF-8, with stderr captured where silence matters. Further tests hold the faster paths,
 * the walk over encoded bytes and the leaving out of top-level records, to the results that
 * reflection and a cleared copy give. One helper type is built at run time to supply an extension.
 */
#include "internal/publication/encoding.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <memory>

#include "quorvantis/v1/catalog.pb.h"
#include "quorvantis/v1/common.pb.h"
#include "quorvantis/v1/search.pb.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::publication {
namespace {

TEST(EncodingTest, ZeroValuesAreLeftOut) {
  v1::Gauge gauge;
  gauge.set_name("g");
  gauge.set_present(true);
  base::Result<std::string> bytes = EncodeCanonical(gauge);
  ASSERT_TRUE(bytes.has_value());
  // Tag 0x0a is field 1, length-delimited, followed by length 1 and "g"; tag 0x18 is field 3 as a
  // varint, followed by 1. Fields that were not set add no bytes.
  EXPECT_EQ(*bytes, std::string("\x0a\x01g\x18\x01", 5));

  v1::DocumentID id;
  EXPECT_EQ(EncodeCanonical(id).value(), "");
  id.set_low(1);
  // Tag 0x11 is field 2 with the 64-bit wire type, then 1 in eight little-endian bytes. The
  // explicit length 9 is needed because a plain C string would end at the first zero byte.
  EXPECT_EQ(EncodeCanonical(id).value(), std::string("\x11\x01\x00\x00\x00\x00\x00\x00\x00", 9));
}

TEST(EncodingTest, UnknownFieldsSurviveAndComeLast) {
  // Field 99 (varint 5) before known field 2 (index "x") on input.
  const std::string input("\x98\x06\x05\x12\x01x", 6);
  // The tag bytes 98 06 decode to 0x18 + 6 * 128 = 792, which is 99 * 8 with wire type 0.
  v1::SegmentMetadata record;
  ASSERT_TRUE(record.ParseFromString(input));
  base::Result<std::string> bytes = EncodeCanonical(record);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string("\x12\x01x\x98\x06\x05", 6));
  v1::SegmentMetadata again;
  ASSERT_TRUE(again.ParseFromString(*bytes));
  // Parsing and encoding once more must change nothing, or a record read and stored again would no
  // longer match its digest.
  EXPECT_EQ(EncodeCanonical(again).value(), *bytes);
}

TEST(EncodingTest, InvalidUTF8IsRefusedQuietly) {
  v1::SegmentCommit nested;
  nested.mutable_segment()->set_index("ok");
  // The byte ff occurs nowhere in valid UTF-8. It sits two messages down, so the error must name
  // the field of the inner type, not of SegmentCommit.
  nested.mutable_segment()->add_objects()->set_key("bad\xff");
  v1::CatalogGeneration repeated;
  repeated.add_retired_segment_ids("fine");
  // A lead byte without its continuation byte. The valid entry before it makes sure that the check
  // goes past the first element of a repeated field.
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
    // The capture ends before the assertions, since a failing ASSERT returns from the test and
    // would leave stderr captured.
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

// The strings are checked in the encoded bytes; where the bytes nest deeper
// than that walk follows, reflection checks them. Either names the first
// invalid field in field order, and neither looks into unknown fields.
TEST(EncodingTest, StringsAreCheckedWhereverTheyNest) {
  // Each step of depth adds two nested messages, the boolean and its clause. A depth of 5 puts the
  // term message 11 levels below the root, while 150 puts it at 301, past the limit of 100 at
  // which the byte walk gives up.
  auto nestedQuery = [](int depth, const std::string& term) {
    v1::QueryNode root;
    v1::QueryNode* at = &root;
    for (int i = 0; i < depth; i++) at = at->mutable_boolean()->add_clauses();
    at->mutable_term()->set_field("body");
    at->mutable_term()->set_term(term);
    return root;
  };
  v1::SearchRequest firstInOrder;
  // Both the index and the nested term are invalid; the index is expected in the error because its
  // field comes first.
  firstInOrder.set_index("\xff");
  *firstInOrder.mutable_query() = nestedQuery(3, "\xfe");
  v1::SearchRequest afterValid = firstInOrder;
  afterValid.set_index("books");
  // This bad phrase goes into a second clause, after the one that holds the bad term, so the term
  // must still be the field named.
  afterValid.mutable_query()->mutable_boolean()->add_clauses()->mutable_phrase()->add_terms("\xc3");
  v1::SearchRequest unknownOnly;
  unknownOnly.set_index("books");
  unknownOnly.GetReflection()->MutableUnknownFields(&unknownOnly)->AddLengthDelimited(99, "\xff");
  // An unknown record may carry the number of a string field (unknown
  // fields copied over from another message type): it is still no field of
  // the message, at the top level as in a nested one.
  v1::SearchRequest unknownOfKnownNumber;
  // The stray record is written with the tag of the index field, so the byte walk reports it as
  // invalid. Reflection then finds the real index valid and the message encodes.
  unknownOfKnownNumber.set_index("books");
  unknownOfKnownNumber.GetReflection()
      ->MutableUnknownFields(&unknownOfKnownNumber)
      ->AddLengthDelimited(v1::SearchRequest::kIndexFieldNumber, "\xff");
  v1::TermQuery* term = unknownOfKnownNumber.mutable_query()->mutable_term();
  term->set_field("body");
  term->GetReflection()->MutableUnknownFields(term)->AddLengthDelimited(v1::TermQuery::kTermFieldNumber, "\xfe");
  struct Case {
    const char* name;
    google::protobuf::Message* message;
    std::string error;  // "" when it encodes
  };
  // The two deep queries reach the fallback to reflection, one to be refused and one to pass; the
  // shallow one stays within the byte walk until it finds the bad term.
  v1::QueryNode deepBad = nestedQuery(150, "\xff");
  v1::QueryNode deepGood = nestedQuery(150, "fine");
  v1::QueryNode shallowBad = nestedQuery(5, "\xff");
  const Case kCases[] = {
      {"first field in order", &firstInOrder, "proto: field quorvantis.v1.SearchRequest.index contains invalid UTF-8"},
      {"nested after valid", &afterValid, "proto: field quorvantis.v1.TermQuery.term contains invalid UTF-8"},
      {"unknown field", &unknownOnly, ""},
      {"unknown records of string fields' numbers", &unknownOfKnownNumber, ""},
      {"deep", &deepBad, "proto: field quorvantis.v1.TermQuery.term contains invalid UTF-8"},
      {"deep and valid", &deepGood, ""},
      {"shallow", &shallowBad, "proto: field quorvantis.v1.TermQuery.term contains invalid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    base::Result<std::string> bytes = EncodeCanonical(*c.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
      // Checking the strings must not alter the bytes, so both encoders have to agree on a message
      // that is accepted.
      EXPECT_EQ(*bytes, EncodeCanonicalOfValidUTF8(*c.message).value());
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().Message(), c.error);
    }
  }
}

// A message type with a string extension, made at run time: the project's
// own messages have none.
class ExtendedType {
 public:
  // Describes the file in descriptor protos and builds it in the pool. BuildFile returns null for
  // a description it rejects, so file() has to be checked before New() or note() is used.
  ExtendedType() {
    google::protobuf::FileDescriptorProto file;
    file.set_name("extended_for_test.proto");
    file.set_package("encodingtest");
    // Extending an ordinary message needs proto2; proto3 allows extensions only for custom
    // options.
    file.set_syntax("proto2");
    google::protobuf::DescriptorProto* message = file.add_message_type();
    message->set_name("Extended");
    google::protobuf::FieldDescriptorProto* name = message->add_field();
    name->set_name("name");
    name->set_number(1);
    name->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    name->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    google::protobuf::DescriptorProto::ExtensionRange* range = message->add_extension_range();
    range->set_start(100);
    // The end is exclusive, so the range covers 100 to 199 and takes in the number of note.
    range->set_end(200);
    google::protobuf::FieldDescriptorProto* note = file.add_extension();
    note->set_name("note");
    note->set_number(100);
    note->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    note->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    note->set_extendee(".encodingtest.Extended");
    file_ = pool_.BuildFile(file);
  }
  const google::protobuf::FileDescriptor* file() const { return file_; }
  // The prototype belongs to the factory, so the returned message must be destroyed before this
  // object is.
  std::unique_ptr<google::protobuf::Message> New() {
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(file_->message_type(0))->New());
  }
  const google::protobuf::FieldDescriptor* note() const { return file_->extension(0); }

 private:
  // Declared ahead of the factory, which keeps a pointer to it: members are destroyed in reverse
  // order, so the pool outlives the factory.
  google::protobuf::DescriptorPool pool_;
  const google::protobuf::FileDescriptor* file_ = nullptr;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

// An extension's strings are checked like a field's.
TEST(EncodingTest, ExtensionStringsAreChecked) {
  ExtendedType type;
  ASSERT_NE(type.file(), nullptr);
  std::unique_ptr<google::protobuf::Message> message = type.New();
  const google::protobuf::Reflection* reflection = message->GetReflection();
  reflection->SetString(message.get(), message->GetDescriptor()->FindFieldByName("name"), "fine");
  // Number 100 is no field of the type but lies in its extension range. The byte walk stops there
  // without a verdict, and reflection, which does list extensions, finds the string.
  reflection->SetString(message.get(), type.note(), "\xff");
  base::Result<std::string> bytes = EncodeCanonical(*message);
  ASSERT_FALSE(bytes.has_value());
  // The extension is declared at file level, so its full name carries the package but not the
  // message it extends.
  EXPECT_EQ(bytes.error().Message(), "proto: field encodingtest.note contains invalid UTF-8");
  reflection->SetString(message.get(), type.note(), "also fine");
  EXPECT_TRUE(EncodeCanonical(*message).has_value());
}

// Leaving top-level fields out gives what encoding a copy without them
// gives, bytes or error: an invalid string in a field left out is no fault.
TEST(EncodingTest, WithoutFieldsIsTheEncodingOfTheClearedCopy) {
  v1::SearchRequest full;
  full.set_index("books");
  full.set_catalog_generation("g1");
  full.set_storage_mode(v1::REMOTE_BLOCKS);
  full.set_top_k(10);
  full.mutable_query()->mutable_term()->set_field("body");
  full.mutable_query()->mutable_term()->set_term("word");
  // An unknown record outside the omitted numbers has to survive in the result.
  full.GetReflection()->MutableUnknownFields(&full)->AddVarint(99, 5);
  v1::SearchRequest none;
  v1::SearchRequest badOmitted = full;
  badOmitted.set_catalog_generation("\xff");
  v1::SearchRequest badKept = full;
  badKept.mutable_query()->mutable_term()->set_term("\xff");
  // Has nothing but omitted fields, so the expected result is an empty string rather than an
  // error.
  v1::SearchRequest onlyOmitted;
  onlyOmitted.set_catalog_generation("g1");
  onlyOmitted.set_storage_mode(v1::HYDRATE_FULL);
  // Records of the left-out numbers that did not parse as those fields (a
  // wrong wire type) stay in the unknown fields, which clearing keeps.
  v1::SearchRequest strayUnknown = full;
  // A varint under the number of a string field, and below it a length-delimited record under that
  // of an enum. Cutting records out by number would lose both, so the encoder has to notice them
  // and encode a cleared copy instead.
  strayUnknown.GetReflection()
      ->MutableUnknownFields(&strayUnknown)
      ->AddVarint(v1::SearchRequest::kCatalogGenerationFieldNumber, 7);
  strayUnknown.GetReflection()
      ->MutableUnknownFields(&strayUnknown)
      ->AddLengthDelimited(v1::SearchRequest::kStorageModeFieldNumber, "x");
  const std::initializer_list<int> omit = {v1::SearchRequest::kCatalogGenerationFieldNumber,
                                           v1::SearchRequest::kStorageModeFieldNumber};
  struct Case {
    const char* name;
    const v1::SearchRequest* message;
  };
  const Case kCases[] = {
      {"full", &full}, {"empty", &none}, {"invalid in an omitted field", &badOmitted},
      {"invalid in a kept field", &badKept}, {"only omitted fields", &onlyOmitted},
      {"unknown records of omitted numbers", &strayUnknown},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::SearchRequest copy = *c.message;
    copy.clear_catalog_generation();
    copy.clear_storage_mode();
    // The reference result: the generated clear methods drop the two fields but leave unknown
    // records alone.
    const base::Result<std::string> want = EncodeCanonical(copy);
    const base::Result<std::string> got = EncodeCanonicalWithout(*c.message, omit);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want.has_value()) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message());
    }
  }
  // The loop shows only that both ways agree; these lines fix which outcome they agree on.
  EXPECT_TRUE(EncodeCanonicalWithout(badOmitted, omit).has_value());
  EXPECT_FALSE(EncodeCanonicalWithout(badKept, omit).has_value());
  EXPECT_EQ(EncodeCanonicalWithout(onlyOmitted, omit).value(), "");
}

TEST(EncodingTest, DecodingInvalidUTF8FailsQuietly) {
  QuietProtobufLogs();
  testing::internal::CaptureStderr();
  v1::SegmentMetadata record;
  // The bytes are field 2, length 1 and the invalid byte ff. The outcome is kept in a variable so
  // that the capture can end before anything is asserted.
  const bool parsed = record.ParseFromString(std::string("\x12\x01\xff", 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(parsed);
}

}  // namespace
}  // namespace quorvantis::publication
