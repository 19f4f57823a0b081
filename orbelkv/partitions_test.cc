/*
 * Exercises key resolution by rules and by scheme, the confinement check and the validators, down
 * to exact error texts. A small scheme with a settable length takes the application's place, so
 * lengths outside the key can be tried. Tests that walk a list of cases attach the key, length or
 * label to a failure. The tests also cover how column family options become a resolver and how a
 * scheme name in them is bound to a registered scheme.
 */
#include "orbelkv/partitions.h"

#include <gtest/gtest.h>

#include "orbelkv/errors.h"
#include "orbelkv/options.h"

namespace orbelkv {
namespace {

// A scheme whose boundary length is fixed and whose name is the boundary.
class FixedScheme final : public PartitionFn {
 public:
  // Keeps len as given, even negative or longer than any key, because the resolver's clamping is
  // under test.
  FixedScheme(std::string name, int64_t len) : name_(std::move(name)), len_(len) {}
  int64_t BoundaryLen(std::string_view) const override { return len_; }
  std::string Name(std::string_view key) const override {
    // Clamps for itself, since Name receives the whole key and not the resolver's boundary. A
    // negative length counts as 0; length 2 turns "abc" into "p-ab".
    return "p-" + std::string(key.substr(0, std::min<size_t>(key.size(), len_ < 0 ? 0 : len_)));
  }
  std::string SchemeName() const override { return name_; }

