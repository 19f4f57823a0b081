#include "internal/segment/build/page_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "base/thread.h"
#include "internal/segment/build/helper_thread.h"

namespace quorvantis::segment {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

pageArena::pageArena(size_t bytes, bool populateAhead, pageSize pages, std::chrono::nanoseconds slowHugePage)
    : pages_(pages), slowHugePage_(slowHugePage), hugePages_(pages != pageSize::kSmall) {
  if (bytes == 0 || bytes > (size_t{1} << 46)) return;
  const size_t want = roundUp(bytes, kHugePage);
  // One huge page more than asked, to start on a huge-page boundary.
  void* p = ::mmap(nullptr, want + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (p == MAP_FAILED) return;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = roundUp(start, kHugePage);
  if (aligned > start) (void)::munmap(p, aligned - start);
  const uintptr_t end = start + want + kHugePage;
  if (end > aligned + want) (void)::munmap(reinterpret_cast<void*>(aligned + want), end - (aligned + want));
  base_ = aligned;
  reserved_ = want;
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
  // Best effort: without transparent huge pages the arena serves small
  // pages either way.
  (void)::madvise(reinterpret_cast<void*>(base_), reserved_, hugePages() ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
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
  const size_t target = std::min(reserved_, roundUp(used + lead, kHugePage));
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
  int slow = 0;
  bool timing = pages_ == pageSize::kHugeWhileFast;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    wake_.wait(l, [&] { return stop_ || target_ > done; });
    if (stop_) return;
    // One huge page at a time, the target read again after each.
    const size_t step = std::min(target_, done + kHugePage) - done;
    l.unlock();
    const auto started = std::chrono::steady_clock::now();
#ifdef MADV_POPULATE_WRITE
    // Pages the calling thread touched meanwhile are left as they are. A
    // kernel that refuses leaves the pages to fault in on first touch.
    const bool ok = ::madvise(reinterpret_cast<void*>(base_ + done), step, MADV_POPULATE_WRITE) == 0;
#else
    const bool ok = false;
#endif
    if (ok && timing && step == kHugePage && std::chrono::steady_clock::now() - started > slowHugePage_ &&
        ++slow == kSlowHugePages) {
      // Fresh huge pages come slowly here: the rest in small ones (what is
      // mapped already stays as it is).
      timing = false;
      const size_t from = done + step;
      if (from < reserved_) (void)::madvise(reinterpret_cast<void*>(base_ + from), reserved_ - from, MADV_NOHUGEPAGE);
      hugePages_.store(false, std::memory_order_relaxed);
    }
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
