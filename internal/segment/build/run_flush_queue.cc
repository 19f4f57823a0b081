/*
 * Passes partitions through a deque of jobs from the build's thread to one helper. Jobs are taken
 * from the front under mu_, sorted and written without the lock, then marked written under it
 * again. advanceWritten turns the marks into a count that collect waits on, which keeps results in
 * hand-over order.
 */
#include "internal/segment/build/run_flush_queue.h"

#include <utility>
#include <vector>

#include "base/thread.h"
#include "internal/segment/build/helper_thread.h"

namespace quorvantis::segment {

std::unique_ptr<runFlushQueue> runFlushQueue::start(runStore* store) {
  std::unique_ptr<runFlushQueue> q(new runFlushQueue(store));
  // The raw pointer stays valid for the thread's whole life, because the queue stays at its heap
  // address and its destructor joins before the members go.
  base::Result<std::jthread> t = base::StartThread("run flush", [p = q.get()] {
    becomeBatchThread();
    p->loop();
  });
  if (!t) return nullptr;
  q->thread_ = std::move(*t);
  return q;
}

runFlushQueue::~runFlushQueue() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void runFlushQueue::submit(const base::Context& ctx, uint64_t sequence, std::unique_ptr<residentPartition> partition) {
  {
    std::lock_guard<std::mutex> l(mu_);
    jobs_.push_back(job{ctx, sequence, std::move(partition)});
  }
  ++submitted_;
  work_.notify_one();
}

runFlushQueue::flushed runFlushQueue::collect() {
  std::unique_lock<std::mutex> l(mu_);
  if (started_ == 0 && !jobs_.front().written) {
    // The helper has not come to it: this thread writes it. The helper
    // goes on from the next one.
    started_ = 1;
    job& j = jobs_.front();
    l.unlock();
    write(j, &callerScratch_);
    l.lock();
    j.written = true;
    advanceWritten();
  }
  done_.wait(l, [&] { return written_.load(std::memory_order_acquire) > collected_; });
  job j = std::move(jobs_.front());
  jobs_.pop_front();
  // started_ counts from the front of the deque, so it shrinks with it: with 2 jobs taken,
  // removing one leaves 1, still the index of the next job to take.
  --started_;
  ++collected_;
  return flushed{std::move(j.partition), std::move(j.run)};
}

void runFlushQueue::write(job& j, std::vector<refSortEntry>* scratch) {
  residentPartition* p = j.partition.get();
  base::Error err = p->sort(j.ctx, scratch);
  if (err) {
    // The error travels in the job, so collect still returns the partition for release.
    j.run = base::Err(std::move(err));
    return;
  }
  j.run = store_->write(
      j.ctx, j.sequence, resourceKind::kMiniRun, [p](const aggregateSink& emit) { return p->emit(emit); }, p->key());
}

void runFlushQueue::advanceWritten() {
  // Stops at the first gap. If the helper finishes the second job while the caller is still
  // writing the first, the count stays put, then rises by 2 when the first is done.
  uint64_t w = written_.load(std::memory_order_relaxed);
  while (w - collected_ < jobs_.size() && jobs_[w - collected_].written) ++w;
  written_.store(w, std::memory_order_release);
  done_.notify_one();
}

void runFlushQueue::loop() {
  std::vector<refSortEntry> scratch;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    work_.wait(l, [&] { return stop_ || started_ < jobs_.size(); });
    if (stop_) return;
    job& j = jobs_[started_++];
    l.unlock();
    write(j, &scratch);
    l.lock();
    j.written = true;
    advanceWritten();
  }
}

}  // namespace quorvantis::segment
