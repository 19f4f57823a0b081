// FS: the object store over a directory of the local filesystem.
//
// Every object is a regular file at root/key. Each operation walks the key's
// components from the root without following symbolic links, so a link on a
// key's path fails the operation and nothing outside the root is read or
// written. Writes go to a temporary file in
// .orbelkv-internal/tmp and reach their key by one rename (or, for
// create-if-absent, one hard link), so an object is always absent, the whole
// old content or the whole new content. Writes of one key serialise through a
// per-key advisory lock file in .orbelkv-internal/locks, across processes too;
// keys that differ only in case or Unicode normalisation share a lock.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "base/file.h"
#include "orbelkv/objstore/contract/contract.h"
#include "orbelkv/objstore/object_store.h"

namespace orbelkv::objstore {

class FS final : public ObjectStore,
                 public RangeGetter,
                 public Sizer,
                 public contract::ConditionalObjectStore {
 public:
  // Creates root durably, then .orbelkv-internal/locks and /tmp below it.
  static base::Result<std::unique_ptr<FS>> NewFS(std::string root);

  const std::string& root() const { return root_; }

  base::Error Delete(const base::Context& ctx, std::string_view key) override;
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override;
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx,
                                                      std::string_view key) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx,
                                              std::string_view prefix) override;
  // Stores every byte r yields; size plays no part.
  base::Error Put(const base::Context& ctx, std::string_view key, base::Reader* r,
                  int64_t size) override;

  // A negative offset or a length below 1 is refused with an error.
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx,
                                                           std::string_view key, int64_t off,
                                                           int64_t n) override;
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override;
  base::Result<base::WallTime> ModTime(const base::Context& ctx, std::string_view key);

  base::Result<ObjectMetadata> CompareAndSwap(const base::Context& ctx, std::string_view key,
                                              std::string_view expected, base::Reader* r,
                                              int64_t size) override;
  base::Result<ObjectMetadata> Create(const base::Context& ctx, std::string_view key, base::Reader* r,
                                      int64_t size) override;
  base::Result<ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) override;

  // The lock file of a key: .orbelkv-internal/locks/<hex sha256 of the folded key>.lock.
  std::string lockPath(std::string_view key) const;

 private:
  explicit FS(std::string root) : root_(std::move(root)) {}

  using Unlock = std::function<base::Error()>;
  base::Result<Unlock> lockObject(const base::Context& ctx, std::string_view key);
  enum class Mode { kCreate, kSwap };
  base::Result<ObjectMetadata> conditionalWrite(const base::Context& ctx, std::string_view key,
                                                Mode mode, std::string_view expected, base::Reader* r,
                                                int64_t size);
  std::string pathOf(std::string_view key) const;

  // The directory that holds key's object, opened component by component
  // below the root without following links (made, with create), the
  // object's name in it and its full path for messages.
  struct keyDir {
    base::File dir;
    std::string name;
    std::string path;
  };
  base::Result<keyDir> openKeyDir(std::string_view key, bool create) const;
  base::Result<keyDir> openKeyDirBelow(const base::File& root, std::string_view key, bool create) const;
  // .orbelkv-internal/<which>, made when missing; key names the operation's
  // key in a link error.
  base::Result<base::File> openInternalDir(std::string_view which, std::string_view key) const;
  // The object opened read-only, and its file information; a link anywhere
  // on the key's path fails.
  base::Result<base::File> openObject(std::string_view key) const;
  base::Result<struct stat> statObject(std::string_view key) const;
  // Fails when a link stands at the object's name.
  static base::Error refuseLinkAt(const keyDir& kd, std::string_view key);

  std::string root_;
};

}  // namespace orbelkv::objstore
