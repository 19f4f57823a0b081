/*
 * Writes tables with the writer, then decodes the raw file bytes by hand, so the layout on disk is
 * checked as well as what Finish reports. Most tests build their options, write a table at the
 * fixture's path and pass the bytes to Parse, which goes from the footer to the index, from there
 * to the data blocks and then to the entries. Where values may leave the table, a RecordingSink
 * stands in for the blob files and notes each request with its codec.
 */
#include "orbelkv/internal/sst/writer.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orbelkv/internal/format/format.h"
#include "orbelkv/internal/sst/bloom.h"
#include "orbelkv/internal/sst/index.h"
#include "orbelkv/internal/sst/sst_testing.h"
#include "test/testing.h"

namespace orbelkv::sst {
namespace {

using testutil::Kv;

// Records what the writer sends to a sink.
class RecordingSink final : public BlobSink {
 public:
  struct Call {
    std::string key;
    size_t len;
    compress::Algorithm alg;
  };
  // Nothing is stored: the answer is blob file 7 and an offset of 100 times the number of calls so
  // far, this one included, so the first value is at 100 and the second at 200. While fail is set,
  // the call is refused before it is recorded.
  base::Result<BlobLocation> AppendBlob(std::string_view userKey, std::string_view value,
                                        compress::Algorithm alg) override {
    if (fail) return base::Err(fail);
    calls.push_back({std::string(userKey), value.size(), alg});
    return BlobLocation{7, 100 * calls.size()};
  }
  std::vector<Call> calls;
  base::Error fail;
};

// The parts of a finished table, decoded by hand.
struct Parsed {
  // Shared, so the bytes keep their address when a Parsed is moved or copied.
  std::shared_ptr<const std::string> file;
  tableFooter footer;
  std::string smallest;
  indexRefList index;  // keys point into *file
  std::vector<entry> entries;
  std::string bloomPayload;
  std::vector<std::string> blocks;  // decoded payloads (entries point into them)
};

// The bytes must hold at least a whole footer, because the start of the footer is counted back
// from the end. Checks are EXPECT and not ASSERT, since gtest's ASSERT macros return without a
// value and so cannot be used in a function that returns one.
Parsed Parse(std::string bytes) {
  Parsed p;
  p.file = std::make_shared<const std::string>(std::move(bytes));
  const std::string& file = *p.file;
  auto f = decodeFooter(std::string_view(file).substr(file.size() - kFooterSize));
  EXPECT_TRUE(f.has_value());
  p.footer = *f;
  auto frame = [&](blockHandle h) { return std::string_view(file).substr(h.offset, h.length); };
  if (p.footer.flags & kFooterBloom) {
    auto d = readFramedBlock(frame(p.footer.bloom));
    EXPECT_TRUE(d.has_value());
    p.bloomPayload = std::string(d->view());
  }
  if (p.footer.flags & kFooterBTree) {
    std::vector<std::pair<blockHandle, bool>> todo{{p.footer.index, true}};
    // Walks the tree depth first and from left to right: a node is taken from the front and its
    // children are put back at the front in their own order. If the list is [A, B] and A has the
    // children A1 and A2, it becomes [A1, A2, B]. The leaves therefore add their index entries in
    // key order, which the offset check below relies on.
    while (!todo.empty()) {
      auto [h, root] = todo.front();
      todo.erase(todo.begin());
      auto d = readFramedBlock(frame(h));
      EXPECT_TRUE(d.has_value());
      auto info = decodeBTreeNode(d->view(), root, &p.smallest, &p.index);
      EXPECT_TRUE(info.has_value());
      EXPECT_TRUE(!root || !info->leaf);  // the writer's root is internal
      for (size_t i = 0; i < info->children.size(); ++i) todo.insert(todo.begin() + i, {info->children[i], false});
    }
  } else {
    auto d = readFramedBlock(frame(p.footer.index));
    EXPECT_TRUE(d.has_value());
    EXPECT_OK(decodeFlatIndex(d->view(), &p.smallest, &p.index));
  }
  uint64_t off = 0;
  for (const indexRef& ie : p.index) {
    EXPECT_EQ(ie.handle.offset, off);  // blocks follow each other from 0
    off += ie.handle.length;
    auto d = readFramedBlock(frame(ie.handle));
    EXPECT_TRUE(d.has_value());
    p.blocks.push_back(std::string(d->view()));
  }
  // A second pass, made once the vector of blocks has stopped growing: entries hold views into
  // these strings, and a reallocation could move the bytes of a short string that is stored inside
  // the string object.
  for (const std::string& b : p.blocks) {
    size_t pos = 0;
    while (pos < b.size()) {
      entry e;
      pos = decodeEntry(b, pos, &e);
      EXPECT_NE(pos, 0u);
      // EXPECT does not stop the function, and a position of 0 would start the same block again
      // without end.
      if (pos == 0) break;
      p.entries.push_back(e);
    }
  }
  return p;
}

// Tables of one test share a single path, so a second WriteTable replaces the first file. A test
// must parse one table before it writes the next.
class WriterTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("1.klog"); }
  qvtest::TempDir dir_;
};

