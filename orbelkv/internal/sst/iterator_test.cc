#include "orbelkv/internal/sst/iterator.h"

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orbelkv/internal/sst/sst_testing.h"
#include "test/testing.h"

namespace orbelkv::sst {
namespace {

using testutil::Kv;

class IteratorTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("1.klog"); }

  std::unique_ptr<Reader> Open(std::vector<Kv> kvs, WriterOptions o) {
    testutil::SortInternal(&kvs);
    testutil::WriteTable(Path(), kvs, o);
    return testutil::MustOpen(Path(), caches_);
  }

  // A reader over a MemSource copy of Path() without any block cache, so
  // that every block load is a read the test can see.
  std::unique_ptr<Reader> OpenCounted(testutil::MemSource** mem, cache::BlockCache* bc = nullptr) {
    auto src = std::make_unique<testutil::MemSource>(testutil::ReadAll(Path()));
    *mem = src.get();
    auto r = OpenReaderFromContext(base::Background(), std::move(src), Path(), nullptr, bc, 9, testutil::Bytewise());
    EXPECT_TRUE(r.has_value());
    (*mem)->ClearReads();
    return std::move(*r);
  }

  qvtest::TempDir dir_;
  testutil::Caches caches_;
};

TEST_F(IteratorTest, ModelWalk) {
  const std::vector<testutil::ModelEntry> model = testutil::MakeModel({.keys = 3000, .blobEvery = 0, .seed = 5});
  for (bool btree : {false, true}) {
    WriterOptions o = testutil::DefaultOptions();
    o.BlockSize = 512;
    o.UseBTree = btree;
    o.BytewiseSeparators = true;
    ASSERT_OK(testutil::WriteModel(Path(), model, o));
    testutil::Caches caches;
    auto r = testutil::MustOpen(Path(), caches);
    ASSERT_NE(r, nullptr);
    EXPECT_GT(r->IndexEntries(), 100u);
    testutil::CheckScans(r.get(), model);
    testutil::CheckRandomWalk(r.get(), model, 20000, btree ? 2 : 3);
  }
}

TEST_F(IteratorTest, EmptyTable) {
  auto r = Open({}, testutil::DefaultOptions());
  ASSERT_NE(r, nullptr);
  auto it = r->NewIterator();
  EXPECT_FALSE(it->Valid());
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  it->SeekToLast();
  EXPECT_FALSE(it->Valid());
  it->Seek("a", 1);
  EXPECT_FALSE(it->Valid());
  it->SeekForPrev("a", 1);
  EXPECT_FALSE(it->Valid());
  it->Next();
  it->Prev();
  EXPECT_FALSE(it->Valid());
  EXPECT_OK(it->Err());
}

TEST_F(IteratorTest, PositioningEdges) {
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 1;  // one entry per block
  o.BytewiseSeparators = true;
  // Index key of block 0 is "abd"@0 (shortened from "abcdef").
  auto r = Open({{"abcdef", 5, "1"}, {"abz", 7, "2"}, {"abz", 4, "3"}, {"b", 2, "4"}}, o);
  ASSERT_NE(r, nullptr);
  auto it = r->NewIterator();
  auto at = [&](const char* key, uint64_t seq) {
    return it->Valid() && it->UserKey() == key && it->Seq() == seq;
  };
  it->Seek("abcz", 9);  // between block 0's last entry and its index key
  EXPECT_TRUE(at("abz", 7));
  it->Seek("abz", 3);  // below every version of abz: the next user key
  EXPECT_TRUE(at("b", 2));
  it->Seek("abz", 5);
  EXPECT_TRUE(at("abz", 4));
  it->Seek("c", 9);  // beyond the largest entry
  EXPECT_FALSE(it->Valid());
  EXPECT_OK(it->Err());

  it->SeekForPrev("aa", 1);  // below the first entry
  EXPECT_FALSE(it->Valid());
  it->SeekForPrev("zzz", 1);  // above the last entry
  EXPECT_TRUE(at("b", 2));
  it->SeekForPrev("abz", 7);  // exactly on an entry
  EXPECT_TRUE(at("abz", 7));
  it->SeekForPrev("abz", 5);  // between two versions: the newer one
  EXPECT_TRUE(at("abz", 7));
  it->SeekForPrev("abcz", 9);
  EXPECT_TRUE(at("abcdef", 5));

  it->SeekToLast();
  EXPECT_TRUE(at("b", 2));
  it->Next();  // off the end: invalid, and Prev does nothing
  EXPECT_FALSE(it->Valid());
  it->Prev();
  EXPECT_FALSE(it->Valid());
  it->SeekToFirst();
  EXPECT_TRUE(at("abcdef", 5));
  it->Prev();  // before the first entry
  EXPECT_FALSE(it->Valid());
  it->Next();  // Next on an invalid iterator does nothing
  EXPECT_FALSE(it->Valid());
  EXPECT_OK(it->Err());
}

