/*
 * Pins down the defaults, validation messages and derived queries of both option records. Most
 * tests build a record, change a few fields and compare the result of one method with literal
 * values, so a changed default or a reworded message has to be changed here too. Validation runs
 * from a single table of closures, each yielding an error that is matched against its full text.
 * Two small stubs stand in for a partition scheme and an object store where only a name or a
 * non-null pointer matters.
 */
#include "orbelkv/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "orbelkv/errors.h"
#include "orbelkv/objstore/object_store.h"

namespace orbelkv {
namespace {

using namespace std::chrono_literals;

// A scheme whose name each test chooses. The option methods tested here ask it for SchemeName
// only; the other overrides exist because the interface requires them.
class NamedScheme final : public PartitionFn {
 public:
  explicit NamedScheme(std::string name) : name_(std::move(name)) {}
  int64_t BoundaryLen(std::string_view) const override { return 1; }
  // substr from position 0 is valid even for an empty key, which gives an empty name.
  std::string Name(std::string_view key) const override { return std::string(key.substr(0, 1)); }
  std::string SchemeName() const override { return name_; }

 private:
  std::string name_;
};

// A store that is only ever compared for presence.
class NullStore final : public ObjectStore {
 public:
  base::Error Delete(const base::Context&, std::string_view) override { return {}; }
  base::Result<bool> Exists(const base::Context&, std::string_view) override { return false; }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context&, std::string_view) override {
    // Returns an error because there is no reader to hand out, in line with Exists answering
    // false.
    return base::Err(base::ErrNotExist);
  }
  base::Result<std::vector<std::string>> List(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  base::Error Put(const base::Context&, std::string_view, base::Reader*, int64_t) override { return {}; }
};

TEST(Options, WithDefaults) {
  Options o;
  o.Path = "/db";
  Options d = o.withDefaults();
  // The automatic count depends on the machine running the test, so it is checked as a range and
  // then against autoFlushThreads rather than against a fixed number.
  EXPECT_GE(d.NumFlushThreads, 1);
  EXPECT_LE(d.NumFlushThreads, 4);
  EXPECT_EQ(d.NumFlushThreads, autoFlushThreads());
  EXPECT_EQ(d.NumCompactionThreads, 2);
  EXPECT_EQ(d.BlockCacheSize, 64 << 20);
  EXPECT_EQ(d.MaxOpenSSTables, 256);
  EXPECT_EQ(d.MaxOpenReaders, 512);
  // Written as a 64-bit shift to match the field's type; the value is 1073741824.
  EXPECT_EQ(d.MaxReaderBytes, int64_t{1} << 30);
  EXPECT_EQ(d.PartMoverInterval, 30s);
  EXPECT_EQ(d.UnifiedWriteBufferSize, 64 << 20);
  EXPECT_EQ(d.UnifiedSyncInterval, 128ms);
  EXPECT_EQ(d.UnifiedStallThreshold, 6);
  // This field and the two after it have no fill rule and must come through as they were.
  EXPECT_EQ(d.Path, "/db");
  EXPECT_EQ(d.UnifiedWALWriteBufferSize, 0);
  EXPECT_EQ(d.UnifiedSync, SyncNone);

  // Negative values that mean "none" or "no bound".
  o.BlockCacheSize = -1;
  o.MaxOpenReaders = -1;
  o.MaxReaderBytes = -5;
  o.PartMoverInterval = -1ns;
  d = o.withDefaults();
  // The cache size keeps its negative value, while the three settings after it turn negative into
  // 0. Both conventions are fixed here.
  EXPECT_EQ(d.BlockCacheSize, -1);
  EXPECT_EQ(d.MaxOpenReaders, 0);
  EXPECT_EQ(d.MaxReaderBytes, 0);
  EXPECT_EQ(d.PartMoverInterval, 0ns);

  // Set values stay.
  o.NumFlushThreads = 9;
  o.NumCompactionThreads = 3;
  o.MaxOpenSSTables = 7;
  d = o.withDefaults();
  // 9 lies above the automatic limit of 4, which shows that the clamp does not touch an explicit
  // count.
  EXPECT_EQ(d.NumFlushThreads, 9);
  EXPECT_EQ(d.NumCompactionThreads, 3);
  EXPECT_EQ(d.MaxOpenSSTables, 7);
}

TEST(Options, ReplicaOpen) {
  Options o;
  EXPECT_FALSE(o.isReplicaOpen());
  // A config alone is not enough. The store and the flag are switched one at a time, so that each
  // condition is seen to matter on its own.
  o.ObjectStoreConfig = ObjectStoreConfig{.ReplicaMode = true};
  EXPECT_FALSE(o.isReplicaOpen());  // no store
  o.ObjectStore = std::make_shared<NullStore>();
  EXPECT_TRUE(o.isReplicaOpen());
  o.ObjectStoreConfig->ReplicaMode = false;
  EXPECT_FALSE(o.isReplicaOpen());
}

// Every validation message of both option records, in one table. The
// helpers start from valid options and change what each case names.
TEST(Options, ValidationMessages) {
  // Returns a closure instead of running the check at once. It captures f by value, because the
  // parameter is gone by the time the loop below calls the closure.
  auto unified = [](std::function<void(Options&)> f) {
    return [f] {
      Options o;
      o.Path = "/db";
      f(o);
      return validateUnifiedOptions(o);
    };
  };
  auto family = [](std::function<void(ColumnFamilyOptions&)> f) {
    return [f] {
      // Starts from the filled defaults, so the only reason for a failure is the field the case
      // changes. The "zero family" case bypasses this helper to check a record with nothing set.
      ColumnFamilyOptions o = DefaultColumnFamilyOptions();
      f(o);
      return o.validate();
    };
  };
  // Cases that use nan or inf capture them by reference, which works because the whole table runs
  // before this scope ends.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::function<base::Error()> run;
    const char* want;  // "" = valid
  };
  const Case kCases[] = {
      {"valid options", unified([](Options&) {}), ""},
      {"UnifiedWriteBufferSize", unified([](Options& o) { o.UnifiedWriteBufferSize = -1; }),
       "orbelkv: invalid arguments: UnifiedWriteBufferSize must not be negative (0 selects the "
       "default), got -1"},
      {"UnifiedWALWriteBufferSize", unified([](Options& o) { o.UnifiedWALWriteBufferSize = -2; }),
       "orbelkv: invalid arguments: UnifiedWALWriteBufferSize must not be negative (0 disables "
       "buffering), got -2"},
      {"UnifiedStallThreshold", unified([](Options& o) { o.UnifiedStallThreshold = -3; }),
       "orbelkv: invalid arguments: UnifiedStallThreshold must not be negative (0 selects the "
       "default), got -3"},
      {"UnifiedSyncInterval", unified([](Options& o) { o.UnifiedSyncInterval = -250ms; }),
       "orbelkv: invalid arguments: UnifiedSyncInterval must not be negative (0 selects the "
       "default), got -250ms"},
      {"UnifiedSync 3 without UnifiedMemtable",
       unified([](Options& o) { o.UnifiedSync = SyncMode{3}; }),
       "orbelkv: invalid arguments: UnifiedSync must be SyncNone, SyncFull or SyncInterval, got 3"},
      {"UnifiedSync 2", unified([](Options& o) { o.UnifiedSync = SyncInterval; }), ""},
      {"first failure wins", unified([](Options& o) {
         // This bad mode is assigned first, yet the stall threshold is the one reported: the order
         // of checks in validateUnifiedOptions counts, not the order of assignment.
         o.UnifiedSync = SyncMode{9};
         o.UnifiedStallThreshold = -1;
       }),
       "orbelkv: invalid arguments: UnifiedStallThreshold must not be negative (0 selects the "
       "default), got -1"},
      {"MigrateToUnified without UnifiedMemtable (and read-only)", unified([](Options& o) {
         // Two conditions fail here, and the expected text shows that the missing UnifiedMemtable
         // is reported ahead of read-only.
         o.MigrateToUnified = true;
         o.ReadOnly = true;
       }),
       "orbelkv: invalid arguments: MigrateToUnified requires UnifiedMemtable"},
      {"MigrateToUnified read-only", unified([](Options& o) {
         o.MigrateToUnified = true;
         // With this set, the first migration check passes and the read-only one is reached.
         o.UnifiedMemtable = true;
         o.ReadOnly = true;
       }),
       "orbelkv: invalid arguments: MigrateToUnified cannot run on a read-only database"},
      {"MigrateToUnified replica", unified([](Options& o) {
         o.MigrateToUnified = true;
         o.UnifiedMemtable = true;
         // Both the store and the config are needed for isReplicaOpen to be true. ReadOnly stays
         // false, as otherwise the read-only message would come first.
         o.ObjectStore = std::make_shared<NullStore>();
         o.ObjectStoreConfig = ObjectStoreConfig{.ReplicaMode = true};
       }),
       "orbelkv: invalid arguments: MigrateToUnified cannot run on a replica "
       "(ObjectStoreConfig.ReplicaMode): a replica opens read-only and seeds its catalog from the "
       "object store, so it must not rewrite the layout of a database it does not own; migrate "
       "on the primary"},
      {"MigrateToUnified allowed", unified([](Options& o) {
         o.MigrateToUnified = true;
         o.UnifiedMemtable = true;
       }),
       ""},

      {"valid family", family([](ColumnFamilyOptions&) {}), ""},
      {"zero family", [] { return ColumnFamilyOptions().validate(); }, ""},
      {"BloomFPR NaN before negative TargetFileSize", family([&](ColumnFamilyOptions& o) {
         // The finiteness loop runs ahead of the size checks, so the NaN is reported and the -1 is
         // never reached.
         o.BloomFPR = nan;
         o.TargetFileSize = -1;
       }),
       "orbelkv: invalid arguments: BloomFPR must be finite, got NaN"},
      {"SkipListProbability", family([&](ColumnFamilyOptions& o) { o.SkipListProbability = inf; }),
       "orbelkv: invalid arguments: SkipListProbability must be finite, got +Inf"},
      {"TombstoneCompactionThreshold",
       family([&](ColumnFamilyOptions& o) { o.TombstoneCompactionThreshold = -inf; }),
       "orbelkv: invalid arguments: TombstoneCompactionThreshold must be finite, got -Inf"},
      {"BlobGCStaleness", family([&](ColumnFamilyOptions& o) { o.BlobGCStaleness = nan; }),
       "orbelkv: invalid arguments: BlobGCStaleness must be finite, got NaN"},
      {"finite out-of-range floats pass", family([](ColumnFamilyOptions& o) {
         // Neither value makes sense as a ratio, but validate tests these fields for finiteness
         // only. Adding a range check there would break this case.
         o.BloomFPR = -3;
         o.BlobGCStaleness = 7;
       }),
       ""},
      {"TargetFileSize", family([](ColumnFamilyOptions& o) { o.TargetFileSize = -1; }),
       "orbelkv: invalid arguments: TargetFileSize must not be negative (0 selects the default), "
       "got -1"},
      {"L1BaseBytes", family([](ColumnFamilyOptions& o) { o.L1BaseBytes = -7; }),
       "orbelkv: invalid arguments: L1BaseBytes must not be negative (0 selects the default), got "
       "-7"},
      {"SoftPendingCompactionBytes",
       family([](ColumnFamilyOptions& o) { o.SoftPendingCompactionBytes = -1; }),
       "orbelkv: invalid arguments: SoftPendingCompactionBytes must not be negative (0 disables "
       "soft pacing), got -1"},
      {"HardPendingCompactionBytes",
       family([](ColumnFamilyOptions& o) { o.HardPendingCompactionBytes = -1; }),
       "orbelkv: invalid arguments: HardPendingCompactionBytes must not be negative (0 disables "
       "hard pacing), got -1"},
      {"soft 100 hard 50", family([](ColumnFamilyOptions& o) {
         // Both limits are on and the hard one is lower, which is the one refused combination. The
         // two cases after this one switch one limit off and expect no error.
         o.SoftPendingCompactionBytes = 100;
         o.HardPendingCompactionBytes = 50;
       }),
       "orbelkv: invalid arguments: SoftPendingCompactionBytes (100) must not exceed "
       "HardPendingCompactionBytes (50)"},
      {"soft 100 hard 0", family([](ColumnFamilyOptions& o) { o.SoftPendingCompactionBytes = 100; }),
       ""},
      {"soft 0 hard 50", family([](ColumnFamilyOptions& o) { o.HardPendingCompactionBytes = 50; }),
       ""},
      {"partition rules checked", family([](ColumnFamilyOptions& o) {
         // The text comes from validatePartitionRules, and validate must pass it on without adding
         // anything.
         o.PartitionRules = {{"a", "x/y"}};
       }),
       "orbelkv: invalid arguments: partition rule name \"x/y\" must not contain a path separator "
       "or NUL (it becomes a directory component)"},
      {"tier rules checked after partition rules", family([](ColumnFamilyOptions& o) {
         // PartitionRules is empty, so validation gets as far as the tier rules. The message names
         // the rule by its index, 0 for the only entry.
         o.TierRules = {{"p", "", 0ns}};
       }),
       "orbelkv: invalid arguments: TierRules[0] (prefix \"p\") has an empty Tier; name a tier, "
       "or \"ssd\" for the default tier"},
      {"empty SchemeName", family([](ColumnFamilyOptions& o) {
         // An empty name is refused only on a scheme that is set; the valid cases above leave the
         // pointer null and pass.
         o.PartitionScheme = std::make_shared<NamedScheme>("");
       }),
       "orbelkv: invalid arguments: PartitionScheme.SchemeName must not be empty (it is what the "
       "manifest persists)"},
      {"scheme name disagrees", family([](ColumnFamilyOptions& o) {
         // The two names differ and neither is empty, which is what it takes to reach the
         // disagreement error.
         o.PartitionScheme = std::make_shared<NamedScheme>("byTenant");
         o.PartitionSchemeName = "byDay";
       }),
       "orbelkv: invalid arguments: PartitionSchemeName \"byDay\" disagrees with "
       "PartitionScheme.SchemeName \"byTenant\""},
      {"scheme without a name", family([](ColumnFamilyOptions& o) {
         // PartitionSchemeName is left empty, so there is nothing to disagree with and the record
         // is valid.
         o.PartitionScheme = std::make_shared<NamedScheme>("byTenant");
       }),
       ""},
  };
  for (const Case& c : kCases) {
    base::Error err = c.run();
    // Looks at the first character because want is a C string; comparing pointers would not tell
    // whether it is empty.
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
      continue;
    }
    // A fatal assertion, so the message of an error that is not there is never examined. It also
    // ends the test, leaving the later cases unrun.
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.want) << c.what;
    // Matching text does not prove that the error wraps ErrInvalidArguments, so callers' ability
    // to test for it is checked separately.
    EXPECT_TRUE(base::Is(err, ErrInvalidArguments)) << c.what;
  }
}

