#include "orbelkv/iterator.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/iterator_internal.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/internal/format/format.h"
#include "orbelkv/internal/sst/prefetch.h"
#include "orbelkv/snapshot.h"

namespace orbelkv {

struct Iterator::state {
  std::shared_ptr<ColumnFamilyEngine> cf;
  keyOrder cmp;
  mergingIter m;
  bool hasOverlay = false;  // child 0 is the overlay
  // The shared memtables the family's unified slice was copied from, held
  // while the iterator lives as its view holds the family's own memtables.
  std::vector<std::shared_ptr<memtable::Memtable>> unifiedSources;
  uint64_t readSeq = 0;
  int64_t now = 0;  // the coarse clock at creation: expiry is judged against it
  viewRef view;
  scanBounds bounds;
  bool closed = false;
  // A table left out at creation could hold deletions or newer versions of
  // any key in its range: such an iterator shows nothing.
  bool broken = false;
  std::string savedKey;  // backward: the shown key; forward: the key skipped
  std::string savedVal;  // backward: the shown value
  std::string seekKey;   // a seek target, copied: it may alias key_
  base::Context ctx;     // of every table read, prefetches included
  bool cacheAllReads = false;
};

Iterator::Iterator() : s_(std::make_unique<state>()) {}

Iterator::~Iterator() { Close(); }

bool Iterator::visible() const {
  return s_->m.Seq() <= s_->readSeq || (s_->hasOverlay && s_->m.top() == 0);
}

std::unique_ptr<Iterator> newIteratorOpts(ColumnFamily& face, uint64_t readSeq,
                                          std::shared_ptr<memtable::Memtable> overlay,
                                          const IteratorOptions& opts) {
  ColumnFamilyEngine& cf = engineOf(face);
  std::unique_ptr<Iterator> it(new Iterator());
  Iterator::state& s = *it->s_;
  s.cf = cf.self();
  s.cmp = orderOf(cf);
  s.readSeq = readSeq;
  s.bounds = scanBounds{opts.LowerBound, opts.UpperBound, opts.LowerExclusive, opts.UpperInclusive};
  const base::Context& ctx = opts.Context;
  s.ctx = ctx;
  s.cacheAllReads = opts.CacheAllReads;
  // A finished context still builds the iterator; it carries the error.
  it->err_ = ctx.Err();

  std::vector<std::unique_ptr<internalIter>> children;
  if (overlay != nullptr && !overlay->Empty()) {
    children.push_back(std::make_unique<memIter>(overlay->NewIterator()));
    s.hasOverlay = true;
  }
  // The family's entries in the shared memtables, taken before the view
  // (see getIntoContext). Selected in byte order, so the scan bounds narrow
  // them only for a bytewise family.
  if (cf.db_->unified()) {
    const bool bytewise = !cf.memCmp_;
    std::string_view low;
    std::optional<std::string_view> high;
    if (bytewise && s.bounds.lower) low = *s.bounds.lower;
    if (bytewise && s.bounds.upper) high = *s.bounds.upper;
    unifiedSlice slice = cf.db_->unified()->materializeCF(cf.unifiedID(), cf.memCmp_, low, high);
    if (slice.mem) {
      children.push_back(std::make_unique<memIter>(slice.mem->NewIterator()));
      s.unifiedSources = std::move(slice.sources);
    }
  }
  viewRef view = cf.currentView();
  if (view) {
    if (!view->mem->Empty()) children.push_back(std::make_unique<memIter>(view->mem->NewIterator()));
    for (auto m = view->imms.rbegin(); m != view->imms.rend(); ++m) {
      if (!(*m)->mem->Empty()) children.push_back(std::make_unique<memIter>((*m)->mem->NewIterator()));
    }
    // Level-0 tables and single-table levels are opened now; a table whose
    // reader cannot be had leaves the iterator invalid at every position,
    // with the error recorded.
    // Bounds of one key (a point lookup through an iterator): a table whose
    // filter rules the key out holds nothing in them, and is left out, as
    // a Get leaves it out, so that no block of it is read.
    const bool oneKey = s.bounds.lower && s.bounds.upper && !s.bounds.lowerExcl && s.bounds.upperIncl &&
                        *s.bounds.lower == *s.bounds.upper;
    auto openTable = [&](const tableRef& t) {
      base::Result<tableCache::lease> r = t->reader(ctx);
      if (!r) {
        it->record(r.error());
        s.broken = true;
        return;
      }
      if (opts.MapTablesIn) (*r)->MapIn();
      if (oneKey && !(*r)->MayContain(*s.bounds.lower)) return;
      children.push_back(std::make_unique<sstIter>(std::move(*r), ctx, opts.CacheAllReads));
    };
    for (size_t level = 0; level < view->levels.size(); ++level) {
      const std::vector<tableRef>& tables = view->levels[level];
      if (level == 0) {
        for (const tableRef& t : tables) {
          if (tableOverlapsBounds(s.cmp, t->meta(), s.bounds)) openTable(t);
        }
        continue;
      }
      std::span<const tableRef> trimmed = trimTablesToBounds(s.cmp, tables, s.bounds);
      if (trimmed.size() == 1) {
        openTable(trimmed[0]);
      } else if (trimmed.size() > 1) {
        children.push_back(std::make_unique<levelIter>(ctx, s.cmp, trimmed, opts.CacheAllReads));
      }
    }
  }
  s.m = mergingIter(std::move(children), s.cmp);
  s.now = cf.db_->nowNanos();
  s.view = std::move(view);
  return it;
}

void Iterator::Close() {
  if (s_->closed) return;
  s_->closed = true;
  for (size_t i = 0; i < s_->m.numChildren(); ++i) releaseChild(s_->m.child(i));
  s_->view = viewRef();
}

PrefetchStats Iterator::Prefetch(std::span<const PrefetchRange> ranges, int maxInFlight) {
  state& s = *s_;
  if (s.closed || s.broken || !s.view || ranges.empty() || s.ctx.Err()) return {};
  std::vector<const PrefetchRange*> sorted;
  sorted.reserve(ranges.size());
  for (const PrefetchRange& r : ranges) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const PrefetchRange* a, const PrefetchRange* b) { return s.cmp(a->From, b->From) < 0; });
  std::vector<sst::PrefetchRange> asked;
  asked.reserve(sorted.size());
  // The tables that may hold a key of the ranges: a floor may lie in any
  // table before its From.
  scanBounds span;
  span.upperIncl = true;
  bool floor = false;
  for (const PrefetchRange* r : sorted) {
    // One key (not a floor) is wanted only from a table whose filter may
    // hold it, as a bounded lookup of it reads only those.
    asked.push_back(sst::PrefetchRange{r->From, r->To, r->Floor, !r->Floor && r->From == r->To});
    floor = floor || r->Floor;
    if (!span.upper || s.cmp(r->To, *span.upper) > 0) span.upper = r->To;
  }
  if (!floor) span.lower = sorted.front()->From;
  std::vector<tableCache::lease> leases;
  std::vector<sst::Reader*> tables;
  for (size_t level = 0; level < s.view->levels.size(); ++level) {
    std::span<const tableRef> candidates = s.view->levels[level];
    if (level > 0) candidates = trimTablesToBounds(s.cmp, candidates, span);
    for (const tableRef& t : candidates) {
      if (!tableOverlapsBounds(s.cmp, t->meta(), span)) continue;
      base::Result<tableCache::lease> r = t->reader(s.ctx);
      if (!r) continue;  // the moves report it
      tables.push_back(r->get());
      leases.push_back(std::move(*r));
    }
  }
  const sst::PrefetchStats st = sst::Prefetch(s.ctx, tables, asked, maxInFlight, s.cacheAllReads);
  return PrefetchStats{st.Requests, st.Frames};
}