TEST_F(IteratorTest, EntryFields) {
  auto r = Open({{"k", 3, "", 99, true, true}, {"v", 2, "val", -5}}, testutil::DefaultOptions());
  ASSERT_NE(r, nullptr);
  auto it = r->NewIterator();
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_TRUE(it->IsTombstone());
  EXPECT_TRUE(it->IsSingleDelete());
  EXPECT_EQ(it->TTL(), 99);
  it->Next();
  ASSERT_TRUE(it->Valid());
  EXPECT_FALSE(it->IsTombstone());
  EXPECT_EQ(it->TTL(), -5);
  EXPECT_EQ(*it->Value(), "val");
  const BlobRefInfo ref = it->BlobRef();
  EXPECT_FALSE(ref.IsBlob);
  EXPECT_EQ(ref.ID, 0u);
  EXPECT_EQ(ref.Offset, 0u);
  EXPECT_EQ(ref.ValLen, 0u);
}

TEST_F(IteratorTest, BlobValuesAndDamagedFrame) {
  BlobWriter bw(dir_.path(), [] { return 42; }, 1 << 30);
  WriterOptions o = testutil::DefaultOptions();
  o.Blobs = &bw;
  testutil::WriteTable(Path(), {{"a", 1, std::string(1000, 'a')}, {"b", 1, std::string(2000, 'b')}}, o);
  ASSERT_TRUE(bw.Finish().has_value());
  auto r = testutil::MustOpen(Path(), caches_);
  ASSERT_NE(r, nullptr);
  auto it = r->NewIterator();
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  const BlobRefInfo ref = it->BlobRef();
  EXPECT_TRUE(ref.IsBlob);
  EXPECT_EQ(ref.ID, 42u);
  EXPECT_EQ(ref.Offset, 0u);
  EXPECT_EQ(ref.ValLen, 1000u);
  EXPECT_EQ(*it->Value(), std::string(1000, 'a'));
  it->Next();
  EXPECT_EQ(it->BlobRef().Offset, 1000u + kVlogHeaderSize);

  // Damage the second frame: Value fails, the iterator stays where it was.
  {
    auto f = base::File::Open(BlobPath(dir_.path(), 42), O_WRONLY);
    ASSERT_TRUE(f.has_value());
    ASSERT_OK(f->WriteAt("X", 1000 + kVlogHeaderSize + kVlogHeaderSize + 5));
  }
  auto v = it->Value();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), ErrSSTCorruption);
  EXPECT_TRUE(it->Valid());
  EXPECT_OK(it->Err());
  EXPECT_EQ(it->UserKey(), "b");
}

