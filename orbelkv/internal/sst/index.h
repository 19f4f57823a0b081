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

// A table's index as its reader keeps it for every lookup: per data block
// its offset beside the first 8 bytes of its key (what a search reads
// first), then its framed length and where its key lies; the keys, each
// after its sequence, lie one after the other in one buffer. With the
// short separators of most tables that is about 30 bytes a block, where
// whole entries and their keys took over 70.
class blockIndex {
 public:
  // Appends the next block's entry; its key is copied.
  void append(const indexRef& e);
  // Once every entry is in: gives back the spare room and samples the
  // prefixes the search starts from.
  void finish();

  size_t size() const { return probes_.size(); }
  bool empty() const { return probes_.empty(); }
  uint64_t offset(size_t i) const { return probes_[i].offset; }
  uint64_t length(size_t i) const { return wide_ ? wideExt_[i].length : ext_[i].length; }
  blockHandle handle(size_t i) const { return {offset(i), length(i)}; }
  std::string_view key(size_t i) const { return keyAt(i).key; }
  uint64_t seq(size_t i) const { return keyAt(i).seq; }
  indexRef entry(size_t i) const {
    const keyed e = keyAt(i);
    return {e.key, e.seq, handle(i)};
  }

  // The first block whose entry is not before (key, seq) in internal order
  // under cmp; size() when there is none. bytewise: cmp is the bytewise
  // order, and the search then runs over the key prefixes first.
  size_t find(const Comparator& cmp, bool bytewise, std::string_view key, uint64_t seq) const;

  // The bytes held.
  size_t residentBytes() const;

 private:
  struct probe {
    uint64_t prefix;
    uint64_t offset;
  };
  // Where block i's sequence and key start in keys_, and its framed length.
  struct ext {
    uint32_t at;
    uint32_t length;
  };
  // The same, for the rare table whose frames or index keys pass 4 GiB.
  struct wideExtEntry {
    uint64_t at;
    uint64_t length;
  };
  uint64_t at(size_t i) const { return wide_ ? wideExt_[i].at : ext_[i].at; }
  // Block i's key and sequence, from one decode of its stored bytes.
  struct keyed {
    std::string_view key;
    uint64_t seq;
  };
  keyed keyAt(size_t i) const;
  void widen();

  // Every kProbeGroup-th prefix: small enough to stay in the processor's
  // caches, so a search misses only on the one group of probes_ it
  // narrows down to.
  static constexpr size_t kProbeGroup = 16;

  pageVector<probe> probes_;
  bool wide_ = false;
  pageVector<ext> ext_;
  pageVector<wideExtEntry> wideExt_;
  pageVector<char> keys_;
  pageVector<uint64_t> topPrefix_;
};

}  // namespace orbelkv::sst
