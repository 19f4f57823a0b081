#include "internal/segment/build/analysis_workers.h"

#include <cassert>
#include <chrono>
#include <climits>

#include "base/thread.h"
#include "internal/segment/build/futex_word.h"
#include "internal/segment/build/helper_thread.h"

namespace quorvantis::segment {

namespace {

// How long a caller that has no slot left to take polls for the threads'
// last slots before it sleeps: a few documents' analysis, below what a
// sleep and a wake-up cost in a virtual machine.
constexpr auto kCallerSpin = std::chrono::microseconds(20);

}  // namespace

analysisWorkers::analysisWorkers(size_t threads, task fn) : fn_(std::move(fn)) {
  threads_.reserve(threads);
  for (size_t w = 0; w < threads; ++w) {
    // A waiting caller analyses whatever no thread took: a thread that
    // cannot be started is a worker fewer, and the workers after it are not
    // tried (the system is out of threads).
    base::Result<std::jthread> t = base::StartThread("analysis worker", [this, w] {
      becomeBatchThread();
      loop(w);
    });
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
}

analysisWorkers::~analysisWorkers() {
  stop_.store(true);
  starts_.fetch_add(1);
  futexWake(&starts_, INT_MAX);
  threads_.clear();  // joins
}

bool analysisWorkers::claim(uint32_t gen, size_t* slot, size_t* left) {
  uint64_t v = claim_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<uint32_t>(v >> 32) != gen) return false;
    const auto unclaimed = static_cast<uint32_t>(v);
    if (unclaimed == 0) return false;
    if (claim_.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      *slot = unclaimed - 1;
      *left = unclaimed - 1;
      return true;
    }
  }
}

void analysisWorkers::runSlot(size_t worker, size_t slot) {
  // Read before this slot counts: the caller cannot start the next batch
  // (and change the count) until it has.
  const size_t total = count_.load(std::memory_order_relaxed);
  fn_(worker, slot);
  if (finished_.fetch_add(1) + 1 == total && callerAsleep_.load()) {
    done_.fetch_add(1);
    futexWake(&done_, 1);
  }
}

void analysisWorkers::start(size_t count) {
  if (count == 0) return;
  assert(count <= UINT32_MAX);
  // The previous batch has ended (wait returned), so no thread counts into
  // finished_ any more; the generation is published last.
  finished_.store(0, std::memory_order_relaxed);
  count_.store(count, std::memory_order_relaxed);
  const uint64_t gen = (claim_.load(std::memory_order_relaxed) >> 32) + 1;
  claim_.store(gen << 32 | count, std::memory_order_release);
  starts_.fetch_add(1);
  // One thread; it wakes the next when slots are left for it.
  if (sleepers_.load() > 0) futexWake(&starts_, 1);
}

void analysisWorkers::wait() {
  const auto gen = static_cast<uint32_t>(claim_.load(std::memory_order_relaxed) >> 32);
  size_t slot = 0;
  size_t left = 0;
  while (claim(gen, &slot, &left)) runSlot(threads_.size(), slot);
  const size_t total = count_.load(std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + kCallerSpin;
  for (int i = 1;; ++i) {
    if (finished_.load(std::memory_order_acquire) == total) return;
    cpuRelax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  for (;;) {
    const uint32_t seen = done_.load();
    callerAsleep_.store(true);
    if (finished_.load() == total) break;
    futexWait(&done_, seen);
  }
  callerAsleep_.store(false);
}

void analysisWorkers::loop(size_t worker) {
  for (;;) {
    // The start this thread answers; a later one wakes it again.
    const uint32_t seen = starts_.load();
    if (stop_.load()) return;
    const auto gen = static_cast<uint32_t>(claim_.load(std::memory_order_acquire) >> 32);
    size_t slot = 0;
    size_t left = 0;
    bool first = true;
    while (claim(gen, &slot, &left)) {
      if (first) {
        first = false;
        if (left > 0 && sleepers_.load() > 0) futexWake(&starts_, 1);
      }
      runSlot(worker, slot);
    }
    sleepers_.fetch_add(1);
    while (!stop_.load() && starts_.load() == seen) futexWait(&starts_, seen);
    sleepers_.fetch_sub(1);
  }
}

}  // namespace quorvantis::segment
