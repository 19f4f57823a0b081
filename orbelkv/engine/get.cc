#include "orbelkv/engine/get.h"

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/format/format.h"

namespace orbelkv {

const tableRef* findOverlapping(const keyOrder& cmp, std::span<const tableRef> tables, std::string_view key) {
  auto it = std::partition_point(tables.begin(), tables.end(),
                                 [&](const tableRef& t) { return cmp(t->meta().MaxKey, key) < 0; });
  if (it == tables.end() || cmp(key, (*it)->meta().MinKey) < 0) return nullptr;
  return &*it;
}

base::Error probePoint(const base::Context& ctx, const readView& v, const keyOrder& cmp, std::string_view key,
                       uint64_t hash, uint64_t readSeq, int64_t now, probeVisitor& vis, probeCounts* counts) {
  auto probeMem = [&](const memtable::Memtable& m) {
    if (m.Empty()) return;
    const memtable::Lookup l = m.GetHashed(key, hash, readSeq, now);
    if (l.Found) vis.offer(probeHit{l.Seq, l.Deleted, false, l.Value, nullptr});
  };
  // One pin of the reader serves both the bloom query and the search: the
  // view's kept reader when it has one, else a lease.
  auto probeTable = [&](const tableRef& t, pinnedReader* pin) -> base::Error {
    // Every version it holds is at or below the best one found.
    if (t->meta().MaxSeq <= vis.best()) return {};
    sst::Reader* rd = pin != nullptr ? pin->get(*t) : nullptr;
    tableCache::lease l;
    if (rd == nullptr) {
      const uint32_t epoch = t->readerEpoch();
      base::Result<tableCache::lease> r = t->reader(ctx);
      if (!r) return r.error();
      l = std::move(*r);
      rd = l.get();
      // The view keeps the reader open from here on when it takes the lease.
      if (pin != nullptr) pin->offer(*t->cf()->services().tc, l, epoch);
    }
    if (!rd->MayContainHash(hash)) {
      ++counts->bloomSkips;
      return {};
    }
    ++counts->sstProbes;
    base::Result<sst::GetResult> g = rd->GetPrefilteredContext(ctx, key, readSeq, now);
    if (!g) return publicReadError(g.error());
    if (g->found) vis.offer(probeHit{g->seq, g->deleted, true, g->value, std::move(g->pin)});
    return {};
  };

  // The table of each deeper level whose range holds key, searched once for
  // the prefetch and the probe (levels past the first few are searched
  // again).
  constexpr size_t kRemembered = 8;
  const tableRef* overlapping[kRemembered];
  auto tableOf = [&](size_t level) {
    return level < kRemembered ? overlapping[level] : findOverlapping(cmp, v.levels[level], key);
  };

  // The filters of the tables the walk may probe are asked for first (of
  // the readers the view keeps): their cache misses then overlap with one
  // another and with the memtable probes instead of following each other.
  for (size_t level = 0; level < v.levels.size(); ++level) {
    const std::vector<tableRef>& tables = v.levels[level];
    auto prefetch = [&](size_t i) {
      if (const pinnedReader* pin = v.pinOf(level, i)) {
        if (const sst::Reader* rd = pin->get(*tables[i])) rd->PrefetchBloom(hash);
      }
    };
    if (level == 0) {
      for (size_t i = 0; i < tables.size(); ++i) {
        if (keyInRange(cmp, tables[i]->meta(), key)) prefetch(i);
      }
    } else {
      const tableRef* t = findOverlapping(cmp, tables, key);
      if (level < kRemembered) overlapping[level] = t;
      if (t != nullptr) prefetch(static_cast<size_t>(t - tables.data()));
    }
  }

  probeMem(*v.mem);
  for (auto m = v.imms.rbegin(); m != v.imms.rend(); ++m) probeMem(*(*m)->mem);
  for (size_t level = 0; level < v.levels.size(); ++level) {
    const std::vector<tableRef>& tables = v.levels[level];
    if (level == 0) {
      for (size_t i = 0; i < tables.size(); ++i) {
        if (keyInRange(cmp, tables[i]->meta(), key)) RETURN_IF_ERROR(probeTable(tables[i], v.pinOf(level, i)));
      }
    } else if (const tableRef* t = tableOf(level)) {
      RETURN_IF_ERROR(probeTable(*t, v.pinOf(level, static_cast<size_t>(t - tables.data()))));
    }
  }
  return {};
}

namespace {

// Adds to a counter only its slot's thread writes.
void addOwned(std::atomic<uint64_t>& c, uint64_t n) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

void ColumnFamilyEngine::countRead(const probeCounts& counts) {
  // In the thread's own slot when it has one: no line shared with other
  // readers is written.
  if (viewSlots::slot* s = slots_.mine()) {
    addOwned(s->pointReads, 1);
    if (counts.sstProbes) addOwned(s->sstProbes, counts.sstProbes);
    if (counts.bloomSkips) addOwned(s->bloomSkips, counts.bloomSkips);
    return;
  }
  stats_.pointReads.fetch_add(1, std::memory_order_relaxed);
  if (counts.sstProbes) stats_.sstProbes.fetch_add(counts.sstProbes, std::memory_order_relaxed);
  if (counts.bloomSkips) stats_.bloomSkips.fetch_add(counts.bloomSkips, std::memory_order_relaxed);
}

namespace {

// The point read's visitor: the highest sequence wins; on equal sequences
// the earlier (newer) layer stays.
class newestVersion final : public probeVisitor {
 public:
  uint64_t best() const override { return found_ ? hit_.seq : 0; }
  void offer(probeHit&& hit) override {
    if (found_ && hit.seq <= hit_.seq) return;
    found_ = true;
    hit_ = std::move(hit);
  }
  bool found() const { return found_; }
  const probeHit& hit() const { return hit_; }

