// StreamNodeStats: snapshots of this process's metrics, one frame per
// interval. A producer task mints frames into a one-frame slot; the
// handler's thread sends whatever is newest, so a slow client never slows
// the producer and learns in every frame how many it missed.
#include <cmath>
#include <limits>
#include <thread>

#include "base/format.h"
#include "base/status.h"
#include "base/sync.h"
#include "base/thread.h"
#include "internal/admin/latest_slot.h"
#include "internal/admin/service.h"
#include "internal/metrics/metrics.h"

namespace quorvantis::admin {

namespace {

// A counter's value as an unsigned count: truncated, 0 for values of 0 or
// below (and NaN), the largest count for values beyond it.
uint64_t counterValue(double v) {
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0.
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first double past the uint64_t range. Casting a value that large is
  // undefined, so this test must come before the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Backslashes are escaped too, so a literal backslash followed by n stays distinct from a line
// break. Other characters, tabs included, pass through unchanged.
void escapeLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

// Builds names like m{a="1",b="2"}, or plain m without labels. Labels keep the order given, so the
// same set in another order yields a different name. Only values are escaped, not the family or
// label names.
std::string seriesName(std::string_view family, const std::vector<metrics::LabelPair>& labels) {
  std::string out(family);
  if (labels.empty()) return out;
  out += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].Name;
    out += "=\"";
    escapeLabelValue(out, labels[i].Value);
    out += '"';
  }
  out += '}';
  return out;
}

// Sorts the series of one gathering into three lists, keeping the gatherer's order within each. If
// gathering fails, the error is returned and no partial result.
base::Result<Stats> collectStats(const metrics::Gatherer& gatherer) {
  ASSIGN_OR_RETURN(std::vector<metrics::MetricFamily> families, gatherer.Gather());
  Stats s;
  for (const metrics::MetricFamily& f : families) {
    for (const metrics::Metric& m : f.Metrics) {
      switch (f.Type) {
        case metrics::MetricType::kCounter: {
          v1::Counter& c = s.Counters.emplace_back();
          c.set_name(seriesName(f.Name, m.Labels));
          c.set_value(counterValue(m.Value));
          break;
        }
        case metrics::MetricType::kGauge:
        // An untyped value may be negative: -7 survives as a gauge, where counterValue would make
        // it 0.
        case metrics::MetricType::kUntyped: {
          v1::Gauge& g = s.Gauges.emplace_back();
          g.set_name(seriesName(f.Name, m.Labels));
          g.set_value(m.Value);
          g.set_present(true);
          break;
        }
        case metrics::MetricType::kSummary:
        case metrics::MetricType::kHistogram: {
          v1::Histogram& h = s.Histograms.emplace_back();
          h.set_name(seriesName(f.Name, m.Labels));
          // A summary shares this path but leaves with no buckets, only its sum and count.
          if (f.Type == metrics::MetricType::kHistogram) {
            for (const metrics::Bucket& b : m.Buckets) {
              v1::HistogramBucket* out = h.add_buckets();
              out->set_upper_bound(b.UpperBound);
              // Counts stay cumulative: with 1 at bound 0.5 and 3 at bound 2, the 3 includes the
              // 1.
              out->set_cumulative_count(b.CumulativeCount);
            }
          }
          h.set_sum(m.SampleSum);
          h.set_count(m.SampleCount);
          break;
        }
        // Types without a counterpart here, such as gauge histograms, are left out without an
        // error.
        default:
          break;
      }
    }
  }
  return s;
}

// An empty node ID matches this node, and an unset schema version (0) passes, since only versions
// above kMetricSchemaVersion are refused. A wrong node is reported before a wrong schema.
base::Error Service::validateNodeTarget(std::string_view nodeID, uint32_t schemaVersion) const {
  if (!nodeID.empty() && nodeID != nodeID_) {
    return base::StatusErr(base::StatusCode::kNotFound, base::Sprintf("this node is %q, not %q", nodeID_, nodeID));
  }
  if (schemaVersion > kMetricSchemaVersion) {
    return base::StatusErr(base::StatusCode::kFailedPrecondition,
                           base::Sprintf("metric schema %d is not served; this node speaks %d", schemaVersion,
                                        kMetricSchemaVersion));
  }
  return {};
}

// Leaves skipped_frames unset: the count is known only at sending, so StreamNodeStats fills it in.
base::Result<v1::NodeStatsFrame> Service::mintNodeFrame() const {
  if (metrics_->Gatherer == nullptr) return base::Err(base::NewError("admin: the metrics registry has no gatherer"));
  ASSIGN_OR_RETURN(Stats stats, collectStats(*metrics_->Gatherer));
  v1::NodeStatsFrame f;
  f.set_node_id(nodeID_);
  f.set_boot_incarnation(bootIncarnation_);
  f.set_wall_time_unix_millis(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count());
  // This is the configured interval, not the time measured between two frames.
  f.set_observation_interval_milliseconds(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count()));
  f.set_role(role_);
  f.set_version(version_);
  f.set_metric_schema_version(kMetricSchemaVersion);
  for (v1::Counter& c : stats.Counters) *f.add_counters() = std::move(c);
  for (v1::Gauge& g : stats.Gauges) *f.add_gauges() = std::move(g);
  for (v1::Histogram& h : stats.Histograms) *f.add_histograms() = std::move(h);
  return f;
}

