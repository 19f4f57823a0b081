#include "orbelkv/internal/sst/index.h"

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

}  // namespace
}  // namespace orbelkv::sst
