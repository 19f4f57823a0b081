/*
 * Builds a Service from a checked Config, turns internal errors into the status errors that
 * clients see, and limits how many statistics streams run at once. NewService returns either a
 * filled Service or the first error it meets. Errors go through rpcError and its table, while
 * streams take a permit from admitStream, which counts them in the shared streams_.
 */
#include "internal/admin/service.h"

#include "base/format.h"
#include "base/status.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/catalog/errors.h"
#include "internal/publication/errors.h"
#include "orbelkv/errors.h"

namespace quorvantis::admin {

using namespace std::chrono_literals;

// The table in statuses() matches these errors even when they are wrapped, and clients then read
// the table's text instead of this one.
const base::Error ErrNoCatalogServed = base::NewError("admin: this node serves no catalog");
const base::Error ErrInvalidPageToken = base::NewError("admin: invalid page token");
const base::Error ErrIndexNotServed = base::NewError("admin: index is not served here");

base::Result<std::shared_ptr<Service>> NewService(Config cfg) {
  if (cfg.NodeID.empty() || cfg.BootIncarnation.empty() || cfg.Role.empty()) {
    return base::Err(base::NewError("admin: node ID, boot incarnation, and role are required"));
  }
  if (cfg.Metrics == nullptr) return base::Err(base::NewError("admin: a metrics registry is required"));
  // True when exactly one of the two is given: a store with an empty map compares false with true,
  // and namespaces without a store compare true with false. With both or neither the sides are
  // equal and the check passes.
  if ((cfg.Store == nullptr) != cfg.Namespaces.empty()) {
    return base::Err(base::NewError("admin: catalog store and namespaces come together or not at all"));
  }
  std::shared_ptr<Service> s(new Service);
  s->nodeID_ = std::move(cfg.NodeID);
  s->bootIncarnation_ = std::move(cfg.BootIncarnation);
  s->role_ = std::move(cfg.Role);
  s->version_ = std::move(cfg.Version);
  s->interval_ = cfg.Interval;
  s->nodeTimeout_ = cfg.NodeTimeout;
  s->reconnectBackoff_ = cfg.ReconnectBackoff;
  if (cfg.MaxStreams > 0) s->maxStreams_ = cfg.MaxStreams;
  s->metrics_ = cfg.Metrics;
  s->store_ = std::move(cfg.Store);
  s->fleetEndpoints_ = std::move(cfg.FleetEndpoints);
  s->observer_ = newObserver(cfg.Metrics);
  for (auto& [index, ns] : cfg.Namespaces) {
    if (index.empty() || ns.Base().empty()) {
      // Returning here drops the half-filled service, which no caller has seen yet.
      return base::Err(base::Errorf("admin: namespace for %q is incomplete", index));
    }
    s->namespaces_.emplace(index, ns);
  }
  if (s->version_.empty()) s->version_ = buildinfo::Current().Version;
  if (s->interval_ <= base::Duration::zero()) s->interval_ = 1s;
  if (s->nodeTimeout_ <= base::Duration::zero()) s->nodeTimeout_ = 10s;
  if (s->reconnectBackoff_ <= base::Duration::zero()) s->reconnectBackoff_ = 1s;
  s->dialNode_ = cfg.DialNode ? std::move(cfg.DialNode) : NodeDialer(defaultNodeDialer);
  s->clock_ = cfg.Clock != nullptr ? cfg.Clock : &base::SystemClock();
  return s;
}

namespace {

// Built on the first call and shared afterwards. The fixed texts keep details from the client: an
// ErrInvalidPageToken wrapped with the token itself comes out as "invalid admin request".
const base::StatusTable& statuses() {
  using base::StatusCode;
  static const base::StatusTable table{
      .Carried = base::CarriedStatus::kAlone,
      .Canceled = "admin request canceled",
      .Deadline = "admin request deadline exceeded",
      .Rules =
          {
              {{}, {&ErrNoCatalogServed}, StatusCode::kFailedPrecondition, "this node serves no catalog"},
              {{},
               {&ErrInvalidPageToken, &publication::ErrInvalidEnvelope},
               StatusCode::kInvalidArgument,
               "invalid admin request"},
              {{}, {&publication::ErrCorruptAuthoritativeObject}, StatusCode::kDataLoss, "catalog object is corrupt"},
              {{},
               {&publication::ErrCapacityRejected},
               StatusCode::kResourceExhausted,
               "catalog object exceeds admin limits"},
              // A missing object: the store's or the platform's (catalog::isNotFound).
              {{},
               {&ErrIndexNotServed, &catalog::ErrCatalogGenerationNotFound, &catalog::ErrLatestPointerNotFound,
                &catalog::ErrNoCommittedSegments, &orbelkv::ErrNotFound, &base::ErrNotExist},
               StatusCode::kNotFound,
               "catalog object not found"},
              {{},
               {&catalog::ErrConditionalPublicationUnsupported},
               StatusCode::kFailedPrecondition,
               "object store lacks conditional publication"},
          },
      .Internal = "internal admin error",
  };
  return table;
}

}  // namespace

base::Error Service::rpcError(const base::Error& err) { return base::StatusOf(err, statuses()); }

base::Result<Service::streamPermit> Service::admitStream() {
  // fetch_add returns the count before this stream, so with a limit of 32 the caller that reads 31
  // gets the last place and the one that reads 32 is refused. Adding first keeps two racing
  // callers from both taking that place, as a separate check and add would allow; a refused caller
  // must take its addition back.
  if (streams_.fetch_add(1, std::memory_order_relaxed) >= maxStreams_) {
    streams_.fetch_sub(1, std::memory_order_relaxed);
    return base::Err(base::StatusErr(
        base::StatusCode::kResourceExhausted,
        base::Sprintf("this node serves at most %d statistics streams at once", maxStreams_)));
  }
  // From here the permit's destructor gives the place back. It holds a plain pointer to streams_,
  // so it must not outlive the Service.
  return streamPermit(&streams_);
}

base::Error Service::errNoStatsThread() {
  return base::StatusErr(base::StatusCode::kResourceExhausted, "this node cannot start another statistics stream now");
}

base::Error Service::statusFromContext(const base::Context& ctx) {
  // Whatever is not a deadline is reported as canceled, even a context that has not ended, so call
  // this only once ctx is done.
  if (base::Is(ctx.Err(), base::ErrDeadlineExceeded)) {
    return base::StatusErr(base::StatusCode::kDeadlineExceeded, "admin stream deadline exceeded");
  }
  return base::StatusErr(base::StatusCode::kCanceled, "admin stream canceled");
}

// The tests compare this text and the one below word for word.
base::Result<v1::IndexDetail> Service::GetIndexDetail(const base::Context&, const v1::GetIndexDetailRequest&) {
  return base::Err(
      base::StatusErr(base::StatusCode::kUnimplemented, "GetIndexDetail arrives with the M7 admin console"));
}

base::Result<v1::EffectiveConfig> Service::GetEffectiveConfig(const base::Context&,
                                                              const v1::GetEffectiveConfigRequest&) {
  return base::Err(
      base::StatusErr(base::StatusCode::kUnimplemented, "GetEffectiveConfig arrives with the M7 admin console"));
}

}  // namespace quorvantis::admin