TEST_F(IteratorTest, ForwardScanLeavesOffsetsUncomputed) {
  WriterOptions o = testutil::DefaultOptions();
  std::vector<Kv> kvs;
  for (int i = 0; i < 300; ++i) kvs.push_back({"key" + std::to_string(1000 + i), 1, "value"});
  auto r = Open(kvs, o);
  ASSERT_NE(r, nullptr);
  ASSERT_GT(r->IndexEntries(), 1u);
  auto it = r->NewIterator();
  it->SeekToFirst();
  int n = 0;
  for (; it->Valid(); it->Next()) ++n;
  EXPECT_EQ(n, 300);
  EXPECT_OK(it->Err());
  cache::BlockPtr b0 = caches_.bc->Get(1, 0);
  ASSERT_NE(b0, nullptr);
  EXPECT_EQ(b0->Offsets(), nullptr);
  // A seek needs the full list, and publishes it on the shared block.
  it->Seek("key1001", 1);
  ASSERT_TRUE(it->Valid());
  ASSERT_NE(b0->Offsets(), nullptr);
  EXPECT_GT(b0->Offsets()->size(), 100u);
  // A backward step from a forward-scanned block uses the offsets recorded so far.
  auto it2 = r->NewIterator();
  it2->SeekToFirst();
  it2->Next();
  it2->Next();
  it2->Prev();
  ASSERT_TRUE(it2->Valid());
  EXPECT_EQ(it2->UserKey(), "key1001");
}

// Table of n blocks of about 4 KiB each.
void WriteBlocks(const std::string& path, int n, std::vector<size_t> bigBlocks = {},
                 compress::Algorithm codec = compress::kNone) {
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 4000;
  o.Compression = codec;
  auto w = NewWriter(path, o);
  ASSERT_TRUE(w.has_value());
  int key = 0;
  for (int b = 0; b < n; ++b) {
    const bool big = std::find(bigBlocks.begin(), bigBlocks.end(), static_cast<size_t>(b)) != bigBlocks.end();
    const size_t vlen = big ? 300 * 1024 : 3990;
    std::string v(vlen, static_cast<char>('a' + b % 26));
    ASSERT_OK((*w)->Add(testutil::ModelKey(key++), v, 1, 0, false, false));
  }
  ASSERT_TRUE((*w)->Finish().has_value());
}

TEST_F(IteratorTest, ReadaheadForward) {
  WriteBlocks(Path(), 200);
  testutil::MemSource* mem;
  auto r = OpenCounted(&mem);
  ASSERT_EQ(r->IndexEntries(), 200u);
  auto it = r->NewIterator();
  it->SeekToFirst();  // block 0
  it->Next();         // block 1
  it->Next();         // block 2: the third adjacent load starts a run
  ASSERT_TRUE(it->Valid());
  auto reads = mem->Reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].second, r->indexAt(0).handle.length);
  EXPECT_EQ(reads[1].second, r->indexAt(1).handle.length);
  EXPECT_EQ(reads[2].first, r->indexAt(2).handle.offset);
  EXPECT_GE(reads[2].second, 256u * 1024);
  EXPECT_LT(reads[2].second, 256u * 1024 + 4100);
  // The rest of the table takes a few large reads.
  int n = 3;
  for (it->Next(); it->Valid(); it->Next()) ++n;
  EXPECT_EQ(n, 200);
  EXPECT_OK(it->Err());
  reads = mem->Reads();
  EXPECT_LE(reads.size(), 6u);
  // The last run ends at the table's last block whatever its sum.
  const blockHandle last = r->indexAt(199).handle;
  EXPECT_EQ(reads.back().first + reads.back().second, last.offset + last.length);
}

