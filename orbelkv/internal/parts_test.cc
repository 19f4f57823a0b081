/*
 * Tests the refusal of a directory that holds a freeze marker, and the gate in front of the part
 * mover. The gate's calls share one state and are given made-up times, so each result depends on
 * the calls before it.
 */
#include "orbelkv/internal/parts.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "orbelkv/errors.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace std::chrono_literals;

TEST(Parts, IncompleteFreezeMarker) {
  qvtest::TempDir dir;
  EXPECT_OK(checkNoIncompleteFreeze(dir.path()));
  // The marker is empty because its presence alone decides.
  ASSERT_OK(base::WriteFile(dir.Join(".freeze-incomplete"), ""));
  base::Error err = checkNoIncompleteFreeze(dir.path());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
  EXPECT_EQ(err.Message(),
            "orbelkv: invalid arguments: " + dir.path() +
                " holds .freeze-incomplete: a FreezePart into it never completed, so it is a "
                "directory of links to another database's files rather than a database — remove "
                "it, or retry the freeze into it (which is safe and idempotent)");
  // A status error other than "missing" is returned as it is.
  ASSERT_OK(base::WriteFile(dir.Join("file"), ""));
  // Looking up a name below a regular file fails with "not a directory" rather than "not found",
  // which reaches the last return.
  err = checkNoIncompleteFreeze(dir.Join("file"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrInvalidArguments));
  EXPECT_FALSE(base::Is(err, base::ErrNotExist));
}

TEST(Parts, MoverGate) {
  partMoverState st;
  int runs = 0;
  auto mover = [&] { ++runs; };
  const int64_t s = 1'000'000'000;
  EXPECT_FALSE(maybeRunPartMover(st, 0s, true, 100 * s, mover));   // no mover
  EXPECT_FALSE(maybeRunPartMover(st, 30s, false, 100 * s, mover)); // read-only, closing, cancelled
  // The refused calls left partMoverLast at 0, so this one is 100 s past it.
  EXPECT_TRUE(maybeRunPartMover(st, 30s, true, 100 * s, mover));
  EXPECT_FALSE(maybeRunPartMover(st, 30s, true, 129 * s, mover));  // too soon
  // At 129 s only 29 s had passed; now it is exactly 30 s, which is enough. The refusal at 129 s
  // must not have moved partMoverLast, or this call would be refused too.
  EXPECT_TRUE(maybeRunPartMover(st, 30s, true, 130 * s, mover));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(st.partMoverPasses.load(), 2u);
  EXPECT_EQ(st.partMoverLast.load(), 130 * s);
}

}  // namespace
}  // namespace orbelkv
