// How a write-ahead log reaches the disk: the store's option (Options::Sync,
// Options::UnifiedSync) and the log's own mode are this one type, so the
// engine hands the option to the log as it is.
#pragma once

#include <cstdint>

namespace orbelkv {

// What a successful commit guarantees.
enum SyncMode : uint8_t {
  // Handed to the operating system (or the log's write buffer); synced only
  // by an explicit sync (SyncWAL) and at close.
  SyncNone = 0,
  // Written and synced before the commit returns; never buffered.
  SyncFull = 1,
  // Written (or buffered); a background task syncs the log once per sync
  // interval when something was written since the last sync. A commit
  // returns before it is synced, so a crash of the machine (not of the
  // process) can lose the commits of the last interval, or more: the
  // interval is the task's cadence, not a bound, and a sync that waits for
  // a slow disk or a loaded machine widens it. Sync a commit that must
  // survive (SyncWAL), or use SyncFull.
  SyncInterval = 2,
};

}  // namespace orbelkv
