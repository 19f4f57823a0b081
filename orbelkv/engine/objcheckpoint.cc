/*
 * Uploads a database's tables, blob files and manifest to an object store, optionally with a
 * receipt (key, size, SHA-256) for each uploaded object. The engine flushes its families, pauses
 * file deletions, then pins the tables and snapshots the manifest under its locks; the slow
 * uploads run after those locks are dropped. Tables go first, then blobs, and the manifest last,
 * so a fresh prefix gains its manifest only when the other uploads have succeeded. A parent
 * checkpoint lets files it already lists be skipped. The key helpers build and parse object names
 * and give receipts a fixed order.
 */
#include "orbelkv/objcheckpoint.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/checkpoint_names.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/objmirror.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

std::unordered_set<uint64_t> CheckpointManifest::idset() const {
  std::unordered_set<uint64_t> ids;
  for (const CheckpointTable& t : Tables) ids.insert(t.ID);
  return ids;
}

std::string CheckpointTableKey(std::string_view prefix, std::string_view family, uint64_t id) {
  return filename::CheckpointObjectKey(prefix, family, id, filename::FileKind::kTable);
}

std::string CheckpointBlobKey(std::string_view prefix, std::string_view family, uint64_t id) {
  return filename::CheckpointObjectKey(prefix, family, id, filename::FileKind::kBlob);
}

std::vector<std::string> CheckpointFamilyDirectories(std::span<const std::string_view> families) {
  std::vector<std::string> dirs;
  dirs.reserve(families.size());
  for (std::string_view f : families) dirs.push_back(filename::FamilyDirName(f));
  return dirs;
}

// The slash after the prefix is required: with prefix "a/b", the key "a/b/x" gives "x", while
// "a/bc/x" and "a/b" give nullopt. The result is a view into key, so key's storage must outlive
// it.
std::optional<std::string_view> CheckpointObjectPath(std::string_view key, std::string_view prefix) {
  if (key.size() <= prefix.size() || !key.starts_with(prefix) || key[prefix.size()] != '/') return std::nullopt;
  return key.substr(prefix.size() + 1);
}

std::optional<CheckpointObjectName> ParseCheckpointObjectKey(std::string_view key, std::string_view prefix) {
  std::optional<std::string_view> rest = CheckpointObjectPath(key, prefix);
  // A key that is just the prefix and its slash passes CheckpointObjectPath with an empty
  // remainder, so it is rejected here.
  if (!rest || rest->empty()) return std::nullopt;
  if (*rest == manifest::kFileName) return CheckpointObjectName{.Manifest = true};
  filename::FamilyObject o;
  if (!filename::ParseFamilyObjectKey(*rest, &o)) return std::nullopt;
  return CheckpointObjectName{.Family = o.family, .Blob = o.kind == filename::FileKind::kBlob, .ID = o.id};
}

// Never fails, unlike ParseCheckpointObjectKey: a key of unexpected shape still gets a place in
// the order. With prefix "p", the key "p/cf_a/12.x" is cut to "cf_a/12.x", then split into
// directory "cf_a", name "12" and extension ".x", giving family "a" and id 12.
checkpointObjectSortKey checkpointObjectSortKeyOf(std::string_view key, std::string_view prefix) {
  std::string_view r = key;
  if (r.starts_with(prefix)) {
    r.remove_prefix(prefix.size());
    if (r.starts_with('/')) r.remove_prefix(1);
  }
  checkpointObjectSortKey k;
  if (r == manifest::kFileName) {
    k.isManifest = true;
    return k;
  }
  std::string_view dir, name = r;
  if (size_t slash = r.rfind('/'); slash != std::string_view::npos) {
    dir = r.substr(0, slash);
    name = r.substr(slash + 1);
  }
  std::string_view ext;
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    ext = name.substr(dot);
    name = name.substr(0, dot);
  }
  // A name that is not a number sorts as id 0; the whole key still orders it.
  std::from_chars(name.data(), name.data() + name.size(), k.id);
  k.isBlob = ext == filename::kBlobExt;
  std::string_view family;
  // A directory that is not a family's is kept as its own text, so such objects still group
  // together.
  k.family = std::string(filename::ParseFamilyDirName(dir, &family) ? family : dir);
  return k;
}

