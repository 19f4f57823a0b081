#include "orbelkv/internal/sst/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "orbelkv/blockcache/blockcache.h"
#include "orbelkv/internal/format/format.h"
#include "orbelkv/internal/sst/index.h"
#include "orbelkv/internal/sst/sst_testing.h"
#include "orbelkv/objstore/fs.h"
#include "test/testing.h"

namespace orbelkv::sst {
namespace {

using testutil::Kv;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ReaderTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("1.klog"); }

  // Writes kvs to Path() with small blocks and opens it.
  std::unique_ptr<Reader> WriteAndOpen(std::vector<Kv> kvs, WriterOptions o = testutil::DefaultOptions()) {
    if (o.BlockSize == 0) o.BlockSize = 64;
    testutil::SortInternal(&kvs);
    testutil::WriteTable(Path(), kvs, o);
    return testutil::MustOpen(Path(), caches_);
  }

  qvtest::TempDir dir_;
  testutil::Caches caches_;
};

TEST_F(ReaderTest, OpenRefusesDamagedFooter) {
  testutil::WriteTable(Path(), {{"a", 1, "v"}}, testutil::DefaultOptions());
  const std::string good = testutil::ReadAll(Path());
  std::string badMagic = good;
  badMagic[good.size() - 1] ^= 1;
  std::string badIndex = good;  // flip a byte inside the index frame
  badIndex[good.size() - kFooterSize - 2] ^= 1;
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"empty", ""},
      {"63 bytes", good.substr(good.size() - 63)},
      {"bad magic", badMagic},
      {"bad index checksum", badIndex},
      {"footer only", good.substr(good.size() - kFooterSize)},
  };
  for (const auto& c : kCases) {
    testutil::WriteAll(Path(), c.bytes);
    testutil::Caches caches;
    auto r = OpenReader(Path(), caches.fc.get(), caches.bc.get(), 1, testutil::Bytewise());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrSSTCorruption)) << c.name << ": " << r.error().Message();
    // The source was closed: the file cache holds nothing.
    EXPECT_EQ(caches.fc->NumOpen(), 0) << c.name;
  }
  auto missing = OpenReader(dir_.Join("nope.klog"), caches_.fc.get(), caches_.bc.get(), 1, testutil::Bytewise());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST_F(ReaderTest, BloomFlagWithoutBloomBlock) {
  WriterOptions o = testutil::DefaultOptions();
  testutil::WriteTable(Path(), {{"a", 1, "v"}}, o);
  std::string bytes = testutil::ReadAll(Path());
  bytes[bytes.size() - kFooterSize + 48] |= kFooterBloom;  // flag set, length 0
  testutil::WriteAll(Path(), bytes);
  auto r = testutil::MustOpen(Path(), caches_);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->MayContain("zzz"));
  EXPECT_TRUE(r->MayContainHash(12345));
}

