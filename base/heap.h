// How the process's malloc keeps memory it was given back.
#pragma once

#include <cstddef>

namespace base {

// What a malloc arena keeps of freed memory at its top before it hands it
// back to the system, and the size from which an allocation gets a mapping
// of its own (glibc's M_TRIM_THRESHOLD and M_MMAP_THRESHOLD).
inline constexpr size_t kHeapKept = size_t{32} << 20;

// For a server process, at its start: the arenas keep up to kHeapKept
// freed at their top, and allocations below it come from the arenas. A
// request that builds megabytes and frees them (a large placement lookup)
// would otherwise have its arena trimmed after each one, and the next
// would fault those pages in again one by one: the faults, and the trims'
// flushing of every core's mappings, took much of such a request's time
// and slowed every other thread of the process. These are the values
// glibc's own adjustment reaches once a block of that size was freed, set
// from the start; an explicit malloc_trim still hands everything back.
// Changes nothing where GLIBC_TUNABLES sets malloc's thresholds, or
// without glibc. Returns whether they were set.
bool KeepFreedHeap();

}  // namespace base