TEST_F(IteratorTest, ReadaheadBackward) {
  WriteBlocks(Path(), 200);
  testutil::MemSource* mem;
  auto r = OpenCounted(&mem);
  auto it = r->NewIterator();
  it->Seek(testutil::ModelKey(5), 1);  // block 5
  it->Prev();                          // block 4
  it->Prev();                          // block 3: a backward run ending at block 3
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->UserKey(), testutil::ModelKey(3));
  auto reads = mem->Reads();
  ASSERT_EQ(reads.size(), 3u);
  // Towards block 0 the sum stays below 256 KiB: the run starts at block 0.
  EXPECT_EQ(reads[2].first, 0u);
  const blockHandle b3 = r->indexAt(3).handle;
  EXPECT_EQ(reads[2].second, b3.offset + b3.length);
  it->Prev();
  it->Prev();
  it->Prev();
  EXPECT_EQ(it->UserKey(), testutil::ModelKey(0));
  EXPECT_EQ(mem->Reads().size(), 3u);  // blocks 2, 1, 0 came from the run

  // Far from the start, the backward run covers 256 KiB.
  auto it2 = r->NewIterator();
  mem->ClearReads();
  it2->Seek(testutil::ModelKey(150), 1);
  it2->Prev();
  it2->Prev();
  reads = mem->Reads();
  ASSERT_EQ(reads.size(), 3u);
  const blockHandle b148 = r->indexAt(148).handle;
  EXPECT_EQ(reads[2].first + reads[2].second, b148.offset + b148.length);
  EXPECT_GE(reads[2].second, 256u * 1024);
}

TEST_F(IteratorTest, NoReadaheadWhenAlternating) {
  WriteBlocks(Path(), 20);
  testutil::MemSource* mem;
  auto r = OpenCounted(&mem);
  auto it = r->NewIterator();
  it->SeekToFirst();  // 0
  it->Next();         // 1
  it->Prev();         // 0
  it->Next();         // 1
  it->Prev();         // 0
  ASSERT_TRUE(it->Valid());
  for (const auto& [off, len] : mem->Reads()) EXPECT_LT(len, 8192u);
  EXPECT_EQ(mem->Reads().size(), 5u);
}

// An iterator told it reads the whole table (a compaction's) reads ahead
// from its first block: no block is read alone, none enters the cache.
TEST_F(IteratorTest, WholeTableScanReadsAheadFromTheFirstBlock) {
  WriteBlocks(Path(), 200);
  testutil::MemSource* mem;
  auto bc = cache::NewBlockCache(64 << 20);
  auto r = OpenCounted(&mem, bc.get());
  auto it = r->NewIteratorContext(base::Background(), false, true);
  int n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
  EXPECT_OK(it->Err());
  EXPECT_EQ(n, 200);
  const auto reads = mem->Reads();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].first, 0u);
  EXPECT_GE(reads[0].second, 256u * 1024);
  EXPECT_LE(reads.size(), 4u);
  for (size_t b : {0, 1, 2, 199}) EXPECT_EQ(bc->Get(9, r->indexAt(b).handle.offset), nullptr) << b;
}

// Readahead runs lie in buffers that the thread freeing them reuses: a run
// still held (by an iterator parked on one of its blocks) keeps its bytes
// while other iterators, on this thread and on others, free their runs and
// read new ones.
TEST_F(IteratorTest, ReusedRunBuffersNeverChangeBytesStillHeld) {
  constexpr int kBlocks = 400;  // ~1.6 MB: six runs per scan
  WriteBlocks(Path(), kBlocks);
  testutil::MemSource* mem;
  auto r = OpenCounted(&mem);
  auto isBlock = [](Iterator& it, int b) {
    auto v = it.Value();
    return v.has_value() && it.UserKey() == testutil::ModelKey(b) && v->size() == 3990 &&
           v->find_first_not_of(static_cast<char>('a' + b % 26)) == std::string_view::npos;
  };
  std::vector<std::unique_ptr<Iterator>> parked;
  std::vector<int> at;
  for (int p = 0; p < 6; ++p) {
    auto it = r->NewIterator();
    it->SeekToFirst();
    const int stop = 3 + 67 * p;  // past block 2, where runs start; each in another run
    for (int b = 0; b < stop; ++b) it->Next();
    ASSERT_TRUE(it->Valid());
    ASSERT_TRUE(isBlock(*it, stop)) << stop;
    parked.push_back(std::move(it));
    at.push_back(stop);
  }
  auto scans = [&](int* bad) {
    for (int round = 0; round < 3; ++round) {
      auto it = r->NewIterator();
      int b = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next(), ++b) {
        if (!isBlock(*it, b)) ++*bad;
      }
      if (b != kBlocks || it->Err()) ++*bad;
    }
  };
  int bad[4] = {};
  std::vector<std::thread> threads;
  for (int t = 1; t < 4; ++t) threads.emplace_back(scans, &bad[t]);
  scans(&bad[0]);
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << t;
  for (size_t p = 0; p < parked.size(); ++p) {
    Iterator& it = *parked[p];
    EXPECT_TRUE(isBlock(it, at[p])) << at[p];
    int b = at[p];
    for (it.Next(), ++b; it.Valid(); it.Next(), ++b) ASSERT_TRUE(isBlock(it, b)) << b;
    EXPECT_EQ(b, kBlocks);
  }
}

