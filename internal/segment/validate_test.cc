// Validation against stores written by the fixture writer and then changed
// through the store's own write path, one fault at a time.
#include "internal/segment/validate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/codec/docvalues.h"
#include "internal/codec/errors.h"
#include "internal/codec/keys.h"
#include "internal/codec/postings.h"
#include "internal/codec/term_metadata.h"
#include "internal/segment/metadata.h"
#include "internal/segment/segment_testing.h"
#include "orbelkv/columnfamily.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using testutil::Entries;
using testutil::MutateStore;
using testutil::WriteTestSegment;

// Opens the segment in dir read-only for one test and closes it on destruction. Declare it after
// the TempDir that owns dir: destruction runs in reverse order, so the database is closed before
// the directory object goes.
struct Store {
  std::unique_ptr<orbelkv::DB> db;
  explicit Store(const std::string& dir) {
    auto opened = orbelkv::Open(storage::ReadOnlySegmentOptions(dir));
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    if (opened) db = std::move(*opened);
  }
  ~Store() {
    if (db) {
      EXPECT_OK(db->Close());
    }
  }
};

// This and the other helpers below that return a value check with EXPECT, since gtest's ASSERT
// macros return from the function without a value and so compile only where the return type is
// void.
std::string termKey(uint32_t field, std::string_view term) {
  std::string k;
  EXPECT_OK(codec::AppendTermKey(&k, field, term));
  return k;
}

// Blocks are numbered from 0 within their term, so postingKey(2, 1) names the second block of term
// 2.
std::string postingKey(uint64_t termID, uint32_t block) {
  std::string k;
  EXPECT_OK(codec::AppendPostingBlockKey(&k, termID, block));
  return k;
}

std::string docValuesKey(uint32_t first) {
  std::string k;
  EXPECT_OK(codec::AppendDocValuesBlockKey(&k, first));
  return k;
}

// The cases pass the metadata as a braced list whose first value is the term ID: {3, 3, 3, 2}
// under the key of term 2 yields "term id 3, want 2".
std::string termValue(const codec::TermMetadata& m) {
  std::string v;
  EXPECT_OK(codec::EncodeTermMetadata(&v, m));
  return v;
}

// ords and freqs run in parallel, one entry per document, and ords must be ascending and not empty
// because its ends become the block's range: {4} gives the range 4-4. The highest frequency is
// worked out here; minLen is passed in because postings carry no document lengths.
std::string postingValue(std::vector<uint32_t> ords, std::vector<uint32_t> freqs, uint32_t minLen) {
  codec::PostingsScratch scratch;
  std::string v;
  uint32_t maxTF = 0;
  for (uint32_t f : freqs) maxTF = std::max(maxTF, f);
  EXPECT_OK(codec::EncodeSegmentPostingsInto(
      &scratch, &v, codec::SegmentPostingsBlock{ords.front(), ords.back(), ords, freqs, maxTF, minLen}));
  return v;
}

// Rewrites the metadata record; redigest recomputes its digest.
void rewriteMetadata(orbelkv::DB& db, const storage::ColumnFamilies& cfs, bool redigest,
                     const std::function<void(codec::SegmentMetadata&)>& change) {
  auto value = db.Get(cfs.Meta.get(), codec::kMetadataKey);
  ASSERT_TRUE(value.has_value());
  codec::SegmentMetadata m;
  ASSERT_OK(codec::DecodeSegmentMetadata(*value, &m));
  change(m);
  // Without redigest the record keeps the digest of its old content and fails the digest check.
  // With it the record passes that check, so a case can reach the checks on the content itself.
  if (redigest) {
    const base::Sha256Sum d = calculateMetadataDigest(m);
    std::copy(d.begin(), d.end(), m.MetadataDigest.begin());
  }
  std::string out;
  ASSERT_OK(codec::EncodeSegmentMetadata(&out, m));
  ASSERT_OK(db.Put(cfs.Meta.get(), codec::kMetadataKey, out));
}

// Compares what validation decodes from the store with the metadata the writer returned, so a
// field lost or altered between writing and reading shows up at either depth.
TEST(Validate, FixturePassesBothDepths) {
  qvtest::TempDir dir;
  const codec::SegmentMetadata written = WriteTestSegment(dir.path());
  Store s(dir.path());
  auto full = validateSegment(base::Background(), *s.db);
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(*full, written);
  auto loaded = loadSegmentMetadata(base::Background(), *s.db);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Metadata, written);
  // An ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(loaded->Schema.FieldByName("title"), nullptr);
  EXPECT_EQ(loaded->Schema.FieldByName("title")->ID, 1u);
}

