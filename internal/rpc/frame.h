// The frame of the bridge between gRPC's server APIs and the services'
// blocking handlers: the per-server state every call goes through, and
// what every call holds. Included only by the binding sources: it pulls in
// gRPC.
//
// Every method of every registered service enters through one of two call
// families: the completion-queue calls (queued_calls.h: the health, search,
// catalog, query worker, merge, placement and admin services) or the
// callback calls (callback_calls.h: the others). Each first passes the
// draining guard (Frame::admit): a refused call ends with UNAVAILABLE
// "server is draining" and never reaches its handler. An admitted call gets
// a base::Context that the call's cancellation ends (client gone, deadline
// passed, hard stop), and its handler runs on a thread of the frame's pool,
// where it may block: receives wait for the client, and sends for room in
// the stream's small send queue (queuedWriter, send_queue.h). The pool is
// bounded: calls beyond its threads queue in arrival order, and a thread
// idle for a while ends.
//
// The server polls one completion queue per core it may use, each on a
// thread of its own, and gRPC gives each connection to one of them, at
// random; those threads are the only ones of the server that wait for the
// transport while no callback service is registered. A queue's thread
// runs a short handler inline and writes its answer, with no hand-off to a
// handler thread and, when the answer is small, in one write to the
// socket. gRPC's poller is shared by the queues' threads: the one that
// reads a request may be another queue's, which then wakes the call's own.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/tsan.h"
#include "internal/rpc/client_queue.h"
#include "internal/rpc/health.h"

namespace quorvantis::rpc {

namespace internal {

// What the send queues of one server's streams have seen.
struct sendQueueStats {
  std::atomic<int64_t> waits{0};       // Sends that waited for room
  std::atomic<int64_t> mostQueued{0};  // the most messages ever queued behind a write in flight

  void noteQueued(size_t n) {
    int64_t seen = mostQueued.load(std::memory_order_relaxed);
    while (static_cast<int64_t>(n) > seen &&
           !mostQueued.compare_exchange_weak(seen, static_cast<int64_t>(n), std::memory_order_relaxed)) {
    }
  }
};

// One operation of a completion-queue call that ended; the queue's thread
// carries the call on from it.
using queueTag = QueueTag;

template <typename T, void (T::*Fn)(bool)>
using memberTag = MemberTag<T, Fn>;

// Asks for the next calls of a completion-queue method on a queue.
using queueStarter = std::function<void(grpc::ServerCompletionQueue*)>;

// A stream that the frame ends when the server drains (queuedBidiCall read
// message by message). The
// frame holds it while it ends it, so that the call's end cannot delete it
// under the frame's hands.
class drainableStream {
 public:
  virtual void hold() = 0;
  virtual void letGo() = 0;
  virtual void drained() = 0;

 protected:
  ~drainableStream() = default;
};

// The per-server state of the bridge: the draining guard with its count of
// running calls, the pool of handler threads, the completion queues with
// their threads, and the send queues' figures.
class Frame {
 public:
  explicit Frame(std::shared_ptr<HealthServer> health) : health_(std::move(health)) {}
  ~Frame();

  // Decides once, at the start of a call, whether it runs: health calls
  // always, every other call only while the whole server is SERVING. An
  // admitted non-health call counts as running until release.
  bool admit(std::string_view method, const base::Context& ctx);
  void release(std::string_view method);
  // Whether a short handler of a completion-queue stream may run inline on
  // the queue's thread: no handler of such a stream runs on the pool (its
  // sends wait for writes that the queue's thread completes only once the
  // inline one has returned), and at most kInlineBacklog calls run per
  // queue polled, beyond which the queues' threads would fall behind and
  // the pool's threads help.
  // Other short handlers beside it merely wait their turn on the thread,
  // sparing each its hand-off to a pool thread and back.
  bool queueMayRunInline();
  // Whether a handler that waits only on its queue's loop (QueueLoop) may
  // run there: within the backlog, whatever runs on the pool, since the
  // thread completes the pool's writes on its queue whenever the handler
  // waits, which is most of its time.
  bool queueMayRunOnLoop();
  // A completion-queue stream's handler went to the pool (true), or
  // returned there (false).
  void queuedStreamOnPool(bool started);
  static constexpr int64_t kInlineBacklog = 8;
  // Waits until no admitted non-health call is running, or until deadline.
  // Returns whether none is.
  bool waitIdle(base::MonoTime deadline);

  // Runs fn on a pool thread: an idle one, else a new one while the pool
  // holds fewer than poolBound() threads, else the first that comes free
  // (tasks start in the order they came). A thread idle for kPoolIdle ends.
  // Fails only when no thread could be started and none runs that would
  // take fn later; fn is then dropped unrun.
  base::Error run(std::function<void()> fn);
  // Runs fn on a thread of its own, outside the bound: for a handler that
  // waits on events for as long as its call lasts (a health watch), which
  // must not hold a pool thread that queued calls wait for. The thread
  // joins the pool afterwards if the pool has room, else it ends.
  base::Error runApart(std::function<void()> fn);
  // Ends the pool's threads once their work is done; for the server's end.
  void joinThreads();

