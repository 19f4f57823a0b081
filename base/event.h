// Event: a channel that is only ever closed. Set once, observed by any number
// of waiters; callbacks registered with OnSet run once when it is set.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "base/error.h"

namespace base {

class Context;

// Keeps a callback registered while alive; destroying it unregisters the
// callback and, if the callback is running on another thread, waits for it.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::unique_ptr<std::stop_callback<std::function<void()>>> cb)
      : cb_(std::move(cb)) {}
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;
  void Reset() { cb_.reset(); }

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Event {
 public:
  // Out of line: g++ 12 warns falsely (maybe-uninitialized) where
  // std::stop_source's constructor is inlined.
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Idempotent; runs the registered callbacks on the calling thread.
  void Set() { src_.request_stop(); }
  bool IsSet() const { return src_.stop_requested(); }
  // Returns no error once the event is set, or ctx's error if ctx ends first.
  Error Wait(const Context& ctx) const;
  // Runs fn once when the event is set; at once, on this thread, if it is set.
  [[nodiscard]] Registration OnSet(std::function<void()> fn) const;
  std::stop_token token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
};

}  // namespace base
