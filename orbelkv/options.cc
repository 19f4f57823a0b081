/*
 * Fills in, checks and interprets the store's option records. The withDefaults methods return
 * filled copies and leave the caller's record alone; resolvePartitionScheme is the one function
 * here that writes to its argument. Filling replaces many negative values that the checks refuse,
 * so the checks catch those only in a record that has not been filled yet. A derived partition
 * scheme may be known by name alone until resolvePartitionScheme binds the registered object, and
 * partitionResolverOf passes on only a bound one.
 */
#include "orbelkv/options.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/format.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

namespace {

using namespace std::chrono_literals;

// The 64-bit type keeps products such as 1024 * kMiB (1073741824) in 64-bit arithmetic.
constexpr int64_t kMiB = int64_t{1} << 20;

}  // namespace

int autoFlushThreads() {
  // hardware_concurrency may return 0 when the count is unknown, and the lower clamp bound turns
  // that into one worker. With 16 hardware threads the result is 4, with 2 it is 2.
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 4);
}

// Apply this once to a record. Zero means "unset" on the way in but "no bound" or "no mover" on
// the way out, so a second pass would undo a negative setting: MaxOpenReaders -1 becomes 0 here,
// and another call would make that 512.
Options Options::withDefaults() const {
  Options o = *this;
  // The limit of 4 applies to the automatic count only; an explicit 9 stays 9.
  if (o.NumFlushThreads < 1) o.NumFlushThreads = autoFlushThreads();
  if (o.NumCompactionThreads < 1) o.NumCompactionThreads = 2;
  // Only zero is replaced. A negative size is passed on unchanged, unlike the reader limits below,
  // whose negative values become 0.
  if (o.BlockCacheSize == 0) o.BlockCacheSize = 64 * kMiB;
  if (o.MaxOpenSSTables < 1) o.MaxOpenSSTables = 256;
  // The branches exclude each other, so the 0 stored for a negative value is not then mistaken for
  // an unset one.
  if (o.MaxOpenReaders == 0) {
    o.MaxOpenReaders = 512;
  } else if (o.MaxOpenReaders < 0) {
    o.MaxOpenReaders = 0;  // no bound
  }
  if (o.MaxReaderBytes == 0) {
    o.MaxReaderBytes = 1024 * kMiB;
  } else if (o.MaxReaderBytes < 0) {
    o.MaxReaderBytes = 0;  // no bound
  }
  if (o.PartMoverInterval == 0ns) {
    o.PartMoverInterval = 30s;
  } else if (o.PartMoverInterval < 0ns) {
    o.PartMoverInterval = 0ns;  // no mover
  }
  // Negative unified values are replaced here as well, so validateUnifiedOptions can refuse them
  // only if it sees the record before this call. UnifiedWALWriteBufferSize is not filled, because
  // its 0 is a real setting.
  if (o.UnifiedWriteBufferSize < 1) o.UnifiedWriteBufferSize = 64 * kMiB;
  if (o.UnifiedSyncInterval < 1ns) o.UnifiedSyncInterval = 128ms;
  if (o.UnifiedStallThreshold < 1) o.UnifiedStallThreshold = 6;
  return o;
}

// The has_value test must come before the dereference, since an empty optional may not be read.
bool Options::isReplicaOpen() const {
  return ObjectStore != nullptr && ObjectStoreConfig.has_value() && ObjectStoreConfig->ReplicaMode;
}

// Exactly kMaxWorkerThreads is accepted. Zero and negative counts pass too, because withDefaults
// replaces them with small positive ones.
base::Error validateThreadCounts(const Options& o) {
  // Each worker is an OS thread: a count far beyond any machine would
  // exhaust the process before the store could report anything.
  if (o.NumFlushThreads > kMaxWorkerThreads) {
    return base::Errorf("%w: NumFlushThreads must be at most %d, got %d", ErrInvalidArguments,
                        kMaxWorkerThreads, o.NumFlushThreads);
  }
  if (o.NumCompactionThreads > kMaxWorkerThreads) {
    return base::Errorf("%w: NumCompactionThreads must be at most %d, got %d", ErrInvalidArguments,
                        kMaxWorkerThreads, o.NumCompactionThreads);
  }
  return {};
}

