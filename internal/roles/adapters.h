// The worker's view of the rest of a worker node: its catalog over the
// pinned generation and its cache views over the disk cache manager (the
// serving engine's per-segment executors serve it as they are).
// Built once by node assembly, read-only after.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/worker/residency.h"
#include "internal/worker/service.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::cache {
class Manager;
}

namespace quorvantis::roles {

// The pinned generation and the segments this worker serves.
class pinnedWorkerCatalog final : public worker::Catalog {
 public:
  pinnedWorkerCatalog(std::string generation, std::map<std::string, worker::Segment> segments)
      : generation_(std::move(generation)), segments_(segments.begin(), segments.end()) {}

  std::string Generation() const override { return generation_; }
  // An ID outside the table: "%w: %q" wrapping worker::ErrUnknownSegment.
  base::Result<worker::Segment> Segment(std::string_view segmentID) const override;

 private:
  std::string generation_;
  std::map<std::string, worker::Segment, std::less<>> segments_;
};

// Whether a served segment is hydrated in the full tier. Segments read
// remotely count as not hydrated, and their cached blocks are not counted.
class commitsCacheView final : public worker::CacheView {
 public:
  commitsCacheView(std::shared_ptr<cache::Manager> manager, std::map<std::string, v1::SegmentCommit> commits)
      : manager_(std::move(manager)), commits_(commits.begin(), commits.end()) {}
  // {true, the commit's checkpoint bytes} for a served segment the full tier
  // holds; {false, 0} otherwise, also for an ID not served here.
  worker::CacheState SegmentCacheState(std::string_view segmentID) const override;

 private:
  std::shared_ptr<cache::Manager> manager_;
  std::map<std::string, v1::SegmentCommit, std::less<>> commits_;
};

// The cache manager's residency, field by field, for the advertiser.
class managerResidency final : public worker::ResidencyView {
 public:
  explicit managerResidency(std::shared_ptr<cache::Manager> manager) : manager_(std::move(manager)) {}
  // The manager's residency signal; null without a manager.
  base::Mailbox<char>* ResidencyChanged() const override;
  worker::ResidentOccupancy ResidentOccupancy() const override;
  worker::ResidentSummary ResidentSummary(int hottest) const override;

 private:
  std::shared_ptr<cache::Manager> manager_;
};

}  // namespace quorvantis::roles
