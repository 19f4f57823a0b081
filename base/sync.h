// Channels and task groups.
//
//   Queue<T>    bounded blocking queue (capacity 0: unbuffered, Push returns
//               once a Pop has taken the value)
//   Mailbox<T>  one-slot signal: Offer into a full slot is dropped; Replace
//               drops the older value instead
//   WaitGroup   counts outstanding work
//   TaskGroup   tasks whose first error cancels the rest
// Every blocking call takes a Context and wakes when it ends (no polling).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace base {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room (or, unbuffered, for a taker). ErrClosedQueue once closed;
  // ctx's error if it ends first (the value is then not delivered). An
  // unbuffered Push still waiting when the queue closes withdraws its value
  // and returns ErrClosedQueue. Push and Pop fail at once on an ended ctx.
  Error Push(const Context& ctx, T v);
  // Never waits: false when full (unbuffered: no Pop waiting) or closed.
  bool TryPush(T v);
  // Waits for a value. After Close, the values still queued are delivered,
  // then ErrClosedQueue.
  Result<T> Pop(const Context& ctx);
  // Never waits; unbuffered, takes the value of a waiting Push.
  std::optional<T> TryPop();
  // Wakes every waiter; later pushes fail. Idempotent.
  void Close();
  bool Closed() const;
  size_t Size() const;
  size_t Capacity() const;

 private:
  // A queued value. taken is set for an unbuffered Push that waits for a
  // taker: Pop sets it, and the pusher withdraws the entry if it leaves first.
  struct Entry {
    T value;
    bool* taken;
  };

  Entry take();  // the front entry; mu_ held, items_ not empty

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any readable_;  // a value queued, or closed
  std::condition_variable_any writable_;  // room, a value taken, or closed
  std::deque<Entry> items_;               // guarded by mu_
  // Pops waiting for a value; an unbuffered TryPush may hand that many
  // values over. Guarded by mu_.
  size_t receivers_ = 0;
  bool closed_ = false;  // guarded by mu_
};

template <typename T>
class Mailbox {
 public:
  Mailbox() = default;
  // Puts v into the empty slot; returns false (v dropped) when it is full.
  bool Offer(T v);
  // Puts v into the slot, dropping what was there; returns whether it
  // dropped a value.
  bool Replace(T v);
  // Waits for a value and empties the slot.
  Result<T> Receive(const Context& ctx);
  std::optional<T> TryReceive();
  // Lets one owner that waits for several things on its own condition
  // variable hear of this slot: fn runs after every value put into the
  // slot, and at once if a value waits, with the slot's lock held (so it
  // must be short, never wait and never touch this mailbox). An empty fn
  // removes the watcher; once Watch returns, the old one is not running.
  void Watch(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;  // the slot was filled
  std::optional<T> slot_;           // guarded by mu_
  std::function<void()> watcher_;   // guarded by mu_
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  // Waits until the count is zero, or ctx ends.
  Error Wait(const Context& ctx = Background());

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;  // the count reached zero
  int64_t count_ = 0;               // guarded by mu_
};

// Runs tasks on threads it owns. The first task to return an error cancels
// the group's context; Wait joins every task (also those started meanwhile)
// and returns that first error, and the group stays usable. The destructor
// cancels and joins. A task may call Go, but not Wait, on its own group. A
// task whose thread cannot be started fails with that error without running.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& ctx() const;
  void Go(std::function<Error(const Context&)> fn);
  Error Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex wait_mu_;  // serialises Wait; taken before mu_
  std::mutex mu_;
  Error first_;                          // guarded by mu_
  uint64_t next_id_ = 0;                 // guarded by mu_
  std::map<uint64_t, std::jthread> tasks_;  // unjoined tasks; guarded by mu_
  // Tasks that have returned; Go joins them so a long-lived group does not
  // accumulate finished threads. Guarded by mu_.
  std::vector<uint64_t> finished_;
};

// Implementation.

template <typename T>
Queue<T>::Queue(size_t capacity) : cap_(capacity) {}

