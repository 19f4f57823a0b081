#include "orbelkv/iterator.h"

#include <utility>
#include <vector>

#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/internal/format/format.h"
#include "orbelkv/iterator_internal.h"
#include "orbelkv/snapshot.h"

namespace orbelkv {

struct Iterator::state {
  std::shared_ptr<ColumnFamily> cf;
  keyOrder cmp;
  mergingIter m;
  bool hasOverlay = false;  // child 0 is the overlay
  uint64_t readSeq = 0;
  int64_t now = 0;  // the coarse clock at creation: expiry is judged against it
  viewRef view;
  scanBounds bounds;
  bool closed = false;
  std::string savedKey;  // backward: the shown key; forward: the key skipped
  std::string savedVal;  // backward: the shown value
  std::string seekKey;   // a seek target, copied: it may alias key_
};

Iterator::Iterator() : s_(std::make_unique<state>()) {}

Iterator::~Iterator() { Close(); }

bool Iterator::visible() const {
  return s_->m.Seq() <= s_->readSeq || (s_->hasOverlay && s_->m.top() == 0);
}

std::unique_ptr<Iterator> newIteratorOpts(ColumnFamily& cf, uint64_t readSeq,
                                          std::shared_ptr<memtable::Memtable> overlay,
                                          const IteratorOptions& opts) {
  std::unique_ptr<Iterator> it(new Iterator());
  it->cf_ = cf.shared_from_this();
  it->cmp_ = orderOf(cf);
  it->readSeq_ = readSeq;
  it->bounds_ = scanBounds{opts.LowerBound, opts.UpperBound, opts.LowerExclusive, opts.UpperInclusive};
  const base::Context& ctx = opts.Context;
  // A finished context still builds the iterator; it carries the error.
  it->err_ = ctx.Err();

  std::vector<std::unique_ptr<internalIter>> children;
  if (overlay != nullptr && !overlay->Empty()) {
    children.push_back(std::make_unique<memIter>(overlay->NewIterator()));
    it->hasOverlay_ = true;
  }
  viewRef view = cf.currentView();
  if (view) {
    if (!view->mem->Empty()) children.push_back(std::make_unique<memIter>(view->mem->NewIterator()));
    for (auto m = view->imms.rbegin(); m != view->imms.rend(); ++m) {
      if (!(*m)->mem->Empty()) children.push_back(std::make_unique<memIter>((*m)->mem->NewIterator()));
    }
    // Level-0 tables and single-table levels are opened now; a table whose
    // reader cannot be had is left out, and its error recorded.
    auto openTable = [&](const tableRef& t) {
      base::Result<tableCache::lease> r = t->reader(ctx);
      if (!r) {
        it->record(r.error());
        return;
      }
      children.push_back(std::make_unique<sstIter>(std::move(*r), ctx));
    };
    for (size_t level = 0; level < view->levels.size(); ++level) {
      const std::vector<tableRef>& tables = view->levels[level];
      if (level == 0) {
        for (const tableRef& t : tables) {
          if (tableOverlapsBounds(it->cmp_, t->meta(), it->bounds_)) openTable(t);
        }
        continue;
      }
      std::span<const tableRef> trimmed = trimTablesToBounds(it->cmp_, tables, it->bounds_);
      if (trimmed.size() == 1) {
        openTable(trimmed[0]);
      } else if (trimmed.size() > 1) {
        children.push_back(std::make_unique<levelIter>(ctx, it->cmp_, trimmed));
      }
    }
  }
  it->m_ = mergingIter(std::move(children), it->cmp_);
  it->now_ = cf.db_->nowNanos();
  it->view_ = std::move(view);
  return it;
}

void Iterator::Close() {
  if (closed_) return;
  closed_ = true;
  for (size_t i = 0; i < m_.numChildren(); ++i) releaseChild(m_.child(i));
  view_ = viewRef();
}

// ---- Positioning ----

void Iterator::seekLowerEdge() {
  // Exclusive: past every version of the bound key.
  m_.SeekGE(*bounds_.lower, bounds_.lowerExcl ? 0 : kMaxSeq);
}

void Iterator::seekUpperEdge() {
  // Inclusive: the oldest version of the bound key; exclusive: the last
  // entry before all of its versions.
  m_.SeekLE(*bounds_.upper, bounds_.upperIncl ? 0 : kMaxSeq);
}

void Iterator::SeekToFirst() {
  dir_ = 1;
  if (bounds_.lower) {
    seekLowerEdge();
  } else {
    m_.SeekToFirst();
  }
  advanceForward();
}

void Iterator::SeekToLast() {
  dir_ = -1;
  if (bounds_.upper) {
    seekUpperEdge();
  } else {
    m_.SeekToLast();
  }
  advanceBackward();
}

void Iterator::Seek(std::string_view target) {
  dir_ = 1;
  if (bounds_.lower && cmp_(target, *bounds_.lower) <= 0) {
    seekLowerEdge();
  } else {
    seekKey_.assign(target);
    m_.SeekGE(seekKey_, kMaxSeq);
  }
  advanceForward();
}

void Iterator::SeekForPrev(std::string_view target) {
  dir_ = -1;
  if (bounds_.upper && cmp_(target, *bounds_.upper) >= 0) {
    seekUpperEdge();
  } else {
    seekKey_.assign(target);
    m_.SeekLE(seekKey_, 0);
  }
  advanceBackward();
}

void Iterator::Next() {
  if (dir_ < 0) {
    if (!valid_) return;
    // key_ is savedKey_ here: past every version of it.
    m_.SeekGE(key_, 0);
    dir_ = 1;
  } else if (valid_) {
    skipKey(key_);
  }
  dir_ = 1;
  advanceForward();
}

void Iterator::Prev() {
  if (dir_ > 0) {
    if (!valid_) return;
    // key_ lies in a source that the seek moves: copy it first. The seek
    // lands on the last entry before every version of the key.
    savedKey_.assign(key_);
    m_.SeekLE(savedKey_, kMaxSeq);
  }
  dir_ = -1;
  advanceBackward();
}

// ---- Advancing ----

bool Iterator::settle() {
  if (const base::Error& f = m_.failed()) {
    valid_ = false;
    record(f);
    return false;
  }
  if (!m_.Valid()) {
    valid_ = false;
    if (!err_) err_ = m_.Err();
    return false;
  }
  return true;
}

void Iterator::stopAtBound() {
  valid_ = false;
  // A source that failed before the bound is reported here too.
  if (!err_) err_ = m_.Err();
}

void Iterator::skipKey(std::string_view k) {
  savedKey_.assign(k);
  do {
    m_.Next();
  } while (m_.Valid() && !m_.failed() && cmp_(m_.UserKey(), savedKey_) == 0);
}

void Iterator::advanceForward() {
  for (;;) {
    if (!settle()) return;
    std::string_view k = m_.UserKey();
    if (bounds_.pastUpper(cmp_, k)) {
      stopAtBound();
      return;
    }
    if (!visible()) {
      // Versions newer than the read sequence: pass over them.
      savedKey_.assign(k);
      do {
        m_.Next();
      } while (m_.Valid() && !m_.failed() && cmp_(m_.UserKey(), savedKey_) == 0 && !visible());
      if (!m_.Valid() || m_.failed() || cmp_(m_.UserKey(), savedKey_) != 0) continue;
      k = m_.UserKey();
    }
    // The deciding version of k. The merge stays on it while it is shown.
    if (!m_.Tombstone() && !format::Expired(m_.TTL(), now_)) {
      base::Result<std::string_view> v = m_.Value();
      if (!v) {
        valid_ = false;
        record(v.error());
        return;
      }
      key_ = k;
      val_ = *v;
      valid_ = true;
      return;
    }
    skipKey(k);
  }
}

void Iterator::advanceBackward() {
  for (;;) {
    if (!settle()) return;
    const std::string_view k = m_.UserKey();
    if (bounds_.belowLower(cmp_, k)) {
      stopAtBound();
      return;
    }
    // Backward, the versions of k come oldest first: the last visible one
    // decides. The merge leaves k behind, so the shown pair is copied.
    savedKey_.assign(k);
    bool seen = false, live = false;
    do {
      if (visible()) {
        seen = true;
        live = !m_.Tombstone() && !format::Expired(m_.TTL(), now_);
        if (live) {
          base::Result<std::string_view> v = m_.Value();
          if (!v) {
            valid_ = false;
            record(v.error());
            return;
          }
          savedVal_.assign(*v);
        }
      }
      m_.Prev();
    } while (m_.Valid() && !m_.failed() && cmp_(m_.UserKey(), savedKey_) == 0);
    // A source that failed on the way may have held a newer version of k.
    if (m_.failed()) continue;
    if (seen && live) {
      key_ = savedKey_;
      val_ = savedVal_;
      valid_ = true;
      return;
    }
  }
}

// ---- Snapshots ----

std::unique_ptr<Iterator> SnapshotHandle::NewIterator(ColumnFamily& cf) const {
  return NewIteratorOpts(cf, IteratorOptions{});
}

std::unique_ptr<Iterator> SnapshotHandle::NewIteratorOpts(ColumnFamily& cf, const IteratorOptions& opts) const {
  return newIteratorOpts(cf, seq_, nullptr, opts);
}

}  // namespace orbelkv