TEST_F(WriterTest, ValueThresholdAndSink) {
  RecordingSink sink;
  WriterOptions o = testutil::DefaultOptions();
  o.Blobs = &sink;
  o.KlogValueThreshold = 100;
  const std::vector<Kv> kvs = {
      {"a", 9, std::string(99, 'x')},                     // one byte short: inline
      {"b", 8, std::string(100, 'x')},                    // exactly the threshold: blob
      {"c", 7, std::string(500, 'x'), 0, true},           // tombstone: inline
      {"d", 6, std::string(300, 'x'), 0, false, true},    // single-delete flag kept
  };
  const FileMeta m = testutil::WriteTable(Path(), kvs, o);
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[0].key, "b");
  EXPECT_EQ(sink.calls[1].len, 300u);
  const Parsed p = Parse(testutil::ReadAll(Path()));
  ASSERT_EQ(p.entries.size(), 4u);
  EXPECT_FALSE(p.entries[0].hasVlog);
  // The blob fields below come from the sink's first call: file 7, offset 100, and the 100 bytes
  // of the value itself.
  EXPECT_TRUE(p.entries[1].hasVlog);
  EXPECT_EQ(p.entries[1].blobID, 7u);
  EXPECT_EQ(p.entries[1].blobOff, 100u);
  EXPECT_EQ(p.entries[1].valLen, 100u);
  EXPECT_FALSE(p.entries[1].tombstone);
  EXPECT_FALSE(p.entries[2].hasVlog);
  EXPECT_EQ(p.entries[2].value.size(), 500u);
  EXPECT_TRUE(p.entries[3].hasVlog);
  EXPECT_TRUE(p.entries[3].singleDelete);
  // 100 bytes of "b" and 300 of "d". The 500 bytes under the tombstone stay inline and do not
  // count.
  EXPECT_EQ(m.VlogSize, 400);
  ASSERT_EQ(m.BlobBytes.size(), 1u);
  EXPECT_EQ(m.BlobBytes.at(7), 400);
  EXPECT_EQ(m.NumTombstones, 1u);
}

// With the default threshold, 511 bytes stay inline and 512 go to the sink, so the limit itself
// belongs to the blob side.
TEST_F(WriterTest, DefaultThresholdAndNoSink) {
  RecordingSink sink;
  WriterOptions o = testutil::DefaultOptions();
  o.Blobs = &sink;  // threshold 0 means 512
  testutil::WriteTable(Path(), {{"a", 2, std::string(511, 'v')}, {"b", 1, std::string(512, 'v')}}, o);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].key, "b");

  // Without a sink every value stays in the table.
  const FileMeta m = testutil::WriteTable(Path(), {{"a", 1, std::string(100000, 'v')}},
                                          testutil::DefaultOptions());
  const Parsed p = Parse(testutil::ReadAll(Path()));
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_FALSE(p.entries[0].hasVlog);
  EXPECT_TRUE(m.BlobBytes.empty());
}

