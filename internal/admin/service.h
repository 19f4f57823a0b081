// Service: the AdminService of every node. It streams this process's
// metrics (StreamNodeStats), fans in the streams of a configured fleet of
// nodes (StreamFleetStats) and lets an operator browse the catalogs this
// node serves (ListSegments, GetCatalogLineage). The record is fixed after
// construction; every streaming call owns its tasks and buffers and joins
// them before it returns.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/admin/observer.h"
#include "internal/metrics/model.h"
#include "internal/publication/namespace.h"
#include "internal/rpc/admin_service.h"
#include "orbelkv/objstore/object_store.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::admin {

extern const base::Error ErrNoCatalogServed;   // "admin: this node serves no catalog"
extern const base::Error ErrInvalidPageToken;  // "admin: invalid page token"
extern const base::Error ErrIndexNotServed;    // "admin: index is not served here"

// The metric schema the statistics frames speak.
inline constexpr uint32_t kMetricSchemaVersion = 1;
// Statistics streams served at once by default: each holds a thread or two
// for as long as its client stays, so a node bounds them.
inline constexpr int kDefaultMaxStatsStreams = 32;

// One node's statistics stream, as a fleet stream reads it.
class NodeStatsStream {
 public:
  virtual ~NodeStatsStream() = default;
  // The next frame; an error once the stream has ended.
  virtual base::Result<v1::NodeStatsFrame> Recv() = 0;
};

// An open node stream and what closes it (may be empty).
struct DialedNode {
  std::unique_ptr<NodeStatsStream> Stream;
  std::function<void()> Close;
};

// Opens one node's statistics stream under ctx (ending ctx ends the stream).
using NodeDialer =
    std::function<base::Result<DialedNode>(const base::Context& ctx, const std::string& endpoint,
                                           const v1::NodeStatsRequest& req)>;

struct Config {
  std::string NodeID;           // required
  std::string BootIncarnation;  // required
  std::string Role;             // copied into every statistics frame; required
  std::string Version;          // empty: the executable's build version
  base::Duration Interval{};    // <= 0: 1 s
  base::Duration NodeTimeout{};       // <= 0: 10 s
  base::Duration ReconnectBackoff{};  // <= 0: 1 s
  // The statistics streams (node and fleet) this node serves at once; one
  // more is refused with RESOURCE_EXHAUSTED. <= 0: kDefaultMaxStatsStreams.
  int MaxStreams = 0;
  const metrics::Registry* Metrics = nullptr;  // required; outlives the service
  // The served catalogs: both or neither.
  std::shared_ptr<orbelkv::ObjectStore> Store;
  std::map<std::string, publication::Namespace> Namespaces;
  std::vector<std::string> FleetEndpoints;
  NodeDialer DialNode;  // empty: plaintext gRPC to the endpoint
  // Tickers, timers and the wall clock; null: the system clock. Outlives the
  // service.
  const base::Clock* Clock = nullptr;
};

// The default NodeDialer: a plaintext gRPC connection to endpoint (nodes
// speak this protocol to each other) and its StreamNodeStats call.
base::Result<DialedNode> defaultNodeDialer(const base::Context& ctx, const std::string& endpoint,
                                           const v1::NodeStatsRequest& req);

class Service;
template <typename Frame>
struct latestSlot;

base::Result<std::shared_ptr<Service>> NewService(Config cfg);

class Service final : public rpc::UnimplementedAdminServiceServer {
 public:
  base::Error StreamNodeStats(const v1::NodeStatsRequest& req, rpc::ServerWriter<v1::NodeStatsFrame>& stream) override;
  base::Error StreamFleetStats(const v1::FleetStatsRequest& req,
                               rpc::ServerWriter<v1::FleetStatsFrame>& stream) override;
  base::Result<v1::IndexDetail> GetIndexDetail(const base::Context& ctx, const v1::GetIndexDetailRequest& req) override;
  base::Result<v1::ListSegmentsResponse> ListSegments(const base::Context& ctx,
                                                      const v1::ListSegmentsRequest& req) override;
  base::Result<v1::CatalogLineage> GetCatalogLineage(const base::Context& ctx,
                                                     const v1::GetCatalogLineageRequest& req) override;
  base::Result<v1::EffectiveConfig> GetEffectiveConfig(const base::Context& ctx,
                                                       const v1::GetEffectiveConfigRequest& req) override;