// A segment without documents is valid: both walks find nothing to visit, and zero terms and zero
// covered ordinals match the counts in the metadata.
TEST(Validate, EmptySegmentPasses) {
  qvtest::TempDir dir;
  auto written = qvtest::WriteSegmentFixture(dir.path(), testutil::TestSchema(), {});
  ASSERT_TRUE(written.has_value()) << written.error().Message();
  Store s(dir.path());
  auto full = validateSegment(base::Background(), *s.db);
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->DocumentCount, 0u);
  EXPECT_EQ(full->TermCount, 0u);
}

// Runs validateSegment on a fresh copy of one sound segment per case, with a single change
// applied. Comparing the exact text also pins which check reports the fault, so moving a check
// ahead of another can change the expected message.
TEST(Validate, OneFaultEach) {
  using Change = std::function<void(orbelkv::DB&, const storage::ColumnFamilies&)>;
  struct Case {
    const char* name;
    Change change;
    std::string message;  // exact text, or empty when sentinel decides
    // Matched with base::Is, so it is found through wrapping. The cases that leave it out get an
    // empty error, which tests false and skips the comparison.
    base::Error sentinel;
  };
  // The fixture's terms: 1 (1,green) 2 (1,hello: blocks [1,4],[5]) 3 (1,world)
  // 4 (2,green) 5 (2,hello) 6 (2,there: [1,3],[5]) 7 (2,world); doc-value
  // blocks at 1 (4 rows) and 5 (1 row).
  const Case kCases[] = {
      {"term ids not dense",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // Field 1's "hello" is second in key order and must carry ID 2; the ID stored here skips
         // ahead to 3.
         ASSERT_OK(db.Put(cfs.Terms.get(), termKey(1, "hello"), termValue({3, 3, 3, 2})));
       },
       "term id 3, want 2"},
      {"posting blocks after the last term",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // The fixture ends at term 7, so a block of term 8 is still waiting when the term
         // dictionary runs out.
         ASSERT_OK(db.Put(cfs.Postings.get(), postingKey(8, 0), postingValue({1}, {1}, 1)));
       },
       "unreferenced posting blocks remain"},
      {"last doc-value block missing",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // What remains is the block for ordinals 1 to 4, one short of the five documents.
         ASSERT_OK(db.Delete(cfs.DocValues.get(), docValuesKey(5)));
       },
       "docvalue coverage 4, want 5"},
      {"deferred family written",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // The content does not matter; one entry of whatever kind in a deferred family is a
         // fault.
         ASSERT_OK(db.Put(cfs.Positions.get(), "k", "v"));
       },
       "deferred column family is not empty"},
      {"tenth family",
       [](orbelkv::DB& db, const storage::ColumnFamilies&) {
         ASSERT_TRUE(db.CreateColumnFamily("extra", orbelkv::DefaultColumnFamilyOptions()).has_value());
       },
       "segment has 10 column families, want 9"},
      {"metadata changed without its digest",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // The new value is plausible in itself; the fault is that the stored digest still belongs
         // to the old one.
         rewriteMetadata(db, cfs, false, [](codec::SegmentMetadata& m) { m.PostingBlockSize = 3; });
       },
       "metadata digest mismatch"},
      {"term count",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // The digest is recomputed, so the fault surfaces only once the walk has counted the
         // seven terms.
         rewriteMetadata(db, cfs, true, [](codec::SegmentMetadata& m) { m.TermCount = 8; });
       },
       "term count 7, want 8"},
      {"unknown analyzer",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // The message quotes the three versions together, although the analyzer's alone is
         // unknown.
         rewriteMetadata(db, cfs, true, [](codec::SegmentMetadata& m) { m.AnalyzerVersion = "x"; });
       },
       R"(unknown analyzer/scorer/bound versions: "x"/"bm25f-v1"/"tf-field-length-v1")"},
      {"statistics narrower than the indexed fields",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // The schema indexes two fields, so dropping the last statistic leaves one where two are
         // wanted.
         rewriteMetadata(db, cfs, true, [](codec::SegmentMetadata& m) { m.Fields.pop_back(); });
       },
       "field statistics width 1, want 2"},
      {"statistic of the wrong field",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // Statistics are matched to indexed fields by position: entry 1, counted from 0, must be
         // field 2.
         rewriteMetadata(db, cfs, true, [](codec::SegmentMetadata& m) { m.Fields[1].FieldID = 3; });
       },
       "field statistic 1 references 3, want 2"},
      {"metadata key before segment/v1",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // "a" sorts before "segment/v1", so it is met where the record is expected and is quoted
         // in the message. The "z" of the next case sorts after the record and is reported as an
         // extra value instead.
         ASSERT_OK(db.Put(cfs.Meta.get(), "a", "v"));
       },
       R"(unexpected segment metadata key "a")"},
      {"metadata key after segment/v1",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         ASSERT_OK(db.Put(cfs.Meta.get(), "z", "v"));
       },
       "segment metadata family has extra values"},
      {"term of a field that is not indexed",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // Field 3 sorts behind the seven fixture terms, and ID 8 continues the dense numbering,
         // which leaves the field as the fault.
         ASSERT_OK(db.Put(cfs.Terms.get(), termKey(3, "x"), termValue({8, 1, 1, 1})));
       },
       R"(invalid term key field=3 term="x")"},
      {"block overlapping its predecessor",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // Term 2's first block already ends at 4, so its second has to start at 5 or later.
         ASSERT_OK(db.Put(cfs.Postings.get(), postingKey(2, 1), postingValue({4}, {1}, 1)));
       },
       "posting ordinal range 4-4 is invalid"},
      {"block ending beyond the document count",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // Ordinal 6 does follow the first block's 4, so the upper bound of five documents is what
         // it breaks.
         ASSERT_OK(db.Put(cfs.Postings.get(), postingKey(2, 1), postingValue({6}, {1}, 1)));
       },
       "posting ordinal range 6-6 is invalid"},
      {"document frequency disagrees",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // The ID stays 2 and passes the density check; the mismatch appears when the statistics
         // are compared with the term's two blocks.
         ASSERT_OK(db.Put(cfs.Terms.get(), termKey(1, "hello"), termValue({2, 3, 5, 2})));
       },
       "term 2 statistics mismatch"},
      {"second block of a term missing",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // With (2,1) gone, the next block in key order is the first of term 3, and the message
         // shows both keys.
         ASSERT_OK(db.Delete(cfs.Postings.get(), postingKey(2, 1)));
       },
       "posting key=(3,0), want=(2,1)"},
      {"last term's block missing",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // No block follows term 7, so there is no other key to quote and the message differs from
         // the case above.
         ASSERT_OK(db.Delete(cfs.Postings.get(), postingKey(7, 0)));
       },
       "term 7 is missing posting block 0"},
      {"doc-value length total",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // Decodes, changes and encodes the block again, so that it stays well formed and only the
         // sum is off: field 1 adds up to 5 while the statistics still say 6.
         auto v = db.Get(cfs.DocValues.get(), docValuesKey(1));
         ASSERT_TRUE(v.has_value());
         auto block = codec::DecodeOrdinalDocValues(*v);
         ASSERT_TRUE(block.has_value());
         block->FieldLengths[0] = 1;  // document 1's title: 2 tokens
         std::string out;
         ASSERT_OK(codec::EncodeOrdinalDocValues(&out, *block));
         ASSERT_OK(db.Put(cfs.DocValues.get(), docValuesKey(1), out));
       },
       "docvalue field 1 total 5, want 6"},
      {"doc-value block key and content disagree",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // Moves the block that starts at ordinal 5 to key 6 with its content untouched. The
         // message gives the key's ordinal, then the content's: 6/5.
         auto v = db.Get(cfs.DocValues.get(), docValuesKey(5));
         ASSERT_TRUE(v.has_value());
         ASSERT_OK(db.Delete(cfs.DocValues.get(), docValuesKey(5)));
         ASSERT_OK(db.Put(cfs.DocValues.get(), docValuesKey(6), *v));
       },
       "docvalue block starts at 6/5, want 5"},
      {"corrupt posting value",
       [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
         // The codec's error passes through validation unchanged, so its sentinel is tested rather
         // than a text owned by the codec.
         ASSERT_OK(db.Put(cfs.Postings.get(), postingKey(1, 0), "garbage"));
       },
       "", codec::ErrCorruptValue},
  };
  // One written segment, copied for each case.
  qvtest::TempDir original;
  WriteTestSegment(original.path());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    std::filesystem::copy(original.path(), dir.path(), std::filesystem::copy_options::recursive);
    MutateStore(dir.path(), c.change);
    Store s(dir.path());
    auto got = validateSegment(base::Background(), *s.db);
    // An ASSERT here ends the whole test, so the cases after a change that went unnoticed do not
    // run.
    ASSERT_FALSE(got.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message);
    }
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(got.error(), c.sentinel)) << got.error().Message();
    }
  }
}

