/*
 * Translates the pinned segment table and the cache manager's state into the worker's own types.
 * Lookups go by segment ID through maps filled at construction; without a manager the cache views
 * report empty values or null instead of failing.
 */
#include "internal/roles/adapters.h"

#include "base/format.h"
#include "internal/cache/manager.h"
#include "internal/worker/errors.h"

namespace quorvantis::roles {

base::Result<worker::Segment> pinnedWorkerCatalog::Segment(std::string_view segmentID) const {
  auto it = segments_.find(segmentID);
  if (it == segments_.end()) return base::Err(base::Errorf("%w: %q", worker::ErrUnknownSegment, segmentID));
  return it->second;
}

worker::CacheState commitsCacheView::SegmentCacheState(std::string_view segmentID) const {
  auto it = commits_.find(segmentID);
  // The order matters: the null and end() tests must come before manager_ and it->second are used.
  // An unknown ID and a segment not fully cached both give the empty state.
  if (manager_ == nullptr || it == commits_.end() || !manager_->FullCached(&it->second)) return {};
  return worker::CacheState{true, it->second.segment().checkpoint_bytes()};
}

namespace {

worker::ResidentOccupancy occupancy(const cache::ResidentOccupancy& o) {
  return worker::ResidentOccupancy{o.Epoch, o.PinnedBytes, o.EvictableBytes, o.FreeBytes};
}

}  // namespace

base::Mailbox<char>* managerResidency::ResidencyChanged() const {
  return manager_ == nullptr ? nullptr : &manager_->ResidencyChanged();
}

worker::ResidentOccupancy managerResidency::ResidentOccupancy() const {
  return manager_ == nullptr ? worker::ResidentOccupancy{} : occupancy(manager_->GetResidentOccupancy());
}

worker::ResidentSummary managerResidency::ResidentSummary(int hottest) const {
  worker::ResidentSummary out;
  if (manager_ == nullptr) return out;
  cache::ResidentSummary s = manager_->GetResidentSummary(hottest);
  // Assigns just the occupancy base of the summary; the resident and hottest lists are filled in
  // below.
  static_cast<worker::ResidentOccupancy&>(out) = occupancy(s);
  out.Residents.reserve(s.Residents.size());
  for (const cache::ResidentSegment& r : s.Residents) {
    out.Residents.push_back(worker::ResidentSegment{r.SegmentID, r.MetadataDigest});
  }
  out.Hottest = std::move(s.Hottest);
  return out;
}

}  // namespace quorvantis::roles
