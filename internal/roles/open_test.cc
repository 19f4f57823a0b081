/*
 * Runs the opening steps on one Config against the generation the fixture published, first to
 * success and then to failure at the first and the last step. Since the Config carries state from
 * step to step, the failure test also checks which fields a failed step leaves unset.
 */
#include "internal/roles/open.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/catalog/errors.h"
#include "internal/serving/serving_testing.h"
#include "test/testing.h"

namespace quorvantis::roles {
namespace {

using serving::testing::ServingTest;

// The node's opening in its order: the generation pinned once, the
// worker's engine over exactly that one (not the one its options name),
// then the segments it serves and its cache.
TEST_F(ServingTest, ANodePinsOneGenerationAndItsWorkerServesIt) {
  Config c;
  // Has to match the analyzer the fixture's segments were built with, or ServeFromEngine refuses
  // them.
  c.AnalyzerVersion = "unicode-simple-v1";
  ASSERT_OK(PinGeneration(base::Background(), store_, ns_, "", c));
  EXPECT_EQ(c.Generation, generation_);
  EXPECT_EQ(c.ActiveSegments, 3u);
  EXPECT_EQ(c.Store, store_);
  EXPECT_EQ(c.Namespace.Base(), ns_.Base());

  serving::OpenOptions o = options(v1::AUTO);
  o.Generation = std::string(64, '0');  // not published: the pinned one wins
  // Opening can succeed only if the store, like the generation, is taken from the Config.
  o.Store = nullptr;
  auto engine = OpenWorkerEngine(base::Background(), o, c);
  ASSERT_OK(engine);
  EXPECT_EQ(engine->Generation->generation_id(), generation_);

  ASSERT_OK(ServeFromEngine(*engine, c));
  ASSERT_EQ(c.Segments.size(), 3u);
  EXPECT_EQ(c.Segments[0].CatalogID, engine->Engine->ActiveSegments()[0].CatalogID);
  EXPECT_EQ(c.Cache, engine->Cache);
}

TEST_F(ServingTest, ANodeOpeningFailsWithTheStepsOwnErrors) {
  Config c;
  auto none = publication::NewNamespace("indexes", "nothing-published");
  ASSERT_OK(none);
  base::Error unpublished = PinGeneration(base::Background(), store_, *none, "", c);
  EXPECT_TRUE(base::Is(unpublished, catalog::ErrLatestPointerNotFound)) << unpublished.Message();
  // The failed pin wrote nothing, which is why the same Config can be pinned again below.
  EXPECT_TRUE(c.Generation.empty());
  EXPECT_EQ(c.Store, nullptr);

  ASSERT_OK(PinGeneration(base::Background(), store_, ns_, generation_, c));
  // Changed after the pin, and OpenWorkerEngine does not read it from the Config, so the engine
  // still opens and the mismatch shows up only in ServeFromEngine.
  c.AnalyzerVersion = "other-analyzer-v9";
  auto engine = OpenWorkerEngine(base::Background(), options(v1::AUTO), c);
  ASSERT_OK(engine);
  base::Error foreign = ServeFromEngine(*engine, c);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign.Message(), "segment \"" + engine->Engine->ActiveSegments()[0].CatalogID +
                                   "\" was built with analyzer \"unicode-simple-v1\", this worker scores with "
                                   "\"other-analyzer-v9\"");
  // The refusal comes before either field is assigned, so no engine state is left in the Config.
  EXPECT_TRUE(c.Segments.empty());
  EXPECT_EQ(c.Cache, nullptr);
}

}  // namespace
}  // namespace quorvantis::roles