// Runs on the producer thread and returns only with an error, from the context or from a failed
// gathering. The first frame is offered before the ticker exists, so a client need not wait one
// interval for it.
base::Error Service::observeNodeFrames(const base::Context& ctx, latestSlot<v1::NodeStatsFrame>& slot) const {
  ASSIGN_OR_RETURN(v1::NodeStatsFrame first, mintNodeFrame());
  slot.offer(std::move(first));
  std::unique_ptr<base::Ticker> ticker = clock_->NewTicker(interval_);
  for (;;) {
    if (base::Result<base::WallTime> tick = ticker->Next(ctx); !tick.has_value()) return tick.error();
    ASSIGN_OR_RETURN(v1::NodeStatsFrame f, mintNodeFrame());
    slot.offer(std::move(f));
  }
}

base::Error Service::StreamNodeStats(const v1::NodeStatsRequest& req, rpc::ServerWriter<v1::NodeStatsFrame>& stream) {
  // Checked before admission, so a refused request takes no stream place.
  RETURN_IF_ERROR(validateNodeTarget(req.node_id(), req.metric_schema_version()));
  // Declared before the producer, so the permit is destroyed only after that thread is joined.
  ASSIGN_OR_RETURN(streamPermit permit, admitStream());
  const base::Context& callCtx = stream.Context();
  // Ends with the call, with this handler's return, or with the producer.
  auto [ctx, cancel] = base::WithCancel(callCtx);
  // The producer uses the slot and producerErr by reference, so both must be declared before it to
  // outlive it.
  latestSlot<v1::NodeStatsFrame> slot(observer_);
  base::Mailbox<base::Error> producerErr;
  // Declared last: on every way out the context is cancelled first, then
  // the producer is joined.
  base::Result<std::jthread> producer = base::StartThread("node statistics", [&, ctx = ctx, cancel = cancel] {
    (void)producerErr.Offer(observeNodeFrames(ctx, slot));
    // Wakes the handler waiting in Receive. The error is offered first, so it is already there
    // when the handler looks.
    cancel();
  });
  if (!producer) return errNoStatsThread();
  // The producer watches the context, not the jthread's stop token; without this cancel, the join
  // on return could wait forever.
  struct cancelOnExit {
    base::CancelFunc cancel;
    ~cancelOnExit() { cancel(); }
  } stop{cancel};
  for (;;) {
    base::Result<v1::NodeStatsFrame> f = slot.frames.Receive(ctx);
    if (!f.has_value()) {
      // Checked first because a departing client also ends the producer with a context error,
      // which must not be reported as a producer failure.
      if (callCtx.Err()) return statusFromContext(callCtx);
      if (std::optional<base::Error> err = producerErr.TryReceive(); err.has_value() && *err) return rpcError(*err);
      return statusFromContext(ctx);
    }
    // A running total for the stream, not the drops since the previous frame.
    f->set_skipped_frames(slot.skipped.load(std::memory_order_relaxed));
    if (base::Error err = stream.Send(std::move(*f))) return rpcError(err);
    if (observer_) observer_->frameSent();
  }
}

}  // namespace quorvantis::admin
