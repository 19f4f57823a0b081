// The typed streams a service implementation sees. No gRPC headers: a
// handler reads and writes messages and takes its call's context from here.
#pragma once

#include <cstddef>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace quorvantis::rpc {

// How many messages of one server stream may wait behind the write in
// flight; a Send beyond them waits for the transport.
inline constexpr size_t kSendQueueDepth = 4;

// Sent by the server to its client.
template <typename Resp>
class ServerWriter {
 public:
  virtual ~ServerWriter() = default;
  // Queues one message for the client and returns. Messages go out in the
  // order sent; a few may wait behind the one being written, and past that
  // Send waits for the transport (so a slow client slows the handler down).
  // Fails once the call has ended: with the context's error when it was
  // cancelled, else ErrStreamClosed. A message queued when the call ends is
  // not delivered; the handler learns of it from its context.
  virtual base::Error Send(Resp&& msg) = 0;
  base::Error Send(const Resp& msg) {
    Resp copy(msg);
    return Send(std::move(copy));
  }
  // As Send, for a handler that sends more, or returns, right after (no
  // wait between): the stream may hold msg back until then, so that an
  // answer known whole leaves in one write to the socket rather than one
  // per message. Never to be followed by a wait for anything but room.
  virtual base::Error SendMore(Resp&& msg) { return Send(std::move(msg)); }
  // Cancelled when the call is (client gone, deadline passed, server
  // stopped hard).
  virtual const base::Context& Context() const = 0;
};

// Both ways.
template <typename Req, typename Resp>
class ServerStream : public ServerWriter<Resp> {
 public:
  // The next message from the client, in a fresh message; base::ErrEOF once
  // the client has closed its side, the context's error once it ended.
  virtual base::Result<Req> Recv() = 0;
};

extern const base::Error ErrStreamClosed;  // "rpc: stream closed"

}  // namespace quorvantis::rpc
