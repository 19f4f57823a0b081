// A keep of 2 MiB blocks of memory that are already faulted in.
//
// On a virtual machine a fresh page costs far more than a recycled one (here
// about 8 us per 4 KiB against 0.3 us), so memory the process has faulted in
// and does not use is worth handing on. The memtable arenas give their
// retired full-size blocks here for the next memtable; the block buffers'
// region moves them into its own address range when its carving reaches a
// page it has not touched yet. Moving (mremap) takes the block's page
// tables, one entry when it is a huge page: no copy and no fault.
//
// A block is a whole private anonymous mapping of its own, kBlockBytes long
// and aligned to kBlockBytes. Its contents are whatever its last user left:
// nobody may rely on a block being zeroed.
#pragma once

#include <cstddef>

namespace orbelkv::warmblocks {

inline constexpr size_t kBlockBytes = size_t{2} << 20;

// Keeps block p; the caller no longer touches it.
void Give(char* p);
// A kept block, now the caller's; null when none is kept.
char* Take();

enum class Moved {
  kYes,   // dst holds a kept block's pages, and the block's old address is unmapped
  kNone,  // no block was kept: dst is as it was
  kFailed,  // the kernel refused the move: dst may be unmapped (the caller maps it again); the block was dropped
};
// Moves a kept block's pages to dst, replacing what lies there. dst is
// aligned to kBlockBytes, and its kBlockBytes lie in a private anonymous
// mapping of the caller that nothing holds pointers into yet.
Moved MoveTo(char* dst);

// The number of blocks kept.
size_t Count();

// Makes the keep safe across fork. Whoever locks its own mutex around a call
// into the keep, and guards that mutex with pthread_atfork as well, calls
// this first: fork's prepare handlers run in the reverse order of their
// registration, so the keep's lock is then taken after the caller's, in the
// order the caller takes them.
void RegisterForFork();

}  // namespace orbelkv::warmblocks
