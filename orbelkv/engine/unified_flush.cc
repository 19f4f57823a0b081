#include "orbelkv/engine/unified_flush.h"

#include <algorithm>

#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/flush.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/sst/writer.h"

namespace orbelkv {

base::Error unifiedFlusher::start(DBEngine* db) {
  if (!db->unified_ || db->unifiedWorkerStarted_.exchange(true)) return {};
  return db->startTask("unified flush worker", [db] { worker(db); });
}

void unifiedFlusher::worker(DBEngine* db) {
  base::Queue<unifiedFlushJob>& q = db->unified_->flushQueue();
  for (;;) {
    base::Result<unifiedFlushJob> job = q.Pop(db->stop_.ctx());
    if (!job) break;
    run(db, std::move(*job));
    releaseFreeHeapPages();
  }
  // Jobs queued before the stop are still flushed, in order.
  while (std::optional<unifiedFlushJob> job = q.TryPop()) run(db, std::move(*job));
}

void unifiedFlusher::run(DBEngine* db, unifiedFlushJob job) {
  if (base::Error err = flushImm(db, *job.imm)) {
    // Trips the latch too, under the store's lock, so that a waiter sees the
    // flush's own error and the latch together.
    job.store->noteFlushFailed(err);
    return;
  }
  job.store->noteFlushed(job.imm);
}

std::unordered_map<uint64_t, std::shared_ptr<ColumnFamilyEngine>> unifiedFlusher::liveCFsByID(DBEngine* db) {
  std::unordered_map<uint64_t, std::shared_ptr<ColumnFamilyEngine>> m;
  base::SharedLock lk(db->mu_);
  m.reserve(db->cfs_.size());
  for (const auto& [name, cf] : db->cfs_) m.emplace(cf->unifiedID(), cf);
  return m;
}

base::Error unifiedFlusher::flushImm(DBEngine* db, const unifiedImm& imm) {
  const auto live = liveCFsByID(db);
  // Announced before the first table can reach a manifest: its upload must
  // wait for the tables'.
  objectMirror::inFlight announced = db->mirror_->announceUploads();
  std::vector<unifiedUpload> written;
  std::vector<memtable::Entry> group;  // reused from one family to the next
  uint64_t groupID = 0;

  auto flushGroup = [&]() -> base::Error {
    auto it = live.find(groupID);
    std::vector<memtable::Entry> entries;
    entries.swap(group);
    struct giveBack {
      std::vector<memtable::Entry>& g;
      std::vector<memtable::Entry>& e;
      ~giveBack() {
        e.clear();
        g.swap(e);
      }
    } back{group, entries};
    // Dropped since, never created, or no longer the live family of its
    // name: the entries go.
    if (it == live.end() || !db->isLiveCF(it->second.get())) return {};
    base::Result<unifiedUpload> up = ingestL0(db, *it->second, entries);
    if (!up) {
      if (db->isLiveCF(it->second.get())) return up.error();
      return {};  // dropped meanwhile
    }
    if (!up->klog.empty()) written.push_back(std::move(*up));
    return {};
  };

  {
    memtable::Iterator it = imm.mem->NewIterator();
    for (it.SeekToFirst(); it.Valid(); it.Next()) {
      const std::string_view k = it.UserKey();
      if (k.size() < kUnifiedIDLen) continue;
      const uint64_t id = keyCFID(k);
      if (!group.empty() && id != groupID) RETURN_IF_ERROR(flushGroup());
      memtable::Entry e = it.Entry();
      e.UserKey = keyUserKey(k);
      group.push_back(e);
      groupID = id;
    }
    if (!group.empty()) RETURN_IF_ERROR(flushGroup());
  }
  if (written.empty()) return {};
  // One manifest for the whole memtable, whatever the number of families.
  RETURN_IF_ERROR(db->persistManifest());
  bool uploaded = true;
  for (const unifiedUpload& u : written) {
    if (db->mirror_->objUploadSSTable(u.cfName, u.klog, u.blobIDs, u.meta)) uploaded = false;
  }
  announced.finish();
  if (uploaded) (void)db->mirror_->objUploadManifest();
  return {};
}

namespace {

// Whether the entries are in the family's internal order: user key
// ascending by cmp, then sequence descending.
bool inFamilyOrder(const sst::Comparator& cmp, const std::vector<memtable::Entry>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    const int c = cmp(entries[i - 1].UserKey, entries[i].UserKey);
    if (c > 0 || (c == 0 && entries[i - 1].Seq < entries[i].Seq)) return false;
  }
  return true;
}

}  // namespace