 private:
  bool found_ = false;
  probeHit hit_;
};

}  // namespace

base::Error ColumnFamilyEngine::getIntoContext(const base::Context& ctx, std::string_view key, uint64_t readSeq,
                                         std::string* dst) {
  if (base::Error err = ctx.Err()) return err;
  const int64_t now = db_->nowNanos();
  newestVersion vis;
  // The shared memtables before the family's view: a unified flush installs
  // its table before the memtable leaves the shared list, so taken in this
  // order no entry falls between the two. The hit keeps its memtable.
  unifiedHit uh;
  if (db_->unified_) {
    uh = db_->unified_->lookup(unifiedID(), key, readSeq, now);
    if (uh.l.Found) vis.offer(probeHit{uh.l.Seq, uh.l.Deleted, false, uh.l.Value, nullptr});
  }
  localView v = pinLocalView();
  if (!v) return ErrClosed;
  probeCounts counts;
  base::Error err = probePoint(ctx, *v.get(), orderOf(*this), key, format::BloomHash(key), readSeq, now,
                               vis, &counts);
  countRead(counts);
  if (err) return err;
  if (vis.found() && db_->readProfiling_.load(std::memory_order_relaxed)) {
    (vis.hit().fromTable ? db_->profSSTHits_ : db_->profMemHits_).fetch_add(1, std::memory_order_relaxed);
  }
  if (!vis.found() || vis.hit().deleted) return ErrNotFound;
  dst->append(vis.hit().value);
  return {};
}

base::Result<std::string> ColumnFamilyEngine::getInternal(std::string_view key, uint64_t readSeq) {
  std::string v;
  if (base::Error err = getIntoContext(base::Background(), key, readSeq, &v)) return base::Err(err);
  return v;
}

// ---- The database's single reads ----

base::Result<std::string> DBEngine::Get(ColumnFamily* face, std::string_view key) {
  ColumnFamilyEngine* cf = engineOf(face);
  return GetContext(base::Background(), cf, key);
}

base::Result<std::string> DBEngine::GetContext(const base::Context& ctx, ColumnFamily* face, std::string_view key) {
  ColumnFamilyEngine* cf = engineOf(face);
  RETURN_IF_ERROR(ctx.Err());
  if (isClosing()) return base::Err(ErrClosed);
  if (cf == nullptr) return base::Err(base::Errorf("%w: nil column family", ErrInvalidArguments));
  std::string out;
  RETURN_IF_ERROR(cf->getIntoContext(ctx, key, seqs_.readFloor(), &out));
  return out;
}

base::Error DBEngine::GetInto(ColumnFamily* face, std::string_view key, std::string* dst) {
  ColumnFamilyEngine* cf = engineOf(face);
  return GetIntoContext(base::Background(), cf, key, dst);
}

base::Error DBEngine::GetIntoContext(const base::Context& ctx, ColumnFamily* face, std::string_view key,
                               std::string* dst) {
  ColumnFamilyEngine* cf = engineOf(face);
  RETURN_IF_ERROR(ctx.Err());
  if (isClosing()) return ErrClosed;
  if (cf == nullptr) return base::Errorf("%w: nil column family", ErrInvalidArguments);
  return cf->getIntoContext(ctx, key, seqs_.readFloor(), dst);
}

}  // namespace orbelkv
