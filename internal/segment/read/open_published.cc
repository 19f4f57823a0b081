/*
 * Opens a published segment by first running checks that read nothing from the checkpoint, then
 * taking one of two routes. The hydrating route restores into a temporary sibling, validates there
 * and renames into place; the remote route opens the checkpoint directly and validates afterwards.
 * OpenSegment fixes the order: mode and identity first, then the remaining options, then the claim
 * on LocalPath. Since the claim has shown LocalPath to be absent, the routes may delete it when
 * they fail later. Both end in newReaderWithIdentity, which receives the open store, the metadata
 * and the identity.
 */
#include "internal/segment/read/open_published.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/path.h"
#include "internal/segment/read/block_cache.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/hash.h"
#include "internal/segment/errors.h"
#include "internal/segment/read/open_metrics.h"
#include "internal/segment/unique_dir.h"
#include "internal/segment/validate.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/db.h"
#include "orbelkv/errors.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/remote.h"

namespace quorvantis::segment {

namespace {

bool isStorageMode(std::string_view m) { return m == kHydrateFull || m == kRemoteBlocks; }

// Checks the shape only: 32 bytes at two digits each. Whether the value is this segment's digest
// is decided in openRemote, where the comparison is textual and so depends on the lower case
// required here.
bool isLowerHexSHA256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The result is a view into the caller's string, which must outlive it. "//" is used up by the
// first loop and comes out empty, which checkOpenTarget then refuses.
std::string_view trimCheckpointPrefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

// Any value other than "REMOTE_BLOCKS" gets the hydrate label, so callers must have checked the
// mode first, as OpenSegment does.
std::string_view storageModeLabel(std::string_view mode) {
  return mode == kRemoteBlocks ? "remote_blocks" : "hydrate_full";
}

base::Error checkStorageMode(const OpenSegmentOptions& opts) {
  if (!isStorageMode(opts.Mode)) return base::Errorf("%w: %q", ErrInvalidStorageMode, opts.Mode);
  return {};
}

base::Error checkRequestedMode(const OpenSegmentOptions& opts) {
  if (opts.RequestedMode.empty()) return {};
  // "AUTO" would also fail the next check; testing it first gives it its own message.
  if (opts.RequestedMode == "AUTO") return base::Errorf("%w: AUTO is not supported", ErrInvalidStorageMode);
  if (!isStorageMode(opts.RequestedMode)) {
    return base::Errorf("%w: requested %q", ErrInvalidStorageMode, opts.RequestedMode);
  }
  if (opts.RequestedMode != opts.Mode) {
    return base::Errorf("%w: configured=%s requested=%s", ErrStorageModeMismatch, opts.Mode, opts.RequestedMode);
  }
  return {};
}

base::Error validatePersistentBlockOptions(const OpenSegmentOptions& opts) {
  const bool hasCache = !nilBlockCache(opts.BlockCache);
  const bool hasNamespace = !opts.BlockNamespace.empty();
  if (opts.Mode == kRemoteBlocks) {
    // True when exactly one of the two is given.
    if (hasCache != hasNamespace) {
      return base::Errorf("%w: cache and namespace must be configured together", ErrInvalidPersistentBlockNamespace);
    }
    if (hasNamespace && !isLowerHexSHA256(opts.BlockNamespace)) {
      return base::Errorf("%w: namespace must be lowercase SHA-256", ErrInvalidPersistentBlockNamespace);
    }
    return {};
  }
  if (hasCache || hasNamespace) {
    return base::Errorf("%w: persistent blocks are remote-only", ErrInvalidPersistentBlockNamespace);
  }
  return {};
}

base::Error checkOpenTarget(const OpenSegmentOptions& opts) {
  if (opts.LocalPath.empty() || opts.Store == nullptr || trimCheckpointPrefix(opts.CheckpointPrefix).empty()) {
    return base::NewError("segment: local path, object store, and key prefix are required");
  }
  return {};
}

base::Error claimLocalPath(const std::string& localPath) {
  // lstat does not follow links, so a dangling symbolic link counts as existing, where stat would
  // report ENOENT and let it through.
  struct stat st;
  if (::lstat(localPath.c_str(), &st) == 0) return base::Errorf("%w: %s", ErrLocalPathInUse, localPath);
  // Only ENOENT means the path is free. Below a regular file, for instance, lstat fails with
  // ENOTDIR, which is reported rather than taken as absence.
  if (errno != ENOENT) {
    return base::Errorf("segment: inspect local path: %w", base::NewSysError("lstat", localPath, errno));
  }
  return base::MkdirAll(base::path::Dir(localPath));
}

// The capabilities are separate interfaces, found by casting the store's dynamic type; the first
// one lacking is named in the error.
base::Error checkRemoteCapabilities(orbelkv::ObjectStore& store) {
  if (dynamic_cast<orbelkv::RangeGetter*>(&store) == nullptr) {
    return base::Errorf("%w: RangeGetter", ErrObjectStoreLacksRange);
  }
  if (dynamic_cast<orbelkv::Sizer*>(&store) == nullptr) return base::Errorf("%w: Sizer", ErrObjectStoreLacksRange);
  return {};
}

base::Error remoteOpenFailure(std::string_view stage, const base::Error& err) {
  // These causes say nothing about the checkpoint's contents, so they must not carry
  // ErrInvalidCheckpoint.
  if (base::Is(err, orbelkv::ErrNotFound) || base::Is(err, base::ErrNotExist) || base::Is(err, base::ErrCanceled) ||
      base::Is(err, base::ErrDeadlineExceeded)) {
    return base::Errorf("segment: %s: %w", stage, err);
  }
  return base::Errorf("%w: %s: %w", ErrInvalidCheckpoint, stage, err);
}

namespace {

// Moves from onto to only while to does not exist: a directory that
// appeared at to meanwhile, even an empty one, is left untouched.
base::Error renameNoReplace(const std::string& from, const std::string& to) {
  // The kernel tests and moves in one step. A plain rename would replace an empty directory, and a
  // separate test beforehand would leave a gap in which one could appear.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, since later calls may overwrite errno.
  const int e = errno;
  if (e == EEXIST) return base::Errorf("%w: %s", ErrLocalPathInUse, to);
  return base::NewSysError("rename", from + " " + to, e);
}

base::Result<std::unique_ptr<Reader>> openHydrated(const base::Context& ctx, const OpenSegmentOptions& opts) {
  const std::string parent = base::path::Dir(opts.LocalPath);
  // A sibling of LocalPath, so the rename normally stays within one filesystem. For "/data/seg"
  // the parent is "/data" and the name starts with ".seg.partial-".
  ASSIGN_OR_RETURN(std::string tmp,
                   makeUniqueDir(parent, "." + base::path::Base(opts.LocalPath) + ".partial-", 0755));
  // Until the rename, every way out removes the temporary directory.
  struct tmpGuard {
    std::string path;
    ~tmpGuard() {
      if (!path.empty()) (void)base::RemoveAll(path);
    }
  } guard{tmp};

  const base::MonoTime restoreStart = base::SystemClock().Monotonic();
  base::Error restored =
      orbelkv::RestoreFromObjectStore(ctx, *opts.Store, trimCheckpointPrefix(opts.CheckpointPrefix), tmp);
  // Recorded before the error is examined, so failed restores are measured too.
  recordRestoreDuration(opts.Metrics, base::SystemClock().Monotonic() - restoreStart, restored);
  if (restored) return base::Err(base::Errorf("%w: restore: %w", ErrInvalidCheckpoint, restored));

  codec::SegmentMetadata metadata;
  {
    auto db = orbelkv::Open(storage::ReadOnlySegmentOptions(tmp));
    if (!db) return base::Err(base::Errorf("%w: open hydrated data: %w", ErrInvalidCheckpoint, db.error()));
    auto loaded = loadSegmentMetadata(ctx, **db);
    // Closed before loaded is examined, so both outcomes release the store, and before the rename,
    // so the directory is not moved while open. A load error takes precedence over a close error.
    base::Error closed = (*db)->Close();
    if (!loaded) return base::Err(base::Errorf("%w: validate hydrated data: %w", ErrInvalidCheckpoint, loaded.error()));
    RETURN_IF_ERROR(closed);
    metadata = std::move(loaded->Metadata);
  }
  // Checked while the data is still in the temporary directory, so a segment with the wrong
  // identity never appears at LocalPath.
  RETURN_IF_ERROR(opts.Identity.validateMetadata(metadata));
  RETURN_IF_ERROR(renameNoReplace(tmp, opts.LocalPath));
  // Disarms the guard. The data now lies at LocalPath, and the failure branches below remove it
  // themselves.
  guard.path.clear();

  auto db = orbelkv::Open(storage::ReadOnlySegmentOptions(opts.LocalPath));
  if (!db) {
    (void)base::RemoveAll(opts.LocalPath);
    return base::Err(db.error());
  }
  auto reader = newReaderWithIdentity(*db, std::string(kHydrateFull), std::move(metadata), opts.Identity);
  if (!reader) {
    (void)(*db)->Close();
    (void)base::RemoveAll(opts.LocalPath);
  }
  return reader;
}

base::Result<std::unique_ptr<Reader>> openRemote(const base::Context& ctx, const OpenSegmentOptions& opts) {
  orbelkv::Options so = storage::ReadOnlySegmentOptions(opts.LocalPath);
  // The store needs its cache at open time, but the namespace can be proven only from metadata
  // read through that store. The wrapper bridges this: until enabled it forwards nothing to the
  // caller's cache.
  std::shared_ptr<namespaceVerifiedBlockCache> cache;
  if (!nilBlockCache(opts.BlockCache)) {
    cache = std::make_shared<namespaceVerifiedBlockCache>(opts.BlockCache);
    so.PersistentBlockCache = cache;
    so.BlockCacheNamespace = opts.BlockNamespace;
  }
  auto db = orbelkv::OpenRemoteCheckpoint(ctx, opts.Store, trimCheckpointPrefix(opts.CheckpointPrefix), so);
  if (!db) {
    (void)base::RemoveAll(opts.LocalPath);
    return base::Err(remoteOpenFailure("open remote metadata", db.error()));
  }
  // For failures once the store is open: close it first, then remove its local directory.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Reader>> {
    (void)(*db)->Close();
    (void)base::RemoveAll(opts.LocalPath);
    return base::Err(std::move(err));
  };
  auto loaded = loadSegmentMetadata(ctx, **db);
  if (!loaded) return fail(remoteOpenFailure("validate remote data", loaded.error()));
  if (base::Error err = opts.Identity.validateMetadata(loaded->Metadata)) return fail(err);
  if (cache) {
    const auto& digest = loaded->Metadata.MetadataDigest;
    // Blocks cached under another segment's digest must not be served for this one, so the cache
    // stays off until the digests agree.
    if (base::HexEncode(std::span<const uint8_t>(digest.data(), digest.size())) != opts.BlockNamespace) {
      return fail(base::Errorf("%w: namespace does not match opened segment metadata",
                               ErrInvalidPersistentBlockNamespace));
    }
    cache->enable();
  }
  auto reader = newReaderWithIdentity(*db, std::string(kRemoteBlocks), std::move(loaded->Metadata), opts.Identity);
  if (!reader) return fail(reader.error());
  return reader;
}

}  // namespace

base::Result<std::unique_ptr<Reader>> OpenSegment(const base::Context& ctx, OpenSegmentOptions opts) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(checkStorageMode(opts));
  RETURN_IF_ERROR(opts.Identity.validateOpen(trimCheckpointPrefix(opts.CheckpointPrefix)));

