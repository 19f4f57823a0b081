// The bridge between gRPC's server APIs and the services' blocking
// handlers. Included only by the binding sources: it pulls in gRPC.
//
// Every method of every registered service enters through queuedUnaryCall,
// queuedWriteCall or queuedBidiCall (gRPC's completion-queue API: the
// health, search, catalog, query worker, merge, placement and admin
// services) or through unaryCall or bidiCall (its callback API: the
// others). Each first passes the
// draining guard (Frame::admit): a refused call ends with UNAVAILABLE "server is draining"
// and never reaches its handler. An admitted call gets a base::Context that
// the call's cancellation ends (client gone, deadline passed, hard stop),
// and its handler runs on a thread of the frame's pool, where it may block:
// receives wait for the client, and sends for room in the stream's small
// send queue (queuedWriter). The pool is bounded: calls beyond its threads
// queue in arrival order, and a thread idle for a while ends.
//
// The completion queue has one thread, the only one of the server that
// waits for the transport while no callback service is registered: it reads
// a request, runs a short handler inline and writes its answer, with no
// hand-off between threads and, when the answer is small, in one write to
// the socket.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/tsan.h"
#include "internal/rpc/client_queue.h"
#include "internal/rpc/health.h"
#include "internal/rpc/stream.h"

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
  // inline one has returned), and at most kInlineBacklog calls run, beyond
  // which the one thread would fall behind and the pool's threads help.
  // Other short handlers beside it merely wait their turn on the thread,
  // sparing each its hand-off to a pool thread and back.
  bool queueMayRunInline();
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

// Starts a streaming call: admitted, its handler runs on the frame's
// threads and its result finishes the call once the messages it sent are
// written. (A short handler runs inline only through the completion queues:
// queuedWriteCall.)
template <typename Call, typename Handler>
auto* startStream(Call* call, Handler h) {
  if (!call->admit()) {
    call->Finish(kDraining);
    return call;
  }
  call->handOver();  // the reactor, to gRPC once this returns
  if (base::Error e = call->frame_->run([call, h = std::move(h)] { call->finishStream(toStatus(h(*call))); }); e) {
    call->finishStream(noThread(e));
  }
  return call;
}

template <typename Resp>
class unaryCall final : public grpc::ServerUnaryReactor, private callScope {
 public:
  using Handler = std::function<base::Result<Resp>(const base::Context&)>;

  static grpc::ServerUnaryReactor* start(Frame* f, grpc::CallbackServerContext* c, std::string_view method,
                                         Resp* resp, Handler h) {
    auto* call = new unaryCall(f, c, method);
    if (!call->admit()) {
      call->finish(kDraining);
      return call;
    }
    call->handOver();  // the reactor, to gRPC once this returns
    base::Error e = f->run([call, resp, h = std::move(h)] {
      base::Result<Resp> r = h(call->ctx_);
      if (r.has_value()) {
        *resp = std::move(*r);
        call->finish(grpc::Status::OK);
      } else {
        call->finish(toStatus(r.error()));
      }
    });
    if (e) call->finish(noThread(e));
    return call;
  }

  void OnCancel() override {
    takeBack();
    callEnded();
    handOver();
  }
  void OnDone() override {
    takeBack();
    leave();
    delete this;
    leftToGrpc();
  }

 private:
  unaryCall(Frame* f, grpc::CallbackServerContext* c, std::string_view method) : callScope(f, c, method) {}
  void finish(const grpc::Status& st) {
    handOver();
    Finish(st);
  }
};

// How many bytes of messages may go ahead of a call's headers. gRPC's
// transport completes a hinted write at once, holding its bytes, while the
// stream's unsent bytes stay within its write buffer (64 KiB, a channel
// argument this server leaves alone); past that the write waits for its
// bytes to leave, which they cannot before the headers do. Half of it, for
// a margin.
inline constexpr size_t kAheadBytes = 32 << 10;
inline constexpr size_t kMessagePrefix = 5;  // gRPC's flag and length before each message

