// Opening published segments from their store checkpoint in the object
// store, in one of two storage modes:
//   "HYDRATE_FULL": the checkpoint is restored into a fresh sibling
//     directory, its metadata validated, the directory moved into place
//     (never over an existing one) and opened read-only;
//   "REMOTE_BLOCKS": the checkpoint is opened where it lies (only its
//     MANIFEST is local; blocks are ranged reads), validated, and the
//     persistent block cache is switched on only once the segment has proven
//     that the cache namespace is its own metadata digest.
// Published opens validate the metadata only; the full walk is
// OpenLocalSegment's. This file also holds the checks that run before
// anything is read and the classification of a failed remote open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/segment/identity.h"
#include "internal/segment/read/reader.h"
#include "orbelkv/blockcache/blockcache.h"

namespace orbelkv {
class ObjectStore;
}  // namespace orbelkv

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::segment {

struct OpenSegmentOptions {
  // "HYDRATE_FULL" or "REMOTE_BLOCKS"; required.
  StorageMode Mode;
  // The mode a request asked for; empty means as configured, else it must
  // equal Mode ("AUTO" is refused here).
  StorageMode RequestedMode;
  // Must not exist yet: becomes the hydrated store directory, or the remote
  // store's local directory. Stays the caller's to remove.
  std::string LocalPath;
  // Holds the checkpoint; outlives the reader.
  std::shared_ptr<orbelkv::ObjectStore> Store;
  // The checkpoint's key prefix; surrounding "/" are ignored.
  std::string CheckpointPrefix;
  // Optional; receives open and restore durations (open_metrics.h). The
  // process's registry outlives every open.
  const metrics::Registry* Metrics = nullptr;
  // Optional persistent block cache, "REMOTE_BLOCKS" only, given exactly
  // when BlockNamespace is: 64 lower-case hex digits, the hex of the
  // segment's metadata digest.
  std::shared_ptr<orbelkv::blockcache::Cache> BlockCache;
  std::string BlockNamespace;
  // The commit binding; the zero value means none.
  AuthoritativeSegmentIdentity Identity;
};

// Opens the published segment described by opts. The reader owns its store
// and carries opts.Identity; LocalPath stays the caller's to remove. A
// failed open leaves neither LocalPath nor a temporary directory behind
// (only the parent directory it may have created).
base::Result<std::unique_ptr<Reader>> OpenSegment(const base::Context& ctx, OpenSegmentOptions opts);

// Mode is one of the two storage modes, else "%w: %q" (ErrInvalidStorageMode).
base::Error checkStorageMode(const OpenSegmentOptions& opts);

// RequestedMode is empty or equal to Mode: "AUTO" and unknown values wrap
// ErrInvalidStorageMode, the other mode ErrStorageModeMismatch.
base::Error checkRequestedMode(const OpenSegmentOptions& opts);

// Cache and namespace together, the namespace lower-case SHA-256 hex, and
// neither in "HYDRATE_FULL"; failures wrap ErrInvalidPersistentBlockNamespace.
base::Error validatePersistentBlockOptions(const OpenSegmentOptions& opts);

// LocalPath, Store and a non-empty prefix are given.
base::Error checkOpenTarget(const OpenSegmentOptions& opts);

// LocalPath must not exist (not even as an empty directory or a dangling
// symbolic link: ErrLocalPathInUse); its parent is created with its
// missing ancestors.
base::Error claimLocalPath(const std::string& localPath);

// A remote open reads by ranges and needs object sizes.
base::Error checkRemoteCapabilities(orbelkv::ObjectStore& store);

// A remote open or its validation failed at stage: an absent checkpoint or
// an ended context is reported as "segment: <stage>: %w"; anything else
// blames the checkpoint, "%w: <stage>: %w" with ErrInvalidCheckpoint.
base::Error remoteOpenFailure(std::string_view stage, const base::Error& err);

// The prefix without its surrounding "/".
std::string_view trimCheckpointPrefix(std::string_view prefix);

// The metric label of a storage mode: "hydrate_full" or "remote_blocks".
std::string_view storageModeLabel(std::string_view mode);

}  // namespace quorvantis::segment
