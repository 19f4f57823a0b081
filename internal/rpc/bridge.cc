#include "internal/rpc/bridge.h"

#include "base/status.h"

namespace quorvantis::rpc {

const base::Error ErrStreamClosed = base::NewError("rpc: stream closed");

namespace internal {
namespace {

constexpr std::string_view kHealthPrefix = "/grpc.health.v1.Health/";

}  // namespace

const grpc::Status kDraining(grpc::StatusCode::UNAVAILABLE, "server is draining");

base::Error unimplemented(std::string_view method) {
  return base::StatusErr(base::StatusCode::kUnimplemented, "method " + std::string(method) + " not implemented");
}

Frame::~Frame() {
  stopQueues();
  joinThreads();
}

bool Frame::admit(std::string_view method, const base::Context& ctx) {
  if (method.starts_with(kHealthPrefix)) return true;
  // The status is read once, under the lock that waitIdle counts under: a
  // call that saw SERVING is counted before a drain can find the server idle.
  std::lock_guard lock(drainMu_);
  if (!isServing(ctx, *health_)) return false;
  ++running_;
  return true;
}

void Frame::release(std::string_view method) {
  if (method.starts_with(kHealthPrefix)) return;
  std::lock_guard lock(drainMu_);
  if (--running_ == 0) idle_.notify_all();
}

bool Frame::runningAtMost(int64_t n) {
  std::lock_guard lock(drainMu_);
  return running_ <= n;
}

bool Frame::waitIdle(base::MonoTime deadline) {
  std::unique_lock lock(drainMu_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

void Frame::run(std::function<void()> fn) {
  std::lock_guard lock(poolMu_);
  tasks_.push_back(std::move(fn));
  // Every queued task needs a thread of its own that is free now: a handler
  // may wait for another call to this very server.
  if (tasks_.size() <= idleThreads_) {
    work_.notify_one();
    return;
  }
  threads_.emplace_back([this] { worker(); });
}

void Frame::worker() {
  std::unique_lock lock(poolMu_);
  while (true) {
    if (tasks_.empty()) {
      ++idleThreads_;
      work_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
      --idleThreads_;
      if (tasks_.empty()) return;
    }
    std::function<void()> fn = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

void Frame::joinThreads() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(poolMu_);
    stopping_ = true;
    work_.notify_all();
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void Frame::serveQueues(std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues,
                        const std::vector<queueStarter>& starters) {
  // The first requests go in before any thread polls (not under queuesMu_:
  // each request takes it).
  for (auto& q : queues) {
    for (const queueStarter& start : starters) start(q.get());
  }
  std::lock_guard lock(queuesMu_);
  for (auto& q : queues) {
    pollers_.emplace_back([cq = q.get()] {
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) static_cast<queueTag*>(tag)->complete(ok);
    });
    queues_.push_back(std::move(q));
  }
}

bool Frame::requestWhileOpen(const std::function<void()>& request) {
  // Under the lock: a queue is never shut down between the check and the
  // request (gRPC forbids new operations on a queue that shut down).
  std::lock_guard lock(queuesMu_);
  if (queuesClosed_) return false;
  request();
  return true;
}

void Frame::callCreated() {
  std::lock_guard lock(queuesMu_);
  ++calls_;
}

void Frame::callDeleted() {
  std::lock_guard lock(queuesMu_);
  if (--calls_ == 0) noCalls_.notify_all();
}

void Frame::stopQueues() {
  std::vector<std::jthread> pollers;
  {
    std::unique_lock lock(queuesMu_);
    if (queuesClosed_) return;
    // The server has shut down: its outstanding requests come back failed
    // and its calls are cancelled, so the call objects go soon, while the
    // queues still run. None may start an operation once a queue shuts down.
    noCalls_.wait(lock, [&] { return calls_ == 0; });
    queuesClosed_ = true;
    for (auto& q : queues_) q->Shutdown();
    pollers.swap(pollers_);
  }
  pollers.clear();  // joins once each queue is drained
  std::lock_guard lock(queuesMu_);
  queues_.clear();
}

grpc::Status toStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  if (const auto* s = base::As<base::StatusError>(err)) {
    return grpc::Status(static_cast<grpc::StatusCode>(s->code()), s->message(), s->details());
  }
  // A handler that stopped because its call's context ended: the status
  // says which end, whichever of gRPC's deadline and the context's came first.
  if (base::Is(err, base::ErrDeadlineExceeded)) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Message());
  if (base::Is(err, base::ErrCanceled)) return grpc::Status(grpc::StatusCode::CANCELLED, err.Message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

std::pair<base::Context, base::CancelFunc> callContext(const grpc::ServerContextBase* c) {
  const auto deadline = c->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return base::WithCancel(base::Background());
  const auto left = deadline - std::chrono::system_clock::now();
  // Beyond what a steady time point holds: as good as none.
  if (left > std::chrono::hours(24 * 365 * 100)) return base::WithCancel(base::Background());
  return base::WithDeadline(base::Background(),
                            std::chrono::steady_clock::now() + std::chrono::duration_cast<base::Duration>(left));
}

}  // namespace internal
}  // namespace quorvantis::rpc
