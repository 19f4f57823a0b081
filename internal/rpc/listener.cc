/*
 * Turns a "host:port" string into a listening TCP socket owned by a Listener. Listen splits the
 * string, resolves the host and tries the resulting addresses in order until one binds and
 * listens; it then records the address the kernel reports, so a requested port 0 becomes the real
 * port. The descriptor has one owner from then on: moves hand it over, and Close or the destructor
 * closes it.
 */
#include "internal/rpc/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

namespace quorvantis::rpc {
namespace {

// The brackets keep an IPv6 address's own colons apart from the port's, so Listen can split the
// result again.
std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return base::Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return base::Sprintf("%s:%d", host, ntohs(a->sin_port));
}

}  // namespace

base::Result<Listener> Listener::Listen(std::string_view address) {
  // The last colon splits, since IPv6 hosts hold colons too: "[::1]:0" gives host "[::1]",
  // stripped to "::1" below, and port "0".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Err(base::Errorf("listen %q: missing port", address));
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return base::Err(base::Errorf("listen %q: missing port", address));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which with AI_PASSIVE means the wildcard address: ":7000"
  // listens on all interfaces.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Err(base::Errorf("listen %q: %s", address, gai_strerror(rc)));
  }
  struct Free {
    addrinfo* r;
    ~Free() { freeaddrinfo(r); }
  } free{res};

  base::Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::NewSysError("socket", std::string(address), errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // errno is read before close, which may overwrite it.
      last = base::NewSysError("listen", std::string(address), errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      last = base::NewSysError("getsockname", std::string(address), errno);
      ::close(fd);
      continue;
    }
    return Listener(fd, formatAddr(ss));
  }
  return base::Err(last ? last : base::Errorf("listen %q: no address", address));
}

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this check a self-move would close the very descriptor it is to keep.
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    addr_ = std::move(o.addr_);
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() { (void)Close(); }

base::Error Listener::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so that a second Close, or the destructor, cannot close a descriptor
  // number since reused.
  fd_ = -1;
  if (::close(fd) != 0) return base::NewSysError("close", addr_, errno);
  return {};
}

}  // namespace quorvantis::rpc