// Run buffers handed from one iterator to the next are read into only once
// nothing else holds them: one still held keeps its bytes, a free one
// serves the next runs.
TEST_F(IteratorTest, AdoptedRunBuffersAreReadIntoOnlyWhenFree) {
  constexpr int kBlocks = 400;  // ~1.6 MB: six runs per scan
  WriteBlocks(Path(), kBlocks);
  testutil::MemSource* mem;
  auto r = OpenCounted(&mem);
  auto scan = [&](Iterator& it) {
    int b = 0;
    for (it.SeekToFirst(); it.Valid(); it.Next(), ++b) {
      auto v = it.Value();
      if (!v.has_value() || it.UserKey() != testutil::ModelKey(b) || v->size() != 3990 ||
          v->find_first_not_of(static_cast<char>('a' + b % 26)) != std::string_view::npos) {
        return -1;
      }
    }
    return it.Err() ? -1 : b;
  };
  auto first = r->NewIterator();
  ASSERT_EQ(scan(*first), kBlocks);
  Iterator::RunBuffers bufs = first->TakeRunBuffers();
  first.reset();
  ASSERT_NE(bufs.slot[0], nullptr);
  ASSERT_NE(bufs.slot[1], nullptr);
  const std::shared_ptr<const pageVector<char>> held = bufs.slot[0];
  const std::string heldBytes(bytesOf(*held));
  const std::weak_ptr<pageVector<char>> free = bufs.slot[1];
  pageVector<char>& f = *bufs.slot[1];
  std::memset(f.data(), 0, f.size());

  auto second = r->NewIterator();
  second->AdoptRunBuffers(std::move(bufs));
  EXPECT_EQ(scan(*second), kBlocks);
  EXPECT_EQ(bytesOf(*held), heldBytes);
  const std::shared_ptr<pageVector<char>> reused = free.lock();
  ASSERT_NE(reused, nullptr);  // still the second iterator's
  EXPECT_NE(bytesOf(*reused).find_first_not_of('\0'), std::string_view::npos);
}

// A whole-table read (a merge's input) keeps no spare run buffer: a merge
// holds an iterator on every input at once, so only the current run may stay.
TEST_F(IteratorTest, WholeTableReadKeepsOnlyItsCurrentRun) {
  constexpr int kBlocks = 400;  // ~1.6 MB: six runs per scan
  WriteBlocks(Path(), kBlocks);
  testutil::MemSource* mem;
  auto r = OpenCounted(&mem);
  auto it = r->NewIteratorContext(base::Background(), false, true);
  int b = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next(), ++b) {
    auto v = it->Value();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(it->UserKey(), testutil::ModelKey(b));
    ASSERT_EQ(v->size(), 3990u);
  }
  ASSERT_OK(it->Err());
  ASSERT_EQ(b, kBlocks);
  Iterator::RunBuffers bufs = it->TakeRunBuffers();
  EXPECT_NE(bufs.slot[0], nullptr);  // the last run
  EXPECT_EQ(bufs.slot[1], nullptr);
}