// Orders the manifest first, then by family, with tables before blobs and ids compared as numbers:
// 9 comes before 10, where plain text would put "10" first. The sort keys are computed once per
// object, not in each comparison.
void sortCheckpointObjectReceipts(std::vector<CheckpointObjectReceipt>& objects, std::string_view prefix) {
  std::vector<std::pair<checkpointObjectSortKey, CheckpointObjectReceipt>> keyed;
  keyed.reserve(objects.size());
  for (CheckpointObjectReceipt& o : objects) {
    // Must come before the move below, since it reads o.Key.
    checkpointObjectSortKey k = checkpointObjectSortKeyOf(o.Key, prefix);
    keyed.emplace_back(std::move(k), std::move(o));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const checkpointObjectSortKey& x = a.first;
    const checkpointObjectSortKey& y = b.first;
    if (x.isManifest != y.isManifest) return x.isManifest;
    if (x.family != y.family) return x.family < y.family;
    if (x.isBlob != y.isBlob) return !x.isBlob;
    if (x.id != y.id) return x.id < y.id;
    return a.second.Key < b.second.Key;
  });
  objects.clear();
  for (auto& [k, o] : keyed) objects.push_back(std::move(o));
}

namespace {

// Adapts a function to the writer role (hashing a stream).
class writerFunc final : public base::Writer {
 public:
  explicit writerFunc(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  base::Result<size_t> Write(std::string_view data) override {
    fn_(data);
    return data.size();
  }

 private:
  std::function<void(std::string_view)> fn_;
};

// The reader handed to the store: every chunk the store takes is hashed and
// counted, so the digest describes exactly what the store consumed.
class hashingTee final : public base::Reader {
 public:
  // Keeps references only, so r, h and n must outlive the tee. The caller reads h and n
  // afterwards, even when the store's call failed, to learn how much was consumed.
  hashingTee(base::Reader& r, base::Sha256& h, int64_t& n) : r_(r), h_(h), n_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    base::Result<size_t> got = r_.Read(buf);
    if (got && *got > 0) {
      h_.Update(std::string_view(buf.data(), *got));
      n_ += static_cast<int64_t>(*got);
    }
    return got;
  }

