// The queued calls: methods served through gRPC's completion-queue API,
// each operation of a call completing on the thread of the queue it
// arrived on. Every service the tree implements is served so. Included
// only by the binding sources: it pulls in gRPC.
#pragma once

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/result.h"
#include "base/tsan.h"
#include "internal/rpc/frame.h"
#include "internal/rpc/raw_bytes.h"
#include "internal/rpc/send_queue.h"
#include "internal/rpc/stream.h"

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
  // The requests for the next call asked for on every queue and not yet
  // come back: a handler lent its queue's loop asks for the next call on
  // that queue only once it has returned while another is out, so that a
  // call arriving meanwhile goes to a queue whose thread is free to take
  // it rather than to this busy one, whose loop it could not have.
  mutable std::atomic<int64_t> asked{0};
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
    m->asked.fetch_add(1, std::memory_order_relaxed);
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
    // Whether a request of the method is still out on some queue: the
    // first arrival to see none asks again at once, so that one always is
    // while the queues run, and no call waits for a thread to ask.
    const bool othersAsked = method_->asked.fetch_sub(1, std::memory_order_acq_rel) > 1;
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
    } else if (method_->runOnLoop && !Frame::loopLent() && frame_->queueMayRunOnLoop() && method_->runOnLoop(req())) {
      // On the queue's thread too, which runs the queue while the handler
      // waits. The calls that come meanwhile go to the requests out on the
      // other queues, whose threads are free; only when none is out is the
      // next one asked for here first, so that they do not wait for a
      // thread to come free (one that then comes here goes to the pool).
      if (!othersAsked) {
        request(frame_, method_, queue_);
        asked = true;
      }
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
  // True when the handler never blocks and answers req in a moment: it
  // then runs on the queue's thread, sparing the call its hand-off to a
  // pool thread and back, while the queue may run handlers inline
  // (Frame::queueMayRunInline). Unset: always the pool.
  std::function<bool(const Req&)> runInline;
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
    } else if (method_->runInline && method_->runInline(req_) && frame_->queueMayRunInline()) {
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
  // Runs the handler and hands its answer, or its error, to gRPC. Finish
  // serializes the answer before it returns, so the answer is freed here,
  // on the thread that built it: a large one (thousands of rows) freed with
  // the call would take that time from the queue's thread, which every
  // other call on the queue waits for.
  void answer() {
    base::Result<Resp> r = method_->handle(ctx_, req_);
    if (r.has_value()) {
      handOver();
      responder_.Finish(*r, grpc::Status::OK, &finishedTag_);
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
  grpc::ServerAsyncResponseWriter<Resp> responder_{&server_};
};

}  // namespace internal
}  // namespace quorvantis::rpc
