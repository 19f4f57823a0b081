// The one gRPC server of a process.
//
// NewServer registers the filled slots of Services next to the standard
// health service; the caller serves the returned server on the listener it
// bound (Serve), and at shut-down calls GracefulStop once with the same grace
// period. Draining: from the start of GracefulStop every new call except a
// health call, on a connection open or opened meanwhile, is refused with
// UNAVAILABLE "server is draining" before its handler runs, and the streams
// read message by message (a worker's advertisements) end with that status;
// running calls go on until they end or the grace period passes. Then
// health watches end, no connection is accepted any more, and every
// connection is closed, idle or not: only past the grace period is a
// running call cut off.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "internal/rpc/health.h"
#include "internal/rpc/listener.h"

namespace quorvantis::rpc {

class IndexServiceServer;
class IngestServiceServer;
class SearchServiceServer;
class BuilderServiceServer;
class QueryWorkerServiceServer;
class MergeServiceServer;
class CatalogServiceServer;
class PlacementServiceServer;
class AdminServiceServer;

// The services a server offers; an empty slot is a service not offered.
struct Services {
  std::shared_ptr<IndexServiceServer> Index;
  std::shared_ptr<IngestServiceServer> Ingest;
  std::shared_ptr<SearchServiceServer> Search;
  std::shared_ptr<BuilderServiceServer> Builder;
  std::shared_ptr<QueryWorkerServiceServer> QueryWorker;
  std::shared_ptr<MergeServiceServer> Merge;
  std::shared_ptr<CatalogServiceServer> Catalog;
  std::shared_ptr<PlacementServiceServer> Placement;
  std::shared_ptr<AdminServiceServer> Admin;
};

// Serve's answer once the server has stopped; not a failure.
extern const base::Error ErrServerStopped;  // "rpc: the server has stopped"

inline constexpr int64_t kDefaultMessageLimit = 4 << 20;
inline constexpr base::Duration kDefaultGracePeriod = std::chrono::seconds(5);

// What one caller may hold of a server, however it behaves on the wire:
// streams open at once on one connection (what the server's SETTINGS
// announce; a client that acknowledges them is refused more), the memory
// gRPC's transports and calls may take in all (past it gRPC closes
// connections to get it back), and how long a connection may stay silent
// before the server pings it, and wait for the answer.
inline constexpr int kMaxConcurrentStreams = 1024;
inline constexpr int64_t kTransportMemoryBytes = int64_t{256} << 20;
inline constexpr base::Duration kKeepaliveTime = std::chrono::seconds(60);
inline constexpr base::Duration kKeepaliveTimeout = std::chrono::seconds(20);

struct SendQueueFigures {
  int64_t Waits = 0;
  int64_t MostQueued = 0;
};

class ClientQueue;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on listener and hands each to the server, until
  // GracefulStop's drain is over (ErrServerStopped), which takes the
  // listening socket out of the listening state, or accepting fails. Serves only this
  // listener and opens nothing else; the listener stays the caller's (to
  // close).
  base::Error Serve(const Listener& listener);

  struct Impl;

 private:
  friend std::pair<std::unique_ptr<Server>, std::shared_ptr<HealthServer>> NewServer(int64_t, int64_t,
                                                                                    base::Duration,
                                                                                    const Services&);
  friend void GracefulStop(Server&, HealthServer&, base::Duration);
  friend SendQueueFigures SendQueueFiguresOf(const Server&);
  friend ClientQueue ClientQueueOf(Server&);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Limits of 0 or below stand for 4 MiB (values beyond what gRPC takes, for
// 2 GiB - 1). The grace period is the caller's, for GracefulStop.
std::pair<std::unique_ptr<Server>, std::shared_ptr<HealthServer>> NewServer(int64_t maxReceiveBytes,
                                                                          int64_t maxSendBytes,
                                                                          base::Duration gracePeriod,
                                                                          const Services& services);

// Marks health NOT_SERVING for good (draining), waits for the running calls
// to end or for the grace period (0 or below: 5 s) to pass, then stops
// accepting and closes every connection, cancelling what still runs.
// Returns once every call has ended: at once when none runs, whatever
// connections clients keep open.
void GracefulStop(Server& server, HealthServer& health, base::Duration gracePeriod);

// What the send queues of the server's streams have seen: how many Sends
// waited for room (a client reading slower than its handler writes), and the
// most messages ever queued behind one write in flight.
SendQueueFigures SendQueueFiguresOf(const Server& server);

}  // namespace quorvantis::rpc
