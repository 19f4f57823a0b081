// The test-only segment writer: its store reopens read-only with the nine
// families, and every key and value decodes to what the documents imply.
#include <gtest/gtest.h>

#include <map>

#include "base/io.h"
#include "internal/codec/docvalues.h"
#include "internal/codec/keys.h"
#include "internal/codec/postings.h"
#include "internal/codec/term_metadata.h"
#include "internal/segment/metadata.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/txn.h"
#include "test/segment_fixture.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads a whole family in key order through a transaction of its own. Failures use EXPECT because
// ASSERT needs a function that returns void.
Entries scan(orbelkv::DB& db, orbelkv::ColumnFamily& cf) {
  Entries out;
  auto txn = db.Begin();
  EXPECT_TRUE(txn.has_value());
  auto it = (*txn)->NewIterator(cf);
  // The entries own their strings, so they outlive the iterator and the transaction.
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(it->Key(), it->Value());
  // The loop also ends when the iterator fails, so Err tells a finished scan from a broken one.
  EXPECT_OK(it->Err());
  it->Close();
  EXPECT_OK((*txn)->Rollback());
  return out;
}

TEST(SegmentFixture, ThreeDocumentsReopenAndDecode) {
  // The fields are listed out of ID order, body (2) before title (1), and tag is not marked as
  // indexed. The expectations below rest on ID order and on tag leaving no terms, statistics or
  // lengths.
  base::StringReader sr(R"({"version":1,"fields":[{"id":2,"name":"body","indexed":true,"weight":1,"b":0.75},)"
                        R"({"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},)"
                        R"({"id":3,"name":"tag","weight":1,"b":0}]})");
  auto schema = DecodeSchema(&sr);
  ASSERT_TRUE(schema.has_value());
  // Ordinals follow this list from 1. Case and punctuation vary, so "Hello" and "there!" must come
  // out as the terms hello and there.
  const std::vector<Document> docs = {
      {{0, 10}, {{"title", "Hello World"}, {"body", "hello hello there"}}, 1},
      {{0, 20}, {{"title", "World"}, {"tag", "ignored"}}, 2},
      {{7, 30}, {{"body", "There, there!"}}, 3},
  };
  qvtest::TempDir dir;
  qvtest::SegmentFixtureOptions opts;
  opts.PostingBlockSize = 1;  // several blocks per term
  // Three documents in blocks of two give one full block and one short one.
  opts.DocValueBlockSize = 2;
  auto meta = qvtest::WriteSegmentFixture(dir.path(), *schema, docs, opts);
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();

  auto db = orbelkv::Open(storage::ReadOnlySegmentOptions(dir.path()));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  storage::ColumnFamilies cfs = storage::ColumnFamiliesFromDB(**db);
  // The scans below dereference these handles, so a missing family has to stop the test here.
  for (auto* slot : cfs.All()) ASSERT_NE(*slot, nullptr);

  // Meta: one key, the stored record, digest intact.
  Entries metaEntries = scan(**db, *cfs.Meta);
  ASSERT_EQ(metaEntries.size(), 1u);
  EXPECT_EQ(metaEntries[0].first, codec::kMetadataKey);
  codec::SegmentMetadata stored;
  ASSERT_OK(codec::DecodeSegmentMetadata(metaEntries[0].second, &stored));
  EXPECT_EQ(stored, *meta);
  const base::Sha256Sum digest = calculateMetadataDigest(stored);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), stored.MetadataDigest.begin()));
  // Averages divide by all three documents: the body mean below is 5 / 3, although document 2 has
  // no body.
  EXPECT_EQ(stored.DocumentCount, 3u);
  // title: 2 + 1 + 0 tokens; body: 3 + 0 + 2.
  EXPECT_EQ(stored.Fields, (std::vector<codec::FieldStatistics>{{1, 3, 1.0}, {2, 5, 5.0 / 3}}));

  // Terms in key order with dense IDs; their postings match the documents.
  const std::map<std::pair<uint32_t, std::string>, std::vector<std::pair<uint32_t, uint32_t>>> want = {
      {{1, "hello"}, {{1, 1}}},         {{1, "world"}, {{1, 1}, {2, 1}}},
      {{2, "hello"}, {{1, 2}}},         {{2, "there"}, {{1, 1}, {3, 2}}},
  };
  Entries terms = scan(**db, *cfs.Terms);
  Entries postings = scan(**db, *cfs.Postings);
  ASSERT_EQ(terms.size(), want.size());
  EXPECT_EQ(stored.TermCount, want.size());
  // p runs on across the terms and is not reset, so the posting blocks must lie in term ID order
  // with no gap or extra block between two terms.
  size_t p = 0;
  uint64_t termID = 0;
  for (const auto& [key, value] : terms) {
    // IDs count from 1 in key order: title hello is 1, title world 2, body hello 3 and body there
    // 4.
    ++termID;
    auto k = codec::DecodeTermKey(key);
    ASSERT_TRUE(k.has_value());
    auto m = codec::DecodeTermMetadata(value);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->TermID, termID);
    // at throws for a term outside want, so an unexpected term cannot pass unnoticed.
    const auto& expected = want.at({k->FieldID, std::string(k->Term)});
    EXPECT_EQ(m->DocumentFrequency, expected.size());
    // With one posting per block, the block count equals the document frequency: body there, in
    // documents 1 and 3, has two blocks.
    EXPECT_EQ(m->BlockCount, expected.size());
    for (uint32_t b = 0; b < m->BlockCount; ++b, ++p) {
      ASSERT_LT(p, postings.size());
      auto pk = codec::DecodePostingBlockKey(postings[p].first);
      ASSERT_TRUE(pk.has_value());
      EXPECT_EQ(pk->TermID, termID);
      EXPECT_EQ(pk->BlockIndex, b);
      auto block = codec::DecodeSegmentPostings(postings[p].second);
      ASSERT_TRUE(block.has_value()) << block.error().Message();
      EXPECT_EQ(block->Ordinals, std::vector<uint32_t>{expected[b].first});
      EXPECT_EQ(block->Frequencies, std::vector<uint32_t>{expected[b].second});
    }
  }
  // The four terms have 1 + 2 + 1 + 2 = 6 blocks, and nothing may follow the last one.
  EXPECT_EQ(p, postings.size());

  // Doc values: blocks of two rows, lengths in field-ID order.
  Entries dv = scan(**db, *cfs.DocValues);
  ASSERT_EQ(dv.size(), 2u);
  // A block's key holds its first ordinal, so the block after rows 1 and 2 is keyed 3.
  EXPECT_EQ(codec::DecodeDocValuesBlockKey(dv[0].first).value(), 1u);
  EXPECT_EQ(codec::DecodeDocValuesBlockKey(dv[1].first).value(), 3u);
  auto b0 = codec::DecodeOrdinalDocValues(dv[0].second);
  auto b1 = codec::DecodeOrdinalDocValues(dv[1].second);
  ASSERT_TRUE(b0.has_value() && b1.has_value());
  EXPECT_EQ(b0->PublicIDs, (std::vector<codec::DocumentID>{{0, 10}, {0, 20}}));
  // Row by row, title before body: document 1 has 2 and 3, document 2 has 1 and 0. A field the
  // document lacks still takes a slot.
  EXPECT_EQ(b0->FieldLengths, (std::vector<uint32_t>{2, 3, 1, 0}));
  EXPECT_EQ(b1->PublicIDs, (std::vector<codec::DocumentID>{{7, 30}}));
  EXPECT_EQ(b1->FieldLengths, (std::vector<uint32_t>{0, 2}));

  // The other five families must exist but hold nothing.
  for (auto* cf : {&cfs.Positions, &cfs.Impact, &cfs.Filters, &cfs.Vectors, &cfs.Stored}) {
    EXPECT_TRUE(scan(**db, **cf).empty()) << (*cf)->Name();
  }
  EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace quorvantis::segment
