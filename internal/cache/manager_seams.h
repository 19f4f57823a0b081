// The manager's state as the cache's tests and benchmarks reach it; the
// manager names this class its friend. Nothing else uses it.
#pragma once

#include "internal/cache/manager.h"

namespace quorvantis::cache::testing {

// The accessors are static and return references or raw pointers into the manager passed in, so a
// result must not outlive that manager.
class managerSeams {
 public:
  static constexpr size_t kKeptQuarantinedBlocks = Manager::kKeptQuarantinedBlocks;

  // The annotation tells thread safety analysis that a lock taken on this result is a lock on the
  // manager's own mu.
  static base::Mutex& mu(Manager& m) RETURN_CAPABILITY(m.mu) { return m.mu; }
  static const std::string& root(Manager& m) { return m.root; }
  static const std::string& fullRoot(Manager& m) { return m.fullRoot; }
  static const std::string& quarantineRoot(Manager& m) { return m.quarantineRoot; }
  static const std::string& recoveryRoot(Manager& m) { return m.recoveryRoot; }
  static const std::string& blockContentRoot(Manager& m) { return m.blockContentRoot; }
  static const std::string& blockRefRoot(Manager& m) { return m.blockRefRoot; }
  static const std::string& blockQuarantineRoot(Manager& m) { return m.blockQuarantineRoot; }
  static const std::string& blockRecoveryRoot(Manager& m) { return m.blockRecoveryRoot; }
  // Unlike the paths above, this is mutable: a write changes the live manager directly and skips
  // the checks made by OpenManager.
  static ManagerOptions& options(Manager& m) { return m.options; }
  // The manager keeps ownership, so callers must not delete the pointer.
  static cacheCounters* metrics(Manager& m) { return m.metrics.get(); }
  // A mutable reference lets a test assign or clear the callable. Its string_view argument owns no
  // text, so a callable that keeps the point must copy it.
  static std::function<void(std::string_view point)>& testPoint(Manager& m) { return m.testPoint; }
  static blockWriterState* blockWriter(Manager& m) { return m.blockWriter.get(); }

  // Guarded by mu: hold it (through mu above) while using these.
  static auto& entries(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.entries; }
  // The annotation on these accessors switches the lock check off inside them, so the compiler
  // won't report a caller that forgot mu. The returned reference outlives the call, so the lock
  // has to cover each later use too.
  static auto& inflight(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.inflight; }
  static auto& order(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.order; }
  static auto& orderIndex(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.orderIndex; }
  static auto& partials(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.partials; }
  static auto& quarantine(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.quarantine; }
  static auto& accessClock(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.accessClock; }
  static auto& scrubCursor(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.scrubCursor; }
  static auto& accessDisabled(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.accessDisabled; }
  // To change a field through one of these, bind the result with auto&; plain auto makes a copy
  // and leaves the manager as it was.
  static auto& blockContents(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.blockContents; }
  static auto& blockRefs(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.blockRefs; }
  static auto& blockStoredBytes(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.blockStoredBytes; }
  static auto& blockRefOrder(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.blockRefOrder; }
  static auto& blockIdleContents(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.blockIdleContents; }
  static auto& blockPendingQuarantines(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.blockPendingQuarantines; }
  static auto& blockAccessClock(Manager& m) NO_THREAD_SAFETY_ANALYSIS { return m.blockAccessClock; }
};

}  // namespace quorvantis::cache::testing
