#include "base/context.h"

#include <pthread.h>

#include <atomic>
#include <compare>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/thread.h"
#include "base/tsan.h"
namespace base {
namespace internal {

// Orders pending deadlines; seq makes equal instants distinct.
struct TimerKey {
  MonoTime when;
  uint64_t seq = 0;
  auto operator<=>(const TimerKey&) const = default;
};

struct ContextState {
  ~ContextState();
  // Ends the context with err unless it has ended already.
  void Cancel(const Error& err);

  // Immutable once the context is published.
  std::shared_ptr<ContextState> parent;  // keeps the chain alive for Value
  // The state whose event, error and deadline this context reports: itself,
  // or for a value-only context the nearest ancestor that can end.
  ContextState* owner = this;
  bool can_end = true;  // false only for Background
  std::optional<MonoTime> deadline;  // the earliest of the chain
  TimerKey timer_key;                // valid when this context set its own deadline
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  Event done;
  std::mutex mu;  // leaf lock, except that Add to the timer happens under it
  // Written once, under mu, before done is set; read freely once done is set.
  Error err;
  bool ended = false;   // guarded by mu
  bool timed = false;   // guarded by mu: an entry for us waits in the timer
  // Our callback on the parent's event; it holds only a weak reference to us,
  // so a parent never keeps its children alive. Guarded by mu.
  Registration parent_reg;
};

namespace {

// The process-wide deadline timer: one thread sleeping until the earliest
// pending deadline. Entries hold weak references, are removed on cancel and
// on destruction, so long deadlines of short-lived contexts do not pile up.
// The thread is woken only for a deadline earlier than the time it sleeps
// until: a removed entry leaves it sleeping until that entry's deadline,
// where it looks again. A server whose calls each carry a deadline of about
// the same length thus adds entries behind the one the thread sleeps for,
// instead of waking it on every call.
class DeadlineTimer {
 public:
  // Never destroyed (contexts may outlive static destruction); the thread is
  // stopped and joined by an exit guard before the error sentinels it uses
  // are destroyed.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = [] {
      instance_ = new DeadlineTimer;
      pthread_atfork(&forkPrepare, &forkParent, &forkChild);
      return instance_;
    }();
    static ExitGuard guard{timer};
    return *timer;
  }

  // Fails only when the timer's thread cannot be started: the deadline could
  // never fire, and the entry is not kept (a later Add tries again).
  Error Add(const TimerKey& k, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> l(mu_);
    pending_.emplace(k, std::move(s));
    if (thread_ == nullptr) {
      if (Error err = startLocked()) {
        pending_.erase(k);
        return err;
      }
    } else if (k.when < wakeAt_) {
      wakes_++;
      // It looks at once and then sleeps until this deadline at the latest.
      wakeAt_ = k.when;
      cv_.notify_one();
    }
    return Error();
  }

  void Remove(const TimerKey& k) {
    std::lock_guard<std::mutex> l(mu_);
    pending_.erase(k);
  }

  size_t Pending() {
    std::lock_guard<std::mutex> l(mu_);
    return pending_.size();
  }

  uint64_t Wakes() {
    std::lock_guard<std::mutex> l(mu_);
    return wakes_;
  }

  uint64_t Looks() {
    std::lock_guard<std::mutex> l(mu_);
    return looks_;
  }

  MonoTime WakeAt() {
    std::lock_guard<std::mutex> l(mu_);
    return wakeAt_;
  }

 private:
  struct ExitGuard {
    DeadlineTimer* timer;
    ~ExitGuard() { timer->stop(); }
  };

