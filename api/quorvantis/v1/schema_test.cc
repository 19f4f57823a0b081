/*
 * Holds the schema compiled into the program against tables written out by hand, working on
 * descriptors alone. Walks over the whole schema start from SchemaFiles(), while single
 * declarations are looked up by full name in the generated pool, where a renamed one comes back as
 * null. Row checks are paired with counts, so an addition to a listed file, service or message
 * fails just as a removal does. A deliberate schema change therefore has to be made in these
 * tables too.
 */
#include "api/quorvantis/v1/schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quorvantis/v1/options.pb.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::v1 {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

TEST(SchemaTest, RuntimeHoldsNineFilesWithTheirDeclarations) {
  struct Case {
    const char* file;
    int messages;
    int enums;
    int services;
  };
  const Case kCases[] = {
      {"quorvantis/v1/options.proto", 0, 1, 0},  {"quorvantis/v1/common.proto", 8, 4, 0},
      {"quorvantis/v1/index.proto", 4, 0, 1},    {"quorvantis/v1/ingest.proto", 4, 1, 1},
      {"quorvantis/v1/segment.proto", 4, 0, 0},  {"quorvantis/v1/catalog.proto", 8, 0, 1},
      {"quorvantis/v1/admin.proto", 14, 0, 1},   {"quorvantis/v1/internal.proto", 20, 0, 4},
      {"quorvantis/v1/search.proto", 32, 6, 1},
  };
  ASSERT_EQ(SchemaFiles().size(), 9u);
  int messages = 0, enums = 0, services = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    // The lookup goes by name and not through SchemaFiles(), so it also pins the path under which
    // each file is registered.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "quorvantis.v1");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->message_type_count(), c.messages);
    EXPECT_EQ(file->enum_type_count(), c.enums);
    EXPECT_EQ(file->service_count(), c.services);
    // message_type_count() sees top-level messages only. Requiring that nothing is nested makes
    // the counts above complete. It also rules out map fields, since protobuf generates a nested
    // entry type for each.
    for (int i = 0; i < file->message_type_count(); ++i) {
      EXPECT_EQ(file->message_type(i)->nested_type_count(), 0) << file->message_type(i)->name();
      EXPECT_EQ(file->message_type(i)->enum_type_count(), 0) << file->message_type(i)->name();
    }
    messages += file->message_type_count();
    enums += file->enum_type_count();
    services += file->service_count();
  }
  // The sums come from the descriptors, not from the table: 8 + 4 + 4 + 4 + 8 + 14 + 20 + 32 = 94
  // messages. Changing a row along with its file still fails here until the total is changed as
  // well.
  EXPECT_EQ(messages, 94);
  EXPECT_EQ(enums, 12);
  EXPECT_EQ(services, 9);

  // SchemaFiles lists each file after everything it imports.
  std::vector<std::string> seen;
  for (const FileDescriptor* file : SchemaFiles()) {
    for (int i = 0; i < file->dependency_count(); ++i) {
      const std::string& dep = file->dependency(i)->name();
      // Imports from outside the schema, such as protobuf's own descriptor.proto, are not in
      // SchemaFiles() and would never be found in seen.
      if (dep.starts_with("quorvantis/")) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), dep), seen.end()) << file->name() << " before " << dep;
      }
    }
    // Added only after its imports were checked, so seen holds strictly earlier files.
    seen.push_back(file->name());
  }
}