TEST_F(ReaderTest, PointLookups) {
  const int64_t now = NowNanos();
  std::vector<Kv> kvs = {
      {"apple", 10, "a10"}, {"apple", 5, "a5"}, {"apple", 3, "", 0, true},
      {"banana", 8, "b8"},
      {"cherry", 20, "c20"},                         // only above the lookups' sequence below
      {"date", 4, "d4", now - 1},                    // expired
      {"elder", 4, "e4", now + 3600'000'000'000},    // expires in an hour
      {"fig", 6, "", 0, true, true},                 // single delete
  };
  for (int i = 0; i < 40; ++i) kvs.push_back({"zz" + std::to_string(1000 + i), 1, "filler"});
  WriterOptions o = testutil::DefaultOptions();
  o.EnableBloom = true;
  o.BloomFPR = 0.01;
  auto r = WriteAndOpen(kvs, o);
  ASSERT_NE(r, nullptr);
  EXPECT_GT(r->IndexEntries(), 3u);
  const struct {
    std::string key;
    uint64_t seq;
    bool found, deleted;
    uint64_t gotSeq;
    std::string value;
  } kCases[] = {
      {"apple", 100, true, false, 10, "a10"},
      {"apple", 10, true, false, 10, "a10"},
      {"apple", 9, true, false, 5, "a5"},
      {"apple", 4, true, true, 3, ""},
      {"apple", 2, false, false, 0, ""},   // every version is newer
      {"banana", 8, true, false, 8, "b8"},
      {"cherry", 19, false, false, 0, ""},
      {"date", 9, true, true, 4, ""},
      {"elder", 9, true, false, 4, "e4"},
      {"fig", 9, true, true, 6, ""},
      {"aardvark", 9, false, false, 0, ""},
      {"blueberry", 9, false, false, 0, ""},
      {"zz1039", 1, true, false, 1, "filler"},
      {"zzz", 9, false, false, 0, ""},     // beyond the last key
  };
  for (const auto& c : kCases) {
    for (bool prefiltered : {false, true}) {
      auto g = prefiltered ? r->GetPrefiltered(c.key, c.seq, now) : r->Get(c.key, c.seq, now);
      ASSERT_TRUE(g.has_value()) << c.key;
      EXPECT_EQ(g->found, c.found) << c.key << "@" << c.seq;
      EXPECT_EQ(g->deleted, c.deleted) << c.key << "@" << c.seq;
      EXPECT_EQ(g->seq, c.gotSeq) << c.key << "@" << c.seq;
      EXPECT_EQ(g->value, c.value) << c.key << "@" << c.seq;
    }
  }
  EXPECT_EQ(r->MinKey(), "apple");
  EXPECT_EQ(r->MaxKey(), "zz1039");
  EXPECT_EQ(r->NumEntries(), kvs.size());
  EXPECT_EQ(r->MaxSeq(), 20u);
  EXPECT_EQ(r->FileID(), 1u);
  EXPECT_EQ(r->KlogPath(), Path());
  // Resident: per block at least its offset, prefix, length and key start,
  // its key and sequence, and the table's key range (the filter besides).
  size_t indexBytes = r->MinKey().size() + r->MaxKey().size();
  for (size_t i = 0; i < r->IndexEntries(); ++i) indexBytes += 24 + r->indexAt(i).userKey.size() + 1;
  EXPECT_GT(r->ResidentBytes(), static_cast<int64_t>(indexBytes));

  // A value stays valid while its pin is held, even after the block cache
  // lets go of the block.
  auto g = r->Get("banana", 8, now);
  ASSERT_TRUE(g.has_value());
  caches_.bc->EvictFile(1);
  EXPECT_EQ(g->value, "b8");
}

// A reader opened from its writer's own filter and index holds what one
// opened from the file holds, and answers every lookup the same.
TEST_F(ReaderTest, ReaderFromItsWriterEqualsReaderFromTheFile) {
  const int64_t now = NowNanos();
  std::vector<Kv> kvs;
  for (int i = 0; i < 400; ++i) {
    const std::string k = "key" + std::to_string(1000 + i * 7);
    kvs.push_back({k, static_cast<uint64_t>(2 * i + 2), "v" + std::to_string(i)});
    if (i % 5 == 0) kvs.push_back({k, static_cast<uint64_t>(2 * i + 1), "", 0, true});
  }
  testutil::SortInternal(&kvs);
  const struct {
    const char* name;
    bool bloom, btree, separators;
    compress::Algorithm codec;
  } kCases[] = {
      {"filter, flat index, separators", true, false, true, compress::kNone},
      {"no filter, flat index", false, false, false, compress::kNone},
      {"filter, tree index, separators, lz4", true, true, true, compress::kLZ4},
      {"filter, tree index", true, true, false, compress::kNone},
  };
  uint64_t id = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriterOptions o = testutil::DefaultOptions();
    o.BlockSize = 64;
    o.EnableBloom = c.bloom;
    o.BloomFPR = 0.01;
    o.ExpectedEntries = static_cast<int64_t>(kvs.size());
    o.UseBTree = c.btree;
    o.BytewiseSeparators = c.separators;
    o.Compression = c.codec;
    auto w = NewWriter(Path(), o);
    ASSERT_TRUE(w.has_value());
    for (const Kv& kv : kvs) ASSERT_OK((*w)->Add(kv.key, kv.value, kv.seq, kv.ttl, kv.tombstone, kv.singleDelete));
    auto fm = (*w)->Finish();
    ASSERT_TRUE(fm.has_value());
    auto fromWriter = OpenWrittenReader(Path(), caches_.fc.get(), caches_.bc.get(), id++, testutil::Bytewise(),
                                        (*w)->TakeWritten());
    ASSERT_TRUE(fromWriter.has_value()) << fromWriter.error().Message();
    EXPECT_TRUE((*w)->TakeWritten().index.empty());
    auto fromFile = OpenReader(Path(), caches_.fc.get(), caches_.bc.get(), id++, testutil::Bytewise());
    ASSERT_TRUE(fromFile.has_value());
    const Reader& a = **fromWriter;
    const Reader& b = **fromFile;
    EXPECT_EQ(a.MinKey(), b.MinKey());
    EXPECT_EQ(a.MaxKey(), b.MaxKey());
    EXPECT_EQ(a.NumEntries(), b.NumEntries());
    EXPECT_EQ(a.MaxSeq(), b.MaxSeq());
    EXPECT_EQ(a.ResidentBytes(), b.ResidentBytes());
    ASSERT_EQ(a.IndexEntries(), b.IndexEntries());
    ASSERT_GT(a.IndexEntries(), 10u);
    for (size_t i = 0; i < a.IndexEntries(); ++i) {
      const indexRef x = a.indexAt(i), y = b.indexAt(i);
      EXPECT_EQ(x.userKey, y.userKey) << i;
      EXPECT_EQ(x.seq, y.seq) << i;
      EXPECT_EQ(x.handle.offset, y.handle.offset) << i;
      EXPECT_EQ(x.handle.length, y.handle.length) << i;
    }
    int screened = 0;
    for (int i = 0; i < 3000; ++i) {
      const std::string k = "key" + std::to_string(1000 + i);
      EXPECT_EQ(a.MayContain(k), b.MayContain(k)) << k;
      if (!a.MayContain(k)) ++screened;
      auto ga = (*fromWriter)->Get(k, UINT64_MAX, now);
      auto gb = (*fromFile)->Get(k, UINT64_MAX, now);
      ASSERT_TRUE(ga.has_value() && gb.has_value()) << k;
      EXPECT_EQ(ga->found, gb->found) << k;
      EXPECT_EQ(ga->deleted, gb->deleted) << k;
      EXPECT_EQ(ga->seq, gb->seq) << k;
      EXPECT_EQ(ga->value, gb->value) << k;
    }
    // The filter is in use (most absent keys are screened) exactly when written.
    EXPECT_EQ(screened > 2000, c.bloom);
  }
}

TEST_F(ReaderTest, KeyBetweenLastKeyAndSeparatorReadsOneBlock) {
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 1;
  o.BytewiseSeparators = true;
  // Index key of the first block: "abd"@0; "abcz" lies between "abcdef" and it.
  testutil::WriteTable(Path(), {{"abcdef", 5, "1"}, {"abz", 4, "2"}}, o);
  auto src = std::make_unique<testutil::MemSource>(testutil::ReadAll(Path()));
  auto* mem = src.get();
  auto r = OpenReaderFromContext(base::Background(), std::move(src), "t", nullptr, nullptr, 1, testutil::Bytewise());
  ASSERT_TRUE(r.has_value());
  mem->ClearReads();
  auto g = (*r)->Get("abcz", 9, 0);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->found);
  ASSERT_EQ(mem->Reads().size(), 1u);
  EXPECT_EQ(mem->Reads()[0].first, 0u);  // block 0 only
}