  const base::MonoTime start = base::SystemClock().Monotonic();
  // Every result from here on passes through finish and is timed from start, refused options
  // included. The returns above it record nothing, so an unknown mode never reaches the metric
  // labels.
  auto finish = [&](base::Result<std::unique_ptr<Reader>> r) {
    recordOpenDuration(opts.Metrics, opts.Mode, base::SystemClock().Monotonic() - start,
                       r ? base::Error() : r.error());
    return r;
  };
  using R = base::Result<std::unique_ptr<Reader>>;
  if (base::Error err = checkRequestedMode(opts)) return finish(R(base::Err(err)));
  if (base::Error err = validatePersistentBlockOptions(opts)) return finish(R(base::Err(err)));
  if (base::Error err = checkOpenTarget(opts)) return finish(R(base::Err(err)));
  // Comes after the pure option checks because it touches the disk: it may create parent
  // directories, which a later failure leaves behind.
  if (base::Error err = claimLocalPath(opts.LocalPath)) return finish(R(base::Err(err)));
  if (opts.Mode == kHydrateFull) return finish(openHydrated(ctx, opts));
  if (base::Error err = checkRemoteCapabilities(*opts.Store)) return finish(R(base::Err(err)));
  return finish(openRemote(ctx, opts));
}

}  // namespace quorvantis::segment