// Builds a store with the right number of families but one wrong name. The count check cannot
// catch that, so the lookup by name has to, and it reports a position instead of a name.
TEST(Validate, MissingFamilyIsNamedByPosition) {
  qvtest::TempDir dir;
  {
    orbelkv::Options o;
    o.Path = dir.path();
    auto db = orbelkv::Open(o);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    std::vector<orbelkv::CFSpec> specs;
    for (std::string_view name : storage::kSegmentFamilies) {
      specs.push_back({name == storage::kDocValuesFamily ? "other" : std::string(name),
                       orbelkv::DefaultColumnFamilyOptions()});
    }
    ASSERT_TRUE((*db)->CreateColumnFamilies(specs).has_value());
    // Closed inside its own scope, before the Store below opens the same directory.
    ASSERT_OK((*db)->Close());
  }
  Store s(dir.path());
  auto got = loadSegmentMetadata(base::Background(), *s.db);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "segment column family 3 is missing");
}

// Removes the metadata record and expects readExact's message behind the prefix that says what was
// being read.
TEST(Validate, MetadataReadFailureIsWrapped) {
  qvtest::TempDir dir;
  WriteTestSegment(dir.path());
  MutateStore(dir.path(), [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
    ASSERT_OK(db.Delete(cfs.Meta.get(), codec::kMetadataKey));
  });
  Store s(dir.path());
  auto got = loadSegmentMetadata(base::Background(), *s.db);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(read segment metadata: key "segment/v1" is missing)");
}

