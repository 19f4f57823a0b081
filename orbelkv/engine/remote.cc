/*
 * Gives a checkpoint kept in an object store two ways back into use. OpenRemoteCheckpoint brings
 * down only the manifest, points its tables at a tier backed by the store, and hands the result to
 * the ordinary read-only open. RestoreFromObjectStore copies the manifest and the tables and blobs
 * it lists into a local directory and opens nothing. Both refuse a directory that already has a
 * MANIFEST, and both check family names before turning them into directories.
 */
#include "orbelkv/remote.h"

#include <fcntl.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/checkpoint_names.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/lock.h"
#include "orbelkv/objcheckpoint.h"
#include "orbelkv/internal/objmirror.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

namespace {

// Kept apart from the real manifest name, so the local MANIFEST appears only after the downloaded
// one has been checked and rewritten.
constexpr std::string_view kRemoteManifestDownload = ".remote-checkpoint-manifest";

// Strips slashes at both ends and keeps inner ones: "/a/b//" gives "a/b", and "//" gives an empty
// string, which OpenRemoteCheckpoint rejects.
std::string trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Every family name of a manifest from elsewhere must be a name the store
// itself would accept, before it becomes a directory.
base::Error checkFamilyNames(const manifest::Manifest& m) {
  // Both callers also test for an empty name themselves, with their own error text.
  for (const manifest::CFManifest& cf : m.CFs) {
    if (cf.Name.size() > kMaxCFNameLen) {
      return base::Errorf("%w: invalid column family name %q in manifest", ErrInvalidArguments, cf.Name);
    }
    RETURN_IF_ERROR(validateCFNameComponent(cf.Name));
  }
  return {};
}

// Fails when dir holds a MANIFEST; any other examination failure than its
// absence is returned.
base::Error refuseExistingManifest(const std::string& dir) {
  const std::string path = manifest::Path(dir);
  // The lstat looks at the name itself, so even a dangling symlink called MANIFEST counts as
  // present.
  base::Result<struct stat> st = base::LstatPath(path);
  if (st) return base::Errorf("%w: %s already contains a MANIFEST", ErrInvalidArguments, dir);
  if (!base::Is(st.error(), base::ErrNotExist)) return st.error();
  return {};
}

}  // namespace

