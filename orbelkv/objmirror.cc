#include "orbelkv/objmirror.h"

#include <fcntl.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/db_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/object_store.h"
#include "orbelkv/options.h"

namespace orbelkv {

namespace {

base::Error replicasUnavailable() {
  return base::Errorf("%w: replica mode (ObjectStoreConfig.ReplicaMode) is not supported yet",
                      ErrInvalidArguments);
}

std::string tableKey(std::string_view cf, uint64_t id) { return base::Sprintf("cf_%s/%d.klog", cf, id); }
std::string blobKey(std::string_view cf, uint64_t id) { return base::Sprintf("cf_%s/%d.blob", cf, id); }

}  // namespace

base::Error checkObjectStoreSupport(const Options& opts) {
  return opts.isReplicaOpen() ? replicasUnavailable() : base::Error();
}

// ---- Transfers ----

namespace {

// Puts the whole of the open file f under key with one Put of its size.
base::Error uploadOpenFile(const base::Context& ctx, ObjectStore& store, std::string_view key, base::File f) {
  base::Result<struct stat> st = f.Stat();
  if (!st) {
    (void)f.Close();
    return st.error();
  }
  base::FileReader r(std::move(f));
  base::Error err = store.Put(ctx, key, &r, static_cast<int64_t>(st->st_size));
  (void)r.Close();  // read-only: nothing a close could lose
  return err;
}

}  // namespace

base::Error uploadFile(const base::Context& ctx, ObjectStore& store, std::string_view key,
                       const std::string& path) {
  ASSIGN_OR_RETURN(base::File f, base::File::Open(path, O_RDONLY | O_CLOEXEC));
  return uploadOpenFile(ctx, store, key, std::move(f));
}

base::Error downloadObject(const base::Context& ctx, ObjectStore& store, std::string_view key,
                           const std::string& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> body, store.Get(ctx, key));
  struct closer {
    base::ReadCloser* r;
    ~closer() { (void)r->Close(); }
  } closeBody{body.get()};

  const std::string dir = base::path::Dir(path);
  RETURN_IF_ERROR(mkdirAll(dir));
  const std::string tmp = path + ".tmp";
  ASSIGN_OR_RETURN(base::File f, base::File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  base::FileWriter w(&f);
  base::Error err;
  if (base::Result<int64_t> n = copyObjectContext(ctx, w, *body); !n) err = n.error();
  // A replica never fetches a file again once its final name exists: the
  // bytes must be on disk before the name is.
  if (!err) err = f.Sync();
  if (base::Error cerr = f.Close(); !err) err = cerr;
  if (err) {
    (void)base::RemoveFile(tmp);
    return err;
  }
  RETURN_IF_ERROR(base::RenameFile(tmp, path));
  return base::SyncDir(dir);
}

// ---- The mirror ----

objectMirror::objectMirror(std::shared_ptr<ObjectStore> store, std::string dir, base::Context ctx,
                           liveFunc live)
    : store_(std::move(store)), dir_(std::move(dir)), ctx_(std::move(ctx)), live_(std::move(live)) {}

void objectMirror::detach() {
  std::lock_guard lk(mu_);
  live_ = nullptr;
}

size_t objectMirror::pendingUploads() const {
  std::lock_guard lk(mu_);
  return failed_.size();
}

void objectMirror::onManifestWait(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onManifestWait_ = std::move(fn);
}

objectMirror::inFlight& objectMirror::inFlight::operator=(inFlight&& o) noexcept {
  if (this != &o) {
    finish();
    m_ = std::exchange(o.m_, nullptr);
    ticket_ = o.ticket_;
  }
  return *this;
}

void objectMirror::inFlight::finish() {
  if (objectMirror* m = std::exchange(m_, nullptr)) m->finishUploads(ticket_);
}

objectMirror::inFlight objectMirror::announceUploads() {
  if (!store_) return {};
  std::lock_guard lk(mu_);
  const uint64_t ticket = nextTicket_++;
  inFlight_.insert(ticket);
  return inFlight(this, ticket);
}

void objectMirror::finishUploads(uint64_t ticket) {
  {
    std::lock_guard lk(mu_);
    inFlight_.erase(ticket);
  }
  uploadsDone_.notify_all();
}

base::Error objectMirror::waitUploadsBefore(uint64_t before) {
  auto settled = [&] { return inFlight_.empty() || *inFlight_.begin() >= before; };
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    if (settled()) return {};
    hook = onManifestWait_;
  }
  if (hook) hook();
  // Woken when ctx_ ends. Registered without mu_ held (the callback runs at
  // once when ctx_ has ended, and takes mu_ so that its wake-up cannot fall
  // between the test and the wait); destroyed after mu_ is released, as its
  // destructor waits for a callback that may be waiting for mu_.
  base::Registration reg = ctx_.OnDone([this] {
    { std::lock_guard lk(mu_); }
    uploadsDone_.notify_all();
  });
  std::unique_lock lk(mu_);
  while (!settled()) {
    if (base::Error err = ctx_.Err()) return err;
    uploadsDone_.wait(lk);
  }
  return {};
}