TEST(ColumnFamilyOptions, Defaults) {
  ColumnFamilyOptions d = DefaultColumnFamilyOptions();
  EXPECT_EQ(d.WriteBufferSize, 64 << 20);
  EXPECT_EQ(d.TargetFileSize, 16 << 20);
  // 256 << 20 is 268435456, which still fits in a 32-bit int.
  EXPECT_EQ(d.L1BaseBytes, 256 << 20);
  EXPECT_EQ(d.LevelSizeRatio, 10);
  EXPECT_EQ(d.MinLevels, 1);
  EXPECT_EQ(d.KlogValueThreshold, 512);
  EXPECT_EQ(d.BlockSize, 4096);
  EXPECT_EQ(d.Compression, CompressionNone);
  // The list holds the raw code 2, not CompressionLZ4 (6): conversion is left to the query
  // methods.
  EXPECT_EQ(d.CompressionPerLevel, (std::vector<Compression>{Compression{0}, Compression{2}}));
  EXPECT_EQ(d.WALWriteBufferSize, 0);
  EXPECT_EQ(d.BlobGCStaleness, 0.5);
  EXPECT_TRUE(d.EnableBloomFilter);
  EXPECT_EQ(d.BloomFPR, 0.01);
  EXPECT_TRUE(d.EnableBlockIndex);
  EXPECT_EQ(d.IndexSampleRatio, 1);
  EXPECT_EQ(d.BlockIndexPrefixLen, 16);
  EXPECT_EQ(d.Sync, SyncNone);
  EXPECT_EQ(d.SyncInterval, 128ms);
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(d.Comparator, nullptr);
  EXPECT_EQ(d.Comparator->Name(), "memcmp");
  EXPECT_EQ(d.SkipListMaxLevel, 12);
  EXPECT_EQ(d.SkipListProbability, 0.25);
  EXPECT_EQ(d.DefaultIsolation, SnapshotIsolation);
  EXPECT_EQ(d.L1FileCountTrigger, 4);
  EXPECT_EQ(d.L0StallThreshold, 10);
  EXPECT_EQ(d.TombstoneCompactionThreshold, 0.5);
  EXPECT_EQ(d.CompactionStyle, CompactionLeveled);
  EXPECT_FALSE(d.UseBTree);
  // Each call makes a fresh list.
  ColumnFamilyOptions e = DefaultColumnFamilyOptions();
  // d and e come from separate calls, so writing to one list must not show in the other.
  d.CompressionPerLevel[0] = CompressionZstd;
  EXPECT_EQ(e.CompressionPerLevel[0], CompressionNone);
}