// Readers of bytewise tables search 8-byte key prefixes before whole keys;
// they must find exactly what a whole-key search finds, also for short
// keys, keys that differ only in trailing zero bytes, long runs of keys that
// share their first 8 bytes, and several versions of one key.
TEST_F(ReaderTest, PrefixSearchFindsWhatWholeKeySearchFinds) {
  std::vector<Kv> kvs;
  const std::string zeros("\0\0", 2);
  for (const std::string& k : {std::string(""), std::string("a"), std::string("ab"), "ab" + zeros.substr(0, 1),
                               "ab" + zeros, std::string("ab\x01"), std::string("abcdefg"),
                               std::string("abcdefgh"), "abcdefgh" + zeros.substr(0, 1), std::string("abcdefgi"),
                               std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff")}) {
    kvs.push_back({k, 7, "v7:" + k});
    kvs.push_back({k, 3, "", 0, true});
  }
  for (int i = 0; i < 300; ++i) {
    const std::string k = "samepfx:" + std::to_string(100000 + i * 7);  // one prefix, many blocks
    kvs.push_back({k, 9, "x" + std::to_string(i)});
    if (i % 5 == 0) kvs.push_back({k, 2, "old"});
  }
  for (int i = 0; i < 300; ++i) kvs.push_back({std::to_string(1000000 + i * 13) + "-spread", 4, "s"});
  testutil::SortInternal(&kvs);
  for (const size_t block : {size_t{1}, size_t{64}, size_t{4096}}) {
    WriterOptions o = testutil::DefaultOptions();
    o.BlockSize = block;
    testutil::WriteTable(Path(), kvs, o);
    testutil::Caches caches;
    auto fast = OpenReader(Path(), caches.fc.get(), caches.bc.get(), 1, testutil::Bytewise());
    auto plain = OpenReader(Path(), caches.fc.get(), caches.bc.get(), 2, testutil::PlainBytewise());
    // Without a block cache every lookup decodes its block and walks its
    // entries instead of building a key index.
    auto walked = OpenReader(Path(), caches.fc.get(), nullptr, 3, testutil::Bytewise());
    ASSERT_TRUE(fast.has_value() && plain.has_value() && walked.has_value());
    std::vector<std::string> probes;
    for (const Kv& kv : kvs) {
      probes.push_back(kv.key);
      probes.push_back(kv.key + '\0');
      probes.push_back(kv.key + '\x7f');
      if (!kv.key.empty()) probes.push_back(kv.key.substr(0, kv.key.size() - 1));
    }
    probes.push_back("zzzz");
    for (const std::string& k : probes) {
      for (const uint64_t seq : {uint64_t{1}, uint64_t{3}, uint64_t{5}, uint64_t{100}}) {
        // The sampled, grouped prefix search lands on the block the whole-key
        // bisection lands on.
        ASSERT_EQ((*fast)->findBlock(k, seq), (*plain)->findBlock(k, seq)) << block << " " << k << "@" << seq;
        auto b = (*plain)->Get(k, seq, 0);
        ASSERT_TRUE(b.has_value());
        for (Reader* rd : {fast->get(), walked->get()}) {
          auto a = rd->Get(k, seq, 0);
          ASSERT_TRUE(a.has_value());
          ASSERT_EQ(a->found, b->found) << block << " " << k << "@" << seq;
          EXPECT_EQ(a->seq, b->seq) << block << " " << k << "@" << seq;
          EXPECT_EQ(a->deleted, b->deleted) << block << " " << k << "@" << seq;
          EXPECT_EQ(a->value, b->value) << block << " " << k << "@" << seq;
        }
        auto ia = (*fast)->NewIterator();
        auto ib = (*plain)->NewIterator();
        ia->Seek(k, seq);
        ib->Seek(k, seq);
        ASSERT_EQ(ia->Valid(), ib->Valid()) << block << " " << k << "@" << seq;
        if (ia->Valid()) {
          EXPECT_EQ(ia->UserKey(), ib->UserKey()) << block << " " << k << "@" << seq;
          EXPECT_EQ(ia->Seq(), ib->Seq()) << block << " " << k << "@" << seq;
        }
      }
    }
  }
}

TEST_F(ReaderTest, BloomScreensLookupsAndCounts) {
  WriterOptions o = testutil::DefaultOptions();
  o.EnableBloom = true;
  o.BloomFPR = 0.001;
  std::vector<Kv> kvs;
  for (int i = 0; i < 200; ++i) kvs.push_back({"key" + std::to_string(i), 1, "v"});
  auto r = WriteAndOpen(kvs, o);
  ASSERT_NE(r, nullptr);
  SetProfiling(true);
  ResetProfile();
  int negatives = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string k = "absent" + std::to_string(i);
    if (!r->MayContain(k)) ++negatives;
    auto g = r->Get(k, 1, 0);
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(g->found);
  }
  for (const Kv& kv : kvs) EXPECT_TRUE(r->MayContainHash(format::BloomHash(kv.key)));
  const ReadProfile p = ProfileSnapshot();
  SetProfiling(false);
  EXPECT_GT(negatives, 950);
  EXPECT_EQ(p.BloomChecks, 1000u + kvs.size());
  EXPECT_EQ(p.BloomNegatives, static_cast<uint64_t>(negatives));
}

TEST_F(ReaderTest, FlippedDataByteIsCorruption) {
  for (compress::Algorithm alg : {0, 6}) {
    WriterOptions o = testutil::DefaultOptions();
    o.Compression = alg;
    std::vector<Kv> kvs;
    for (int i = 0; i < 100; ++i) kvs.push_back({"key" + std::to_string(1000 + i), 1, "value value value"});
    auto r = WriteAndOpen(kvs, o);
    ASSERT_NE(r, nullptr);
    r.reset();
    std::string bytes = testutil::ReadAll(Path());
    bytes[kFrameHeaderSize + 3] ^= 0x40;  // inside the first data block's payload
    testutil::WriteAll(Path(), bytes);
    testutil::Caches fresh;
    r = testutil::MustOpen(Path(), fresh);
    ASSERT_NE(r, nullptr);
    auto g = r->Get("key1000", 1, 0);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), ErrSSTCorruption) << g.error().Message();
    // Other blocks still read.
    auto h = r->Get("key1099", 1, 0);
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->found);
    r.reset();  // before the caches it uses
  }
}

// Point lookups read frames through a mapping of the file: a file shortened
// under an open reader fails the lookups of what it lost as a short read
// does, and the lookups of what it kept go on.
TEST_F(ReaderTest, ShortenedFileFailsLookupsOfTheLostPart) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "faults on purpose: not passed to the handler under ThreadSanitizer";
  for (compress::Algorithm alg : {0, 6}) {
    SCOPED_TRACE(static_cast<int>(alg));
    WriterOptions o = testutil::DefaultOptions();
    o.Compression = alg;
    o.BlockSize = 256;
    std::vector<Kv> kvs;
    for (int i = 0; i < 1000; ++i) kvs.push_back({"key" + std::to_string(10000 + i), 1, std::string(30, 'a' + i % 26)});
    testutil::Caches fresh;
    {
      testutil::SortInternal(&kvs);
      testutil::WriteTable(Path(), kvs, o);
    }
    auto r = testutil::MustOpen(Path(), fresh);
    ASSERT_NE(r, nullptr);
    auto g = r->Get("key10000", 1, 0);
    ASSERT_TRUE(g.has_value() && g->found);
    ASSERT_EQ(::truncate(Path().c_str(), 4096), 0);
    int kept = 0, lost = 0;
    for (int i = 1; i < 1000; ++i) {
      g = r->Get("key" + std::to_string(10000 + i), 1, 0);
      if (g.has_value()) {
        ASSERT_TRUE(g->found);
        EXPECT_EQ(g->value, std::string(30, 'a' + i % 26));
        ++kept;
      } else {
        EXPECT_EQ(g.error(), ErrSSTCorruption) << g.error().Message();
        ++lost;
      }
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(lost, kept);
    r.reset();  // before the caches it uses
  }
}

