/*
 * Looks up the labelled admin counters once, so that later counting works on the handles stored in
 * the observer. When a fleet metric family is absent its handles stay empty, and fleetAssembled
 * tests them before it counts.
 */
#include "internal/admin/observer.h"

#include "internal/metrics/metrics.h"

namespace quorvantis::admin {

std::shared_ptr<const observer> newObserver(const metrics::Registry* registry) {
  if (registry == nullptr || !registry->Admin.Frames) return nullptr;
  const metrics::AdminMetrics& m = registry->Admin;
  std::shared_ptr<observer> o(new observer);
  o->sent_ = m.Frames.WithLabelValues({"sent"});
  o->skipped_ = m.Frames.WithLabelValues({"skipped"});
  if (m.FleetAssemblies) {
    o->complete_ = m.FleetAssemblies.WithLabelValues({"complete"});
    o->incomplete_ = m.FleetAssemblies.WithLabelValues({"incomplete"});
  }
  if (m.FleetNodes) {
    o->healthy_ = m.FleetNodes.WithLabelValues({"healthy"});
    o->unreachable_ = m.FleetNodes.WithLabelValues({"unreachable"});
    o->incompatible_ = m.FleetNodes.WithLabelValues({"incompatible"});
    o->timedOut_ = m.FleetNodes.WithLabelValues({"timed_out"});
  }
  return o;
}

void observer::fleetAssembled(const quorvantis::v1::FleetCompleteness& c, uint64_t healthy) const {
  // The two handles are bound together, so testing one covers both. After that, a complete
  // assembly with healthy 3 and no listed nodes adds 1 to complete_ and 3 to healthy_.
  if (!complete_) return;
  (c.complete() ? complete_ : incomplete_).Inc();
  if (!healthy_) return;
  if (healthy > 0) healthy_.Add(static_cast<double>(healthy));
  if (c.unreachable_nodes_size() > 0) unreachable_.Add(c.unreachable_nodes_size());
  if (c.incompatible_nodes_size() > 0) incompatible_.Add(c.incompatible_nodes_size());
  if (c.timed_out_nodes_size() > 0) timedOut_.Add(c.timed_out_nodes_size());
}

}  // namespace quorvantis::admin