TEST(ColumnFamilyOptions, WithDefaultsFillsOnlyItsFields) {
  // Starts from a record with nothing set, so each value checked below was either put there by
  // withDefaults or left at its initial state.
  ColumnFamilyOptions z = ColumnFamilyOptions().withDefaults();
  ColumnFamilyOptions d = DefaultColumnFamilyOptions();
  EXPECT_EQ(z.WriteBufferSize, d.WriteBufferSize);
  EXPECT_EQ(z.TargetFileSize, d.TargetFileSize);
  EXPECT_EQ(z.L1BaseBytes, d.L1BaseBytes);
  EXPECT_EQ(z.LevelSizeRatio, 10);
  EXPECT_EQ(z.MinLevels, 1);
  EXPECT_EQ(z.KlogValueThreshold, 512);
  EXPECT_EQ(z.BlockSize, 4096);
  EXPECT_EQ(z.BloomFPR, 0.01);
  EXPECT_EQ(z.IndexSampleRatio, 1);
  EXPECT_EQ(z.BlockIndexPrefixLen, 16);
  EXPECT_EQ(z.SyncInterval, 128ms);
  // Compares the shared pointers, not the comparator names, so it relies on MemcmpComparator
  // returning the same object on each call.
  EXPECT_EQ(z.Comparator, MemcmpComparator());
  EXPECT_EQ(z.SkipListMaxLevel, 12);
  EXPECT_EQ(z.SkipListProbability, 0.25);
  EXPECT_EQ(z.L1FileCountTrigger, 4);
  EXPECT_EQ(z.L0StallThreshold, 10);
  EXPECT_EQ(z.TombstoneCompactionThreshold, 0.5);
  EXPECT_EQ(z.BlobGCStaleness, 0.5);
  // Never filled.
  EXPECT_FALSE(z.EnableBloomFilter);
  // False may be the caller's own choice and cannot be told from unset, so the switches stay off
  // although DefaultColumnFamilyOptions turns them on.
  EXPECT_FALSE(z.EnableBlockIndex);
  EXPECT_TRUE(z.CompressionPerLevel.empty());
  EXPECT_EQ(z.Compression, CompressionNone);
  EXPECT_EQ(z.DefaultIsolation, IsolationLevel{0});
  EXPECT_EQ(z.Sync, SyncNone);

  // Fill conditions: integers below 1, three ratios at 0 or below,
  // BlobGCStaleness only at exactly 0 (NaN stays), set values stay.
  ColumnFamilyOptions o;
  o.WriteBufferSize = -5;
  o.LevelSizeRatio = 3;
  o.BloomFPR = -0.5;
  o.SkipListProbability = 0.5;
  o.TombstoneCompactionThreshold = -1;
  // NaN == 0 is false, so the exact-zero test leaves this alone.
  o.BlobGCStaleness = std::numeric_limits<double>::quiet_NaN();
  o.SyncInterval = -1ms;
  // No fill rule covers this field or FifoTTL, so even negative values have to come back
  // unchanged.
  o.WALWriteBufferSize = -9;
  o.FifoTTL = -1s;
  // A comparator other than the default shows that only a null pointer is replaced.
  o.Comparator = BuiltinComparator("reverse");
  ColumnFamilyOptions f = o.withDefaults();
  EXPECT_EQ(f.WriteBufferSize, 64 << 20);
  EXPECT_EQ(f.LevelSizeRatio, 3);
  EXPECT_EQ(f.BloomFPR, 0.01);
  EXPECT_EQ(f.SkipListProbability, 0.5);
  EXPECT_EQ(f.TombstoneCompactionThreshold, 0.5);
  // isnan is needed because NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(f.BlobGCStaleness));
  EXPECT_EQ(f.SyncInterval, 128ms);
  EXPECT_EQ(f.WALWriteBufferSize, -9);
  EXPECT_EQ(f.FifoTTL, -1s);
  EXPECT_EQ(f.Comparator->Name(), "reverse");
}