// An iterator reads a local file's blocks one at a time through its
// mapping, mapped in or not: a file shortened under an open reader fails
// the seeks into what it lost as a short read does (no fault escapes),
// mapping it in again stops at the lost pages harmlessly, and what it kept
// still reads.
TEST_F(ReaderTest, IteratorsOverAShortenedFileReportWhatTheyLost) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "faults on purpose: not passed to the handler under ThreadSanitizer";
  for (compress::Algorithm alg : {0, 6}) {
    for (const bool mapIn : {false, true}) {
      SCOPED_TRACE(testing::Message() << "codec " << static_cast<int>(alg) << ", mapped in " << mapIn);
      WriterOptions o = testutil::DefaultOptions();
      o.Compression = alg;
      o.BlockSize = 256;
      std::vector<Kv> kvs;
      for (int i = 0; i < 1000; ++i) kvs.push_back({"key" + std::to_string(10000 + i), 1, std::string(30, 'a' + i % 26)});
      testutil::SortInternal(&kvs);
      testutil::WriteTable(Path(), kvs, o);
      testutil::Caches fresh;
      auto r = testutil::MustOpen(Path(), fresh);
      ASSERT_NE(r, nullptr);
      if (mapIn) r->MapIn();
      {
        // Whole, every seek lands on its key.
        auto it = r->NewIterator();
        for (int i = 0; i < 1000; i += 7) {
          const std::string k = "key" + std::to_string(10000 + i);
          it->Seek(k, 1);
          ASSERT_TRUE(it->Valid()) << k;
          EXPECT_EQ(it->UserKey(), k);
        }
        ASSERT_FALSE(it->Err());
      }
      ASSERT_EQ(::truncate(Path().c_str(), 4096), 0);
      r->MapIn();  // a second call does nothing
      int kept = 0, lost = 0;
      for (int i = 1; i < 1000; ++i) {
        // A fresh iterator per seek: an error is final for an iterator.
        auto it = r->NewIterator();
        const std::string k = "key" + std::to_string(10000 + i);
        it->Seek(k, 1);
        if (it->Valid()) {
          EXPECT_EQ(it->UserKey(), k);
          auto v = it->Value();
          ASSERT_TRUE(v.has_value());
          EXPECT_EQ(*v, std::string(30, 'a' + i % 26));
          ++kept;
        } else {
          EXPECT_EQ(it->Err(), ErrSSTCorruption) << k << ": " << it->Err().Message();
          ++lost;
        }
      }
      EXPECT_GT(kept, 0);
      EXPECT_GT(lost, kept);
      r.reset();  // before the caches it uses
    }
  }
}

// Blocks read through a mapping are the reader's own copies: a value found
// there stays whole after the reader closed, its file was unlinked and the
// mapping went with the file's last holder.
TEST_F(ReaderTest, ValuesOutliveTheReaderAndItsMapping) {
  std::vector<Kv> kvs;
  for (int i = 0; i < 300; ++i) kvs.push_back({"key" + std::to_string(1000 + i), 1, std::string(40, 'a' + i % 26)});
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 512;
  testutil::Caches caches;
  testutil::SortInternal(&kvs);
  testutil::WriteTable(Path(), kvs, o);
  auto r = testutil::MustOpen(Path(), caches);
  ASSERT_NE(r, nullptr);
  r->MapIn();
  auto g = r->Get("key1100", 1, 0);
  ASSERT_TRUE(g.has_value() && g->found);
  std::string_view scanned;
  std::shared_ptr<const void> scannedPin;
  {
    auto it = r->NewIterator();
    it->Seek("key1250", 1);
    ASSERT_TRUE(it->Valid());
    auto v = it->Value();
    ASSERT_TRUE(v.has_value());
    // The iterator's block, found again in the cache, holds the value.
    auto b = r->readDataBlock(base::Background(), r->findBlock("key1250", 1), true);
    ASSERT_TRUE(b.has_value());
    ASSERT_GE(v->data(), (*b)->Data.data());
    ASSERT_LE(v->data() + v->size(), (*b)->Data.data() + (*b)->Data.size());
    scanned = *v;
    scannedPin = *b;
  }
  ASSERT_OK(r->Close());
  r.reset();
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  caches.bc.reset();  // the cache's references go too
  caches.fc->Close();
  EXPECT_EQ(caches.fc->NumOpen(), 0);
  EXPECT_EQ(g->value, std::string(40, 'a' + 100 % 26));
  EXPECT_EQ(scanned, std::string(40, 'a' + 250 % 26));
}

TEST_F(ReaderTest, HandlesOutsideTheFileAreCorruption) {
  // One real block, then index entries whose frames lie beyond the file or
  // overlap the footer: reading them must fail cleanly, without a huge
  // allocation or a read past the frames.
  std::string file, scratch;
  entry e;
  e.userKey = "a";
  e.value = "v";
  e.seq = 1;
  std::string block;
  encodeEntry(&block, e);
  const size_t framed = *frameBlock(&file, 0, block, &scratch);
  const std::vector<indexEntry> index = {
      {"a", 1, {0, framed}},
      {"b", 1, {uint64_t{1} << 40, uint64_t{1} << 41}},
      {"c", 1, {framed + 1, 5}},  // shorter than a frame header
      {"d", 1, {framed, 200}},  // runs into the index and footer
  };
  pageVector<char> encoded;
  encodeFlatIndex(&encoded, "a", index);
  const std::string payload(bytesOf(encoded));
  tableFooter f;
  f.index = {file.size(), kFrameHeaderSize + payload.size()};
  ASSERT_TRUE(frameBlock(&file, 0, payload, &scratch).has_value());
  encodeFooter(&file, f);
  testutil::WriteAll(Path(), file);
  auto r = testutil::MustOpen(Path(), caches_);
  ASSERT_NE(r, nullptr);
  auto g = r->Get("a", 1, 0);
  ASSERT_TRUE(g.has_value() && g->found);
  for (const char* k : {"b", "c", "d"}) {
    g = r->Get(k, 1, 0);
    ASSERT_FALSE(g.has_value()) << k;
    EXPECT_EQ(g.error(), ErrSSTCorruption) << k;
  }
  auto run = r->readRun(base::Background(), 0, 1);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), ErrSSTCorruption);
}