base::Result<std::unique_ptr<DB>> OpenRemoteCheckpoint(const base::Context& ctx, std::shared_ptr<ObjectStore> store,
                                                       std::string_view keyPrefix, const Options& in) {
  RETURN_IF_ERROR(ctx.Err());
  if (!in.ReadOnly) {
    return base::Err(base::Errorf("%w: OpenRemoteCheckpoint requires Options.ReadOnly", ErrInvalidArguments));
  }
  if (in.Path.empty()) return base::Err(base::Errorf("%w: Path is required", ErrInvalidArguments));
  if (!store) return base::Err(base::Errorf("%w: RemoteCheckpoint.Store is required", ErrInvalidArguments));
  const std::string prefix = trimSlashes(keyPrefix);
  if (prefix.empty()) {
    return base::Err(base::Errorf("%w: RemoteCheckpoint.KeyPrefix is required", ErrInvalidArguments));
  }
  // Dereferences store to get its dynamic type, so this must stay below the null check.
  const std::string storeType = base::DemangledName(typeid(*store));
  const base::TypeName typeName{storeType};
  if (dynamic_cast<RangeGetter*>(store.get()) == nullptr) {
    return base::Err(base::Errorf("%w: RemoteCheckpoint.Store %T does not implement RangeGetter",
                                  ErrInvalidArguments, typeName));
  }
  if (dynamic_cast<Sizer*>(store.get()) == nullptr) {
    return base::Err(
        base::Errorf("%w: RemoteCheckpoint.Store %T does not implement Sizer", ErrInvalidArguments, typeName));
  }
  // Every table is assigned to this tier name further down, so a caller's tier of the same name
  // would make the lookup ambiguous.
  for (const TierDef& t : in.Tiers) {
    if (t.Name == kRemoteCheckpointTier) {
      return base::Err(base::Errorf("%w: tier name %q is reserved by OpenRemoteCheckpoint", ErrInvalidArguments,
                                    kRemoteCheckpointTier));
    }
  }
  RETURN_IF_ERROR(base::MkdirAll(in.Path));
  // Must run before the first use of fail: its cleanup deletes the local MANIFEST, which would
  // otherwise destroy that of an existing store.
  RETURN_IF_ERROR(refuseExistingManifest(in.Path));

  const std::string download = base::path::Join(in.Path, kRemoteManifestDownload);
  const std::string local = manifest::Path(in.Path);
  // From here on a failure leaves none of the manifest names behind (the
  // download removes its own temporary file when it fails).
  auto cleanup = [&] {
    // Family directories and the lock file stay behind; with the manifest names gone, another call
    // on the same path passes refuseExistingManifest.
    for (const std::string& p : {download, local, local + ".tmp"}) (void)base::RemoveFile(p);
  };
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<DB>> {
    cleanup();
    return base::Err(std::move(err));
  };

  if (base::Error err = downloadObject(ctx, *store, base::path::Join(prefix, manifest::kFileName), download)) {
    return fail(err);
  }
  base::Result<manifest::Manifest> m = manifest::Load(download);
  if (!m) return fail(base::Errorf("loading remote checkpoint manifest: %w", m.error()));
  if (m->CFs.empty()) {
    return fail(base::Errorf("%w: remote checkpoint manifest contains no column families", ErrInvalidArguments));
  }
  for (const manifest::CFManifest& cf : m->CFs) {
    if (cf.Name.empty()) {
      return fail(
          base::Errorf("%w: remote checkpoint manifest contains an unnamed column family", ErrInvalidArguments));
    }
  }
  if (base::Error err = checkFamilyNames(*m)) return fail(err);
  for (manifest::CFManifest& cf : m->CFs) {
    if (base::Error err = base::MkdirAll(filename::FamilyDirPath(in.Path, cf.Name))) return fail(err);
    // The source's own placement of each table is dropped, so reads resolve through the tier added
    // to opts below.
    for (manifest::SSTMeta& t : cf.SSTables) {
      t.Tier = std::string(kRemoteCheckpointTier);
      t.Object.clear();
    }
  }
  if (base::Error err = manifest::Save(*m, local)) return fail(err);
  (void)base::RemoveFile(download);

  // The read-only open below creates nothing; this directory is this
  // call's own, so its lock file is made here, and the store then keeps
  // writers out as any read-only store does.
  base::Result<base::File> lockFile =
      base::File::Open(base::path::Join(in.Path, kLockFileName), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (!lockFile) return fail(lockFile.error());
  (void)lockFile->Close();

  // Works on a copy, so the caller's options don't gain the extra tier. The tier takes over this
  // function's store reference, so store must not be used after the push.
  Options opts = in;
  opts.Tiers.push_back(TierDef{std::string(kRemoteCheckpointTier), prefix, std::move(store), true});
  base::Result<std::unique_ptr<DB>> db = Open(opts);
  if (!db) return fail(db.error());
  return db;
}

base::Error RestoreFromObjectStore(const base::Context& ctx, ObjectStore& store, std::string_view prefix,
                                   const std::string& dir) {
  RETURN_IF_ERROR(base::MkdirAll(dir));
  RETURN_IF_ERROR(refuseExistingManifest(dir));
  const std::string local = manifest::Path(dir);
  RETURN_IF_ERROR(downloadObject(ctx, store, base::path::Join(prefix, manifest::kFileName), local));
  ASSIGN_OR_RETURN(manifest::Manifest m, manifest::Load(local));
  RETURN_IF_ERROR(checkFamilyNames(m));
  for (const manifest::CFManifest& cf : m.CFs) {
    if (cf.Name.empty()) return base::Errorf("%w: invalid column family name %q in manifest", ErrInvalidArguments, cf.Name);
  }
  // Reached only once all names have passed, so a bad name in the last family leaves no directory
  // for the first.
  for (const manifest::CFManifest& cf : m.CFs) {
    const std::string cfDir = filename::FamilyDirPath(dir, cf.Name);
    RETURN_IF_ERROR(base::MkdirAll(cfDir));
    for (const manifest::SSTMeta& t : cf.SSTables) {
      // Checked before each file, so a cancelled restore stops between downloads.
      RETURN_IF_ERROR(ctx.Err());
      RETURN_IF_ERROR(downloadObject(ctx, store, CheckpointTableKey(prefix, cf.Name, t.ID),
                                     filename::TableFilePath(cfDir, t.ID)));
    }
    // Blobs come from the family's own list, not from the per-table BlobBytes that
    // syncReplicaFiles walks.
    for (const manifest::BlobMeta& b : cf.Blobs) {
      RETURN_IF_ERROR(ctx.Err());
      RETURN_IF_ERROR(downloadObject(ctx, store, CheckpointBlobKey(prefix, cf.Name, b.ID),
                                     filename::BlobFilePath(cfDir, b.ID)));
    }
  }
  return {};
}

}  // namespace orbelkv