  void run() {
    std::unique_lock<std::mutex> l(mu_);
    std::vector<std::weak_ptr<ContextState>>& due = due_;
    while (!stopping_ && !pausing_) {
      // Whenever it returns, the loop looks at pending_ again before it
      // waits anew, so wakeAt_ only ever has to be late, never early.
      looks_++;
      const auto now = std::chrono::steady_clock::now();
      if (pending_.empty()) {
        if (wakeAt_ > now && wakeAt_ != MonoTime::max()) {
          // Woken for an entry removed since: it keeps to the time that
          // entry set, as if it had slept through. Waiting for the next Add
          // instead would let every short call, each alone in the timer and
          // gone before the thread looks, wake it again.
          const auto until = wakeAt_;
          cv_.wait_until(l, until);
          continue;
        }
        wakeAt_ = MonoTime::max();
        cv_.wait(l);
        continue;
      }
      if (pending_.begin()->first.when > now) {
        // A copy: the entry may be erased while we wait.
        const auto when = pending_.begin()->first.when;
        wakeAt_ = when;
        cv_.wait_until(l, when);
        continue;
      }
      while (!pending_.empty() && pending_.begin()->first.when <= now) {
        due.push_back(std::move(pending_.begin()->second));
        pending_.erase(pending_.begin());
      }
      // Cancel without the lock: callbacks run, and a state destroyed here
      // calls Remove.
      l.unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded);
      }
      due.clear();
      l.lock();
    }
  }

  Error startLocked() {
    if (stopping_) return Error();  // exiting: deadlines no longer fire
    Result<std::jthread> t = StartThread("context deadline timer", [this] { run(); });
    if (!t) return t.error();
    thread_ = new std::jthread(std::move(*t));
    wakeAt_ = MonoTime::min();  // it looks at pending_ before it first waits
    return Error();
  }

  void stop() {
    std::jthread* t;
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      cv_.notify_all();
      t = thread_;
    }
    if (t != nullptr && t->get_id() != std::this_thread::get_id()) t->join();
  }

  // fork: the child gets the map intact (the lock is held across fork), a
  // fresh condition variable (the parent's may count the parent's waiter),
  // and a thread of its own, since the parent's does not exist there.
  //
  // Under ThreadSanitizer the thread does not live across the fork either:
  // its runtime keeps the parent's live threads registered in the child,
  // and glibc hands their stacks to the child's first new threads, so one
  // of those gets the same id, and the child dies at its join ("dup thread
  // with used id"). The parent's thread is stopped before the fork and a
  // new one started after it.
  static void forkPrepare() {
    DeadlineTimer& t = self();
    std::unique_lock<std::mutex> l(t.mu_);
    if constexpr (kUnderTsan) {
      while (t.pausing_) {  // another thread's fork is stopping it
        l.unlock();
        std::this_thread::yield();
        l.lock();
      }
      std::jthread* th = t.thread_;
      if (th != nullptr && th->get_id() != std::this_thread::get_id()) {
        // While it ends, thread_ stays set: an Add starts no other.
        t.pausing_ = true;
        t.cv_.notify_all();
        l.unlock();  // the thread may be cancelling contexts, which takes it
        th->join();
        l.lock();
        t.pausing_ = false;
        t.thread_ = nullptr;
        delete th;
      }
    }
    (void)l.release();  // held across the fork
  }
  static void forkParent() {
    DeadlineTimer& t = self();
    if (kUnderTsan && t.thread_ == nullptr && !t.pending_.empty()) (void)t.startLocked();
    t.mu_.unlock();
  }
  static void forkChild() {
    DeadlineTimer& t = self();
    new (&t.cv_) std::condition_variable;
    if (t.thread_ != nullptr) t.orphans_.push_back(t.thread_);
    t.thread_ = nullptr;
    // Without a thread the deadlines wait for the next Add, which tries again.
    if (!t.pending_.empty()) (void)t.startLocked();
    t.mu_.unlock();
  }
  static DeadlineTimer& self() { return *instance_; }

  static inline DeadlineTimer* instance_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<ContextState>> pending_;  // guarded by mu_
  std::jthread* thread_ = nullptr;                           // guarded by mu_
  // Handles of a parent process's thread after fork; never joined, kept
  // reachable.
  std::vector<std::jthread*> orphans_;
  bool stopping_ = false;  // guarded by mu_
  bool pausing_ = false;   // guarded by mu_: the thread ends for a fork
  // Guarded by mu_: the latest the thread looks at pending_ again by itself
  // (max: it waits for a notification); an Add with an earlier deadline
  // wakes it and sets it. Before the thread first waits, min; while it
  // cancels due entries, a time that may be past: it looks again before it
  // waits. With nothing pending the thread still sleeps until a time ahead.
  MonoTime wakeAt_ = MonoTime::min();
  uint64_t wakes_ = 0;  // guarded by mu_: notifications sent by Add
  uint64_t looks_ = 0;  // guarded by mu_: the thread's looks at pending_
  // Scratch of the timer thread. A member, not a local: after fork the
  // parent's thread is gone, and memory only its stack pointed to would look
  // leaked.
  std::vector<std::weak_ptr<ContextState>> due_;
};

