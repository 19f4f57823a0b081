#include "orbelkv/internal/objmirror.h"

#include <fcntl.h>

#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/options.h"

namespace orbelkv {

namespace {

using filename::BlobObjectKey;
using filename::TableObjectKey;

// A new file named path, ".tmp" and a random suffix, for writing.
base::Result<base::File> createTemporary(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    const std::string tmp = base::Sprintf("%s.tmp%012x", path, rng() & 0xffffffffffffULL);
    base::Result<base::File> f = base::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (f || !base::Is(f.error(), base::ErrExist) || attempt == 100) return f;
  }
}

}  // namespace

// ---- Transfers ----

base::Error uploadFile(const base::Context& ctx, ObjectStore& store, std::string_view key,
                       const std::string& path) {
  ASSIGN_OR_RETURN(base::File f, base::File::Open(path, O_RDONLY | O_CLOEXEC));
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

base::Error downloadObject(const base::Context& ctx, ObjectStore& store, std::string_view key,
                           const std::string& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> body, store.Get(ctx, key));
  struct closer {
    base::ReadCloser* r;
    ~closer() { (void)r->Close(); }
  } closeBody{body.get()};

  const std::string dir = base::path::Dir(path);
  RETURN_IF_ERROR(base::MkdirAll(dir));
  // A temporary of its own: two downloads into one path at once (two
  // replicas syncing one directory) must not write into each other's file.
  ASSIGN_OR_RETURN(base::File f, createTemporary(path));
  const std::string tmp = f.path();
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
  if (base::Error rerr = base::RenameFile(tmp, path)) {
    (void)base::RemoveFile(tmp);
    return rerr;
  }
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

size_t objectMirror::pendingDeletes() const {
  std::lock_guard lk(mu_);
  return released_.size();
}

objectMirror::liveFunc objectMirror::liveness() const {
  std::lock_guard lk(mu_);
  return live_;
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
    RETURN_IF_ERROR(objUpload(TableObjectKey(f.cf, f.tableID), f.tablePath));
    f.uploadTable = false;
  }
  while (!f.blobIDs.empty()) {
    const uint64_t id = f.blobIDs.front();
    RETURN_IF_ERROR(objUpload(BlobObjectKey(f.cf, id), sst::BlobPath(f.dir, id)));
    f.blobIDs.erase(f.blobIDs.begin());
  }
  return {};
}

base::Error objectMirror::objUploadSSTable(std::string_view cf, const std::string& tablePath,
                                           const std::vector<uint64_t>& newBlobIDs,
                                           const manifest::SSTMeta& table) {
  if (!store_) return {};
  failedUpload f{std::string(cf), base::path::Dir(tablePath), tablePath, table.ID, true, newBlobIDs};
  base::Error err = uploadTableFiles(f);
  if (err) {
    std::lock_guard lk(mu_);
    failed_.push_back(std::move(f));
  }
  return err;
}

void objectMirror::dropGone(failedUpload& f) {
  liveFunc live = liveness();
  if (!live) return;
  if (f.uploadTable && !live(f.cf, f.tableID, false)) f.uploadTable = false;
  // A blob file may outlive the table written with it (a compaction's output
  // keeps referring to it), so each one is asked about on its own.
  std::erase_if(f.blobIDs, [&](uint64_t id) { return !live(f.cf, id, true); });
}

void objectMirror::checkAtNextManifest(std::vector<localFile> files) {
  if (!store_) return;
  std::lock_guard lk(mu_);
  carried_ = std::move(files);
}

base::Error objectMirror::checkCarriedFiles() {
  std::vector<localFile> files;
  {
    std::lock_guard lk(mu_);
    if (!carried_) return {};
    files = *carried_;
  }
  const liveFunc live = liveness();
  auto* sizer = dynamic_cast<Sizer*>(store_.get());
  // Without sizes: one listing per family prefix, existence only.
  std::unordered_map<std::string, std::unordered_set<std::string>> listed;
  std::vector<failedUpload> missing;
  for (const localFile& f : files) {
    if (live && !live(f.cf, f.id, f.isBlob)) continue;
    const std::string path = f.isBlob ? sst::BlobPath(f.dir, f.id) : filename::TableFilePath(f.dir, f.id);
    // A file outside the family directory (on a tier) is not the mirror's
    // to upload; one deleted meanwhile has left the store.
    base::Result<struct stat> st = base::StatPath(path);
    if (!st) continue;
    const std::string key = f.isBlob ? BlobObjectKey(f.cf, f.id) : TableObjectKey(f.cf, f.id);
    bool present = false;
    if (sizer != nullptr) {
      base::Result<int64_t> n = sizer->Size(ctx_, key);
      if (n) {
        present = *n == static_cast<int64_t>(st->st_size);
      } else if (!base::Is(n.error(), base::ErrNotExist)) {
        return base::Errorf("checking the mirrored %s: %w", key, n.error());
      }
    } else {
      const std::string prefix = filename::FamilyObjectPrefix(f.cf);
      auto it = listed.find(prefix);
      if (it == listed.end()) {
        base::Result<std::vector<std::string>> keys = store_->List(ctx_, prefix);
        if (!keys) return base::Errorf("listing the mirror's %s: %w", prefix, keys.error());
        it = listed.emplace(prefix, std::unordered_set<std::string>(keys->begin(), keys->end())).first;
      }
      present = it->second.contains(key);
    }
    if (present) continue;
    failedUpload u{f.cf, f.dir, f.isBlob ? std::string() : path, f.id, !f.isBlob, {}};
    if (f.isBlob) u.blobIDs.push_back(f.id);
    missing.push_back(std::move(u));
  }
  std::lock_guard lk(mu_);
  // Older than any failure of this run.
  failed_.insert(failed_.begin(), std::make_move_iterator(missing.begin()), std::make_move_iterator(missing.end()));
  carried_.reset();
  return {};
}

