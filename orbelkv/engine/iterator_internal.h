// Internal iterators of the read path. A range read sees many sorted
// sources at once: memtables, level-0 tables whose key ranges overlap, and
// deeper levels of key-disjoint tables. Each source is an internalIter; the
// mergingIter merges them into one stream in internal order (user key
// ascending, then sequence descending). These iterators expose every
// version of every key; choosing the visible version and applying bounds
// exactly is the public Iterator's job (iterator.h).
//
// An entry (k', s') lies at or after the position (k, s) when k' > k, or
// k' = k and s' <= s; at or before it when k' < k, or k' = k and s' >= s.
// So SeekGE(k, kMaxSeq) lands on the newest version of k, SeekGE(k, 0) past
// every version of k, SeekLE(k, 0) on the oldest version of k and
// SeekLE(k, kMaxSeq) on the last entry before every version of k.
//
// Lifetimes: keys and values returned by a source stay valid until that
// source moves (memtable bytes live as long as the memtable; table bytes as
// long as the iterator stays in their block). Every error leaving these
// iterators has passed through publicReadError, so a damaged table also
// matches ErrCorruption.
//
// Threads: an internal iterator belongs to one public iterator and is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/memtable/memtable.h"
#include "orbelkv/internal/sst/iterator.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

class ColumnFamilyEngine;

// The largest sequence; see the seek positions above.
inline constexpr uint64_t kMaxSeq = ~uint64_t{0};

// A user-key order as the read path uses it: the family's comparator, or,
// for the bytewise orders, an inline comparison (no indirect call on the
// hot paths).
struct keyOrder {
  const sst::Comparator* fn = nullptr;  // null: bytewise

  int operator()(std::string_view a, std::string_view b) const {
    if (fn == nullptr) [[likely]]
      return bytewise(a, b);
    return (*fn)(a, b);
  }

  // The bytewise order, eight bytes at a time: short keys are compared
  // inline, without a call.
  static int bytewise(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; i < n; ++i) {
      const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
};

// The order of a family's keys. The family must outlive the result.
keyOrder orderOf(const ColumnFamilyEngine& cf);

// A source of entries in internal order. Accessors of the current entry are
// meaningful only while Valid() is true.
class internalIter {
 public:
  virtual ~internalIter() = default;

  // The first error met, or none.
  virtual base::Error Err() const = 0;
  virtual void Next() = 0;
  virtual void Prev() = 0;
  // The first entry at or after (key, seq).
  virtual void SeekGE(std::string_view key, uint64_t seq) = 0;
  // The last entry at or before (key, seq).
  virtual void SeekLE(std::string_view key, uint64_t seq) = 0;
  virtual void SeekToFirst() = 0;
  virtual void SeekToLast() = 0;
  virtual uint64_t Seq() const = 0;
  // Absolute expiry, Unix nanoseconds; 0 = never.
  virtual int64_t TTL() const = 0;
  // The entry deletes its key (deletes and single deletes alike).
  virtual bool Tombstone() const = 0;
  virtual std::string_view UserKey() const = 0;
  virtual bool Valid() const = 0;
  // May read a blob file.
  virtual base::Result<std::string_view> Value() = 0;

  // Drops the pins the source holds on table readers (releaseChild); the
  // source is invalid afterwards and must only be destroyed.
  virtual void release() {}
};

// Drops a child's reader pins when its scan ends.
inline void releaseChild(internalIter& child) { child.release(); }

// A memtable as a source. It never fails.
class memIter final : public internalIter {
 public:
  explicit memIter(memtable::Iterator it) : it_(std::move(it)) {}