std::atomic<uint64_t> next_timer_seq{0};

}  // namespace

ContextState::~ContextState() {
  if (timed) DeadlineTimer::Get().Remove(timer_key);
}

void ContextState::Cancel(const Error& e) {
  Registration reg;
  bool was_timed;
  {
    std::lock_guard<std::mutex> l(mu);
    if (ended) return;
    ended = true;
    err = e;
    reg = std::move(parent_reg);
    was_timed = timed;
    timed = false;
  }
  if (was_timed) DeadlineTimer::Get().Remove(timer_key);
  done.Set();
  // reg goes here: the parent no longer needs to reach us. When this runs
  // inside that very callback, dropping it does not wait for itself.
}

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }
uint64_t DeadlineTimerWakes() { return DeadlineTimer::Get().Wakes(); }
uint64_t DeadlineTimerLooks() { return DeadlineTimer::Get().Looks(); }
MonoTime DeadlineTimerWakeAt() { return DeadlineTimer::Get().WakeAt(); }

}  // namespace internal

using internal::ContextState;

class ContextAccess {
 public:
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.s_; }
};

namespace {

std::pair<Context, CancelFunc> newCancelable(const Context& parent, std::optional<MonoTime> deadline) {
  const std::shared_ptr<ContextState>& p = ContextAccess::State(parent);
  ContextState* po = p->owner;
  auto s = std::make_shared<ContextState>();
  s->parent = p;
  const bool own = deadline.has_value() && (!po->deadline || *deadline < *po->deadline);
  s->deadline = own ? deadline : po->deadline;
  if (own) s->timer_key = internal::TimerKey{*deadline, internal::next_timer_seq.fetch_add(1) + 1};

  if (po->can_end) {
    std::weak_ptr<ContextState> weak = s;
    // po outlives the callback: the registration lives in s, and s holds p.
    Registration r = po->done.OnSet([weak, po] {
      if (auto c = weak.lock()) c->Cancel(po->err);
    });
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->ended) s->parent_reg = std::move(r);
    // Otherwise the parent has ended us already; r is dropped after unlock.
  }

  if (own) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      s->Cancel(ErrDeadlineExceeded);
    } else if (*deadline != MonoTime::max()) {
      Error timerErr;
      {
        std::lock_guard<std::mutex> l(s->mu);
        if (!s->ended) {
          timerErr = internal::DeadlineTimer::Get().Add(s->timer_key, s);
          s->timed = !timerErr;
        }
      }
      // A deadline nobody can enforce would let a wait run past it: the
      // context ends at once, with the reason.
      if (timerErr) s->Cancel(Errorf("context deadline cannot be kept: %w", timerErr));
    }
  }

  std::weak_ptr<ContextState> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {ContextAccess::Make(std::move(s)), std::move(cancel)};
}

}  // namespace

Context::Context() : s_(Background().s_) {}

Error Context::Err() const {
  const ContextState* o = s_->owner;
  if (!o->done.IsSet()) return Error();
  return o->err;
}

const Event& Context::Done() const { return s_->owner->done; }

std::optional<MonoTime> Context::Deadline() const { return s_->owner->deadline; }

const void* Context::Value(const void* key) const {
  if (key == nullptr) return nullptr;
  for (const ContextState* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

const Context& Background() {
  // Never destroyed: contexts are used by threads that may outlive statics.
  alignas(Context) static unsigned char storage[sizeof(Context)];
  static const Context* bg = [] {
    auto s = std::make_shared<ContextState>();
    s->can_end = false;
    return new (storage) Context(ContextAccess::Make(std::move(s)));
  }();
  return *bg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return newCancelable(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return newCancelable(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  const MonoTime now = std::chrono::steady_clock::now();
  if (timeout <= Duration::zero()) return newCancelable(parent, now);
  // Saturate: a huge timeout means no deadline rather than an overflow.
  if (timeout >= MonoTime::max() - now) {
    return newCancelable(parent, MonoTime::max());
  }
  return newCancelable(parent, now + timeout);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const std::shared_ptr<ContextState>& p = ContextAccess::State(parent);
  auto s = std::make_shared<ContextState>();
  s->parent = p;
  s->owner = p->owner;
  s->key = key;
  s->value = std::move(value);
  return ContextAccess::Make(std::move(s));
}

CancelScope::CancelScope(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

}  // namespace base
