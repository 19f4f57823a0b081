// Cancellation contexts: every blocking operation takes a `const Context&`.
//
// A Context is a cheap handle to shared state. Cancelling a parent cancels its
// children; a deadline cancels with ErrDeadlineExceeded. Waiters do not poll:
// they register OnDone (or wait on Done()) to be woken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/event.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

namespace internal {
struct ContextState;
// Number of deadlines the process-wide timer is holding; for tests.
size_t PendingDeadlines();
// Times a new deadline woke the timer's thread; for tests.
uint64_t DeadlineTimerWakes();
// Times the timer's thread looked at its deadlines; for tests.
uint64_t DeadlineTimerLooks();
// The time until which the timer's thread sleeps unless a new deadline wakes
// it (max: until one does); for tests.
MonoTime DeadlineTimerWakeAt();
}  // namespace internal

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded (or
  // a cancel cause) once it has ended.
  Error Err() const;
  // Set when the context ends.
  const Event& Done() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<MonoTime> Deadline() const;
  // Runs fn once when the context ends (at once if it has).
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const { return Done().OnSet(std::move(fn)); }

  // The value stored under key by WithValue in this context or an ancestor,
  // or nullptr. Keys are addresses of objects with static storage.
  const void* Value(const void* key) const;
  template <typename T>
  const T* ValueAs(const void* key) const {
    return static_cast<const T*>(Value(key));
  }

 private:
  friend struct internal::ContextState;
  friend class ContextAccess;
  explicit Context(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
};

using CancelFunc = std::function<void()>;

const Context& Background();

// A child that ends when cancel is called or the parent ends. Calling cancel
// more than once is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, and ends with ErrDeadlineExceeded at the deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A child carrying value under key; it ends when the parent does.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// A context that owns its cancel function and cancels on destruction; for
// objects that run background tasks until Close.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent = Background());
  ~CancelScope() { cancel_(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  const Context& ctx() const { return ctx_; }
  void Cancel() const { cancel_(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace base