  base::Error Err() const override { return {}; }
  void Next() override { it_.Next(); }
  void Prev() override { it_.Prev(); }
  void SeekGE(std::string_view key, uint64_t seq) override { it_.SeekGE(key, seq); }
  void SeekLE(std::string_view key, uint64_t seq) override { it_.SeekLE(key, seq); }
  void SeekToFirst() override { it_.SeekToFirst(); }
  void SeekToLast() override { it_.SeekToLast(); }
  uint64_t Seq() const override { return it_.Seq(); }
  int64_t TTL() const override { return it_.TTL(); }
  bool Tombstone() const override { return it_.Tombstone(); }
  std::string_view UserKey() const override { return it_.UserKey(); }
  bool Valid() const override { return it_.Valid(); }
  base::Result<std::string_view> Value() override { return it_.ValBytes(); }

 private:
  memtable::Iterator it_;
};

// One table as a source: an iterator over a reader pinned in the table
// cache. The caller keeps a reference on the table's handle while the
// source lives.
class sstIter final : public internalIter {
 public:
  sstIter(tableCache::lease reader, const base::Context& ctx, bool cacheAllReads = false);

  base::Error Err() const override;
  void Next() override { it_->Next(); }
  void Prev() override { it_->Prev(); }
  void SeekGE(std::string_view key, uint64_t seq) override { it_->Seek(key, seq); }
  void SeekLE(std::string_view key, uint64_t seq) override { it_->SeekForPrev(key, seq); }
  void SeekToFirst() override { it_->SeekToFirst(); }
  void SeekToLast() override { it_->SeekToLast(); }
  uint64_t Seq() const override { return it_->Seq(); }
  int64_t TTL() const override { return it_->TTL(); }
  bool Tombstone() const override { return it_->IsTombstone(); }
  std::string_view UserKey() const override { return it_->UserKey(); }
  bool Valid() const override { return it_ != nullptr && it_->Valid(); }
  base::Result<std::string_view> Value() override;
  void release() override;

 private:
  // Declared first: the table iterator goes before the pin on its reader.
  tableCache::lease reader_;
  std::unique_ptr<sst::Iterator> it_;
};

// One level of key-sorted, key-disjoint tables as a source. It opens one
// table at a time, through the table cache, as the scan reaches it; moving
// to another table releases the previous one's reader pin. A table whose
// reader cannot be opened, or whose iterator fails, ends the level there:
// it becomes invalid and Err reports the failure.
class levelIter final : public internalIter {
 public:
  // tables: the level's tables that overlap the scan, sorted by key; they
  // (and the references that keep them) outlive the iterator.
  // cacheAllReads: as sst::Reader::NewIteratorContext's.
  levelIter(base::Context ctx, keyOrder cmp, std::span<const tableRef> tables, bool cacheAllReads = false)
      : ctx_(std::move(ctx)), cmp_(cmp), tables_(tables), cacheAllReads_(cacheAllReads) {}

  base::Error Err() const override;
  void Next() override;
  void Prev() override;
  void SeekGE(std::string_view key, uint64_t seq) override;
  void SeekLE(std::string_view key, uint64_t seq) override;
  void SeekToFirst() override;
  void SeekToLast() override;
  uint64_t Seq() const override { return it_->Seq(); }
  int64_t TTL() const override { return it_->TTL(); }
  bool Tombstone() const override { return it_->IsTombstone(); }
  std::string_view UserKey() const override { return it_->UserKey(); }
  bool Valid() const override { return it_ != nullptr && it_->Valid(); }
  base::Result<std::string_view> Value() override;
  void release() override;

  // The index of the open table, -1 before the first open.
  int64_t openIndex() const { return idx_; }

 private:
  // Drops the open table, then opens table i; false when i is outside the
  // level or its reader cannot be obtained (then err_ is set).
  bool open(int64_t i);
  void forwardOverExhausted();
  void backwardOverExhausted();

  base::Context ctx_;
  keyOrder cmp_;
  std::span<const tableRef> tables_;
  bool cacheAllReads_ = false;
  int64_t idx_ = -1;
  tableCache::lease reader_;  // the pin of the open table (`release`)
  std::unique_ptr<sst::Iterator> it_;
  base::Error err_;  // failure to open a table's reader
};

// The heap-based merge of several sources. Next and Prev move only the top
// source; the caller repositions with a seek before it changes direction.
// The heap is rebuilt only on seeks; a move costs one source move and, while
// the same source stays on top, a single key comparison.
class mergingIter {
 public:
  mergingIter() = default;
  mergingIter(std::vector<std::unique_ptr<internalIter>> children, keyOrder cmp);
  mergingIter(mergingIter&&) noexcept = default;
  mergingIter& operator=(mergingIter&&) noexcept = default;

