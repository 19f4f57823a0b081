#include "base/sync.h"

#include <list>

#include "base/thread.h"

namespace base {

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  count_ += n;
  if (count_ < 0) Panic("base: negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

Error WaitGroup::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  if (cv_.wait(l, ctx.Done().token(), [&] { return count_ == 0; })) return Error();
  return ctx.Err();
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  cancel_();
  // Joins the tasks; an owner that wanted their error called Wait itself.
  (void)Wait();
}

const Context& TaskGroup::ctx() const { return ctx_; }

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::vector<std::jthread> done;  // joined after the lock is released
  std::unique_lock<std::mutex> l(mu_);
  for (uint64_t id : finished_) {
    if (auto node = tasks_.extract(id)) done.push_back(std::move(node.mapped()));
  }
  finished_.clear();
  const uint64_t id = next_id_++;
  // The task reports itself finished under mu_, which is held here until it
  // is in tasks_.
  Result<std::jthread> t = StartThread("task group", [this, id, fn = std::move(fn)] {
    Error err = fn(ctx_);
    if (err) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!first_) first_ = err;
      }
      cancel_();
    }
    std::lock_guard<std::mutex> l(mu_);
    finished_.push_back(id);
  });
  if (t) {
    tasks_.emplace(id, std::move(*t));
    return;
  }
  // A task that could not start failed: the group ends as on any task error.
  if (!first_) first_ = t.error();
  l.unlock();
  cancel_();
}

Error TaskGroup::Wait() {
  std::lock_guard<std::mutex> w(wait_mu_);
  for (;;) {
    std::vector<std::jthread> running;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (tasks_.empty()) {
        // Every task ever started has been joined, so none will report again.
        finished_.clear();
        return first_;
      }
      for (auto& [id, t] : tasks_) running.push_back(std::move(t));
      tasks_.clear();
    }
    // Tasks may Go more tasks meanwhile; the loop joins those too.
    for (auto& t : running) t.join();
  }
}

}  // namespace base
