// The merge tree of one query: its units grouped bottom-up, level by level,
// into nodes of at most the fan-in children, so that no merge (in process or
// on a merger) has more inputs than the fan-in.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace quorvantis::coordinator {

// A subtree over units [Low, High). A leaf covers exactly one unit and has
// no children.
struct Node {
  int64_t Low = 0;
  int64_t High = 0;
  std::vector<Node> Children;

  bool Leaf() const { return Children.empty(); }
  int64_t Width() const { return High - Low; }
  // 0 for a leaf, else one more than the tallest child.
  int64_t Height() const;
};

// The root over n units at fan-in f: the level of n leaves is cut from the
// left into groups of f, each group of two or more becoming a node and a
// lone node going up unchanged, until one node is left. Fails (wrapping
// ErrIncompatibleConfiguration) for n < 1 or f < 2.
base::Result<Node> NewTopology(int64_t n, int64_t fanIn);

}  // namespace quorvantis::coordinator
