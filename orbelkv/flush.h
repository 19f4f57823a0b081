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

}  // namespace orbelkv