TEST(ColumnFamilyOptions, CompressionQueries) {
  ColumnFamilyOptions o = DefaultColumnFamilyOptions();
  struct Case {
    int64_t level;
    Compression want;
  };
  // The default list has two entries. Level -1 is clamped up to entry 0, and levels 2 and 7 down
  // to entry 1, whose code 2 comes back as LZ4.
  for (const Case& c : {Case{-1, CompressionNone}, Case{0, CompressionNone}, Case{1, CompressionLZ4},
                        Case{2, CompressionLZ4}, Case{7, CompressionLZ4}}) {
    EXPECT_EQ(o.compressionForLevel(c.level), c.want) << c.level;
  }
  EXPECT_EQ(o.deepestCompression(), CompressionLZ4);

  o.CompressionPerLevel.clear();
  // Code 4 is the other alias of LZ4. With the list empty, the single codec answers for each level
  // and for deepestCompression.
  o.Compression = Compression{4};
  for (int64_t level : {0, 1, 2, 9}) EXPECT_EQ(o.compressionForLevel(level), CompressionLZ4);
  EXPECT_EQ(o.deepestCompression(), CompressionLZ4);

  o.CompressionPerLevel = {CompressionSnappy, CompressionZstd, CompressionDeflate};
  EXPECT_EQ(o.compressionForLevel(1), CompressionZstd);
  // Level 100 is clamped to index 2, the same entry that deepestCompression returns.
  EXPECT_EQ(o.compressionForLevel(100), CompressionDeflate);
  EXPECT_EQ(o.deepestCompression(), CompressionDeflate);
  // 200 names no enumerator but fits the enum's uint8_t, and canonical must pass unknown codes
  // through untouched.
  EXPECT_EQ(canonical(Compression{200}), Compression{200});
}

