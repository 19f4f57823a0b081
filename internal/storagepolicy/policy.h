// The cost model that chooses, for one query on one segment, between
// hydrating the whole segment (HYDRATE_FULL) and reading only the needed
// blocks remotely (REMOTE_BLOCKS), and the moving averages that feed it.
//
// Decide is a pure function with exact integer arithmetic: 128-bit
// intermediates, results that saturate at 2^64 - 1 instead of wrapping, and
// a tie between the two costs goes to hydration. The configuration is
// validated on every call and never clamped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/result.h"

namespace quorvantis::v1 {
class StorageDecision;
}

namespace quorvantis::storagepolicy {

extern const base::Error ErrInvalidPolicyInput;  // "storagepolicy: invalid policy input"

// The policy version every decision carries.
inline constexpr const char* kPolicyVersion = "auto-v1";

struct Config {
  uint64_t RemoteLatencyFloorNanoseconds = 0;
  uint64_t RemoteThroughputFloorBytesPerSecond = 0;
  uint64_t HydrateThroughputFloorBytesPerSecond = 0;
  // Predicted scan share (per mille) at or above which hydration is preferred.
  uint32_t ScanThresholdPermille = 0;
  // Remote reading must be dearer by numerator/denominator (> 1) before
  // hydration wins on cost.
  uint32_t HysteresisNumerator = 0;
  uint32_t HysteresisDenominator = 0;
};

// The current values of the engine's four averages.
struct Snapshot {
  uint64_t RemoteLatencyNanoseconds = 0;
  uint64_t RemoteThroughputBytesPerSecond = 0;
  uint64_t HydrateThroughputBytesPerSecond = 0;
  uint64_t HydrateOpenNanoseconds = 0;
};

struct Inputs {
  // The root of the compiled selection: 1 term, 2 and, 3 or, 4 match-all.
  uint8_t SelectionKind = 0;
  // Planning proved that nothing matches in this segment.
  bool Absent = false;
  // The request, byte and scan estimates below are valid.
  bool StatisticsKnown = false;
  uint64_t HydrateBytes = 0;
  uint64_t PredictedRequests = 0;
  uint64_t PredictedBytes = 0;
  uint32_t PredictedScanPermille = 0;
  bool FullCacheHit = false;
  bool FullAdmissible = false;
  // The schema's QueryLane value (0 to 3).
  int32_t Lane = 0;
  Snapshot snapshot;
};

// A bounded moving average with weight 1/8, safe for any number of
// concurrent observers and readers without a lock: the value is one 64-bit
// word replaced only by compare-and-swap.
class EWMA {
 public:
  // initial is clamped into [floor, ceiling]; floor above ceiling fails.
  static base::Result<std::unique_ptr<EWMA>> NewEWMA(uint64_t initial, uint64_t floor, uint64_t ceiling);

  uint64_t Floor() const { return floor_; }
  uint64_t Ceiling() const { return ceiling_; }
  uint64_t Value() const { return value_.load(std::memory_order_acquire); }
  // Folds in the sample clamped into [floor, ceiling]: new = (7 * old +
  // sample) / 8, rounded down. Returns the new value.
  uint64_t Observe(uint64_t sample);

 private:
  EWMA(uint64_t value, uint64_t floor, uint64_t ceiling) : floor_(floor), ceiling_(ceiling), value_(value) {}
  const uint64_t floor_;
  const uint64_t ceiling_;
  std::atomic<uint64_t> value_;
};

// The decision for one query on one segment under policy "auto-v1", with
// requested mode AUTO; an invalid configuration or input fails with
// ErrInvalidPolicyInput.
base::Result<v1::StorageDecision> Decide(Config config, Inputs in);

// The configuration checks of Decide alone, for a caller that wants to
// refuse a configuration once, before any query (the command line).
base::Error ValidateConfig(const Config& config);

// The arithmetic of the model, exposed for tests. Every result saturates
// at 2^64 - 1.
uint64_t saturatingMultiply(uint64_t a, uint64_t b);
uint64_t saturatingAdd(uint64_t a, uint64_t b);
// ceil(a * m / d) with a 128-bit product; d must be non-zero.
uint64_t multiplyDivideCeil(uint64_t a, uint64_t m, uint64_t d);
// Nanoseconds to move bytes at bytesPerSecond: 0 for no bytes, 2^64 - 1 at
// rate 0.
uint64_t transferNanoseconds(uint64_t bytes, uint64_t bytesPerSecond);
// Whether hydration still wins: numerator * hydrate <= denominator * remote,
// compared exactly.
bool hydrateWinsHysteresis(uint32_t numerator, uint32_t denominator, uint64_t hydrateCost, uint64_t remoteCost);

}  // namespace quorvantis::storagepolicy
