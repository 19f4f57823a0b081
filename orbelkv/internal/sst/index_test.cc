#include "orbelkv/internal/sst/index.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orbelkv::sst {
namespace {

TEST(ShortestSeparator, Table) {
  const struct {
    std::string a, b, want;
  } kCases[] = {
      {"abcdef", "abz", "abd"},
      {"abcd", "ace", "ac"},
      {"abc", "abd", "abc"},  // bumping c gives d, which is b itself
      {"ab", "abc", "ab"},    // a is a prefix of b
      {"abc", "abc", "abc"},
      {"ab\xff" "c", "ac", "ab\xff" "c"},  // the differing byte is 255
      {"b", "a", "b"},                      // out of order: unchanged
      {"a", "c", "b"},
      {"ab", "ac", "ab"},
      {"ab", "acd", "ac"},  // c equals b[i] but b goes on
      {"", "x", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(shortestSeparator(c.a, c.b), c.want) << c.a << " | " << c.b;
  }
}

std::vector<indexEntry> Entries(size_t n) {
  std::vector<indexEntry> v;
  for (size_t i = 0; i < n; ++i) {
    char key[32];
    snprintf(key, sizeof key, "key%08zu", i);
    v.push_back({key, i * 3, {i * 100, 100}});
  }
  return v;
}

void ExpectSame(std::span<const indexRef> got, std::span<const indexEntry> want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const bool same = got[i].userKey == want[i].userKey && got[i].seq == want[i].seq &&
                      got[i].handle.offset == want[i].handle.offset &&
                      got[i].handle.length == want[i].handle.length;
    ASSERT_TRUE(same) << "entry " << i << ": " << got[i].userKey << " want " << want[i].userKey;
  }
}

TEST(FlatIndex, RoundTripAndEmpty) {
  for (size_t n : {0, 1, 1000}) {
    const auto want = Entries(n);
    pageVector<char> encoded;
    encodeFlatIndex(&encoded, n ? "key00000000" : "", want);
    const std::string payload(bytesOf(encoded));
    std::string smallest = "junk";
    indexRefList got;
    ASSERT_FALSE(decodeFlatIndex(payload, &smallest, &got));
    EXPECT_EQ(smallest, n ? "key00000000" : "");
    ExpectSame(got, want);
    if (n == 0) {
      EXPECT_EQ(payload, std::string("\0\0", 2));
    }
  }
}

TEST(FlatIndex, Malformed) {
  pageVector<char> encoded;
  encodeFlatIndex(&encoded, "a", Entries(3));
  const std::string good(bytesOf(encoded));
  const std::string kCases[] = {
      "",
      good.substr(0, good.size() - 1),
      std::string("\x01" "a" "\xff\xff\xff\xff\x0f", 7),  // count far beyond the payload
      std::string("\x05" "a", 2),                         // smallest key past the end
  };
  for (const std::string& p : kCases) {
    std::string s;
    indexRefList v;
    EXPECT_EQ(decodeFlatIndex(p, &s, &v), ErrSSTCorruption);
  }
}

// Writes a tree into an in-memory "file" and reads it back node by node.
struct TreeFile {
  std::map<uint64_t, std::string> nodes;  // offset -> payload
  uint64_t end = 0;
  std::vector<int> order;  // node kinds in write order

  blockHandle Write(std::string_view p) {
    blockHandle h{end, kFrameHeaderSize + p.size()};
    nodes[end] = std::string(p);
    order.push_back(static_cast<uint8_t>(p[0]));
    end += h.length;
    return h;
  }

  // The index entries the tree holds, depth first; also counts levels.
  indexRefList Read(blockHandle root, std::string* smallest, int* depth) {
    indexRefList out;
    walk(root, true, smallest, &out, 1, depth);
    return out;
  }

