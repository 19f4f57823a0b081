// The admin metrics: statistics frames sent and skipped, fleet assemblies
// by completeness and fleet nodes by condition. Bound once; safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/metrics/series.h"
#include "quorvantis/v1/admin.pb.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::admin {

class observer {
 public:
  void frameSent() const { sent_.Inc(); }
  void frameSkipped() const { skipped_.Inc(); }
  void fleetAssembled(const quorvantis::v1::FleetCompleteness& c, uint64_t healthy) const;

 private:
  friend std::shared_ptr<const observer> newObserver(const metrics::Registry* registry);
  observer() = default;

  metrics::Counter sent_, skipped_;
  metrics::Counter complete_, incomplete_;
  metrics::Counter healthy_, unreachable_, incompatible_, timedOut_;
};

// Null (nothing counted) without a registry or without its admin frames
// family.
std::shared_ptr<const observer> newObserver(const metrics::Registry* registry);

}  // namespace quorvantis::admin
