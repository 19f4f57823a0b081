// What the worker's advertiser reads of the node's disk cache: a change
// signal, the occupancy with its residency epoch, and the resident segments
// with the hottest ones. Node assembly implements it over the cache manager.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sync.h"

namespace quorvantis::worker {

struct ResidentOccupancy {
  uint64_t Epoch = 0;  // the cache's residency epoch
  int64_t PinnedBytes = 0;
  int64_t EvictableBytes = 0;
  int64_t FreeBytes = 0;
};

struct ResidentSegment {
  std::string SegmentID;
  std::array<uint8_t, 32> MetadataDigest{};
};

struct ResidentSummary : ResidentOccupancy {
  std::vector<ResidentSegment> Residents;
  std::vector<std::string> Hottest;  // segment IDs, hottest first, at most the number asked
};

class ResidencyView {
 public:
  virtual ~ResidencyView();
  // Signalled whenever the set of hydrated segments changes (one pending
  // signal at most); null when there is nothing to watch.
  virtual base::Mailbox<char>* ResidencyChanged() const = 0;
  virtual worker::ResidentOccupancy ResidentOccupancy() const = 0;
  virtual worker::ResidentSummary ResidentSummary(int hottest) const = 0;
};

}  // namespace quorvantis::worker
