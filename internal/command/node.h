// The node command's own parsers, visible to its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvantis::command {

// The roles of one node, parsed from --roles.
struct nodeRoles {
  bool coordinator = false;
  bool worker = false;
  bool merger = false;
  bool aggregator = false;

  // "coordinator", "merge", "aggregator", "worker" (each only when set,
  // always in this order) joined by "-": the metrics role, the admin role
  // and the roles= field of the start-up line.
  std::string label() const;
};

// Comma-separated, each element trimmed; exact lower-case role names, each
// at most once.
base::Result<nodeRoles> parseNodeRoles(std::string_view text);

struct laneSlots {
  int interactive = 0;
  int streaming = 0;
};

// "interactive=N,streaming=M" in any order, both lanes, each count a
// positive decimal integer.
base::Result<laneSlots> parseLaneSlots(std::string_view text);

// Comma-separated endpoints, each trimmed and non-empty; order and
// duplicates kept. An empty text is an empty list.
base::Result<std::vector<std::string>> parseEndpointList(std::string_view flag, std::string_view text);

}  // namespace quorvantis::command
