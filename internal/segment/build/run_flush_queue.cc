#include "internal/segment/build/run_flush_queue.h"

#include <utility>
#include <vector>

#include "base/thread.h"
#include "internal/segment/build/helper_thread.h"

namespace quorvantis::segment {

std::unique_ptr<runFlushQueue> runFlushQueue::start(runStore* store) {
  std::unique_ptr<runFlushQueue> q(new runFlushQueue(store));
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
  done_.wait(l, [&] { return written_.load(std::memory_order_acquire) > collected_; });
  job j = std::move(jobs_.front());
  jobs_.pop_front();
  --started_;
  ++collected_;
  return flushed{std::move(j.partition), std::move(j.run)};
}

void runFlushQueue::loop() {
  std::vector<refSortEntry> scratch;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    work_.wait(l, [&] { return stop_ || started_ < jobs_.size(); });
    if (stop_) return;
    job& j = jobs_[started_++];
    l.unlock();
    residentPartition* p = j.partition.get();
    base::Error err = p->sort(j.ctx, &scratch);
    if (err) {
      j.run = base::Err(std::move(err));
    } else {
      j.run = store_->write(
          j.ctx, j.sequence, resourceKind::kMiniRun, [p](const aggregateSink& emit) { return p->emit(emit); },
          p->key());
    }
    l.lock();
    written_.fetch_add(1, std::memory_order_release);
    done_.notify_one();
  }
}

}  // namespace quorvantis::segment
