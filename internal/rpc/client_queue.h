// A server's completion queue lent to a long-lived client call of the same
// process. A thread blocked in a synchronous read of a stream that is idle
// most of the time still waits inside gRPC's poller, and with the default
// poller the process's one polling role is handed between it and the
// server's queue thread on every event the server gets. An asynchronous
// operation on the server's queue waits in no thread: its completion runs
// on the queue thread, which polls anyway.
#pragma once

namespace grpc {
class CompletionQueue;
}  // namespace grpc

namespace quorvantis::rpc {

namespace internal {
class Frame;
}  // namespace internal

// The tag of every operation started on a server's completion queue: the
// queue's thread calls complete once the operation ends. complete must be
// short and must not wait, since every call of the server waits behind it.
class QueueTag {
 public:
  virtual void complete(bool ok) = 0;

 protected:
  ~QueueTag() = default;
};

// A tag that completes by calling a member function of its object.
template <typename T, void (T::*Fn)(bool)>
class MemberTag final : public QueueTag {
 public:
  explicit MemberTag(T* t) : t_(t) {}
  void complete(bool ok) override { (t_->*Fn)(ok); }

 private:
  T* t_;
};

class Server;

class ClientQueue {
 public:
  // Holds the queue open for one client call and returns it, or null when
  // the server polls no queue or its queues are closing. The queue does
  // not shut down until Release: the holder must end its call (cancel it
  // and see every operation complete) before the server stops, or the
  // server's stop waits for it.
  grpc::CompletionQueue* Hold() const;
  // Once every operation of the held call has completed.
  void Release() const;

 private:
  friend ClientQueue ClientQueueOf(Server& server);
  explicit ClientQueue(internal::Frame* frame) : frame_(frame) {}
  internal::Frame* frame_;
};

// The queue of server, for client calls that live no longer than it.
ClientQueue ClientQueueOf(Server& server);

}  // namespace quorvantis::rpc
