// The two option records of the store. Options configures one open database
// and is not persisted; ColumnFamilyOptions configures one column family and
// is persisted in the manifest as JSON (config.h), so that a family reopens
// with the options it was created with.
//
// A value of 0 (or below 1) selects the default, applied by withDefaults; a
// negative value either fails validation or means "no bound", as each field
// says. Durations are nanosecond counts, sizes byte counts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "orbelkv/comparator.h"
#include "orbelkv/partitions.h"
#include "orbelkv/sync_mode.h"
#include "orbelkv/tiers.h"

namespace orbelkv {

class ObjectStore;
namespace blockcache {
class Cache;
}

// Transaction isolation (0 behaves as ReadCommitted).
enum IsolationLevel : uint8_t {
  ReadCommitted = 1,
  RepeatableRead = 2,
  SnapshotIsolation = 3,
  Serializable = 4,
};

// The one-byte codec code of a compressed block or value. 2 and 4 are
// accepted and mean LZ4: writers pass every code through canonical first.
enum Compression : uint8_t {
  CompressionNone = 0,
  CompressionSnappy = 1,
  CompressionZstd = 3,
  CompressionDeflate = 5,
  CompressionLZ4 = 6,
};

enum CompactionStyle : uint8_t {
  CompactionLeveled = 0,
  CompactionFIFO = 1,
};

// Values of keys that begin with Prefix use that codec (longest prefix wins).
struct CompressionRule {
  std::string Prefix;
  orbelkv::Compression Compression = CompressionNone;
  friend bool operator==(const CompressionRule&, const CompressionRule&) = default;
};

// Settings of the object-store mode that the store reads.
struct ObjectStoreConfig {
  // With Options::ObjectStore: open as a replica of the database mirrored
  // there.
  bool ReplicaMode = false;
  // Period of the replica poller; 0 or negative: 5 s.
  base::Duration ReplicaSyncInterval{0};
  // How long Close lets object-store work run before cancelling it; 0 or
  // negative: 5 s.
  base::Duration CloseGracePeriod{0};
};

struct Options {
  // The database directory; required.
  std::string Path;
  // The store's time source: its coarse clock, expiry stamps and timed
  // waits. Null: the system clock. Tests give a base::FakeClock.
  std::shared_ptr<const base::Clock> Clock;
  // Flush workers; below 1: the processor count clamped to 1..4.
  int NumFlushThreads = 0;
  // Compaction workers (they also run the part mover); below 1: 2.
  int NumCompactionThreads = 0;
  // Decoded-block cache bytes; 0: 64 MiB; negative: no block cache.
  int64_t BlockCacheSize = 0;
  // Second-level cache of blocks of object-backed tables; may be null.
  std::shared_ptr<blockcache::Cache> PersistentBlockCache;
  // This database's key namespace in PersistentBlockCache.
  std::string BlockCacheNamespace;
  // Open-file cache capacity; below 1: 256.
  int MaxOpenSSTables = 0;
  // Table readers held open; 0: 512; negative: no bound.
  int MaxOpenReaders = 0;
  // Bytes held by open table readers; 0: 1 GiB; negative: no bound.
  int64_t MaxReaderBytes = 0;
  // No log opened for writing, no background writers; writes fail with
  // ErrReadOnly.
  bool ReadOnly = false;
  // Close drains the compaction backlog before it writes the manifest.
  bool FinishCompactionsOnClose = false;
  // Registered derived partition schemes, matched by scheme name.
  std::vector<PartitionFnPtr> PartitionFns;
  // Storage tiers, by name.
  std::vector<TierDef> Tiers;
  // Part mover period; 0: 30 s; negative: no mover.
  base::Duration PartMoverInterval{0};
  // Object-store mode and replicas; may be null.
  std::shared_ptr<orbelkv::ObjectStore> ObjectStore;
  std::optional<orbelkv::ObjectStoreConfig> ObjectStoreConfig;
  // One memtable and one log for all families: a commit over several
  // families is one log append, and after a crash it is there in every
  // family or in none (the per-family layout gives no such promise).
  bool UnifiedMemtable = false;
  // Unified memtable rotation size; below 1: 64 MiB; negative refused.
  int64_t UnifiedWriteBufferSize = 0;
  // Write buffer of the unified log; 0: none; negative refused.
  int64_t UnifiedWALWriteBufferSize = 0;
  // Sync mode of the unified log; above 2 refused.
  SyncMode UnifiedSync = SyncNone;
  // Sync period of the unified log; below 1: 128 ms; negative refused. A
  // cadence, not a bound on what a machine crash loses (see SyncMode).
  base::Duration UnifiedSyncInterval{0};
  // Frozen unified memtables at which writers stall; below 1: 6; negative
  // refused.
  int UnifiedStallThreshold = 0;
  // Convert a per-family database to the unified layout at open.
  bool MigrateToUnified = false;

