/*
 * Checks the age rule at its boundaries and runs movePlanRun on files in temporary directories and
 * on a test store. threeFiles builds the plan that the copy and upload tests share. The two
 * failure tests break the second of its three files, so that clean-up meets one finished file, one
 * failed file and one that was not begun.
 */
#include "orbelkv/internal/part_mover.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "orbelkv/engine/objstore_testing.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace std::chrono_literals;

TEST(PartMover, AgeRule) {
  // The ages are exact because now is a fixed number: the first case is 3,600,000,000,000 ns old,
  // which equals MinAge and so is not yet past it.
  const int64_t hour = std::chrono::nanoseconds(1h).count();
  const int64_t now = 1'700'000'000'000'000'000;
  TierRule rule{.Prefix = "p", .Tier = "cold", .MinAge = 1h};
  struct Case {
    const char* name;
    const TierRule* rule;
    std::string tier;
    int64_t maxEntryTime;
    bool due;
  };
  const Case cases[] = {
      {"exactly MinAge old stays", &rule, "", now - hour, false},
      {"one nanosecond older moves", &rule, "", now - hour - 1, true},
      {"younger stays", &rule, "", now - 1, false},
      {"no rule matched", nullptr, "", now - 2 * hour, false},
      {"already on the rule's tier", &rule, "cold", now - 2 * hour, false},
      {"entry time unknown", &rule, "", 0, false},
      {"from another tier", &rule, "warm", now - 2 * hour, true},
  };
  for (const Case& c : cases) EXPECT_EQ(partMoveDue(c.rule, c.tier, c.maxEntryTime, now), c.due) << c.name;
}

// Writes sources of 1000, 2000 and 3000 bytes filled with 'b', 'c' and 'd', so that a mixed-up or
// shortened copy differs from its source. With a store the destinations are object keys and dstDir
// is ignored; with a null store they are paths under dstDir.
std::vector<fileCopy> threeFiles(const qvtest::TempDir& dir, std::shared_ptr<ObjectStore> store,
                                 const std::string& dstDir) {
  std::vector<fileCopy> plan;
  for (int i = 1; i <= 3; ++i) {
    std::string src = dir.Join("src" + std::to_string(i));
    EXPECT_OK(base::WriteFile(src, std::string(1000 * i, 'a' + i)));
    tierLocation dst;
    dst.Store = store;
    dst.Path = store ? "cold/cf_a/" + std::to_string(i) + ".klog" : dstDir + "/" + std::to_string(i) + ".klog";
    plan.push_back({src, dst});
  }
  return plan;
}

TEST(PartMover, FailedUploadDeletesEveryUploadedObject) {
  qvtest::TempDir dir, root;
  auto inner = testutil::newTestStore("fs", root.path());
  auto store = std::make_shared<testutil::wrapStore>(inner);
  // Failing by key rather than by call count ties the error to the second file of the plan.
  store->failWrite = [](std::string_view key) -> base::Error {
    if (key == "cold/cf_a/2.klog") return base::Errorf("injected");
    return {};
  };
  std::vector<fileCopy> plan = threeFiles(dir, store, "");
  movePlanRun run(base::Background(), "p1", "cold");
  base::Error err = run.carryOut(plan);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "part move \"p1\" -> tier \"cold\": uploading " + plan[1].src + ": injected");
  EXPECT_EQ(store->puts.load(), 2);    // the third was never tried
  EXPECT_EQ(store->deletes.load(), 2);  // the first and the failed key
  // Listing the inner store goes past the wrapper and its counters, so it shows which objects are
  // really left.
  auto left = inner->List(base::Background(), "");
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty());
}

TEST(PartMover, FailedCopyRemovesEveryCopy) {
  qvtest::TempDir dir, tier;
  const std::string dst = tier.Join("cf_a");
  std::vector<fileCopy> plan = threeFiles(dir, nullptr, dst);
  // The second copy fails after its destination was created: its source is
  // a directory, which opens but cannot be read.
  ASSERT_OK(base::MakeDir(dir.Join("srcdir")));
  plan[1].src = dir.Join("srcdir");
  movePlanRun run(base::Background(), "p1", "cold");
  base::Error err = run.carryOut(plan);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 is a prefix test; the cause that follows comes from the
  // failed read, and its wording is not pinned.
  EXPECT_EQ(err.Message().rfind("part move \"p1\" -> tier \"cold\": copying " + plan[1].src + ": ", 0), 0u)
      << err.Message();
  EXPECT_FALSE(base::StatPath(dst + "/1.klog").has_value());
  EXPECT_FALSE(base::StatPath(dst + "/2.klog").has_value());
  EXPECT_FALSE(base::StatPath(dst + "/3.klog").has_value());
  EXPECT_TRUE(base::StatPath(dst).has_value());  // created directories stay
}

TEST(PartMover, PlanCarriedOut) {
  qvtest::TempDir dir, tier;
  // Neither "deep" nor "cf_a" exists yet, so the copies succeed only if the parents are created as
  // well.
  const std::string dst = tier.Join("deep/cf_a");
  std::vector<fileCopy> plan = threeFiles(dir, nullptr, dst);
  movePlanRun run(base::Background(), "p1", "cold");
  ASSERT_OK(run.carryOut(plan));
  ASSERT_OK(run.syncDirs());
  // Three files going to one directory leave a single entry, so it is synced once.
  EXPECT_EQ(run.dirs(), std::vector<std::string>{dst});
  for (const fileCopy& fc : plan) EXPECT_EQ(base::ReadFile(fc.dst.Path).value(), base::ReadFile(fc.src).value());
}

}  // namespace
}  // namespace orbelkv
