// The send queue of a server stream, shared by both call families: the
// messages a handler sends, written one after another as gRPC completes
// each write. Included only by the call families' headers.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/context.h"
#include "base/result.h"
#include "internal/rpc/client_queue.h"
#include "internal/rpc/frame.h"
#include "internal/rpc/stream.h"

namespace quorvantis::rpc {
namespace internal {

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

}  // namespace internal
}  // namespace quorvantis::rpc