TEST_F(WriterTest, CompressionRules) {
  RecordingSink sink;
  WriterOptions o = testutil::DefaultOptions();
  o.Blobs = &sink;
  // Low enough that the five-byte values reach the sink, where the codec chosen for each can be
  // seen.
  o.KlogValueThreshold = 1;
  o.VlogCompression = 5;
  // "abc" matches "a", both "ab" rules and the empty prefix, and gets codec 3 from the first "ab".
  // "ax" matches "a" and the empty prefix, and gets 1. "b" has just the empty prefix, whose codec
  // 0 overrides the 5 of VlogCompression. The rule for "q" matches none of the keys.
  o.CompressionRules = {{"a", 1}, {"ab", 3}, {"ab", 6}, {"q", 6}, {"", 0}};
  const std::string v = "value";
  testutil::WriteTable(Path(), {{"abc", 1, v}, {"ax", 1, v}, {"b", 1, v}}, o);
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls[0].alg, 3);  // longest prefix; the first of equal ones
  EXPECT_EQ(sink.calls[1].alg, 1);
  EXPECT_EQ(sink.calls[2].alg, 0);  // only the empty prefix matches

  o.CompressionRules = {{"a", 1}};
  sink.calls.clear();
  testutil::WriteTable(Path(), {{"b", 1, v}}, o);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].alg, 5);  // no rule: VlogCompression
}

TEST_F(WriterTest, SinkErrorAddsNothing) {
  RecordingSink sink;
  sink.fail = base::NewError("sink down");
  WriterOptions o = testutil::DefaultOptions();
  o.Blobs = &sink;
  auto w = NewWriter(Path(), o);
  ASSERT_TRUE(w.has_value());
  // The sink's own error comes back unchanged. The refused entry leaves no trace in the counts,
  // and the writer can still be finished, here to an empty table.
  EXPECT_EQ((*w)->Add("k", std::string(600, 'v'), 1, 0, false, false), sink.fail);
  auto m = (*w)->Finish();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->NumEntries, 0u);
}

TEST_F(WriterTest, VersionsAcrossBlockBoundaryKeepExactIndexKey) {
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 64;
  o.BytewiseSeparators = true;
  // Versions of "key" fill several blocks; the separator may not cut
  // between versions of one key.
  std::vector<Kv> kvs;
  // Versions of one key are added newest first, as internal order requires. The count ends at 1
  // because an unsigned s would never fail a test for s >= 0.
  for (uint64_t s = 40; s >= 1; --s) kvs.push_back({"key", s, std::string(20, 'v')});
  kvs.push_back({"kez", 1, "v"});
  testutil::WriteTable(Path(), kvs, o);
  const Parsed p = Parse(testutil::ReadAll(Path()));
  ASSERT_GT(p.index.size(), 3u);
  ASSERT_EQ(p.blocks.size(), p.index.size());
  for (size_t i = 0; i < p.index.size(); ++i) {
    // Each index entry is exactly the last entry of its block.
    size_t pos = 0;
    entry e, last;
    while (pos < p.blocks[i].size()) {
      pos = decodeEntry(p.blocks[i], pos, &e);
      ASSERT_NE(pos, 0u);
      last = e;
    }
    // A shortened key or a changed sequence number here could send a lookup for one version of
    // "key" to the wrong block.
    EXPECT_EQ(p.index[i].userKey, last.userKey) << i;
    EXPECT_EQ(p.index[i].seq, last.seq) << i;
  }
  EXPECT_EQ(p.index[0].userKey, "key");
  EXPECT_EQ(p.index[1].userKey, "key");
  EXPECT_EQ(p.index.back().userKey, "kez");
  EXPECT_EQ(p.entries.size(), kvs.size());
}

TEST_F(WriterTest, SeparatorsShortenIndexKeys) {
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 1;  // one entry per block
  o.BytewiseSeparators = true;
  testutil::WriteTable(Path(), {{"abcdef", 5, "1"}, {"abz", 4, "2"}, {"abzz", 3, "3"}}, o);
  const Parsed p = Parse(testutil::ReadAll(Path()));
  ASSERT_EQ(p.index.size(), 3u);
  // "abcdef" and "abz" share "ab", and raising the next byte from c to d gives "abd", which sorts
  // after the first key and before the second. Its sequence number is 0, which sorts behind every
  // other version of "abd", as higher numbers come first.
  EXPECT_EQ(p.index[0].userKey, "abd");
  EXPECT_EQ(p.index[0].seq, 0u);
  EXPECT_EQ(p.index[1].userKey, "abz");  // a prefix of the next key: kept
  EXPECT_EQ(p.index[1].seq, 4u);
  EXPECT_EQ(p.index[2].userKey, "abzz");  // the last block: exact
  EXPECT_EQ(p.index[2].seq, 3u);

  // Without byte-wise separators every index key is exact.
  o.BytewiseSeparators = false;
  testutil::WriteTable(Path(), {{"abcdef", 5, "1"}, {"abz", 4, "2"}}, o);
  EXPECT_EQ(Parse(testutil::ReadAll(Path())).index[0].userKey, "abcdef");
}

