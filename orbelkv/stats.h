// Statistics of a database and its families, for operators and planners;
// the store's own logic never reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orbelkv {

struct DBStats {
  int NumColumnFamilies = 0;
  uint64_t GlobalSeq = 0;
  int NumOpenSSTables = 0;
  uint64_t BlockCacheHits = 0;
  uint64_t BlockCacheMisses = 0;
  int BlockCacheEntries = 0;
  int64_t BlockCacheBytes = 0;
  uint64_t PartMoverPasses = 0;
  uint64_t PartMoverMoved = 0;
  uint64_t PartMoverErrors = 0;
  bool DeletionsPaused = false;
  int DeletionsQueued = 0;
  int64_t UnifiedMemtableBytes = 0;
  uint64_t UnifiedMemtableEntries = 0;
};

struct CFStats {
  std::string Name;
  int NumLevels = 0;
  std::vector<int> LevelFileCounts;     // level 0 first, empty levels included
  std::vector<int64_t> LevelBytes;      // KlogSize + VlogSize per level
  int64_t MemtableSize = 0;             // the active memtable only
  int NumImmutable = 0;
  int TotalSSTables = 0;
  uint64_t TotalKeys = 0;
  int64_t TotalDataBytes = 0;
  uint64_t FlushCount = 0;
  uint64_t CompactionCount = 0;
  uint64_t WALBytes = 0;
  uint64_t UserBytes = 0;
  uint64_t FlushBytes = 0;
  uint64_t CompactionBytes = 0;
  int64_t CompactionDebt = 0;
  uint64_t TotalTombstones = 0;
  std::vector<uint64_t> LevelTombstoneCounts;
  double MaxSSTDensity = 0;  // highest NumTombstones / NumEntries; 0 when no table has entries
  uint64_t MemtableEntries = 0;
  uint64_t ApproxLen = 0;
  uint64_t PointReads = 0;
  uint64_t SSTProbes = 0;
  uint64_t BloomSkips = 0;
};

// What a key range holds, estimated from the tables' key spans (memtables
// are not counted).
struct RangeCost {
  uint64_t EstimatedKeys = 0;
  int64_t EstimatedBytes = 0;
  int TablesTouched = 0;
};

// Point-read profiling: the database's memtable and table hits, and the
// process-wide table counters.
struct ReadStats {
  uint64_t MemtableHits = 0;
  uint64_t SSTableHits = 0;
  uint64_t BloomChecks = 0;
  uint64_t BloomNegatives = 0;
  uint64_t BlockCacheHits = 0;
  uint64_t DiskReads = 0;
};

// The table cache's figures (TableCacheStats of DB). Read one after the
// other, not as one atomic snapshot.
struct TableCacheStats {
  int64_t OpenReaders = 0;
  int64_t ResidentBytes = 0;
  int MaxOpen = 0;
  int64_t MaxBytes = 0;
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t Evictions = 0;
};

}  // namespace orbelkv
