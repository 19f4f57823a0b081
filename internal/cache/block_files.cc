// Block files: written once and made durable, recognised when already
// present, read back with a hard size bound and (content) verified against
// their name.
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/cache/block_ref.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"

namespace quorvantis::cache {

namespace {

// Reads at most limit+1 bytes of f.
base::Result<std::string> readAtMost(base::File& f, int64_t limit) {
  std::string out(static_cast<size_t>(limit) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ASSIGN_OR_RETURN(size_t n, f.Read(std::span<char>(out.data() + got, out.size() - got)));
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

// (matches, error) of an existing file against data.
std::pair<bool, base::Error> blockFileMatches(const base::File& shard, const std::string& name, std::string_view data) {
  auto f = openReadNoFollow(shard, name, false);
  if (!f) {
    if (base::Is(f.error(), base::ErrNotExist)) return {false, {}};
    return {false, f.error()};
  }
  auto st = f->Stat();
  if (!st || !S_ISREG(st->st_mode) || st->st_size != static_cast<off_t>(data.size())) {
    (void)f->Close();
    return {false, ErrCorruptFullSegment};
  }
  auto bytes = readAtMost(*f, static_cast<int64_t>(data.size()));
  base::Error closeErr = f->Close();
  if (!bytes || closeErr) return {false, base::Join(base::internal::ToError(bytes), closeErr)};
  if (*bytes != data) return {false, ErrCorruptFullSegment};
  return {true, {}};
}

}  // namespace

std::string Manager::blockContentFinalPath(const Digest& digest) const {
  const std::string hex = digestHex(digest);
  return base::path::Join(base::path::Join(blockContentRoot, hex.substr(0, 2)), hex);
}

std::string Manager::blockRefFinalPath(const Digest& digest) const {
  const std::string hex = digestHex(digest);
  return base::path::Join(base::path::Join(blockRefRoot, hex.substr(0, 2)), hex);
}

base::Error Manager::syncBlockParent(const std::string& tierDir, const base::File& shard) const {
  (void)tierDir;
  if (::fsync(shard.fd()) != 0) return base::NewSysError("fsync", shard.path(), errno);
  return {};
}

base::Error Manager::writeBlockFile(const std::string& tierDir, std::string_view data, const Digest& digest) {
  RETURN_IF_ERROR(validateOwnedDirectories({&tierDir}));
  const std::string name = digestHex(digest);
  const std::string shardPath = base::path::Join(tierDir, name.substr(0, 2));
  const std::string finalPath = base::path::Join(shardPath, name);
  ASSIGN_OR_RETURN(std::string shardRel, relativePath(shardPath));
  RETURN_IF_ERROR(makeDirectoriesNoFollow(rootDir, shardRel, 0700));
  ASSIGN_OR_RETURN(base::File shard, openReadNoFollow(rootDir, shardRel, true));

  auto [matches, matchErr] = blockFileMatches(shard, name, data);
  RETURN_IF_ERROR(matchErr);
  if (matches) {
    // Already in place: make sure its name is durable; nothing is rewritten.
    base::Error syncErr = syncBlockParent(tierDir, shard);
    std::lock_guard<std::mutex> l(mu);
    if (syncErr) {
      partials[finalPath] = static_cast<int64_t>(data.size());
    } else {
      partials.erase(finalPath);
    }
    return syncErr;
  }

  ASSIGN_OR_RETURN(std::string suffix, randomHex(16));
  const std::string tempName = "." + name + ".partial." + suffix;
  const std::string tempPath = base::path::Join(shardPath, tempName);
  ASSIGN_OR_RETURN(base::File f, createWriteNoFollow(shard, tempName, 0600));
  {
    std::lock_guard<std::mutex> l(mu);
    partials[tempPath] = 0;
  }
  bool renamed = false, installed = false;
  base::Error err = [&]() -> base::Error {
    base::Error writeErr = f.WriteAll(data);
    {
      std::lock_guard<std::mutex> l(mu);
      partials[tempPath] = static_cast<int64_t>(data.size());
    }
    base::Error syncErr = writeErr ? base::Error() : f.Sync();
    base::Error closeErr = f.Close();
    RETURN_IF_ERROR(base::Join(writeErr, syncErr, closeErr));
    if (testPoint) testPoint("block-written");
    RETURN_IF_ERROR(configuredRootMatches());
    RETURN_IF_ERROR(renameNoFollow(shard, tempName, name));
    renamed = true;
    RETURN_IF_ERROR(syncBlockParent(tierDir, shard));
    installed = true;
    return {};
  }();
  if (err && !renamed) {
    (void)f.Close();
    (void)removeAllNoFollow(shard, tempName);
    (void)shard.Sync();
  }
  {
    std::lock_guard<std::mutex> l(mu);
    partials.erase(tempPath);
    if (renamed && !installed) partials[finalPath] = static_cast<int64_t>(data.size());
    if (installed) partials.erase(finalPath);
  }
  if (installed && metrics && !data.empty()) metrics->blockAdmittedBytes.Add(static_cast<double>(data.size()));
  return err;
}

base::Result<std::string> Manager::readBlockFileAtMost(const std::string& path, int64_t limit) const {
  RETURN_IF_ERROR(configuredRootMatches());
  ASSIGN_OR_RETURN(std::string rel, relativePath(path));
  ASSIGN_OR_RETURN(base::File f, openReadNoFollow(rootDir, rel, false));
  auto st = f.Stat();
  if (!st || !S_ISREG(st->st_mode) || st->st_size == 0 || st->st_size > limit) {
    (void)f.Close();
    return base::Err(ErrCorruptFullSegment);
  }
  auto bytes = readAtMost(f, limit);
  base::Error closeErr = f.Close();
  if (!bytes || closeErr || bytes->empty() || static_cast<int64_t>(bytes->size()) > limit) {
    return base::Err(base::Join(base::internal::ToError(bytes), closeErr, ErrCorruptFullSegment));
  }
  return std::move(*bytes);
}

base::Result<std::string> Manager::readBoundedBlockFile(const std::string& path, int64_t size) const {
  ASSIGN_OR_RETURN(std::string bytes, readBlockFileAtMost(path, size));
  if (static_cast<int64_t>(bytes.size()) != size) return base::Err(ErrCorruptFullSegment);
  return bytes;
}

base::Result<std::string> Manager::readVerifiedBlockContent(const base::Context& ctx, int64_t size,
                                                            const Digest& digest) const {
  if (size <= 0 || size > kMaxBlockBytes) return base::Err(ErrCorruptFullSegment);
  RETURN_IF_ERROR(ctx.Err());
  ASSIGN_OR_RETURN(std::string bytes, readBoundedBlockFile(blockContentFinalPath(digest), size));
  if (base::Sha256Digest(bytes) != digest) return base::Err(ErrCorruptFullSegment);
  return bytes;
}

}  // namespace quorvantis::cache
