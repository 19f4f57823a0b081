// The block tier behind a remote open of a published segment: a second read
// of the same blocks costs no ranged object-store request.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "internal/cache/cache_testing.h"
#include "internal/storage/counting.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/remote.h"
#include "orbelkv/txn.h"

namespace quorvantis::cache {
namespace {

using testing::cacheTest;
using testing::waitMinute;
using testing::writerHold;

class RemoteBlocksTest : public cacheTest {
 protected:
  // A remote open of the commit's checkpoint reading through the block tier
  // of m and through the counted store.
  base::Result<std::unique_ptr<orbelkv::DB>> openRemote(Manager& m, const v1::SegmentCommit& c,
                                                        const std::shared_ptr<orbelkv::ObjectStore>& counted,
                                                        const std::string& local) {
    const std::string ns = base::HexEncode(c.segment().internal_metadata_digest());
    orbelkv::Options o;
    o.Path = dir_.Join(local);
    o.ReadOnly = true;
    o.BlockCacheSize = -1;  // no in-process block cache: every block read asks the tier
    o.PersistentBlockCache = m.PersistentBlocks(ns);
    o.BlockCacheNamespace = ns;
    return orbelkv::OpenRemoteCheckpoint(base::Background(), counted, c.segment().checkpoint_prefix(), o);
  }
};

// Reads every entry of every family; returns the entries read.
int64_t readAllEntries(orbelkv::DB& db) {
  int64_t entries = 0;
  for (const std::string& name : db.ListColumnFamilies()) {
    auto cf = db.GetColumnFamily(name);
    EXPECT_NE(cf, nullptr);
    auto txn = db.Begin();
    EXPECT_OK(txn);
    auto it = (*txn)->NewIterator(*cf);
    for (it->SeekToFirst(); it->Valid(); it->Next()) entries++;
    EXPECT_OK(it->Err());
  }
  return entries;
}

TEST_F(RemoteBlocksTest, SecondReadOfAdmittedBlocksMakesNoRangedReads) {
  auto m = open();
  const v1::SegmentCommit& c = commit(1);
  auto counted = storage::NewCountingStore(fs_);
  const std::string ns = base::HexEncode(c.segment().internal_metadata_digest());
  auto blocks = m->PersistentBlocks(ns);
  orbelkv::Options o;
  o.Path = dir_.Join("remote");
  o.ReadOnly = true;
  o.BlockCacheSize = -1;  // no in-process block cache: every block read asks the tier
  o.PersistentBlockCache = blocks;
  o.BlockCacheNamespace = ns;
  auto db = orbelkv::OpenRemoteCheckpoint(base::Background(), counted, c.segment().checkpoint_prefix(), o);
  ASSERT_OK(db);
  // Reads every entry of every family; returns the ranged reads it made.
  auto readAll = [&](int64_t* entries) -> int64_t {
    const int64_t before = counted->Snapshot().RangeGets;
    *entries = 0;
    for (const std::string& name : (*db)->ListColumnFamilies()) {
      auto cf = (*db)->GetColumnFamily(name);
      EXPECT_NE(cf, nullptr);
      auto txn = (*db)->Begin();
      EXPECT_OK(txn);
      auto it = (*txn)->NewIterator(*cf);
      for (it->SeekToFirst(); it->Valid(); it->Next()) (*entries)++;
      EXPECT_OK(it->Err());
    }
    return counted->Snapshot().RangeGets - before;
  };
  int64_t firstEntries = 0, secondEntries = 0;
  EXPECT_GT(readAll(&firstEntries), 0);
  EXPECT_GT(firstEntries, 0);
  ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
  EXPECT_GT(m->GetStats().BlockRefEntries, 0);
  EXPECT_EQ(readAll(&secondEntries), 0);
  EXPECT_EQ(secondEntries, firstEntries);
  ASSERT_OK((*db)->Close());
}

// The reads return with the writer held: nothing they fetched is on disk yet,
// and reading again fetches nothing. Once the writer has run, a restarted
// process on the same cache directory reads every block from the tier.
TEST_F(RemoteBlocksTest, ReadsReturnBeforeTheirBlocksAreAdmittedAndARestartFindsThem) {
  const v1::SegmentCommit& c = commit(1);
  auto counted = storage::NewCountingStore(fs_);
  int64_t entries = 0, fetched = 0;
  int refs = 0;
  {
    auto m = open();
    writerHold hold;
    hold.install(*m);
    auto db = openRemote(*m, c, counted, "first");
    ASSERT_OK(db);
    entries = readAllEntries(**db);
    EXPECT_GT(entries, 0);
    fetched = counted->Snapshot().RangeGets;
    EXPECT_GT(fetched, 0);
    ASSERT_OK(waitMinute(hold.reached));
    EXPECT_EQ(m->GetStats().BlockRefEntries, 0);
    EXPECT_EQ(m->GetStats().BlockContentEntries, 0);
    EXPECT_EQ(readAllEntries(**db), entries);
    EXPECT_EQ(counted->Snapshot().RangeGets, fetched);  // served from what was handed over

    hold.released.Set();
    ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
    refs = m->GetStats().BlockRefEntries;
    EXPECT_GT(refs, 0);
    EXPECT_EQ(m->DroppedBlockAdmissions(), 0);
    EXPECT_EQ(m->FailedBlockAdmissions(), 0);
    ASSERT_OK((*db)->Close());
  }
  auto m = open();
  EXPECT_EQ(m->GetStats().BlockRefEntries, refs);
  auto db = openRemote(*m, c, counted, "second");
  ASSERT_OK(db);
  const int64_t before = counted->Snapshot().RangeGets;
  EXPECT_EQ(readAllEntries(**db), entries);
  EXPECT_LT(counted->Snapshot().RangeGets - before, fetched);  // the tables' opens, no block
  // Had a block been missing, it would have been fetched and admitted now.
  ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
  EXPECT_EQ(m->GetStats().BlockRefEntries, refs);
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace quorvantis::cache