// The send side of a server stream over the reactor's asynchronous writes.
// Send moves the message into a small ring and returns: the first message
// starts its write at once, the others are started one after another from
// OnWriteDone, so a handler that sends several messages pays no hand-off per
// message. The call's status goes out only after the last message, in the
// same operation when that message is still queued.
//
// A message with another queued behind it is written with the buffer hint:
// the transport keeps it, its write completes at once, and it leaves with
// the next unhinted write (the last one queued, or the status), so the
// messages a handler had ready leave together and the client wakes once
// for them rather than once per message. The last message queued is never
// hinted: nothing ready is held back waiting for a message that may come
// late. Nor, as a rule, is a call's first message: it carries the response
// headers, and gRPC holds hinted headers until something flushes them,
// while no next write may start before this one completes.
//
// Messages sent with more to follow (SendMore) are held while the queue
// has room and nothing is in flight, until a plain Send or the handler's
// end: an answer sent in one burst is then known whole before its first
// write, as an inline handler's is.
//
// Except when the whole answer is known before the first write (a handler
// run inline, or one whose burst was held, has returned) and the messages
// before the last are small (kAheadBytes): those are then written ahead of
// the headers, hinted, and
// the headers follow with the last message and the status, so that the
// answer leaves in one write to the socket. A reactor that can write a
// message without the headers says so with StartWriteAhead.
//
// A failed write, or the call's cancellation, breaks the stream: queued
// messages are dropped, a blocked or later Send fails with the context's
// error (or ErrStreamClosed), and the status still ends the call.
//
// A handler run inline, on the transport's thread, must never wait: no
// write can complete before it returns. Its Send fails instead of waiting,
// and its messages are written once it returns, all known by then. A
// handler run there with the queue's loop lent to it (QueueLoop) writes
// as one on a handler thread does, and waits for room by running the loop.
template <typename Reactor, typename Resp>
class queuedWriter {
 protected:
  // more: the handler sends more, or returns, right after (SendMore).
  base::Error send(Reactor* r, Resp&& msg, const base::Context& ctx, sendQueueStats& stats, bool more = false) {
    Resp* start = nullptr;
    {
      std::unique_lock lock(mu_);
      if (count_ == kSlots && !broken_) {
        if (inline_) return base::NewError("rpc: a handler run inline outran its send queue");
        stats.waits.fetch_add(1, std::memory_order_relaxed);
        if (onLoop_) {
          // The write in flight completes on this very thread: run the
          // queue until it has.
          lock.unlock();
          QueueLoop::Current()->RunUntil([&] {
            std::lock_guard relock(mu_);
            return count_ < kSlots || broken_;
          });
          lock.lock();
        } else {
          room_.wait(lock, [&] { return count_ < kSlots || broken_; });
        }
      }
      if (broken_) return ctx.Err() ? ctx.Err() : ErrStreamClosed;
      Resp& slot = slots_[(head_ + count_) % kSlots];
      if constexpr (std::is_same_v<Resp, grpc::ByteBuffer>) {
        slot.Clear();
        slot.Swap(&msg);  // a ByteBuffer has no move: its copy is another reference, made and dropped
      } else {
        slot = std::move(msg);
      }
      ++count_;
      // Nothing in flight: the first queued goes now, unless more follows
      // at once and the queue has room for it (the queue never fills with
      // nothing in flight: a Send would wait for room for ever).
      if (!writing_ && !inline_ && !(more && count_ < kSlots)) {
        writing_ = true;
        start = &slots_[head_];
      }
      stats.noteQueued(count_ - 1);
    }
    // Outside the lock: the completion may run on this very thread.
    if (start != nullptr) r->StartWrite(start, grpc::WriteOptions());
    return {};
  }

  // Ends the call with st once every queued message has been written (or
  // at once when the stream broke). The reactor may be gone on return.
  void finish(Reactor* r, const grpc::Status& st) {
    Resp* first = nullptr;
    bool last = false;
    {
      std::lock_guard lock(mu_);
      if (writing_) {
        final_ = st;  // the last completion finishes the call
        return;
      }
      if (count_ != 0) {  // an inline handler's messages or those held for more, none written yet
        writing_ = true;
        first = &slots_[head_];
        last = count_ == 1;
        if (!last) {
          final_ = st;
          ahead_ = fitsAhead();
        }
      }
    }
    if (first == nullptr) {
      r->Finish(st);
    } else if (last) {
      r->StartWriteAndFinish(first, grpc::WriteOptions(), st);
    } else if (ahead_) {
      startAhead(r, first);
    } else {
      r->StartWrite(first, grpc::WriteOptions());  // the first: carries the headers, never hinted
    }
  }

