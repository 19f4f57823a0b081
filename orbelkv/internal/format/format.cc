/*
 * Turns a clock reading of whatever tick into Unix nanoseconds, for expiries too close for the
 * coarse time to settle.
 */
#include "orbelkv/internal/format/format.h"

#include <chrono>

#include "base/clock.h"

namespace orbelkv::format::internal {

int64_t WallNanos(const base::Clock* clock) {
  const base::WallTime t = clock != nullptr ? clock->Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace orbelkv::format::internal
