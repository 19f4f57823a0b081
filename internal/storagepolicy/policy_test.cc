/*
 * Pins the storage policy down to exact numbers: which rule decides, what a decision reports,
 * which inputs are refused, and how the arithmetic behaves at the 64-bit limit. The Decide cases
 * start from baseConfig and tieInputs, a pair balanced exactly on the hysteresis boundary, and
 * change a few fields each, so a small edit is enough to tip the result. The EWMA cases check
 * clamping and rounding step by step, then compare a shared average updated by several threads
 * with one updated serially.
 */
#include "internal/storagepolicy/policy.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "quorvantis/v1/search.pb.h"
#include "test/testing.h"

namespace quorvantis::storagepolicy {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Floors of one byte per nanosecond, so byte counts read as nanoseconds.
Config baseConfig() {
  // Hysteresis 3/2 means hydration wins on cost only when remote reading costs at least one and a
  // half times as much. A scan share of 200 per mille, or 20 %, is already a scan.
  return Config{.RemoteLatencyFloorNanoseconds = 1000,
                .RemoteThroughputFloorBytesPerSecond = 1'000'000'000,
                .HydrateThroughputFloorBytesPerSecond = 1'000'000'000,
                .ScanThresholdPermille = 200,
                .HysteresisNumerator = 3,
                .HysteresisDenominator = 2};
}

// Hydrate cost 2 ns, remote cost 3 ns: a tie under hysteresis 3/2.
Inputs tieInputs() {
  // The snapshot stays all zero, so the floors of baseConfig supply the rates. With no requests
  // the latency floor adds nothing, and 3 bytes cost 3 ns; hydration is 2 bytes plus a zero open
  // time.
  return Inputs{.SelectionKind = 1,
                .StatisticsKnown = true,
                .HydrateBytes = 2,
                .PredictedRequests = 0,
                .PredictedBytes = 3,
                .PredictedScanPermille = 10,
                .FullAdmissible = true};
}

TEST(Decide, ChoosesByTheRulesInOrder) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas capture nothing; they work only on
    // the config and inputs passed in.
    void (*edit)(Config&, Inputs&);
    v1::StorageMode mode;
    v1::StorageDecisionReason reason;
  };
  // Many cases set two fields so that a later rule would give another answer. A hydrate size of
  // 1,000,000 bytes would lose on cost, so HYDRATE_FULL at scan share 200 can only come from the
  // scan rule; at 199 the cost rule takes over and picks remote. Likewise, match-all with unknown
  // statistics must report match-all. Around the tie, hydrate 3 against remote 4 gives 9 > 8,
  // remote; against remote 5 it gives 9 <= 10, hydration.
  const Case kCases[] = {
      {"tie goes to hydration", [](Config&, Inputs&) {}, v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_HYDRATE_COST},
      {"tie, not admissible", [](Config&, Inputs& in) { in.FullAdmissible = false; }, v1::REMOTE_BLOCKS,
       v1::STORAGE_DECISION_REASON_CAPACITY_REJECTION},
      {"remote clearly cheaper", [](Config&, Inputs& in) { in.HydrateBytes = 3; in.PredictedBytes = 4; },
       v1::REMOTE_BLOCKS, v1::STORAGE_DECISION_REASON_REMOTE_COST},
      {"remote cheaper within hysteresis", [](Config&, Inputs& in) { in.HydrateBytes = 3; in.PredictedBytes = 5; },
       v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_HYDRATE_COST},
      {"cache hit beats absent", [](Config&, Inputs& in) { in.FullCacheHit = true; in.Absent = true; },
       v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_FULL_CACHE_HIT},
      {"cache hit needs no room", [](Config&, Inputs& in) { in.FullCacheHit = true; in.FullAdmissible = false; },
       v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_FULL_CACHE_HIT},
      {"absent beats match-all", [](Config&, Inputs& in) { in.Absent = true; in.SelectionKind = 4; },
       v1::REMOTE_BLOCKS, v1::STORAGE_DECISION_REASON_ABSENT},
      {"match-all", [](Config&, Inputs& in) { in.SelectionKind = 4; in.StatisticsKnown = false; }, v1::HYDRATE_FULL,
       v1::STORAGE_DECISION_REASON_MATCH_ALL},
      {"match-all, not admissible", [](Config&, Inputs& in) { in.SelectionKind = 4; in.FullAdmissible = false; },
       v1::REMOTE_BLOCKS, v1::STORAGE_DECISION_REASON_CAPACITY_REJECTION},
      {"unknown statistics", [](Config&, Inputs& in) { in.StatisticsKnown = false; in.PredictedScanPermille = 999; },
       v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_UNKNOWN_STATISTICS},
      {"unknown statistics, not admissible",
       [](Config&, Inputs& in) { in.StatisticsKnown = false; in.FullAdmissible = false; }, v1::REMOTE_BLOCKS,
       v1::STORAGE_DECISION_REASON_CAPACITY_REJECTION},
      {"scan at the threshold",
       [](Config&, Inputs& in) { in.PredictedScanPermille = 200; in.HydrateBytes = 1'000'000; },
       v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_SCAN},
      {"scan below the threshold",
       [](Config&, Inputs& in) { in.PredictedScanPermille = 199; in.HydrateBytes = 1'000'000; },
       v1::REMOTE_BLOCKS, v1::STORAGE_DECISION_REASON_REMOTE_COST},
      {"threshold 0 makes every query a scan",
       [](Config& c, Inputs& in) { c.ScanThresholdPermille = 0; in.PredictedScanPermille = 0; in.HydrateBytes = 9; },
       v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_SCAN},
      {"scan, not admissible", [](Config&, Inputs& in) { in.PredictedScanPermille = 1000; in.FullAdmissible = false; },
       v1::REMOTE_BLOCKS, v1::STORAGE_DECISION_REASON_CAPACITY_REJECTION},
      {"saturated remote cost",
       [](Config&, Inputs& in) { in.PredictedRequests = uint64_t{1} << 63; },
       v1::HYDRATE_FULL, v1::STORAGE_DECISION_REASON_HYDRATE_COST},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so one edit cannot leak into the next.
    Config config = baseConfig();
    Inputs in = tieInputs();
    c.edit(config, in);
    auto d = Decide(config, in);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->selected_mode(), c.mode);
    EXPECT_EQ(d->effective_mode(), c.mode);
    EXPECT_EQ(d->reason(), c.reason);
    EXPECT_EQ(d->requested_mode(), v1::AUTO);
    EXPECT_EQ(d->policy_version(), "auto-v1");
    // Decide never sets the fallback fields, so they read as the protobuf defaults.
    EXPECT_FALSE(d->fallback());
    EXPECT_EQ(d->fallback_error_class(), "");
  }
}

