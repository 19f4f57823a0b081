// The shared hydration of one digest (package-internal).
#pragma once

#include <memory>

#include "base/context.h"
#include "base/event.h"
#include "internal/cache/manager.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::cache {

// One hydration shared by every acquisition of a digest. Fields other than
// done, ctx, cancel, supplied and store are guarded by the manager's mu.
struct fullFlight {
  base::Event done;  // set once the result is recorded
  base::Context ctx;
  base::CancelFunc cancel;
  int waiters = 0;
  bool complete = false;
  std::shared_ptr<const v1::SegmentCommit> supplied;
  std::shared_ptr<orbelkv::ObjectStore> store;
  std::shared_ptr<fullEntry> entry;
  std::unique_ptr<FullHandle> handle;  // holds one pin until the last waiter has its own
  base::Error err;
  // What the flight read from the object store and from the disk cache;
  // every waiter's handle reports them.
  int64_t objectBytes = 0;
  int64_t cacheBytes = 0;
};

// A caller's part in a flight: the flight it joined or started, or, with
// retry, that a flight of the same commit reads another store.
struct joinResult {
  std::shared_ptr<fullFlight> flight;
  bool retry = false;
};

}  // namespace quorvantis::cache
