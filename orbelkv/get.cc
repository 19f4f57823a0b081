/*
 * Answers a point read by offering each layer's version of the key to one candidate, which keeps
 * the highest sequence. The search does not stop at the first hit, because an ingested table can
 * sit at the head of level 0 with an older sequence than tables behind it. The view and the
 * winning table's pin stay held until the value is copied out.
 */
#include "orbelkv/get.h"

#include <algorithm>
#include <memory>

#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/format/format.h"

namespace orbelkv {

// Binary search for the first table whose MaxKey is not below key, then a check of its MinKey.
// With ranges a-c and f-h, key g finds f-h; d also stops at f-h but lies below f, so the answer is
// null, as for an empty level. The result points into the caller's span.
const tableRef* findOverlapping(const keyOrder& cmp, std::span<const tableRef> tables, std::string_view key) {
  auto it = std::partition_point(tables.begin(), tables.end(),
                                 [&](const tableRef& t) { return cmp(t->meta().MaxKey, key) < 0; });
  if (it == tables.end() || cmp(key, (*it)->meta().MinKey) < 0) return nullptr;
  return &*it;
}

namespace {

// The best answer so far. A table's value stays valid while pin is held; a
// memtable's while the read view is pinned.
struct candidate {
  bool found = false;
  bool deleted = false;
  uint64_t seq = 0;
  std::string_view value;
  std::shared_ptr<const void> pin;

  // A found answer wins when nothing was found yet or its sequence is
  // higher; on equal sequences the earlier layer stays.
  bool offer(bool f, bool del, uint64_t s) {
    // With sequence 7 held, another 7 is refused and a 9 replaces it. Deletions compete too, so a
    // newer one hides an older value.
    if (!f || (found && s <= seq)) return false;
    found = true;
    deleted = del;
    seq = s;
    // Clears the view along with the pin that kept its bytes alive; the caller sets both again
    // after a winning value.
    value = {};
    pin.reset();
    return true;
  }
};

}  // namespace

base::Error ColumnFamily::getIntoContext(const base::Context& ctx, std::string_view key, uint64_t readSeq,
                                         std::string* dst) {
  if (base::Error err = ctx.Err()) return err;
  // Read once, so every layer judges expiry against the same instant.
  const int64_t now = db_->nowNanos();
  pointReads_.fetch_add(1, std::memory_order_relaxed);
  const bool profiling = db_->readProfiling_.load(std::memory_order_relaxed);
  const uint64_t h = format::BloomHash(key);
  const keyOrder cmp = orderOf(*this);

  viewRef v = currentView();
  if (!v) return ErrClosed;

  candidate c;
  auto probeMem = [&](const memtable::Memtable& m) {
    if (m.Empty()) return;
    const memtable::Lookup l = m.GetHashed(key, h, readSeq, now);
    if (!l.Found) return;
    if (profiling) db_->profMemHits_.fetch_add(1, std::memory_order_relaxed);
    if (c.offer(true, l.Deleted, l.Seq) && !l.Deleted) c.value = l.Value;
  };
  // One pin of the reader serves both the bloom query and the search.
  auto probeTable = [&](const tableRef& t) -> base::Error {
    base::Result<tableCache::lease> r = t->reader(ctx);
    if (!r) return r.error();
    if (!(*r)->MayContainHash(h)) {
      bloomSkips_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    sstProbes_.fetch_add(1, std::memory_order_relaxed);
    base::Result<sst::GetResult> g = (*r)->GetPrefilteredContext(ctx, key, readSeq, now);
    // A failed table ends the whole read, since it might hold a newer version than the candidate.
    if (!g) return publicReadError(g.error());
    if (!g->found) return {};
    if (profiling) db_->profSSTHits_.fetch_add(1, std::memory_order_relaxed);
    if (c.offer(true, g->deleted, g->seq) && !g->deleted) {
      c.value = g->value;
      c.pin = std::move(g->pin);
    }
    return {};
  };

  probeMem(*v->mem);
  for (auto m = v->imms.rbegin(); m != v->imms.rend(); ++m) probeMem(*(*m)->mem);
  for (size_t level = 0; level < v->levels.size(); ++level) {
    const std::vector<tableRef>& tables = v->levels[level];
    if (level == 0) {
      // Level-0 ranges may overlap, so each table whose range holds the key is probed.
      for (const tableRef& t : tables) {
        if (!keyInRange(cmp, t->meta(), key)) continue;
        if (base::Error err = probeTable(t)) return err;
      }
      continue;
    }
    if (const tableRef* t = findOverlapping(cmp, tables, key)) {
      if (base::Error err = probeTable(*t)) return err;
    }
  }
  if (!c.found || c.deleted) return ErrNotFound;
  // Appends, keeping what dst already held; on an error dst is left untouched.
  dst->append(c.value);
  return {};
}

base::Result<std::string> ColumnFamily::getInternal(std::string_view key, uint64_t readSeq) {
  std::string v;
  if (base::Error err = getIntoContext(base::Background(), key, readSeq, &v)) return base::Err(err);
  return v;
}

}  // namespace orbelkv