  // A write fails only once the call is over for good: `endCall` ends the
  // context before any sender wakes, so that it sees why.
  void writeDone(Reactor* r, bool ok, const base::CancelFunc& endCall) {
    if (!ok) endCall();
    Resp* next = nullptr;
    bool more = false, ahead = false;
    std::optional<grpc::Status> st;
    {
      std::lock_guard lock(mu_);
      ahead = ahead_;
      head_ = (head_ + 1) % kSlots;
      --count_;
      if (!ok) {
        broken_ = true;
        count_ = 0;
      }
      room_.notify_all();
      if (count_ != 0) {
        next = &slots_[head_];
        more = count_ > 1;
        // The status rides with the last message.
        if (count_ == 1 && final_) st = std::move(final_);
      } else {
        writing_ = false;
        if (final_) st = std::move(final_);
      }
    }
    if (next != nullptr && st) {
      r->StartWriteAndFinish(next, grpc::WriteOptions(), *st);
    } else if (next != nullptr && ahead && more) {
      startAhead(r, next);
    } else if (next != nullptr) {
      r->StartWrite(next, more ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
    } else if (st) {
      r->Finish(*st);
    }
  }

  // The handler runs on the transport's thread that started the call.
  void runsInline() {
    std::lock_guard lock(mu_);
    inline_ = true;
  }
  // The handler runs on the queue's thread with the queue's loop lent to
  // it: its writes start as from a handler thread, and a Send that finds
  // the queue full runs the loop until the write in flight completes.
  void runsOnLoop() {
    std::lock_guard lock(mu_);
    onLoop_ = true;
  }

  // The call ended: nothing queued is written any more; the write in
  // flight still completes.
  void cancelled() {
    std::lock_guard lock(mu_);
    broken_ = true;
    count_ = writing_ ? std::min<size_t>(count_, 1) : 0;
    room_.notify_all();
  }

 private:
  static constexpr size_t kSlots = kSendQueueDepth + 1;  // the write in flight and those behind it

  // Whether the queued messages before the last may go ahead of the
  // headers: the reactor can write them so, and together they stay within
  // kAheadBytes. Under mu_, with every message of the answer queued.
  bool fitsAhead() const {
    if constexpr (requires(Reactor* r, Resp* m) { r->StartWriteAhead(m); }) {
      size_t bytes = 0;
      for (size_t i = 0; i + 1 < count_; i++) bytes += wireBytes(slots_[(head_ + i) % kSlots]) + kMessagePrefix;
      return bytes <= kAheadBytes;
    } else {
      return false;
    }
  }
  // The reactor may take msg's contents: nothing reads a slot once its
  // write started.
  void startAhead(Reactor* r, Resp* msg) {
    if constexpr (requires { r->StartWriteAhead(msg); }) r->StartWriteAhead(msg);
  }
  static size_t wireBytes(const Resp& m) {
    if constexpr (std::is_same_v<Resp, grpc::ByteBuffer>) {
      return m.Length();
    } else {
      return m.ByteSizeLong();
    }
  }

  std::mutex mu_;
  std::condition_variable room_;        // a write completed, or the stream broke
  std::array<Resp, kSlots> slots_;      // ring: slots_[head_] is in flight while writing_
  size_t head_ = 0;                     // guarded by mu_
  size_t count_ = 0;                    // messages queued, the one in flight included; guarded by mu_
  bool writing_ = false;                // a write is in flight; guarded by mu_
  bool broken_ = false;                 // guarded by mu_
  bool inline_ = false;                 // guarded by mu_
  bool onLoop_ = false;                 // guarded by mu_
  bool ahead_ = false;                  // the messages before the last go ahead of the headers; guarded by mu_
  std::optional<grpc::Status> final_;   // the handler's status, waiting for the writes; guarded by mu_
};

// What the callback-API streams share: the writer face over the send queue,
// the call's context, the queue's completions, the call's end, and the
// call's deletion once gRPC is done with it.
template <typename Reactor, typename Writer, typename Resp>
class streamCall : public Reactor,
                   public Writer,
                   protected callScope,
                   protected queuedWriter<streamCall<Reactor, Writer, Resp>, Resp> {
 public:
  using ServerWriter<Resp>::Send;
  base::Error Send(Resp&& msg) override { return this->send(this, std::move(msg), ctx_, frame_->sendStats()); }
  base::Error SendMore(Resp&& msg) override {
    return this->send(this, std::move(msg), ctx_, frame_->sendStats(), true);
  }
  const base::Context& Context() const override { return ctx_; }

  void OnWriteDone(bool ok) override {
    takeBack();
    this->writeDone(this, ok, cancel_);
    handOver();
  }
  void OnCancel() override {
    takeBack();
    callEnded();
    this->cancelled();
    handOver();
  }
  void OnDone() override {
    takeBack();
    leave();
    delete this;
    leftToGrpc();
  }

 protected:
  friend class queuedWriter<streamCall, Resp>;

  streamCall(Frame* f, grpc::CallbackServerContext* c, std::string_view method) : callScope(f, c, method) {}
  void finishStream(const grpc::Status& st) { this->finish(this, st); }

  // What queuedWriter starts: gRPC serializes msg before its write completes.
  void StartWrite(const Resp* msg, grpc::WriteOptions options) {
    base::MarkRead(msg, sizeof(Resp));
    handOver();
    Reactor::StartWrite(msg, options);
  }
  void StartWriteAndFinish(const Resp* msg, grpc::WriteOptions options, const grpc::Status& st) {
    base::MarkRead(msg, sizeof(Resp));
    handOver();
    Reactor::StartWriteAndFinish(msg, options, st);
  }
  void Finish(const grpc::Status& st) {
    handOver();
    Reactor::Finish(st);
  }
};

template <typename Req, typename Resp>
class bidiCall final : public streamCall<grpc::ServerBidiReactor<Req, Resp>, ServerStream<Req, Resp>, Resp> {
 public:
  using Handler = std::function<base::Error(ServerStream<Req, Resp>&)>;

  static grpc::ServerBidiReactor<Req, Resp>* start(Frame* f, grpc::CallbackServerContext* c,
                                                   std::string_view method, Handler h) {
    return startStream(new bidiCall(f, c, method), std::move(h));
  }

  base::Result<Req> Recv() override {
    Req msg;
    {
      std::lock_guard lock(readMu_);
      if (readEnded_) return base::Err(this->ctx_.Err() ? this->ctx_.Err() : base::ErrEOF);
      reading_ = &msg;
    }
    this->handOver();
    this->StartRead(&msg);
    std::unique_lock lock(readMu_);
    read_.wait(lock, [&] { return reading_ == nullptr; });
    if (readEnded_) return base::Err(this->ctx_.Err() ? this->ctx_.Err() : base::ErrEOF);
    return msg;
  }

