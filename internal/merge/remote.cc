#include "internal/merge/remote.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <grpcpp/alarm.h>

#include "base/format.h"
#include "base/tsan.h"
#include "internal/merge/targets.h"
#include "internal/rpc/client.h"

namespace quorvantis::merge {

namespace {

// One server-streaming call, driven through a completion queue by the
// thread that reads it, so that starting the call does not wait for its
// request to be written: a merge starts all its runs back to back. The
// queue is the stream's own, or, opened on a server's queue thread that
// lends its loop (rpc::QueueLoop), that server's queue: waiting there runs
// the server's queue, and the thread that reads the worker's frames is the
// one that merges them. Recv reads until the end and then collects the
// call's status: none is the clean end (base::ErrEOF).
//
// A frame marked complete is the run's last: right after it the stream
// asks for the call's end (the next read, which finds none, and the
// status), without waiting. When both have arrived by the time the stream
// goes, as they have when the server sent its status with the last frame,
// the call ends as finished; otherwise, like any unfinished stream, it is
// cancelled and what is still in flight is drained. Cancelling a call the
// server has already ended would cost both sides a reset for nothing.
// Every operation completes before the queue and the call's context go.
class callStream final : public FrameStream {
 public:
  explicit callStream(const base::Context& ctx) : call_(ctx) {
    for (int o = 0; o < kOps; o++) tags_[static_cast<size_t>(o)].bind(this, static_cast<op>(o));
  }
  ~callStream() override {
    if (reader_ != nullptr && !finished_ && !(finishAsked_ && endedNow())) {
      call_.get()->TryCancel();
      if (!finishAsked_) {
        (void)await(kRead);
        v1::WorkFrame sink;
        do {
          read(&sink);
        } while (await(kRead));
        askFinish();
      }
      (void)await(kRead);
      (void)await(kFinish);
    }
    (void)await(kStart);
  }

  base::Error Recv(v1::WorkFrame* frame) override {
    if (finished_) return status_ ? status_ : base::ErrEOF;
    if (!pending_[kRead]) {
      frame->Clear();
      read(frame);
    }
    if (await(kRead)) {
      if (readInto_ != frame) frame->Swap(readInto_);
      if (frame->complete() && !finishAsked_) {
        read(&endSink_);
        askFinish();
      }
      return {};
    }
    if (!finishAsked_) askFinish();
    (void)await(kFinish);
    finished_ = true;
    status_ = rpc::ErrorFromStatus(statusIn_);
    return status_ ? status_ : base::ErrEOF;
  }

  grpc::ClientContext* context() { return call_.get(); }
  grpc::CompletionQueue* queue() { return hold_.queue(); }
  void start(std::unique_ptr<grpc::ClientAsyncReaderInterface<v1::WorkFrame>> reader) {
    reader_ = std::move(reader);
    pending_[kStart] = true;
    base::HappensBefore(&tags_[kStart]);
    reader_->StartCall(&tags_[kStart]);
  }

 private:
  // At most one operation of each kind is outstanding.
  enum op : int { kStart = 0, kRead, kFinish, kOps };

  // The tag of one kind of operation: its completion is noted, and taken
  // by the wait for it (await), which a completion coming in another
  // stream's wait on a shared queue must not lose.
  class opTag final : public rpc::QueueTag {
   public:
    void bind(callStream* s, op o) {
      s_ = s;
      o_ = o;
    }
    void complete(bool ok) override {
      s_->arrived_[o_] = true;
      s_->ok_[o_] = ok;
    }

   private:
    callStream* s_ = nullptr;
    op o_ = kStart;
  };

  void read(v1::WorkFrame* into) {
    readInto_ = into;
    pending_[kRead] = true;
    base::HappensBefore(&tags_[kRead]);
    reader_->Read(into, &tags_[kRead]);
  }
  void askFinish() {
    finishAsked_ = true;
    pending_[kFinish] = true;
    base::HappensBefore(&tags_[kFinish]);
    reader_->Finish(&statusIn_, &tags_[kFinish]);
  }

  // Whether the end asked for has fully arrived, taking only what the
  // queue already holds (looked for only when it is not all in yet: the
  // streams of one merge, ending one after another, share a lent queue,
  // and the first one's look takes the others' ends too). With the status
  // in, the call is over: nothing is left to cancel.
  bool endedNow() {
    auto allIn = [this] {
      for (op o : {kRead, kFinish}) {
        if (pending_[o] && !arrived_[o]) return false;
      }
      return true;
    };
    if (!allIn()) {
      hold_.RunReady();
      if (!allIn()) return false;
    }
    for (op o : {kRead, kFinish}) (void)await(o);
    finished_ = true;
    return true;
  }

  // Waits for operation want if it is outstanding; whether it succeeded
  // (false when none was).
  bool await(op want) {
    if (!pending_[want]) return false;
    hold_.RunUntil([this, want] { return arrived_[want]; });
    pending_[want] = false;
    arrived_[want] = false;
    return ok_[want];
  }

