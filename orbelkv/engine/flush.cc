#include "orbelkv/engine/flush.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/file.h"
#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

manifest::SSTMeta level0Meta(uint64_t id, sst::FileMeta&& fm) {
  manifest::SSTMeta meta;
  meta.ID = id;
  meta.Level = 0;
  meta.NumEntries = fm.NumEntries;
  meta.NumTombstones = fm.NumTombstones;
  meta.MaxSeq = fm.MaxSeq;
  meta.KlogSize = fm.KlogSize;
  meta.VlogSize = fm.VlogSize;
  meta.MinKey = std::move(fm.MinKey);
  meta.MaxKey = std::move(fm.MaxKey);
  for (const auto& [blob, bytes] : fm.BlobBytes) meta.BlobBytes[blob] = static_cast<uint64_t>(bytes);
  return meta;
}

bool heapReleaseTurn::claim(int64_t nowNanos) {
  int64_t was = last_.load(std::memory_order_relaxed);
  do {
    if (nowNanos - was < kHeapReleaseInterval) return false;
  } while (!last_.compare_exchange_weak(was, nowNanos, std::memory_order_relaxed));
  return true;
}

void releaseFreeHeapPages() {
  static heapReleaseTurn turn;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (!turn.claim(now)) return;
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

namespace {

// The refusal of a flush of a family being dropped or cleared: its memtable
// goes with the family, and nothing failed to reach the disk.
const base::Error& errFlushRetired() {
  static const base::Error err = base::Errorf("%w: column family is being dropped or cleared", ErrClosed);
  return err;
}

}  // namespace

void DBEngine::flushWorker() {
  for (;;) {
    base::Result<flushJob> job = flushCh_.Pop(stop_.ctx());
    if (!job) break;
    runFlush(std::move(*job));
    releaseFreeHeapPages();
  }
  // Jobs queued before the stop are still flushed.
  while (std::optional<flushJob> job = flushCh_.TryPop()) runFlush(std::move(*job));
}

base::Error DBEngine::FlushMemtable(ColumnFamily* face) {
  ColumnFamilyEngine* cf = engineOf(face);
  if (cf == nullptr) return base::Errorf("%w: nil column family", ErrInvalidArguments);
  RETURN_IF_ERROR(poison_.Check());
  // The family's unflushed writes are in the shared memtable.
  if (unified_) RETURN_IF_ERROR(unified_->flushAllAndWait());
  cf->rotateMemtable(true);
  return cf->waitForFlushes();
}

base::Error ColumnFamilyEngine::waitForFlushes() {
  base::UniqueLock lk(mu_);
  // Woken by every flush's end; a failed flush, the latch, closing or the
  // family's retirement (which refuses its flushes) ends the wait as well.
  flushCond_.wait(lk, [&] {
    mu_.AssertHeld();
    return (imm_.empty() && flushing_.load(std::memory_order_acquire) == 0) || flushErr_ || db_->poison_.Check() ||
           db_->isClosing() || retiring_.load(std::memory_order_acquire);
  });
  if (flushErr_) return flushErr_;
  RETURN_IF_ERROR(db_->poison_.Check());
  if (!imm_.empty()) return ErrClosed;
  return {};
}

void DBEngine::runFlush(flushJob job) {
  base::Error err = job.cf->flushImm(std::move(job.imm));
  // A refusal for a family being dropped or cleared is no failure of the
  // family's flushes, nor of the store's durability.
  if (err && base::Is(err, errFlushRetired())) err = {};
  {
    base::UniqueLock lk(job.cf->mu_);
    job.cf->flushErr_ = err;
    job.cf->flushCond_.notify_all();
  }
  // A family dropped meanwhile does not stop the database; its failed
  // manifest write would have tripped the latch by itself.
  if (err && isLiveCF(job.cf.get())) poison_.Set(err);
}

sst::WriterOptions ColumnFamilyEngine::writerOptions(int64_t level, int64_t expected) const {
  sst::WriterOptions w;
  w.Compression = compress::Canonical(opts_.compressionForLevel(level));
  w.Cmp = cmp_;
  w.EnableBloom = opts_.EnableBloomFilter;
  w.BloomFPR = opts_.BloomFPR;
  w.KlogValueThreshold = opts_.KlogValueThreshold;
  w.BlockSize = opts_.BlockSize;
  w.ExpectedEntries = expected;
  w.UseBTree = opts_.UseBTree;
  const std::shared_ptr<const Comparator>& c = opts_.Comparator ? opts_.Comparator : MemcmpComparator();
  w.BytewiseSeparators = comparatorIsBytewise(c->Name());
  w.VlogCompression = compress::Canonical(opts_.deepestCompression());
  for (const CompressionRule& r : opts_.CompressionRules) {
    w.CompressionRules.push_back(sst::CompressionRule{r.Prefix, compress::Canonical(r.Compression)});
  }
  return w;
}

base::Error ColumnFamilyEngine::flushImm(std::shared_ptr<immMemtable> imm) {
  flushing_.fetch_add(1);
  struct clearFlag {
    std::atomic<int>& f;
    ~clearFlag() { f.fetch_sub(1, std::memory_order_release); }
  } clear{flushing_};
  // A dropped or cleared family's memtable is discarded: its directory is
  // about to go or to belong to a new family of the same name, whose logs
  // this flush's clean-up would delete. (Set before this test, flushing_ is
  // what quiesce waits for.)
  if (retiring_.load()) return errFlushRetired();
  if (seams_.flushStart) seams_.flushStart();

  const uint64_t id = db_->nextID();
  const std::string dir = cfDir();
  const std::string path = klogPath(id);
  sst::WriterOptions wo = writerOptions(0, imm->mem->NumEntries());
  DBEngine* db = db_;
  std::unique_ptr<sst::BlobWriter> blobs = sst::NewBlobWriter(
      dir, [db] { return db->nextID(); }, kFlushBlobFileSize);
  wo.Blobs = blobs.get();
  base::Result<std::unique_ptr<sst::Writer>> opened = sst::NewWriter(path, std::move(wo));
  if (!opened) {
    (void)blobs->Abort();
    return opened.error();
  }
  sst::Writer& w = **opened;

  {
    // The iterator holds the memtable too: it ends with the walk.
    memtable::Iterator it = imm->mem->NewIterator();
    for (it.SeekToFirst(); it.Valid(); it.Next()) {
      if (base::Error err =
              w.Add(it.UserKey(), it.ValBytes(), it.Seq(), it.TTL(), it.Tombstone(), it.SingleDelete())) {
        (void)w.Abort();
        (void)blobs->Abort();
        return err;
      }
    }
  }
  base::Result<sst::FileMeta> fm = w.Finish();
  if (!fm) {
    (void)w.Abort();
    (void)blobs->Abort();
    return fm.error();
  }
  // From here on the table file is finished: a failure removes it and the
  // blob files with it (Abort of a finished writer deletes its file), since
  // nothing installs them and nothing else would remove them before the
  // next read-write open.
  base::Result<std::vector<sst::BlobFileMeta>> blobFiles = blobs->Finish();
  if (!blobFiles) {
    (void)w.Abort();
    (void)blobs->Abort();
    return blobFiles.error();
  }

  manifest::SSTMeta meta = level0Meta(id, std::move(*fm));
  {
    base::SharedLock lk(mu_);
    if (opts_.usesPartitioning()) meta.MaxEntryTime = db_->nowNanos();
  }

  // The reader takes the filter and index the writer built: reading them
  // back from the file only added to the time the memtable stays.
  base::Result<std::unique_ptr<sst::Reader>> reader =
      seams_.flushOpenReader
          ? seams_.flushOpenReader(path, id)
          : sst::OpenWrittenReader(path, db_->fc_.get(), db_->bc_.get(), id, cmp_, w.TakeWritten());
  if (!reader) {
    (void)w.Abort();
    (void)blobs->Abort();
    return reader.error();
  }
  std::vector<uint64_t> blobIDs;
  for (const sst::BlobFileMeta& b : *blobFiles) {
    blobs_->registerBlob(b.ID, b.Size);
    blobIDs.push_back(b.ID);
  }
  flushCount_.fetch_add(1, std::memory_order_relaxed);
  flushBytes_.fetch_add(static_cast<uint64_t>(meta.KlogSize + meta.VlogSize), std::memory_order_relaxed);

  tableEdit e;
  e.mirror.push_back(mirrorUpload{path, std::move(blobIDs), meta});
  tableRef flushed = newTableHandle(tables_, std::move(meta), std::move(*reader));
  flushed->setMinSeq(imm->mem->MinSeq());
  e.added.push_back(std::move(flushed));
  // The logs may go only once a manifest that lists the table is durable.
  e.logsToRemove = imm->walPaths;
  if (imm->closing) e.logCloses.push_back(imm->closing);
  // The edit holds the last reference the flush has: the memtable goes as
  // soon as the table is in the read view.
  e.flushed.push_back(std::move(imm));
  return applyEdit(std::move(e));
}

}  // namespace orbelkv