TEST(ColumnFamilyOptions, PartitioningQueries) {
  ColumnFamilyOptions o;
  EXPECT_FALSE(o.usesPartitioning());
  EXPECT_FALSE(o.forcesManifestV3());
  EXPECT_EQ(o.partitionSchemeName(), "");

  // Tier rules alone raise the manifest version without counting as partitioning, which keeps the
  // two queries distinct.
  o.TierRules = {{"", "cold", 1h}};
  EXPECT_FALSE(o.usesPartitioning());
  EXPECT_TRUE(o.forcesManifestV3());
  o.TierRules.clear();

  o.PartitionRules = {{"a", "x"}};
  EXPECT_TRUE(o.usesPartitioning());
  EXPECT_TRUE(o.forcesManifestV3());
  o.PartitionRules.clear();

  // No scheme object is bound here; the declared name alone must count as partitioning.
  o.PartitionSchemeName = "byDay";
  EXPECT_TRUE(o.usesPartitioning());
  EXPECT_EQ(o.partitionSchemeName(), "byDay");

  // Now the bound scheme and the declared "byDay" differ, and the bound name wins. The query
  // methods do not check for the conflict; validate does.
  o.PartitionScheme = std::make_shared<NamedScheme>("byTenant");
  EXPECT_TRUE(o.usesPartitioning());
  EXPECT_EQ(o.partitionSchemeName(), "byTenant");

  // The declared name has to be cleared first, since it would make usesPartitioning true by
  // itself. A bound scheme with an empty name then counts as none.
  o.PartitionSchemeName.clear();
  o.PartitionScheme = std::make_shared<NamedScheme>("");
  EXPECT_FALSE(o.usesPartitioning());
}

}  // namespace
}  // namespace orbelkv
