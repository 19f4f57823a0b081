#include "internal/merge/targets.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/status.h"
#include "test/testing.h"

namespace quorvantis::merge {
namespace {

using namespace std::chrono_literals;
using base::StatusCode;

const base::Error kFull = base::StatusErr(StatusCode::kResourceExhausted, "worker: lane slots exhausted");
const base::Error kDown = base::StatusErr(StatusCode::kUnavailable, "connection refused");

TEST(RunTargets, FailedTargetsAreLeftOutAndFullLanesWaitedFor) {
  const int endpoints[3] = {};
  auto target = [&](size_t i) -> const void* { return &endpoints[i]; };
  RunTargets t;
  auto left = [&] { return t.Rotate(0, 3, target).has_value(); };

  EXPECT_EQ(t.Rotate(1, 3, target), 1u);
  t.Opening(target(1));
  EXPECT_EQ(t.Failed(kDown, left), Reopen::kRetry);
  EXPECT_TRUE(t.Excluded(target(1)));
  // The rotation passes over it, wrapping around.
  EXPECT_EQ(t.Rotate(1, 3, target), 2u);
  EXPECT_EQ(t.Rotate(4, 3, target), 2u);

  // A full lane is no failure: the target stays, with a pause before it.
  t.Opening(target(2));
  EXPECT_EQ(t.PauseBefore(target(2), base::Background()), 0s);
  EXPECT_EQ(t.Failed(kFull, left), Reopen::kWaitForSlot);
  EXPECT_FALSE(t.Excluded(target(2)));
  const base::Duration first = t.PauseBefore(target(2), base::Background());
  EXPECT_GE(first, kLanePause / 2);
  EXPECT_LE(first, kLanePause);
  EXPECT_EQ(t.PauseBefore(target(0), base::Background()), 0s);

  t.Opening(target(0));
  EXPECT_EQ(t.Failed(base::Errorf("merge: work stream ended"), left), Reopen::kRetry);
  t.Opening(target(2));
  EXPECT_EQ(t.Failed(kDown, left), Reopen::kNoTarget);
  EXPECT_EQ(t.Rotate(0, 3, target), std::nullopt);
}

TEST(RunTargets, PausesGrowWithinTheirBounds) {
  const int endpoint = 0;
  RunTargets t;
  t.Opening(&endpoint);
  auto left = [] { return true; };
  base::Duration last{};
  for (int i = 0; i < kMaxLaneWaits; i++) {
    EXPECT_EQ(t.Failed(kFull, left), Reopen::kWaitForSlot) << i;
    const base::Duration p = t.PauseBefore(&endpoint, base::Background());
    EXPECT_LE(p, kMaxLanePause);
    EXPECT_GE(p, std::min(kLanePause * (1 << i), kMaxLanePause) / 2) << i;
    last = p;
  }
  EXPECT_GE(last, std::min(kLanePause * (1 << (kMaxLaneWaits - 1)), kMaxLanePause) / 2);
  // Past the waits a run may make, a refusal is a retry like any other.
  EXPECT_EQ(t.Failed(kFull, left), Reopen::kRetry);

  // Never more than an eighth of the time the context has left.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 800ms);
  EXPECT_LE(t.PauseBefore(&endpoint, ctx), 100ms);
  cancel();
}

}  // namespace
}  // namespace quorvantis::merge
