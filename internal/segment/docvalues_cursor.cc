/*
 * Opens a doc-value cursor on its own snapshot and moves it forward. Next asks SeekGE for the
 * following ordinal. SeekGE tries the current row and then the current block before it steps the
 * store iterator and decodes.
 */
#include "internal/segment/docvalues_cursor.h"

#include <limits>

#include "orbelkv/iterator.h"

namespace quorvantis::segment {

base::Result<DocValuesCursor> newDocValuesCursor(const base::Context& ctx, orbelkv::DB& db,
                                                 orbelkv::ColumnFamily& docValues) {
  DocValuesCursor c;
  ASSIGN_OR_RETURN(c.read_, snapshotRead::Begin(db));
  orbelkv::IteratorOptions o;
  o.Context = ctx;
  c.it_ = &c.read_.NewIterator(docValues, o);
  return c;
}

base::Error DocValuesCursor::Close() {
  if (closed_) return {};
  closed_ = true;
  return read_.Close();
}

bool DocValuesCursor::Next() {
  if (!Valid()) return SeekGE(1);
  const uint32_t current = Ordinal();
  // Here current + 1 would wrap to 0, which SeekGE raises to 1, and the cursor would report the
  // same row again without end.
  if (current == std::numeric_limits<uint32_t>::max()) {
    valid_ = false;
    return false;
  }
  return SeekGE(current + 1);
}

bool DocValuesCursor::SeekGE(uint32_t target) {
  if (closed_ || err_) return false;
  if (target == 0) target = 1;
  if (valid_) {
    if (Ordinal() >= target) return true;
    if (lastOrdinal() >= target) {
      index_ = target - block_.FirstOrdinal;
      return true;
    }
  }
  valid_ = false;
  do {
    if (!started_) {
      it_->SeekToFirst();
      started_ = true;
    } else {
      it_->Next();
    }
    if (!it_->Valid()) {
      err_ = it_->Err();
      return false;
    }
    auto block = codec::DecodeOrdinalDocValues(it_->Value());
    if (!block) {
      err_ = block.error();
      return false;
    }
    block_ = std::move(*block);
    ++decoded_;
  } while (lastOrdinal() < target);
  // A target before the block lands on its first row: with FirstOrdinal 5, target 3 gives index 0
  // and target 7 gives index 2.
  index_ = target < block_.FirstOrdinal ? 0 : target - block_.FirstOrdinal;
  valid_ = true;
  return true;
}

}  // namespace quorvantis::segment