  // A copy with the defaults applied; nothing else changes.
  Options withDefaults() const;
  // ObjectStore present, ObjectStoreConfig present with ReplicaMode set.
  bool isReplicaOpen() const;
};

// The processor count clamped to 1..4.
int autoFlushThreads();

// The open-time checks of the unified-layout options, in order, stopping at
// the first failure; every error wraps ErrInvalidArguments.
base::Error validateUnifiedOptions(const Options& opts);
// The most flush or compaction workers a database starts.
inline constexpr int kMaxWorkerThreads = 1024;
// Refuses NumFlushThreads or NumCompactionThreads above kMaxWorkerThreads
// (ErrInvalidArguments).
base::Error validateThreadCounts(const Options& opts);

// Codes 2 and 4 become 6 (LZ4); every other code is unchanged.
constexpr Compression canonical(Compression c) {
  return (c == 2 || c == 4) ? CompressionLZ4 : c;
}

struct ColumnFamilyOptions {
  // Memtable size at which it is frozen and flushed; below 1: 64 MiB.
  int64_t WriteBufferSize = 0;
  // Target size of compaction outputs; below 1: 16 MiB; negative refused.
  int64_t TargetFileSize = 0;
  // Byte target of level 1; below 1: 256 MiB; negative refused.
  int64_t L1BaseBytes = 0;
  // Growth of each deeper level's target; below 1: 10.
  int64_t LevelSizeRatio = 0;
  // Persisted only; below 1: 1.
  int64_t MinLevels = 0;
  // Values of at least this many bytes go to blob files; below 1: 512.
  int64_t KlogValueThreshold = 0;
  // Table data block size; below 1: 4096.
  int64_t BlockSize = 0;
  // Codec of every level when CompressionPerLevel is empty.
  orbelkv::Compression Compression = CompressionNone;
  // Codec by level (see compressionForLevel).
  std::vector<orbelkv::Compression> CompressionPerLevel;
  // Write buffer of the family's log; 0: none.
  int64_t WALWriteBufferSize = 0;
  // Blob garbage-collection threshold; exactly 0: 0.5 (a NaN stays).
  double BlobGCStaleness = 0;
  // Prefix partitions.
  std::vector<PartitionRule> PartitionRules;
  // Derived partition scheme; may be null. Persisted as its name only.
  PartitionFnPtr PartitionScheme;
  // Name of the derived scheme, bound from Options::PartitionFns at open.
  std::string PartitionSchemeName;
  // Tier placement by prefix and age.
  std::vector<TierRule> TierRules;
  // Value codec by key prefix.
  std::vector<CompressionRule> CompressionRules;
  // Tables carry a bloom filter.
  bool EnableBloomFilter = false;
  // Bloom filter false-positive target; 0 or below: 0.01.
  double BloomFPR = 0;
  // Persisted only.
  bool EnableBlockIndex = false;
  // Persisted only; below 1: 1.
  int64_t IndexSampleRatio = 0;
  // Persisted only; below 1: 16.
  int64_t BlockIndexPrefixLen = 0;
  // Sync mode of the family's log.
  SyncMode Sync = SyncNone;
  // Sync period in SyncInterval mode; below 1: 128 ms. A cadence, not a
  // bound on what a machine crash loses (see SyncMode).
  base::Duration SyncInterval{0};
  // Order of user keys; null: memcmp.
  std::shared_ptr<const orbelkv::Comparator> Comparator;
  // Memtable skip-list height; below 1: 12.
  int64_t SkipListMaxLevel = 0;
  // Memtable skip-list level probability; 0 or below: 0.25.
  double SkipListProbability = 0;
  // Persisted only.
  IsolationLevel DefaultIsolation = IsolationLevel{0};
  // Level-0 table count that triggers compaction; below 1: 4.
  int64_t L1FileCountTrigger = 0;
  // Frozen memtables at which writers stall; below 1: 10.
  int64_t L0StallThreshold = 0;
  // Compaction debt at which writers are slowed / stopped; 0: off.
  int64_t SoftPendingCompactionBytes = 0;
  int64_t HardPendingCompactionBytes = 0;
  // Tombstone share of a table that triggers its compaction; 0 or below: 0.5.
  double TombstoneCompactionThreshold = 0;
  orbelkv::CompactionStyle CompactionStyle = CompactionLeveled;
  // FIFO byte and age limits.
  uint64_t FifoMaxBytes = 0;
  base::Duration FifoTTL{0};
  // Tables get a B-tree index instead of a flat one.
  bool UseBTree = false;