  // The most threads the pool runs at once: 8 per core, at least 64. Calls
  // beyond it queue; so do handlers waiting for another call to this very
  // server, which must therefore stay fewer than the bound.
  static size_t poolBound();
  static constexpr base::Duration kPoolIdle = std::chrono::seconds(2);
  // The name of the pool's threads, as the system shows it.
  static constexpr const char* kHandlerThreadName = "qv-rpc-handler";

  // How many completion queues a server polls: one per core the process
  // may use when it asks (its affinity), at most kMostQueues.
  static size_t queueCount();
  static constexpr size_t kMostQueues = 16;
  // The name of the queues' threads, as the system shows it.
  static constexpr const char* kQueueThreadName = "qv-rpc-queue";
  // The scheduler slice the queues' threads ask for (base::SetThreadSlice).
  static constexpr base::Duration kQueueSlice = std::chrono::microseconds(100);

  // Takes the server's completion queues, asks each for its first calls
  // and polls each on a thread of its own: the operations a call starts on
  // that thread complete there, with no hand-off.
  void serveQueues(std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues,
                   const std::vector<queueStarter>& starters);
  // Whether this thread runs a handler with its queue's loop lent to it: a
  // call arriving in that handler's wait does not get the loop too, since
  // the first handler could go on only once the second had ended.
  static bool loopLent();
  // Runs fn on the thread of queue with the queue's loop lent to it
  // (QueueLoop::Current); not while a loop is lent on this thread already.
  void lendLoop(grpc::ServerCompletionQueue* queue, const std::function<void()>& fn);
  // Runs request (which asks gRPC for one more call) unless the queues are
  // closing; returns whether it ran.
  bool requestWhileOpen(const std::function<void()>& request);
  // A completion-queue call object came to life, or was deleted.
  void callCreated();
  void callDeleted();
  // Counts a client call as a call object and returns the queue it runs
  // on; null when there is no queue or the queues are closing.
  grpc::CompletionQueue* holdForClient();
  // Once the gRPC server has shut down: waits for every call object to be
  // gone, then shuts the queues down and joins their threads.
  void stopQueues();

  // The streams read message by message (queuedBidiCall) stay open for as long
  // as their clients keep them, holding no thread: a drain ends each at
  // once with kDraining (endReadStreams), and one that begins after that
  // is ended as it is tracked (trackReadStream answers false).
  bool trackReadStream(drainableStream* s);
  void untrackReadStream(drainableStream* s);
  void endReadStreams();

  // The calls run apart (health watches) last until their client leaves;
  // cancelApart ends those running and every one that starts later, for the
  // server's end.
  void trackApart(grpc::ServerContext* c);
  void untrackApart(grpc::ServerContext* c);
  void cancelApart();

  sendQueueStats& sendStats() { return sendStats_; }

 private:
  // Starts a thread that runs first (if any), then serves the pool while
  // the pool has room. Called under poolMu_.
  base::Error startThread(std::function<void()> first);
  void worker(std::function<void()> first);

  std::shared_ptr<HealthServer> health_;

  std::mutex drainMu_;
  std::condition_variable idle_;  // running_ dropped to 0
  int64_t running_ = 0;           // guarded by drainMu_
  int64_t queuedOnPool_ = 0;      // completion-queue streams' handlers on the pool; guarded by drainMu_
  int64_t inlineBacklog_ = kInlineBacklog;  // for the queues polled; guarded by drainMu_

  std::mutex poolMu_;
  std::condition_variable work_;             // a task was queued, or stopping
  std::condition_variable threadEnded_;      // live_ dropped
  std::deque<std::function<void()>> tasks_;  // guarded by poolMu_
  size_t idleThreads_ = 0;                   // pool threads waiting for work; guarded by poolMu_
  size_t pooled_ = 0;                        // threads serving the pool; guarded by poolMu_
  size_t live_ = 0;                          // every thread started and not yet ended; guarded by poolMu_
  bool stopping_ = false;                    // guarded by poolMu_
  // Handles of the live threads, and of the last one that ended: each ending
  // thread joins the one that ended before it, so that at most one handle
  // waits to be joined.
  std::list<std::jthread> threads_;  // guarded by poolMu_
  std::jthread lastEnded_;           // guarded by poolMu_

  std::mutex queuesMu_;
  std::condition_variable noCalls_;                                 // calls_ dropped to 0
  bool queuesClosed_ = false;                                       // guarded by queuesMu_
  int64_t calls_ = 0;                                               // guarded by queuesMu_
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;  // guarded by queuesMu_
  std::vector<std::jthread> pollers_;                               // guarded by queuesMu_

  std::mutex readMu_;
  std::set<drainableStream*> reading_;  // guarded by readMu_
  bool readEnded_ = false;              // guarded by readMu_

  std::mutex apartMu_;
  std::set<grpc::ServerContext*> apart_;  // guarded by apartMu_
  bool apartCancelled_ = false;           // guarded by apartMu_

