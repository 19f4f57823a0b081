#include "internal/rpc/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/server_interceptor.h>

#include <climits>

#include "base/format.h"
#include "base/tsan.h"
#include "internal/rpc/admin_service.h"
#include "internal/rpc/frame.h"
#include "internal/rpc/registrar.h"
#include "internal/rpc/catalog_service.h"
#include "internal/rpc/client_queue.h"
#include "internal/rpc/health_service.h"
#include "internal/rpc/index_service.h"
#include "internal/rpc/ingest_service.h"
#include "internal/rpc/internal_services.h"
#include "internal/rpc/search_service.h"

namespace quorvantis::rpc {

const base::Error ErrServerStopped = base::NewError("rpc: the server has stopped");

struct Server::Impl {
  explicit Impl(std::shared_ptr<HealthServer> health) : frame(std::move(health)) {}

  internal::Frame frame;
  // The bindings outlive the gRPC server that calls into them.
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> server;
  // Readable once accepting must stop: when the drain begins.
  int wake = -1;
  std::mutex mu;
  bool stopped = false;  // accepting has stopped, for good; guarded by mu
  int serving = -1;      // the listening socket Serve is accepting on; guarded by mu

  // Stops accepting: the listening socket leaves the listening state, so that
  // a connection in its backlog or one that comes later is refused by the
  // system rather than left waiting for an accept that never comes.
  void stopAccepting() {
    {
      std::lock_guard lock(mu);
      stopped = true;
      if (serving >= 0) (void)::shutdown(serving, SHUT_RD);
    }
    uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_->wake >= 0) impl_->stopAccepting();
  // A server never stopped gracefully is stopped hard.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->frame.stopQueues();
  impl_->frame.joinThreads();
  if (impl_->wake >= 0) ::close(impl_->wake);
}

namespace {

int clampLimit(int64_t v) {
  if (v <= 0) return static_cast<int>(kDefaultMessageLimit);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Accept failures that pass: a connection that died in the backlog, a
// signal, or a lack of resources that freeing may cure.
bool transientAcceptError(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// gRPC shares its threads among the servers of a process: a call may come
// on a thread that ran before this server's services were built, ordered
// after their building only by gRPC's own locks, which ThreadSanitizer does
// not see. The server's start is handed over right before it starts (on
// this object, which names it), and every call takes it back as it
// arrives: gRPC asks each interceptor factory for the call's interceptors
// before any code of the method runs. This one never gives one. Registered
// under ThreadSanitizer only.
class startTakenBack final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    internal::enteredFromGrpc();  // the method's code may follow (internal::leftToGrpc)
    base::HappensAfter(this);
    return nullptr;
  }
};

}  // namespace

std::pair<std::unique_ptr<Server>, std::shared_ptr<HealthServer>> NewServer(int64_t maxReceiveBytes,
                                                                          int64_t maxSendBytes,
                                                                          base::Duration gracePeriod,
                                                                          const Services& services) {
  (void)gracePeriod;  // the caller's, for GracefulStop
  auto health = std::make_shared<HealthServer>();
  health->SetServingStatus("", ServingStatus::kServing);

  auto impl = std::make_unique<Server::Impl>(health);
  ServiceRegistrar registrar(&impl->frame);
  registerHealthServer(registrar, health);
  if (services.Index) RegisterIndexServiceServer(registrar, services.Index);
  if (services.Ingest) RegisterIngestServiceServer(registrar, services.Ingest);
  if (services.Search) RegisterSearchServiceServer(registrar, services.Search);
  if (services.Builder) RegisterBuilderServiceServer(registrar, services.Builder);
  if (services.QueryWorker) RegisterQueryWorkerServiceServer(registrar, services.QueryWorker);
  if (services.Merge) RegisterMergeServiceServer(registrar, services.Merge);
  if (services.Catalog) RegisterCatalogServiceServer(registrar, services.Catalog);
  if (services.Placement) RegisterPlacementServiceServer(registrar, services.Placement);
  if (services.Admin) RegisterAdminServiceServer(registrar, services.Admin);
  impl->services = std::move(registrar.services());

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(clampLimit(maxReceiveBytes));
  builder.SetMaxSendMessageSize(clampLimit(maxSendBytes));
  // No channelz service is registered: its per-call bookkeeping (counters
  // and timestamps taken on every call) would go unread.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  // Nor gRPC's message compression filter: the server compresses nothing,
  // and the filter holds a message written ahead of its call's headers
  // until the headers come, while the next write waits for that one to
  // complete. The bridge advertises the accepted encodings in its place
  // (advertiseEncodings); compressed requests are still taken.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_COMPRESSION, 0);
  // One caller must not take the server from the others (the protocol is
  // unauthenticated): a bound on the streams of a connection, on the memory
  // of every connection and call together, and pings that end connections
  // whose peer has gone silent, with the streams it left open.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  grpc::ResourceQuota quota("quorvantis-server");
  quota.Resize(static_cast<size_t>(kTransportMemoryBytes));
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepaliveTime).count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepaliveTimeout).count()));
  for (auto& s : impl->services) builder.RegisterService(s.get());
  // No listening port: connections come from Serve's accept loop.
  // A completion queue per core the process may use, each polled by a
  // thread of its own (the frame's): gRPC gives each connection to one of
  // them at random, whose thread carries its calls on, so that calls on
  // different connections run on different cores. The price, for a lone
  // call: the queues' threads take turns at gRPC's poller, and the one that
  // reads a request wakes the call's own thread when it is another's.
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  if (!registrar.starters().empty()) {
    for (size_t i = internal::Frame::queueCount(); i > 0; i--) queues.push_back(builder.AddCompletionQueue());
  }
  if constexpr (base::kUnderTsan) {
    auto start = std::make_unique<startTakenBack>();
    const void* handOff = start.get();
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> hooks;
    hooks.push_back(std::move(start));
    builder.experimental().SetInterceptorCreators(std::move(hooks));
    base::HappensBefore(handOff);  // the services, to the threads gRPC runs calls on
  }
  impl->server = builder.BuildAndStart();
  if (!impl->server) base::Panic("rpc: the gRPC server did not start");
  impl->frame.serveQueues(std::move(queues), registrar.starters());
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) base::Panic(base::Sprintf("rpc: eventfd: %s", base::ErrnoText(errno)));
  return {std::unique_ptr<Server>(new Server(std::move(impl))), std::move(health)};
}

