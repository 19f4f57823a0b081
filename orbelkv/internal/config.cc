/*
 * Translates column family options to and from a JSON object by way of tables of field
 * descriptors. Encoding walks a table and lets each descriptor write its own member. Decoding
 * parses the text, hands each object member to the matching descriptor, and gathers the results in
 * a zero-initialised state. Only after the last member are the comparator looked up by name and
 * the defaults filled in. Lists of rules go through the same two walkers with a table of their
 * own, so writeValue and writeFields call each other, as do readValue and readMember.
 */
#include "orbelkv/internal/config.h"

#include <span>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "orbelkv/errors.h"

namespace orbelkv {

namespace json = base::json;

namespace {

// One persisted field of a struct S, read into D (S itself, or the top
// level's decoding state). Encoding writes the fields in table order,
// skipping an omitZero field whose value is zero; decoding hands each member
// to the first field whose key matches it and ignores unknown keys.
template <typename S, typename D = S>
struct field {
  // Only a view, so the characters must outlive the table; the tables below use string literals.
  std::string_view key;
  bool omitZero;
  // May be null when omitZero is false, because writeFields tests omitZero first and then never
  // calls it.
  bool (*zero)(const S&);
  // Writes the value alone; writeFields has already written the key.
  void (*write)(json::Encoder&, const S&);
  // name: the field's name in error messages ("parent.key" inside a rule).
  base::Error (*read)(const json::Value&, std::string_view name, D*);
};

// Names for the omitZero argument, so that a table row shows which keys may be absent.
constexpr bool kOmitZero = true;
constexpr bool kAlways = false;

// The top level while it is decoded: the comparator is resolved by name
// once every member has been read.
struct decoding {
  // Fields whose key is missing keep the value they have here, which withDefaults later sees as
  // unset.
  ColumnFamilyOptions o;
  std::string comparator;
};

// Lets one read function serve both destinations: for the top level this non-template overload
// wins and reaches into the options, while for a rule the template below returns the rule itself.
ColumnFamilyOptions& target(decoding* d) { return d->o; }
template <typename R>
R& target(R* r) {
  return *r;
}

// Splits a pointer-to-member type into the struct and the member's type. The primary template has
// no definition, so a table row given anything but a data member fails to compile.
template <typename>
struct memberOf;
template <typename S, typename T>
struct memberOf<T S::*> {
  using owner = S;
  using type = T;
};

// The field table of a rule type and its name in type errors.
template <typename R>
struct ruleTable;

// The same walk serves the top-level object and each rule; the caller writes the surrounding
// braces.
template <typename S, typename D>
void writeFields(json::Encoder& e, std::span<const field<S, D>> fields, const S& s) {
  for (const field<S, D>& f : fields) {
    if (f.omitZero && f.zero(s)) continue;
    e.Key(f.key);
    f.write(e, s);
  }
}

// Called once per member in the text, so a repeated key is read again over the earlier value and
// the last one wins. With parent "tier_rules" and key "min_age_ns", errors name the field
// "tier_rules.min_age_ns"; the joined string is a temporary that lives until read returns.
template <typename S, typename D>
base::Error readMember(std::span<const field<S, D>> fields, const json::Member& m, std::string_view parent, D* d) {
  for (const field<S, D>& f : fields) {
    if (!json::FieldMatches(m.key, f.key)) continue;
    if (parent.empty()) return f.read(m.value, f.key, d);
    return f.read(m.value, std::string(parent) + "." + std::string(f.key), d);
  }
  return {};  // unknown keys are ignored
}

// The view borrows the vector's storage and must not outlive it. The assertion keeps one code
// equal to one byte, without which the size and the persisted bytes would be wrong.
std::string_view bytesOf(const std::vector<Compression>& codes) {
  static_assert(sizeof(Compression) == 1);
  return {reinterpret_cast<const char*>(codes.data()), codes.size()};
}

// Decides whether an omitZero field is left out. Strings and lists count as zero when empty, and
// enums and numbers when equal to their value-initialised form.
template <typename T>
bool isZero(const T& v) {
  if constexpr (std::is_same_v<T, base::Duration>) {
    return v.count() == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};  // a NaN is not zero
  }
}

// Picks the JSON form from the member's exact C++ type. A type that matches no earlier branch is
// taken for a list of rules, so a member of an unlisted type such as a 32-bit integer does not
// compile until it gets a branch here and in readValue.
template <typename T>
void writeValue(json::Encoder& e, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    e.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    // Enums are stored as their numbers, so renumbering an enumerator changes the meaning of
    // stored configurations.
    e.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    e.Int(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    e.Uint(v);
  } else if constexpr (std::is_same_v<T, double>) {
    e.Float(v);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    e.Int(v.count());
  } else if constexpr (std::is_same_v<T, std::string>) {
    e.String(v);
  } else if constexpr (std::is_same_v<T, std::vector<Compression>>) {
    // One Base64 string for the whole list: the codes 0 and 2 become "AAI=".
    e.Bytes(bytesOf(v));
  } else {  // a list of rules
    using R = typename T::value_type;
    e.BeginArray();
    for (const R& r : v) {
      e.BeginObject();
      writeFields(e, ruleTable<R>::fields(), r);
      e.EndObject();
    }
    e.EndArray();
  }
}

// The mirror of writeValue; the two must agree on the form of each type. out holds the field's
// current value on entry, which a JSON null leaves in place for scalar fields.
template <typename T>
base::Error readValue(const json::Value& v, std::string_view name, T* out) {
  if constexpr (std::is_same_v<T, bool>) {
    return json::DecodeBool(v, name, out);
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(sizeof(T) == 1);
    // Starts from the current value, so that a null, which decodes without storing anything, does
    // not reset the field.
    uint64_t x = static_cast<uint64_t>(*out);
    // The width of 8 bits makes 300 an error; without it the cast below would quietly turn 300
    // into 44.
    RETURN_IF_ERROR(json::DecodeUint(v, 8, name, &x));
    *out = static_cast<T>(x);
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return json::DecodeInt(v, 64, name, out);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return json::DecodeUint(v, 64, name, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return json::DecodeFloat(v, name, out);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    // Seeded with the current count for the same reason as the enum above.
    int64_t ns = out->count();
    RETURN_IF_ERROR(json::DecodeInt(v, 64, name, &ns));
    *out = base::Duration(ns);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::DecodeString(v, name, out);
  } else if constexpr (std::is_same_v<T, std::vector<Compression>>) {
    // The bytes are decoded into a string first, then copied code by code, so a decoding error
    // leaves the old list untouched.
    std::string codes;
    RETURN_IF_ERROR(json::DecodeBytes(v, name, &codes));
    out->assign(reinterpret_cast<const Compression*>(codes.data()),
                reinterpret_cast<const Compression*>(codes.data() + codes.size()));
    return {};
  } else {
    // A list of rules: null clears it; each element is an object (or null,
    // a zero rule).
    using R = typename T::value_type;
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (v.kind() != json::Value::Kind::kArray) {
      // Gives, for example, "[]persistedTierRule" as the expected type in the message.
      return json::TypeError(v, name, "[]" + std::string(ruleTable<R>::type));
    }
    // Built aside and moved into place at the end, so an error in a later element leaves the field
    // as it was. The elements start as zero rules, which is what a null element keeps, and a
    // repeated key replaces the whole list instead of extending it.
    std::vector<R> rules(v.elements().size());
    for (size_t i = 0; i < rules.size(); ++i) {
      const json::Value& el = v.elements()[i];
      if (el.IsNull()) continue;
      if (el.kind() != json::Value::Kind::kObject) return json::TypeError(el, name, ruleTable<R>::type);
      for (const json::Member& m : el.members()) {
        // The list's name is passed as the parent without an index, so an error tells which field
        // is wrong but not in which element.
        RETURN_IF_ERROR(readMember(ruleTable<R>::fields(), m, name, &rules[i]));
      }
    }
    *out = std::move(rules);
    return {};
  }
}

// A field stored in member M, in the JSON form of its type.
template <auto M, typename D = typename memberOf<decltype(M)>::owner>
constexpr field<typename memberOf<decltype(M)>::owner, D> member(std::string_view key, bool omitZero) {
  using S = typename memberOf<decltype(M)>::owner;
  // The lambdas capture nothing, since M is a template argument, and so convert to the plain
  // function pointers that a constexpr table can hold.
  return {key, omitZero, [](const S& s) { return isZero(s.*M); },
          [](json::Encoder& e, const S& s) { writeValue(e, s.*M); },
          [](const json::Value& v, std::string_view name, D* d) { return readValue(v, name, &(target(d).*M)); }};
}

// A byte string stored in member M, written as Base64.
template <auto M>
constexpr field<typename memberOf<decltype(M)>::owner> bytes(std::string_view key) {
  using S = typename memberOf<decltype(M)>::owner;
  // Needed for prefixes, which are strings in memory but may hold arbitrary bytes; member would
  // write them as JSON text. The null zero test is allowed because the key is always written.
  return {key, kAlways, nullptr, [](json::Encoder& e, const S& s) { e.Bytes(s.*M); },
          [](const json::Value& v, std::string_view name, S* s) { return json::DecodeBytes(v, name, &(s->*M)); }};
}

// Shorthand for a top-level row, whose source is the options but whose destination is the decoding
// state.
template <auto M>
constexpr field<ColumnFamilyOptions, decoding> option(std::string_view key, bool omitZero) {
  return member<M, decoding>(key, omitZero);
}

template <>
struct ruleTable<CompressionRule> {
  // This text appears in type errors, where the tests compare it exactly; it is not the name of a
  // C++ type.
  static constexpr std::string_view type = "persistedCompressionRule";
  static std::span<const field<CompressionRule>> fields() {
    // Static storage keeps the table alive behind the span that is returned.
    static constexpr field<CompressionRule> kFields[] = {
        bytes<&CompressionRule::Prefix>("prefix"),
        member<&CompressionRule::Compression>("compression", kAlways),
    };
    return kFields;
  }
};

template <>
struct ruleTable<PartitionRule> {
  static constexpr std::string_view type = "persistedPartitionRule";
  static std::span<const field<PartitionRule>> fields() {
    static constexpr field<PartitionRule> kFields[] = {
        bytes<&PartitionRule::Prefix>("prefix"),
        member<&PartitionRule::Name>("name", kAlways),
    };
    return kFields;
  }
};

template <>
struct ruleTable<TierRule> {
  static constexpr std::string_view type = "persistedTierRule";
  // A zero minimum age leaves its key out, while prefix and tier appear in each rule even when
  // empty.
  static std::span<const field<TierRule>> fields() {
    static constexpr field<TierRule> kFields[] = {
        bytes<&TierRule::Prefix>("prefix"),
        member<&TierRule::Tier>("tier", kAlways),
        member<&TierRule::MinAge>("min_age_ns", kOmitZero),
    };
    return kFields;
  }
};

using cfField = field<ColumnFamilyOptions, decoding>;

// The persisted fields of a family, in the order they are written.
constexpr cfField kCFFields[] = {
    option<&ColumnFamilyOptions::WriteBufferSize>("write_buffer_size", kAlways),
    option<&ColumnFamilyOptions::TargetFileSize>("target_file_size", kOmitZero),
    option<&ColumnFamilyOptions::L1BaseBytes>("l1_base_bytes", kOmitZero),
    option<&ColumnFamilyOptions::LevelSizeRatio>("level_size_ratio", kAlways),
    option<&ColumnFamilyOptions::MinLevels>("min_levels", kAlways),
    option<&ColumnFamilyOptions::KlogValueThreshold>("klog_value_threshold", kAlways),
    option<&ColumnFamilyOptions::Compression>("compression", kAlways),
    option<&ColumnFamilyOptions::CompressionPerLevel>("compression_per_level", kOmitZero),
    option<&ColumnFamilyOptions::CompressionRules>("compression_rules", kOmitZero),
    option<&ColumnFamilyOptions::EnableBloomFilter>("enable_bloom_filter", kAlways),
    option<&ColumnFamilyOptions::BloomFPR>("bloom_fpr", kAlways),
    option<&ColumnFamilyOptions::EnableBlockIndex>("enable_block_index", kAlways),
    option<&ColumnFamilyOptions::IndexSampleRatio>("index_sample_ratio", kAlways),
    option<&ColumnFamilyOptions::BlockIndexPrefixLen>("block_index_prefix_len", kAlways),
    option<&ColumnFamilyOptions::Sync>("sync", kAlways),
    option<&ColumnFamilyOptions::SyncInterval>("sync_interval_ns", kAlways),
    // By name: the empty name is memcmp.
    cfField{"comparator", kAlways, nullptr,
            [](json::Encoder& e, const ColumnFamilyOptions& o) {
              // An unset comparator is written as the empty name, which loads as memcmp.
              e.String(o.Comparator ? o.Comparator->Name() : std::string());
            },
            [](const json::Value& v, std::string_view name, decoding* d) {
              // Only the name is kept here; it is checked after all members are read, against the
              // last value given.
              return json::DecodeString(v, name, &d->comparator);
            }},
    option<&ColumnFamilyOptions::SkipListMaxLevel>("skip_list_max_level", kAlways),
    option<&ColumnFamilyOptions::SkipListProbability>("skip_list_probability", kAlways),
    option<&ColumnFamilyOptions::DefaultIsolation>("default_isolation", kAlways),
    option<&ColumnFamilyOptions::L1FileCountTrigger>("l1_file_count_trigger", kAlways),
    option<&ColumnFamilyOptions::L0StallThreshold>("l0_stall_threshold", kAlways),
    option<&ColumnFamilyOptions::UseBTree>("use_btree", kAlways),
    option<&ColumnFamilyOptions::CompactionStyle>("compaction_style", kOmitZero),
    option<&ColumnFamilyOptions::BlobGCStaleness>("blob_gc_staleness", kOmitZero),
    option<&ColumnFamilyOptions::WALWriteBufferSize>("wal_write_buffer_size", kOmitZero),
    option<&ColumnFamilyOptions::FifoMaxBytes>("fifo_max_bytes", kOmitZero),
    option<&ColumnFamilyOptions::FifoTTL>("fifo_ttl_ns", kOmitZero),
    option<&ColumnFamilyOptions::BlockSize>("block_size", kOmitZero),
    option<&ColumnFamilyOptions::TombstoneCompactionThreshold>("tombstone_compaction_threshold", kOmitZero),
    option<&ColumnFamilyOptions::SoftPendingCompactionBytes>("soft_pending_compaction_bytes", kOmitZero),
    option<&ColumnFamilyOptions::HardPendingCompactionBytes>("hard_pending_compaction_bytes", kOmitZero),
    option<&ColumnFamilyOptions::PartitionRules>("partition_rules", kOmitZero),
    // The derived scheme by name (bound again at open); written from the
    // scheme itself when one is set.
    cfField{"partition_scheme", kOmitZero,
            [](const ColumnFamilyOptions& o) { return o.partitionSchemeName().empty(); },
            [](json::Encoder& e, const ColumnFamilyOptions& o) { e.String(o.partitionSchemeName()); },
            [](const json::Value& v, std::string_view name, decoding* d) {
              // Fills the name field and leaves the scheme pointer null, so partitionSchemeName
              // can still report the name after loading.
              return json::DecodeString(v, name, &d->o.PartitionSchemeName);
            }},
    option<&ColumnFamilyOptions::TierRules>("tier_rules", kOmitZero),
};

}  // namespace

std::string marshalCFConfig(const ColumnFamilyOptions& o) {
  std::string out;
  // Only a starting capacity that spares reallocations; longer output still fits.
  out.reserve(640);
  json::Encoder e(&out);
  e.BeginObject();
  // The template arguments are spelled out because the array's conversion to a span cannot be
  // deduced.
  writeFields<ColumnFamilyOptions, decoding>(e, kCFFields, o);
  e.EndObject();
  // The field writers return nothing, so a failure in any of them is picked up from the encoder
  // here, once.
  if (e.Err()) {
    base::Panic("orbelkv: column family config not serializable: " + e.Err().Message());
  }
  return out;
}

base::Result<ColumnFamilyOptions> unmarshalCFConfig(std::string_view data) {
  ASSIGN_OR_RETURN(json::Value root, json::Parse(data));
  decoding d;
  // A JSON null passes both branches and yields the defaults of zero options, just as an empty
  // object does.
  if (root.kind() == json::Value::Kind::kObject) {
    for (const json::Member& m : root.members()) {
      // The inner parentheses keep the macro from splitting its argument at the comma between the
      // template arguments. The empty parent marks the top level, so keys are named without a
      // prefix.
      RETURN_IF_ERROR((readMember<ColumnFamilyOptions, decoding>(kCFFields, m, {}, &d)));
    }
  } else if (!root.IsNull()) {
    return base::Err(base::Errorf("json: cannot unmarshal %s into the column family config object",
                                  root.KindName()));
  }
  ColumnFamilyOptions& o = d.o;
  const std::string& comparator = d.comparator;
  if (comparator.empty()) {
    o.Comparator = MemcmpComparator();
  } else {
    // Returns null for a name that is not built in, which must be caught before the options can be
    // used to read tables.
    o.Comparator = BuiltinComparator(comparator);
    if (!o.Comparator) {
      // The %w verb wraps ErrInvalidArguments, so callers can test for it with base::Is.
      return base::Err(base::Errorf(
          "%w: unknown comparator %q: only the built-in comparators (memcmp, lexicographic, "
          "reverse, uint64, int64, case_insensitive) can be reopened, and tables ordered by "
          "another comparator must not be read in a different order",
          ErrInvalidArguments, comparator));
    }
  }
  // Must come last: it takes zero to mean unset, so filling in defaults earlier would hide which
  // fields were read. A null bloom_fpr, for instance, stays zero until here and then becomes 0.01.
  return o.withDefaults();
}

}  // namespace orbelkv
