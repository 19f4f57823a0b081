// Mini-runs written on a helper thread while the build's calling thread goes
// on admitting aggregates.
//
// The adaptive builder hands over a detached partition (its aggregates, still
// charged to the ledger) with the run's sequence; the helper sorts it and
// writes it through the run store, one partition at a time in hand-over
// order; the builder collects the results in that same order and only then
// lets the partition's memory go. While anything handed over is not yet
// collected, only the queue writes through the run store (the helper, and
// the caller in collect): the builder touches the store otherwise only once
// everything is collected.
//
// A small budget flushes thousands of small partitions, and sorting and
// writing them was a third of the calling thread's time, which bounds the
// whole build; on the helper it overlaps the analysis.
//
// A caller that must wait for the oldest flush while the helper has not
// started it (the helper is a batch thread: on a busy machine it may wait
// for a processor for milliseconds) writes that one itself rather than wait
// for the helper to be scheduled; the run store lets one write at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/segment/build/resident_partition.h"
#include "internal/segment/build/run_store.h"

namespace quorvantis::segment {

class runFlushQueue {
 public:
  // One flush, once written: the partition comes back (to be released by
  // the caller's thread, which owns the pool) with the run or the error.
  struct flushed {
    std::unique_ptr<residentPartition> partition;
    base::Result<runFile> run;
  };

  // Null when the helper thread cannot start: the caller then flushes on
  // its own thread.
  static std::unique_ptr<runFlushQueue> start(runStore* store);
  // Stops and joins the helper. Whatever was not collected is dropped
  // (written or not); the caller collects everything first.
  ~runFlushQueue();
  runFlushQueue(const runFlushQueue&) = delete;
  runFlushQueue& operator=(const runFlushQueue&) = delete;

  // Hands over a partition to be sorted and written as a mini-run.
  void submit(const base::Context& ctx, uint64_t sequence, std::unique_ptr<residentPartition> partition);
  // Handed over and not yet collected.
  size_t pending() const { return submitted_ - collected_; }
  // Whether the oldest pending flush is written (collect will not wait).
  bool ready() const { return pending() != 0 && written_.load(std::memory_order_acquire) > collected_; }
  // The oldest pending flush, once written: by the helper, or by the calling
  // thread when the helper has not started it. Only with pending() > 0.
  flushed collect();

 private:
  struct job {
    base::Context ctx;
    uint64_t sequence = 0;
    std::unique_ptr<residentPartition> partition;
    base::Result<runFile> run;
    bool written = false;  // guarded by mu_
  };

  explicit runFlushQueue(runStore* store) : store_(store) {}
  void loop();
  // Sorts and writes j's partition (on whichever thread took it).
  void write(job& j, std::vector<refSortEntry>* scratch);
  // Under mu_, after a job was written: counts the written jobs at the
  // front and wakes the caller.
  void advanceWritten();

  runStore* store_;
  // The caller's counts (its thread only; collected_ changes under mu_,
  // where the helper reads it).
  uint64_t submitted_ = 0;
  uint64_t collected_ = 0;
  // Jobs written, counted from the first without a gap: the oldest jobs,
  // which collect hands back in order.
  std::atomic<uint64_t> written_{0};
  std::vector<refSortEntry> callerScratch_;  // the caller's sorts (its thread only)
  std::mutex mu_;
  std::condition_variable work_;  // the helper waits for a job or the stop
  std::condition_variable done_;  // the caller waits for a job written
  // Guarded by mu_. References stay valid while the caller appends and
  // takes from the front: the helper's job is neither.
  std::deque<job> jobs_;  // pending, oldest first
  size_t started_ = 0;    // jobs at the front taken, by the helper or the caller
  bool stop_ = false;
  std::jthread thread_;  // last: started after the state above
};

}  // namespace quorvantis::segment