TEST_F(WriterTest, BlockClosesAtBlockSize) {
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 100;
  std::vector<Kv> kvs;
  // The numbers run from 100 to 149, so all keys have the same width and sort as text in the order
  // they are added. Blocks grow from 38 to 76 to 114 bytes and close with the third entry. Fifty
  // entries give 16 such blocks and a last one of two entries, 76 bytes, which the size check
  // leaves out.
  for (int i = 0; i < 50; ++i) kvs.push_back({"k" + std::to_string(100 + i), 1, std::string(30, 'v')});
  testutil::WriteTable(Path(), kvs, o);
  const Parsed p = Parse(testutil::ReadAll(Path()));
  // Each block ends with the entry that crossed 100 bytes (38-byte entries).
  for (size_t i = 0; i + 1 < p.blocks.size(); ++i) {
    EXPECT_GE(p.blocks[i].size(), 100u);
    EXPECT_LT(p.blocks[i].size(), 100u + 38);
  }
  EXPECT_EQ(p.entries.size(), 50u);
}

TEST_F(WriterTest, EmptyTable) {
  for (bool btree : {false, true}) {
    WriterOptions o = testutil::DefaultOptions();
    o.UseBTree = btree;
    o.EnableBloom = true;
    const FileMeta m = testutil::WriteTable(Path(), {}, o);
    EXPECT_EQ(m.NumEntries, 0u);
    EXPECT_EQ(m.MinKey, "");
    EXPECT_EQ(m.MaxKey, "");
    EXPECT_TRUE(m.BlobBytes.empty());
    const std::string file = testutil::ReadAll(Path());
    EXPECT_EQ(m.KlogSize, static_cast<int64_t>(file.size()));
    const Parsed p = Parse(file);
    EXPECT_EQ(p.footer.numEntries, 0u);
    EXPECT_EQ(p.footer.maxSeq, 0u);
    EXPECT_EQ(p.footer.flags, btree ? kFooterBTree : 0);  // no hashes: no bloom block
    EXPECT_EQ(p.footer.bloom.offset, 0u);
    EXPECT_TRUE(p.index.empty());
    if (!btree) {
      // Just the frame of an empty index, with a payload of two bytes, and the footer; no data
      // block is written.
      EXPECT_EQ(file.size(), kFrameHeaderSize + 2 + kFooterSize);
    }
  }
}

