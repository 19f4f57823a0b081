/*
 * Decides whether a query hydrates a segment or reads its blocks remotely, and maintains bounded
 * averages. Decide validates, raises the snapshot to the configured floors, predicts both costs in
 * nanoseconds, then walks the rules of selectMode, where the first match wins. Validation has to
 * come first because later steps lean on it: nonzero floors keep the transfer rates above zero,
 * and a numerator above the denominator tilts close calls towards remote reading. EWMA shares no
 * state with Decide; averages reach it only as plain numbers in Inputs.snapshot.
 */
#include "internal/storagepolicy/policy.h"

#include <limits>

#include "base/format.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::storagepolicy {

// Wrapped with %w by each failure here, so callers can match it with base::Is whatever the detail
// text says.
const base::Error ErrInvalidPolicyInput = base::NewError("storagepolicy: invalid policy input");

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// Needs floor <= ceiling, which NewEWMA enforces before any value is clamped.
uint64_t clamp(uint64_t v, uint64_t floor, uint64_t ceiling) {
  if (v < floor) return floor;
  if (v > ceiling) return ceiling;
  return v;
}

// Rounding down lets a rising average stall up to 7 below a constant sample: old 93 and sample 100
// give 751 / 8 = 93. A falling one does arrive: 101 and 100 give 807 / 8 = 100.
uint64_t ewmaV1(uint64_t old, uint64_t sample) {
  // At most 8 * (2^64 - 1) before the division, so the quotient fits.
  return static_cast<uint64_t>((u128{old} * 7 + sample) / 8);
}

struct costs {
  uint64_t remote;
  uint64_t hydrate;
};

// Floors act in opposite directions: the latency floor keeps a request from looking too cheap, the
// throughput floors keep a transfer from looking too dear. An all-zero snapshot yields the floors
// themselves.
Snapshot effectiveSnapshot(const Config& c, const Snapshot& s) {
  return Snapshot{
      .RemoteLatencyNanoseconds = std::max(s.RemoteLatencyNanoseconds, c.RemoteLatencyFloorNanoseconds),
      .RemoteThroughputBytesPerSecond =
          std::max(s.RemoteThroughputBytesPerSecond, c.RemoteThroughputFloorBytesPerSecond),
      .HydrateThroughputBytesPerSecond =
          std::max(s.HydrateThroughputBytesPerSecond, c.HydrateThroughputFloorBytesPerSecond),
      // Reported raw: no floor applies to the open time.
      .HydrateOpenNanoseconds = s.HydrateOpenNanoseconds,
  };
}

// Requests are charged as if made one after another: 2 requests at 1000 ns plus 500 bytes at one
// byte per nanosecond cost 2500 ns. Hydration pays its open time once.
costs predictedCosts(const Inputs& in, const Snapshot& eff) {
  uint64_t remote = saturatingAdd(saturatingMultiply(in.PredictedRequests, eff.RemoteLatencyNanoseconds),
                                  transferNanoseconds(in.PredictedBytes, eff.RemoteThroughputBytesPerSecond));
  uint64_t hydrate = saturatingAdd(eff.HydrateOpenNanoseconds,
                                   transferNanoseconds(in.HydrateBytes, eff.HydrateThroughputBytesPerSecond));
  return {remote, hydrate};
}

base::Error validate(const Config& c, const Inputs& in) {
  if (c.RemoteLatencyFloorNanoseconds == 0 || c.RemoteThroughputFloorBytesPerSecond == 0 ||
      c.HydrateThroughputFloorBytesPerSecond == 0) {
    return base::Errorf("%w: cost floors must be nonzero", ErrInvalidPolicyInput);
  }
  if (c.ScanThresholdPermille > 1000 || in.PredictedScanPermille > 1000) {
    return base::Errorf("%w: scan permille exceeds 1000", ErrInvalidPolicyInput);
  }
  // A zero numerator is refused here too, since any denominator is then at least as large.
  if (c.HysteresisDenominator == 0 || c.HysteresisDenominator >= c.HysteresisNumerator) {
    return base::Errorf("%w: hysteresis must be greater than one", ErrInvalidPolicyInput);
  }
  if (in.SelectionKind < 1 || in.SelectionKind > 4) {
    return base::Errorf("%w: selection kind %d", ErrInvalidPolicyInput, static_cast<int>(in.SelectionKind));
  }
  if (in.Lane < 0 || in.Lane > 3) return base::Errorf("%w: query lane %d", ErrInvalidPolicyInput, in.Lane);
  return {};
}

struct selection {
  v1::StorageMode mode;
  v1::StorageDecisionReason reason;
};

