// Guarded<T>: a value and the mutex that guards it, in one object. lock()
// (and, over a shared mutex, lockShared()) is the only way to the value: it
// returns a handle that holds the lock for as long as it lives, so the
// compiler shows what a lock protects and no path reaches the value without
// it.
//
//   base::Guarded<std::vector<Task>> tasks;
//   tasks.lock()->push_back(t);          // one locked step
//   { auto ts = tasks.lock(); ... }       // several steps under one lock
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace base {

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  // A held lock and the value it guards. Movable, not copyable; unlock()
  // releases early (the handle is unusable afterwards).
  template <typename V, typename Lock>
  class Handle {
   public:
    Handle(V& v, Lock lk) : v_(&v), lk_(std::move(lk)) {}
    V* operator->() const { return v_; }
    V& operator*() const { return *v_; }
    // The held lock, for a condition variable's wait.
    Lock& lock() { return lk_; }
    void unlock() {
      lk_.unlock();
      v_ = nullptr;
    }

   private:
    V* v_;
    Lock lk_;
  };
  using Locked = Handle<T, std::unique_lock<Mutex>>;
  using SharedLocked = Handle<const T, std::shared_lock<Mutex>>;

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(value_, std::unique_lock<Mutex>(mu_)); }
  // Read access under the shared side of a shared mutex.
  SharedLocked lockShared() const
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    return SharedLocked(value_, std::shared_lock<Mutex>(mu_));
  }

 private:
  mutable Mutex mu_;
  T value_;
};

}  // namespace base