base::Result<unifiedUpload> unifiedFlusher::ingestL0(DBEngine* db, ColumnFamilyEngine& cf,
                                                    std::vector<memtable::Entry>& entries) {
  if (entries.empty()) return unifiedUpload{};
  cf.flushing_.fetch_add(1, std::memory_order_acq_rel);
  struct clearFlag {
    std::atomic<int>& f;
    ~clearFlag() { f.fetch_sub(1, std::memory_order_release); }
  } clear{cf.flushing_};
  if (cf.seams_.flushStart) cf.seams_.flushStart();

  // The shared memtable orders user keys bytewise; a family with another
  // comparator (a reverse one, say) needs its own order.
  if (!inFamilyOrder(cf.cmp_, entries)) {
    std::stable_sort(entries.begin(), entries.end(), [&](const memtable::Entry& a, const memtable::Entry& b) {
      const int c = cf.cmp_(a.UserKey, b.UserKey);
      if (c != 0) return c < 0;
      return a.Seq > b.Seq;
    });
  }

  const uint64_t id = db->nextID();
  const std::string dir = cf.cfDir();
  const std::string path = cf.klogPath(id);
  sst::WriterOptions wo = cf.writerOptions(0, static_cast<int64_t>(entries.size()));
  std::unique_ptr<sst::BlobWriter> blobs = sst::NewBlobWriter(
      dir, [db] { return db->nextID(); }, kFlushBlobFileSize);
  wo.Blobs = blobs.get();
  base::Result<std::unique_ptr<sst::Writer>> opened = sst::NewWriter(path, std::move(wo));
  if (!opened) {
    (void)blobs->Abort();
    return base::Err(opened.error());
  }
  sst::Writer& w = **opened;
  // Every failure from here on removes the table file and the blob files:
  // no manifest names them, and nothing else would before the next open.
  auto fail = [&](base::Error err) -> base::Result<unifiedUpload> {
    (void)w.Abort();
    (void)blobs->Abort();
    return base::Err(err);
  };
  uint64_t minSeq = UINT64_MAX;
  for (const memtable::Entry& e : entries) {
    minSeq = std::min(minSeq, e.Seq);
    if (base::Error err = w.Add(e.UserKey, e.Value, e.Seq, e.TTL, e.Tombstone, e.SingleDelete)) return fail(err);
  }
  base::Result<sst::FileMeta> fm = w.Finish();
  if (!fm) return fail(fm.error());
  base::Result<std::vector<sst::BlobFileMeta>> blobFiles = blobs->Finish();
  if (!blobFiles) return fail(blobFiles.error());

  manifest::SSTMeta meta = level0Meta(id, std::move(*fm));
  {
    base::SharedLock lk(cf.mu_);
    if (cf.opts_.usesPartitioning()) meta.MaxEntryTime = db->wallNanos();
  }
  base::Result<std::unique_ptr<sst::Reader>> reader =
      cf.seams_.flushOpenReader
          ? cf.seams_.flushOpenReader(path, id)
          : sst::OpenWrittenReader(path, db->fc_.get(), db->bc_.get(), id, cf.cmp_, w.TakeWritten());
  if (!reader) return fail(reader.error());

  unifiedUpload up;
  up.cfName = cf.cfName();
  up.klog = path;
  for (const sst::BlobFileMeta& b : *blobFiles) {
    cf.blobs_->registerBlob(b.ID, b.Size);
    up.blobIDs.push_back(b.ID);
  }
  up.meta = meta;
  const uint64_t bytes = static_cast<uint64_t>(meta.KlogSize + meta.VlogSize);
  tableRef t = newTableHandle(cf.tables_, std::move(meta), std::move(*reader));
  t->setMinSeq(minSeq);
  tableEdit e;
  e.added.push_back(std::move(t));
  {
    base::UniqueLock lk(cf.mu_);
    // Level 0 newest first; the debt, the read view and the flush waiters
    // follow.
    (void)cf.spliceLocked(e);
  }
  cf.flushCount_.fetch_add(1, std::memory_order_relaxed);
  cf.flushBytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (!db->isClosing()) db->offerCompaction(cf.self());
  return up;
}

}  // namespace orbelkv