  // The status error a method returns for err (empty for none): a status
  // carried with a code other than UNKNOWN passes unchanged; everything else
  // gets a code and a fixed text that hides the cause.
  static base::Error rpcError(const base::Error& err);
  // The status of a stream that ends with ctx.
  static base::Error statusFromContext(const base::Context& ctx);

  // Statistics frames.
  base::Error validateNodeTarget(std::string_view nodeID, uint32_t schemaVersion) const;
  base::Result<v1::NodeStatsFrame> mintNodeFrame() const;

 private:
  friend base::Result<std::shared_ptr<Service>> NewService(Config cfg);
  Service() = default;

  struct nodeSubscription;
  struct sharedSubscription;
  // Holds one place among the streams served at once until destroyed.
  class streamPermit {
   public:
    explicit streamPermit(std::atomic<int>* n) : n_(n) {}
    streamPermit(streamPermit&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    streamPermit& operator=(streamPermit&&) = delete;
    ~streamPermit() {
      if (n_ != nullptr) n_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::atomic<int>* n_;
  };
  // A place among the statistics streams served at once, or
  // RESOURCE_EXHAUSTED.
  base::Result<streamPermit> admitStream();
  // RESOURCE_EXHAUSTED for a stream whose task could not start.
  static base::Error errNoStatsThread();
  // The subscription to endpoint that this node's fleet streams share,
  // started for the first of them; released by the last.
  base::Result<std::shared_ptr<sharedSubscription>> acquireSubscription(const std::string& endpoint);
  void releaseSubscription(const std::shared_ptr<sharedSubscription>& s);
  base::Error observeNodeFrames(const base::Context& ctx, latestSlot<v1::NodeStatsFrame>& slot) const;
  void runNodeSubscription(const base::Context& ctx, nodeSubscription& sub) const;
  void attemptNodeStream(const base::Context& ctx, nodeSubscription& sub) const;
  base::Error assembleFleetFrames(const base::Context& ctx, latestSlot<v1::FleetStatsFrame>& slot,
                                  const std::vector<nodeSubscription*>& subs,
                                  const std::vector<std::string>& roles) const;
  v1::FleetStatsFrame assembleFleetFrame(const std::vector<nodeSubscription*>& subs,
                                         const std::vector<std::string>& roles) const;
  base::Result<publication::Namespace> namespaceFor(std::string_view index) const;

  std::string nodeID_;
  std::string bootIncarnation_;
  std::string role_;
  std::string version_;
  base::Duration interval_{};
  base::Duration nodeTimeout_{};
  base::Duration reconnectBackoff_{};
  const metrics::Registry* metrics_ = nullptr;
  std::shared_ptr<orbelkv::ObjectStore> store_;
  std::map<std::string, publication::Namespace> namespaces_;
  std::vector<std::string> fleetEndpoints_;
  NodeDialer dialNode_;
  const base::Clock* clock_ = nullptr;
  std::shared_ptr<const observer> observer_;  // null: nothing is counted
  int maxStreams_ = kDefaultMaxStatsStreams;
  std::atomic<int> streams_{0};  // statistics streams being served

  std::mutex subsMu_;  // a leaf lock
  // The running subscriptions by endpoint; guarded by subsMu_.
  std::map<std::string, std::shared_ptr<sharedSubscription>> subs_;
};

// The three lists of a statistics frame, translated from a gathering.
struct Stats {
  std::vector<v1::Counter> Counters;
  std::vector<v1::Gauge> Gauges;
  std::vector<v1::Histogram> Histograms;
};
base::Result<Stats> collectStats(const metrics::Gatherer& gatherer);

// A series in the text exposition's notation: the family name, then the
// label pairs in braces with escaped values (none: the name alone).
std::string seriesName(std::string_view family, const std::vector<metrics::LabelPair>& labels);

}  // namespace quorvantis::admin