// ---- Positioning ----

void Iterator::seekLowerEdge() {
  // Exclusive: past every version of the bound key.
  s_->m.SeekGE(*s_->bounds.lower, s_->bounds.lowerExcl ? 0 : kMaxSeq);
}

void Iterator::seekUpperEdge() {
  // Inclusive: the oldest version of the bound key; exclusive: the last
  // entry before all of its versions.
  s_->m.SeekLE(*s_->bounds.upper, s_->bounds.upperIncl ? 0 : kMaxSeq);
}

void Iterator::SeekToFirst() {
  dir_ = 1;
  if (s_->bounds.lower) {
    seekLowerEdge();
  } else {
    s_->m.SeekToFirst();
  }
  advanceForward();
}

void Iterator::SeekToLast() {
  dir_ = -1;
  if (s_->bounds.upper) {
    seekUpperEdge();
  } else {
    s_->m.SeekToLast();
  }
  advanceBackward();
}

void Iterator::Seek(std::string_view target) {
  dir_ = 1;
  if (s_->bounds.lower && s_->cmp(target, *s_->bounds.lower) <= 0) {
    seekLowerEdge();
  } else {
    s_->seekKey.assign(target);
    s_->m.SeekGE(s_->seekKey, kMaxSeq);
  }
  advanceForward();
}

