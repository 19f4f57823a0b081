#include "internal/segment/build/page_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "base/thread.h"
#include "internal/segment/build/helper_thread.h"

namespace quorvantis::segment {

namespace {

// The reservation's alignment and the populating helper's step.
constexpr size_t kStep = size_t{2} << 20;

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

pageArena::pageArena(size_t bytes, bool populateAhead) {
  if (bytes == 0 || bytes > (size_t{1} << 46)) return;
  const size_t want = roundUp(bytes, kStep);
  // One step more than asked, to start on a step boundary.
  void* p = ::mmap(nullptr, want + kStep, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (p == MAP_FAILED) return;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = roundUp(start, kStep);
  if (aligned > start) (void)::munmap(p, aligned - start);
  const uintptr_t end = start + want + kStep;
  if (end > aligned + want) (void)::munmap(reinterpret_cast<void*>(aligned + want), end - (aligned + want));
  base_ = aligned;
  reserved_ = want;
#ifdef MADV_NOHUGEPAGE
  // Best effort, like the populating (see the header).
  (void)::madvise(reinterpret_cast<void*>(base_), reserved_, MADV_NOHUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  if (populateAhead) {
    populateFor(0);
    // Populating ahead only saves page faults: without its thread the pages
    // fault in on first touch.
    if (base::Result<std::jthread> t = base::StartThread("page populator", [this] {
          becomeBatchThread();
          populate();
        })) {
      populator_ = std::move(*t);
    }
  }
#else
  (void)populateAhead;
#endif
}

pageArena::~pageArena() {
  if (populator_.joinable()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    populator_.join();
  }
  if (reserved_ != 0) (void)::munmap(reinterpret_cast<void*>(base_), reserved_);
}

size_t pageArena::populateLead(size_t used) { return std::clamp(used / 8, kPopulateAhead, kMaxPopulateAhead); }

void pageArena::populateFor(size_t used) {
  const size_t lead = populateLead(used);
  const size_t target = std::min(reserved_, roundUp(used + lead, kStep));
  // Asked again once half the lead is used up.
  askAgainAt_ = target - std::min(target, lead / 2);
  if (target <= asked_) return;
  asked_ = target;
  {
    std::lock_guard<std::mutex> l(mu_);
    target_ = target;
  }
  wake_.notify_one();
}

void pageArena::populate() {
  size_t done = 0;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    wake_.wait(l, [&] { return stop_ || target_ > done; });
    if (stop_) return;
    // One step at a time, the target read again after each.
    const size_t step = std::min(target_, done + kStep) - done;
    l.unlock();
#ifdef MADV_POPULATE_WRITE
    // Pages the calling thread touched meanwhile are left as they are. A
    // kernel that refuses leaves the pages to fault in on first touch.
    const bool ok = ::madvise(reinterpret_cast<void*>(base_ + done), step, MADV_POPULATE_WRITE) == 0;
#else
    const bool ok = false;
#endif
    l.lock();
    if (!ok) return;
    done += step;
  }
}

void* pageArena::allocate(size_t bytes) {
  const size_t size = roundUp(bytes, kAlignment);
  if (auto it = free_.find(size); it != free_.end() && !it->second.empty()) {
    void* p = it->second.back();
    it->second.pop_back();
    return p;
  }
  if (reserved_ - used_ >= size) {
    void* p = reinterpret_cast<void*>(base_ + used_);
    used_ += size;
    if (populator_.joinable() && used_ > askAgainAt_) populateFor(used_);
    return p;
  }
  return ::operator new(size, std::align_val_t(kAlignment));
}

void pageArena::deallocate(void* p, size_t bytes) {
  if (p == nullptr) return;
  const size_t size = roundUp(bytes, kAlignment);
  if (!owns(p)) {
    ::operator delete(p, size, std::align_val_t(kAlignment));
    return;
  }
  free_[size].push_back(p);
}

}  // namespace quorvantis::segment
