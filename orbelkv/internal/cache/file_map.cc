#include "orbelkv/internal/cache/file_map.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <mutex>

namespace orbelkv::cache {

// ---- Mappings ----

base::Result<std::unique_ptr<FileMap>> FileMap::Map(const base::File& f) {
  ASSIGN_OR_RETURN(struct stat st, f.Stat());
  const auto size = static_cast<size_t>(st.st_size);
  if (size == 0) return std::unique_ptr<FileMap>(new FileMap(nullptr, 0));
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd(), 0);
  if (p == MAP_FAILED) return base::Err(base::NewSysError("mmap", f.path(), errno));
  return std::unique_ptr<FileMap>(new FileMap(static_cast<const char*>(p), size));
}

FileMap::~FileMap() {
  // Unmapping a region mapped above fails only on bad arguments.
  if (size_ != 0) (void)::munmap(const_cast<char*>(data_), size_);
}

void MapResident(std::span<const char> region, bool touch) {
#ifdef MADV_POPULATE_READ
  static const auto kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto lo = reinterpret_cast<uintptr_t>(region.data()) & ~(kPage - 1);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(region.data()) + region.size();
  // In slices of a bounded number of pages: one residency vector on the
  // stack.
  constexpr size_t kSlicePages = 512;
  unsigned char resident[kSlicePages];
  for (uintptr_t at = lo; at < hi;) {
    const size_t pages = std::min<size_t>(kSlicePages, (hi - at + kPage - 1) / kPage);
    if (::mincore(reinterpret_cast<void*>(at), pages * kPage, resident) != 0) return;
    for (size_t i = 0; i < pages;) {
      if ((resident[i] & 1) == 0) {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < pages && (resident[j] & 1) != 0) ++j;
      // Fails harmlessly on pages past the file's end.
      (void)::madvise(reinterpret_cast<void*>(at + i * kPage), (j - i) * kPage, MADV_POPULATE_READ);
      if (touch) {
        // Within region: its last page may lie partly past the file's end.
        const char* const from = std::max(region.data(), reinterpret_cast<const char*>(at + i * kPage));
        const char* const to = std::min(region.data() + region.size(), reinterpret_cast<const char*>(at + j * kPage));
        if (from < to) {
          const std::span<const char> run(from, static_cast<size_t>(to - from));
          volatile char sink = 0;
          (void)GuardedRead(run, [&] {
            for (size_t p = 0; p < run.size(); p += kPage) sink = sink + run[p];
          });
        }
      }
      i = j;
    }
    at += pages * kPage;
  }
#else
  (void)region;
  (void)touch;
#endif
}

// ---- Guarded reads ----

namespace {

// The region the thread reads under a guard, and where a fault in it
// resumes. Set and cleared only by its own thread; the handler runs on the
// faulting thread, so a signal fence orders them.
struct guard {
  const char* lo;
  const char* hi;
  sigjmp_buf* resume;
};
constinit thread_local guard* tlsGuard = nullptr;

struct sigaction gPrevious;  // written once, before the handler is installed

void onSigbus(int sig, siginfo_t* info, void* uc) {
  guard* const g = tlsGuard;
  // si_code > 0: raised by the kernel for this thread's access, so si_addr
  // is the address it faulted on.
  if (g != nullptr && info != nullptr && info->si_code > 0) {
    const auto* at = static_cast<const char*>(info->si_addr);
    if (at >= g->lo && at < g->hi) siglongjmp(*g->resume, 1);
  }
  // Not a guarded read: what would have happened without us.
  if (gPrevious.sa_flags & SA_SIGINFO) {
    gPrevious.sa_sigaction(sig, info, uc);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(sig);
    return;
  }
  if (gPrevious.sa_handler == SIG_IGN && (info == nullptr || info->si_code <= 0)) return;
  // The default action: a faulting access repeats on return and now ends the
  // process; a signal sent by someone is raised again.
  ::signal(SIGBUS, SIG_DFL);
  if (info == nullptr || info->si_code <= 0) (void)::raise(SIGBUS);
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_sigaction = onSigbus;
    // SA_NODEFER: the handler leaves by a jump that does not restore the
    // signal mask (saving it would cost a system call per guarded read), so
    // SIGBUS must not be blocked while it runs.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGBUS, &sa, &gPrevious) != 0) base::Panic("orbelkv: cannot install the SIGBUS handler");
  });
}

std::atomic<bool> gInstalled{false};

}  // namespace

namespace internal {

bool guardedCall(const char* lo, size_t n, void (*fn)(void*), void* arg) {
  if (!gInstalled.load(std::memory_order_acquire)) {
    installHandler();
    gInstalled.store(true, std::memory_order_release);
  }
  guard* const outer = tlsGuard;
  sigjmp_buf resume;
  guard g{lo, lo + n, &resume};
  if (sigsetjmp(resume, 0) != 0) {
    tlsGuard = outer;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return false;
  }
  tlsGuard = &g;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fn(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tlsGuard = outer;
  return true;
}

}  // namespace internal

}  // namespace orbelkv::cache