base::Error objectMirror::objUploadManifest() {
  if (!store_) return {};
  std::lock_guard retry(retryMu_);
  // Objects released by now are not named by this MANIFEST's successors;
  // those it does not name itself can go once it is uploaded.
  uint64_t mark = 0;
  {
    std::lock_guard lk(mu_);
    mark = releases_;
  }
  // This MANIFEST is what gets uploaded: a later write replaces the file and
  // leaves the open one as it was. Every file it names was announced before
  // it was written, so before the tickets handed out by now.
  ASSIGN_OR_RETURN(base::File manifestFile, base::File::Open(manifest::Path(dir_), O_RDONLY | O_CLOEXEC));
  base::FileReader manifestReader(std::move(manifestFile));
  base::Result<std::string> body = base::ReadAll(manifestReader);
  (void)manifestReader.Close();  // read-only: nothing a close could lose
  if (!body) return body.error();
  uint64_t before = 0;
  {
    std::lock_guard lk(mu_);
    before = nextTicket_;
  }
  // A failed upload of those is remembered before its announcement ends,
  // and retried below.
  RETURN_IF_ERROR(waitUploadsBefore(before));
  RETURN_IF_ERROR(checkCarriedFiles());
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
  base::StringReader r(*body);
  RETURN_IF_ERROR(store_->Put(ctx_, manifest::kFileName, &r, static_cast<int64_t>(body->size())));
  deleteReleased(*body, mark);
  return {};
}

void objectMirror::deleteReleased(std::string_view body, uint64_t mark) {
  std::vector<releasedObject> due;
  {
    std::lock_guard lk(mu_);
    if (released_.empty() || released_.front().release > mark) return;
  }
  // Not this store's MANIFEST format (a test's placeholder): nothing can be
  // shown to be unnamed.
  base::Result<manifest::Manifest> m = manifest::decode(body);
  if (!m) return;
  std::unordered_set<std::string> named;
  for (const manifest::CFManifest& cf : m->CFs) {
    for (const manifest::SSTMeta& t : cf.SSTables) {
      named.insert(TableObjectKey(cf.Name, t.ID));
      for (const auto& [id, bytes] : t.BlobBytes) named.insert(BlobObjectKey(cf.Name, id));
    }
    for (const manifest::BlobMeta& b : cf.Blobs) named.insert(BlobObjectKey(cf.Name, b.ID));
  }
  {
    std::lock_guard lk(mu_);
    std::erase_if(released_, [&](releasedObject& o) {
      if (o.release > mark || named.contains(o.key)) return false;
      due.push_back(std::move(o));
      return true;
    });
  }
  std::vector<releasedObject> failed;
  for (releasedObject& o : due) {
    base::Error err = store_->Delete(ctx_, o.key);
    if (err && !base::Is(err, base::ErrNotExist)) failed.push_back(std::move(o));
  }
  if (failed.empty()) return;
  std::lock_guard lk(mu_);
  // Tried again after the next upload; still in release order.
  released_.insert(released_.begin(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
}

void objectMirror::release(std::string key) {
  std::lock_guard lk(mu_);
  released_.push_back(releasedObject{std::move(key), ++releases_});
}

void objectMirror::objReleaseSSTable(std::string_view cf, uint64_t tableID) {
  if (!store_) return;
  release(TableObjectKey(cf, tableID));
}

void objectMirror::objReleaseBlob(std::string_view cf, uint64_t blobID) {
  if (!store_) return;
  release(BlobObjectKey(cf, blobID));
}

void objectMirror::objDeleteSSTable(std::string_view cf, const manifest::SSTMeta& table) {
  if (!store_) return;
  (void)store_->Delete(ctx_, TableObjectKey(cf, table.ID));
}

void objectMirror::objDeleteBlob(std::string_view cf, uint64_t blobID) {
  if (!store_) return;
  (void)store_->Delete(ctx_, BlobObjectKey(cf, blobID));
}

void objectMirror::objDeleteCFPrefix(std::string_view cf) {
  if (!store_) return;
  base::Result<std::vector<std::string>> keys = store_->List(ctx_, filename::FamilyObjectPrefix(cf));
  if (!keys) return;
  for (const std::string& k : *keys) (void)store_->Delete(ctx_, k);
}

}  // namespace orbelkv
