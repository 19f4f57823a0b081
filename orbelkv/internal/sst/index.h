// The index of a table: index keys (with byte-wise separators), the flat
// index block and the nodes of the B-tree index.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbelkv/internal/sst/format.h"

namespace orbelkv::sst {

// Most index entries in a B-tree leaf, and most children of an internal node.
inline constexpr size_t kBTreeFanout = 256;
inline constexpr uint8_t kBTreeLeaf = 1;
inline constexpr uint8_t kBTreeInternal = 0;

// A short key s with a <= s < b (byte-wise) when one exists by bumping one
// byte of a, else a itself. a is the last key of a block, b the first key of
// the next; used with sequence 0, s lies after every version of a and before
// every version of b.
std::string shortestSeparator(std::string_view a, std::string_view b);

// One child of an internal B-tree node: the user key of the last index entry
// below it, and the child's frame.
struct btreeChild {
  std::string sep;
  blockHandle handle;
};

// Appends one index entry as the flat index and B-tree leaves store it.
void appendIndexEntry(std::string* dst, const indexEntry& e);

// The payload of the flat index block, appended to *dst.
void encodeFlatIndex(pageVector<char>* dst, std::string_view smallest, std::span<const indexEntry> entries);

// Decodes a flat index payload: the table's smallest key (copied) and the
// entries, appended to *entries, their keys pointing into payload.
// ErrSSTCorruption on a malformed payload.
base::Error decodeFlatIndex(std::string_view payload, std::string* smallest, indexRefList* entries);

// Writes the B-tree over entries: leaves of up to 256 entries, then levels of
// internal nodes of up to 256 children, bottom-up, until one internal node
// (the root, which also carries the smallest key) remains. Each node payload
// goes to emit, which writes it as a frame and returns its handle. Returns
// the root's handle.
base::Result<blockHandle> writeBTree(
    std::string_view smallest, std::span<const indexEntry> entries,
    const std::function<base::Result<blockHandle>(std::string_view payload)>& emit);

// One decoded B-tree node. A leaf appends its entries (keys pointing into
// payload) to *entries; an internal node gives its children's handles in order
// (separators are not kept). root: the node carries the smallest key, copied
// into *smallest.
struct btreeNodeInfo {
  bool leaf = false;
  std::vector<blockHandle> children;
};
base::Result<btreeNodeInfo> decodeBTreeNode(std::string_view payload, bool root, std::string* smallest,
                                            indexRefList* entries);

}  // namespace orbelkv::sst
