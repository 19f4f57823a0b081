// The fail-stop latch. The first durability failure of a database (a log
// that cannot be written or synced, a manifest that cannot be saved, a flush
// that cannot finish) trips it for good: every later write is refused with
// an error wrapping ErrPoisoned, so the database never acknowledges a write it
// may not have kept. Reads do not consult it. Only closing and reopening the
// database clears the state.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orbelkv {

class Poison {
 public:
  using Callback = std::function<void()>;

  Poison() = default;
  // Joins every callback task still running.
  ~Poison();
  Poison(const Poison&) = delete;
  Poison& operator=(const Poison&) = delete;

  // Replaces the trip callback; when the latch has already tripped, starts
  // the new callback at once. An empty callback clears it.
  void OnTrip(Callback cb);

  // Trips the latch with err (an empty err does nothing). Only the first
  // call wins; its error becomes the reason and the callback, if any, starts
  // on a task of its own, so Set may be called with any lock held.
  void Set(base::Error err);

  // Success while untripped; afterwards "%w: %v" of ErrPoisoned and the
  // reason. Only ErrPoisoned matches it: the reason is carried as text.
  base::Error Check() const;

  // Whether the latch tripped, and its reason (empty while untripped).
  std::pair<bool, base::Error> Poisoned() const;

  // Waits for every callback task started so far. The owner calls it before
  // tearing down what the callback touches. A callback whose thread could
  // not be started runs here, on the caller's thread.
  void Join();

  // Runs, on the caller's thread, the callbacks whose threads could not be
  // started. The owner calls it periodically without holding any lock a
  // callback takes. Cheap when there are none.
  void RunDeferred();

 private:
  void startLocked(Callback cb);

  std::atomic<bool> tripped_{false};  // never cleared
  mutable std::mutex mu_;             // leaf lock; never held while a callback runs
  base::Error reason_;                // guarded by mu_
  Callback onTrip_;                   // guarded by mu_
  std::vector<std::jthread> tasks_;   // guarded by mu_
  std::vector<Callback> deferred_;    // guarded by mu_: not started for want of a thread
  std::atomic<bool> hasDeferred_{false};
};

}  // namespace orbelkv