  void OnReadDone(bool ok) override {
    this->takeBack();
    {
      std::lock_guard lock(readMu_);
      if (ok) base::MarkWritten(reading_, sizeof(Req));  // gRPC parsed the message into it
      reading_ = nullptr;
      if (!ok) readEnded_ = true;
      read_.notify_all();
    }
    this->handOver();
  }

 private:
  template <typename Call, typename H>
  friend auto* startStream(Call*, H);
  bidiCall(Frame* f, grpc::CallbackServerContext* c, std::string_view method)
      : streamCall<grpc::ServerBidiReactor<Req, Resp>, ServerStream<Req, Resp>, Resp>(f, c, method) {}

  std::mutex readMu_;
  std::condition_variable read_;  // the read in flight completed
  Req* reading_ = nullptr;       // what the read in flight fills in; guarded by readMu_
  bool readEnded_ = false;        // guarded by readMu_
};

// What a method's messages are on the wire: themselves, or, for a method
// received raw, bytes that the frame parses and serializes.
template <typename M, bool Raw>
using wireOf = std::conditional_t<Raw, grpc::ByteBuffer, M>;

// Parses raw into msg with at most nesting levels of nested messages.
// Fails for a missing message, bytes that are not one, or deeper nesting.
base::Error parseRaw(grpc::ByteBuffer& raw, google::protobuf::MessageLite& msg, int nesting);
// Replaces out with msg's bytes, for a method that sends raw.
base::Error serializeRaw(const google::protobuf::MessageLite& msg, grpc::ByteBuffer* out);

// A message already serialized, handed to gRPC whole for a send: gRPC takes
// its bytes over (bytes is left empty) instead of taking a reference of its
// own, which would cost an allocation now and another pass through gRPC's
// execution context when each of the two is dropped.
struct handedBytes {
  grpc::ByteBuffer* bytes;
};

}  // namespace internal
}  // namespace quorvantis::rpc

template <>
class grpc::SerializationTraits<quorvantis::rpc::internal::handedBytes> {
 public:
  static grpc::Status Serialize(const quorvantis::rpc::internal::handedBytes& m, grpc::ByteBuffer* buffer,
                                bool* ownBuffer) {
    buffer->Clear();
    buffer->Swap(m.bytes);
    *ownBuffer = true;
    return grpc::Status::OK;
  }
  static grpc::Status Deserialize(grpc::ByteBuffer*, quorvantis::rpc::internal::handedBytes*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "rpc: handed bytes are only ever sent");
  }
};

namespace quorvantis::rpc {
namespace internal {

// A server-streaming method served through the completion queues: how to
// ask gRPC for its next call, its handler, and whether a call's handler
// runs at once on the queue's thread (short and never waiting).
//
// A method received raw is parsed by the frame rather than by gRPC (which
// answers a request it cannot parse with INTERNAL, before any handler):
// with a nesting limit of the service's choice, and a request that does
// not parse gets the service's own answer to it.
template <typename Req, typename Resp, bool Raw = false>
struct queuedMethod {
  std::string_view name;
  std::function<void(grpc::ServerContext*, wireOf<Req, Raw>*, grpc::ServerAsyncWriter<wireOf<Resp, Raw>>*,
                     grpc::ServerCompletionQueue*, void*)>
      request;
  // The request is the call's own, no longer needed once handle returns.
  std::function<base::Error(Req&, ServerWriter<Resp>&)> handle;
  std::function<bool(const Req&)> runInline;
  // The handler waits only for client calls it makes on its queue's loop
  // (QueueLoop), and for room in its send queue: it may run on the queue's
  // thread with the loop lent to it, which it runs while it waits.
  std::function<bool(const Req&)> runOnLoop;
  // The handler waits on events for as long as the call lasts (a health
  // watch): it runs apart from the pool's bound.
  bool apart = false;
  // Raw only: the deepest nesting of messages a request may have, and the
  // answer to a request that does not parse (given the reason).
  int parseNesting = 0;
  std::function<base::Error(const base::Error&)> unparsable;
};

// Starts a call's operations on the call itself, as the server does for
// its own writers.
class directOpsHook final : public grpc::internal::CallHook {
 public:
  void PerformOpsOnCall(grpc::internal::CallOpSetInterface* ops, grpc::internal::Call* call) override {
    ops->FillOps(call);
  }
};
inline directOpsHook directOps;

// What a call over gRPC's completion-queue API holds besides its method, its
// request and its stream: its server context, the queue it came on, its
// arrival, its answer and its "done" notice, and its life. The call lives
// until everything holding it is over (its arrival, its "done" notice, each
// operation it started, a handler still running); the last to let go
// deletes it. The concrete call says how to ask for it (ask), what it does
// once it came (arrived) and what a cancellation ends (ended).
class queuedCall : protected callScope {
 public:
  queuedCall(const queuedCall&) = delete;
  queuedCall& operator=(const queuedCall&) = delete;

 protected:
  queuedCall(Frame* f, std::string_view method, grpc::ServerCompletionQueue* queue)
      : callScope(f, method), queue_(queue) {
    f->callCreated();
  }
  virtual ~queuedCall() {
    leave();
    frame_->callDeleted();
  }