 private:
  void walk(blockHandle h, bool root, std::string* smallest, indexRefList* out, int d, int* depth) {
    *depth = std::max(*depth, d);
    auto info = decodeBTreeNode(nodes.at(h.offset), root, smallest, out);
    ASSERT_TRUE(info.has_value());
    for (const blockHandle& c : info->children) walk(c, false, nullptr, out, d + 1, depth);
  }
};

TEST(BTree, ShapeAndRoundTrip) {
  const struct {
    size_t entries;
    int depth;       // levels including the leaves
    size_t nodes;    // frames written
  } kCases[] = {
      {0, 2, 2},           // one empty leaf under an internal root
      {1, 2, 2},           // the root is internal even over a single leaf
      {256, 2, 2},
      {257, 2, 3},         // two leaves
      {256 * 256, 2, 257},
      {256 * 256 + 1, 3, 257 + 2 + 1},
  };
  for (const auto& c : kCases) {
    const auto want = Entries(c.entries);
    TreeFile f;
    auto root = writeBTree("smallest", want, [&](std::string_view p) -> base::Result<blockHandle> {
      return f.Write(p);
    });
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(f.nodes.size(), c.nodes) << c.entries;
    // Leaves first, the root last.
    EXPECT_EQ(f.order.front(), kBTreeLeaf);
    EXPECT_EQ(f.order.back(), kBTreeInternal);
    EXPECT_EQ(root->offset, f.nodes.rbegin()->first);
    std::string smallest;
    int depth = 0;
    ExpectSame(f.Read(*root, &smallest, &depth), want);
    EXPECT_EQ(smallest, "smallest");
    EXPECT_EQ(depth, c.depth) << c.entries;
  }
}

TEST(BTree, SeparatorsAreLastKeysBelow) {
  const auto entries = Entries(600);
  TreeFile f;
  auto root = writeBTree("", entries, [&](std::string_view p) -> base::Result<blockHandle> { return f.Write(p); });
  ASSERT_TRUE(root.has_value());
  // The root: kind 0, empty smallest key, three children whose separators are
  // the keys of entries 255, 511 and 599.
  const std::string& p = f.nodes.at(root->offset);
  std::string want("\x00\x00\x03", 3);
  for (size_t i : {255, 511, 599}) {
    want += "\x0b" + entries[i].userKey;
    const blockHandle h = [&] {
      auto it = f.nodes.begin();
      std::advance(it, i / 256);
      return blockHandle{it->first, kFrameHeaderSize + it->second.size()};
    }();
    encoding::AppendUvarint(&want, h.offset);
    encoding::AppendUvarint(&want, h.length);
  }
  EXPECT_EQ(p, want);
}

TEST(BTree, RootLeafIsAccepted) {
  // A root that is itself a leaf carries the smallest key.
  std::string p("\x01\x03" "abc", 5);
  encoding::AppendUvarint(&p, 1);
  appendIndexEntry(&p, {"zz", 4, {0, 20}});
  std::string smallest;
  indexRefList got;
  auto info = decodeBTreeNode(p, true, &smallest, &got);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->leaf);
  EXPECT_EQ(smallest, "abc");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].userKey, "zz");
  // Any kind other than 1 is internal.
  std::string internal("\x07\x00\x01\x01" "k" "\x05\x0d", 7);
  info = decodeBTreeNode(internal, true, &smallest, &got);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->leaf);
  ASSERT_EQ(info->children.size(), 1u);
  EXPECT_EQ(info->children[0].offset, 5u);
  EXPECT_EQ(info->children[0].length, 13u);
  // Empty and truncated payloads are corrupt.
  for (std::string_view bad : {std::string_view(), std::string_view(internal).substr(0, 6)}) {
    auto r = decodeBTreeNode(bad, true, &smallest, &got);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrSSTCorruption);
  }
}


// A reader's index of entries in internal order: keys of many lengths (empty,
// shorter than a prefix, with zero bytes, long), runs of keys sharing their
// first 8 bytes longer than a search group, and sequences up to the largest.
std::vector<indexEntry> MixedEntries() {
  std::vector<indexEntry> v;
  uint64_t off = 0;
  const auto add = [&](std::string key, uint64_t seq) {
    v.push_back({std::move(key), seq, {off, 4096 + v.size() % 7}});
    off += 4096 + v.size() % 7;
  };
  add("", 0);
  add(std::string("\0", 1), 5);
  add("a", UINT64_MAX);
  add("a", 3);
  add(std::string("a\0", 2), 0);
  add("ab", 1);
  for (int i = 0; i < 40; ++i) add("prefix00" + std::to_string(1000 + i), static_cast<uint64_t>(i) << 40);
  add("prefix01", 9);
  add("prefix01", 8);
  add("prefix01", 7);
  for (int i = 0; i < 300; ++i) add("q" + std::to_string(100000 + i * 7), 0);
  add(std::string(300, 'z'), 12);
  return v;
}

int ReverseOrder(std::string_view a, std::string_view b) { return BytewiseOrder(b, a); }