// The segment is sound and the context is cancelled before the call, so cancellation is the one
// failure that can come back.
TEST(Validate, CancelledContextReturnsItsError) {
  qvtest::TempDir dir;
  WriteTestSegment(dir.path());
  Store s(dir.path());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto got = validateSegment(ctx, *s.db);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
}

// One field with lengths 4294967295 and 1 sums to 4294967296, which would wrap to 0 in 32 bits.
// validateDocValues is called directly because this store is no complete segment.
TEST(Validate, DocValueTotalsPassThirtyTwoBits) {
  // Length totals wider than one length, on a store of one family.
  qvtest::TempDir dir;
  orbelkv::Options o;
  o.Path = dir.path();
  auto db = orbelkv::Open(o);
  ASSERT_TRUE(db.has_value());
  auto cf = (*db)->CreateColumnFamily("docvalues", orbelkv::DefaultColumnFamilyOptions());
  ASSERT_TRUE(cf.has_value());
  // Starts at ordinal 1 and holds two rows one field wide, so the length list has one entry per
  // document.
  codec::OrdinalDocValuesBlock b{1, {{0, 1}, {0, 2}}, 1, {UINT32_MAX, 1}};
  std::string v;
  ASSERT_OK(codec::EncodeOrdinalDocValues(&v, b));
  ASSERT_OK((*db)->Put(cf->get(), docValuesKey(1), v));
  const std::vector<codec::FieldStatistics> exact = {{7, uint64_t{UINT32_MAX} + 1, 0}};
  EXPECT_OK(validateDocValues(base::Background(), **db, **cf, exact, 2));
  const std::vector<codec::FieldStatistics> wrong = {{7, 5, 0}};
  EXPECT_EQ(validateDocValues(base::Background(), **db, **cf, wrong, 2).Message(),
            "docvalue field 7 total 4294967296, want 5");
  // The totals match here; the block covers two documents where three are asked for.
  EXPECT_EQ(validateDocValues(base::Background(), **db, **cf, exact, 3).Message(), "docvalue coverage 2, want 3");
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace quorvantis::segment
