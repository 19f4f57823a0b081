#include "base/thread.h"

#include <mutex>

namespace base {

namespace {

struct injected {
  std::mutex mu;
  int pending = 0;   // guarded by mu
  std::string what;  // guarded by mu; empty matches every thread
};

injected& failures() {
  static injected* f = new injected;  // never destroyed: threads may start during exit
  return *f;
}

}  // namespace

namespace internal {

bool takeInjectedThreadStartFailure(std::string_view what) {
  injected& f = failures();
  std::lock_guard lk(f.mu);
  if (f.pending == 0 || (!f.what.empty() && f.what != what)) return false;
  --f.pending;
  return true;
}

}  // namespace internal

void FailThreadStarts(int n, std::string_view what) {
  injected& f = failures();
  std::lock_guard lk(f.mu);
  f.pending = n > 0 ? n : 0;
  f.what = std::string(what);
}

int PendingThreadStartFailures() {
  injected& f = failures();
  std::lock_guard lk(f.mu);
  return f.pending;
}

}  // namespace base
