/*
 * Checks the options for opening a published segment before any data is read, and sorts the errors
 * of a failed remote open. The checks are independent functions that return an empty error on
 * success and otherwise wrap a sentinel callers can test for, except for missing arguments and
 * system errors. claimLocalPath is the one that touches the disk: it creates the parent directory
 * of the local path.
 */
#include "internal/segment/open_published.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "internal/segment/block_cache.h"
#include "internal/segment/errors.h"
#include "orbelkv/db.h"
#include "orbelkv/errors.h"
#include "orbelkv/object_store.h"

namespace quorvantis::segment {

namespace {

bool isStorageMode(std::string_view m) { return m == kHydrateFull || m == kRemoteBlocks; }

// Upper-case digits are refused, so one digest has one accepted spelling.
bool isLowerHexSHA256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The result is a view into the argument and lives no longer than its text. "/a/b/" gives "a/b",
// and "//" gives an empty view, which checkOpenTarget rejects.
std::string_view trimCheckpointPrefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

// Any value other than the remote mode is labelled "hydrate_full", an unknown one included, so the
// mode has to be checked beforehand.
std::string_view storageModeLabel(std::string_view mode) {
  return mode == kRemoteBlocks ? "remote_blocks" : "hydrate_full";
}

base::Error checkStorageMode(const OpenSegmentOptions& opts) {
  if (!isStorageMode(opts.Mode)) return base::Errorf("%w: %q", ErrInvalidStorageMode, opts.Mode);
  return {};
}

base::Error checkRequestedMode(const OpenSegmentOptions& opts) {
  if (opts.RequestedMode.empty()) return {};
  if (opts.RequestedMode == "AUTO") return base::Errorf("%w: AUTO is not supported", ErrInvalidStorageMode);
  // Comes before the comparison with Mode, so that an unknown value is reported as invalid and not
  // as a mismatch.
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
    // True when exactly one of the two is given; having neither is valid and means no persistent
    // cache.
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
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as an existing path.
  if (::lstat(localPath.c_str(), &st) == 0) return base::Errorf("%w: %s", ErrLocalPathInUse, localPath);
  // Only a missing path lets the open go on; a failure such as denied permission leaves it unknown
  // whether something is there.
  if (errno != ENOENT) {
    return base::Errorf("segment: inspect local path: %w", base::NewSysError("lstat", localPath, errno));
  }
  // Creates the parent alone; localPath itself stays absent for the open to create.
  return orbelkv::mkdirAll(base::path::Dir(localPath));
}

base::Error checkRemoteCapabilities(orbelkv::ObjectStore& store) {
  if (dynamic_cast<orbelkv::RangeGetter*>(&store) == nullptr) {
    return base::Errorf("%w: RangeGetter", ErrObjectStoreLacksRange);
  }
  if (dynamic_cast<orbelkv::Sizer*>(&store) == nullptr) return base::Errorf("%w: Sizer", ErrObjectStoreLacksRange);
  return {};
}

base::Error remoteOpenFailure(std::string_view stage, const base::Error& err) {
  // These say nothing about the checkpoint's content, so they pass through without the corruption
  // sentinel.
  if (base::Is(err, orbelkv::ErrNotFound) || base::Is(err, base::ErrNotExist) || base::Is(err, base::ErrCanceled) ||
      base::Is(err, base::ErrDeadlineExceeded)) {
    return base::Errorf("segment: %s: %w", stage, err);
  }
  // Both errors are wrapped, so base::Is finds the sentinel as well as the cause.
  return base::Errorf("%w: %s: %w", ErrInvalidCheckpoint, stage, err);
}

}  // namespace quorvantis::segment