  // Asks gRPC for the next call of m on queue (nothing once the queues
  // close).
  template <typename Call, typename Method>
  static void requestNext(Frame* f, const Method* m, grpc::ServerCompletionQueue* queue) {
    queuedCall* call = new Call(f, m, queue);
    const bool asked = f->requestWhileOpen([&] {
      call->handOver();
      call->server_.AsyncNotifyWhenDone(&call->doneTag_);
      call->ask(&call->arrivedTag_);
    });
    if (!asked) delete call;
  }

  // Asks gRPC for this call of the method, on queue_, into the call's
  // request and stream; tag comes back when it arrived.
  virtual void ask(void* tag) = 0;
  // The call arrived (ok), or the server shuts down: no call came, and
  // none will.
  virtual void arrived(bool ok) = 0;
  // gRPC ended the call: cancelled, or past its deadline.
  virtual void ended() = 0;

  // What arrived does first: false when no call came (this one is then
  // gone); else the call is held by its "done" notice, its arrival and
  // holders - 2 more.
  bool arrive(bool ok, int holders) {
    takeBack();
    if (!ok) {
      delete this;
      return false;
    }
    bind(&server_);
    refs_.store(holders, std::memory_order_relaxed);
    return true;
  }
  void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  void finished(bool) {
    takeBack();
    unref();
  }
  void done(bool) {
    takeBack();
    if (server_.IsCancelled()) ended();
    unref();
  }

 protected:
  grpc::ServerCompletionQueue* queue_;
  grpc::ServerContext server_;
  memberTag<queuedCall, &queuedCall::finished> finishedTag_{this};  // the answer went out

