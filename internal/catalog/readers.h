// Reads made at once: a resolution's objects do not depend on one another
// once the generation record is known (each segment's commit and metadata),
// and a remote store answers each after a round trip, so they are asked for
// together and the resolution waits about one round trip instead of one per
// object.
//
// A readerPool keeps a few threads that take such reads; RunAll hands them
// a batch and returns when every one of it has run. The caller runs the
// first of a batch itself and, while it waits, any of its batch that no
// thread has taken yet, so a busy pool slows a batch down but never stalls
// it. Threads are started as batches need them, up to the cap, and kept
// until the pool is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace quorvantis::catalog {

class readerPool {
 public:
  // At most maxThreads threads (at least one).
  explicit readerPool(int maxThreads);
  // Stops and joins the threads; no RunAll may be running.
  ~readerPool();
  readerPool(const readerPool&) = delete;
  readerPool& operator=(const readerPool&) = delete;

  // Runs every task once, at the same time as far as threads allow, and
  // returns when all have returned. A task must not throw. A thread that
  // cannot be started leaves its share to the others and the caller.
  void RunAll(std::span<const std::function<void()>> tasks);

  // Threads started so far.
  size_t Threads() const;

 private:
  struct batch;
  struct job {
    const std::function<void()>* task;
    batch* of;
  };
  void loop(std::stop_token stop);
  static void run(const job& j);

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable_any work_;  // a job queued, or stopping
  std::deque<job> queue_;             // guarded by mu_
  size_t idle_ = 0;                   // threads waiting for a job; guarded by mu_
  std::vector<std::jthread> threads_;  // guarded by mu_
};

}  // namespace quorvantis::catalog