// The value checks do not depend on UnifiedMemtable, so a bad unified setting is refused even when
// the per-family layout is in use.
base::Error validateUnifiedOptions(const Options& o) {
  if (o.UnifiedWriteBufferSize < 0) {
    return base::Errorf(
        "%w: UnifiedWriteBufferSize must not be negative (0 selects the default), got %d",
        ErrInvalidArguments, o.UnifiedWriteBufferSize);
  }
  if (o.UnifiedWALWriteBufferSize < 0) {
    return base::Errorf(
        "%w: UnifiedWALWriteBufferSize must not be negative (0 disables buffering), got %d",
        ErrInvalidArguments, o.UnifiedWALWriteBufferSize);
  }
  if (o.UnifiedStallThreshold < 0) {
    return base::Errorf(
        "%w: UnifiedStallThreshold must not be negative (0 selects the default), got %d",
        ErrInvalidArguments, o.UnifiedStallThreshold);
  }
  if (o.UnifiedSyncInterval < 0ns) {
    return base::Errorf(
        "%w: UnifiedSyncInterval must not be negative (0 selects the default), got %v",
        ErrInvalidArguments, o.UnifiedSyncInterval);
  }
  // One comparison is enough because SyncInterval is the highest accepted mode; adding a mode
  // above it means moving this bound.
  if (o.UnifiedSync > SyncInterval) {
    return base::Errorf("%w: UnifiedSync must be SyncNone, SyncFull or SyncInterval, got %d",
                        ErrInvalidArguments, static_cast<int>(o.UnifiedSync));
  }
  // The order decides which message the caller gets: a missing UnifiedMemtable is reported first,
  // then read-only, then replica.
  if (o.MigrateToUnified) {
    if (!o.UnifiedMemtable) {
      return base::Errorf("%w: MigrateToUnified requires UnifiedMemtable", ErrInvalidArguments);
    }
    if (o.ReadOnly) {
      return base::Errorf("%w: MigrateToUnified cannot run on a read-only database",
                          ErrInvalidArguments);
    }
    // isReplicaOpen looks only at the object-store fields, so a replica open with ReadOnly left
    // false is caught here and not by the test above.
    if (o.isReplicaOpen()) {
      return base::Errorf(
          "%w: MigrateToUnified cannot run on a replica (ObjectStoreConfig.ReplicaMode): a "
          "replica opens read-only and seeds its catalog from the object store, so it must not "
          "rewrite the layout of a database it does not own; migrate on the primary",
          ErrInvalidArguments);
    }
  }
  return {};
}

// Also the source of the fill values in ColumnFamilyOptions::withDefaults, so changing a number
// here changes both fresh records and filled ones.
ColumnFamilyOptions DefaultColumnFamilyOptions() {
  ColumnFamilyOptions o;
  o.WriteBufferSize = 64 * kMiB;
  o.TargetFileSize = 16 * kMiB;
  o.L1BaseBytes = 256 * kMiB;
  o.LevelSizeRatio = 10;
  o.MinLevels = 1;
  o.KlogValueThreshold = 512;
  o.BlockSize = 4096;
  o.Compression = CompressionNone;
  // The second entry serves level 1 and all deeper levels, through the clamp in
  // compressionForLevel. Code 2 stays in the record as written and turns into LZ4 when a query
  // method passes it through canonical.
  o.CompressionPerLevel = {CompressionNone, orbelkv::Compression{2}};
  o.BlobGCStaleness = 0.5;
  o.EnableBloomFilter = true;
  o.BloomFPR = 0.01;
  o.EnableBlockIndex = true;
  o.IndexSampleRatio = 1;
  o.BlockIndexPrefixLen = 16;
  o.Sync = SyncNone;
  o.SyncInterval = 128ms;
  o.Comparator = MemcmpComparator();
  o.SkipListMaxLevel = 12;
  o.SkipListProbability = 0.25;
  o.DefaultIsolation = SnapshotIsolation;
  o.L1FileCountTrigger = 4;
  o.L0StallThreshold = 10;
  o.TombstoneCompactionThreshold = 0.5;
  return o;
}

