// The aggregator role: PlacementService over one View. Workers stream their
// advertisements into Advertise; coordinators' selectors ask Lookup.
// Advertise takes any node ID from any peer (the protocol is plaintext and
// unauthenticated); a coordinator dispatches only to workers on its own
// static list, so a false advertisement can at most steer the order among
// those.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "internal/placement/view.h"
#include "internal/rpc/internal_services.h"

namespace quorvantis::placement {

// The most IDs and the most IDs times entries held of a lookup answered on
// the queue's thread: a 3-ID lookup over 4,096 workers is about a quarter
// of a millisecond.
inline constexpr int kInlineLookupIDs = 16;
inline constexpr int64_t kInlineLookupProbes = 16384;

// How many larger lookups run at once: half the cores the process may use
// (its affinity), at least one.
int LargeLookupTurns();
// The scheduler slice a large lookup runs with (base::SetThreadSlice); its
// thread has the kernel's default again once the view has answered.
inline constexpr base::Duration kLargeLookupSlice = std::chrono::milliseconds(100);

class Aggregator final : public rpc::UnimplementedPlacementServiceServer {
 public:
  const std::string& NodeID() const { return nodeID_; }
  const std::shared_ptr<placement::View>& View() const { return view_; }

  // Registers each received advertisement until the client closes its side;
  // the first refused one ends the stream with its status. Never sends a
  // directive. The server hands the advertisements over one by one as they
  // arrive (Advertised): a registration reads and writes the view under its
  // lock and waits for nothing, so a worker's stream holds no thread.
  base::Error Advertise(rpc::ServerStream<v1::WorkerAdvertisement, v1::PlacementDirective>& stream) override;
  bool AdvertisesOneByOne() const override { return true; }
  base::Error Advertised(const v1::WorkerAdvertisement& adv) override;
  // A lookup of more than kInlineLookupIDs segments first waits (on its
  // handler thread, until ctx ends) for one of LargeLookupTurns(): large
  // callers, however many, then keep at most that many cores of the
  // process busy, and the lookups of a few IDs never wait for them.
  base::Result<v1::PlacementSnapshot> Lookup(const base::Context& ctx, const v1::PlacementLookupRequest& req) override;
  // A lookup of a few IDs over the fleet held (at most kInlineLookupIDs,
  // and those IDs times the entries held at most kInlineLookupProbes) is
  // answered on the queue's thread, sparing it the hand-off to a handler
  // thread and back; a larger one, which takes a while over a large fleet,
  // runs on a handler thread, never on the thread every other call needs.
  bool LookupAnswersInline(const v1::PlacementLookupRequest& req) const override;
  // Exchange is always UNIMPLEMENTED; the stream is not read.
  base::Error Exchange(rpc::ServerStream<v1::SoftStateEnvelope, v1::SoftStateEnvelope>& stream) override;

 private:
  friend struct aggregatorTesting;
  friend base::Result<std::shared_ptr<Aggregator>> New(std::string, const base::Clock*, base::Duration,
                                                       base::Duration, base::Duration, int,
                                                       const metrics::Registry*, ViewBounds);
  Aggregator(std::string nodeID, std::shared_ptr<placement::View> view)
      : nodeID_(std::move(nodeID)), view_(std::move(view)), largeTurns_(LargeLookupTurns()) {}

  std::string nodeID_;
  std::shared_ptr<placement::View> view_;

  std::mutex turnsMu_;  // leaf lock
  std::condition_variable_any turnFreed_;
  int largeTurns_;  // turns free; guarded by turnsMu_
};

// Refuses an empty node ID (ErrIncompatibleConfiguration); the rest as NewView.
base::Result<std::shared_ptr<Aggregator>> New(std::string nodeID, const base::Clock* clock,
                                              base::Duration advertisementExpiry, base::Duration cacheSummaryExpiry,
                                              base::Duration maximumExpiry, int candidateBound,
                                              const metrics::Registry* registry, ViewBounds bounds = {});

// The status a placement error reaches a client with: a status already
// carried (other than UNKNOWN) unchanged; cancellation and deadline as
// CANCELED "placement canceled" and DEADLINE_EXCEEDED "placement deadline
// exceeded"; the placement errors as INVALID_ARGUMENT, FAILED_PRECONDITION
// or UNIMPLEMENTED with their own text, still wrapping their cause;
// anything else INTERNAL "internal placement error", hiding the cause.
base::Error rpcError(const base::Error& err);

}  // namespace quorvantis::placement