 private:
  std::string name_;
  int64_t len_;
};

TEST(Partitions, ResolverWithRules) {
  partitionResolver r;
  // The prefixes nest and the longer one comes second, so "abc" resolves to y only if length, not
  // list order, decides.
  r.rules = {{"a", "x"}, {"ab", "y"}};
  struct Case {
    const char* key;
    const char* name;
    const char* boundary;
  };
  // A key equal to a prefix counts as a match. The empty key matches neither rule, as no prefix
  // here is empty.
  const Case kCases[] = {
      {"abc", "y", "ab"},
      {"ab", "y", "ab"},
      {"ac", "x", "a"},
      {"a", "x", "a"},
      {"b", "", ""},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(r.nameOf(c.key), c.name) << c.key;
    EXPECT_EQ(r.boundary(c.key), c.boundary) << c.key;
  }
  EXPECT_FALSE(r.empty());
  EXPECT_TRUE(partitionResolver().empty());

  // An empty prefix catches what nothing longer matches; its boundary is
  // empty, like that of an unmatched key. An empty name is the default
  // partition but still a boundary.
  partitionResolver e;
  e.rules = {{"", "all"}, {"k", ""}};
  EXPECT_EQ(e.nameOf("zz"), "all");
  EXPECT_EQ(e.boundary("zz"), "");
  EXPECT_EQ(e.nameOf("k1"), "");
  EXPECT_EQ(e.boundary("k1"), "k");
  // First of equal lengths (only duplicates can tie).
  partitionResolver d;
  // validatePartitionRules would refuse this pair, so the rules are put straight into the
  // resolver.
  d.rules = {{"p", "first"}, {"p", "second"}};
  EXPECT_EQ(d.nameOf("p"), "first");
  EXPECT_EQ(partitionOf(d.rules, "pq"), "first");
}

TEST(Partitions, ResolverWithScheme) {
  // The lengths fall below zero, past the end, inside the key and at zero.
  for (auto [len, key, boundary] : {std::tuple{-5, "abc", ""}, std::tuple{100, "abc", "abc"},
                                    std::tuple{2, "abc", "ab"}, std::tuple{0, "abc", ""}}) {
    partitionResolver r;
    r.scheme = std::make_shared<FixedScheme>("s", len);
    r.rules = {{"a", "ignored"}};  // a scheme overrides rules
    EXPECT_EQ(r.boundary(key), boundary) << len;
    EXPECT_EQ(r.nameOf(key), "p-" + std::string(boundary)) << len;
  }
  ColumnFamilyOptions o;
  o.PartitionRules = {{"a", "x"}};
  // With no scheme set, the options' rules arrive unchanged.
  EXPECT_EQ(partitionResolverOf(o).rules, o.PartitionRules);
  o.PartitionScheme = std::make_shared<FixedScheme>("s", 1);
  partitionResolver r = partitionResolverOf(o);
  EXPECT_TRUE(r.rules.empty());  // the snapshot holds no rules beside a scheme
  // Compares pointers: the resolver shares the scheme object and does not make another.
  EXPECT_EQ(r.scheme, o.PartitionScheme);
}

TEST(Partitions, Confinement) {
  partitionResolver r;
  // Name x covers two prefixes, and "ab" cuts a piece out of the keys under "a", so the cases can
  // vary name and boundary separately.
  r.rules = {{"a", "x"}, {"ab", "y"}, {"b", "x"}};
  struct Case {
    const char* name;
    const char* lo;
    const char* hi;
    bool confined;
  };
  const Case kCases[] = {
      {"x", "a1", "a9", true},
      {"y", "ab1", "abz", true},
      {"x", "a1", "ab1", false},  // same family of keys, another rule's boundary
      {"x", "a1", "b1", false},   // both named x, two boundaries (a and b)
      {"x", "a1", "c", false},    // the end lies in the default partition
      {"", "c", "d", true},       // the default partition: no rule, one boundary
      {"y", "a1", "a9", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(partConfined(r, c.name, c.lo, c.hi), c.confined) << c.name << " [" << c.lo << ", " << c.hi << "]";
  }
  // With a scheme: one name, two instances of the partition.
  partitionResolver s;
  s.scheme = std::make_shared<FixedScheme>("s", 2);
  EXPECT_TRUE(partConfined(s, "p-ab", "ab1", "ab9"));
  // ab1 and ab9 above both give p-ab and boundary "ab"; ac1 gives p-ac and "ac", so it differs in
  // both.
  EXPECT_FALSE(partConfined(s, "p-ab", "ab1", "ac1"));
}

TEST(Partitions, Validation) {
  const PartitionFnPtr a = std::make_shared<FixedScheme>("a", 1);
  // Another object under the same scheme name, to show that the registry check compares names and
  // not pointers.
  const PartitionFnPtr a2 = std::make_shared<FixedScheme>("a", 2);
  const PartitionFnPtr unnamed = std::make_shared<FixedScheme>("", 1);
  struct Case {
    const char* what;
    // Computed while the list is built, so every validator has run before the loop reads the first
    // result.
    base::Error err;
    const char* want;  // "" = success
  };
  // These options give only a scheme name, the next ones only a scheme object. The expected error
  // for the latter needs the name "b" taken from the object.
  ColumnFamilyOptions declaresA;
  declaresA.PartitionSchemeName = "a";
  ColumnFamilyOptions declaresB;
  declaresB.PartitionScheme = std::make_shared<FixedScheme>("b", 1);
  // Near misses are included: "..x" passes because only the exact names "." and ".." are refused,
  // and two rules may share the name x while their prefixes differ.
  const Case kCases[] = {
      {"plain name", validatePartitionName("partition", "tenant-7"), ""},
      {"empty name", validatePartitionName("partition", ""), ""},
      {"slash", validatePartitionName("partition", "a/b"),
       "orbelkv: invalid arguments: partition \"a/b\" must not contain a path separator or NUL (it "
       "becomes a directory component)"},
      {"backslash", validatePartitionName("derived partition name", "a\\b"),
       "orbelkv: invalid arguments: derived partition name \"a\\\\b\" must not contain a path "
       "separator or NUL (it becomes a directory component)"},
      {"NUL", validatePartitionName("partition", std::string("a\0b", 3)),
       "orbelkv: invalid arguments: partition \"a\\x00b\" must not contain a path separator or NUL "
       "(it becomes a directory component)"},
      // "detached/." and "detached/.." would be the directory and its parent.
      {"dot", validatePartitionName("partition", "."),
       "orbelkv: invalid arguments: partition \".\" must not be \".\" or \"..\" (it becomes a "
       "directory component)"},
      {"dot dot", validatePartitionName("derived partition name", ".."),
       "orbelkv: invalid arguments: derived partition name \"..\" must not be \".\" or \"..\" (it "
       "becomes a directory component)"},
      {"dots inside a name", validatePartitionName("partition", "..x"), ""},
      {"rule named dot dot", validatePartitionRules({{"a", "x"}, {"b", ".."}}),
       "orbelkv: invalid arguments: partition rule name \"..\" must not be \".\" or \"..\" (it "
       "becomes a directory component)"},
      {"rules ok", validatePartitionRules({{"a", "x"}, {"ab", "x"}, {"", "y"}}), ""},
      {"rule name", validatePartitionRules({{"a", "x"}, {"b", "bad/name"}}),
       "orbelkv: invalid arguments: partition rule name \"bad/name\" must not contain a path "
       "separator or NUL (it becomes a directory component)"},
      {"duplicate prefix", validatePartitionRules({{"p", "x"}, {"q", "y"}, {"p", "z"}}),
       "orbelkv: invalid arguments: duplicate partition rule prefix \"p\" (rules 0 and 2): which "
       "partition a key resolves to would depend on rule order"},
      {"empty registry", validatePartitionRegistry({}), ""},
      {"nil entry", validatePartitionRegistry({a, nullptr}),
       "orbelkv: invalid arguments: Options.PartitionFns[1] is nil"},
      {"unnamed entry", validatePartitionRegistry({unnamed}),
       "orbelkv: invalid arguments: Options.PartitionFns[0] has an empty SchemeName"},
      {"twice", validatePartitionRegistry({a, a2}),
       "orbelkv: invalid arguments: Options.PartitionFns declares scheme \"a\" twice"},
      {"no scheme declared", checkPartitionSchemeRegistered("cf", {}, ColumnFamilyOptions()), ""},
      {"declared and registered", checkPartitionSchemeRegistered("cf", {a}, declaresA), ""},
      {"declared, not registered", checkPartitionSchemeRegistered("cf", {a}, declaresB),
       "orbelkv: invalid arguments: column family \"cf\" declares derived partition scheme \"b\", "
       "which is not registered in Options.PartitionFns"},
  };
  for (const Case& c : kCases) {
    // Success is checked apart, and the loop moves on before the text comparisons, which need an
    // error.
    if (*c.want == '\0') {
      EXPECT_FALSE(c.err) << c.what << ": " << c.err.Message();
      continue;
    }
    // ASSERT ends the test here, since the checks below make sense only when there is an error.
    ASSERT_TRUE(c.err) << c.what;
    EXPECT_EQ(c.err.Message(), c.want) << c.what;
    // Checked besides the text, because a message could read the same without wrapping
    // ErrInvalidArguments.
    EXPECT_TRUE(base::Is(c.err, ErrInvalidArguments)) << c.what;
  }
}

TEST(Partitions, ResolveScheme) {
  const PartitionFnPtr a = std::make_shared<FixedScheme>("a", 1);
  ColumnFamilyOptions o;
  // An error converts to true when it holds a failure, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(resolvePartitionScheme("cf", &o, {a}));  // nothing declared
  EXPECT_EQ(o.PartitionScheme, nullptr);

  o.PartitionSchemeName = "a";
  // The null entry stands first, so the lookup must step over it to reach the match.
  EXPECT_FALSE(resolvePartitionScheme("cf", &o, {nullptr, a}));
  // The call stores its result in the options passed to it, and what it stores is the registered
  // object itself.
  EXPECT_EQ(o.PartitionScheme, a);

  // Starts from fresh options, because o already holds the scheme bound above and could not show
  // that a failed call leaves none.
  ColumnFamilyOptions missing;
  missing.PartitionSchemeName = "gone";
  base::Error err = resolvePartitionScheme("events", &missing, {a});
  ASSERT_TRUE(err);
  // The wording "was written with" differs from the "declares" of checkPartitionSchemeRegistered,
  // so the two failures can be told apart by their text.
  EXPECT_EQ(err.Message(),
            "orbelkv: invalid arguments: column family \"events\" was written with derived "
            "partition scheme \"gone\", which is not registered in Options.PartitionFns");
  EXPECT_EQ(missing.PartitionScheme, nullptr);
}

}  // namespace
}  // namespace orbelkv