 private:
  std::atomic<int> refs_{0};
  memberTag<queuedCall, &queuedCall::arrived> arrivedTag_{this};
  memberTag<queuedCall, &queuedCall::done> doneTag_{this};
};

// A server stream over gRPC's completion-queue API. Every operation of the
// call completes on the thread of the queue it arrived on: a handler run
// inline there queues its messages, which are written once it returns,
// each completion starting the next write, all on that one thread; the
// status rides with the last message, and the messages before it, when
// small, go ahead of the headers (queuedWriter), so that the answer
// leaves in one write. Otherwise the call behaves as the callback API's
// streams do: the draining guard, the context ended by the call's
// cancellation, the send queue with its backpressure, the status after the
// last message.
template <typename Req, typename Resp, bool Raw = false>
class queuedWriteCall final : public ServerWriter<Resp>,
                              private queuedCall,
                              private queuedWriter<queuedWriteCall<Req, Resp, Raw>, wireOf<Resp, Raw>> {
  using WireResp = wireOf<Resp, Raw>;
  using Method = queuedMethod<Req, Resp, Raw>;

 public:
  static void request(Frame* f, const Method* m, grpc::ServerCompletionQueue* queue) {
    requestNext<queuedWriteCall>(f, m, queue);
  }

  using ServerWriter<Resp>::Send;
  base::Error Send(Resp&& msg) override { return send(std::move(msg), false); }
  base::Error SendMore(Resp&& msg) override { return send(std::move(msg), true); }
  const base::Context& Context() const override { return ctx_; }

 private:
  friend class queuedCall;
  friend class queuedWriter<queuedWriteCall<Req, Resp, Raw>, WireResp>;

  queuedWriteCall(Frame* f, const Method* m, grpc::ServerCompletionQueue* queue)
      : queuedCall(f, m->name, queue), method_(m) {}
  ~queuedWriteCall() override {
    if (tracked_) frame_->untrackApart(&server_);
  }

  base::Error send(Resp&& msg, bool more) {
    if constexpr (Raw) {
      grpc::ByteBuffer bytes;
      RETURN_IF_ERROR(serializeRaw(msg, &bytes));
      return queuedWriter<queuedWriteCall, WireResp>::send(this, std::move(bytes), ctx_, frame_->sendStats(), more);
    } else {
      return queuedWriter<queuedWriteCall, WireResp>::send(this, std::move(msg), ctx_, frame_->sendStats(), more);
    }
  }

  void ask(void* tag) override {
    if constexpr (Raw) {
      method_->request(&server_, &raw_, &writer_, queue_, tag);
    } else {
      method_->request(&server_, &request_, &writer_, queue_, tag);
    }
  }

  void arrived(bool ok) override {
    if (!arrive(ok, 2)) return;  // held by the "done" notice, and this start
    base::Error unparsed;
    bool asked = false;  // the next call
    if (!admit()) {
      this->finish(this, kDraining);
    } else if (unparsed = parse(); unparsed) {
      this->finish(this, toStatus(method_->unparsable(unparsed)));
    } else if (method_->runInline && frame_->queueMayRunInline() && method_->runInline(req())) {
      // On the queue's thread. Beside a stream whose handler runs on the
      // pool it would hold that stream's writes up, so then it goes to the
      // pool like any other (queueMayRunInline).
      this->runsInline();
      this->finish(this, toStatus(method_->handle(req(), *this)));
    } else if (method_->runOnLoop && !Frame::loopLent() && frame_->queueMayRunInline() && method_->runOnLoop(req())) {
      // On the queue's thread too, which runs the queue while the handler
      // waits: the calls that come meanwhile are taken by the requests
      // asked for ahead, the next one of them asked for first.
      request(frame_, method_, queue_);
      asked = true;
      this->runsOnLoop();
      base::Error err;
      frame_->lendLoop(queue_, [&] { err = method_->handle(req(), *this); });
      this->finish(this, toStatus(err));
    } else {
      ref();
      const bool apart = method_->apart;
      if (!apart) frame_->queuedStreamOnPool(true);
      auto handle = [this, apart] {
        this->finish(this, toStatus(method_->handle(req(), *this)));
        if (!apart) frame_->queuedStreamOnPool(false);
        unref();
      };
      if (apart) {
        tracked_ = true;
        frame_->trackApart(&server_);
      }
      if (base::Error e = apart ? frame_->runApart(handle) : frame_->run(handle); e) {
        if (!apart) frame_->queuedStreamOnPool(false);
        unref();
        this->finish(this, noThread(e));
      }
    }
    // The next one, asked for once this call's answer is under way: the
    // other requests asked for ahead take calls meanwhile.
    if (!asked) request(frame_, method_, queue_);
    unref();
  }
  // The request, parsed here when it came raw.
  base::Error parse() {
    if constexpr (Raw) {
      request_.msg = google::protobuf::Arena::CreateMessage<Req>(&request_.arena);
      return parseRaw(raw_, req(), method_->parseNesting);
    } else {
      return {};
    }
  }
  void written(bool ok) {
    takeBack();
    this->writeDone(this, ok, cancel_);
    unref();
  }
  void ended() override {
    callEnded();
    this->cancelled();
  }

  // What queuedWriter starts: gRPC serializes msg before the write returns.
  void StartWrite(const WireResp* msg, grpc::WriteOptions options) {
    ref();
    base::MarkRead(msg, sizeof(WireResp));
    handOver();
    writer_.Write(*msg, options, &writtenTag_);
  }
  void StartWriteAndFinish(const WireResp* msg, grpc::WriteOptions options, const grpc::Status& st) {
    ref();
    base::MarkRead(msg, sizeof(WireResp));
    handOver();
    writer_.WriteAndFinish(*msg, options, st, &finishedTag_);
  }
  void Finish(const grpc::Status& st) {
    ref();
    handOver();
    writer_.Finish(st, &finishedTag_);
  }
  // A message without the headers, hinted: the transport holds it until
  // the last message brings the headers (writer_ sends them with its first
  // write, as it has sent none).
  void StartWriteAhead(WireResp* msg) {
    ref();
    base::MarkRead(msg, sizeof(WireResp));
    handOver();
    aheadOps_.set_output_tag(&writtenTag_);
    grpc::Status serialized;
    if constexpr (Raw) {
      serialized = aheadOps_.SendMessage(handedBytes{msg}, grpc::WriteOptions().set_buffer_hint());
    } else {
      serialized = aheadOps_.SendMessage(*msg, grpc::WriteOptions().set_buffer_hint());
    }
    if (!serialized.ok()) {
      base::Panic("rpc: a message written ahead of the headers did not serialize");
    }
    grpc::internal::Call call(server_.c_call(), &directOps, queue_);
    call.PerformOps(&aheadOps_);
  }

  // The request: parsed by gRPC into request_, or, for a method received
  // raw, by the frame onto the call's arena, where a handler may build its
  // answers too (the request's GetArena): their parts are then allocated
  // from a block or two and freed with the call, with no walk over them.
  struct arenaRequest {
    static google::protobuf::ArenaOptions options() {
      google::protobuf::ArenaOptions o;
      o.start_block_size = 8 << 10;  // a search's request and answer, usually
      o.max_block_size = 64 << 10;
      return o;
    }
    google::protobuf::Arena arena{options()};
    Req* msg = nullptr;  // on arena, once the call arrived
  };
  Req& req() {
    if constexpr (Raw) {
      return *request_.msg;
    } else {
      return request_;
    }
  }

  const Method* method_;
  std::conditional_t<Raw, arenaRequest, Req> request_;
  grpc::ByteBuffer raw_;  // the request as received, when Raw
  grpc::ServerAsyncWriter<WireResp> writer_{&server_};
  grpc::internal::CallOpSet<grpc::internal::CallOpSendMessage> aheadOps_;  // StartWriteAhead's
  bool tracked_ = false;  // among the frame's calls run apart
  memberTag<queuedWriteCall, &queuedWriteCall::written> writtenTag_{this};
};

// A bidirectional method served through the completion queues: how to ask
// gRPC for its next call, and either a receiver, which takes the client's
// messages one at a time as they arrive, or a handler, which gets the
// stream whole.
//
// With RawRead the client's messages arrive as bytes and the frame parses
// them: gRPC reports bytes that are no message as the end of the client's
// side, which would end the stream with OK as if all were well; the frame
// ends it with INVALID_ARGUMENT instead (undecodableMessage).
template <typename Req, typename Resp, bool RawRead = false>
struct queuedBidiMethod {
  std::string_view name;
  std::function<void(grpc::ServerContext*, grpc::ServerAsyncReaderWriter<Resp, wireOf<Req, RawRead>>*,
                     grpc::ServerCompletionQueue*, void*)>
      request;
  // Each message, on the queue's thread as its read completes: never waits.
  // Its first error ends the call with its status, the client's close ends
  // it with OK. The server sends nothing. Null: handle gets the stream.
  std::function<base::Error(const Req&)> receive;
  // On a handler thread: its result is the call's status.
  std::function<base::Error(ServerStream<Req, Resp>&)> handle;
};

// A bidirectional stream over gRPC's completion-queue API, in one of two
// forms. Read message by message (the method's receiver): the call holds
// no thread while it waits for the next message, however long its client
// keeps it open (a worker advertises for its life), and a drain ends it at
// once with kDraining. Or whole, by a handler on the frame's pool, whose
// Recv and Send each wait for their operation to complete on the queue's
// thread (one at a time each way: these streams carry a few messages, not
// a search's frames).
template <typename Req, typename Resp, bool RawRead = false>
class queuedBidiCall final : public ServerStream<Req, Resp>, private queuedCall, private drainableStream {
  using WireReq = wireOf<Req, RawRead>;
  using Method = queuedBidiMethod<Req, Resp, RawRead>;

