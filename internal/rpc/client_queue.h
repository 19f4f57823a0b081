// A server's completion queue lent to a long-lived client call of the same
// process. A thread blocked in a synchronous read of a stream that is idle
// most of the time still waits inside gRPC's poller, and with the default
// poller the process's one polling role is handed between it and the
// server's queue thread on every event the server gets. An asynchronous
// operation on the server's queue waits in no thread: its completion runs
// on the queue thread, which polls anyway.
#pragma once

#include <type_traits>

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

// The completion queue of the server whose queue thread runs the calling
// handler inline although the handler waits: a handler that waits only for
// client calls it makes itself (a coordinator's search waiting for its
// workers' streams). Its calls' operations go on the queue (tags QueueTag),
// and it waits for them by running the queue on its own thread: the thread
// that reads the transport is the one that carries on, with no hand-off
// between threads, and the server's other calls go on meanwhile. Only the
// handler's thread may use the loop, and only while the handler runs.
class QueueLoop {
 public:
  QueueLoop(const QueueLoop&) = delete;
  QueueLoop& operator=(const QueueLoop&) = delete;

  // The loop lent to the handler the calling thread runs; null on any other
  // thread, and on a queue thread outside such a handler.
  static QueueLoop* Current();

  // The queue, held open for one client call; Release once every operation
  // of the call has completed.
  grpc::CompletionQueue* Hold();
  void Release();

  // Completes the queue's operations on this thread until done() holds
  // (asked before each wait).
  template <typename Done>
  void RunUntil(Done&& done) {
    runUntil([](void* d) { return static_cast<bool>((*static_cast<std::remove_reference_t<Done>*>(d))()); }, &done);
  }
  // Completes the operations the queue already holds, waiting for none.
  void RunReady();

 private:
  friend class internal::Frame;
  QueueLoop(internal::Frame* frame, grpc::CompletionQueue* queue) : frame_(frame), queue_(queue) {}
  void runUntil(bool (*done)(void*), void* arg);

  internal::Frame* frame_;
  grpc::CompletionQueue* queue_;
};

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