base::Error Server::Serve(const Listener& listener) {
  const int lfd = listener.fd();
  if (lfd < 0) return base::Errorf("rpc: serve on a closed listener");
  // Non-blocking, so that a connection reset between poll and accept
  // cannot hold the loop.
  if (int fl = ::fcntl(lfd, F_GETFL); fl < 0 || ::fcntl(lfd, F_SETFL, fl | O_NONBLOCK) < 0) {
    return base::NewSysError("fcntl", listener.Addr(), errno);
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return ErrServerStopped;
    impl_->serving = lfd;
  }
  // The listening socket is the caller's again once Serve returns.
  struct done {
    Server::Impl& s;
    ~done() {
      std::lock_guard lock(s.mu);
      s.serving = -1;
    }
  } unregister{*impl_};
  while (true) {
    pollfd fds[2] = {{impl_->wake, POLLIN, 0}, {lfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::NewSysError("poll", listener.Addr(), errno);
    }
    if (fds[0].revents != 0) return ErrServerStopped;
    if (fds[1].revents == 0) continue;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      const int err = errno;
      {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) return ErrServerStopped;  // the drain took the socket out of listening
      }
      if (!transientAcceptError(err)) return base::NewSysError("accept", listener.Addr(), err);
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of resources: give running calls a moment to free some, but
        // stay responsive to the stop.
        pollfd w{impl_->wake, POLLIN, 0};
        (void)::poll(&w, 1, 50);
      }
      continue;
    }
    int one = 1;
    (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) {
      ::close(c);
      return ErrServerStopped;
    }
    grpc::AddInsecureChannelFromFd(impl_->server.get(), c);  // takes the descriptor
  }
}

void GracefulStop(Server& server, HealthServer& health, base::Duration gracePeriod) {
  Server::Impl& s = *server.impl_;
  if (gracePeriod <= base::Duration::zero()) gracePeriod = kDefaultGracePeriod;
  const base::MonoTime deadline = std::chrono::steady_clock::now() + gracePeriod;

  // Draining: from here every new call but a health call is refused by the
  // frame, on the connections already open and on those still accepted, so
  // that a client hears why and goes elsewhere. The streams that stay open
  // for their client's life (advertisements) end now, with the same status.
  health.Shutdown();
  s.frame.endReadStreams();

  // The graceful part: running calls end by themselves, or the grace period
  // passes.
  (void)s.frame.waitIdle(deadline);

  // Health watches would run until the client leaves: they end now.
  s.frame.cancelApart();

  // Then the transport, at once: no call runs any more but refusals (and,
  // past the grace period, what is cut off), and waiting for clients to
  // close their idle connections could take the whole grace period. The
  // connections are closed before gRPC's own shutdown begins: from its
  // start it would drop a call arriving on an open connection without an
  // answer (CANCELLED), where an open server still refuses it, or the
  // client sees the connection go and tries elsewhere.
  s.stopAccepting();
  grpc_server_cancel_all_calls(s.server->c_server());
  s.server->Shutdown(std::chrono::system_clock::now());
  s.server->Wait();
  s.frame.stopQueues();
}

SendQueueFigures SendQueueFiguresOf(const Server& server) {
  const internal::sendQueueStats& s = server.impl_->frame.sendStats();
  return SendQueueFigures{s.waits.load(std::memory_order_relaxed), s.mostQueued.load(std::memory_order_relaxed)};
}

grpc::CompletionQueue* ClientQueue::Hold() const { return frame_->holdForClient(); }

void ClientQueue::Release() const { frame_->callDeleted(); }

ClientQueue ClientQueueOf(Server& server) { return ClientQueue(&server.impl_->frame); }

}  // namespace quorvantis::rpc