 public:
  static void request(Frame* f, const Method* m, grpc::ServerCompletionQueue* queue) {
    requestNext<queuedBidiCall>(f, m, queue);
  }

  base::Result<Req> Recv() override {
    WireReq msg;
    {
      std::unique_lock lock(mu_);
      if (readEnded_) return base::Err(ctx_.Err() ? ctx_.Err() : base::ErrEOF);
      opDone_ = false;
    }
    ref();
    handOver();
    stream_.Read(&msg, &readTag_);
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [&] { return opDone_; });
      if (!opOk_) {
        readEnded_ = true;
        return base::Err(ctx_.Err() ? ctx_.Err() : base::ErrEOF);
      }
    }
    base::MarkWritten(&msg, sizeof(WireReq));  // gRPC filled it in
    return parsed(msg);
  }
  using ServerWriter<Resp>::Send;
  base::Error Send(Resp&& msg) override {
    {
      std::lock_guard lock(mu_);
      if (broken_) return ctx_.Err() ? ctx_.Err() : ErrStreamClosed;
      out_ = std::move(msg);
      writeDone_ = false;
    }
    ref();
    handOver();
    stream_.Write(out_, &writtenTag_);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return writeDone_; });
    if (broken_) return ctx_.Err() ? ctx_.Err() : ErrStreamClosed;
    return {};
  }
  const base::Context& Context() const override { return ctx_; }

 private:
  friend class queuedCall;

  queuedBidiCall(Frame* f, const Method* m, grpc::ServerCompletionQueue* queue)
      : queuedCall(f, m->name, queue), method_(m) {}

  // The message as read, parsed here when it came as bytes.
  static base::Result<Req> parsed(WireReq& msg) {
    if constexpr (RawRead) {
      Req req;
      if (parseRaw(msg, req, kRawReadNesting)) return base::Err(undecodableMessage());
      return req;
    } else {
      return std::move(msg);
    }
  }

  void ask(void* tag) override { method_->request(&server_, &stream_, queue_, tag); }

  void arrived(bool ok) override {
    if (!arrive(ok, 2)) return;  // held by the "done" notice, and this start
    request(frame_, method_, queue_);
    if (!admit()) {
      end(kDraining);
    } else if (method_->receive) {
      if (frame_->trackReadStream(this)) {
        tracked_ = true;
        readNext();
      } else {
        end(kDraining);  // the drain began between the admission and here
      }
    } else {
      ref();
      base::Error e = frame_->run([this] {
        end(toStatus(method_->handle(*this)));
        unref();
      });
      if (e) {
        unref();
        end(noThread(e));
      }
    }
    unref();
  }

  // Read message by message: asks for the next one unless the call has
  // ended (never after Finish).
  void readNext() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ref();
    handOver();
    stream_.Read(&msg_, &readTag_);
  }
  void read(bool ok) {
    takeBack();
    if (!method_->receive) {
      {
        std::lock_guard lock(mu_);
        opOk_ = ok;
        opDone_ = true;
        done_.notify_all();
      }
      unref();
      return;
    }
    if (!ok) {
      // The client closed its side, or the call ended.
      end(ctx_.Err() ? toStatus(ctx_.Err()) : grpc::Status::OK);
    } else if (base::Error err = receive(); err) {
      end(toStatus(err));
    } else {
      readNext();
    }
    unref();
  }
  base::Error receive() {
    if constexpr (RawRead) {
      base::Result<Req> req = parsed(msg_);
      if (!req) return req.error();
      return method_->receive(*req);
    } else {
      return method_->receive(msg_);
    }
  }
  void written(bool ok) {
    takeBack();
    {
      std::lock_guard lock(mu_);
      if (!ok) broken_ = true;
      writeDone_ = true;
      done_.notify_all();
    }
    unref();
  }
  // Ends the call with st, once: the first end wins.
  void end(const grpc::Status& st) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
    }
    ref();
    handOver();
    stream_.Finish(st, &endedTag_);
  }
  void endDone(bool) {
    takeBack();
    // No drain finds the call any more; one that found it before holds it.
    if (tracked_) frame_->untrackReadStream(this);
    unref();
  }
  void ended() override {
    callEnded();
    std::lock_guard lock(mu_);
    broken_ = true;
  }

  void hold() override { ref(); }
  void letGo() override { unref(); }
  void drained() override { end(kDraining); }

  // Nesting deeper than any message of the protocol.
  static constexpr int kRawReadNesting = 16;

  const Method* method_;
  grpc::ServerAsyncReaderWriter<Resp, WireReq> stream_{&server_};
  WireReq msg_;  // read message by message: what the read in flight fills in
  Resp out_;     // the write in flight
  std::mutex mu_;
  std::condition_variable done_;  // a handler's read or write completed
  bool ended_ = false;            // Finish was called, or is about to be; guarded by mu_
  bool opDone_ = false;           // guarded by mu_
  bool opOk_ = false;             // guarded by mu_
  bool readEnded_ = false;        // guarded by mu_
  bool writeDone_ = false;        // guarded by mu_
  bool broken_ = false;           // a write failed or the call ended; guarded by mu_
  bool tracked_ = false;          // among the frame's read streams
  memberTag<queuedBidiCall, &queuedBidiCall::read> readTag_{this};
  memberTag<queuedBidiCall, &queuedBidiCall::written> writtenTag_{this};
  memberTag<queuedBidiCall, &queuedBidiCall::endDone> endedTag_{this};
};

