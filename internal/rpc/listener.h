// Listener: a bound, listening TCP socket. The commands bind theirs before
// their services exist (a node's ID is its bound address); the server frame
// then serves it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvantis::rpc {

class Listener {
 public:
  // Binds and listens on address, "host:port" ("127.0.0.1:0", "[::1]:0",
  // ":7000"); port 0 takes a free port.
  static base::Result<Listener> Listen(std::string_view address);

  Listener(Listener&& o) noexcept : fd_(o.fd_), addr_(std::move(o.addr_)) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // The bound address, "127.0.0.1:34567" or "[::1]:34567".
  const std::string& Addr() const { return addr_; }
  base::Error Close();

 private:
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_ = -1;
  std::string addr_;
};

}  // namespace quorvantis::rpc
