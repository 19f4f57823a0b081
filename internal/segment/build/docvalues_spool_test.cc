// The doc-values spool: blocks, ordering checks, lifecycle, and ingestion
// of damaged records.
#include "internal/segment/build/docvalues_spool.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "internal/codec/keys.h"
#include "internal/segment/build/key_value_record.h"
#include "internal/segment/build/run_format.h"
#include "internal/segment/errors.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/txn.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

// Room for one block of two rows, each with two 4-byte field lengths and a 16-byte public ID: 2 *
// 24 = 48 bytes, plus 31 more, makes 79.
constexpr int64_t kRecordLimit = 2 * (4 * 2 + 16) + 31;

class DocValuesSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = resourceLedger::newResourceLedger(1 << 20, 0);
    ASSERT_TRUE(l.has_value());
    ledger = std::move(*l);
    ASSERT_OK(ledger->ownRoots({dir.path()}));
  }
  std::unique_ptr<docValuesSpool> make(int64_t blockSize = 2) {
    auto s = docValuesSpool::newDocValuesSpool(dir.Join("docvalues.bin"),
                                               ledger->handle(resourceKind::kPartitions, resourceKind::kDocValue), 2,
                                               blockSize, kRecordLimit);
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function with
    // a result. The error is read only when the check fails.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  std::vector<std::pair<std::string, std::string>> scan(orbelkv::DB& db, orbelkv::ColumnFamily& cf) {
    std::vector<std::pair<std::string, std::string>> out;
    auto txn = db.Begin();
    auto it = (*txn)->NewIterator(cf);
    for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(it->Key(), it->Value());
    // The iterator goes before the transaction it reads through.
    it->Close();
    (void)(*txn)->Rollback();
    return out;
  }

  qvtest::TempDir dir;
  std::unique_ptr<resourceLedger> ledger;
  const base::Context& ctx = base::Background();
};

// With two rows to a block, ordinals 1 and 2 fill the first block and ordinal 3 is left in a
// partial one that only finishWriting spills.
TEST_F(DocValuesSpoolTest, BlocksSpillAsTheyFillAndIngestInOrder) {
  auto s = make();
  const uint32_t lengths[][2] = {{1, 2}, {3, 4}, {5, 0}};
  ASSERT_OK(s->add(ctx, 1, lengths[0], 0, 10));
  // Four bytes are the header of the run alone: the first row still waits in the block in memory.
  EXPECT_EQ(s->size(), 4);
  ASSERT_OK(s->add(ctx, 2, lengths[1], 0, 20));  // the block is full: spilled at once
  EXPECT_GT(s->size(), 4);
  ASSERT_OK(s->add(ctx, 3, lengths[2], 1, 30));
  // The row of the partial block is charged to the ledger until finishWriting spills it, which
  // brings the charge back to zero below.
  EXPECT_GT(ledger->snapshot().BufferedBytes, 0);
  ASSERT_OK(s->finishWriting(ctx));
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
  EXPECT_EQ(s->add(ctx, 4, lengths[0], 0, 1).Message(), "segment: docvalue spool is closed");

  orbelkv::Options o;
  o.Path = dir.Join("db");
  auto db = orbelkv::Open(o);
  ASSERT_TRUE(db.has_value());
  auto cfs = storage::CreateSegmentSchema(**db);
  ASSERT_TRUE(cfs.has_value());
  ASSERT_OK(ingestDocValues(ctx, **db, cfs->DocValues.get(), *s));
  auto rows = scan(**db, *cfs->DocValues);
  ASSERT_EQ(rows.size(), 2u);
  // A key carries the first ordinal of its block, so the blocks {1, 2} and {3} appear under 1 and
  // 3.
  EXPECT_EQ(codec::DecodeDocValuesBlockKey(rows[0].first).value(), 1u);
  EXPECT_EQ(codec::DecodeDocValuesBlockKey(rows[1].first).value(), 3u);
  auto b1 = codec::DecodeOrdinalDocValues(rows[1].second);
  ASSERT_TRUE(b1.has_value());
  EXPECT_EQ(b1->PublicIDs, (std::vector<codec::DocumentID>{{1, 30}}));
  EXPECT_EQ(b1->FieldLengths, (std::vector<uint32_t>{5, 0}));
  ASSERT_OK(s->remove());
  // Removing twice succeeds; the second call finds the work done.
  ASSERT_OK(s->remove());
  EXPECT_TRUE(base::Is(base::StatPath(dir.Join("docvalues.bin")).error(), base::ErrNotExist));
  EXPECT_EQ(ledger->snapshot().TemporaryBytes, 0);
  cfs->DocValues.reset();
  EXPECT_OK((*db)->Close());
}