 private:
  base::Reader& r_;
  base::Sha256& h_;
  int64_t& n_;
};

// Hashes the whole stream r into a fresh digest; the bytes read.
base::Result<int64_t> hashStream(const base::Context& ctx, base::Reader& r, base::Sha256& h) {
  writerFunc w([&h](std::string_view d) { h.Update(d); });
  return copyObjectContext(ctx, w, r);
}

// Without receipts this is a plain upload and the result holds only the key. With receipts the
// object is created only if the key is free; if it is taken, the stored object is compared with
// the local file, so repeating an interrupted checkpoint succeeds as long as the bytes are the
// same.
base::Result<CheckpointObjectReceipt> uploadCheckpointFile(const base::Context& ctx, ObjectStore& store,
                                                           const std::string& key, const std::string& path,
                                                           bool receipts) {
  CheckpointObjectReceipt rec;
  rec.Key = key;
  if (!receipts) {
    RETURN_IF_ERROR(uploadFile(ctx, store, key, path));
    return rec;
  }
  auto* cond = dynamic_cast<contract::ConditionalObjectStore*>(&store);
  if (cond == nullptr) {
    return base::Err(
        base::Errorf("checkpoint receipts require ConditionalObjectStore: %w", ErrInvalidArguments));
  }
  ASSIGN_OR_RETURN(base::File f, base::File::Open(path, O_RDONLY | O_CLOEXEC));
  base::FileReader file(std::move(f));  // closed on every way out
  ASSIGN_OR_RETURN(struct stat st, file.file().Stat());
  // The size taken here is the yardstick for the upload, the local rehash and the stored object.
  const int64_t size = static_cast<int64_t>(st.st_size);

  base::Sha256 h;
  int64_t counted = 0;
  hashingTee tee(file, h, counted);
  base::Result<ObjectMetadata> created = cond->Create(ctx, key, &tee, size);
  if (created) {
    // A store may report success without having read the stream exactly once. If it took 60 of 100
    // bytes, the digest would not describe the file, so no receipt is given.
    if (counted != size) {
      return base::Err(base::Errorf("checkpoint upload %q hashed %d bytes, want %d", key, counted, size));
    }
    rec.Size = size;
    rec.SHA256 = h.Finish();
    return rec;
  }
  // Only a taken key leads on to the comparison; other failures are returned as they are.
  if (!base::Is(created.error(), ErrPreconditionFailed)) return base::Err(created.error());

  // The key exists: it must hold exactly the local bytes.
  if (counted != size) {
    // The store stopped reading early: hash the whole file afresh.
    h = base::Sha256();
    // The store's partial read moved the file offset. Without the rewind, a 100-byte file of which
    // 40 were read would be hashed from byte 40, and the count of 60 would fail the check below.
    ASSIGN_OR_RETURN(int64_t ignored, file.file().Seek(0, SEEK_SET));
    (void)ignored;
    ASSIGN_OR_RETURN(int64_t n, hashStream(ctx, file, h));
    if (n != size) {
      return base::Err(base::Errorf("checkpoint upload %q hashed %d bytes, want %d", key, n, size));
    }
  }
  const base::Sha256Sum local = h.Finish();
  ASSIGN_OR_RETURN(ObjectMetadata meta, cond->Stat(ctx, key));
  // Comparing sizes first avoids downloading an object that cannot match.
  if (meta.Size != size) {
    return base::Err(base::Errorf("checkpoint object %q differs in size: %w", key, ErrPreconditionFailed));
  }
  // The stored bytes are read back and hashed in full, so equality does not rest on the store's
  // metadata.
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> body, store.Get(ctx, key));
  base::Sha256 remote;
  base::Result<int64_t> n = hashStream(ctx, *body, remote);
  // Close runs even when hashing failed, and either error ends the call, so the comparison below
  // only sees a body that was read to its end.
  base::Error closeErr = body->Close();
  if (!n || closeErr) return base::Err(base::Join(n ? base::Error() : n.error(), closeErr));
  if (*n != size || remote.Finish() != local) {
    return base::Err(base::Errorf("checkpoint object %q differs in content: %w", key, ErrPreconditionFailed));
  }
  rec.Size = size;
  rec.SHA256 = local;
  return rec;
}

// A table pinned for the checkpoint's duration.
struct pinned {
  std::string cf;
  std::string klog;
  manifest::SSTMeta meta;
  // Keeps the table referenced while the upload runs without the engine's locks.
  tableRef th;
};

// Unlike pinned, this holds no reference: only the deletion pause keeps the blob file on disk
// until it is uploaded.
struct cfBlob {
  std::string cf;
  std::string dir;
  uint64_t id = 0;
  int64_t size = 0;
};