TEST_F(ReaderTest, UnknownBlockCodecIsReported) {
  // A data frame whose algorithm byte is unassigned (and whose checksum is
  // right): the codec's message comes through unchanged.
  std::string file, scratch;
  entry e;
  e.userKey = "a";
  e.value = "v";
  e.seq = 1;
  std::string block;
  encodeEntry(&block, e);
  ASSERT_TRUE(frameBlock(&file, 0, block, &scratch).has_value());
  file[0] = 9;
  pageVector<char> encoded;
  encodeFlatIndex(&encoded, "a", std::vector<indexEntry>{{"a", 1, {0, file.size()}}});
  const std::string payload(bytesOf(encoded));
  tableFooter f;
  f.index = {file.size(), kFrameHeaderSize + payload.size()};
  ASSERT_TRUE(frameBlock(&file, 0, payload, &scratch).has_value());
  encodeFooter(&file, f);
  testutil::WriteAll(Path(), file);
  auto r = testutil::MustOpen(Path(), caches_);
  ASSERT_NE(r, nullptr);
  auto g = r->Get("a", 1, 0);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Message(), "compress: unknown algorithm 9");
}

TEST_F(ReaderTest, PersistentCacheQuarantinesBadDigest) {
  std::vector<Kv> kvs;
  for (int i = 0; i < 30; ++i) kvs.push_back({"key" + std::to_string(1000 + i), 1, "value"});
  testutil::SortInternal(&kvs);
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 64;
  testutil::WriteTable(Path(), kvs, o);
  testutil::MemBlockCache pc;
  auto open = [&](testutil::MemSource** mem) {
    auto src = std::make_unique<testutil::MemSource>(testutil::ReadAll(Path()));
    *mem = src.get();
    auto r = OpenReaderFromContext(base::Background(), std::move(src), "tables/1.klog", nullptr,
                                   caches_.bc.get(), 1, testutil::Bytewise(),
                                   {WithPersistentBlockCache(&pc, "seg-1")});
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  testutil::MemSource* mem;
  auto r = open(&mem);
  const blockHandle h = r->indexAt(0).handle;
  const blockcache::Key key{"seg-1", "tables/1.klog", h.offset, h.length, 1};

  // First read: looked up, read from the source, admitted.
  mem->ClearReads();
  auto g = r->Get("key1000", 1, 0);
  ASSERT_TRUE(g.has_value() && g->found);
  EXPECT_EQ(pc.lookups, 1);
  EXPECT_EQ(pc.admits, 1);
  EXPECT_EQ(pc.lastKey, key);
  EXPECT_EQ(mem->Reads().size(), 1u);

  // Damage the cached copy; a fresh in-memory cache makes the reader ask
  // the persistent cache again.
  auto good = pc.Lookup(base::Background(), key);
  ASSERT_TRUE(good.has_value() && good->has_value());
  blockcache::Value bad = **good;
  bad.Data[0] ^= 1;
  pc.Put(key, bad);
  caches_.bc->EvictFile(1);
  pc.lookups = pc.admits = 0;
  mem->ClearReads();
  g = r->Get("key1000", 1, 0);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->found);
  EXPECT_EQ(g->value, "value");
  EXPECT_EQ(pc.quarantines, 1);
  EXPECT_EQ(pc.lastCause, blockcache::ErrCorruptCachedBlock);
  EXPECT_EQ(mem->Reads().size(), 1u);
  EXPECT_EQ(pc.admits, 1);
  auto readmitted = pc.Lookup(base::Background(), key);
  ASSERT_TRUE(readmitted.has_value() && readmitted->has_value());
  EXPECT_EQ((*readmitted)->Data, good->value().Data);
  EXPECT_EQ((*readmitted)->SHA256, base::Sha256Digest(good->value().Data));

  // A good cached copy serves the block without touching the source.
  caches_.bc->EvictFile(1);
  mem->ClearReads();
  g = r->Get("key1000", 1, 0);
  ASSERT_TRUE(g.has_value() && g->found);
  EXPECT_TRUE(mem->Reads().empty());
  EXPECT_EQ(pc.quarantines, 1);

  // Lookup and Admit errors fail the read; a failed Admit caches nothing.
  caches_.bc->EvictFile(1);
  pc.lookupErr = base::NewError("lookup down");
  g = r->Get("key1000", 1, 0);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), pc.lookupErr);
  pc.lookupErr = {};
  pc.admitErr = blockcache::ErrCorruptCachedBlock;
  g = r->Get("key1010", 1, 0);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), blockcache::ErrCorruptCachedBlock);
  EXPECT_EQ(caches_.bc->Stats().Entries, 0);
  EXPECT_EQ(blockcache::ErrCorruptCachedBlock.Message(), "orbelkv blockcache: corrupt value");
}

TEST_F(ReaderTest, ConcurrentReadsOfOneBlock) {
  std::vector<Kv> kvs;
  for (int i = 0; i < 200; ++i) kvs.push_back({"key" + std::to_string(1000 + i), 1, "v" + std::to_string(i)});
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 4096;
  auto r = WriteAndOpen(kvs, o);
  ASSERT_NE(r, nullptr);
  // No block cache: both threads read and decode the block themselves.
  auto src = OpenLocalSource(Path(), caches_.fc.get());
  ASSERT_TRUE(src.has_value());
  auto r2 = OpenReaderFromContext(base::Background(), std::move(*src), Path(), caches_.fc.get(), nullptr, 2,
                                  testutil::Bytewise());
  ASSERT_TRUE(r2.has_value());
  cache::BlockPtr blocks[2];
  cache::Block::OffsetsPtr offs[2];
  {
    std::jthread a([&] {
      blocks[0] = *(*r2)->readDataBlock(base::Background(), 0);
      offs[0] = *(*r2)->blockOffsets(*blocks[0]);
    });
    std::jthread b([&] {
      blocks[1] = *(*r2)->readDataBlock(base::Background(), 0);
      offs[1] = *(*r2)->blockOffsets(*blocks[1]);
    });
  }
  EXPECT_NE(blocks[0], blocks[1]);
  EXPECT_EQ(blocks[0]->Data, blocks[1]->Data);
  EXPECT_EQ(*offs[0], *offs[1]);
  // Many threads looking up through one reader agree with each other.
  std::vector<std::jthread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < 200; i += 4) {
        auto g = r->Get("key" + std::to_string(1000 + i), 1, 0);
        if (!g.has_value() || !g->found || g->value != "v" + std::to_string(i)) ++bad;
      }
    });
  }
  ts.clear();
  EXPECT_EQ(bad.load(), 0);
}

