// Test support of the segment package: a small schema and documents whose
// terms are known, written with the fixture writer, and a way to change the
// written store through the real store's write path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "internal/codec/segment_metadata.h"
#include "internal/segment/document.h"
#include "internal/segment/schema.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/txn.h"
#include "test/segment_fixture.h"
#include "test/testing.h"

namespace quorvantis::segment::testutil {

// title (1) and body (2) are indexed, tag (3) is not.
inline Schema TestSchema() {
  base::StringReader sr(R"({"version":1,"fields":[{"id":2,"name":"body","indexed":true,"weight":1,"b":0.75},)"
                        R"({"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},)"
                        R"({"id":3,"name":"tag","weight":1,"b":0}]})");
  auto schema = DecodeSchema(&sr);
  EXPECT_TRUE(schema.has_value()) << schema.error().Message();
  return *schema;
}

// Terms, in key order with their IDs:
//   1 (1,"green") 4    2 (1,"hello") 1,4,5    3 (1,"world") 1,2
//   4 (2,"green") 2,5  5 (2,"hello") 1        6 (2,"there") 1,3,5   7 (2,"world") 2,4
inline std::vector<Document> TestDocuments() {
  return {
      {{0, 10}, {{"title", "Hello World"}, {"body", "hello hello there"}}, 1},
      {{0, 20}, {{"title", "World"}, {"body", "green world"}, {"tag", "ignored"}}, 2},
      {{7, 30}, {{"body", "There, there!"}}, 3},
      {{7, 40}, {{"title", "green hello"}, {"body", "world"}}, 4},
      {{9, 50}, {{"title", "hello"}, {"body", "there green"}}, 5},
  };
}

// Writes the test segment into dir (posting blocks of 2, doc-value blocks
// of 4 unless opts says otherwise).
inline codec::SegmentMetadata WriteTestSegment(const std::string& dir, qvtest::SegmentFixtureOptions opts = [] {
  qvtest::SegmentFixtureOptions o;
  o.PostingBlockSize = 2;
  o.DocValueBlockSize = 4;
  return o;
}()) {
  auto meta = qvtest::WriteSegmentFixture(dir, TestSchema(), TestDocuments(), opts);
  EXPECT_TRUE(meta.has_value()) << meta.error().Message();
  return meta.value_or(codec::SegmentMetadata{});
}

// Opens the store at dir writable, lets change write through the store's
// own write path, and closes it.
inline void MutateStore(const std::string& dir,
                        const std::function<void(orbelkv::DB&, const storage::ColumnFamilies&)>& change) {
  orbelkv::Options o;
  o.Path = dir;
  auto db = orbelkv::Open(o);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  change(**db, storage::ColumnFamiliesFromDB(**db));
  ASSERT_OK((*db)->Close());
}

// Every entry of a family, in key order.
inline std::vector<std::pair<std::string, std::string>> Entries(orbelkv::DB& db, orbelkv::ColumnFamily& cf) {
  std::vector<std::pair<std::string, std::string>> out;
  auto txn = db.Begin();
  EXPECT_TRUE(txn.has_value());
  auto it = (*txn)->NewIterator(cf);
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(it->Key(), it->Value());
  EXPECT_OK(it->Err());
  it->Close();
  (void)(*txn)->Rollback();
  return out;
}

}  // namespace quorvantis::segment::testutil
