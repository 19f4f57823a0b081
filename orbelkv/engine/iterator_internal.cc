/*
 * Turns one table, or a whole level of disjoint tables, into a positioned source, merges such
 * sources with a binary heap, and narrows a level to scan bounds by bisection. A level keeps at
 * most one table iterator open and steps to the neighbouring table when the current one runs out.
 * The merge copies each valid child's key and sequence into a slot and heaps child indices by
 * those slots. A seek positions the children, fixes the direction and rebuilds the heap, which
 * later moves only repair. A failed child drops out while the others continue, so callers must ask
 * for its error.
 */
#include "orbelkv/engine/iterator_internal.h"

#include <algorithm>
#include <utility>

#include "orbelkv/engine/columnfamily_engine.h"

namespace orbelkv {

keyOrder orderOf(const ColumnFamilyEngine& cf) {
  // The family keeps no memtable comparator exactly when its order is
  // bytewise ("memcmp", "lexicographic").
  return keyOrder{cf.memCmp_ ? &cf.cmp_ : nullptr};
}

// ---- sstIter ----

sstIter::sstIter(tableCache::lease reader, const base::Context& ctx, bool cacheAllReads)
    : reader_(std::move(reader)), it_(reader_->NewIteratorContext(ctx, cacheAllReads)) {}

base::Error sstIter::Err() const { return it_ ? publicReadError(it_->Err()) : base::Error(); }

base::Result<std::string_view> sstIter::Value() {
  base::Result<std::string_view> v = it_->Value();
  if (!v) return base::Err(publicReadError(v.error()));
  return v;
}

void sstIter::release() {
  it_.reset();
  reader_.release();
}

// ---- levelIter ----

bool levelIter::open(int64_t i) {
  // The next table's iterator reads ahead into the buffers of this one's.
  sst::Iterator::RunBuffers runs;
  if (it_ != nullptr) runs = it_->TakeRunBuffers();
  // The buffers were taken out first because this destroys their owner; the iterator then goes
  // before the pin on the reader it uses.
  it_.reset();
  reader_.release();
  if (i < 0 || static_cast<size_t>(i) >= tables_.size()) return false;
  base::Result<tableCache::lease> r = tables_[static_cast<size_t>(i)]->reader(ctx_);
  if (!r) {
    err_ = r.error();
    return false;
  }
  // Set only once a reader was obtained, so a failed open or a step past either end leaves the
  // index of the last table opened.
  idx_ = i;
  reader_ = std::move(*r);
  it_ = reader_->NewIteratorContext(ctx_, cacheAllReads_);
  it_->AdoptRunBuffers(std::move(runs));
  return true;
}

void levelIter::forwardOverExhausted() {
  // Loops because the table just opened may yield no entry either. An error stops the loop, so a
  // damaged table ends the level instead of being skipped.
  while (it_ != nullptr && !it_->Valid() && !it_->Err()) {
    if (!open(idx_ + 1)) return;
    it_->SeekToFirst();
  }
}

void levelIter::backwardOverExhausted() {
  while (it_ != nullptr && !it_->Valid() && !it_->Err()) {
    if (!open(idx_ - 1)) return;
    it_->SeekToLast();
  }
}

void levelIter::SeekGE(std::string_view key, uint64_t seq) {
  // A fresh positioning forgets an earlier table's open failure.
  err_ = {};
  // Finds the first table whose MaxKey is not below key. The bisection ignores seq, so that table
  // may hold nothing at or after the position, and the scan then moves on to the next one.
  auto it = std::partition_point(tables_.begin(), tables_.end(),
                                 [&](const tableRef& t) { return cmp_(t->meta().MaxKey, key) < 0; });
  if (!open(it - tables_.begin())) return;
  it_->Seek(key, seq);
  forwardOverExhausted();
}

void levelIter::SeekLE(std::string_view key, uint64_t seq) {
  err_ = {};
  // Finds the first table that starts after key and takes the one before it. If even the first
  // table starts after key this gives -1, which open refuses without setting an error.
  auto it = std::partition_point(tables_.begin(), tables_.end(),
                                 [&](const tableRef& t) { return cmp_(t->meta().MinKey, key) <= 0; });
  if (!open((it - tables_.begin()) - 1)) return;
  it_->SeekForPrev(key, seq);
  backwardOverExhausted();
}

void levelIter::SeekToFirst() {
  err_ = {};
  if (!open(0)) return;
  it_->SeekToFirst();
  forwardOverExhausted();
}

void levelIter::SeekToLast() {
  err_ = {};
  if (!open(static_cast<int64_t>(tables_.size()) - 1)) return;
  it_->SeekToLast();
  backwardOverExhausted();
}

void levelIter::Next() {
  if (it_ == nullptr) return;
  it_->Next();
  forwardOverExhausted();
}

void levelIter::Prev() {
  if (it_ == nullptr) return;
  it_->Prev();
  backwardOverExhausted();
}

base::Error levelIter::Err() const {
  if (err_) return publicReadError(err_);
  if (it_ != nullptr) return publicReadError(it_->Err());
  return {};
}

base::Result<std::string_view> levelIter::Value() {
  base::Result<std::string_view> v = it_->Value();
  if (!v) return base::Err(publicReadError(v.error()));
  return v;
}

void levelIter::release() {
  it_.reset();
  reader_.release();
}

// ---- mergingIter ----

mergingIter::mergingIter(std::vector<std::unique_ptr<internalIter>> children, keyOrder cmp)
    : children_(std::move(children)), cmp_(cmp) {
  slots_.resize(children_.size());
  for (size_t i = 0; i < children_.size(); ++i) slots_[i].it = children_[i].get();
  heap_.resize(children_.size());
}

void mergingIter::noteLeft(uint32_t i) {
  if (failed_) return;
  if (base::Error err = slots_[i].it->Err()) failed_ = std::move(err);
}

void mergingIter::heapDown(size_t i) {
  for (;;) {
    const size_t l = 2 * i + 1;
    const size_t r = l + 1;
    size_t best = i;
    if (l < n_ && before(heap_[l], heap_[best])) best = l;
    if (r < n_ && before(heap_[r], heap_[best])) best = r;
    if (best == i) return;
    std::swap(heap_[i], heap_[best]);
    i = best;
  }
}

void mergingIter::rebuild() {
  failed_ = {};
  n_ = 0;
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].it->Valid()) {
      load(i);
      heap_[n_++] = i;
    } else {
      noteLeft(i);
    }
  }
  // Positions from n_ / 2 on are leaves, so with five valid children only 1 and then 0 are sifted.
  for (size_t i = n_ / 2; i-- > 0;) heapDown(i);
  bestChild_ = 0;
}