  sendQueueStats sendStats_;
};

// The call's status for a handler's error: the status the error carries,
// DEADLINE_EXCEEDED or CANCELLED for the end of a context, or UNKNOWN with
// its text.
grpc::Status toStatus(const base::Error& err);
// A base::Context for a call, ending at the call's deadline.
std::pair<base::Context, base::CancelFunc> callContext(const grpc::ServerContextBase* c);

extern const grpc::Status kDraining;  // UNAVAILABLE "server is draining"
// INVALID_ARGUMENT "rpc: undecodable stream message": a stream read as bytes
// (queuedBidiMethod's RawRead) got bytes that are no message of its kind.
base::Error undecodableMessage();

// Adds to the call's response headers the encodings the server accepts,
// "grpc-accept-encoding: identity, deflate, gzip", as gRPC's message
// compression filter would. The server runs without that filter: it holds
// any message written before the headers until they come, which would stop
// a call's messages from going ahead of its headers (queuedWriter). The
// server never compresses its answers; it still takes compressed requests.
void advertiseEncodings(grpc::ServerContextBase* c);

// The status of a call whose handler could not be given a thread:
// RESOURCE_EXHAUSTED with the reason.
grpc::Status noThread(const base::Error& err);

// The answer of an unimplemented method: UNIMPLEMENTED "method <name> not
// implemented".
base::Error unimplemented(std::string_view method);

// After a reactor's OnDone, gRPC goes on, on the same thread, to take its
// own objects of the call apart (the request and the response, its call
// object, the server context: the code after OnDone in its CallOnDone) and
// then to its other work. It orders that teardown after every earlier
// access to those objects with its own locks, which ThreadSanitizer does not
// see. The project's own accesses to them come before OnDone in an order
// marked for it (callScope's handOver and takeBack), but gRPC's code inlined
// from its headers also touches them on other threads after the reactor was
// handed over (binding the reactor, finishing the call). A report of such an
// access against the teardown is left out by test/tsan.supp, which names
// gRPC's functions, unless ThreadSanitizer has lost the access's stack (a
// busy gRPC thread's history runs over), and then nothing can tell it from
// an access of the project's. So under ThreadSanitizer a thread that ran
// OnDone ignores memory accesses (leftToGrpc) until it next enters the
// project's code (enteredFromGrpc: a reaction, a call arriving or starting)
// or ends: in between it runs only gRPC's code, and protobuf's on gRPC's
// behalf (parsing a new call's request, freeing an old call's messages).
// Elsewhere both are no-ops.
void leftToGrpc();
void enteredFromGrpc();

// What every call reactor holds: its context, ended with the call, and its
// admission into the frame, released when the call is done.
class callScope {
 protected:
  callScope(Frame* f, grpc::CallbackServerContext* c, std::string_view method) : frame_(f), method_(method) {
    enteredFromGrpc();
    bind(c);
  }
  // For a call known only once it arrives: bind it then.
  callScope(Frame* f, std::string_view method) : frame_(f), method_(method) { enteredFromGrpc(); }
  ~callScope() {
    if (cancel_) cancel_();
  }
  void bind(grpc::ServerContextBase* c) {
    std::tie(ctx_, cancel_) = callContext(c);
    deadline_ = c->deadline();
    advertiseEncodings(c);
  }

  // gRPC ended the call. At the deadline that is the deadline's doing: the
  // context, which carries the same deadline, then ends by itself, as
  // ErrDeadlineExceeded rather than ErrCanceled. Near the deadline the end is
  // usually the client's deadline firing first (its reset stream looks like a
  // cancellation here), a transit time plus any scheduling delay before ours:
  // hence the slack, generous for a loaded machine. The check reads gRPC's own
  // deadline on its clock: the context's steady copy can lie later by as long
  // as the thread was preempted while converting it.
  void callEnded() {
    constexpr auto kSlack = std::chrono::milliseconds(100);
    if (ctx_.Deadline() && std::chrono::system_clock::now() + kSlack >= deadline_) return;
    cancel_();
  }

  // False while the frame drains: the call then finishes with kDraining.
  bool admit() {
    admitted_ = frame_->admit(method_, ctx_);
    return admitted_;
  }
  void leave() {
    if (admitted_) frame_->release(method_);
  }

  // gRPC runs what it calls back for a call (its reactions, an operation's
  // completion) after whatever was handed to it before (the reactor, the
  // operation), and OnDone after every other reaction has returned, ordering
  // them with locks of its own that ThreadSanitizer, for a gRPC not built
  // with it, does not see. These mark that order on the call: handOver
  // right before anything goes to gRPC (an operation, or the call itself as
  // a reaction returns), takeBack first thing in what comes back.
  void handOver() const { base::HappensBefore(this); }
  void takeBack() const {
    enteredFromGrpc();
    base::HappensAfter(this);
  }

  Frame* frame_;
  std::string_view method_;
  bool admitted_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::chrono::system_clock::time_point deadline_ = std::chrono::system_clock::time_point::max();  // gRPC's
};

}  // namespace internal
}  // namespace quorvantis::rpc