// The order of the rules is the policy. A full cache hit skips the admission test, and unknown
// statistics are handled before the scan share and the costs, which are meaningless without them.
selection selectMode(const Config& c, const Inputs& in, const costs& k) {
  // Hydration where the segment fits the full tier, else remote reading.
  auto hydrateIfAdmissible = [&](v1::StorageDecisionReason reason) {
    if (!in.FullAdmissible) return selection{v1::REMOTE_BLOCKS, v1::STORAGE_DECISION_REASON_CAPACITY_REJECTION};
    return selection{v1::HYDRATE_FULL, reason};
  };
  if (in.FullCacheHit) return {v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_FULL_CACHE_HIT};
  if (in.Absent) return {v1::REMOTE_BLOCKS, v1::STORAGE_DECISION_REASON_ABSENT};
  if (in.SelectionKind == 4) return hydrateIfAdmissible(v1::STORAGE_DECISION_REASON_MATCH_ALL);
  if (!in.StatisticsKnown) return hydrateIfAdmissible(v1::STORAGE_DECISION_REASON_UNKNOWN_STATISTICS);
  // With threshold 0 this holds for any prediction, so the costs are never consulted.
  if (in.PredictedScanPermille >= c.ScanThresholdPermille) return hydrateIfAdmissible(v1::STORAGE_DECISION_REASON_SCAN);
  // If both costs saturate at 2^64 - 1, remote reading wins, because the numerator is the larger
  // factor.
  if (!hydrateWinsHysteresis(c.HysteresisNumerator, c.HysteresisDenominator, k.hydrate, k.remote)) {
    return {v1::REMOTE_BLOCKS, v1::STORAGE_DECISION_REASON_REMOTE_COST};
  }
  return hydrateIfAdmissible(v1::STORAGE_DECISION_REASON_HYDRATE_COST);
}

}  // namespace

uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
  u128 p = u128{a} * b;
  return p > kMax ? kMax : static_cast<uint64_t>(p);
}

// Compares before adding; kMax - b cannot wrap, whereas a + b could.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t multiplyDivideCeil(uint64_t a, uint64_t m, uint64_t d) {
  u128 p = u128{a} * m;
  u128 q = p / d;
  if (p % d != 0) q += 1;  // cannot wrap: q <= p < 2^128 - 1
  return q > kMax ? kMax : static_cast<uint64_t>(q);
}

uint64_t transferNanoseconds(uint64_t bytes, uint64_t bytesPerSecond) {
  // Tested before the rate, so no bytes at rate 0 cost nothing rather than the maximum.
  if (bytes == 0) return 0;
  if (bytesPerSecond == 0) return kMax;
  return multiplyDivideCeil(bytes, kNanosPerSecond, bytesPerSecond);
}

bool hydrateWinsHysteresis(uint32_t numerator, uint32_t denominator, uint64_t hydrateCost, uint64_t remoteCost) {
  // 32 x 64 bits fits 128 bits exactly; no saturation here.
  return u128{numerator} * hydrateCost <= u128{denominator} * remoteCost;
}

base::Result<std::unique_ptr<EWMA>> EWMA::NewEWMA(uint64_t initial, uint64_t floor, uint64_t ceiling) {
  if (floor > ceiling) {
    return base::Err(base::Errorf("%w: EWMA floor %d exceeds ceiling %d", ErrInvalidPolicyInput, floor, ceiling));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<EWMA>(new EWMA(clamp(initial, floor, ceiling), floor, ceiling));
}

// Clamping the sample keeps the average in range as well: old and sample both lie within [floor,
// ceiling], and so does their rounded-down weighted mean.
uint64_t EWMA::Observe(uint64_t sample) {
  const uint64_t s = clamp(sample, floor_, ceiling_);
  uint64_t old = value_.load(std::memory_order_acquire);
  uint64_t next = ewmaV1(old, s);
  // A failed exchange reloads old; recompute from the fresh value.
  while (!value_.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
    next = ewmaV1(old, s);
  }
  return next;
}

base::Error ValidateConfig(const Config& config) {
  // Decide's own checks, with inputs that pass theirs: the two cannot differ.
  Inputs in;
  // The default kind 0 would be refused; the default lane and scan share already pass.
  in.SelectionKind = 1;
  return validate(config, in);
}

base::Result<v1::StorageDecision> Decide(Config config, Inputs in) {
  RETURN_IF_ERROR(validate(config, in));
  const Snapshot eff = effectiveSnapshot(config, in.snapshot);
  const costs k = predictedCosts(in, eff);
  v1::StorageDecision d;
  d.set_policy_version(kPolicyVersion);
  d.set_requested_mode(v1::AUTO);
  d.set_predicted_requests(in.PredictedRequests);
  d.set_predicted_bytes(in.PredictedBytes);
  d.set_predicted_scan_permille(in.PredictedScanPermille);
  d.set_predicted_remote_nanoseconds(k.remote);
  d.set_predicted_hydrate_nanoseconds(k.hydrate);
  // Records the floored values that the costs were computed from, not the raw averages, so the
  // decision can be recomputed from its own fields.
  v1::StoragePolicySnapshot* s = d.mutable_snapshot();
  s->set_remote_latency_nanoseconds(eff.RemoteLatencyNanoseconds);
  s->set_remote_throughput_bytes_per_second(eff.RemoteThroughputBytesPerSecond);
  s->set_hydrate_throughput_bytes_per_second(eff.HydrateThroughputBytesPerSecond);
  s->set_hydrate_open_nanoseconds(eff.HydrateOpenNanoseconds);
  s->set_scan_threshold_permille(config.ScanThresholdPermille);
  s->set_hysteresis_numerator(config.HysteresisNumerator);
  s->set_hysteresis_denominator(config.HysteresisDenominator);
  const selection sel = selectMode(config, in, k);
  d.set_selected_mode(sel.mode);
  d.set_effective_mode(sel.mode);
  d.set_reason(sel.reason);
  return d;
}

}  // namespace quorvantis::storagepolicy