// Compressed blocks of readahead runs, decoded into the iterator's own
// buffers where the codec allows it: every entry reads right forwards and
// backwards, with two iterators taking turns, and from the cache after an
// iterator that caches its reads.
TEST_F(IteratorTest, CompressedRunBlocksReadRight) {
  constexpr int kBlocks = 400;
  for (compress::Algorithm codec : {compress::kLZ4, compress::kZstd, compress::kNone}) {
    SCOPED_TRACE(static_cast<int>(codec));
    WriteBlocks(Path(), kBlocks, {}, codec);
    testutil::MemSource* mem;
    auto bc = cache::NewBlockCache(64 << 20);
    auto r = OpenCounted(&mem, bc.get());
    auto isBlock = [](Iterator& it, int b) {
      auto v = it.Value();
      return it.Valid() && v.has_value() && it.UserKey() == testutil::ModelKey(b) && v->size() == 3990 &&
             v->find_first_not_of(static_cast<char>('a' + b % 26)) == std::string_view::npos;
    };
    auto a = r->NewIterator();
    auto b = r->NewIterator();
    a->SeekToFirst();
    b->SeekToFirst();
    for (int i = 0; i < kBlocks; ++i, a->Next(), b->Next()) {
      ASSERT_TRUE(isBlock(*a, i)) << i;
      ASSERT_TRUE(isBlock(*b, i)) << i;
    }
    EXPECT_FALSE(a->Valid() || a->Err() || b->Valid() || b->Err());
    int i = kBlocks;
    for (a->SeekToLast(); a->Valid(); a->Prev()) ASSERT_TRUE(isBlock(*a, --i)) << i;
    EXPECT_EQ(i, 0);
    EXPECT_OK(a->Err());

    auto caching = r->NewIteratorContext(base::Background(), true);
    i = 0;
    for (caching->SeekToFirst(); caching->Valid(); caching->Next(), ++i) ASSERT_TRUE(isBlock(*caching, i)) << i;
    EXPECT_EQ(i, kBlocks);
    mem->ClearReads();
    auto cached = r->NewIterator();
    i = 0;
    for (cached->SeekToFirst(); cached->Valid(); cached->Next(), ++i) ASSERT_TRUE(isBlock(*cached, i)) << i;
    EXPECT_EQ(i, kBlocks);
    EXPECT_TRUE(mem->Reads().empty());
  }
}

TEST_F(IteratorTest, RunBlocksBypassCachesAndBigBlockRunsAlone) {
  WriteBlocks(Path(), 10, {2});
  testutil::MemSource* mem;
  auto bc = cache::NewBlockCache(64 << 20);
  auto r = OpenCounted(&mem, bc.get());
  // Block 4 is cached before the scan and is used from the cache.
  ASSERT_TRUE(r->readDataBlock(base::Background(), 4).has_value());
  mem->ClearReads();
  SetProfiling(true);
  ResetProfile();
  auto it = r->NewIterator();
  it->SeekToFirst();
  it->Next();
  it->Next();  // block 2 (300 KiB) alone forms the run
  auto reads = mem->Reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[2].second, r->indexAt(2).handle.length);
  EXPECT_EQ(bc->Get(9, r->indexAt(2).handle.offset), nullptr);  // not cached
  it->Next();  // block 3: a new run up to the table's end
  reads = mem->Reads();
  ASSERT_EQ(reads.size(), 4u);
  const blockHandle last = r->indexAt(9).handle;
  EXPECT_EQ(reads[3].first + reads[3].second, last.offset + last.length);
  int n = 4;
  for (it->Next(); it->Valid(); it->Next()) ++n;
  EXPECT_EQ(n, 10);
  EXPECT_EQ(mem->Reads().size(), 4u);
  const ReadProfile p = ProfileSnapshot();
  SetProfiling(false);
  EXPECT_EQ(p.BlockCacheHits, 1u);  // block 4
  EXPECT_EQ(p.DiskReads, 4u);
  for (size_t b : {0, 1, 4}) EXPECT_NE(bc->Get(9, r->indexAt(b).handle.offset), nullptr) << b;
  for (size_t b : {3, 5, 9}) EXPECT_EQ(bc->Get(9, r->indexAt(b).handle.offset), nullptr) << b;
}

