/*
 * Converts a column family's options to the JSON object that is persisted, and back. Encoding
 * writes the members in a fixed order and leaves some out when they are zero or empty. Decoding
 * starts from default-constructed options, lets each member overwrite its own field, then resolves
 * the comparator from its name and finishes with withDefaults. The key strings and the value kinds
 * (integer, float, bytes, string) appear once on each side and have to be changed together, or a
 * stored configuration no longer reads back as it was written.
 */
#include "orbelkv/config.h"

#include "base/format.h"
#include "base/json.h"
#include "orbelkv/errors.h"

namespace orbelkv {

namespace json = base::json;

namespace {

// Views the vector's storage without copying, so the result is valid only while codes is alive and
// unchanged. The assertion secures one byte per code, which decodeMember also relies on when it
// turns the bytes back into codes.
std::string_view bytesOf(const std::vector<Compression>& codes) {
  static_assert(sizeof(Compression) == 1);
  return {reinterpret_cast<const char*>(codes.data()), codes.size()};
}

}  // namespace

// Members written without a condition are present even at zero. Those under an if are absent at
// zero or empty, and on reading they keep the value of a default-constructed ColumnFamilyOptions,
// so a field may be skipped only where that default means the same as the skipped value.
std::string marshalCFConfig(const ColumnFamilyOptions& o) {
  std::string out;
  // Only spares reallocations; longer output, for instance with many rules, still grows the
  // string.
  out.reserve(640);
  json::Encoder e(&out);
  e.BeginObject();
  e.Key("write_buffer_size");
  e.Int(o.WriteBufferSize);
  // With 0 the key is missing altogether; with 65536 the object holds "target_file_size" with the
  // value 65536.
  if (o.TargetFileSize != 0) {
    e.Key("target_file_size");
    e.Int(o.TargetFileSize);
  }
  if (o.L1BaseBytes != 0) {
    e.Key("l1_base_bytes");
    e.Int(o.L1BaseBytes);
  }
  e.Key("level_size_ratio");
  e.Int(o.LevelSizeRatio);
  e.Key("min_levels");
  e.Int(o.MinLevels);
  e.Key("klog_value_threshold");
  e.Int(o.KlogValueThreshold);
  e.Key("compression");
  e.Uint(o.Compression);
  if (!o.CompressionPerLevel.empty()) {
    e.Key("compression_per_level");
    // One byte per level in level order, so three levels make a three-byte string rather than a
    // JSON array of numbers.
    e.Bytes(bytesOf(o.CompressionPerLevel));
  }
  if (!o.CompressionRules.empty()) {
    e.Key("compression_rules");
    e.BeginArray();
    for (const CompressionRule& r : o.CompressionRules) {
      e.BeginObject();
      e.Key("prefix");
      // Rule prefixes go through Bytes, while names and tiers go through String. The decoder pairs
      // them with DecodeBytes and DecodeString, so neither side can switch alone.
      e.Bytes(r.Prefix);
      e.Key("compression");
      e.Uint(r.Compression);
      e.EndObject();
    }
    e.EndArray();
  }
  e.Key("enable_bloom_filter");
  e.Bool(o.EnableBloomFilter);
  e.Key("bloom_fpr");
  e.Float(o.BloomFPR);
  e.Key("enable_block_index");
  e.Bool(o.EnableBlockIndex);
  e.Key("index_sample_ratio");
  e.Int(o.IndexSampleRatio);
  e.Key("block_index_prefix_len");
  e.Int(o.BlockIndexPrefixLen);
  e.Key("sync");
  e.Uint(o.Sync);
  e.Key("sync_interval_ns");
  // The raw tick count is written without conversion, and decodeDuration builds the duration from
  // the same count. The _ns key is therefore true only as long as base::Duration counts
  // nanoseconds.
  e.Int(o.SyncInterval.count());
  e.Key("comparator");
  // A missing comparator is stored as an empty name, which unmarshalCFConfig reads as the memcmp
  // order. Any other comparator is stored by name, even one that cannot be found again on reading.
  e.String(o.Comparator ? o.Comparator->Name() : std::string());
  e.Key("skip_list_max_level");
  e.Int(o.SkipListMaxLevel);
  e.Key("skip_list_probability");
  e.Float(o.SkipListProbability);
  e.Key("default_isolation");
  e.Uint(o.DefaultIsolation);
  e.Key("l1_file_count_trigger");
  e.Int(o.L1FileCountTrigger);
  e.Key("l0_stall_threshold");
  e.Int(o.L0StallThreshold);
  e.Key("use_btree");
  e.Bool(o.UseBTree);
  if (o.CompactionStyle != 0) {
    e.Key("compaction_style");
    e.Uint(o.CompactionStyle);
  }
  if (o.BlobGCStaleness != 0) {
    e.Key("blob_gc_staleness");
    e.Float(o.BlobGCStaleness);
  }
  if (o.WALWriteBufferSize != 0) {
    e.Key("wal_write_buffer_size");
    e.Int(o.WALWriteBufferSize);
  }
  if (o.FifoMaxBytes != 0) {
    e.Key("fifo_max_bytes");
    e.Uint(o.FifoMaxBytes);
  }
  if (o.FifoTTL.count() != 0) {
    e.Key("fifo_ttl_ns");
    e.Int(o.FifoTTL.count());
  }
  if (o.BlockSize != 0) {
    e.Key("block_size");
    e.Int(o.BlockSize);
  }
  if (o.TombstoneCompactionThreshold != 0) {
    e.Key("tombstone_compaction_threshold");
    e.Float(o.TombstoneCompactionThreshold);
  }
  if (o.SoftPendingCompactionBytes != 0) {
    e.Key("soft_pending_compaction_bytes");
    e.Int(o.SoftPendingCompactionBytes);
  }
  if (o.HardPendingCompactionBytes != 0) {
    e.Key("hard_pending_compaction_bytes");
    e.Int(o.HardPendingCompactionBytes);
  }
  if (!o.PartitionRules.empty()) {
    e.Key("partition_rules");
    e.BeginArray();
    for (const PartitionRule& r : o.PartitionRules) {
      e.BeginObject();
      e.Key("prefix");
      e.Bytes(r.Prefix);
      e.Key("name");
      e.String(r.Name);
      e.EndObject();
    }
    e.EndArray();
  }
  // Only the scheme's name is stored; decodeMember puts it into PartitionSchemeName and restores
  // no scheme object.
  if (std::string scheme = o.partitionSchemeName(); !scheme.empty()) {
    e.Key("partition_scheme");
    e.String(scheme);
  }
  if (!o.TierRules.empty()) {
    e.Key("tier_rules");
    e.BeginArray();
    for (const TierRule& r : o.TierRules) {
      e.BeginObject();
      e.Key("prefix");
      e.Bytes(r.Prefix);
      e.Key("tier");
      e.String(r.Tier);
      // A rule without min_age_ns reads back with the MinAge of a fresh TierRule.
      if (r.MinAge.count() != 0) {
        e.Key("min_age_ns");
        e.Int(r.MinAge.count());
      }
      e.EndObject();
    }
    e.EndArray();
  }
  e.EndObject();
  // The encoder's error is examined once, after the last member. The function returns a bare
  // string and so has no way to report a failure to its caller; it panics instead of handing out a
  // broken configuration.
  if (e.Err()) {
    base::Panic("orbelkv: column family config not serializable: " + e.Err().Message());
  }
  return out;
}

namespace {

base::Error decodeU8(const json::Value& v, std::string_view field, uint8_t* out) {
  // Seeding x from *out means that a decode which succeeds without storing anything writes the old
  // value back, not a zero. The width of 8 passed along is what makes the narrowing below
  // lossless. On an error *out is left untouched.
  uint64_t x = *out;
  RETURN_IF_ERROR(json::DecodeUint(v, 8, field, &x));
  *out = static_cast<uint8_t>(x);
  return {};
}

template <typename E>
base::Error decodeEnum(const json::Value& v, std::string_view field, E* out) {
  // Enums are stored as plain integers, so the value takes a detour through uint8_t and reuses the
  // 8-bit range check of decodeU8. As there, the current value is the seed and a failure changes
  // nothing.
  uint8_t x = static_cast<uint8_t>(*out);
  RETURN_IF_ERROR(decodeU8(v, field, &x));
  *out = static_cast<E>(x);
  return {};
}

base::Error decodeDuration(const json::Value& v, std::string_view field, base::Duration* out) {
  // Takes the same 64-bit count that marshalCFConfig writes; as in decodeU8, the old duration is
  // the seed and survives an error.
  int64_t ns = out->count();
  RETURN_IF_ERROR(json::DecodeInt(v, 64, field, &ns));
  *out = base::Duration(ns);
  return {};
}

// A list of rule objects: null clears it; each element is an object (or
// null, a zero rule) whose members decode through member.
template <typename Rule, typename Member>
base::Error decodeRules(const json::Value& v, std::string_view field, std::string_view type,
                        std::vector<Rule>* out, Member member) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  // The type name serves only the error text: a number in place of the compression rules is
  // reported against "[]persistedCompressionRule".
  if (v.kind() != json::Value::Kind::kArray) return json::TypeError(v, field, "[]" + std::string(type));
  // Rules are collected in a local vector and moved to *out after the last element, so an error
  // midway leaves the previous list whole, and a repeated key replaces the list instead of
  // appending to it.
  std::vector<Rule> rules(v.elements().size());
  for (size_t i = 0; i < rules.size(); ++i) {
    const json::Value& el = v.elements()[i];
    // A null element still takes its place: [null, {...}] gives two rules, the first with the
    // defaults of its type.
    if (el.IsNull()) continue;
    if (el.kind() != json::Value::Kind::kObject) return json::TypeError(el, field, type);
    // Members a rule object lacks keep the defaults of Rule; the first member that fails ends the
    // whole list.
    for (const json::Member& m : el.members()) RETURN_IF_ERROR(member(m, &rules[i]));
  }
  *out = std::move(rules);
  return {};
}

base::Error decodeBytesField(const json::Value& v, std::string_view field, std::string* out) {
  return json::DecodeBytes(v, field, out);
}

// Decodes one member of the top-level object into o (or comparator).
base::Error decodeMember(const json::Member& m, ColumnFamilyOptions* o, std::string* comparator) {
  const std::string& k = m.key;
  const json::Value& v = m.value;
  // Every key test, here and in the rule lambdas, goes through json::FieldMatches, so that one
  // function decides which spellings count as the same key. Each branch returns, so a member sets
  // at most one field, and an option without a branch here would be dropped silently on reading.
  auto is = [&](std::string_view field) { return json::FieldMatches(k, field); };
  if (is("write_buffer_size")) return json::DecodeInt(v, 64, "write_buffer_size", &o->WriteBufferSize);
  if (is("target_file_size")) return json::DecodeInt(v, 64, "target_file_size", &o->TargetFileSize);
  if (is("l1_base_bytes")) return json::DecodeInt(v, 64, "l1_base_bytes", &o->L1BaseBytes);
  if (is("level_size_ratio")) return json::DecodeInt(v, 64, "level_size_ratio", &o->LevelSizeRatio);
  if (is("min_levels")) return json::DecodeInt(v, 64, "min_levels", &o->MinLevels);
  if (is("klog_value_threshold")) {
    return json::DecodeInt(v, 64, "klog_value_threshold", &o->KlogValueThreshold);
  }
  if (is("compression")) return decodeEnum(v, "compression", &o->Compression);
  if (is("compression_per_level")) {
    std::string codes;
    RETURN_IF_ERROR(json::DecodeBytes(v, "compression_per_level", &codes));
    // Replaces the list with one code per decoded byte: three bytes give three levels. assign
    // copies the codes, which matters because the buffer is local to this block.
    o->CompressionPerLevel.assign(reinterpret_cast<const Compression*>(codes.data()),
                                  reinterpret_cast<const Compression*>(codes.data() + codes.size()));
    return {};
  }
  if (is("compression_rules")) {
    // The callback handles one member of one rule and captures nothing; it writes only through r.
    // The dotted field names tell an error inside a rule apart from one in the top-level member of
    // the same name, such as "compression".
    return decodeRules(v, "compression_rules", "persistedCompressionRule", &o->CompressionRules,
                       [](const json::Member& f, CompressionRule* r) -> base::Error {
                         if (json::FieldMatches(f.key, "prefix")) {
                           return decodeBytesField(f.value, "compression_rules.prefix", &r->Prefix);
                         }
                         if (json::FieldMatches(f.key, "compression")) {
                           return decodeEnum(f.value, "compression_rules.compression",
                                             &r->Compression);
                         }
                         // Members the rule does not know are skipped, as at the top level.
                         return {};
                       });
  }
  if (is("enable_bloom_filter")) {
    return json::DecodeBool(v, "enable_bloom_filter", &o->EnableBloomFilter);
  }
  if (is("bloom_fpr")) return json::DecodeFloat(v, "bloom_fpr", &o->BloomFPR);
  if (is("enable_block_index")) return json::DecodeBool(v, "enable_block_index", &o->EnableBlockIndex);
  if (is("index_sample_ratio")) {
    return json::DecodeInt(v, 64, "index_sample_ratio", &o->IndexSampleRatio);
  }
  if (is("block_index_prefix_len")) {
    return json::DecodeInt(v, 64, "block_index_prefix_len", &o->BlockIndexPrefixLen);
  }
  if (is("sync")) return decodeEnum(v, "sync", &o->Sync);
  if (is("sync_interval_ns")) return decodeDuration(v, "sync_interval_ns", &o->SyncInterval);
  // Stores just the name. unmarshalCFConfig looks it up once all members are read, which keeps the
  // failure for an unknown name in one place.
  if (is("comparator")) return json::DecodeString(v, "comparator", comparator);
  if (is("skip_list_max_level")) {
    return json::DecodeInt(v, 64, "skip_list_max_level", &o->SkipListMaxLevel);
  }
  if (is("skip_list_probability")) {
    return json::DecodeFloat(v, "skip_list_probability", &o->SkipListProbability);
  }
  if (is("default_isolation")) return decodeEnum(v, "default_isolation", &o->DefaultIsolation);
  if (is("l1_file_count_trigger")) {
    return json::DecodeInt(v, 64, "l1_file_count_trigger", &o->L1FileCountTrigger);
  }
  if (is("l0_stall_threshold")) {
    return json::DecodeInt(v, 64, "l0_stall_threshold", &o->L0StallThreshold);
  }
  if (is("use_btree")) return json::DecodeBool(v, "use_btree", &o->UseBTree);
  if (is("compaction_style")) return decodeEnum(v, "compaction_style", &o->CompactionStyle);
  if (is("blob_gc_staleness")) return json::DecodeFloat(v, "blob_gc_staleness", &o->BlobGCStaleness);
  if (is("wal_write_buffer_size")) {
    return json::DecodeInt(v, 64, "wal_write_buffer_size", &o->WALWriteBufferSize);
  }
  // Unsigned, matching the Uint that marshalCFConfig writes; the other byte sizes are signed.
  if (is("fifo_max_bytes")) return json::DecodeUint(v, 64, "fifo_max_bytes", &o->FifoMaxBytes);
  if (is("fifo_ttl_ns")) return decodeDuration(v, "fifo_ttl_ns", &o->FifoTTL);
  if (is("block_size")) return json::DecodeInt(v, 64, "block_size", &o->BlockSize);
  if (is("tombstone_compaction_threshold")) {
    return json::DecodeFloat(v, "tombstone_compaction_threshold", &o->TombstoneCompactionThreshold);
  }
  if (is("soft_pending_compaction_bytes")) {
    return json::DecodeInt(v, 64, "soft_pending_compaction_bytes", &o->SoftPendingCompactionBytes);
  }
  if (is("hard_pending_compaction_bytes")) {
    return json::DecodeInt(v, 64, "hard_pending_compaction_bytes", &o->HardPendingCompactionBytes);
  }
  if (is("partition_rules")) {
    return decodeRules(v, "partition_rules", "persistedPartitionRule", &o->PartitionRules,
                       [](const json::Member& f, PartitionRule* r) -> base::Error {
                         if (json::FieldMatches(f.key, "prefix")) {
                           return decodeBytesField(f.value, "partition_rules.prefix", &r->Prefix);
                         }
                         if (json::FieldMatches(f.key, "name")) {
                           return json::DecodeString(f.value, "partition_rules.name", &r->Name);
                         }
                         return {};
                       });
  }
  if (is("partition_scheme")) {
    return json::DecodeString(v, "partition_scheme", &o->PartitionSchemeName);
  }
  if (is("tier_rules")) {
    return decodeRules(v, "tier_rules", "persistedTierRule", &o->TierRules,
                       [](const json::Member& f, TierRule* r) -> base::Error {
                         if (json::FieldMatches(f.key, "prefix")) {
                           return decodeBytesField(f.value, "tier_rules.prefix", &r->Prefix);
                         }
                         if (json::FieldMatches(f.key, "tier")) {
                           return json::DecodeString(f.value, "tier_rules.tier", &r->Tier);
                         }
                         if (json::FieldMatches(f.key, "min_age_ns")) {
                           return decodeDuration(f.value, "tier_rules.min_age_ns", &r->MinAge);
                         }
                         return {};
                       });
  }
  return {};  // unknown keys are ignored
}

}  // namespace