// Every block of r but skip, read again (through the mapping or not), carries
// a key index that lists exactly its entries.
void expectEveryBlockIndexed(Reader& r, bool mapped, size_t skip = SIZE_MAX) {
  for (size_t b = 0; b < r.IndexEntries(); ++b) {
    if (b == skip) continue;
    auto block = r.readDataBlock(base::Background(), b, mapped);
    ASSERT_TRUE(block.has_value()) << b;
    const cache::KeyIndex* ki = (*block)->KeyIndexView();
    ASSERT_NE(ki, nullptr) << b;
    auto offs = entryOffsets((*block)->Data);
    ASSERT_TRUE(offs.has_value()) << b;
    ASSERT_EQ(ki->size(), offs->size()) << b;
    for (size_t j = 0; j < ki->size(); ++j) ASSERT_EQ(ki->offset(j), (*offs)[j]) << b;
  }
}

// A point read that decodes a block caches it without a key index; the
// first lookup that finds it cached builds the index, exactly once, while
// other threads read the same block: every read gives its version's value
// whether it walked the block, built the index or used it.
TEST_F(ReaderTest, ManyReadersWhileKeyIndexesAreBuiltOnDemand) {
  std::vector<Kv> kvs;
  for (int i = 0; i < 600; ++i) {
    const std::string k = "key" + std::to_string(100000 + i);
    kvs.push_back({k, 9, "new" + std::to_string(i)});
    kvs.push_back({k, 4, "old" + std::to_string(i)});
  }
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 1024;
  testutil::WriteTable(Path(), [&] {
    testutil::SortInternal(&kvs);
    return kvs;
  }(), o);
  for (int round = 0; round < 3; ++round) {
    testutil::Caches caches;  // a fresh cache: every block starts without an index
    auto r = OpenReader(Path(), caches.fc.get(), caches.bc.get(), 1, testutil::Bytewise());
    ASSERT_TRUE(r.has_value());
    std::atomic<int> bad{0};
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < 8; ++t) {
        ts.emplace_back([&, t] {
          for (int n = 0; n < 1200; ++n) {
            // Threads start apart and walk the keys at different strides,
            // so blocks are first read, then found, by many at once.
            const int i = (t * 75 + n * (1 + t % 3)) % 600;
            const std::string k = "key" + std::to_string(100000 + i);
            const bool latest = (n + t) % 2 == 0;
            auto g = (*r)->Get(k, latest ? 10 : 5, 0);
            const std::string want = (latest ? "new" : "old") + std::to_string(i);
            if (!g.has_value() || !g->found || g->value != want) ++bad;
            auto none = (*r)->Get(k, 3, 0);
            if (!none.has_value() || none->found) ++bad;
          }
        });
      }
    }
    EXPECT_EQ(bad.load(), 0);
    // Every block was read many times: each now carries its index, which
    // lists exactly its entries.
    expectEveryBlockIndexed(**r, true);
  }
}

// A block read with a positional read (a source without a mapping) is
// decoded straight into its own buffer and cached without its key index,
// whatever the table's codec (zstd decodes through the general path): the
// first lookup that finds it cached builds the index, every lookup gives
// the table's answer, and a damaged frame is still reported.
TEST_F(ReaderTest, PositionalReadsDecodeIntoTheBlockAndIndexLater) {
  for (compress::Algorithm alg : {0, 3, 6}) {
    SCOPED_TRACE(static_cast<int>(alg));
    WriterOptions o = testutil::DefaultOptions();
    o.Compression = alg;
    o.BlockSize = 512;
    std::vector<Kv> kvs;
    for (int i = 0; i < 400; ++i) {
      const std::string k = "key" + std::to_string(10000 + i);
      kvs.push_back({k, 9, "new" + std::string(20, 'a' + i % 26)});
      kvs.push_back({k, 4, "old" + std::to_string(i)});
    }
    testutil::SortInternal(&kvs);
    testutil::WriteTable(Path(), kvs, o);
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(damaged);
      auto src = std::make_unique<testutil::MemSource>(testutil::ReadAll(Path()));
      testutil::MemSource* mem = src.get();
      testutil::Caches caches;
      auto r = OpenReaderFromContext(base::Background(), std::move(src), Path(), nullptr, caches.bc.get(), 3,
                                     testutil::Bytewise());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_GT((*r)->IndexEntries(), 8u);
      const size_t bad = (*r)->IndexEntries() / 2;
      if (damaged) mem->data()[(*r)->indexAt(bad).handle.offset + kFrameHeaderSize + 5] ^= 0x10;
      for (size_t b = 0; b < (*r)->IndexEntries(); ++b) {
        auto block = (*r)->readDataBlock(base::Background(), b);
        if (damaged && b == bad) {
          ASSERT_FALSE(block.has_value());
          EXPECT_EQ(block.error(), ErrSSTCorruption) << block.error().Message();
          continue;
        }
        ASSERT_TRUE(block.has_value()) << block.error().Message();
        if (compress::DecodesInto(alg)) {
          EXPECT_EQ((*block)->KeyIndexView(), nullptr) << b;
        }
      }
      for (int i = 0; i < 400; ++i) {
        const std::string k = "key" + std::to_string(10000 + i);
        for (const uint64_t seq : {10, 5}) {
          auto g = (*r)->Get(k, seq, 0);
          if (damaged && (*r)->findBlock(k, seq) == bad) {
            ASSERT_FALSE(g.has_value()) << k;
            EXPECT_EQ(g.error(), ErrSSTCorruption);
            continue;
          }
          ASSERT_TRUE(g.has_value()) << k << ": " << g.error().Message();
          ASSERT_TRUE(g->found) << k;
          EXPECT_EQ(g->value, seq == 10 ? "new" + std::string(20, 'a' + i % 26) : "old" + std::to_string(i)) << k;
        }
      }
      // Each cached block now carries an index of exactly its entries.
      expectEveryBlockIndexed(**r, false, damaged ? bad : SIZE_MAX);
      r->reset();  // before the caches it uses
    }
  }
}

