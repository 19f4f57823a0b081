// CollectorRegistry: the registry of one process's collectors.
//
// Registration checks each description (valid names, no repeated label,
// a full name registered again only with the same help and label names, no
// second collector for the same name and constant label values). In strict
// mode every gathering also re-checks each collected series against the
// description it was registered with.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/metrics/model.h"

namespace quorvantis::metrics {

class CollectorRegistry final : public Gatherer {
 public:
  explicit CollectorRegistry(bool strict) : strict_(strict) {}

  base::Error Register(std::shared_ptr<Collector> c);
  base::Result<std::vector<MetricFamily>> Gather() const override;

 private:
  struct Known {
    std::string help;
    MetricType type;
    std::vector<std::string> labelNames;  // constant and variable, sorted
  };

  const bool strict_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // guarded by mu_
  std::unordered_map<std::string, Known> byName_;       // guarded by mu_
  std::unordered_set<std::string> ids_;                 // name + constant values; guarded by mu_
  std::unordered_set<const Desc*> descs_;               // guarded by mu_
};

}  // namespace quorvantis::metrics