TEST(Decide, ReportsPredictionsCostsAndTheEffectiveSnapshot) {
  Config config = baseConfig();
  Inputs in = tieInputs();
  // The four predictions differ from one another, so a value copied into the wrong field of the
  // decision would show.
  in.PredictedRequests = 4;
  in.PredictedBytes = 1'000;
  in.HydrateBytes = 5'000;
  in.PredictedScanPermille = 7;
  // Latency and hydrate throughput below their floors, remote throughput above.
  in.snapshot = Snapshot{.RemoteLatencyNanoseconds = 10,
                         .RemoteThroughputBytesPerSecond = 2'000'000'000,
                         .HydrateThroughputBytesPerSecond = 5,
                         .HydrateOpenNanoseconds = 3};
  auto d = Decide(config, in);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->predicted_requests(), 4u);
  EXPECT_EQ(d->predicted_bytes(), 1'000u);
  EXPECT_EQ(d->predicted_scan_permille(), 7u);
  EXPECT_EQ(d->predicted_remote_nanoseconds(), 4u * 1000 + 500);  // 1000 bytes at 2 bytes/ns
  EXPECT_EQ(d->predicted_hydrate_nanoseconds(), 3u + 5'000);      // open time + 5000 bytes at the floor
  const v1::StoragePolicySnapshot& s = d->snapshot();
  // Latency 10 is reported as its floor 1000 and hydrate throughput 5 as 1,000,000,000, while
  // remote throughput, above its floor, and the open time pass through unchanged.
  EXPECT_EQ(s.remote_latency_nanoseconds(), 1000u);
  EXPECT_EQ(s.remote_throughput_bytes_per_second(), 2'000'000'000u);
  EXPECT_EQ(s.hydrate_throughput_bytes_per_second(), 1'000'000'000u);
  EXPECT_EQ(s.hydrate_open_nanoseconds(), 3u);
  EXPECT_EQ(s.scan_threshold_permille(), 200u);
  EXPECT_EQ(s.hysteresis_numerator(), 3u);
  EXPECT_EQ(s.hysteresis_denominator(), 2u);
  // 3 * 5003 > 2 * 4500: remote.
  EXPECT_EQ(d->reason(), v1::STORAGE_DECISION_REASON_REMOTE_COST);

  in.PredictedRequests = uint64_t{1} << 62;  // x 1000 ns saturates, and adding stays saturated
  d = Decide(config, in);
  ASSERT_TRUE(d);
  // Adding the 500 ns transfer with plain 64-bit arithmetic would wrap to 499 and make the dearest
  // remote read look almost free.
  EXPECT_EQ(d->predicted_remote_nanoseconds(), kMax);
}

// An out-of-range value is refused, not pulled back to the nearest legal one: 1001 per mille is an
// error, not 1000. With numerator 3, denominator 3 is a ratio of exactly one and 4 is below one;
// both fail, as does 0.
TEST(Decide, ValidatesEveryCallAndNeverClamps) {
  struct Case {
    std::string_view message;
    void (*edit)(Config&, Inputs&);
  };
  const Case kCases[] = {
      {"cost floors must be nonzero", [](Config& c, Inputs&) { c.RemoteLatencyFloorNanoseconds = 0; }},
      {"cost floors must be nonzero", [](Config& c, Inputs&) { c.RemoteThroughputFloorBytesPerSecond = 0; }},
      {"cost floors must be nonzero", [](Config& c, Inputs&) { c.HydrateThroughputFloorBytesPerSecond = 0; }},
      {"scan permille exceeds 1000", [](Config& c, Inputs&) { c.ScanThresholdPermille = 1001; }},
      {"scan permille exceeds 1000", [](Config&, Inputs& in) { in.PredictedScanPermille = 1001; }},
      {"hysteresis must be greater than one", [](Config& c, Inputs&) { c.HysteresisDenominator = 3; }},
      {"hysteresis must be greater than one", [](Config& c, Inputs&) { c.HysteresisDenominator = 4; }},
      {"hysteresis must be greater than one", [](Config& c, Inputs&) { c.HysteresisDenominator = 0; }},
      {"selection kind 0", [](Config&, Inputs& in) { in.SelectionKind = 0; }},
      {"selection kind 5", [](Config&, Inputs& in) { in.SelectionKind = 5; }},
      {"query lane 4", [](Config&, Inputs& in) { in.Lane = 4; }},
      {"query lane -1", [](Config&, Inputs& in) { in.Lane = -1; }},
      // The first failing check decides the message.
      {"cost floors must be nonzero",
       [](Config& c, Inputs& in) { c.HydrateThroughputFloorBytesPerSecond = 0; in.SelectionKind = 0; }},
      // Invalid inputs fail even where an early rule would decide.
      {"selection kind 0", [](Config&, Inputs& in) { in.FullCacheHit = true; in.SelectionKind = 0; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    Config config = baseConfig();
    Inputs in = tieInputs();
    c.edit(config, in);
    auto d = Decide(config, in);
    ASSERT_FALSE(d);
    // Checks the wrapped sentinel apart from the text, since callers may match on either.
    EXPECT_TRUE(base::Is(d.error(), ErrInvalidPolicyInput));
    EXPECT_EQ(d.error().Message(), "storagepolicy: invalid policy input: " + std::string(c.message));
  }
  // The schema's own lane constant must fall inside the accepted range of 0 to 3, or queries in
  // that lane would be refused.
  Inputs lane = tieInputs();
  lane.Lane = v1::BACKGROUND;
  EXPECT_TRUE(Decide(baseConfig(), lane));
}

TEST(ValidateConfig, RefusesWhatDecideRefusesForEveryQuery) {
  const std::pair<std::string_view, void (*)(Config&)> kCases[] = {
      {"cost floors must be nonzero", [](Config& c) { c.RemoteLatencyFloorNanoseconds = 0; }},
      {"cost floors must be nonzero", [](Config& c) { c.RemoteThroughputFloorBytesPerSecond = 0; }},
      {"cost floors must be nonzero", [](Config& c) { c.HydrateThroughputFloorBytesPerSecond = 0; }},
      {"scan permille exceeds 1000", [](Config& c) { c.ScanThresholdPermille = 1001; }},
      {"hysteresis must be greater than one", [](Config& c) { c.HysteresisDenominator = 3; }},
      {"hysteresis must be greater than one", [](Config& c) { c.HysteresisDenominator = 0; }},
  };
  for (const auto& [message, edit] : kCases) {
    SCOPED_TRACE(message);
    Config config = baseConfig();
    edit(config);
    base::Error err = ValidateConfig(config);
    // A base::Error is true when it holds an error, the reverse of a Result such as d below, which
    // is true on success.
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrInvalidPolicyInput));
    EXPECT_EQ(err.Message(), "storagepolicy: invalid policy input: " + std::string(message));
    // Decide refuses the same configuration with the same words.
    auto d = Decide(config, tieInputs());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), err.Message());
  }
  EXPECT_OK(ValidateConfig(baseConfig()));
  // The upper bound is inclusive: 1000 per mille is a valid threshold, 1001 is not.
  Config threshold = baseConfig();
  threshold.ScanThresholdPermille = 1000;
  EXPECT_OK(ValidateConfig(threshold));
}

// Works on both sides of each limit: the largest exact result, then the first one that has to
// saturate. Zero bytes at rate 0 pins the order of the two early returns in transferNanoseconds.
TEST(Arithmetic, IsExactAndSaturates) {
  EXPECT_EQ(transferNanoseconds(0, 0), 0u);
  EXPECT_EQ(transferNanoseconds(0, 1), 0u);
  EXPECT_EQ(transferNanoseconds(1, 0), kMax);
  EXPECT_EQ(transferNanoseconds(1, 3), 333'333'334u);  // rounded up
  EXPECT_EQ(transferNanoseconds(3, 3), 1'000'000'000u);
  // bytes x 10^9 beyond 64 bits still divides exactly.
  EXPECT_EQ(transferNanoseconds(uint64_t{1} << 62, uint64_t{1} << 32), (uint64_t{1} << 30) * 1'000'000'000);
  // A quotient of 2^64 or more saturates.
  EXPECT_EQ(transferNanoseconds(uint64_t{1} << 63, 1), kMax);
  EXPECT_EQ(multiplyDivideCeil(kMax, 1, 1), kMax);
  // The product needs 65 bits but the quotient is exactly 2^64 - 1, so this result is computed,
  // not capped. With 3 / 2 on the next line the quotient itself is too large and is capped.
  EXPECT_EQ(multiplyDivideCeil(kMax, 2, 2), kMax);
  EXPECT_EQ(multiplyDivideCeil(kMax, 3, 2), kMax);

  // The product is 2^64, one more than fits; in 64 bits it would wrap to 0. The next line halves
  // it to 2^63, which is returned exactly.
  EXPECT_EQ(saturatingMultiply(uint64_t{1} << 32, uint64_t{1} << 32), kMax);
  EXPECT_EQ(saturatingMultiply(uint64_t{1} << 31, uint64_t{1} << 32), uint64_t{1} << 63);
  EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
  // Reaches the maximum exactly, without saturating; the line above would wrap to 0 if it were not
  // capped.
  EXPECT_EQ(saturatingAdd(kMax - 1, 1), kMax);
  EXPECT_EQ(saturatingAdd(kMax, 0), kMax);

  EXPECT_TRUE(hydrateWinsHysteresis(3, 2, 2, 3));   // 6 == 6
  EXPECT_FALSE(hydrateWinsHysteresis(3, 2, 3, 4));  // 9 > 8
  // Products beyond 64 bits are compared in full, not saturated.
  EXPECT_FALSE(hydrateWinsHysteresis(0xFFFFFFFF, 0xFFFFFFFE, kMax, kMax));
  // (2^32 - 1) * (2^64 - 2^32 - 2) == (2^32 - 2) * (2^64 - 1): a tie, one step above it is not.
  EXPECT_TRUE(hydrateWinsHysteresis(0xFFFFFFFF, 0xFFFFFFFE, kMax - (uint64_t{1} << 32) - 1, kMax));
  // Raising the hydrate cost by one adds 2^32 - 1 to the left side and nothing to the right, which
  // breaks the tie. Rounded or saturated products could not resolve so small a difference.
  EXPECT_FALSE(hydrateWinsHysteresis(0xFFFFFFFF, 0xFFFFFFFE, kMax - (uint64_t{1} << 32), kMax));
  // The left side is 2 * 2^63 = 2^64, just one above the right. In 64 bits it would wrap to 0 and
  // hydration would wrongly win.
  EXPECT_FALSE(hydrateWinsHysteresis(2, 1, kMax / 2 + 1, kMax));
}

TEST(EWMA, ClampsInitialValuesAndSamples) {
  // Starting values outside the range are moved to its nearest end, 5 to 10 here and 50 to 20
  // below, while a reversed range is an error.
  auto low = EWMA::NewEWMA(5, 10, 20);
  ASSERT_TRUE(low);
  EXPECT_EQ((*low)->Value(), 10u);
  EXPECT_EQ((*low)->Floor(), 10u);
  EXPECT_EQ((*low)->Ceiling(), 20u);
  auto high = EWMA::NewEWMA(50, 10, 20);
  ASSERT_TRUE(high);
  EXPECT_EQ((*high)->Value(), 20u);
  auto bad = EWMA::NewEWMA(5, 21, 20);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidPolicyInput));
  EXPECT_EQ(bad.error().Message(), "storagepolicy: invalid policy input: EWMA floor 21 exceeds ceiling 20");

  auto e = EWMA::NewEWMA(0, 0, kMax);
  ASSERT_TRUE(e);
  // These three calls build on one another. The first leaves the value at 0, the second gives (0 +
  // 8) / 8 = 1, and the third starts from that 1, which supplies the 7 in its sum.
  EXPECT_EQ((*e)->Observe(7), 0u);  // 7 / 8 rounded down
  EXPECT_EQ((*e)->Observe(8), 1u);
  EXPECT_EQ((*e)->Observe(kMax), uint64_t{1} << 61);  // (7 + 2^64 - 1) / 8: a 128-bit intermediate
  auto big = EWMA::NewEWMA(kMax, 0, kMax);
  // The largest value and the largest sample give 8 * (2^64 - 1) / 8, so the average neither
  // overflows nor drifts down from the ceiling.
  EXPECT_EQ((*big)->Observe(kMax), kMax);

  // A sample below the floor counts as the floor, above the ceiling as the ceiling.
  EXPECT_EQ((*low)->Observe(0), 10u);
  // The value is still 10 after the call above, because sample 0 counted as 10. Here 1000 counts
  // as 20, giving 90 / 8 = 11 after rounding down.
  EXPECT_EQ((*low)->Observe(1000), (7 * 10 + 20) / 8);
  auto fixed = EWMA::NewEWMA(9, 4, 4);
  ASSERT_TRUE(fixed);
  // With floor equal to ceiling, each sample is clamped to 4, and so was the initial 9, so the
  // average cannot move.
  for (uint64_t s : {uint64_t{0}, uint64_t{4}, kMax}) EXPECT_EQ((*fixed)->Observe(s), 4u);
}

TEST(EWMA, ConcurrentObservationsAreAllApplied) {
  // With one repeated sample the result depends only on how many
  // observations were applied; 32 steps are far from convergence.
  constexpr int kThreads = 8, kEach = 4;
  // From 0, each step closes one eighth of the gap to the sample, so after 32 steps about 1.4 % of
  // 2^62 is still missing. That leaves a wide difference between 31 and 32 applied observations.
  const uint64_t sample = uint64_t{1} << 62;
  auto shared = EWMA::NewEWMA(0, 0, kMax);
  auto serial = EWMA::NewEWMA(0, 0, kMax);
  ASSERT_TRUE(shared && serial);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) (*shared)->Observe(sample);
    });
  }
  // Destroying a std::jthread joins it, so all observations have finished before the shared value
  // is read.
  threads.clear();
  uint64_t previous = 0;
  for (int i = 0; i < kThreads * kEach; i++) {
    // After the loop this holds the value from 31 observations, one short of the full count.
    previous = (*serial)->Value();
    (*serial)->Observe(sample);
  }
  // Proves that the comparison below can fail: were the average already settled, a lost update
  // would leave the same value and go unnoticed.
  ASSERT_NE(previous, (*serial)->Value());
  EXPECT_EQ((*shared)->Value(), (*serial)->Value());
}

}  // namespace
}  // namespace quorvantis::storagepolicy
