#include "base/event.h"

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace base {

Event::Event() = default;

Registration Event::OnSet(std::function<void()> fn) const {
  return Registration(
      std::make_unique<std::stop_callback<std::function<void()>>>(src_.get_token(), std::move(fn)));
}

Error Event::Wait(const Context& ctx) const {
  if (IsSet()) return Error();
  if (Error err = ctx.Err()) return err;

  // One waiter woken by whichever ends first: the event or the context.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
  } w;
  auto wake = [&w] {
    std::lock_guard<std::mutex> l(w.mu);
    w.woken = true;
    w.cv.notify_all();
  };
  {
    // Declared after w: unregistering (which waits for a running callback)
    // happens before w goes away.
    Registration on_set = OnSet(wake);
    Registration on_done = ctx.OnDone(wake);
    std::unique_lock<std::mutex> l(w.mu);
    w.cv.wait(l, [&w] { return w.woken; });
  }
  if (IsSet()) return Error();
  return ctx.Err();
}

}  // namespace base