TEST(SchemaTest, ServicesHaveTheirMethodsPathsAndKinds) {
  enum Kind { kUnary, kServerStream, kBidi };
  struct Case {
    const char* service;
    const char* method;
    const char* request;
    const char* response;
    Kind kind;
    const char* file;
  };
  // Rows of one service must stand in the order its .proto declares the methods, because a row's
  // position among them is used as the method index. The order of the services themselves does not
  // matter.
  const Case kCases[] = {
      {"IndexService", "GetIndex", "GetIndexRequest", "Index", kUnary, "index"},
      {"IndexService", "ValidateQuery", "ValidateQueryRequest", "QueryPlanSummary", kUnary, "index"},
      {"IngestService", "Ingest", "IngestRequest", "IngestAck", kBidi, "ingest"},
      {"SearchService", "Search", "SearchRequest", "SearchResponse", kServerStream, "search"},
      {"BuilderService", "Append", "BuildBatch", "BuildAck", kBidi, "internal"},
      {"BuilderService", "Seal", "SealRequest", "SealResponse", kUnary, "internal"},
      {"QueryWorkerService", "Execute", "WorkRequest", "WorkFrame", kServerStream, "internal"},
      {"QueryWorkerService", "CacheState", "CacheStateRequest", "CacheStateResponse", kUnary, "internal"},
      {"MergeService", "Merge", "MergeRequest", "WorkFrame", kServerStream, "internal"},
      {"CatalogService", "Resolve", "ResolveCatalogRequest", "CatalogGeneration", kUnary, "catalog"},
      {"CatalogService", "AnnounceSegment", "AnnounceSegmentRequest", "AnnounceSegmentResponse", kUnary,
       "catalog"},
      {"PlacementService", "Advertise", "WorkerAdvertisement", "PlacementDirective", kBidi, "internal"},
      {"PlacementService", "Lookup", "PlacementLookupRequest", "PlacementSnapshot", kUnary, "internal"},
      {"PlacementService", "Exchange", "SoftStateEnvelope", "SoftStateEnvelope", kBidi, "internal"},
      {"AdminService", "StreamNodeStats", "NodeStatsRequest", "NodeStatsFrame", kServerStream, "admin"},
      {"AdminService", "StreamFleetStats", "FleetStatsRequest", "FleetStatsFrame", kServerStream, "admin"},
      {"AdminService", "GetIndexDetail", "GetIndexDetailRequest", "IndexDetail", kUnary, "admin"},
      {"AdminService", "ListSegments", "ListSegmentsRequest", "ListSegmentsResponse", kUnary, "admin"},
      {"AdminService", "GetCatalogLineage", "GetCatalogLineageRequest", "CatalogLineage", kUnary, "admin"},
      {"AdminService", "GetEffectiveConfig", "GetEffectiveConfigRequest", "EffectiveConfig", kUnary, "admin"},
  };
  // Serves twice: during the loop it gives the index of the next method expected, and afterwards
  // the number of rows seen. PlacementService takes indexes 0, 1 and 2 and ends at 3.
  std::map<std::string, int> methodsPerService;
  for (const Case& c : kCases) {
    const std::string path = std::string("/quorvantis.v1.") + c.service + "/" + c.method;
    SCOPED_TRACE(path);
    const auto* service =
        DescriptorPool::generated_pool()->FindServiceByName(std::string("quorvantis.v1.") + c.service);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->file()->name(), std::string("quorvantis/v1/") + c.file + ".proto");
    // Methods keep the order of the table within their service.
    const int index = methodsPerService[c.service]++;
    // Must stop the test, since method(index) may not be called with an index out of range.
    ASSERT_LT(index, service->method_count());
    const auto* method = service->method(index);
    EXPECT_EQ(method->name(), c.method);
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), path);
    EXPECT_EQ(method->input_type()->full_name(), std::string("quorvantis.v1.") + c.request);
    EXPECT_EQ(method->output_type()->full_name(), std::string("quorvantis.v1.") + c.response);
    // Two flags encode the three kinds: unary is false/false, server streaming false/true,
    // bidirectional true/true. A method where only the client streams fits none of them and would
    // fail.
    EXPECT_EQ(method->client_streaming(), c.kind == kBidi);
    EXPECT_EQ(method->server_streaming(), c.kind != kUnary);
  }
  ASSERT_EQ(methodsPerService.size(), 9u);
  // The loop above cannot notice a method that has no row; comparing totals does. The lookup needs
  // no null check, as each name here already passed one.
  for (const auto& [name, count] : methodsPerService) {
    const auto* service = DescriptorPool::generated_pool()->FindServiceByName("quorvantis.v1." + name);
    EXPECT_EQ(service->method_count(), count) << name;
  }
}

