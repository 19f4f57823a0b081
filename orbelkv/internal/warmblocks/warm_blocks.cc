#include "orbelkv/internal/warmblocks/warm_blocks.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orbelkv::warmblocks {

namespace {

struct keep {
  std::mutex mu;
  std::vector<char*> blocks;  // under mu
  std::atomic<size_t> count{0};
};

// Never destroyed: blocks may be given back during exit.
keep& theKeep() {
  static keep* k = [] {
    auto* made = new keep();
    // A child forked while another thread held the lock would wait forever.
    (void)::pthread_atfork([] { theKeep().mu.lock(); }, [] { theKeep().mu.unlock(); },
                           [] { theKeep().mu.unlock(); });
    return made;
  }();
  return *k;
}

}  // namespace

void Give(char* p) {
  keep& k = theKeep();
  std::lock_guard lock(k.mu);
  k.blocks.push_back(p);
  k.count.store(k.blocks.size(), std::memory_order_relaxed);
}

char* Take() {
  keep& k = theKeep();
  if (k.count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard lock(k.mu);
  if (k.blocks.empty()) return nullptr;
  char* p = k.blocks.back();
  k.blocks.pop_back();
  k.count.store(k.blocks.size(), std::memory_order_relaxed);
  return p;
}

Moved MoveTo(char* dst) {
  char* p = Take();
  if (p == nullptr) return Moved::kNone;
  void* m = ::mremap(p, kBlockBytes, kBlockBytes, MREMAP_MAYMOVE | MREMAP_FIXED, dst);
  if (m == dst) return Moved::kYes;
  // The block is still where it was; a kernel that refuses to move it would
  // likely refuse the next time too, and the arenas can do without it.
  (void)::munmap(p, kBlockBytes);
  return Moved::kFailed;
}

size_t Count() { return theKeep().count.load(std::memory_order_relaxed); }

void RegisterForFork() { (void)theKeep(); }

}  // namespace orbelkv::warmblocks