  rpc::CallQueue hold_;   // outlives the call
  rpc::ClientCall call_;  // outlives the reader
  std::unique_ptr<grpc::ClientAsyncReaderInterface<v1::WorkFrame>> reader_;
  std::array<opTag, kOps> tags_;
  std::array<bool, kOps> pending_{};  // started, and not yet taken by await
  std::array<bool, kOps> arrived_{};  // completed, and not yet taken by await
  std::array<bool, kOps> ok_{};
  v1::WorkFrame* readInto_ = nullptr;  // where the outstanding or last read went
  v1::WorkFrame endSink_;              // the read asked for after the last frame
  bool finishAsked_ = false;
  bool finished_ = false;  // the status was collected
  grpc::Status statusIn_;
  base::Error status_;
};

// A stream opened only once its pause has passed, by its first Recv.
class pausedStream final : public FrameStream {
 public:
  pausedStream(const base::Context& ctx, base::Duration pause, Opener open)
      : ctx_(ctx), pause_(pause), open_(std::move(open)) {}

  base::Error Recv(v1::WorkFrame* frame) override {
    if (!stream_) {
      if (open_ == nullptr) return failed_;
      waitOut();
      Opener open = std::move(open_);
      open_ = nullptr;
      if (base::Error err = ctx_.Err()) return failed_ = err;
      auto opened = open();
      if (!opened) return failed_ = opened.error();
      if (*opened == nullptr) return failed_ = base::Errorf("merge: a paused opening gave no stream");
      stream_ = std::move(*opened);
    }
    return stream_->Recv(frame);
  }

 private:
  struct firedTag final : rpc::QueueTag {
    bool fired = false;
    void complete(bool) override { fired = true; }
  };

  // An alarm on the reader's queue, cancelled (it then fires at once) when
  // ctx ends. Both are waited for before they go.
  void waitOut() {
    rpc::CallQueue hold;  // outlives the alarm
    grpc::Alarm alarm;
    firedTag tag;
    const auto at = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(pause_);
    base::HappensBefore(&tag);
    alarm.Set(hold.queue(), at, &tag);
    base::Registration cancel = ctx_.OnDone([&alarm] { alarm.Cancel(); });
    hold.RunUntil([&tag] { return tag.fired; });
    cancel.Reset();
  }

  base::Context ctx_;
  base::Duration pause_;
  Opener open_;
  std::unique_ptr<FrameStream> stream_;
  base::Error failed_;
};

}  // namespace

UnitOpener RotateOverWorkers(std::span<const Worker> workers, size_t first, const v1::WorkRequest& unit) {
  struct rotation {
    RunTargets targets;
    std::optional<size_t> slot;  // of the last opening
  };
  auto r = std::make_shared<rotation>();
  const v1::WorkRequest* u = &unit;
  UnitOpener o;
  o.open = [workers, first, u, r](const base::Context& ctx, int64_t) -> base::Result<std::unique_ptr<FrameStream>> {
    const size_t start = r->slot ? *r->slot + 1 : first;
    r->slot = r->targets.Rotate(start, workers.size(), [workers](size_t i) { return &workers[i]; });
    if (!r->slot) {
      return base::Err(newStatusError(base::StatusCode::kUnavailable,
                                      base::Errorf("merge: every worker failed segment %q", u->segment_id())));
    }
    const Worker* w = &workers[*r->slot];
    r->targets.Opening(w);
    return OpenAfter(ctx, r->targets.PauseBefore(w, ctx), [ctx, w, u] { return OpenExecute(ctx, *w->Client, *u); });
  };
  o.failed = [workers, r](int64_t, const base::Error& err) {
    return r->targets.Failed(err, [&] {
      for (const Worker& w : workers) {
        if (!r->targets.Excluded(&w)) return true;
      }
      return false;
    });
  };
  return o;
}

base::Result<std::unique_ptr<FrameStream>> OpenAfter(const base::Context& ctx, base::Duration pause, Opener open) {
  if (pause <= base::Duration::zero()) return open();
  return std::make_unique<pausedStream>(ctx, pause, std::move(open));
}

base::Result<std::unique_ptr<FrameStream>> OpenExecute(const base::Context& ctx,
                                                       v1::QueryWorkerService::StubInterface& client,
                                                       const v1::WorkRequest& request) {
  auto s = std::make_unique<callStream>(ctx);
  s->start(client.PrepareAsyncExecute(s->context(), request, s->queue()));
  return s;
}

base::Result<std::unique_ptr<FrameStream>> OpenMerge(const base::Context& ctx, v1::MergeService::StubInterface& client,
                                                     const v1::MergeRequest& request) {
  auto s = std::make_unique<callStream>(ctx);
  s->start(client.PrepareAsyncMerge(s->context(), request, s->queue()));
  return s;
}

}  // namespace quorvantis::merge