  void SeekToFirst();
  void SeekToLast();
  void SeekGE(std::string_view key, uint64_t seq);
  void SeekLE(std::string_view key, uint64_t seq);
  void Next() { advance(true); }
  void Prev() { advance(false); }

  bool Valid() const { return n_ > 0; }
  std::string_view UserKey() const { return slots_[heap_[0]].key; }
  uint64_t Seq() const { return slots_[heap_[0]].seq; }
  int64_t TTL() const { return slots_[heap_[0]].it->TTL(); }
  bool Tombstone() const { return slots_[heap_[0]].it->Tombstone(); }
  base::Result<std::string_view> Value() { return slots_[heap_[0]].it->Value(); }
  // The first error reported by a child, in child order.
  base::Error Err() const;

  // The child that holds the current entry.
  size_t top() const { return heap_[0]; }
  // The first error of a child that left the merge since the last seek:
  // entries of that child may be missing from what follows.
  const base::Error& failed() const { return failed_; }

  size_t numChildren() const { return children_.size(); }
  internalIter& child(size_t i) { return *children_[i]; }

 private:
  // A child with its current key and sequence, read once per move.
  struct slot {
    internalIter* it = nullptr;
    std::string_view key;
    uint64_t seq = 0;
  };

  bool before(uint32_t i, uint32_t j) const {
    const slot& a = slots_[i];
    const slot& b = slots_[j];
    int c = cmp_(a.key, b.key);
    if (c == 0) {
      if (a.seq == b.seq) return false;
      c = a.seq > b.seq ? -1 : 1;
    }
    return dir_ > 0 ? c < 0 : c > 0;
  }
  void load(uint32_t i) {
    slot& s = slots_[i];
    s.key = s.it->UserKey();
    s.seq = s.it->Seq();
  }
  void noteLeft(uint32_t i);
  void rebuild();
  void heapDown(size_t i);
  // Restores the heap after the top child moved and is still valid.
  void fixTop();
  void advance(bool forward);

  std::vector<std::unique_ptr<internalIter>> children_;
  std::vector<slot> slots_;
  std::vector<uint32_t> heap_;  // child indices; the first n_ form the heap
  size_t n_ = 0;
  // Which of heap positions 1 and 2 comes first, or 0 when unknown; kept
  // while the top child stays on top, so that a dominant source costs one
  // comparison per move.
  size_t bestChild_ = 0;
  int dir_ = 0;  // 1 forward, -1 backward, 0 before the first positioning
  keyOrder cmp_;
  base::Error failed_;
};

// The bounds of a scan. A bound is present when given, even when empty.
struct scanBounds {
  std::optional<std::string> lower;
  std::optional<std::string> upper;
  bool lowerExcl = false;
  bool upperIncl = false;

  bool belowLower(const keyOrder& cmp, std::string_view k) const {
    if (!lower) return false;
    const int c = cmp(k, *lower);
    return c < 0 || (c == 0 && lowerExcl);
  }
  bool pastUpper(const keyOrder& cmp, std::string_view k) const {
    if (!upper) return false;
    const int c = cmp(k, *upper);
    return c > 0 || (c == 0 && !upperIncl);
  }
};

// Whether a table's key range can hold keys within the bounds.
bool tableOverlapsBounds(const keyOrder& cmp, const manifest::SSTMeta& table, const scanBounds& b);

// The contiguous part of a key-sorted, key-disjoint level that overlaps the
// bounds, found by two bisections; it shares storage with tables.
std::span<const tableRef> trimTablesToBounds(const keyOrder& cmp, std::span<const tableRef> tables,
                                             const scanBounds& b);

}  // namespace orbelkv
