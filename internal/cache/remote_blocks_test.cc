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

class RemoteBlocksTest : public cacheTest {};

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
  EXPECT_GT(m->GetStats().BlockRefEntries, 0);
  EXPECT_EQ(readAll(&secondEntries), 0);
  EXPECT_EQ(secondEntries, firstEntries);
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace quorvantis::cache
