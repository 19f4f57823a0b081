// The mirror of the object-store mode: after a local change is durable, the
// store uploads new tables, blob files and the MANIFEST to Options::ObjectStore
// and deletes the objects of files that left it. Keys are relative to the
// object store: "MANIFEST", "cf_<name>/%d.klog", "cf_<name>/%d.blob".
//
// Without an object store every operation succeeds and does nothing, which
// is all a local store needs. The object-store mode itself (mirroring,
// replicas, checkpoints and restores) is not available yet: open refuses
// Options::ObjectStore (checkObjectStoreSupport) rather than accepting a
// store that it would silently fail to mirror, and each operation that would
// need it fails with the same error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "orbelkv/internal/manifest/manifest.h"

namespace orbelkv {

class ObjectStore;
struct Options;

// Fails while the options ask for the object-store mode, which this build
// cannot serve yet; open calls it with the other option checks.
base::Error checkObjectStoreSupport(const Options& opts);

// The mirror operations of one database. Owned by the database record; safe
// for concurrent use (it holds no state of its own).
class objectMirror {
 public:
  // store may be null (no mirror). dir is the database directory; ctx the
  // database's object-store context (objectCtx), cancelled at close.
  objectMirror(std::shared_ptr<ObjectStore> store, std::string dir, base::Context ctx);

  // Puts the local file at path under key.
  base::Error objUpload(std::string_view key, const std::string& path);
  // Uploads the table file to "cf_<cf>/<id>.klog", then each listed new blob
  // file (read beside the table) to "cf_<cf>/<id>.blob", in order; stops at
  // and returns the first failure.
  base::Error objUploadSSTable(std::string_view cf, const std::string& tablePath,
                               const std::vector<uint64_t>& newBlobIDs,
                               const manifest::SSTMeta& table);
  // Uploads the directory's MANIFEST to "MANIFEST".
  base::Error objUploadManifest();
  // Best-effort deletes; errors are ignored.
  void objDeleteSSTable(std::string_view cf, const manifest::SSTMeta& table);
  void objDeleteBlob(std::string_view cf, uint64_t blobID);
  void objDeleteCFPrefix(std::string_view cf);

 private:
  std::shared_ptr<ObjectStore> store_;
  std::string dir_;
  base::Context ctx_;
};

// Downloads the mirrored MANIFEST and the tables and blob files a replica
// lacks into dbPath, and returns the downloaded manifest. Part of the
// replica mode: fails until the object-store mode is available.
base::Result<manifest::Manifest> syncReplicaFiles(const base::Context& ctx,
                                                  const std::shared_ptr<ObjectStore>& store,
                                                  std::string_view dbPath);

// Copies r into w through a pooled 128 KiB buffer, checking ctx before
// every read.
inline base::Result<int64_t> copyObjectContext(const base::Context& ctx, base::Writer& w,
                                               base::Reader& r) {
  return base::CopyContext(ctx, w, r);
}

}  // namespace orbelkv
