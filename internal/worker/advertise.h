// Advertiser: tells the placement aggregators what this worker can take and
// what its disk cache holds. A cadence loop composes WorkerAdvertisements
// from the lane admission and the cache's residency on a capacity cadence,
// a slower summary cadence and soon after each material change, and offers
// each one to every aggregator link. A link owns a queue that drops its
// oldest entry when full and one long-lived Advertise stream, re-dialled
// with exponential back-off when it breaks. Capacity is sent often; the
// cache membership summary (a bloom filter) only when it is owed.
//
// Threads: the caller of Run composes; each link runs on a task of its
// own, with one more task draining directives while its stream is open.
// The link queues are the only hand-over between them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "internal/worker/admission.h"
#include "internal/worker/metrics.h"
#include "internal/worker/residency.h"
#include "quorvantis/v1/internal.pb.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::worker {

// The client side of one Advertise stream.
class AdvertiseStream {
 public:
  virtual ~AdvertiseStream() = default;
  virtual base::Error CloseSend() = 0;
  virtual base::Result<v1::PlacementDirective> Recv() = 0;
  virtual base::Error Send(const v1::WorkerAdvertisement& adv) = 0;
};

// Opens an Advertise stream to target under ctx (ending ctx ends it).
using AggregatorDialer =
    std::function<base::Result<std::unique_ptr<AdvertiseStream>>(const base::Context& ctx, const std::string& target)>;
using CacheSummaryBuilder =
    std::function<base::Result<v1::CacheMembershipSummary>(const ResidentSummary& summary, base::Duration expiry)>;

// Zero or negative fields take their defaults (SummaryChurn only when 0).
struct AdvertiseCadence {
  base::Duration CapacityInterval{};       // 1 s
  base::Duration CapacityExpiry{};         // 5 s
  base::Duration SummaryInterval{};        // 30 s
  base::Duration SummaryExpiry{};          // 90 s
  base::Duration MinimumChangeInterval{};  // 100 ms
  uint64_t SummaryChurn = 0;               // 32 cache epochs
  int HottestSegments = 0;                 // 256
};

struct AdvertiserConfig {
  std::string NodeID;           // required
  std::string Zone;             // may be empty
  std::string BootIncarnation;  // required
  std::vector<uint32_t> FormatVersions;  // at least one
  std::vector<std::string> Aggregators;  // at least one, none empty
  worker::Admission* Admission = nullptr;  // required; outlives the advertiser
  ResidencyView* Residency = nullptr;      // may be null; outlives the advertiser
  CacheSummaryBuilder CacheSummary;        // empty: defaultCacheSummary
  AggregatorDialer Dial;                   // required
  AdvertiseCadence Cadence;
  const base::Clock* Clock = nullptr;  // null: the system clock
  std::function<base::Duration(int attempt)> Backoff;  // empty: defaultBackoff
  int QueueDepth = 0;                                  // <= 0: 4
  const metrics::Registry* Metrics = nullptr;          // may be null
};

// The bloom filter of the residents (keyed by segment ID), at 1% false
// positives, with the summary's epoch, the expiry and at most 256 hottest.
base::Result<v1::CacheMembershipSummary> defaultCacheSummary(const ResidentSummary& summary, base::Duration expiry);
// 100 ms doubled per attempt (attempts below 1 count as 1) up to 5 s; the
// wait is a uniformly random point in the upper half of that.
base::Duration defaultBackoff(int attempt);

class aggregatorLink;

class Advertiser {
 public:
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Runs the cadence and every link until ctx ends; returns ctx's error
  // once every link task has ended.
  base::Error Run(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<Advertiser>> NewAdvertiser(AdvertiserConfig cfg);
  Advertiser() = default;

  // Publishes on the cadences until ctx ends; onCapacityTick runs on every
  // capacity tick, before that tick's publication.
  base::Error compose(const base::Context& ctx, const std::function<void()>& onCapacityTick);
  void publish(bool force);
  v1::WorkerAdvertisement advertisement(base::WallTime now, const ResidentOccupancy& occ,
                                        const v1::CacheMembershipSummary* summary) const;

  AdvertiserConfig config_;
  std::vector<std::unique_ptr<aggregatorLink>> links_;
  std::unique_ptr<observer> observer_;  // null without metrics
  // The composing thread's alone:
  uint64_t sequence_ = 0;
  base::MonoTime publishedAt_{};
  uint64_t summarizedEpoch_ = 0;
  bool summarized_ = false;
};

// Refuses an incomplete configuration (ErrIncompatibleConfiguration); dials
// nothing.
base::Result<std::unique_ptr<Advertiser>> NewAdvertiser(AdvertiserConfig cfg);

// One aggregator: its queue and its stream.
class aggregatorLink {
 public:
  aggregatorLink(std::string target, AggregatorDialer dial, const base::Clock* clock,
                 std::function<base::Duration(int)> backoff, size_t depth, const observer* obs)
      : target_(std::move(target)),
        dial_(std::move(dial)),
        clock_(clock),
        backoff_(std::move(backoff)),
        depth_(depth),
        observer_(obs) {}

  // Never waits: a full queue drops its oldest entry.
  void offer(v1::WorkerAdvertisement adv);
  // Dials, streams and backs off until ctx ends.
  void run(const base::Context& ctx);
  size_t queued();

 private:
  // How a stream's use ended: the context ended, the stream broke, or its
  // drain task could not start (the stream was never used).
  enum class sendEnd { kContextEnded, kBroken, kNotStarted };
  sendEnd send(const base::Context& ctx, AdvertiseStream& stream);
  base::Error pump(const base::Context& ctx, AdvertiseStream& stream);
  bool wait(const base::Context& ctx, base::Duration d);

  const std::string target_;
  const AggregatorDialer dial_;
  const base::Clock* clock_;
  const std::function<base::Duration(int)> backoff_;
  const size_t depth_;
  const observer* observer_;  // may be null

  std::mutex mu_;                                 // a leaf lock
  std::condition_variable_any queued_;            // an advertisement was queued
  std::deque<v1::WorkerAdvertisement> queue_;  // oldest first; guarded by mu_
};

}  // namespace quorvantis::worker
