/*
 * Builds the tree by moving nodes: each pass hands a level's nodes to their parents, so the
 * returned root owns its whole subtree by value. Height is worked out by recursion on each call,
 * not stored.
 */
#include "internal/coordinator/topology.h"

#include <algorithm>

#include "base/format.h"
#include "internal/coordinator/errors.h"

namespace quorvantis::coordinator {

int64_t Node::Height() const {
  int64_t h = -1;
  for (const Node& c : Children) h = std::max(h, c.Height());
  return h + 1;
}

base::Result<Node> NewTopology(int64_t n, int64_t fanIn) {
  if (n < 1) {
    return base::Err(base::Errorf("%w: a topology covers at least one unit, not %d", ErrIncompatibleConfiguration, n));
  }
  // With fan-in 1 every group would be a lone node, so the level would keep its size and the loop
  // below would not end.
  if (fanIn < 2) {
    return base::Err(base::Errorf("%w: fan-in %d never reduces a level", ErrIncompatibleConfiguration, fanIn));
  }
  std::vector<Node> level;
  level.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) level.push_back(Node{i, i + 1, {}});
  const size_t f = static_cast<size_t>(fanIn);
  while (level.size() > 1) {
    std::vector<Node> up;
    up.reserve((level.size() + f - 1) / f);
    for (size_t at = 0; at < level.size(); at += f) {
      const size_t end = std::min(level.size(), at + f);
      // Wrapping a lone node would add a one-child level: 33 leaves at fan-in 32 go up as one
      // group and a bare leaf.
      if (end - at == 1) {
        up.push_back(std::move(level[at]));
        continue;
      }
      Node group{level[at].Low, level[end - 1].High, {}};
      group.Children.reserve(end - at);
      for (size_t i = at; i < end; i++) group.Children.push_back(std::move(level[i]));
      up.push_back(std::move(group));
    }
    level = std::move(up);
  }
  return std::move(level.front());
}

}  // namespace quorvantis::coordinator