// Members are applied in document order, and the first failure discards the partly filled options,
// so a caller gets either a complete configuration or an error. A root of null is accepted like an
// empty object and yields the defaults with the memcmp order; any other root that is not an object
// is an error.
base::Result<ColumnFamilyOptions> unmarshalCFConfig(std::string_view data) {
  ASSIGN_OR_RETURN(json::Value root, json::Parse(data));
  ColumnFamilyOptions o;
  std::string comparator;
  if (root.kind() == json::Value::Kind::kObject) {
    for (const json::Member& m : root.members()) {
      RETURN_IF_ERROR(decodeMember(m, &o, &comparator));
    }
  } else if (!root.IsNull()) {
    return base::Err(base::Errorf("json: cannot unmarshal %s into the column family config object",
                                  root.KindName()));
  }
  // Covers both an absent comparator member and the empty name written for options without a
  // comparator.
  if (comparator.empty()) {
    o.Comparator = MemcmpComparator();
  } else {
    o.Comparator = BuiltinComparator(comparator);
    // The lookup returns null for a name that is not built in. Falling back to memcmp would search
    // existing tables in an order they were not sorted by, so opening has to fail.
    if (!o.Comparator) {
      return base::Err(base::Errorf(
          "%w: unknown comparator %q: only the built-in comparators (memcmp, lexicographic, "
          "reverse, uint64, int64, case_insensitive) can be reopened, and tables ordered by "
          "another comparator must not be read in a different order",
          ErrInvalidArguments, comparator));
    }
  }
  // Comes last so that it works on the decoded values, with the comparator already set.
  return o.withDefaults();
}

}  // namespace orbelkv