class BlobReadTest : public ReaderTest {
 protected:
  // A table whose values above 512 bytes live in blob files of dir_.
  std::unique_ptr<Reader> WriteWithBlobs(const std::vector<Kv>& kvs, compress::Algorithm vlog = 0) {
    BlobWriter bw(dir_.path(), [this] { return nextID_++; }, 1 << 30);
    WriterOptions o = testutil::DefaultOptions();
    o.Blobs = &bw;
    o.VlogCompression = vlog;
    testutil::WriteTable(Path(), kvs, o);
    auto done = bw.Finish();
    EXPECT_TRUE(done.has_value());
    return testutil::MustOpen(Path(), caches_);
  }
  uint64_t nextID_ = 100;
};

TEST_F(BlobReadTest, ValuesFromBlobFiles) {
  const std::string big(5000, 'B');
  std::string zbig;
  for (int i = 0; i < 300; ++i) zbig += "compressible " + std::to_string(i % 10);
  auto r = WriteWithBlobs({{"a", 1, big}, {"b", 1, "small"}, {"c", 1, zbig}}, 3);
  ASSERT_NE(r, nullptr);
  for (const auto& [k, want] : std::vector<std::pair<std::string, std::string>>{{"a", big}, {"b", "small"}, {"c", zbig}}) {
    auto g = r->Get(k, 1, 0);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_TRUE(g->found);
    EXPECT_EQ(g->value, want);
  }
  EXPECT_EQ(caches_.fc->NumOpen(), 2);  // the table and its one blob file
  EXPECT_OK(r->Close());
  EXPECT_EQ(caches_.fc->NumOpen(), 1);  // the table evicted, the blob file idle
  EXPECT_OK(r->Close());
}

TEST_F(BlobReadTest, LargeFramesAreChecksummedOnce) {
  const std::string at(65536, 'x'), below(65535, 'y');
  auto r = WriteWithBlobs({{"at", 1, at}, {"below", 1, below}});
  ASSERT_NE(r, nullptr);
  for (const char* k : {"at", "below"}) {
    auto g = r->Get(k, 1, 0);
    ASSERT_TRUE(g.has_value() && g->found);
  }
  // Damage one payload byte of each frame on disk (the open file sees it).
  const std::string path = BlobPath(dir_.path(), 100);
  std::string bytes = testutil::ReadAll(path);
  bytes[kVlogHeaderSize + 10] = 'X';
  bytes[kVlogHeaderSize + 65536 + kVlogHeaderSize + 10] = 'Y';
  {
    auto f = base::File::Open(path, O_WRONLY);
    ASSERT_TRUE(f.has_value());
    ASSERT_OK(f->WriteAt(bytes, 0));
  }
  auto g = r->Get("at", 1, 0);  // verified before: not checksummed again
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->value[10], 'X');
  g = r->Get("below", 1, 0);  // always checksummed
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), ErrSSTCorruption);
}

