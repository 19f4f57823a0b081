#include "orbelkv/internal/poison.h"

#include "base/format.h"
#include "base/thread.h"
#include "orbelkv/errors.h"

namespace orbelkv {

Poison::~Poison() {
  // What a deferred callback touches may be gone by now.
  {
    std::lock_guard lock(mu_);
    deferred_.clear();
  }
  Join();
}

void Poison::startLocked(Callback cb) {
  // The task is recorded under mu_ so that a Join that follows sees it; the
  // callback itself runs without mu_.
  base::Result<std::jthread> t = base::StartThread("poison callback", [cb] { cb(); });
  if (t) {
    tasks_.push_back(std::move(*t));
    return;
  }
  // Set may hold any lock, so the callback cannot run here: it waits for
  // RunDeferred or Join.
  deferred_.push_back(std::move(cb));
  hasDeferred_.store(true, std::memory_order_release);
}

void Poison::RunDeferred() {
  if (!hasDeferred_.load(std::memory_order_acquire)) return;
  std::vector<Callback> run;
  {
    std::lock_guard lock(mu_);
    run.swap(deferred_);
    hasDeferred_.store(false, std::memory_order_release);
  }
  for (const Callback& cb : run) cb();
}

void Poison::OnTrip(Callback cb) {
  std::lock_guard lock(mu_);
  onTrip_ = cb;
  if (cb && tripped_.load(std::memory_order_acquire)) startLocked(std::move(cb));
}

void Poison::Set(base::Error err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  if (tripped_.load(std::memory_order_relaxed)) return;
  // The reason is in place before anyone can see the latch tripped.
  reason_ = std::move(err);
  tripped_.store(true, std::memory_order_release);
  if (onTrip_) startLocked(onTrip_);
}

base::Error Poison::Check() const {
  if (!tripped_.load(std::memory_order_acquire)) return {};
  base::Error reason;
  {
    std::lock_guard lock(mu_);
    reason = reason_;
  }
  return base::Errorf("%w: %v", ErrPoisoned, reason);
}

std::pair<bool, base::Error> Poison::Poisoned() const {
  if (!tripped_.load(std::memory_order_acquire)) return {false, {}};
  std::lock_guard lock(mu_);
  return {true, reason_};
}

void Poison::Join() {
  RunDeferred();
  // A callback that calls Join on its own latch cannot join itself: its task
  // is kept for a later Join (the destructor's, from the owner's thread).
  std::vector<std::jthread> self;
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) {
      if (t.get_id() == std::this_thread::get_id()) {
        self.push_back(std::move(t));
      } else {
        t.join();
      }
    }
  }
  if (!self.empty()) {
    std::lock_guard lock(mu_);
    for (auto& t : self) tasks_.push_back(std::move(t));
  }
}

}  // namespace orbelkv
