#include "orbelkv/objmirror.h"

#include "base/format.h"
#include "orbelkv/errors.h"
#include "orbelkv/object_store.h"
#include "orbelkv/options.h"

namespace orbelkv {

namespace {

base::Error objectStoreModeUnavailable() {
  return base::Errorf("%w: object-store mode (Options.ObjectStore) is not supported yet",
                      ErrInvalidArguments);
}

}  // namespace

base::Error checkObjectStoreSupport(const Options& opts) {
  return opts.ObjectStore ? objectStoreModeUnavailable() : base::Error();
}

objectMirror::objectMirror(std::shared_ptr<ObjectStore> store, std::string dir, base::Context ctx)
    : store_(std::move(store)), dir_(std::move(dir)), ctx_(std::move(ctx)) {}

base::Error objectMirror::objUpload(std::string_view key, const std::string& path) {
  if (!store_) return {};
  return objectStoreModeUnavailable();
}

base::Error objectMirror::objUploadSSTable(std::string_view cf, const std::string& tablePath,
                                           const std::vector<uint64_t>& newBlobIDs,
                                           const manifest::SSTMeta& table) {
  if (!store_) return {};
  return objectStoreModeUnavailable();
}

base::Error objectMirror::objUploadManifest() {
  if (!store_) return {};
  return objectStoreModeUnavailable();
}

// The deletes have no result to fail with; open refuses a store before any
// of them can be reached with one.
void objectMirror::objDeleteSSTable(std::string_view, const manifest::SSTMeta&) {}
void objectMirror::objDeleteBlob(std::string_view, uint64_t) {}
void objectMirror::objDeleteCFPrefix(std::string_view) {}

base::Result<manifest::Manifest> syncReplicaFiles(const base::Context& ctx,
                                                  const std::shared_ptr<ObjectStore>& store,
                                                  std::string_view dbPath) {
  return base::Err(objectStoreModeUnavailable());
}

}  // namespace orbelkv
