/*
 * Pins the persisted form of column family options from both sides. Golden strings fix the exact
 * bytes written for default, fully populated and zero options, so a change of key order, omission
 * or number text shows up as a failure. Other tests send options through both directions, feed in
 * lenient and malformed input, and check the exact error messages. A field-by-field comparison
 * helper is shared by the round-trip and default tests, and the last test covers the encoder
 * failure that ends the process.
 */
#include "orbelkv/internal/config.h"

#include <gtest/gtest.h>

#include "orbelkv/errors.h"

namespace orbelkv {
namespace {

using namespace std::chrono_literals;

// A scheme that matters only for its name. The boundary and partition answers are placeholders,
// since encoding asks for nothing but the scheme's name.
class NamedScheme final : public PartitionFn {
 public:
  explicit NamedScheme(std::string name) : name_(std::move(name)) {}
  int64_t BoundaryLen(std::string_view) const override { return 0; }
  std::string Name(std::string_view) const override { return ""; }
  std::string SchemeName() const override { return name_; }

 private:
  std::string name_;
};

// Every persisted field, compared one by one so a failure names it.
void ExpectSamePersisted(const ColumnFamilyOptions& a, const ColumnFamilyOptions& b) {
  // A field added to the persisted table needs a line here too, or the round-trip test will not
  // notice when it is lost.
  EXPECT_EQ(a.WriteBufferSize, b.WriteBufferSize);
  EXPECT_EQ(a.TargetFileSize, b.TargetFileSize);
  EXPECT_EQ(a.L1BaseBytes, b.L1BaseBytes);
  EXPECT_EQ(a.LevelSizeRatio, b.LevelSizeRatio);
  EXPECT_EQ(a.MinLevels, b.MinLevels);
  EXPECT_EQ(a.KlogValueThreshold, b.KlogValueThreshold);
  EXPECT_EQ(a.BlockSize, b.BlockSize);
  EXPECT_EQ(a.Compression, b.Compression);
  EXPECT_EQ(a.CompressionPerLevel, b.CompressionPerLevel);
  EXPECT_EQ(a.WALWriteBufferSize, b.WALWriteBufferSize);
  EXPECT_EQ(a.BlobGCStaleness, b.BlobGCStaleness);
  EXPECT_EQ(a.PartitionRules, b.PartitionRules);
  // Compared through the accessor because one side may hold a scheme object and the other, once
  // decoded, just its name.
  EXPECT_EQ(a.partitionSchemeName(), b.partitionSchemeName());
  EXPECT_EQ(a.TierRules, b.TierRules);
  EXPECT_EQ(a.CompressionRules, b.CompressionRules);
  EXPECT_EQ(a.EnableBloomFilter, b.EnableBloomFilter);
  // Exact equality is intended: the number text has to carry enough digits to restore the same
  // double.
  EXPECT_EQ(a.BloomFPR, b.BloomFPR);
  EXPECT_EQ(a.EnableBlockIndex, b.EnableBlockIndex);
  EXPECT_EQ(a.IndexSampleRatio, b.IndexSampleRatio);
  EXPECT_EQ(a.BlockIndexPrefixLen, b.BlockIndexPrefixLen);
  EXPECT_EQ(a.Sync, b.Sync);
  EXPECT_EQ(a.SyncInterval, b.SyncInterval);
  // Compares pointers, which works because looking up a built-in name gives the same comparator
  // object each time.
  EXPECT_EQ(a.Comparator, b.Comparator);
  EXPECT_EQ(a.SkipListMaxLevel, b.SkipListMaxLevel);
  EXPECT_EQ(a.SkipListProbability, b.SkipListProbability);
  EXPECT_EQ(a.DefaultIsolation, b.DefaultIsolation);
  EXPECT_EQ(a.L1FileCountTrigger, b.L1FileCountTrigger);
  EXPECT_EQ(a.L0StallThreshold, b.L0StallThreshold);
  EXPECT_EQ(a.SoftPendingCompactionBytes, b.SoftPendingCompactionBytes);
  EXPECT_EQ(a.HardPendingCompactionBytes, b.HardPendingCompactionBytes);
  EXPECT_EQ(a.TombstoneCompactionThreshold, b.TombstoneCompactionThreshold);
  EXPECT_EQ(a.CompactionStyle, b.CompactionStyle);
  EXPECT_EQ(a.FifoMaxBytes, b.FifoMaxBytes);
  EXPECT_EQ(a.FifoTTL, b.FifoTTL);
  EXPECT_EQ(a.UseBTree, b.UseBTree);
}

// Guards the bytes of an ordinary family. Keys with zero values, such as wal_write_buffer_size and
// fifo_ttl_ns, must be absent, and the sync interval of 128 ms appears as 128000000 nanoseconds.
// If this fails after an edit, the manifest format has changed, so the expected text should not
// simply be updated to match.
TEST(CFConfig, DefaultGoldenBytes) {
  const std::string got = marshalCFConfig(DefaultColumnFamilyOptions().withDefaults());
  EXPECT_EQ(got,
            R"({"write_buffer_size":67108864,"target_file_size":16777216,)"
            R"("l1_base_bytes":268435456,"level_size_ratio":10,"min_levels":1,)"
            R"("klog_value_threshold":512,"compression":0,"compression_per_level":"AAI=",)"
            R"("enable_bloom_filter":true,"bloom_fpr":0.01,"enable_block_index":true,)"
            R"("index_sample_ratio":1,"block_index_prefix_len":16,"sync":0,)"
            R"("sync_interval_ns":128000000,"comparator":"memcmp","skip_list_max_level":12,)"
            R"("skip_list_probability":0.25,"default_isolation":3,"l1_file_count_trigger":4,)"
            R"("l0_stall_threshold":10,"use_btree":false,"blob_gc_staleness":0.5,)"
            R"("block_size":4096,"tombstone_compaction_threshold":0.5})");
}

// Gives the optional fields that are zero by default a value, so that each optional key appears
// and its place among the others is fixed.
TEST(CFConfig, EveryOptionalKeyInOrder) {
  ColumnFamilyOptions o = DefaultColumnFamilyOptions();
  // The bytes of "<&>" encode to "PCY+", which shows that the standard Base64 alphabet is used and
  // that the plus sign is not escaped. The empty prefix is still written, as an empty string.
  o.CompressionRules = {{"<&>", CompressionZstd}, {"", CompressionSnappy}};
  o.CompactionStyle = CompactionFIFO;
  o.WALWriteBufferSize = 4096;
  // The largest uint64 value; it would come out wrong if it went through a signed integer or a
  // double.
  o.FifoMaxBytes = 18446744073709551615ull;
  // Durations are written in nanoseconds, so 90 s becomes 90000000000.
  o.FifoTTL = 90s;
  o.SoftPendingCompactionBytes = 100;
  o.HardPendingCompactionBytes = 200;
  o.PartitionRules = {{std::string("t\x00", 2), "tenant<1>"}};
  o.PartitionScheme = std::make_shared<NamedScheme>("byDay");
  // The first rule's zero age drops min_age_ns from its object; the second writes 1500 ms as
  // 1500000000.
  o.TierRules = {{"old", "cold", 0ns}, {"x", "ssd", 1500ms}};
  // Small enough to need an exponent, which is written as 1e-7 without a padding zero.
  o.BloomFPR = 1e-7;
  o.Comparator = BuiltinComparator("case_insensitive");
  // withDefaults is not called first here; encoding writes the options just as they stand.
  EXPECT_EQ(marshalCFConfig(o),
            R"({"write_buffer_size":67108864,"target_file_size":16777216,)"
            R"("l1_base_bytes":268435456,"level_size_ratio":10,"min_levels":1,)"
            R"("klog_value_threshold":512,"compression":0,"compression_per_level":"AAI=",)"
            R"("compression_rules":[{"prefix":"PCY+","compression":3},{"prefix":"","compression":1}],)"
            R"("enable_bloom_filter":true,"bloom_fpr":1e-7,"enable_block_index":true,)"
            R"("index_sample_ratio":1,"block_index_prefix_len":16,"sync":0,)"
            R"("sync_interval_ns":128000000,"comparator":"case_insensitive","skip_list_max_level":12,)"
            R"("skip_list_probability":0.25,"default_isolation":3,"l1_file_count_trigger":4,)"
            R"("l0_stall_threshold":10,"use_btree":false,"compaction_style":1,)"
            R"("blob_gc_staleness":0.5,"wal_write_buffer_size":4096,)"
            R"("fifo_max_bytes":18446744073709551615,"fifo_ttl_ns":90000000000,)"
            R"("block_size":4096,"tombstone_compaction_threshold":0.5,)"
            R"("soft_pending_compaction_bytes":100,"hard_pending_compaction_bytes":200,)"
            R"("partition_rules":[{"prefix":"dAA=","name":"tenant\u003c1\u003e"}],)"
            R"("partition_scheme":"byDay",)"
            R"("tier_rules":[{"prefix":"b2xk","tier":"cold"},{"prefix":"eA==","tier":"ssd","min_age_ns":1500000000}]})");
}

// Shows which keys are written regardless of value. The comparator is unset in these options,
// hence the empty name.
TEST(CFConfig, ZeroOptionsKeepOnlyAlwaysKeys) {
  EXPECT_EQ(marshalCFConfig(ColumnFamilyOptions()),
            R"({"write_buffer_size":0,"level_size_ratio":0,"min_levels":0,)"
            R"("klog_value_threshold":0,"compression":0,"enable_bloom_filter":false,)"
            R"("bloom_fpr":0,"enable_block_index":false,"index_sample_ratio":0,)"
            R"("block_index_prefix_len":0,"sync":0,"sync_interval_ns":0,"comparator":"",)"
            R"("skip_list_max_level":0,"skip_list_probability":0,"default_isolation":0,)"
            R"("l1_file_count_trigger":0,"l0_stall_threshold":0,"use_btree":false})");
}

// Uses values unlike the defaults, so that a field dropped on the way would come back as its
// default and fail the comparison.
TEST(CFConfig, RoundTrip) {
  ColumnFamilyOptions o = DefaultColumnFamilyOptions();
  o.CompressionRules = {{"v/", CompressionZstd}};
  o.WALWriteBufferSize = 1 << 20;
  o.FifoMaxBytes = 1 << 30;
  o.FifoTTL = 1h;
  // The right-hand side is the sync mode constant; the next line sets the interval field of the
  // same name.
  o.Sync = SyncInterval;
  o.SyncInterval = 5ms;
  o.UseBTree = true;
  // One prefix extends the other, and the lists are compared in order, so rules that came back
  // reordered would fail.
  o.PartitionRules = {{"a", "x"}, {"ab", "y"}};
  o.PartitionScheme = std::make_shared<NamedScheme>("byDay");
  o.TierRules = {{"", "cold", 24h}};
  o.SoftPendingCompactionBytes = 1;
  o.HardPendingCompactionBytes = 2;
  // The double nearest to 0.1 + 0.2 as computed; it needs all 17 digits, so shorter number text
  // would restore a different value.
  o.BlobGCStaleness = 0.30000000000000004;
  o.Comparator = BuiltinComparator("int64");
  // Loading applies the defaults, so they have to be in place before encoding too, or fields left
  // at zero would differ afterwards.
  o = o.withDefaults();

  auto back = unmarshalCFConfig(marshalCFConfig(o));
  // Stops here on failure, because the lines below dereference the result.
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ExpectSamePersisted(*back, o);
  // The scheme comes back as its name only, the comparator as the built-in.
  EXPECT_EQ(back->PartitionScheme, nullptr);
  EXPECT_EQ(back->PartitionSchemeName, "byDay");
  EXPECT_EQ(back->Comparator, BuiltinComparator("int64"));
  // And encodes to the same bytes again.
  EXPECT_EQ(marshalCFConfig(*back), marshalCFConfig(o));
}

// Records what loading accepts without complaint, since older or newer manifests may rely on it.
TEST(CFConfig, DecodeDefaultsAndLeniency) {
  // {} and null are the defaults of zero options.
  for (const char* text : {"{}", " null "}) {
    // The null text is surrounded by spaces, so whitespace outside the value is covered as well.
    auto got = unmarshalCFConfig(text);
    ASSERT_TRUE(got.has_value()) << text;
    ExpectSamePersisted(*got, ColumnFamilyOptions().withDefaults());
    // Booleans have no unset state, so a missing key stays false, although
    // DefaultColumnFamilyOptions turns the filter on.
    EXPECT_FALSE(got->EnableBloomFilter);
    EXPECT_TRUE(got->CompressionPerLevel.empty());
    EXPECT_EQ(got->Comparator->Name(), "memcmp");
  }
  // Unknown keys are ignored, names match case-insensitively, the last
  // duplicate wins, null leaves a field alone, no range is refused.
  auto got = unmarshalCFConfig(
      R"({"future_key":{"x":[1,2]},"SYNC":1,"Write_Buffer_Size":5,"write_buffer_size":6,)"
      R"("compaction_style":7,"fifo_ttl_ns":-5,"bloom_fpr":null,)"
      R"("compression_per_level":[1,6],"comparator":"reverse",)"
      R"("tier_rules":[null,{"PREFIX":"YQ==","tier":"cold","min_age_ns":3,"extra":true}]})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The key was spelled "SYNC" in the input, and its number 1 is the full sync mode.
  EXPECT_EQ(got->Sync, SyncFull);
  // Both spellings match the same field, so the later 6 replaces the 5.
  EXPECT_EQ(got->WriteBufferSize, 6);
  // Any number that fits in 8 bits is stored; whether the style exists is not checked while
  // loading.
  EXPECT_EQ(got->CompactionStyle, CompactionStyle{7});
  // A negative duration is not treated as unset, so the defaults leave it alone.
  EXPECT_EQ(got->FifoTTL, -5ns);
  EXPECT_EQ(got->BloomFPR, 0.01);  // zero after null, then defaulted
  // The list was given as the JSON array [1,6] instead of Base64; the decoder takes both forms.
  EXPECT_EQ(got->CompressionPerLevel, (std::vector<Compression>{CompressionSnappy, CompressionLZ4}));
  EXPECT_EQ(got->Comparator, BuiltinComparator("reverse"));
  ASSERT_EQ(got->TierRules.size(), 2u);
  // The null element keeps its place in the list as a zero rule instead of being skipped.
  EXPECT_EQ(got->TierRules[0], TierRule{});
  // "YQ==" decodes to "a". Leniency holds inside a rule too: the upper-case key matches and the
  // unknown "extra" is ignored.
  EXPECT_EQ(got->TierRules[1], (TierRule{"a", "cold", 3ns}));
  // Every built-in name loads.
  for (const char* name : {"memcmp", "lexicographic", "reverse", "uint64", "int64", "case_insensitive"}) {
    auto c = unmarshalCFConfig(std::string(R"({"comparator":")") + name + "\"}");
    ASSERT_TRUE(c.has_value()) << name;
    // Checking the name also proves that no alias maps one built-in to another, for example
    // lexicographic to memcmp.
    EXPECT_EQ(c->Comparator->Name(), name);
  }
}

// Covers failures of the parser, the field readers and the comparator lookup, in that rough order.
TEST(CFConfig, DecodeErrors) {
  struct Case {
    const char* text;
    const char* msg;
  };
  // Offsets count from zero: in the third case the stray x is the twelfth character, so the
  // message says 11. The value 300 fails because enums are read as 8 bits, and 1e999 because it
  // exceeds the range of a double. Errors inside a rule carry the list's name before the key.
  const Case kCases[] = {
      {"", "json: unexpected end of JSON input"},
      {"{", "json: unexpected end of JSON input"},
      {R"({"sync":1} x)", "json: invalid character 'x' after top-level value at offset 11"},
      {"[]", "json: cannot unmarshal array into the column family config object"},
      {R"({"sync":300})", R"(json: cannot unmarshal number 300 into field "sync" of type uint8)"},
      {R"({"write_buffer_size":"5"})",
       R"(json: cannot unmarshal string into field "write_buffer_size" of type int64)"},
      {R"({"write_buffer_size":1.5})",
       R"(json: cannot unmarshal number 1.5 into field "write_buffer_size" of type int64)"},
      {R"({"fifo_max_bytes":-1})",
       R"(json: cannot unmarshal number -1 into field "fifo_max_bytes" of type uint64)"},
      {R"({"use_btree":1})", R"(json: cannot unmarshal number 1 into field "use_btree" of type bool)"},
      {R"({"bloom_fpr":1e999})",
       R"(json: cannot unmarshal number 1e999 into field "bloom_fpr" of type float64)"},
      {R"({"compression_per_level":"AA"})", "illegal base64 data at input byte 1"},
      {R"({"compression_rules":{}})",
       R"(json: cannot unmarshal object into field "compression_rules" of type []persistedCompressionRule)"},
      {R"({"partition_rules":[5]})",
       R"(json: cannot unmarshal number 5 into field "partition_rules" of type persistedPartitionRule)"},
      {R"({"tier_rules":[{"min_age_ns":"1s"}]})",
       R"(json: cannot unmarshal string into field "tier_rules.min_age_ns" of type int64)"},
      {R"({"comparator":"my_order"})",
       "orbelkv: invalid arguments: unknown comparator \"my_order\": only the built-in comparators "
       "(memcmp, lexicographic, reverse, uint64, int64, case_insensitive) can be reopened, and "
       "tables ordered by another comparator must not be read in a different order"},
  };
  for (const Case& c : kCases) {
    auto got = unmarshalCFConfig(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Compares the whole message, so rewording an error in the loader or the JSON library fails
    // here.
    EXPECT_EQ(got.error().Message(), c.msg) << c.text;
  }
  auto custom = unmarshalCFConfig(R"({"comparator":"my_order"})");
  // Checks the kind of error separately from its text, since callers are expected to test for the
  // kind.
  EXPECT_TRUE(base::Is(custom.error(), ErrInvalidArguments));
}

// The suffix DeathTest in the suite name makes GoogleTest run it before ordinary tests.
TEST(CFConfigDeathTest, NonFiniteFloatStopsTheProcess) {
  ColumnFamilyOptions o = DefaultColumnFamilyOptions();
  // Set directly and never validated, which is the only way such a value gets as far as the
  // encoder.
  o.BloomFPR = std::numeric_limits<double>::infinity();
  // The expected text is a regular expression, so the plus sign of +Inf has to be escaped.
  EXPECT_DEATH(marshalCFConfig(o),
               "orbelkv: column family config not serializable: json: unsupported value: \\+Inf");
}

}  // namespace
}  // namespace orbelkv