TEST(SchemaTest, OnlySearchRequestFieldsCarryUiVisibility) {
  const FieldDescriptor* ext = DescriptorPool::generated_pool()->FindExtensionByName("quorvantis.v1.ui_visibility");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 50001);
  EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.FieldOptions");
  EXPECT_EQ(ext->enum_type()->full_name(), "quorvantis.v1.UIVisibility");

  const std::map<std::string, UIVisibility> kExpected = {
      {"index", COMMON},         {"catalog_generation", ADVANCED}, {"query", COMMON},
      {"filters", ADVANCED},     {"top_k", COMMON},                {"exact_prefix", COMMON},
      {"maximum_results", ADVANCED}, {"tail", COMMON},             {"scoring", COMMON},
      {"vector", ADVANCED},      {"reranker", ADVANCED},           {"result_shape", ADVANCED},
      {"stream_shape", ADVANCED}, {"execution", ADVANCED},         {"storage_mode", ADVANCED},
      {"explain", ADVANCED},     {"profile", ADVANCED},
  };
  int carrying = 0;
  for (const FileDescriptor* file : SchemaFiles()) {
    for (int m = 0; m < file->message_type_count(); ++m) {
      const auto* message = file->message_type(m);
      for (int f = 0; f < message->field_count(); ++f) {
        const FieldDescriptor* field = message->field(f);
        // Tests presence rather than value, because GetExtension() returns a default for a field
        // that never set the option.
        if (!field->options().HasExtension(ui_visibility)) continue;
        ++carrying;
        ASSERT_EQ(message->full_name(), "quorvantis.v1.SearchRequest") << field->full_name();
        auto it = kExpected.find(field->name());
        // Guards the use of it->second below.
        ASSERT_NE(it, kExpected.end()) << field->name();
        EXPECT_EQ(field->options().GetExtension(ui_visibility), it->second) << field->name();
      }
    }
  }
  // Field names are unique within a message, so 17 matches against a map of 17 names mean that
  // each entry was met exactly once.
  EXPECT_EQ(carrying, 17);

  const auto* request = SearchRequest::descriptor();
  // With 17 fields in total and 17 carrying the option, no field of SearchRequest is without it.
  EXPECT_EQ(request->field_count(), 17);
  // Pins the encoded form. The tag is 50001 * 8 + 0 (varint type) = 400008, which as a varint is
  // 88 B5 18; the value 1 follows. Comparing the whole string also shows that the field sets no
  // other option.
  EXPECT_EQ(request->FindFieldByName("index")->options().SerializeAsString(), std::string("\x88\xB5\x18\x01", 4));
  const std::string storage = request->FindFieldByName("storage_mode")->options().SerializeAsString();
  // back() on an empty string is undefined, so this has to end the test.
  ASSERT_FALSE(storage.empty());
  // Only the final byte is compared, the enum value, which leaves room for lower-numbered options
  // ahead of it.
  EXPECT_EQ(storage.back(), '\x02');
}

TEST(SchemaTest, StoredRecordsHaveTheirFieldCounts) {
  struct Case {
    const char* message;
    int fields;
  };
  const Case kCases[] = {
      {"ObjectReference", 4},   {"FieldPruningSummary", 4}, {"SegmentMetadata", 22}, {"SegmentCommit", 9},
      {"CatalogSegment", 8},    {"CatalogGeneration", 15},  {"CatalogLatest", 7},    {"GCOrphan", 5},
      {"GCDryRun", 13},
  };
  for (const Case& c : kCases) {
    const auto* message =
        DescriptorPool::generated_pool()->FindMessageTypeByName(std::string("quorvantis.v1.") + c.message);
    ASSERT_NE(message, nullptr) << c.message;
    EXPECT_EQ(message->field_count(), c.fields) << c.message;
    // Field numbers run 1..n with no gap.
    for (int i = 0; i < message->field_count(); ++i) {
      // Numbers are unique within a message, so n fields with 1 to n all present leave no other
      // number in use. If the last field of SegmentCommit moved from 9 to 12, the count would
      // still be 9, but the lookup of 9 would return null.
      EXPECT_NE(message->FindFieldByNumber(i + 1), nullptr) << c.message << " #" << i + 1;
    }
  }
}

}  // namespace
}  // namespace quorvantis::v1