// An iterator that caches all its reads keeps the blocks of readahead runs
// and its blob values in the block cache; an ordinary one keeps neither.
TEST_F(IteratorTest, CacheAllReadsKeepsRunBlocksAndBlobValues) {
  WriteBlocks(Path(), 10);
  testutil::MemSource* mem;
  auto bc = cache::NewBlockCache(64 << 20);
  auto r = OpenCounted(&mem, bc.get());
  auto it = r->NewIteratorContext(base::Background(), true);
  int n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
  EXPECT_EQ(n, 10);
  EXPECT_EQ(mem->Reads().size(), 3u);  // blocks 0, 1, then one run
  for (size_t b = 0; b < 10; ++b) EXPECT_NE(bc->Get(9, r->indexAt(b).handle.offset), nullptr) << b;
  // A second scan reads nothing.
  mem->ClearReads();
  auto again = r->NewIterator();
  for (again->SeekToFirst(); again->Valid(); again->Next()) {
  }
  EXPECT_OK(again->Err());
  EXPECT_TRUE(mem->Reads().empty());

  const std::string blobTable = dir_.Join("2.klog");
  BlobWriter bw(dir_.path(), [] { return 43; }, 1 << 30);
  WriterOptions o = testutil::DefaultOptions();
  o.Blobs = &bw;
  testutil::WriteTable(blobTable, {{"a", 1, std::string(1000, 'a')}}, o);
  ASSERT_TRUE(bw.Finish().has_value());
  auto br = testutil::MustOpen(blobTable, caches_, 2);
  ASSERT_NE(br, nullptr);
  auto cached = br->NewIteratorContext(base::Background(), true);
  cached->SeekToFirst();
  ASSERT_TRUE(cached->Valid());
  EXPECT_EQ(*cached->Value(), std::string(1000, 'a'));
  {
    auto f = base::File::Open(BlobPath(dir_.path(), 43), O_WRONLY);
    ASSERT_TRUE(f.has_value());
    ASSERT_OK(f->WriteAt("X", kVlogHeaderSize + 5));
  }
  // The damaged frame is not read again by a caching iterator; an ordinary
  // one reads the file and finds the damage.
  auto second = br->NewIteratorContext(base::Background(), true);
  second->SeekToFirst();
  ASSERT_TRUE(second->Valid());
  EXPECT_EQ(*second->Value(), std::string(1000, 'a'));
  auto plain = br->NewIterator();
  plain->SeekToFirst();
  ASSERT_TRUE(plain->Valid());
  auto v = plain->Value();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), ErrSSTCorruption);
}

TEST_F(IteratorTest, ErrorsStopTheIterator) {
  WriteBlocks(Path(), 10);
  testutil::MemSource* mem;
  auto r = OpenCounted(&mem);
  // Damage block 3's payload.
  mem->data()[r->indexAt(3).handle.offset + kFrameHeaderSize + 100] ^= 1;
  auto it = r->NewIterator();
  it->SeekToFirst();
  int n = 0;
  for (; it->Valid(); it->Next()) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(it->Err(), ErrSSTCorruption);
  // The error is final.
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->Err(), ErrSSTCorruption);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto it2 = r->NewIteratorContext(ctx);
  it2->SeekToFirst();
  ASSERT_TRUE(it2->Valid());
  cancel();
  it2->Next();  // the next block cannot be loaded
  EXPECT_FALSE(it2->Valid());
  EXPECT_EQ(it2->Err(), base::ErrCanceled);
}

}  // namespace
}  // namespace orbelkv::sst