// A NaN ratio survives the filling, because every comparison used here is false for NaN; validate
// is what refuses it.
ColumnFamilyOptions ColumnFamilyOptions::withDefaults() const {
  // Fields whose default is zero or empty, and the never-filled ones, keep
  // the caller's value; only the fill conditions below apply.
  static const ColumnFamilyOptions d = DefaultColumnFamilyOptions();
  ColumnFamilyOptions o = *this;
  if (o.WriteBufferSize < 1) o.WriteBufferSize = d.WriteBufferSize;
  if (o.TargetFileSize < 1) o.TargetFileSize = d.TargetFileSize;
  if (o.L1BaseBytes < 1) o.L1BaseBytes = d.L1BaseBytes;
  if (o.LevelSizeRatio < 1) o.LevelSizeRatio = d.LevelSizeRatio;
  if (o.MinLevels < 1) o.MinLevels = d.MinLevels;
  if (o.KlogValueThreshold < 1) o.KlogValueThreshold = d.KlogValueThreshold;
  if (o.BlockSize < 1) o.BlockSize = d.BlockSize;
  // Equality with 0 means a negative staleness is kept, whereas a negative BloomFPR is replaced.
  if (o.BlobGCStaleness == 0) o.BlobGCStaleness = d.BlobGCStaleness;
  if (o.BloomFPR <= 0) o.BloomFPR = d.BloomFPR;
  if (o.IndexSampleRatio < 1) o.IndexSampleRatio = d.IndexSampleRatio;
  if (o.BlockIndexPrefixLen < 1) o.BlockIndexPrefixLen = d.BlockIndexPrefixLen;
  if (o.SyncInterval < 1ns) o.SyncInterval = d.SyncInterval;
  if (!o.Comparator) o.Comparator = d.Comparator;
  if (o.SkipListMaxLevel < 1) o.SkipListMaxLevel = d.SkipListMaxLevel;
  if (o.SkipListProbability <= 0) o.SkipListProbability = d.SkipListProbability;
  if (o.L1FileCountTrigger < 1) o.L1FileCountTrigger = d.L1FileCountTrigger;
  if (o.L0StallThreshold < 1) o.L0StallThreshold = d.L0StallThreshold;
  if (o.TombstoneCompactionThreshold <= 0) {
    o.TombstoneCompactionThreshold = d.TombstoneCompactionThreshold;
  }
  return o;
}

// Needs the caller's values as they were before withDefaults: a TargetFileSize of -1 would already
// be 16 MiB by then and pass. A negative WriteBufferSize is not refused here; withDefaults fills
// it.
base::Error ColumnFamilyOptions::validate() const {
  const std::pair<const char*, double> floats[] = {
      {"BloomFPR", BloomFPR},
      {"SkipListProbability", SkipListProbability},
      {"TombstoneCompactionThreshold", TombstoneCompactionThreshold},
      {"BlobGCStaleness", BlobGCStaleness},
  };
  for (const auto& [name, v] : floats) {
    // Refuses NaN and both infinities, but no range is checked: a BloomFPR of -3 passes and
    // withDefaults later turns it into 0.01.
    if (!std::isfinite(v)) {
      return base::Errorf("%w: %s must be finite, got %v", ErrInvalidArguments, name, v);
    }
  }
  if (TargetFileSize < 0) {
    return base::Errorf("%w: TargetFileSize must not be negative (0 selects the default), got %d",
                        ErrInvalidArguments, TargetFileSize);
  }
  if (L1BaseBytes < 0) {
    return base::Errorf("%w: L1BaseBytes must not be negative (0 selects the default), got %d",
                        ErrInvalidArguments, L1BaseBytes);
  }
  if (SoftPendingCompactionBytes < 0) {
    return base::Errorf(
        "%w: SoftPendingCompactionBytes must not be negative (0 disables soft pacing), got %d",
        ErrInvalidArguments, SoftPendingCompactionBytes);
  }
  if (HardPendingCompactionBytes < 0) {
    return base::Errorf(
        "%w: HardPendingCompactionBytes must not be negative (0 disables hard pacing), got %d",
        ErrInvalidArguments, HardPendingCompactionBytes);
  }
  // The limits are compared only when both are on, since 0 means off and not a very low limit.
  // Soft 100 with hard 50 is refused; soft 100 with hard 0 passes, as do equal limits.
  if (SoftPendingCompactionBytes > 0 && HardPendingCompactionBytes > 0 &&
      HardPendingCompactionBytes < SoftPendingCompactionBytes) {
    return base::Errorf(
        "%w: SoftPendingCompactionBytes (%d) must not exceed HardPendingCompactionBytes (%d)",
        ErrInvalidArguments, SoftPendingCompactionBytes, HardPendingCompactionBytes);
  }
  RETURN_IF_ERROR(validatePartitionRules(PartitionRules));
  RETURN_IF_ERROR(validateTierRules(TierRules));
  if (PartitionScheme) {
    const std::string scheme = PartitionScheme->SchemeName();
    if (scheme.empty()) {
      return base::Errorf(
          "%w: PartitionScheme.SchemeName must not be empty (it is what the manifest persists)",
          ErrInvalidArguments);
    }
    // An empty PartitionSchemeName is no conflict. A different one must be refused, because
    // partitionSchemeName would return the bound scheme's name and ignore the declared one.
    if (!PartitionSchemeName.empty() && PartitionSchemeName != scheme) {
      return base::Errorf("%w: PartitionSchemeName %q disagrees with PartitionScheme.SchemeName %q",
                          ErrInvalidArguments, PartitionSchemeName, scheme);
    }
  }
  return {};
}

