// Space reclaimed beside the merge: FIFO eviction of a FIFO family's oldest
// tables, and blob garbage collection, which rewrites the tables that refer
// to a mostly dead blob file.
#include "orbelkv/engine/compaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "base/file.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/flush.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/sst/writer.h"
#include "orbelkv/internal/tiers.h"
#include "orbelkv/partitions.h"

namespace orbelkv {

// ---- FIFO eviction ----

bool ColumnFamilyEngine::runFIFO() {
  // Without bounds the grant covers the whole key range, and it is held until return. Blob
  // rewrites ask the same ranges_ for their spans, so the two do not work on the same tables at
  // once.
  base::Result<spanGrant> g =
      ranges_.acquireBlockingFor(base::Background(), "fifo eviction", std::nullopt, std::nullopt);
  if (!g) return false;
  std::vector<tableRef> victims = takeFifoVictims(opts_.FifoMaxBytes, opts_.FifoTTL);
  if (victims.empty()) return false;
  tableEdit e;
  for (const tableRef& t : victims) {
    e.remove(t.get());
    e.mirrorDeletes.push_back(t->meta());
  }
  e.what = "fifo eviction";
  e.offerCompaction = false;
  e.compactionRound = true;
  // An error here means nothing was evicted, so the round is neither counted nor reported as
  // progress.
  if (applyEdit(std::move(e))) return false;
  compactionCount_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Chooses victims but removes nothing; runFIFO does that through an edit. Tables outside level 0
// and foreign mounts are not candidates. A ttl of zero or a budget of 0 switches that limit off.
std::vector<tableRef> ColumnFamilyEngine::takeFifoVictims(uint64_t budget, base::Duration ttl) {
  std::vector<tableRef> out;
  base::SharedLock lk(mu_);
  if (levels_.empty() || levels_[0].empty()) return out;
  std::vector<tableHandle*> cands = compactableLevelLocked(0);
  if (cands.empty()) return out;
  // Age is the newest sequence in a table, with the smaller ID first on a tie. The budget loop
  // below depends on this oldest-first order.
  std::sort(cands.begin(), cands.end(), [](const tableHandle* a, const tableHandle* b) {
    if (a->meta().MaxSeq != b->meta().MaxSeq) return a->meta().MaxSeq < b->meta().MaxSeq;
    return a->meta().ID < b->meta().ID;
  });
  std::unordered_set<const tableHandle*> victims;
  if (ttl > base::Duration::zero()) {
    // The ttl's count is subtracted directly from nanoseconds, so both must be in that unit.
    const int64_t cutoff = db_->wallNanos() - ttl.count();
    const std::string dir = cfDir(), name = cfName();
    for (tableHandle* t : cands) {
      const tierLocation loc = tierLocationFor(*db_->tiers_, dir, name, t->meta());
      // A table located in a store has no local file whose time could be read, so the age limit
      // passes it by. The budget can still evict it.
      if (loc.Store) continue;
      base::Result<struct stat> st = base::StatPath(loc.Path);
      // A file that cannot be examined has no known age and is kept by this limit.
      if (!st) continue;
      const int64_t mtime = static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec;
      if (mtime < cutoff) victims.insert(t);
    }
  }
  if (budget != 0) {
    // Drops the oldest tables until the rest fit. With three tables of 10 bytes and a budget of
    // 25, the total goes from 30 to 20 after the first and the loop stops. The set absorbs a table
    // that the age limit has already chosen.
    int64_t total = 0;
    for (const tableHandle* t : cands) total += t->meta().KlogSize + t->meta().VlogSize;
    for (const tableHandle* t : cands) {
      if (total <= static_cast<int64_t>(budget)) break;
      victims.insert(t);
      total -= t->meta().KlogSize + t->meta().VlogSize;
    }
  }
  // Walking the level again turns the borrowed pointers into owning references, in level order,
  // while the lock still holds the tables in place.
  for (const tableRef& t : levels_[0]) {
    if (victims.contains(t.get())) out.push_back(t);
  }
  return out;
}

// ---- Blob garbage collection ----

std::optional<uint64_t> pickBlobVictim(const std::unordered_map<uint64_t, int64_t>& sizes,
                                       const std::unordered_map<uint64_t, uint64_t>& live, double staleness) {
  // Chooses the file with the smallest live share below the staleness limit. With a limit of 0.5,
  // a file of 200 MiB with 20 MiB live (0.1) beats one of 100 MiB with 30 MiB live (0.3). On equal
  // shares the map's iteration order decides.
  std::optional<uint64_t> victim;
  double best = 0;
  for (const auto& [id, size] : sizes) {
    if (size < kBlobGCMinFileSize) continue;
    auto l = live.find(id);
    if (l == live.end() || l->second == 0) continue;
    const double ratio = static_cast<double>(l->second) / static_cast<double>(size);
    if (ratio >= staleness) continue;
    // The first candidate needs the !victim test, since no ratio is below the initial best of 0.
    if (!victim || ratio < best) {
      victim = id;
      best = ratio;
    }
  }
  return victim;
}

// Handles at most one victim file per call. The choice is made under mu_, but the rewrites run
// without it; the references in tables keep the inputs alive until then, and each rewrite checks
// again that its table is still installed.
void ColumnFamilyEngine::maybeBlobGC() {
  double staleness;
  {
    base::SharedLock lk(mu_);
    staleness = opts_.BlobGCStaleness;
  }
  // Written as a negation so that a NaN also turns collection off.
  if (!(staleness > 0 && staleness < 1)) return;
  const std::unordered_map<uint64_t, int64_t> sizes = blobs_->snapshotSizes();
  if (sizes.empty()) return;
  uint64_t victim;
  std::vector<tableRef> tables;
  bool partitioned;
  {
    base::SharedLock lk(mu_);
    std::unordered_map<uint64_t, uint64_t> live;
    for (const auto& level : levels_) {
      for (const tableRef& t : level) {
        // Tables with an Object are left out of the live count here and of the rewrite list below;
        // the two conditions must stay the same.
        if (!t->meta().Object.empty()) continue;
        for (const auto& [id, bytes] : t->meta().BlobBytes) live[id] += bytes;
      }
    }
    std::optional<uint64_t> v = pickBlobVictim(sizes, live, staleness);
    if (!v) return;
    victim = *v;
    for (const auto& level : levels_) {
      for (const tableRef& t : level) {
        if (t->meta().Object.empty() && t->meta().BlobBytes.contains(victim)) tables.push_back(t);
      }
    }
    partitioned = !partitionResolverOf(opts_).empty();
  }
  for (const tableRef& t : tables) {
    // Asked between tables, so a stop request waits for at most the rewrite in progress. Each
    // grant covers one table's span and is given back before the next.
    if (compactionStopped()) break;
    base::Result<spanGrant> g =
        ranges_.acquireBlockingFor(base::Background(), "blob gc rewrite", t->meta().MinKey, t->meta().MaxKey);
    if (!g) break;
    // Errors end the pass; the victim stays tracked and a later pass retries.
    if (rewriteTableRelocatingBlob(t, victim, partitioned)) break;
  }
}

// Copies every entry into a new table for the same level, with sequence, TTL and deletion marks
// unchanged. Values in the victim are read and written out again, while references to other blob
// files are carried over as they are. The new table then replaces the old one in a single edit.
base::Error ColumnFamilyEngine::rewriteTableRelocatingBlob(const tableRef& old, uint64_t victim, bool partitioned) {
  const manifest::SSTMeta& om = old->meta();
  const uint64_t id = db_->nextID();
  const std::string dir = cfDir();
  const std::string path = klogPath(id);
  sst::WriterOptions wo = writerOptions(om.Level, static_cast<int64_t>(om.NumEntries));
  DBEngine* db = db_;
  // Declared before the table writer, which keeps a plain pointer to it in its options, so it is
  // destroyed after that writer.
  std::unique_ptr<sst::BlobWriter> bw = sst::NewBlobWriter(
      dir, [db] { return db->nextID(); }, kCompactBlobFileSize);
  wo.Blobs = bw.get();
  base::Result<std::unique_ptr<sst::Writer>> opened = sst::NewWriter(path, std::move(wo));
  if (!opened) {
    (void)bw->Abort();
    return opened.error();
  }
  std::unique_ptr<sst::Writer> w = std::move(*opened);
  auto abortBoth = [&](base::Error err) {
    (void)w->Abort();
    (void)bw->Abort();
    return err;
  };
  base::Result<tableCache::lease> lease = old->reader(db_->objectCtx_);
  if (!lease) return abortBoth(lease.error());
  {
    std::unique_ptr<sst::Iterator> it = (*lease)->NewIteratorContext(base::Background(), false, true);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const sst::BlobRefInfo ref = it->BlobRef();
      base::Error err;
      // In a partitioned family every value is read and added again, even one that lives outside
      // the victim.
      if (ref.IsBlob && ref.ID != victim && !partitioned) {
        err = w->AddBlobRef(it->UserKey(), ref.ID, ref.Offset, ref.ValLen, it->Seq(), it->TTL(),
                            it->IsSingleDelete());
      } else {
        base::Result<std::string_view> v = it->Value();
        if (!v) return abortBoth(publicReadError(v.error()));
        err = w->Add(it->UserKey(), *v, it->Seq(), it->TTL(), it->IsTombstone(), it->IsSingleDelete());
      }
      if (err) return abortBoth(err);
    }
    // The loop also ends when the iterator fails. Without this check a table cut short would
    // replace the complete one.
    if (it->Err()) return abortBoth(publicReadError(it->Err()));
  }
  base::Result<sst::FileMeta> fm = w->Finish();
  if (!fm) return abortBoth(fm.error());
  base::Result<std::vector<sst::BlobFileMeta>> blobs = bw->Finish();
  if (!blobs) return abortBoth(blobs.error());
  manifest::SSTMeta meta = level0Meta(id, std::move(*fm));
  // The metadata comes from the level 0 helper, so the old table's level, partition and entry time
  // are put back for the copy to take its place.
  meta.Level = om.Level;
  meta.Partition = om.Partition;
  meta.MaxEntryTime = om.MaxEntryTime;
  base::Result<std::unique_ptr<sst::Reader>> reader =
      sst::OpenReader(path, db_->fc_.get(), db_->bc_.get(), id, cmp_);
  if (!reader) return abortBoth(reader.error());
  std::vector<uint64_t> blobIDs;
  for (const sst::BlobFileMeta& b : *blobs) {
    blobs_->registerBlob(b.ID, b.Size);
    blobIDs.push_back(b.ID);
  }
  tableRef fresh = newTableHandle(tables_, meta, std::move(*reader));
  fresh->setMinSeq(old->minSeq());  // the same entries
  // The copy was made without mu_, so another edit may have replaced the old table. The comparison
  // is by handle, not by key range or content.
  bool present = false;
  {
    base::SharedLock lk(mu_);
    for (const auto& level : levels_) {
      present = present || std::any_of(level.begin(), level.end(), [&](const tableRef& t) { return t == old; });
    }
  }
  // Replaced meanwhile: the rewrite is dropped (its last reference deletes
  // its files and gives back its blob references).
  if (!present) return {};
  const int64_t klogSize = meta.KlogSize;
  tableEdit e;
  e.mirror.push_back(mirrorUpload{path, std::move(blobIDs), meta});
  e.added.push_back(std::move(fresh));
  e.remove(old.get());
  e.mirrorDeletes.push_back(om);
  e.what = "blob gc rewrite";
  e.offerCompaction = false;
  e.compactionRound = true;
  // A failed edit returns here, before the counters below are touched. The byte counter gets the
  // klog size alone, without relocated blob data.
  RETURN_IF_ERROR(applyEdit(std::move(e)));
  compactionCount_.fetch_add(1, std::memory_order_relaxed);
  compactionBytes_.fetch_add(static_cast<uint64_t>(klogSize), std::memory_order_relaxed);
  return {};
}

}  // namespace orbelkv
