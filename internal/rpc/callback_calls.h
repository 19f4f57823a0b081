// The callback calls: methods served through gRPC's callback API, whose
// reactions gRPC runs on its own threads. They serve the services that
// register no completion-queue methods (index, ingest, builder).
// Included only by those services' binding sources: it pulls in gRPC.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "base/tsan.h"
#include "internal/rpc/frame.h"
#include "internal/rpc/send_queue.h"
#include "internal/rpc/stream.h"

namespace quorvantis::rpc {
namespace internal {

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

}  // namespace internal
}  // namespace quorvantis::rpc
