// The 128-bit public document ID, as two big-endian words where stored.
#pragma once

#include <compare>
#include <cstdint>

namespace quorvantis::codec {

struct DocumentID {
  uint64_t High = 0;
  uint64_t Low = 0;
  friend auto operator<=>(const DocumentID&, const DocumentID&) = default;
};

}  // namespace quorvantis::codec