template <typename T>
typename Queue<T>::Entry Queue<T>::take() {
  Entry e = std::move(items_.front());
  items_.pop_front();
  if (e.taken != nullptr) {
    *e.taken = true;
    writable_.notify_all();  // the one pusher waiting for this value
  } else if (cap_ > 0) {
    writable_.notify_one();
  }
  return e;
}

template <typename T>
Error Queue<T>::Push(const Context& ctx, T v) {
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return ErrClosedQueue;
  if (Error err = ctx.Err()) return err;
  if (cap_ == 0) {
    bool taken = false;
    items_.push_back(Entry{std::move(v), &taken});
    readable_.notify_one();
    writable_.wait(l, ctx.Done().token(), [&] { return taken || closed_; });
    if (taken) return Error();
    // Nobody took it: withdraw the value so it is never delivered.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->taken == &taken) {
        items_.erase(it);
        break;
      }
    }
    if (closed_) return ErrClosedQueue;
    return ctx.Err();
  }
  writable_.wait(l, ctx.Done().token(), [&] { return items_.size() < cap_ || closed_; });
  if (closed_) return ErrClosedQueue;
  if (items_.size() >= cap_) return ctx.Err();
  items_.push_back(Entry{std::move(v), nullptr});
  readable_.notify_one();
  return Error();
}

template <typename T>
bool Queue<T>::TryPush(T v) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  // Unbuffered: only as many values as there are Pops waiting to take them.
  if (items_.size() >= (cap_ == 0 ? receivers_ : cap_)) return false;
  items_.push_back(Entry{std::move(v), nullptr});
  readable_.notify_one();
  return true;
}

template <typename T>
Result<T> Queue<T>::Pop(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  if (Error err = ctx.Err()) return Err(std::move(err));
  if (items_.empty()) {
    if (closed_) return Err(ErrClosedQueue);
    ++receivers_;
    readable_.wait(l, ctx.Done().token(), [&] { return !items_.empty() || closed_; });
    --receivers_;
    // A value present is taken even if ctx has ended meanwhile: it may have
    // been handed to this waiter by TryPush.
    if (items_.empty()) return Err(closed_ ? ErrClosedQueue : ctx.Err());
  }
  return std::move(take().value);
}

template <typename T>
std::optional<T> Queue<T>::TryPop() {
  std::lock_guard<std::mutex> l(mu_);
  if (items_.empty()) return std::nullopt;
  return std::move(take().value);
}

template <typename T>
void Queue<T>::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  readable_.notify_all();
  writable_.notify_all();
}

template <typename T>
bool Queue<T>::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

template <typename T>
size_t Queue<T>::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  // An unbuffered queue holds nothing: its values pass from hand to hand.
  return cap_ == 0 ? 0 : items_.size();
}

template <typename T>
size_t Queue<T>::Capacity() const {
  return cap_;
}

template <typename T>
bool Mailbox<T>::Offer(T v) {
  std::lock_guard<std::mutex> l(mu_);
  if (slot_.has_value()) return false;
  slot_.emplace(std::move(v));
  cv_.notify_one();
  if (watcher_) watcher_();
  return true;
}

template <typename T>
bool Mailbox<T>::Replace(T v) {
  std::lock_guard<std::mutex> l(mu_);
  const bool dropped = slot_.has_value();
  slot_.reset();
  slot_.emplace(std::move(v));
  cv_.notify_one();
  if (watcher_) watcher_();
  return dropped;
}

template <typename T>
void Mailbox<T>::Watch(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  watcher_ = std::move(fn);
  if (watcher_ && slot_.has_value()) watcher_();
}

template <typename T>
Result<T> Mailbox<T>::Receive(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  if (Error err = ctx.Err()) return Err(std::move(err));
  if (!cv_.wait(l, ctx.Done().token(), [&] { return slot_.has_value(); })) return Err(ctx.Err());
  T v = std::move(*slot_);
  slot_.reset();
  return v;
}

template <typename T>
std::optional<T> Mailbox<T>::TryReceive() {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<T> v = std::move(slot_);
  slot_.reset();
  return v;
}

}  // namespace base
