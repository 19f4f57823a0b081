// Mutexes whose lock rules the compiler checks (base/thread_annotations.h):
// base::Mutex and base::SharedMutex, and their scoped locks UniqueLock and
// SharedLock, which stand in for std::unique_lock and std::shared_lock
// (lock, unlock, owns_lock; usable with std::condition_variable_any).
//
// Each mutex remembers the thread that holds it exclusively (one relaxed
// store per lock and unlock), so AssertHeld is a real check in builds
// without NDEBUG; the analysis takes it as proof that the lock is held,
// for code it cannot follow (a lambda run under the caller's lock).
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/thread_annotations.h"

namespace base {

namespace internal {
// Aborts with a message naming what was not held.
[[noreturn]] void LockNotHeld(const char* what);

// The exclusive holder of a mutex.
class lockOwner {
 public:
  void set() { id_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void clear() { id_.store(std::thread::id(), std::memory_order_relaxed); }
  bool mine() const { return id_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Held exclusively by another thread: this one cannot hold it at all.
  bool other() const {
    const std::thread::id id = id_.load(std::memory_order_relaxed);
    return id != std::thread::id() && id != std::this_thread::get_id();
  }

 private:
  std::atomic<std::thread::id> id_{};
};
}  // namespace internal

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    owner_.set();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.set();
    return true;
  }
  void unlock() RELEASE() {
    owner_.clear();
    mu_.unlock();
  }
  // Aborts (without NDEBUG) unless the calling thread holds the mutex.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (!owner_.mine()) internal::LockNotHeld("mutex");
#endif
  }

 private:
  std::mutex mu_;
  internal::lockOwner owner_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    owner_.set();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.set();
    return true;
  }
  void unlock() RELEASE() {
    owner_.clear();
    mu_.unlock();
  }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

  // Aborts (without NDEBUG) unless the calling thread holds the mutex for
  // writing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (!owner_.mine()) internal::LockNotHeld("shared mutex (for writing)");
#endif
  }
  // Readers are not tracked: this aborts only when another thread holds the
  // mutex for writing, which no reader can share.
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {
#ifndef NDEBUG
    if (owner_.other()) internal::LockNotHeld("shared mutex (for reading)");
#endif
  }

 private:
  std::shared_mutex mu_;
  internal::lockOwner owner_;
};

// std::unique_lock over an annotated mutex.
template <typename M>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& m) ACQUIRE(m) : m_(&m), owns_(true) { m.lock(); }
  UniqueLock(M& m, std::defer_lock_t) EXCLUDES(m) : m_(&m), owns_(false) {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  ~UniqueLock() RELEASE() {
    if (owns_) m_->unlock();
  }

  void lock() ACQUIRE() {
    m_->lock();
    owns_ = true;
  }
  void unlock() RELEASE() {
    owns_ = false;
    m_->unlock();
  }
  bool owns_lock() const { return owns_; }

 private:
  M* m_;
  bool owns_;
};

// std::shared_lock over SharedMutex.
template <typename M>
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(M& m) ACQUIRE_SHARED(m) : m_(&m), owns_(true) { m.lock_shared(); }
  SharedLock(M& m, std::defer_lock_t) EXCLUDES(m) : m_(&m), owns_(false) {}
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock() RELEASE() {
    if (owns_) m_->unlock_shared();
  }

  void lock() ACQUIRE_SHARED() {
    m_->lock_shared();
    owns_ = true;
  }
  void unlock() RELEASE() {
    owns_ = false;
    m_->unlock_shared();
  }
  bool owns_lock() const { return owns_; }

 private:
  M* m_;
  bool owns_;
};

}  // namespace base
