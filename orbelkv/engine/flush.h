// Flush: a frozen memtable becomes one level-0 table (and the blob files of
// its large values), installed at the head of level 0; then the manifest is
// persisted and only then are the log files that held the memtable deleted.
//
// Memtable rotation hands frozen memtables to the flush workers through the
// database's flush queue (DBEngine::flushCh_); each worker empties the queue before
// it ends at Close. While the database is closing, rotation flushes on the
// rotating thread instead. The operations are members of DB
// (flushWorker, runFlush) and ColumnFamily (flushImm, writerOptions).
#pragma once

#include <atomic>
#include <cstdint>

namespace orbelkv {

namespace manifest {
struct SSTMeta;
}
namespace sst {
struct FileMeta;
}

// The manifest record of a table just written for level 0 (flush and bulk
// ingestion): its counters, key range and blob references.
manifest::SSTMeta level0Meta(uint64_t id, sst::FileMeta&& fm);

// Blob files written by a flush roll over at this size.
inline constexpr int64_t kFlushBlobFileSize = int64_t{128} << 20;

// Gives the free pages inside malloc's heaps back to the kernel, at most
// once per kHeapReleaseInterval in the process; the flush and compaction
// workers call it after each job.
//
// A flush or compaction frees thousands of block, key and entry buffers on
// its thread's heap between buffers that live on, so the freed room seldom
// reaches the heap's top, the only place malloc gives memory back by
// itself: at 10M entries the workers' heaps held 15-25 MiB of free pages.
void releaseFreeHeapPages();
inline constexpr int64_t kHeapReleaseInterval = 1'000'000'000;  // ns

// Who releases next: claim(now) is true for one caller per interval of
// steady-clock time (ns), whichever thread comes first.
class heapReleaseTurn {
 public:
  bool claim(int64_t nowNanos);

 private:
  std::atomic<int64_t> last_{INT64_MIN / 2};
};

}  // namespace orbelkv