TEST_F(WriterTest, MetaAndFooter) {
  WriterOptions o = testutil::DefaultOptions();
  o.BlockSize = 50;
  o.EnableBloom = true;
  o.BloomFPR = 0.01;
  o.UseBTree = true;
  o.Compression = 6;
  std::vector<Kv> kvs = {{"", 3, "empty key"}, {"a", 9, "x"}, {"a", 2, "", 0, true}, {"b", 5, "y", 77},
                         {"c", 4, "", 0, true, true}};
  std::string key = "reused";
  // The writer lives inside this lambda and is destroyed before the file is read back, so the
  // checks depend on nothing it still holds.
  const FileMeta m = [&] {
    auto w = NewWriter(Path(), o);
    EXPECT_TRUE(w.has_value());
    for (const Kv& kv : kvs) {
      // The writer copies what it keeps: clobber the caller's buffer.
      key = kv.key;
      EXPECT_OK((*w)->Add(key, kv.value, kv.seq, kv.ttl, kv.tombstone, kv.singleDelete));
      // Same length, so the buffer is overwritten in place. A view kept by the writer would now
      // read '#' characters.
      key.assign(key.size(), '#');
    }
    return *(*w)->Finish();
  }();
  EXPECT_EQ(m.MinKey, "");
  EXPECT_EQ(m.MaxKey, "c");
  // The counts cover versions, not keys: both entries of "a" are included. The highest sequence
  // number, 9, is on the second entry, so taking it from the first or the last would fail.
  EXPECT_EQ(m.NumEntries, 5u);
  EXPECT_EQ(m.NumTombstones, 2u);
  EXPECT_EQ(m.MaxSeq, 9u);
  EXPECT_EQ(m.ID, 0u);
  const Parsed p = Parse(testutil::ReadAll(Path()));
  EXPECT_EQ(p.smallest, "");
  EXPECT_EQ(p.footer.numEntries, 5u);
  EXPECT_EQ(p.footer.maxSeq, 9u);
  EXPECT_EQ(p.footer.flags, kFooterBloom | kFooterBTree);
  ASSERT_EQ(p.entries.size(), 5u);
  EXPECT_EQ(p.entries[3].ttl, 77);
  EXPECT_EQ(p.index.back().userKey, "c");

  // The bloom block: four distinct keys (the versions of "a" count once),
  // sized by the pinned parameters.
  bloom want = newBloom(4, 0.01);
  for (const char* k : {"", "a", "b", "c"}) want.add(k);
  // Comparing the whole encoding checks the size of the filter along with its bits.
  EXPECT_EQ(p.bloomPayload, want.encode());
  // The bloom frame follows the last data block.
  EXPECT_EQ(p.footer.bloom.offset, p.index.back().handle.offset + p.index.back().handle.length);
}

TEST_F(WriterTest, BloomBlockParameters) {
  // 1000 distinct keys, most with two versions, at 1 %: m 9586, k 7.
  WriterOptions o = testutil::DefaultOptions();
  o.EnableBloom = true;
  o.BloomFPR = 0.01;
  o.ExpectedEntries = 10;  // only a capacity hint
  std::vector<Kv> kvs;
  for (int i = 0; i < 1000; ++i) {
    kvs.push_back({"key" + std::to_string(10000 + i), 2, "new"});
    if (i % 3 != 0) kvs.push_back({"key" + std::to_string(10000 + i), 1, "old"});
  }
  testutil::WriteTable(Path(), kvs, o);
  const Parsed p = Parse(testutil::ReadAll(Path()));
  auto b = decodeBloom(p.bloomPayload);
  ASSERT_TRUE(b.has_value());
  // The usual formula gives 1000 * ln(100) / ln(2)^2 = 9585.06, rounded up to 9586, and 9.586 *
  // ln(2) = 6.6 probes, rounded to 7. Counting the 666 older versions as keys of their own would
  // ask for nearly 16000 bits.
  EXPECT_EQ(b->m(), 9586u);
  EXPECT_EQ(b->k(), 7u);
  EXPECT_EQ(p.bloomPayload[0], 1);  // filter format
  // A Bloom filter may report a key that is absent, but it must not deny one that was added.
  for (const Kv& kv : kvs) EXPECT_TRUE(b->mayContain(kv.key));
}

TEST_F(WriterTest, FileModeAndAbort) {
  auto w = NewWriter(Path(), testutil::DefaultOptions());
  ASSERT_TRUE(w.has_value());
  ASSERT_OK((*w)->Add("k", "v", 1, 0, false, false));
  ASSERT_TRUE((*w)->Finish().has_value());
  auto st = base::StatPath(Path());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_mode & 0777, 0644u);
  // Abort after a successful Finish deletes the table.
  EXPECT_OK((*w)->Abort());
  EXPECT_FALSE(base::StatPath(Path()).has_value());
  EXPECT_OK((*w)->Abort());  // and again is harmless
}

TEST(WriterDeathTest, MissingComparator) {
  qvtest::TempDir dir;
  // The default options carry no comparator. EXPECT_DEATH runs the statement in a child process,
  // so the stop does not end the test run, and matches the pattern against what the child writes
  // to stderr.
  EXPECT_DEATH((void)NewWriter(dir.Join("1.klog"), WriterOptions{}), "sst: WriterOptions.Cmp is required");
}

}  // namespace
}  // namespace orbelkv::sst
