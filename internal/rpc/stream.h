// The typed streams a service implementation sees. No gRPC headers: a
// handler reads and writes messages and takes its call's context from here.
#pragma once

#include "base/context.h"
#include "base/result.h"

namespace quorvantis::rpc {

// Sent by the server to its client.
template <typename Resp>
class ServerWriter {
 public:
  virtual ~ServerWriter() = default;
  // Sends one message and returns once the transport has taken it (so a slow
  // client slows the handler down). Fails once the call has ended: with the
  // context's error when it was cancelled, else ErrStreamClosed.
  virtual base::Error Send(const Resp& msg) = 0;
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
