#include "internal/catalog/readers.h"

#include <algorithm>

#include "base/thread.h"

namespace quorvantis::catalog {

// One RunAll's jobs still out: the caller waits for none to be left.
struct readerPool::batch {
  std::mutex mu;
  std::condition_variable done;
  size_t left = 0;  // guarded by mu
};

readerPool::readerPool(int maxThreads) : max_(static_cast<size_t>(std::max(1, maxThreads))) {}

readerPool::~readerPool() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
  }
  threads.clear();  // each asks its thread to stop, wakes it and joins it
}

size_t readerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void readerPool::run(const job& j) {
  (*j.task)();
  std::lock_guard lock(j.of->mu);
  // Told under the lock: the caller may leave (and the batch end) as soon
  // as it has seen the count reach zero.
  if (--j.of->left == 0) j.of->done.notify_one();
}

void readerPool::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    const bool got = work_.wait(lock, stop, [&] { return !queue_.empty(); });
    idle_--;
    if (!got) return;  // stopping
    const job j = queue_.front();
    queue_.pop_front();
    lock.unlock();
    run(j);
    lock.lock();
  }
}

void readerPool::RunAll(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  if (tasks.size() == 1) {
    tasks[0]();
    return;
  }
  batch b;
  b.left = tasks.size() - 1;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 1; i < tasks.size(); i++) queue_.push_back(job{&tasks[i], &b});
    // Enough threads for what is queued, as far as the cap allows; one
    // that cannot start leaves its jobs to the others and to the caller.
    const size_t wanted = queue_.size() > idle_ ? queue_.size() - idle_ : 0;
    const size_t starts = std::min(wanted, max_ - threads_.size());
    for (size_t i = 0; i < starts; i++) {
      auto t = base::StartThread("catalog reader", [this](std::stop_token stop) { loop(std::move(stop)); });
      if (!t) break;
      threads_.push_back(std::move(*t));
    }
    for (size_t i = 1; i < tasks.size() && i <= idle_; i++) work_.notify_one();
  }
  tasks[0]();
  // What no thread has taken yet is run here rather than waited for.
  for (;;) {
    job mine{};
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const job& j) { return j.of == &b; });
      if (it == queue_.end()) break;
      mine = *it;
      queue_.erase(it);
    }
    run(mine);
  }
  std::unique_lock lock(b.mu);
  b.done.wait(lock, [&] { return b.left == 0; });
}

}  // namespace quorvantis::catalog