  // A copy with DefaultColumnFamilyOptions' values in the fields that are
  // below 1 (integers), 0 or below (BloomFPR, SkipListProbability,
  // TombstoneCompactionThreshold), exactly 0 (BlobGCStaleness) or null
  // (Comparator). Fields without a fill rule keep their value.
  ColumnFamilyOptions withDefaults() const;
  // The checks run before options are stored, in order, stopping at the
  // first failure; every error wraps ErrInvalidArguments.
  base::Error validate() const;
  // CompressionPerLevel at the level clamped to its bounds, else
  // Compression; canonical.
  orbelkv::Compression compressionForLevel(int64_t level) const;
  // The last entry of CompressionPerLevel, else Compression; canonical. The
  // codec of blob values.
  orbelkv::Compression deepestCompression() const;
  // The bound scheme's name, else PartitionSchemeName.
  std::string partitionSchemeName() const;
  // PartitionRules not empty, or a declared scheme name.
  bool usesPartitioning() const;
  // Partitioning or tier rules: the manifest must be written in version 3.
  bool forcesManifestV3() const;
};

// Fresh options with the defaults: 64 MiB write buffer, 16 MiB target files,
// 256 MiB level-1 target, ratio 10, bloom filters at 1%, no compression on
// level 0 and LZ4 below ([0, 2]), SyncNone, 128 ms sync interval, memcmp,
// snapshot isolation, and so on.
ColumnFamilyOptions DefaultColumnFamilyOptions();

// The resolver of a family's options; the family calls it under its read
// lock (partitionResolverSnapshot).
partitionResolver partitionResolverOf(const ColumnFamilyOptions& opts);

// A family's declared scheme name (partitionSchemeName) must be empty or
// registered.
base::Error checkPartitionSchemeRegistered(std::string_view family,
                                           const std::vector<PartitionFnPtr>& registry,
                                           const ColumnFamilyOptions& opts);

// Binds the registered scheme named by decoded options' PartitionSchemeName
// (when no scheme is bound yet); fails when none is registered.
base::Error resolvePartitionScheme(std::string_view family, ColumnFamilyOptions* opts,
                                   const std::vector<PartitionFnPtr>& registry);

}  // namespace orbelkv