// Sorted so that the list does not depend on the iteration order of BlobBytes.
std::vector<uint64_t> blobIDsOf(const manifest::SSTMeta& t) {
  std::vector<uint64_t> ids;
  ids.reserve(t.BlobBytes.size());
  for (const auto& [id, bytes] : t.BlobBytes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A temporary file removed when the checkpoint returns.
struct tempFile {
  std::string path;
  // An empty path means no file was created yet, so an early return removes nothing.
  ~tempFile() {
    if (!path.empty()) (void)base::RemoveFile(path);
  }
};

}  // namespace

base::Result<CheckpointManifest> DBEngine::CheckpointToObjectStore(const base::Context& ctx, ObjectStore* store,
                                                             std::string_view prefix,
                                                             const CheckpointManifest* parent) {
  ASSIGN_OR_RETURN(CheckpointReceipt r, checkpointToObjectStore(ctx, store, prefix, parent, false));
  return *r.Manifest;
}

base::Result<CheckpointReceipt> DBEngine::CheckpointToObjectStoreWithReceipts(const base::Context& ctx,
                                                                        ObjectStore* store,
                                                                        std::string_view prefix,
                                                                        const CheckpointManifest* parent) {
  // Checked before the flush and the uploads, so a refused call leaves no trace. A null store is
  // refused here too, since dynamic_cast of a null pointer gives null.
  if (dynamic_cast<contract::ConditionalObjectStore*>(store) == nullptr) {
    return base::Err(
        base::Errorf("checkpoint receipts require ConditionalObjectStore: %w", ErrInvalidArguments));
  }
  if (parent != nullptr) {
    return base::Err(base::Errorf(
        "checkpoint receipts require a complete independently restorable checkpoint; incremental parent is "
        "unsupported: %w",
        ErrInvalidArguments));
  }
  return checkpointToObjectStore(ctx, store, prefix, nullptr, true);
}

base::Result<CheckpointReceipt> DBEngine::checkpointToObjectStore(const base::Context& ctx, ObjectStore* store,
                                                            std::string_view prefix,
                                                            const CheckpointManifest* parent, bool receipts) {
  if (store == nullptr) return base::Err(base::Errorf("%w: nil object store", ErrInvalidArguments));
  std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs = liveColumnFamilies();
  std::vector<std::pair<std::string, std::shared_ptr<ColumnFamilyEngine>>> named;
  named.reserve(cfs.size());
  // std::move is only a cast here: the pointer is moved inside emplace_back, after cfName() was
  // called, whichever argument is evaluated first.
  for (auto& cf : cfs) named.emplace_back(cf->cfName(), std::move(cf));
  // Sorting by name gives the manifest entries and the uploads a fixed family order.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Logs are not uploaded, so commits still in memory must reach tables first. A read-only engine
  // skips this and checkpoints the tables it has.
  if (!readOnly()) {
    for (const auto& [name, cf] : named) RETURN_IF_ERROR(FlushMemtable(cf.get()));
  }

  // Released in reverse order of declaration when this returns: the
  // temporary manifest first, then the table references, then the pause,
  // whose end runs the deletions queued meanwhile.
  deletionPause pause = dels_->pauseDeletions();
  std::vector<pinned> tables;
  std::vector<cfBlob> blobs;
  tempFile tmp;

  manifest::Manifest snap;
  {
    // Held only while the snapshot is taken, not during uploads. Each family's own lock is taken
    // inside it, an order that changes here must keep.
    base::SharedLock lk(mu_);
    snap.NextFileID = nextFileID_.load(std::memory_order_acquire);
    snap.GlobalSeq = seqs_.visibleSeqForManifest();
    snap.WALLayoutUnified = layoutUnified_.load(std::memory_order_acquire);
    for (const auto& [name, cf] : named) {
      base::SharedLock cl(cf->mu_);
      const std::string dir = cf->cfDir();
      for (const auto& level : cf->levels_) {
        for (const tableRef& t : level) {
          const tierLocation loc = tierLocationFor(*tiers_, dir, name, t->meta());
          tables.push_back(pinned{name, loc.Path, t->meta(), t});
        }
      }
      std::vector<std::pair<uint64_t, int64_t>> sizes;
      for (const auto& [id, size] : cf->blobs_->snapshotSizes()) sizes.emplace_back(id, size);
      std::sort(sizes.begin(), sizes.end());
      for (const auto& [id, size] : sizes) blobs.push_back(cfBlob{name, dir, id, size});
      // Taken under the same family lock as the table list above, so the manifest entry and the
      // pinned tables describe the same state.
      auto [entry, v3] = cf->snapshotManifestLocked();
      snap.CFs.push_back(std::move(entry));
      if (v3) snap.ForceV3 = true;
    }
  }
  // A checkpoint copies the family directories; a table on a storage tier
  // (and its blob files) lives elsewhere and would be missing from it.
  for (const pinned& p : tables) {
    // Tested before the first upload, so a refusal leaves nothing in the store, though the flush
    // has already happened.
    if (!p.meta.Tier.empty()) {
      return base::Err(base::Errorf(
          "%w: column family %q has tables on storage tier %q; move them back to the default tier before "
          "checkpoint/backup/clone",
          ErrInvalidArguments, p.cf, p.meta.Tier));
    }
  }

  auto out = std::make_shared<CheckpointManifest>();
  out->GlobalSeq = snap.GlobalSeq;
  out->NextFileID = snap.NextFileID;
  // Lists every pinned table, including those the parent makes the loop below skip, so the result
  // can itself serve as the parent of a later checkpoint.
  for (const pinned& p : tables) {
    out->Tables.push_back(CheckpointTable{p.cf, p.meta.ID, p.meta.MaxSeq, p.meta.KlogSize, p.meta.VlogSize,
                                          blobIDsOf(p.meta)});
  }

  CheckpointReceipt result;
  // Without a parent, both this set and parentBlobs stay empty and everything is uploaded.
  const std::unordered_set<uint64_t> parentIDs = parent ? parent->idset() : std::unordered_set<uint64_t>{};
  std::set<std::string> parentBlobs;
  if (parent != nullptr) {
    for (const CheckpointTable& t : parent->Tables) {
      // Blobs are matched by family and id, as in "a/7" for blob 7 of family "a". The upload loop
      // builds the same string, so the two formats must change together.
      for (uint64_t id : t.BlobIDs) parentBlobs.insert(base::Sprintf("%s/%d", t.CF, id));
    }
  }
  // The first failure ends the checkpoint; objects uploaded before it stay in the store.
  auto upload = [&](const std::string& key, const std::string& path) -> base::Error {
    ASSIGN_OR_RETURN(CheckpointObjectReceipt r, uploadCheckpointFile(ctx, *store, key, path, receipts));
    if (receipts) result.Objects.push_back(std::move(r));
    return {};
  };
  for (const pinned& p : tables) {
    if (parentIDs.contains(p.meta.ID)) continue;
    // Checked before each file, so a cancelled checkpoint does not start another upload.
    RETURN_IF_ERROR(ctx.Err());
    RETURN_IF_ERROR(upload(CheckpointTableKey(prefix, p.cf, p.meta.ID), p.klog));
  }
  for (const cfBlob& b : blobs) {
    if (parentBlobs.contains(base::Sprintf("%s/%d", b.cf, b.id))) continue;
    RETURN_IF_ERROR(ctx.Err());
    RETURN_IF_ERROR(upload(CheckpointBlobKey(prefix, b.cf, b.id), sst::BlobPath(b.dir, b.id)));
  }

  RETURN_IF_ERROR(ctx.Err());
  {
    ASSIGN_OR_RETURN(base::File f, base::File::CreateTemp(base::TempRoot(), "orbelkv-ckpt-manifest-*"));
    // Recorded before Close and Save, so the temporary file is removed even if either fails.
    tmp.path = f.path();
    RETURN_IF_ERROR(f.Close());
  }
  RETURN_IF_ERROR(manifest::Save(snap, tmp.path));
  RETURN_IF_ERROR(upload(base::path::Join(prefix, manifest::kFileName), tmp.path));

  result.Manifest = std::move(out);
  // The manifest was uploaded last but is sorted to the front of the receipts.
  if (receipts) sortCheckpointObjectReceipts(result.Objects, prefix);
  return result;
}

}  // namespace orbelkv