// A unary method served through the completion queues: how to ask gRPC
// for its next call, and its handler.
template <typename Req, typename Resp>
struct queuedUnaryMethod {
  std::string_view name;
  std::function<void(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Resp>*,
                     grpc::ServerCompletionQueue*, void*)>
      request;
  std::function<base::Result<Resp>(const base::Context&, const Req&)> handle;
  // The handler never blocks and answers in a moment: it runs on the
  // queue's thread, sparing the call its hand-off to a pool thread and
  // back, while the queue may run handlers inline (Frame::queueMayRunInline).
  bool runInline = false;
};

// A unary call over gRPC's completion-queue API, as unaryCall: the draining
// guard, the context ended by the call's cancellation, the handler on a
// thread of the frame's pool, or inline when its method says so.
template <typename Req, typename Resp>
class queuedUnaryCall final : private queuedCall {
  using Method = queuedUnaryMethod<Req, Resp>;

 public:
  static void request(Frame* f, const Method* m, grpc::ServerCompletionQueue* queue) {
    requestNext<queuedUnaryCall>(f, m, queue);
  }

 private:
  friend class queuedCall;

  queuedUnaryCall(Frame* f, const Method* m, grpc::ServerCompletionQueue* queue)
      : queuedCall(f, m->name, queue), method_(m) {}

  void ask(void* tag) override { method_->request(&server_, &req_, &responder_, queue_, tag); }

  void arrived(bool ok) override {
    if (!arrive(ok, 3)) return;  // held by the "done" notice, the answer, and this start
    request(frame_, method_, queue_);
    if (!admit()) {
      finishWithError(kDraining);
    } else if (method_->runInline && frame_->queueMayRunInline()) {
      answer();
    } else {
      // The handler holds the call until it has handed its answer over:
      // the answer's completion may come back before Finish returns.
      ref();
      base::Error e = frame_->run([this] {
        answer();
        unref();
      });
      if (e) {
        unref();
        finishWithError(noThread(e));
      }
    }
    unref();
  }
  // Runs the handler and hands its answer, or its error, to gRPC.
  void answer() {
    base::Result<Resp> r = method_->handle(ctx_, req_);
    if (r.has_value()) {
      resp_ = std::move(*r);
      handOver();
      responder_.Finish(resp_, grpc::Status::OK, &finishedTag_);
    } else {
      finishWithError(toStatus(r.error()));
    }
  }
  void finishWithError(const grpc::Status& st) {
    handOver();
    responder_.FinishWithError(st, &finishedTag_);
  }
  void ended() override { callEnded(); }

  const Method* method_;
  Req req_;
  Resp resp_;
  grpc::ServerAsyncResponseWriter<Resp> responder_{&server_};
};

}  // namespace internal

// Where the Register functions put a service: one per server being built.
class ServiceRegistrar {
 public:
  explicit ServiceRegistrar(internal::Frame* frame) : frame_(frame) {}
  internal::Frame* frame() const { return frame_; }
  void add(std::unique_ptr<grpc::Service> s) { services_.push_back(std::move(s)); }
  // A service with methods served through the completion queues: starter
  // asks a queue for their first calls once the server runs.
  void add(std::unique_ptr<grpc::Service> s, internal::queueStarter starter) {
    services_.push_back(std::move(s));
    starters_.push_back(std::move(starter));
  }
  std::vector<std::unique_ptr<grpc::Service>>& services() { return services_; }
  const std::vector<internal::queueStarter>& starters() const { return starters_; }

 private:
  internal::Frame* frame_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::vector<internal::queueStarter> starters_;
};

}  // namespace quorvantis::rpc
