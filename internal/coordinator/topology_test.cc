/*
 * Checks the merge tree in two ways: by its printed shape for chosen unit counts, and by a
 * recursive walk that holds for a tree of any size. The shape helper also labels failures of the
 * walk. Refused inputs are tested by both the error they wrap and the full message text.
 */
#include "internal/coordinator/topology.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "internal/coordinator/errors.h"
#include "test/testing.h"

namespace quorvantis::coordinator {
namespace {

// The covering ranges of a node and its children, down to depth levels:
// "[0,3)" for a leaf, "[0,3){[0,2) [2,3)}" with children.
std::string shape(const Node& n, int depth) {
  std::string s = base::Sprintf("[%d,%d)", n.Low, n.High);
  // The depth limit keeps large trees comparable: the 1025-unit case prints just the root and its
  // two children, not a thousand leaves.
  if (n.Leaf() || depth == 0) return s;
  s += "{";
  for (size_t i = 0; i < n.Children.size(); i++) {
    if (i > 0) s += " ";
    s += shape(n.Children[i], depth - 1);
  }
  return s + "}";
}

// Every node covers its children's ranges end to end, has at most fanIn of
// them, and every leaf covers one unit.
void checkWellFormed(const Node& n, int64_t fanIn) {
  if (n.Leaf()) {
    EXPECT_EQ(n.Width(), 1) << shape(n, 0);
    return;
  }
  // A node with one child would mean that a lone node was wrapped instead of going up unchanged.
  EXPECT_GE(n.Children.size(), 2u);
  EXPECT_LE(static_cast<int64_t>(n.Children.size()), fanIn);
  // Holds where the next child must start. A gap or an overlap shows as a mismatch with Low, and a
  // range cut short as a mismatch with High after the loop.
  int64_t at = n.Low;
  for (const Node& c : n.Children) {
    EXPECT_EQ(c.Low, at);
    at = c.High;
    checkWellFormed(c, fanIn);
  }
  EXPECT_EQ(at, n.High);
}

TEST(Topology, Shapes) {
  struct Case {
    int64_t units, fanIn;
    int depth;  // of the shape compared
    std::string shape;
    int64_t height;
  };
  // Five units at fan-in 2 go from five leaves to [0,2) [2,4) [4,5), then to [0,4) [4,5), then to
  // the root: three passes, so height 3, with the last leaf directly under the root.
  const Case kCases[] = {
      {1, 32, 1, "[0,1)", 0},
      {2, 32, 1, "[0,2){[0,1) [1,2)}", 1},
      {33, 32, 1, "[0,33){[0,32) [32,33)}", 2},
      {70, 32, 1, "[0,70){[0,32) [32,64) [64,70)}", 2},
      {1025, 32, 1, "[0,1025){[0,1024) [1024,1025)}", 3},
      {3, 2, 2, "[0,3){[0,2){[0,1) [1,2)} [2,3)}", 2},
      {5, 2, 3, "[0,5){[0,4){[0,2){[0,1) [1,2)} [2,4){[2,3) [3,4)}} [4,5)}", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Sprintf("%d units at fan-in %d", c.units, c.fanIn));
    auto root = NewTopology(c.units, c.fanIn);
    ASSERT_OK(root);
    EXPECT_EQ(shape(*root, c.depth), c.shape);
    EXPECT_EQ(root->Height(), c.height);
    EXPECT_EQ(root->Width(), c.units);
    checkWellFormed(*root, c.fanIn);
  }
}

TEST(Topology, ThirtyTwoByThirtyTwoUnderTheRootOf1025) {
  auto root = NewTopology(1025, 32);
  ASSERT_OK(root);
  // The 1025 leaves become 32 full groups and a lone leaf, then [0,1024) and that same leaf, which
  // the root joins.
  const Node& full = root->Children.at(0);
  ASSERT_EQ(full.Children.size(), 32u);
  for (size_t i = 0; i < 32; i++) {
    const Node& group = full.Children[i];
    EXPECT_EQ(group.Low, static_cast<int64_t>(i) * 32);
    EXPECT_EQ(group.Children.size(), 32u);
    EXPECT_EQ(group.Height(), 1);
  }
  EXPECT_TRUE(root->Children.at(1).Leaf());
}

TEST(Topology, RefusesWhatCannotBeATree) {
  struct Case {
    int64_t units, fanIn;
    std::string message;
  };
  const Case kCases[] = {
      {0, 32, "coordinator: incompatible configuration: a topology covers at least one unit, not 0"},
      {-4, 32, "coordinator: incompatible configuration: a topology covers at least one unit, not -4"},
      {3, 1, "coordinator: incompatible configuration: fan-in 1 never reduces a level"},
      {3, 0, "coordinator: incompatible configuration: fan-in 0 never reduces a level"},
  };
  for (const Case& c : kCases) {
    auto root = NewTopology(c.units, c.fanIn);
    // Stops the case here if a tree came back, since error() is read next.
    ASSERT_FALSE(root);
    EXPECT_TRUE(base::Is(root.error(), ErrIncompatibleConfiguration));
    EXPECT_EQ(root.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace quorvantis::coordinator
