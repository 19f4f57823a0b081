#include "internal/segment/read/docvalues_cursor.h"

#include <limits>

#include "internal/codec/keys.h"
#include "internal/segment/read/docvalues_cache.h"
#include "orbelkv/iterator.h"

namespace quorvantis::segment {

base::Result<DocValuesCursor> newDocValuesCursor(const base::Context& ctx, orbelkv::DB& db,
                                                 orbelkv::ColumnFamily& docValues, docValuesCache* cache) {
  DocValuesCursor c;
  c.cache_ = cache;
  c.db_ = &db;
  orbelkv::IteratorOptions o;
  o.Context = ctx;
  o.CacheAllReads = true;  // as the posting cursor's
  // Begun and opened at the first read of the store (see the posting cursor).
  c.family_ = &docValues;
  c.iterOpts_ = std::move(o);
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
  if (current == std::numeric_limits<uint32_t>::max()) {
    valid_ = false;
    return false;
  }
  return SeekGE(current + 1);
}

bool DocValuesCursor::stand(const cachedDocValues* cached, uint32_t target) {
  cached_ = cached;
  const uint32_t first = firstOrdinal();
  index_ = target < first ? 0 : target - first;
  valid_ = true;
  return true;
}

bool DocValuesCursor::SeekGE(uint32_t target) {
  if (closed_ || err_) return false;
  if (target == 0) target = 1;
  if (valid_) {
    if (Ordinal() >= target) return true;
    if (lastOrdinal() >= target) {
      index_ = target - firstOrdinal();
      return true;
    }
  }
  valid_ = false;
  if (ended_) return false;
  if (cache_ != nullptr) {
    if (const cachedDocValues* b = cache_->find(target)) return stand(b, target);
  }
  // The block the store iterator stands on may still hold the target (the
  // cursor moved on through cached blocks meanwhile).
  if (started_ && target <= lastOf(own_)) return stand(nullptr, target);
  if (!readFromStore(target)) return false;
  return stand(nullptr, target);
}

bool DocValuesCursor::readFromStore(uint32_t target) {
  if (it_ == nullptr) {
    auto read = snapshotRead::Begin(*db_);
    if (!read) {
      err_ = read.error();
      return false;
    }
    read_ = std::move(*read);
    it_ = &read_.NewIterator(*family_, iterOpts_);
  }
  // A target within about one block of the iterator's is reached by
  // stepping; a farther one (or the first) by a seek to the last block that
  // starts at or before it.
  bool step = started_ && uint64_t{target} - lastOf(own_) <= own_.Rows();
  if (!step) {
    seekKey_.clear();
    if (base::Error err = codec::AppendDocValuesBlockKey(&seekKey_, target); err) {
      err_ = err;
      return false;
    }
    it_->SeekForPrev(seekKey_);
    // No block starts at or before the target: walk from the first.
    if (!it_->Valid() && !it_->Err()) it_->SeekToFirst();
    started_ = true;
  }
  for (;; step = true) {
    if (step) it_->Next();
    if (!it_->Valid()) {
      err_ = it_->Err();
      if (!err_) ended_ = true;
      return false;
    }
    if (base::Error err = codec::DecodeOrdinalDocValuesInto(it_->Value(), &own_); err) {
      err_ = err;
      return false;
    }
    ++decoded_;
    if (cache_ != nullptr) (void)cache_->admit(own_);  // kept or not, own_ serves this move
    if (lastOf(own_) >= target) return true;
  }
}

}  // namespace quorvantis::segment