void Iterator::SeekForPrev(std::string_view target) {
  dir_ = -1;
  if (s_->bounds.upper && s_->cmp(target, *s_->bounds.upper) >= 0) {
    seekUpperEdge();
  } else {
    s_->seekKey.assign(target);
    s_->m.SeekLE(s_->seekKey, 0);
  }
  advanceBackward();
}

void Iterator::Next() {
  if (dir_ < 0) {
    if (!valid_) return;
    // key_ is the saved copy here: past every version of it.
    s_->m.SeekGE(key_, 0);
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
    s_->savedKey.assign(key_);
    s_->m.SeekLE(s_->savedKey, kMaxSeq);
  }
  dir_ = -1;
  advanceBackward();
}

// ---- Advancing ----

bool Iterator::settle() {
  if (s_->broken) {
    valid_ = false;
    return false;
  }
  mergingIter& m = s_->m;
  if (const base::Error& f = m.failed()) {
    valid_ = false;
    record(f);
    return false;
  }
  if (!m.Valid()) {
    valid_ = false;
    if (!err_) err_ = m.Err();
    return false;
  }
  return true;
}

void Iterator::stopAtBound() {
  valid_ = false;
  // A source that failed before the bound is reported here too.
  if (!err_) err_ = s_->m.Err();
}

void Iterator::skipKey(std::string_view k) {
  state& s = *s_;
  s.savedKey.assign(k);
  do {
    s.m.Next();
  } while (s.m.Valid() && !s.m.failed() && s.cmp(s.m.UserKey(), s.savedKey) == 0);
}

void Iterator::advanceForward() {
  state& s = *s_;
  mergingIter& m = s.m;
  for (;;) {
    if (!settle()) return;
    std::string_view k = m.UserKey();
    if (s.bounds.pastUpper(s.cmp, k)) {
      stopAtBound();
      return;
    }
    if (!visible()) {
      // Versions newer than the read sequence: pass over them.
      s.savedKey.assign(k);
      do {
        m.Next();
      } while (m.Valid() && !m.failed() && s.cmp(m.UserKey(), s.savedKey) == 0 && !visible());
      if (!m.Valid() || m.failed() || s.cmp(m.UserKey(), s.savedKey) != 0) continue;
      k = m.UserKey();
    }
    // The deciding version of k. The merge stays on it while it is shown.
    if (!m.Tombstone() && !format::Expired(m.TTL(), s.now)) {
      base::Result<std::string_view> v = m.Value();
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
  state& s = *s_;
  mergingIter& m = s.m;
  for (;;) {
    if (!settle()) return;
    const std::string_view k = m.UserKey();
    if (s.bounds.belowLower(s.cmp, k)) {
      stopAtBound();
      return;
    }
    // Backward, the versions of k come oldest first: the last visible one
    // decides. The merge leaves k behind, so the shown pair is copied.
    s.savedKey.assign(k);
    bool seen = false, live = false;
    do {
      if (visible()) {
        seen = true;
        live = !m.Tombstone() && !format::Expired(m.TTL(), s.now);
        if (live) {
          base::Result<std::string_view> v = m.Value();
          if (!v) {
            valid_ = false;
            record(v.error());
            return;
          }
          s.savedVal.assign(*v);
        }
      }
      m.Prev();
    } while (m.Valid() && !m.failed() && s.cmp(m.UserKey(), s.savedKey) == 0);
    // A source that failed on the way may have held a newer version of k.
    if (m.failed()) continue;
    if (seen && live) {
      key_ = s.savedKey;
      val_ = s.savedVal;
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
