// Starting a thread as a value: a start the system refuses (EAGAIN under a
// thread or memory limit) comes back as an error, never as an exception.
#pragma once

#include <errno.h>

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"

namespace base {

namespace internal {
// Takes one injected failure for a thread named `what`, if one is pending.
bool takeInjectedThreadStartFailure(std::string_view what);
}  // namespace internal

// Starts fn on a new std::jthread. `what` names the thread in the error:
// "start flush worker thread: resource temporarily unavailable". The errno
// of the refusal is kept (base::As<base::SysError>).
template <typename F>
Result<std::jthread> StartThread(std::string_view what, F&& fn) {
  int err = EAGAIN;
  if (!internal::takeInjectedThreadStartFailure(what)) {
    try {
      return std::jthread(std::forward<F>(fn));
    } catch (const std::system_error& e) {
      if (e.code().value() != 0) err = e.code().value();
    }
  }
  return Err(NewSysError("start " + std::string(what) + " thread", "", err));
}

// Test hook: the next n starts of a thread named `what` (of any thread when
// `what` is empty) fail with EAGAIN, as std::thread's constructor does when
// the system cannot make another thread. A new call replaces the pending
// failures; n = 0 clears them.
void FailThreadStarts(int n, std::string_view what = {});
// How many injected failures are still pending (a test checks that the
// start it aimed at was reached).
int PendingThreadStartFailures();

}  // namespace base