TEST_F(BlobReadTest, ConcurrentLargeBlobReads) {
  std::vector<Kv> kvs;
  for (int i = 0; i < 8; ++i) kvs.push_back({"big" + std::to_string(i), 1, std::string(70000 + i, 'a' + i)});
  auto r = WriteWithBlobs(kvs);
  ASSERT_NE(r, nullptr);
  std::atomic<int> bad{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        for (int round = 0; round < 5; ++round) {
          for (int i = 0; i < 8; ++i) {
            auto g = r->Get("big" + std::to_string(i), 1, 0);
            if (!g.has_value() || g->value != std::string(70000 + i, 'a' + i)) ++bad;
          }
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(BlobReadTest, SourceWithoutBlobAccess) {
  {
    BlobWriter bw(dir_.path(), [] { return 5; }, 1 << 30);
    WriterOptions o = testutil::DefaultOptions();
    o.Blobs = &bw;
    testutil::WriteTable(Path(), {{"k", 1, std::string(1000, 'v')}}, o);
    ASSERT_TRUE(bw.Finish().has_value());
  }
  auto src = std::make_unique<testutil::MemSource>(testutil::ReadAll(Path()));
  auto r = OpenReaderFromContext(base::Background(), std::move(src), "remote/7.klog", caches_.fc.get(), nullptr, 7,
                                 testutil::Bytewise());
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 2; ++i) {  // nothing is cached for the failure
    auto g = (*r)->Get("k", 1, 0);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().Message(),
              "blob file 5 of table \"remote/7.klog\": table is on a store-backed tier whose source cannot "
              "serve blob frames");
  }
}

// A store's ranged reads and sizes, counting the ranged reads.
class countingRanges final : public RangeGetter, public Sizer {
 public:
  explicit countingRanges(ObjectStore* inner) : inner_(inner) {}
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key,
                                                           int64_t off, int64_t n) override {
    ++rangeGets;
    return dynamic_cast<RangeGetter*>(inner_)->RangeGet(ctx, key, off, n);
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override {
    return dynamic_cast<Sizer*>(inner_)->Size(ctx, key);
  }
  std::atomic<int> rangeGets{0};

 private:
  ObjectStore* inner_;
};

// Table blocks and blob value frames of a table in a store both go through
// the persistent cache: a second reader over the same cache reads neither
// from the store, and a damaged cached frame is set aside and read afresh.
TEST_F(BlobReadTest, ObjectSourceServesTableAndBlobsThroughThePersistentCache) {
  auto fs = objstore::FS::NewFS(dir_.Join("store"));
  ASSERT_TRUE(fs.has_value());
  const std::string tableDir = dir_.Join("store/cf_x");
  ASSERT_OK(base::MakeDir(tableDir));
  std::vector<Kv> kvs;
  for (int i = 0; i < 20; ++i) kvs.push_back({"key" + std::to_string(10 + i), 1, std::string(600 + i, 'a' + i % 26)});
  {
    BlobWriter bw(tableDir, [] { return 9; }, 1 << 30);
    WriterOptions o = testutil::DefaultOptions();
    o.Blobs = &bw;
    o.BlockSize = 64;
    testutil::WriteTable(tableDir + "/3.klog", kvs, o);
    ASSERT_TRUE(bw.Finish().has_value());
  }
  countingRanges store(fs->get());
  testutil::MemBlockCache pc;
  auto open = [&] {
    auto src = NewObjectSource(base::Background(), &store, &store, "cf_x/3.klog", "");
    EXPECT_TRUE(src.has_value());
    auto r = OpenReaderFromContext(base::Background(), std::move(*src), "cf_x/3.klog", nullptr, caches_.bc.get(), 3,
                                   testutil::Bytewise(), {WithPersistentBlockCache(&pc, "ns")});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return std::move(*r);
  };
  auto readAll = [&](Reader* r) {
    for (const Kv& kv : kvs) {
      auto g = r->Get(kv.key, 1, 0);
      ASSERT_TRUE(g.has_value()) << g.error().Message();
      EXPECT_EQ(g->value, kv.value);
    }
  };

  auto first = open();
  readAll(first.get());
  EXPECT_EQ(pc.lastKey.ObjectKey, "cf_x/9.blob");
  EXPECT_EQ(pc.lastKey.FrameVersion, 2u);
  EXPECT_EQ(pc.lastKey.FramedLength, 600u + 19 + kVlogHeaderSize);
  EXPECT_GT(pc.admits, 20);  // every frame and at least one block
  ASSERT_OK(first->Close());

  caches_.bc->EvictFile(3);
  auto second = open();
  store.rangeGets = 0;
  pc.admits = 0;
  readAll(second.get());
  EXPECT_EQ(store.rangeGets.load(), 0);
  EXPECT_EQ(pc.admits, 0);

  // Damage the cached frame of the last value.
  const blockcache::Key key = pc.lastKey;
  auto good = pc.Lookup(base::Background(), key);
  ASSERT_TRUE(good.has_value() && good->has_value());
  blockcache::Value bad = **good;
  bad.Data.back() ^= 1;
  bad.SHA256 = base::Sha256Digest(bad.Data);  // a digest that matches: the frame's checksum catches it
  pc.Put(key, bad);
  auto g = second->Get(kvs.back().key, 1, 0);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(g->value, kvs.back().value);
  EXPECT_EQ(pc.quarantines, 1);
  EXPECT_EQ(pc.lastCause, blockcache::ErrCorruptCachedBlock);
  EXPECT_EQ(store.rangeGets.load(), 1);
  auto readmitted = pc.Lookup(base::Background(), key);
  ASSERT_TRUE(readmitted.has_value() && readmitted->has_value());
  EXPECT_EQ((*readmitted)->Data, (*good)->Data);

  auto missing = NewObjectSource(base::Background(), fs->get(), fs->get(), "cf_x/404.klog", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

// A table read by ranged requests opens with one: its last 256 KiB bring
// the footer, the filter and the index together. An index beyond them is
// read on its own, and a damaged frame in the tail fails the open as a
// damaged frame read alone does.
TEST_F(BlobReadTest, ObjectSourceOpensFromOneReadOfTheTail) {
  auto fs = objstore::FS::NewFS(dir_.Join("store"));
  ASSERT_TRUE(fs.has_value());
  ASSERT_OK(base::MakeDir(dir_.Join("store/cf_x")));
  countingRanges store(fs->get());
  struct Case {
    const char* name;
    int keys;
    int64_t blockSize;
    bool oneRead;
  };
  const Case kCases[] = {{"smaller than the tail", 200, 64, true},
                         {"data beyond the tail", 20000, 4096, true},
                         {"index beyond the tail", 20000, 64, false}};
  for (const Case& c : kCases) {
    std::vector<Kv> kvs;
    // Long keys: the index of the large table outgrows the tail.
    for (int i = 0; i < c.keys; ++i) {
      kvs.push_back({base::Sprintf("key%08d", i) + std::string(40, 'k'), 1, "v" + std::to_string(i)});
    }
    WriterOptions o = testutil::DefaultOptions();
    o.BlockSize = c.blockSize;
    o.EnableBloom = true;
    const std::string key = base::Sprintf("cf_x/%d-%d.klog", c.keys, c.blockSize);
    testutil::WriteTable(dir_.Join("store/" + key), kvs, o);
    store.rangeGets = 0;
    auto src = NewObjectSource(base::Background(), &store, &store, key, "");
    ASSERT_TRUE(src.has_value()) << src.error().Message();
    auto r = OpenReaderFromContext(base::Background(), std::move(*src), key, nullptr, caches_.bc.get(),
                                   static_cast<uint64_t>(c.keys + c.blockSize), testutil::Bytewise(), {});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    if (c.oneRead) {
      EXPECT_EQ(store.rangeGets.load(), 1) << c.name;
    } else {
      EXPECT_GT(store.rangeGets.load(), 1) << c.name;
    }
    for (int i = 0; i < c.keys; i += c.keys / 50) {
      auto g = (*r)->Get(kvs[i].key, 1, 0);
      ASSERT_TRUE(g.has_value()) << c.name << " " << i << ": " << g.error().Message();
      EXPECT_EQ(g->value, kvs[i].value);
    }
    ASSERT_OK((*r)->Close());
  }

  // The byte before the footer ends the filter or the index frame: both
  // are checked at open.
  const std::string path = dir_.Join("store/cf_x/200-64.klog");
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes.has_value());
  (*bytes)[bytes->size() - kFooterSize - 1] ^= 1;
  ASSERT_OK(base::WriteFile(path, *bytes));
  auto src = NewObjectSource(base::Background(), &store, &store, "cf_x/200-64.klog", "");
  ASSERT_TRUE(src.has_value());
  auto r = OpenReaderFromContext(base::Background(), std::move(*src), "cf_x/200-64.klog", nullptr, caches_.bc.get(),
                                 1, testutil::Bytewise(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrSSTCorruption)) << r.error().Message();
}

TEST_F(ReaderTest, CancelledContextFailsBeforeIO) {
  auto r = WriteAndOpen({{"a", 1, "v"}});
  ASSERT_NE(r, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto g = r->GetContext(ctx, "a", 1, 0);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), base::ErrCanceled);
  auto b = r->readBlob(ctx, 1, 0, 10);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), base::ErrCanceled);
}

}  // namespace
}  // namespace orbelkv::sst
