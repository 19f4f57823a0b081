/*
 * Finds a key's partition name and boundary prefix, from the scheme if one is set and otherwise
 * from the prefix rules, and validates names, rules and scheme registries. For rules, name and
 * boundary come from the same longest-prefix search, so they agree on the rule. partConfined
 * combines the two to judge a key range by its ends. The validators stop at the first fault and
 * wrap ErrInvalidArguments.
 */
#include "orbelkv/partitions.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "orbelkv/errors.h"

namespace orbelkv {

namespace {

// The rule with the longest prefix that begins key (the first of equal
// lengths), or null.
const PartitionRule* longestRule(const std::vector<PartitionRule>& rules, std::string_view key) {
  const PartitionRule* best = nullptr;
  for (const PartitionRule& r : rules) {
    if (!key.starts_with(r.Prefix)) continue;
    // A rule with an empty Prefix passes the test above for any key but loses to every longer
    // match. The strict > keeps the earlier rule on a tie.
    if (best == nullptr || r.Prefix.size() > best->Prefix.size()) best = &r;
  }
  return best;
}

}  // namespace

std::string partitionOf(const std::vector<PartitionRule>& rules, std::string_view key) {
  const PartitionRule* r = longestRule(rules, key);
  return r ? r->Name : std::string();
}

std::string partitionResolver::nameOf(std::string_view key) const {
  if (scheme) return scheme->Name(key);
  return partitionOf(rules, key);
}

std::string_view partitionResolver::boundary(std::string_view key) const {
  if (scheme) {
    // The application supplies this length, so it may fall outside the key: for "abc", -5 becomes
    // 0 and 100 becomes 3. Unclamped, -5 would cast to a huge size and select the whole key.
    const int64_t n = std::clamp<int64_t>(scheme->BoundaryLen(key), 0,
                                          static_cast<int64_t>(key.size()));
    // Points into the caller's key, which must outlive the result; the rule branch below points
    // into rules instead.
    return key.substr(0, static_cast<size_t>(n));
  }
  const PartitionRule* r = longestRule(rules, key);
  // An unmatched key and one caught by an empty Prefix give the same boundary; only nameOf can
  // tell them apart.
  return r ? std::string_view(r->Prefix) : std::string_view();
}

base::Error validatePartitionName(std::string_view description, std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Errorf(
        "%w: %s %q must not contain a path separator or NUL (it becomes a directory component)",
        ErrInvalidArguments, description, name);
  }
  // "detached/." and "detached/.." are the directory itself and its parent.
  if (name == "." || name == "..") {
    return base::Errorf("%w: %s %q must not be \".\" or \"..\" (it becomes a directory component)",
                        ErrInvalidArguments, description, name);
  }
  return {};
}

bool partConfined(const partitionResolver& r, std::string_view name, std::string_view minKey,
                  std::string_view maxKey) {
  // Equal names are not enough, as two rules may share one: if "a" and "b" are both named x, the
  // range a1 to b1 passes both name tests but has boundaries "a" and "b".
  return r.nameOf(minKey) == name && r.nameOf(maxKey) == name &&
         r.boundary(minKey) == r.boundary(maxKey);
}

base::Error validatePartitionRules(const std::vector<PartitionRule>& rules) {
  for (size_t i = 0; i < rules.size(); ++i) {
    RETURN_IF_ERROR(validatePartitionName("partition rule name", rules[i].Name));
    // Looks only at earlier rules, so each pair is compared once and the message names the lower
    // index first.
    for (size_t j = 0; j < i; ++j) {
      if (rules[j].Prefix == rules[i].Prefix) {
        return base::Errorf(
            "%w: duplicate partition rule prefix %q (rules %d and %d): which partition a key "
            "resolves to would depend on rule order",
            ErrInvalidArguments, rules[i].Prefix, j, i);
      }
    }
  }
  return {};
}

base::Error validatePartitionRegistry(const std::vector<PartitionFnPtr>& registry) {
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < registry.size(); ++i) {
    // Must precede the SchemeName call, which would dereference the null pointer.
    if (!registry[i]) {
      return base::Errorf("%w: Options.PartitionFns[%d] is nil", ErrInvalidArguments, i);
    }
    std::string name = registry[i]->SchemeName();
    if (name.empty()) {
      return base::Errorf("%w: Options.PartitionFns[%d] has an empty SchemeName",
                          ErrInvalidArguments, i);
    }
    if (!seen.insert(name).second) {
      return base::Errorf("%w: Options.PartitionFns declares scheme %q twice", ErrInvalidArguments,
                          name);
    }
  }
  return {};
}

PartitionFnPtr findPartitionScheme(const std::vector<PartitionFnPtr>& registry, std::string_view name) {
  for (const PartitionFnPtr& fn : registry) {
    // Steps over null entries, so a registry that validation would refuse can still be searched.
    if (fn && fn->SchemeName() == name) return fn;
  }
  return nullptr;
}

}  // namespace orbelkv
