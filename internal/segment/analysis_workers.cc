/*
 * Hands out slot numbers from one counter under a mutex that is released while a task runs. start
 * resets the counters and raises the generation, which wakes the threads. loop and wait then claim
 * from that counter.
 */
#include "internal/segment/analysis_workers.h"

namespace quorvantis::segment {

analysisWorkers::analysisWorkers(size_t threads, task fn) : fn_(std::move(fn)) {
  threads_.reserve(threads);
  for (size_t w = 0; w < threads; ++w) threads_.emplace_back([this, w] { loop(w); });
}

analysisWorkers::~analysisWorkers() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  start_.notify_all();
  threads_.clear();  // joins
}

void analysisWorkers::start(size_t count) {
  if (count == 0) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    count_ = count;
    next_ = 0;
    finished_ = 0;
    ++generation_;
  }
  start_.notify_all();
}

void analysisWorkers::wait() {
  const size_t self = threads_.size();
  std::unique_lock<std::mutex> l(mu_);
  while (next_ < count_) {
    const size_t slot = next_++;
    l.unlock();
    fn_(self, slot);
    l.lock();
    ++finished_;
  }
  // Threads may still be running claimed slots; if the caller ended the last one, this holds at
  // once without a notification.
  done_.wait(l, [this] { return finished_ == count_; });
}

void analysisWorkers::loop(size_t worker) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    start_.wait(l, [&] { return stop_ || generation_ != seen; });
    // Checked only between batches: a thread already claiming below finishes the remaining slots
    // first.
    if (stop_) return;
    seen = generation_;
    while (next_ < count_) {
      const size_t slot = next_++;
      l.unlock();
      fn_(worker, slot);
      l.lock();
      if (++finished_ == count_) done_.notify_one();
    }
  }
}

}  // namespace quorvantis::segment
