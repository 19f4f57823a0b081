#include "orbelkv/ingest.h"

#include <chrono>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/flush.h"
#include "orbelkv/engine/ingest_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/engine/txn_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/sst/writer.h"

namespace orbelkv {

namespace {


base::Error alreadyFinished() { return base::Errorf("%w: ingestion already finished", ErrInvalidArguments); }

}  // namespace

base::Result<std::unique_ptr<Ingestion>> DBEngine::StartIngestion(ColumnFamily* face) {
  ColumnFamilyEngine* cf = engineOf(face);
  if (readOnly()) return base::Err(ErrReadOnly);
  if (cf == nullptr) return base::Err(base::Errorf("%w: nil column family", ErrInvalidArguments));
  RETURN_IF_ERROR(poison_.Check());
  uint64_t seq;
  {
    // Registered before it is published: until its tables are installed a
    // compaction keeps every deletion marker newer than it, since its
    // entries will be older versions beneath them.
    base::UniqueLock lk(cf->mu_);
    seq = seqs_.reserveSeq();
    cf->openIngestions_.insert(seq);
  }
  // Published at once: a long ingestion must not hold back the visible
  // sequence. Its entries appear only when Finish installs the tables.
  seqs_.publishSeq(seq);
  seqs_.raiseMaxApplied(seq);
  int64_t rollBytes;
  {
    base::SharedLock lk(cf->mu_);
    rollBytes = std::max(cf->opts_.WriteBufferSize, kIngestMinRollBytes);
  }
  return std::unique_ptr<Ingestion>(
      new Ingestion(std::make_unique<IngestionEngine>(this, cf->self(), seq, rollBytes)));
}

// ---- The public face: every operation goes to the engine. ----

Ingestion::Ingestion(std::unique_ptr<IngestionEngine> e) : e_(std::move(e)) {}
Ingestion::~Ingestion() = default;  // the engine aborts an unfinished ingestion

base::Error Ingestion::Write(std::string_view key, std::string_view value, base::Duration ttl) {
  return e_->Write(key, value, ttl);
}
base::Error Ingestion::WriteTombstone(std::string_view key) { return e_->WriteTombstone(key); }
base::Result<uint64_t> Ingestion::Finish() { return e_->Finish(); }
void Ingestion::Abort() { e_->Abort(); }
uint64_t Ingestion::Seq() const { return e_->Seq(); }

// ---- The engine ----

IngestionEngine::IngestionEngine(DBEngine* db, std::shared_ptr<ColumnFamilyEngine> cf, uint64_t seq, int64_t rollBytes)
    : db_(db), cf_(std::move(cf)), cmp_(orderOf(*cf_)), seq_(seq), rollBytes_(rollBytes) {
  ColumnFamilyEngine* f = cf_.get();
  openReader_ = [db, f](const std::string& path, uint64_t id) {
    return sst::OpenReader(path, db->fc_.get(), db->bc_.get(), id, f->cmp_);
  };
}

IngestionEngine::~IngestionEngine() { Abort(); }

base::Error IngestionEngine::Write(std::string_view key, std::string_view value, base::Duration ttl) {
  const int64_t expiry = ttl > base::Duration::zero() ? db_->wallNanos() + ttl.count() : 0;
  return add(key, value, expiry, false);
}

base::Error IngestionEngine::WriteTombstone(std::string_view key) { return add(key, {}, 0, true); }

base::Error IngestionEngine::add(std::string_view key, std::string_view value, int64_t ttl, bool deletion) {
  if (finished_) return alreadyFinished();
  RETURN_IF_ERROR(db_->poison_.Check());
  RETURN_IF_ERROR(checkKeyValueSize(key.size(), value.size()));
  if (hasLast_ && cmp_(key, lastKey_) <= 0) {
    return base::Errorf("%w: ingestion keys must be strictly ascending", ErrInvalidArguments);
  }
  if (writer_ == nullptr) RETURN_IF_ERROR(startWriter());
  RETURN_IF_ERROR(writer_->Add(key, value, seq_, ttl, deletion, false));
  lastKey_.assign(key);
  hasLast_ = true;
  curBytes_ += static_cast<int64_t>(key.size() + value.size()) + kIngestEntryOverhead;
  ++written_;
  if (curBytes_ >= rollBytes_) return roll();
  return {};
}

base::Error IngestionEngine::startWriter() {
  const uint64_t id = db_->nextID();
  const std::string path = cf_->klogPath(id);
  sst::WriterOptions wo = cf_->writerOptions(0, kIngestExpectedEntries);
  if (sink_ == nullptr) {
    DBEngine* db = db_;
    sink_ = sst::NewBlobWriter(
        cf_->cfDir(), [db] { return db->nextID(); }, kIngestBlobFileSize);
  }
  wo.Blobs = sink_.get();
  ASSIGN_OR_RETURN(writer_, sst::NewWriter(path, std::move(wo)));
  curID_ = id;
  curPath_ = path;
  curBytes_ = 0;
  return {};
}

base::Error IngestionEngine::roll() {
  if (writer_ == nullptr) return {};
  const std::unique_ptr<sst::Writer> w = std::move(writer_);
  base::Result<sst::FileMeta> fm = w->Finish();
  if (!fm) {
    (void)w->Abort();
    return fm.error();
  }
  manifest::SSTMeta meta = level0Meta(curID_, std::move(*fm));
  {
    base::SharedLock lk(cf_->mu_);
    if (cf_->opts_.usesPartitioning()) meta.MaxEntryTime = db_->wallNanos();
  }
  base::Result<std::unique_ptr<sst::Reader>> reader = openReader_(curPath_, curID_);
  if (!reader) {
    // Neither pending nor installed: nothing else would ever remove it.
    (void)w->Abort();
    return reader.error();
  }
  tableRef th = newTableHandle(cf_->tables_, std::move(meta), std::move(*reader));
  th->setMinSeq(seq_);
  pending_.push_back(pendingSST{std::move(th), curPath_});
  return {};
}

void IngestionEngine::unregister() {
  if (!registered_) return;
  registered_ = false;
  base::UniqueLock lk(cf_->mu_);
  if (auto it = cf_->openIngestions_.find(seq_); it != cf_->openIngestions_.end()) cf_->openIngestions_.erase(it);
}

void IngestionEngine::discard() {
  unregister();
  if (writer_ != nullptr) {
    (void)writer_->Abort();
    writer_.reset();
  }
  // The last reference of each table gives back its blob references and
  // deletes its file, except once the family's tables are closed: the file
  // was never installed anywhere, so it goes here in any case.
  std::vector<std::string> paths;
  paths.reserve(pending_.size());
  for (const pendingSST& p : pending_) paths.push_back(p.klog);
  pending_.clear();
  for (const std::string& p : paths) (void)base::RemoveFile(p);
  if (sink_ != nullptr) {
    (void)sink_->Abort();
    sink_.reset();
  }
}

void IngestionEngine::Abort() {
  if (finished_) return;
  finished_ = true;
  discard();
}

base::Result<uint64_t> IngestionEngine::Finish() {
  if (finished_) return base::Err(alreadyFinished());
  finished_ = true;
  if (base::Error err = db_->poison_.Check()) {
    discard();
    return base::Err(err);
  }
  // A closing database has written its last manifest (or is about to) and
  // gives up its directory lock: installing now could leave tables no
  // manifest lists, or write a manifest after the lock is gone.
  if (db_->isClosing()) {
    discard();
    return base::Err(ErrClosed);
  }
  if (base::Error err = roll()) {
    discard();
    return base::Err(err);
  }
  if (pending_.empty()) {
    // Nothing was written; no file stays behind.
    discard();
    return 0;
  }
  std::vector<sst::BlobFileMeta> blobs;
  if (sink_ != nullptr) {
    base::Result<std::vector<sst::BlobFileMeta>> done = sink_->Finish();
    if (!done) {
      discard();
      return base::Err(done.error());
    }
    blobs = std::move(*done);
    for (const sst::BlobFileMeta& b : blobs) cf_->blobs_->registerBlob(b.ID, b.Size);
  }

  tableEdit e;
  e.added.reserve(pending_.size());
  for (size_t i = 0; i < pending_.size(); ++i) {
    // The blob files travel with the first table.
    std::vector<uint64_t> blobIDs;
    if (i == 0) {
      for (const sst::BlobFileMeta& b : blobs) blobIDs.push_back(b.ID);
    }
    e.mirror.push_back(mirrorUpload{pending_[i].klog, std::move(blobIDs), pending_[i].th->meta()});
    e.added.push_back(std::move(pending_[i].th));  // the reference now belongs to level 0
  }
  pending_.clear();
  sink_.reset();
  // Writes acknowledged before this ingestion may still sit in the log's
  // buffer or the page cache: they go to disk before the manifest makes the
  // ingestion durable, so that after a crash the family is a prefix of its
  // commits.
  e.syncLogFirst = true;
  base::Error err = cf_->applyEdit(std::move(e));
  // Installed (or rolled back with the edit): no longer pending either way.
  unregister();
  RETURN_IF_ERROR(err);
  return written_;
}

}  // namespace orbelkv