TEST(BlockIndex, KeepsEveryEntry) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{17}, size_t{0} - 1}) {
    auto want = MixedEntries();
    if (n < want.size()) want.resize(n);
    blockIndex idx;
    for (const indexEntry& e : want) idx.append({e.userKey, e.seq, e.handle});
    idx.finish();
    ASSERT_EQ(idx.size(), want.size());
    EXPECT_EQ(idx.empty(), want.empty());
    size_t keyBytes = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(idx.key(i), want[i].userKey) << i;
      EXPECT_EQ(idx.seq(i), want[i].seq) << i;
      EXPECT_EQ(idx.offset(i), want[i].handle.offset) << i;
      EXPECT_EQ(idx.length(i), want[i].handle.length) << i;
      const indexRef e = idx.entry(i);
      EXPECT_EQ(e.userKey, want[i].userKey);
      EXPECT_EQ(e.seq, want[i].seq);
      EXPECT_EQ(e.handle.offset, want[i].handle.offset);
      EXPECT_EQ(e.handle.length, want[i].handle.length);
      keyBytes += want[i].userKey.size();
    }
    // Offset and prefix, length and key start, the key and its sequence.
    EXPECT_GE(idx.residentBytes(), want.size() * 25 + keyBytes);
    EXPECT_LE(idx.residentBytes(), want.size() * 36 + keyBytes + 8);
  }
}

TEST(BlockIndex, FramesBeyondFourGiB) {
  // A frame longer than 32 bits can say, met after narrow entries: every
  // entry keeps its length.
  const uint64_t kHuge = (uint64_t{1} << 32) + 12;
  const std::vector<indexEntry> want = {
      {"a", 1, {0, 100}}, {"b", 2, {100, kHuge}}, {"c", 3, {100 + kHuge, 50}}};
  blockIndex idx;
  for (const indexEntry& e : want) idx.append({e.userKey, e.seq, e.handle});
  idx.finish();
  ASSERT_EQ(idx.size(), 3u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(idx.key(i), want[i].userKey);
    EXPECT_EQ(idx.seq(i), want[i].seq);
    EXPECT_EQ(idx.offset(i), want[i].handle.offset);
    EXPECT_EQ(idx.length(i), want[i].handle.length);
  }
  const Comparator cmp = BytewiseOrder;
  EXPECT_EQ(idx.find(cmp, true, "b", 5), 1u);
  EXPECT_EQ(idx.find(cmp, true, "bb", 5), 2u);
}

TEST(BlockIndex, FindMatchesALinearSearch) {
  const struct {
    const char* name;
    int (*order)(std::string_view, std::string_view);
    bool bytewise;
  } kOrders[] = {{"bytewise", BytewiseOrder, true}, {"reverse", ReverseOrder, false}};
  for (const auto& o : kOrders) {
    const Comparator cmp = o.order;
    ASSERT_EQ(isBytewise(cmp), o.bytewise);
    auto entries = MixedEntries();
    std::stable_sort(entries.begin(), entries.end(), [&](const indexEntry& a, const indexEntry& b) {
      return cmpInternal(cmp, a.userKey, a.seq, b.userKey, b.seq) < 0;
    });
    blockIndex idx;
    for (const indexEntry& e : entries) idx.append({e.userKey, e.seq, e.handle});
    idx.finish();
    // Every entry's own key at, above and below its sequence, keys between
    // and beyond them.
    std::vector<std::pair<std::string, uint64_t>> probes;
    for (const indexEntry& e : entries) {
      probes.emplace_back(e.userKey, e.seq);
      if (e.seq > 0) probes.emplace_back(e.userKey, e.seq - 1);
      if (e.seq < UINT64_MAX) probes.emplace_back(e.userKey, e.seq + 1);
      probes.emplace_back(e.userKey + '\0', 4);
      probes.emplace_back(e.userKey + 'm', 4);
    }
    for (const char* k : {"", "0", "prefix00", "prefix009", "prefix01", "prefix02", "q", "r", "zzzz", "\xff"}) {
      probes.emplace_back(k, 0);
      probes.emplace_back(k, UINT64_MAX);
    }
    for (const auto& [key, seq] : probes) {
      size_t want = 0;
      while (want < entries.size() &&
             cmpInternal(cmp, entries[want].userKey, entries[want].seq, key, seq) < 0) {
        ++want;
      }
      ASSERT_EQ(idx.find(cmp, o.bytewise, key, seq), want) << o.name << " " << key << "@" << seq;
    }
  }
}

}  // namespace
}  // namespace orbelkv::sst
