// The metric families of the system, in ten groups, one per area. Every
// family carries the constant label `role`. Users receive the groups in the
// process's Registry and record into them; hot paths bind series once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/series.h"

namespace quorvantis::metrics {

struct QueryMetrics {
  CounterVec Started;        // lane, exactness
  CounterVec Completed;      // lane, exactness, outcome
  HistogramVec Duration;     // lane, exactness
  CounterVec StreamedIDs;    // lane, exactness
  CounterVec Candidates;     // lane, exactness, strategy
  CounterVec PostingFrames;  // storage_mode, outcome
  CounterVec ResultFrames;   // lane, exactness
  CounterVec ResultBytes;    // lane, exactness
  HistogramVec SendBlocked;  // lane, exactness
  // Started{lane="interactive", exactness="GLOBAL_EXACT"}, bound once.
  Counter StartedInteractiveGlobal;
};

struct StorageMetrics {
  CounterVec ObjectRequests;      // object_operation, outcome
  CounterVec ObjectBytes;         // object_operation, outcome
  CounterVec CacheRequests;       // cache_tier, outcome
  HistogramVec OpenDuration;      // storage_mode, outcome
  HistogramVec RestoreDuration;   // outcome
  // ObjectRequests{object_operation="range_get", outcome="success"}, bound once.
  Counter RemoteRangeSuccess;
};

struct PublicationMetrics {
  CounterVec Operations;   // publication_operation, outcome
  HistogramVec Duration;   // publication_operation, outcome
  CounterVec ObjectBytes;  // publication_operation, outcome
};

struct CatalogMetrics {
  CounterVec Operations;      // catalog_operation, outcome
  HistogramVec Duration;      // catalog_operation, outcome
  CounterVec GCProposals;     // gc_reason
  CounterVec LineageRepairs;  // reason
};

// The occupancy of one cache tier at one moment.
struct CacheOccupancy {
  int64_t TotalBytes = 0;
  int64_t UsedBytes = 0;
  int64_t PinnedBytes = 0;
  int64_t PartialBytes = 0;
  int64_t QuarantinedBytes = 0;
  int64_t EvictableBytes = 0;
  int64_t TotalEntries = 0;
  int64_t UsedEntries = 0;
  int64_t PinnedEntries = 0;
  int64_t PartialEntries = 0;
  int64_t QuarantinedEntries = 0;
  int64_t EvictableEntries = 0;
};

struct CacheMetrics {
  CounterVec Operations;          // cache_tier, outcome
  CounterVec OperationBytes;      // cache_tier, outcome
  HistogramVec RestoreDuration;   // outcome
  GaugeVec Bytes;                 // cache_tier, cache_state
  GaugeVec Entries;               // cache_tier, cache_state

  // Sets the twelve occupancy series of tier (six states in Bytes and in
  // Entries). Does nothing when either gauge family is absent.
  void ObserveCacheOccupancy(std::string_view tier, const CacheOccupancy& o) const;
};

struct PolicyMetrics {
  CounterVec Decisions;  // requested_mode, policy_reason
  CounterVec Fallbacks;  // outcome
};

struct DistributedMetrics {
  HistogramVec PhaseDuration;   // phase, outcome
  CounterVec WorkUnits;         // lane, outcome
  CounterVec WorkUnitRetries;   // reason
  CounterVec WorkUnitFailures;  // reason
};

struct MergeMetrics {
  CounterVec Runs;                // outcome
  CounterVec Children;            // outcome
  Gauge BufferedFrames;
  CounterVec BoundUpdates;        // outcome
  Histogram ParentSendBlocked;
};

struct PlacementMetrics {
  CounterVec Lookups;         // outcome
  CounterVec Candidates;      // tier
  CounterVec Selections;      // lane, tier
  CounterVec Advances;        // lane, reason
  CounterVec Advertisements;  // outcome
  Histogram AdvertisementAge;
};

struct AdminMetrics {
  CounterVec Frames;           // outcome
  CounterVec FleetAssemblies;  // outcome
  CounterVec FleetNodes;       // outcome
};

// The group constructors: every family created with the constant label
// role, none registered. Only New calls them.
QueryMetrics newQueryMetrics(const std::string& role);
StorageMetrics newStorageMetrics(const std::string& role);
PublicationMetrics newPublicationMetrics(const std::string& role);
CatalogMetrics newCatalogMetrics(const std::string& role);
CacheMetrics newCacheMetrics(const std::string& role);
PolicyMetrics newPolicyMetrics(const std::string& role);
DistributedMetrics newDistributedMetrics(const std::string& role);
MergeMetrics newMergeMetrics(const std::string& role);
PlacementMetrics newPlacementMetrics(const std::string& role);
AdminMetrics newAdminMetrics(const std::string& role);

}  // namespace quorvantis::metrics