Compression ColumnFamilyOptions::compressionForLevel(int64_t level) const {
  // The empty list must be handled first: last would be -1, and std::clamp is undefined when its
  // upper bound is below its lower one.
  if (CompressionPerLevel.empty()) return canonical(Compression);
  const int64_t last = static_cast<int64_t>(CompressionPerLevel.size()) - 1;
  // With two entries, level -1 reads entry 0 and level 7 reads entry 1.
  return canonical(CompressionPerLevel[static_cast<size_t>(std::clamp<int64_t>(level, 0, last))]);
}

Compression ColumnFamilyOptions::deepestCompression() const {
  return canonical(CompressionPerLevel.empty() ? Compression : CompressionPerLevel.back());
}

std::string ColumnFamilyOptions::partitionSchemeName() const {
  return PartitionScheme ? PartitionScheme->SchemeName() : PartitionSchemeName;
}

// A scheme declared by name alone counts, so the answer does not depend on whether it has been
// bound yet.
bool ColumnFamilyOptions::usesPartitioning() const {
  if (!PartitionRules.empty()) return true;
  if (PartitionScheme && !PartitionScheme->SchemeName().empty()) return true;
  return !PartitionSchemeName.empty();
}

bool ColumnFamilyOptions::forcesManifestV3() const {
  return usesPartitioning() || !TierRules.empty();
}

partitionResolver partitionResolverOf(const ColumnFamilyOptions& opts) {
  partitionResolver r;
  r.scheme = opts.PartitionScheme;
  if (!r.scheme) r.rules = opts.PartitionRules;
  return r;
}

base::Error checkPartitionSchemeRegistered(std::string_view family,
                                           const std::vector<PartitionFnPtr>& registry,
                                           const ColumnFamilyOptions& opts) {
  // This name also covers a scheme object set directly by the caller. It must be registered too,
  // since only its name is persisted and a reopen has to find it again.
  const std::string name = opts.partitionSchemeName();
  if (name.empty() || findPartitionScheme(registry, name)) return {};
  return base::Errorf(
      "%w: column family %q declares derived partition scheme %q, which is not registered in "
      "Options.PartitionFns",
      ErrInvalidArguments, family, name);
}

base::Error resolvePartitionScheme(std::string_view family, ColumnFamilyOptions* opts,
                                   const std::vector<PartitionFnPtr>& registry) {
  // Nothing to do without a name, and a scheme that is already bound is kept without comparing its
  // name.
  if (opts->PartitionSchemeName.empty() || opts->PartitionScheme) return {};
  opts->PartitionScheme = findPartitionScheme(registry, opts->PartitionSchemeName);
  if (opts->PartitionScheme) return {};
  return base::Errorf(
      "%w: column family %q was written with derived partition scheme %q, which is not "
      "registered in Options.PartitionFns",
      ErrInvalidArguments, family, opts->PartitionSchemeName);
}

}  // namespace orbelkv
