// Consuming a checkpoint written by CheckpointToObjectStore(WithReceipts).
//
// OpenRemoteCheckpoint opens the checkpoint as a read-only store without
// copying its tables: only the MANIFEST is fetched into a local directory,
// rewritten so that every table lies on a reserved shared tier whose Root is
// the key prefix, and each block or blob value is then read on demand by one
// ranged request (through Options::PersistentBlockCache first, when set).
// RestoreFromObjectStore downloads the whole checkpoint into a local
// directory, which then opens as an ordinary store.
//
// Neither compares anything with receipts: their callers verify (table
// blocks carry their own checksums). Family names from a downloaded MANIFEST
// become local directories, so every name is checked as a single safe path
// component before any directory is made or any file downloaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "orbelkv/db.h"

namespace orbelkv {

class ObjectStore;

// The tier that OpenRemoteCheckpoint adds; no caller may declare it.
inline constexpr std::string_view kRemoteCheckpointTier = "__orbelkv_remote_checkpoint__";

// Opens the checkpoint under prefix (leading and trailing "/" trimmed) as a
// read-only store in opts.Path, which must hold no MANIFEST. opts.ReadOnly
// is required; every other option applies unchanged. On failure the local
// directory keeps no MANIFEST, so the open can be retried there.
base::Result<std::unique_ptr<DB>> OpenRemoteCheckpoint(const base::Context& ctx, std::shared_ptr<ObjectStore> store,
                                                       std::string_view prefix, const Options& opts);

// Downloads the checkpoint under prefix (used verbatim) into dir: MANIFEST
// first, then per family its tables and blob files. Stops at the first
// failure (a done context included) and removes nothing. dir must not hold
// a MANIFEST already: restoring over a store would leave its logs to be
// replayed into the restored one.
base::Error RestoreFromObjectStore(const base::Context& ctx, ObjectStore& store, std::string_view prefix,
                                   const std::string& dir);

}  // namespace orbelkv
