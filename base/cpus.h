// How many cores this process may run on.
#pragma once

#include <sched.h>

namespace base {

// The CPUs of the process's affinity (a taskset or a container's cpuset
// narrows them), at least one; one when they cannot be read.
inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace base