base::Error objectMirror::objUpload(std::string_view key, const std::string& path) {
  if (!store_) return {};
  return uploadFile(ctx_, *store_, key, path);
}

base::Error objectMirror::uploadTableFiles(failedUpload& f) {
  if (f.uploadTable) {
    RETURN_IF_ERROR(objUpload(tableKey(f.cf, f.table.ID), f.tablePath));
    f.uploadTable = false;
  }
  const std::string dir = base::path::Dir(f.tablePath);
  while (!f.blobIDs.empty()) {
    const uint64_t id = f.blobIDs.front();
    RETURN_IF_ERROR(objUpload(blobKey(f.cf, id), sst::BlobPath(dir, id)));
    f.blobIDs.erase(f.blobIDs.begin());
  }
  return {};
}

base::Error objectMirror::objUploadSSTable(std::string_view cf, const std::string& tablePath,
                                           const std::vector<uint64_t>& newBlobIDs,
                                           const manifest::SSTMeta& table) {
  if (!store_) return {};
  failedUpload f{std::string(cf), tablePath, true, newBlobIDs, table};
  base::Error err = uploadTableFiles(f);
  if (err) {
    std::lock_guard lk(mu_);
    failed_.push_back(std::move(f));
  }
  return err;
}

void objectMirror::dropGone(failedUpload& f) {
  liveFunc live;
  {
    std::lock_guard lk(mu_);
    live = live_;
  }
  if (!live) return;
  if (f.uploadTable && !live(f.cf, f.table.ID, false)) f.uploadTable = false;
  // A blob file may outlive the table written with it (a compaction's output
  // keeps referring to it), so each one is asked about on its own.
  std::erase_if(f.blobIDs, [&](uint64_t id) { return !live(f.cf, id, true); });
}

base::Error objectMirror::objUploadManifest() {
  if (!store_) return {};
  std::lock_guard retry(retryMu_);
  // This MANIFEST is what gets uploaded: a later write replaces the file and
  // leaves the open one as it was. Every file it names was announced before
  // it was written, so before the tickets handed out by now.
  ASSIGN_OR_RETURN(base::File manifestFile, base::File::Open(manifest::Path(dir_), O_RDONLY | O_CLOEXEC));
  uint64_t before = 0;
  {
    std::lock_guard lk(mu_);
    before = nextTicket_;
  }
  // A failed upload of those is remembered before its announcement ends,
  // and retried below.
  RETURN_IF_ERROR(waitUploadsBefore(before));
  std::vector<failedUpload> pending;
  {
    std::lock_guard lk(mu_);
    pending.swap(failed_);
  }
  base::Error first;
  std::vector<failedUpload> kept;
  for (failedUpload& f : pending) {
    dropGone(f);
    if (!f.uploadTable && f.blobIDs.empty()) continue;
    if (base::Error err = uploadTableFiles(f)) {
      if (!first) first = err;
      kept.push_back(std::move(f));
    }
  }
  if (!kept.empty()) {
    std::lock_guard lk(mu_);
    // Failures recorded meanwhile come after the older ones.
    kept.insert(kept.end(), std::make_move_iterator(failed_.begin()), std::make_move_iterator(failed_.end()));
    failed_.swap(kept);
  }
  if (first) return first;
  return uploadOpenFile(ctx_, *store_, manifest::kFileName, std::move(manifestFile));
}

void objectMirror::objDeleteSSTable(std::string_view cf, const manifest::SSTMeta& table) {
  if (!store_) return;
  (void)store_->Delete(ctx_, tableKey(cf, table.ID));
}

void objectMirror::objDeleteBlob(std::string_view cf, uint64_t blobID) {
  if (!store_) return;
  (void)store_->Delete(ctx_, blobKey(cf, blobID));
}

void objectMirror::objDeleteCFPrefix(std::string_view cf) {
  if (!store_) return;
  base::Result<std::vector<std::string>> keys = store_->List(ctx_, base::Sprintf("cf_%s/", cf));
  if (!keys) return;
  for (const std::string& k : *keys) (void)store_->Delete(ctx_, k);
}

base::Result<manifest::Manifest> syncReplicaFiles(const base::Context&, const std::shared_ptr<ObjectStore>&,
                                                  std::string_view) {
  return base::Err(replicasUnavailable());
}

}  // namespace orbelkv
