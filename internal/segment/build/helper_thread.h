// The scheduling of a segment build's helper threads.
#pragma once

namespace quorvantis::segment {

// Makes the calling thread a batch thread (Linux SCHED_BATCH, same nice
// level): woken, it no longer preempts the thread running on its processor.
// Every helper of a build (analysis, flushes, sorts, merges, page
// population) is woken by the build's calling thread, which bounds the
// build; as ordinary threads they displaced it on its own processor at
// nearly every hand-over and it waited for them to give the processor back
// (ten-fold WordNet on four busy cores: 11,000 such waits a build, 0.2 ms
// each). Best effort: where the system refuses, the thread stays as it was.
void becomeBatchThread();

}  // namespace quorvantis::segment
