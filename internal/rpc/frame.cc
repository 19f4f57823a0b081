#include "internal/rpc/frame.h"

#include <pthread.h>

#include <algorithm>

#include "base/cpus.h"
#include "base/format.h"
#include "base/sched.h"
#include "base/status.h"
#include "base/thread.h"
#include "internal/rpc/stream.h"

namespace quorvantis::rpc {

const base::Error ErrStreamClosed = base::NewError("rpc: stream closed");

namespace internal {
namespace {

constexpr std::string_view kHealthPrefix = "/grpc.health.v1.Health/";

}  // namespace

const grpc::Status kDraining(grpc::StatusCode::UNAVAILABLE, "server is draining");

base::Error undecodableMessage() {
  return base::StatusErr(base::StatusCode::kInvalidArgument, "rpc: undecodable stream message");
}

void advertiseEncodings(grpc::ServerContextBase* c) {
  static const std::string key = "grpc-accept-encoding", value = "identity, deflate, gzip";
  c->AddInitialMetadata(key, value);
}

grpc::Status noThread(const base::Error& err) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Message());
}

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

bool Frame::queueMayRunInline() {
  std::lock_guard lock(drainMu_);
  return queuedOnPool_ == 0 && running_ <= inlineBacklog_;
}

bool Frame::queueMayRunOnLoop() {
  std::lock_guard lock(drainMu_);
  return running_ <= inlineBacklog_;
}

void Frame::queuedStreamOnPool(bool started) {
  std::lock_guard lock(drainMu_);
  queuedOnPool_ += started ? 1 : -1;
}

bool Frame::waitIdle(base::MonoTime deadline) {
  std::unique_lock lock(drainMu_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

size_t Frame::poolBound() {
  static const size_t bound = std::max<size_t>(64, 8 * std::max(1u, std::thread::hardware_concurrency()));
  return bound;
}

base::Error Frame::run(std::function<void()> fn) {
  std::unique_lock lock(poolMu_);
  tasks_.push_back(std::move(fn));
  // Every queued task has an idle thread woken for it, while there are any.
  // Woken after the lock is let go: a thread woken under it would find the
  // lock held, sleep on it and need waking a second time.
  if (tasks_.size() <= idleThreads_) {
    lock.unlock();
    work_.notify_one();
    return {};
  }
  if (pooled_ >= poolBound()) return {};  // queued: the first thread that comes free takes it
  base::Error err = startThread(nullptr);
  if (err && pooled_ == 0) {
    // Nothing would ever take it.
    tasks_.pop_back();
    return err;
  }
  return {};  // else a running thread takes it when free
}

base::Error Frame::runApart(std::function<void()> fn) {
  std::lock_guard lock(poolMu_);
  return startThread(std::move(fn));
}

base::Error Frame::startThread(std::function<void()> first) {
  if (stopping_) return base::NewError("rpc: the server's handler threads have stopped");
  const bool apart = static_cast<bool>(first);
  base::Result<std::jthread> t =
      base::StartThread("handler", [this, first = std::move(first)]() mutable { worker(std::move(first)); });
  if (!t.has_value()) return t.error();
  // The new thread takes poolMu_ before it looks at its handle or the pool.
  threads_.push_back(std::move(*t));
  ++live_;
  if (!apart) ++pooled_;
  return {};
}

void Frame::worker(std::function<void()> first) {
  (void)pthread_setname_np(pthread_self(), kHandlerThreadName);
  std::unique_lock lock(poolMu_, std::defer_lock);
  if (first) {
    first();
    first = nullptr;
    lock.lock();
    if (pooled_ < poolBound()) ++pooled_;  // stays, as one of the pool
    else lock.unlock();
  } else {
    lock.lock();
  }
  if (lock.owns_lock()) {
    while (true) {
      if (tasks_.empty()) {
        ++idleThreads_;
        work_.wait_for(lock, kPoolIdle, [&] { return !tasks_.empty() || stopping_; });
        --idleThreads_;
        if (tasks_.empty()) break;  // idle too long, or stopping
      }
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      enteredFromGrpc();  // should gRPC ever run an OnDone inside the task
      lock.lock();
    }
    --pooled_;
  } else {
    lock.lock();
  }
  // Hand this thread's handle over and join the one that ended before.
  const auto self = std::this_thread::get_id();
  auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::jthread& t) { return t.get_id() == self; });
  std::jthread before = std::exchange(lastEnded_, std::move(*it));
  threads_.erase(it);
  --live_;
  threadEnded_.notify_all();
  lock.unlock();
  if (before.joinable()) before.join();
}

void Frame::joinThreads() {
  // The calls' last releases (from OnDone) came before the gRPC server was
  // done, ordered by gRPC's own locks; taking the lock they took orders them
  // before this server's end where ThreadSanitizer sees it too.
  { std::lock_guard lock(drainMu_); }
  std::jthread last;
  {
    std::unique_lock lock(poolMu_);
    stopping_ = true;
    work_.notify_all();
    threadEnded_.wait(lock, [&] { return live_ == 0; });
    last = std::move(lastEnded_);
  }
  // Joins the last to end, which joined the one before it, and so on.
  if (last.joinable()) last.join();
}