// Only the top's entry changed, so the winner between positions 1 and 2 stays known from the last
// call, and one comparison against it suffices when the top stays.
void mergingIter::fixTop() {
  if (n_ < 2) return;
  size_t b = 1;
  if (n_ > 2) {
    if (bestChild_ == 0) bestChild_ = before(heap_[2], heap_[1]) ? 2 : 1;
    b = bestChild_;
  }
  if (!before(heap_[b], heap_[0])) return;  // the top child stays on top
  std::swap(heap_[0], heap_[b]);
  // The old top now sits at b, so the cached winner no longer holds.
  bestChild_ = 0;
  heapDown(b);
}

void mergingIter::advance(bool forward) {
  if (n_ == 0) return;
  const uint32_t t = heap_[0];
  internalIter* it = slots_[t].it;
  if (forward) {
    it->Next();
  } else {
    it->Prev();
  }
  if (it->Valid()) {
    load(t);
    fixTop();
    return;
  }
  noteLeft(t);
  heap_[0] = heap_[--n_];
  bestChild_ = 0;
  if (n_ > 0) heapDown(0);
}

void mergingIter::SeekToFirst() {
  // Set before rebuild, since before() reads it to order the heap.
  dir_ = 1;
  for (slot& s : slots_) s.it->SeekToFirst();
  rebuild();
}

void mergingIter::SeekToLast() {
  dir_ = -1;
  for (slot& s : slots_) s.it->SeekToLast();
  rebuild();
}

void mergingIter::SeekGE(std::string_view key, uint64_t seq) {
  dir_ = 1;
  for (slot& s : slots_) s.it->SeekGE(key, seq);
  rebuild();
}

void mergingIter::SeekLE(std::string_view key, uint64_t seq) {
  dir_ = -1;
  for (slot& s : slots_) s.it->SeekLE(key, seq);
  rebuild();
}

base::Error mergingIter::Err() const {
  for (const slot& s : slots_) {
    if (base::Error err = s.it->Err()) return err;
  }
  return {};
}

// ---- Bounds ----

bool tableOverlapsBounds(const keyOrder& cmp, const manifest::SSTMeta& table, const scanBounds& b) {
  return !b.belowLower(cmp, table.MaxKey) && !b.pastUpper(cmp, table.MinKey);
}

std::span<const tableRef> trimTablesToBounds(const keyOrder& cmp, std::span<const tableRef> tables,
                                             const scanBounds& b) {
  size_t lo = 0, hi = tables.size();
  if (b.lower) {
    lo = static_cast<size_t>(
        std::partition_point(tables.begin(), tables.end(),
                             [&](const tableRef& t) { return b.belowLower(cmp, t->meta().MaxKey); }) -
        tables.begin());
  }
  if (b.upper) {
    hi = static_cast<size_t>(
        std::partition_point(tables.begin(), tables.end(),
                             [&](const tableRef& t) { return !b.pastUpper(cmp, t->meta().MinKey); }) -
        tables.begin());
  }
  // Crossed bounds land here too: with tables [a..c], [d..m], [n..r], [s..z], lower x gives lo = 3
  // and upper b gives hi = 1.
  if (lo >= hi) return {};
  return tables.subspan(lo, hi - lo);
}

}  // namespace orbelkv