TEST_F(DocValuesSpoolTest, RefusesBadRows) {
  // Four rows to a block, so the one accepted row leaves the block open and the density checks
  // have something to compare with.
  auto s = make(4);
  const uint32_t two[] = {1, 1};
  const uint32_t one[] = {1};
  // Ordinal 0 is refused even as the first row of a block.
  EXPECT_EQ(s->add(ctx, 0, two, 0, 1), ErrCorruptBuildRecord);
  // One length does not match the two fields the spool was made for.
  EXPECT_EQ(s->add(ctx, 1, one, 0, 1), ErrCorruptBuildRecord);
  // A block may start at any ordinal above zero; after 5 only 6 fits, so both the gap to 7 and the
  // repeated 5 are refused.
  ASSERT_OK(s->add(ctx, 5, two, 0, 1));
  EXPECT_EQ(s->add(ctx, 7, two, 0, 1).Message(), "segment: corrupt build record: non-dense docvalue ordinal 7");
  EXPECT_EQ(s->add(ctx, 5, two, 0, 1).Message(), "segment: corrupt build record: non-dense docvalue ordinal 5");
  EXPECT_EQ(s->remove().Message(), "segment: cannot remove open docvalue spool");
  s->abort(/*retain=*/true);  // an unfinished file goes whatever retain says
  EXPECT_TRUE(base::Is(base::StatPath(dir.Join("docvalues.bin")).error(), base::ErrNotExist));
  // Giving up also returns the charge of the row that was never spilled.
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
}

TEST_F(DocValuesSpoolTest, AbortWithRetainKeepsAFinishedFile) {
  auto s = make();
  ASSERT_OK(s->finishWriting(ctx));
  s->abort(true);
  // A spool finished without rows still leaves a valid run: the four header bytes and no record.
  EXPECT_EQ(base::ReadFile(dir.Join("docvalues.bin")).value(), std::string("QVR\x01"));
  auto again = docValuesSpool::newDocValuesSpool(dir.Join("docvalues.bin"),
                                                 ledger->handle(resourceKind::kPartitions, resourceKind::kDocValue),
                                                 2, 2, kRecordLimit);
  EXPECT_TRUE(base::Is(again.error(), base::ErrExist));  // the file is still there
}

TEST_F(DocValuesSpoolTest, DamagedFramingStopsIngestion) {
  // A well-checksummed spill record whose key and value lengths do not add up.
  auto w = spillRunWriter::createSpillRun(dir.Join("docvalues.bin"));
  ASSERT_TRUE(w.has_value());
  std::string good;
  // An intact record comes first, so that ingestion has already accepted a row when it meets the
  // damaged one.
  ASSERT_OK(encodeKeyValue(&good, "\x01\x00\x00\x00\x01", "v"));
  ASSERT_TRUE(w->writeRecord(good).has_value());
  std::string bad = good;
  // The byte changes before writeRecord frames the record, so the checksum covers the damaged
  // bytes and only the check of the key-value lengths can catch it.
  bad[7] = 9;
  ASSERT_TRUE(w->writeRecord(bad).has_value());
  ASSERT_OK(w->close());
  // A spool that only reads that file.
  auto s = docValuesSpool::newDocValuesSpool(dir.Join("other.bin"),
                                             ledger->handle(resourceKind::kPartitions, resourceKind::kDocValue), 2, 2,
                                             kRecordLimit);
  ASSERT_TRUE(s.has_value());
  ASSERT_OK((*s)->finishWriting(ctx));
  // The rename replaces the spool's own empty run. It has to follow finishWriting, after which the
  // spool no longer writes to its file, and ingestion then reads the damaged run under the spool's
  // path.
  ASSERT_OK(base::RenameFile(dir.Join("docvalues.bin"), dir.Join("other.bin")));

  orbelkv::Options o;
  o.Path = dir.Join("db");
  auto db = orbelkv::Open(o);
  ASSERT_TRUE(db.has_value());
  auto cfs = storage::CreateSegmentSchema(**db);
  ASSERT_TRUE(cfs.has_value());
  EXPECT_EQ(ingestDocValues(ctx, **db, cfs->DocValues.get(), **s), ErrCorruptBuildRecord);
  // The intact first record must not show up either: the ingestion takes effect as a whole or not
  // at all.
  EXPECT_TRUE(scan(**db, *cfs->DocValues).empty());
  cfs->DocValues.reset();
  EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace quorvantis::segment