bool Frame::trackReadStream(drainableStream* s) {
  std::lock_guard lock(readMu_);
  if (readEnded_) return false;
  reading_.insert(s);
  return true;
}

void Frame::untrackReadStream(drainableStream* s) {
  std::lock_guard lock(readMu_);
  reading_.erase(s);
}

void Frame::endReadStreams() {
  std::vector<drainableStream*> open;
  {
    std::lock_guard lock(readMu_);
    readEnded_ = true;
    for (drainableStream* s : reading_) {
      s->hold();
      open.push_back(s);
    }
  }
  // Outside the lock: a stream's end may complete, and untrack it, on this
  // very thread.
  for (drainableStream* s : open) {
    s->drained();
    s->letGo();
  }
}

void Frame::trackApart(grpc::ServerContext* c) {
  std::lock_guard lock(apartMu_);
  if (apartCancelled_) {
    c->TryCancel();
    return;
  }
  apart_.insert(c);
}

void Frame::untrackApart(grpc::ServerContext* c) {
  std::lock_guard lock(apartMu_);
  apart_.erase(c);
}

void Frame::cancelApart() {
  std::lock_guard lock(apartMu_);
  apartCancelled_ = true;
  for (grpc::ServerContext* c : apart_) c->TryCancel();
}

size_t Frame::queueCount() {
  return std::clamp<size_t>(static_cast<size_t>(base::UsableCores()), 1, kMostQueues);
}

void Frame::serveQueues(std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues,
                        const std::vector<queueStarter>& starters) {
  // The first requests go in before any thread polls (not under queuesMu_:
  // each request takes it).
  for (auto& q : queues) {
    for (const queueStarter& start : starters) start(q.get());
  }
  {
    std::lock_guard lock(drainMu_);
    inlineBacklog_ = kInlineBacklog * static_cast<int64_t>(std::max<size_t>(1, queues.size()));
  }
  std::lock_guard lock(queuesMu_);
  for (auto& q : queues) {
    pollers_.emplace_back([cq = q.get()] {
      (void)pthread_setname_np(pthread_self(), kQueueThreadName);
      // Woken for each arriving call: a short slice lets it take a busy
      // CPU at once rather than wait for the busy thread's slice to end.
      (void)base::SetThreadSlice(kQueueSlice);
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) {
        // An operation started on another thread (a client call lent this
        // queue) is ordered before its completion only by gRPC's own locks.
        base::HappensAfter(tag);
        static_cast<queueTag*>(tag)->complete(ok);
      }
    });
    queues_.push_back(std::move(q));
  }
}

namespace {

thread_local QueueLoop* lentLoop = nullptr;

}  // namespace

bool Frame::loopLent() { return lentLoop != nullptr; }

void Frame::lendLoop(grpc::ServerCompletionQueue* queue, const std::function<void()>& fn) {
  if (lentLoop != nullptr) base::Panic("rpc: a queue's loop lent twice on one thread");
  QueueLoop loop(this, queue);
  lentLoop = &loop;
  struct unlend {
    ~unlend() { lentLoop = nullptr; }
  } unlendAtEnd;
  fn();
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

grpc::CompletionQueue* Frame::holdForClient() {
  std::lock_guard lock(queuesMu_);
  if (queuesClosed_ || queues_.empty()) return nullptr;
  ++calls_;
  return queues_.front().get();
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

namespace {

// Whether this thread ignores accesses since an OnDone; ends the ignoring
// with the thread (ThreadSanitizer refuses a thread that ends ignoring).
struct afterDone {
  bool ignoring = false;
  ~afterDone() {
    if (ignoring) base::IgnoreAccessesEnd();
  }
};
thread_local afterDone afterDoneState;

}  // namespace

void leftToGrpc() {
  if constexpr (base::kUnderTsan) {
    if (afterDoneState.ignoring) return;
    afterDoneState.ignoring = true;
    base::IgnoreAccessesBegin();
  }
}

void enteredFromGrpc() {
  if constexpr (base::kUnderTsan) {
    if (!afterDoneState.ignoring) return;
    afterDoneState.ignoring = false;
    base::IgnoreAccessesEnd();
  }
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

QueueLoop* QueueLoop::Current() { return internal::lentLoop; }

grpc::CompletionQueue* QueueLoop::Hold() {
  // The queue stays open: the handler that holds the loop is a call on it.
  frame_->callCreated();
  return queue_;
}

void QueueLoop::Release() { frame_->callDeleted(); }

void QueueLoop::runUntil(bool (*done)(void*), void* arg) {
  while (!done(arg)) {
    void* tag = nullptr;
    bool ok = false;
    // The queue shuts down only once every call on it is gone, and the
    // handler running this is one.
    if (!queue_->Next(&tag, &ok)) base::Panic("rpc: a lent queue shut down under its loop");
    base::HappensAfter(tag);
    static_cast<QueueTag*>(tag)->complete(ok);
  }
}

void QueueLoop::RunReady() {
  while (true) {
    void* tag = nullptr;
    bool ok = false;
    if (queue_->AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC)) != grpc::CompletionQueue::GOT_EVENT) return;
    base::HappensAfter(tag);
    static_cast<QueueTag*>(tag)->complete(ok);
  }
}
}  // namespace quorvantis::rpc
