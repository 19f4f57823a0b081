// Opening published segments from their store checkpoint in the object
// store: the options and the checks that run before anything is read, the
// namespace-verified block cache (block_cache.h), and the classification of
// a failed remote open.
//
// The opens themselves ("HYDRATE_FULL": restore into a fresh directory,
// validate the metadata, move into place, open; "REMOTE_BLOCKS": open the
// checkpoint where it lies, validate, prove the cache namespace, enable the
// cache) need the store's restore and remote open from an object store,
// and join these checks once the store offers them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/segment/identity.h"
#include "internal/segment/reader.h"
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
