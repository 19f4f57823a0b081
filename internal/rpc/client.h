// The client side's bridge: a call made for a base::Context, and a failed
// call's status as an error. Includes gRPC: for the few sources that dial.
#pragma once

#include <grpcpp/grpcpp.h>

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "internal/rpc/client_queue.h"

namespace quorvantis::rpc {

// A grpc::ClientContext for one call made on behalf of ctx: it carries ctx's
// deadline, and ending ctx cancels the call. Lives as long as the call.
class ClientCall {
 public:
  explicit ClientCall(const base::Context& ctx);
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;
  ~ClientCall();

  grpc::ClientContext* get() { return &context_; }

 private:
  grpc::ClientContext context_;
  base::Registration cancel_;  // destroyed first: no cancel reaches a dead context
};

// The completion queue one client call runs on, and the wait for its
// operations (tags QueueTag): the loop lent to the thread that makes the
// call (QueueLoop), held for the call, whose waits then run that loop; or
// else a queue of the call's own, drained when this goes. Declared before
// the call it serves, so that it outlives it. With a lent loop, only the
// thread that made the call may wait for it.
class CallQueue {
 public:
  CallQueue() : CallQueue(QueueLoop::Current()) {}
  explicit CallQueue(QueueLoop* loop);
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  grpc::CompletionQueue* queue() { return loop_ != nullptr ? lent_ : &*own_; }
  // Completes operations until done() holds.
  template <typename Done>
  void RunUntil(Done&& done) {
    if (loop_ != nullptr) {
      onLoopThread();
      loop_->RunUntil(done);
      return;
    }
    while (!done()) {
      if (!next()) return;  // not reached: the queue shuts down only after the last operation
    }
  }
  // Completes the operations already done, waiting for none.
  void RunReady();

 private:
  void onLoopThread() const;
  bool next();

  QueueLoop* loop_;
  grpc::CompletionQueue* lent_ = nullptr;
  std::optional<grpc::CompletionQueue> own_;
};

// The arguments of a channel from one of the cluster's processes to
// another (a coordinator's or merger's workers and mergers): gRPC's own
// retries off, since a run cursor retries a failed run on the next target
// itself, and the client call then goes without the retry layer's
// per-call state and copies of what it sends; channelz's per-call and
// per-message accounting off, since nothing here reads it; reconnection
// after a lost peer within 100-500 ms.
grpc::ChannelArguments PeerChannelArguments();

// No error for an OK status; otherwise a base::StatusError with the
// status's code, message and details.
base::Error ErrorFromStatus(const grpc::Status& status);

}  // namespace quorvantis::rpc
