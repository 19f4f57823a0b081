/*
 * Pins down how tiers are declared, how a table or blob is mapped to a path, and which files the
 * sweep deletes, using exact paths and exact error texts. Small store classes of growing ability
 * and the Table helper supply the input; most tests build a tierRegistry from TierDef entries and
 * hand it to the function under test. Path and rule checks work on strings alone, while the
 * declared-tier and sweep tests need real directories, links and files in a temporary directory.
 * No test leaves state for another.
 */
#include "orbelkv/internal/tiers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/objstore/object_store.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using manifest::SSTMeta;

// A store without ranged reads or sizes.
class PlainStore : public ObjectStore {
 public:
  // Calls succeed or report an absent object without keeping anything, because the tests ask which
  // interfaces a store offers and not what it holds.
  base::Error Delete(const base::Context&, std::string_view) override { return {}; }
  base::Result<bool> Exists(const base::Context&, std::string_view) override { return false; }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context&, std::string_view) override {
    return base::Err(base::ErrNotExist);
  }
  base::Result<std::vector<std::string>> List(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  base::Error Put(const base::Context&, std::string_view, base::Reader*, int64_t) override { return {}; }
};

// Has ranged reads but no Size, so validateTiers gets past the RangeGetter check and stops at the
// Sizer one. The names of this class and of PlainStore appear in expected messages below; a rename
// must be made there too.
class RangeOnlyStore : public PlainStore, public RangeGetter {
 public:
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context&, std::string_view,
                                                           int64_t, int64_t) override {
    return base::Err(base::ErrNotExist);
  }
};

// Offers both extra interfaces, which validateTiers demands of a tier that has a Store.
class FullStore final : public RangeOnlyStore, public Sizer {
 public:
  base::Result<int64_t> Size(const base::Context&, std::string_view) override { return 0; }
};

// Fills in only the fields that decide placement. An empty tier means the default tier, and an
// empty object means the files are named by the id alone.
SSTMeta Table(uint64_t id, std::string tier = "", std::string object = "") {
  SSTMeta t;
  t.ID = id;
  t.Tier = std::move(tier);
  t.Object = std::move(object);
  return t;
}

TEST(Tiers, Registry) {
  tierRegistry reg({{"cold", "/mnt/cold", nullptr, false}, {"shared", "", std::make_shared<FullStore>(), true}});
  ASSERT_NE(reg.lookup("cold"), nullptr);
  EXPECT_EQ(reg.lookup("cold")->Root, "/mnt/cold");
  // The default tier, written as "" or "ssd", is not an entry of the registry, so lookup returns
  // null for it exactly as for the undeclared "warm". A caller has to tell the two apart by the
  // name.
  EXPECT_EQ(reg.lookup(""), nullptr);
  EXPECT_EQ(reg.lookup("ssd"), nullptr);
  EXPECT_EQ(reg.lookup("warm"), nullptr);
  // A default-built registry can be queried and finds nothing.
  EXPECT_EQ(tierRegistry().lookup("cold"), nullptr);
  // One shared entry is enough, wherever it stands in the list. The function reads the raw
  // declarations, so no registry is needed.
  EXPECT_TRUE(hasSharedTier({{"a", "/a", nullptr, false}, {"b", "", nullptr, true}}));
  EXPECT_FALSE(hasSharedTier({{"a", "/a", nullptr, false}}));
}

TEST(Tiers, Locations) {
  auto store = std::make_shared<FullStore>();
  // Covers the three kinds of tier: a local directory, a store with a key prefix, and a store
  // whose Root is empty.
  tierRegistry reg({{"cold", "/mnt/cold", nullptr, false},
                    {"s3", "bucket/prefix", store, true},
                    {"root", "", store, false}});
  // The default tier uses this directory as given, while a declared tier rebuilds the last part as
  // cf_ plus the family name below its own Root.
  const std::string dir = "/db/cf_docs";
  struct Case {
    SSTMeta table;
    const char* path;
    bool store;
    const char* tier;
  };
  // Without an object the file is named by id, so table 12 on cold becomes
  // /mnt/cold/cf_docs/12.klog. An object already contains its cf_docs/ part, so only the Root goes
  // before it and .klog after it. With an empty Root the key starts at cf_docs, without a leading
  // slash.
  const Case kCases[] = {
      {Table(12), "/db/cf_docs/12.klog", false, ""},
      {Table(12, "cold"), "/mnt/cold/cf_docs/12.klog", false, "cold"},
      {Table(12, "s3"), "bucket/prefix/cf_docs/12.klog", true, "s3"},
      {Table(12, "s3", "cf_docs/00000000000000ab-12"), "bucket/prefix/cf_docs/00000000000000ab-12.klog",
       true, "s3"},
      {Table(3, "root"), "cf_docs/3.klog", true, "root"},
  };
  for (const Case& c : kCases) {
    tierLocation loc = tierLocationFor(reg, dir, "docs", c.table);
    EXPECT_EQ(loc.Path, c.path);
    // A set Store tells the caller that the path is an object key and not a file path, as with
    // "root", whose key looks like a relative path.
    EXPECT_EQ(loc.Store != nullptr, c.store) << c.path;
    EXPECT_EQ(loc.Tier.Name, c.tier) << c.path;
    // The path-only function must agree with the full lookup, or two callers would look for one
    // table in different places.
    EXPECT_EQ(tierPathFor(reg, dir, "docs", c.table), c.path);
  }
  // Follows the flag in the tier's declaration: s3 was declared shared, cold was not.
  EXPECT_TRUE(isSharedLocation(tierLocationFor(reg, dir, "docs", Table(1, "s3"))));
  EXPECT_FALSE(isSharedLocation(tierLocationFor(reg, dir, "docs", Table(1, "cold"))));

  struct BlobCase {
    const char* tier;
    const char* object;
    const char* path;
  };
  // A blob is more forgiving than a table: "ssd" and undeclared names resolve to the family
  // directory, and the object is then ignored, so "x" leaves no trace in the path. On a declared
  // tier the object becomes a stem joined to the blob id by a dash: stem 00000000000000ab-12 and
  // blob 7 give 00000000000000ab-12-7.blob.
  const BlobCase kBlobs[] = {
      {"", "", "/db/cf_docs/7.blob"},
      {"ssd", "", "/db/cf_docs/7.blob"},
      {"undeclared", "x", "/db/cf_docs/7.blob"},  // an unknown tier falls back, no stop
      {"cold", "", "/mnt/cold/cf_docs/7.blob"},
      {"s3", "cf_docs/00000000000000ab-12", "bucket/prefix/cf_docs/00000000000000ab-12-7.blob"},
  };
  for (const BlobCase& b : kBlobs) {
    EXPECT_EQ(tierBlobLocationFor(reg, dir, "docs", b.tier, b.object, 7).Path, b.path) << b.tier;
  }
}

// These calls end the process instead of returning an error, so each runs in a child process whose
// stderr is matched. GoogleTest runs suites named *DeathTest ahead of the others, before those can
// start threads. The expected text is a regular expression, in which a dot matches any character.
TEST(TiersDeathTest, UnresolvableLocationsStop) {
  tierRegistry reg({{"cold", "/mnt/cold", nullptr, false}});
  EXPECT_DEATH(tierLocationFor(reg, "/db/cf_a", "a", Table(4, "warm")),
               "orbelkv: unresolved tier \"warm\" for table 4");
  // A table must record the default tier as "". The alias is refused here, although a blob lookup
  // accepts it.
  EXPECT_DEATH(tierLocationFor(reg, "/db/cf_a", "a", Table(4, "ssd")),
               "orbelkv: unresolved tier \"ssd\" for table 4");
  // The tier resolves, but the object is checked as well: joined to the Root, "../x" would name a
  // file outside it.
  EXPECT_DEATH(tierLocationFor(reg, "/db/cf_a", "a", Table(4, "cold", "../x")),
               "orbelkv: unsafe object \"../x\" on tier \"cold\" for table 4");
  EXPECT_DEATH(tierBlobLocationFor(reg, "/db/cf_a", "a", "cold", "a//b", 9),
               "orbelkv: unsafe object \"a//b\" on tier \"cold\" for blob 9");
}

TEST(Tiers, ObjectKeysAndNonces) {
  // Each key breaks a rule about whole segments or separators: empty, "." and ".." segments, a
  // slash at either end, and the backslash.
  for (const char* bad : {"", ".", "..", "a//b", "a/./b", "a/", "../a", "/a", "a\\b", "a/../b"}) {
    EXPECT_FALSE(validTierObjectKey(bad)) << bad;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, and with it the embedded zero bytes. Passed as a plain char
  // pointer, "a\0b" would end at the zero and be tested as "a", which is valid.
  for (std::string_view bad : {"a\0b"sv, "cf_x/00000000000000ab-7\0/../../x"sv, "\0"sv, "a/\0"sv}) {
    EXPECT_FALSE(validTierObjectKey(bad)) << base::Sprintf("%q", bad);
  }
  // "..a" passes because only a segment that is exactly ".." is refused, not one that merely
  // begins with dots.
  for (const char* good : {"cf_x/00000000000000ab-7", "a", "a/b", "..a"}) {
    EXPECT_TRUE(validTierObjectKey(good)) << good;
  }

  // An empty object must give an empty stem, with no dash, so that a blob without an object keeps
  // its plain name such as 7.blob.
  EXPECT_EQ(filename::PartBlobStem(""), "");
  // Only the last segment is kept, and the dash is ready for the blob id to follow.
  EXPECT_EQ(filename::PartBlobStem("cf_f/0000000000000001-12"), "0000000000000001-12-");
  // Trailing slashes are dropped before the last segment is taken. A string of nothing but slashes
  // counts as a single "/".
  EXPECT_EQ(filename::PartBlobStem("a/b//"), "b-");
  EXPECT_EQ(filename::PartBlobStem("///"), "/-");

  uint64_t n = 0;
  // The accepted form is one cf_ directory, sixteen lower-case hex digits, a dash and a decimal
  // number. The output is the hex part, here 0xab, and not the 7 after the dash.
  ASSERT_TRUE(filename::ParsePartObjectStem("cf_x/00000000000000ab-7", &n));
  EXPECT_EQ(n, 0xabu);
  // The family name may be empty, and sixteen f digits fill the 64 bits without overflow.
  ASSERT_TRUE(filename::ParsePartObjectStem("cf_/ffffffffffffffff-0", &n));
  EXPECT_EQ(n, UINT64_MAX);
  // One departure from the form per entry: a directory too many or missing, a wrong prefix, one
  // hex digit too few or too many, upper case, a leading zero or sign, a non-digit, an extension,
  // or no number at all. Accepting variants would let several keys stand for the same part.
  for (const char* bad : {"cf_x/a/00000000000000ab-7", "00000000000000ab-7", "/cf_x/00000000000000ab-7",
                          "xx_x/00000000000000ab-7", "cf_x/0000000000000ab-7", "cf_x/000000000000000ab-7",
                          "cf_x/00000000000000AB-7", "cf_x/00000000000000ab-07", "cf_x/00000000000000ab-+7",
                          "cf_x/00000000000000ab-x", "cf_x/00000000000000ab-7.klog",
                          "cf_x/00000000000000ab-", "cf_x/00000000000000ag-7", "cf/00000000000000ab-7"}) {
    EXPECT_FALSE(filename::ParsePartObjectStem(bad, &n)) << bad;
  }

  const uint64_t mine = 0xab;
  // Without an object there is no nonce to compare, so the table counts as this instance's own.
  EXPECT_FALSE(isForeignMount(Table(7), mine));
  EXPECT_FALSE(isForeignMount(Table(7, "s3", "cf_x/00000000000000ab-7"), mine));
  EXPECT_TRUE(isForeignMount(Table(7, "s3", "cf_x/00000000000000ac-7"), mine));
  // An instance nonce of 0 owns nothing: the key that matched 0xab above is now foreign.
  EXPECT_TRUE(isForeignMount(Table(7, "s3", "cf_x/00000000000000ab-7"), 0));
  // A key that does not parse counts as foreign too, so ownership has to be shown by a matching
  // nonce and is not assumed.
  EXPECT_TRUE(isForeignMount(Table(7, "s3", "not-a-stem"), mine));

  // The same path is passed twice, so the path alone cannot make the results differ. Zero must not
  // come out, since isForeignMount would then treat the instance's own parts as foreign.
  const uint64_t a = mintInstanceNonce("/db");
  const uint64_t b = mintInstanceNonce("/db");
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);  // the time differs between calls
}

TEST(Tiers, RuleValidation) {
  using namespace std::chrono_literals;
  // Only the rules are passed in, so whether "cold" is declared is not checked here. An empty
  // prefix, the "ssd" alias and a zero duration are all valid.
  EXPECT_OK(validateTierRules({{"", "cold", 1h}, {"a", "ssd", 0ns}}));
  // The fault sits in the second rule to show that the index in the message counts from 0. The
  // newline in the prefix must come out escaped, which keeps the message on one line.
  base::Error err = validateTierRules({{"a", "cold", 0ns}, {"b\n", "", 0ns}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "orbelkv: invalid arguments: TierRules[1] (prefix \"b\\n\") has an empty Tier; name a "
            "tier, or \"ssd\" for the default tier");
  // Rules 0 and 2 clash although another rule lies between them, so comparing neighbours would not
  // be enough. The repeated tier "warm" is no fault; only prefixes must be unique.
  err = validateTierRules({{"", "cold", 0ns}, {"x", "warm", 0ns}, {"", "warm", 0ns}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "orbelkv: invalid arguments: duplicate tier rule prefix \"\" (rules 0 and 2): which "
            "tier a key resolves to would depend on rule order");
  EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
}

TEST(Tiers, DeclaredTierValidation) {
  qvtest::TempDir tmp;
  const std::string db = tmp.Join("db");
  ASSERT_OK(base::MakeDir(db));
  ASSERT_OK(base::MakeDir(tmp.Join("cold")));
  // The links give the same directories a second name. Comparing Root strings would miss them, so
  // the checks have to compare what the paths resolve to.
  ASSERT_EQ(::symlink(db.c_str(), tmp.Join("dblink").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("cold").c_str(), tmp.Join("coldlink").c_str()), 0);
  auto full = std::make_shared<FullStore>();
  // The messages print the store's concrete type with its namespace, which is why the anonymous
  // namespace shows up in the text.
  const std::string rangeOnlyType = "orbelkv::(anonymous namespace)::RangeOnlyStore";
  const std::string plainType = "orbelkv::(anonymous namespace)::PlainStore";
  const std::string P = "orbelkv: invalid arguments: ";
  struct Case {
    const char* what;
    std::vector<TierDef> tiers;
    std::string want;  // "" = valid
  };
  // A bad list is aimed at one check. The valid mix shows that a Root need not exist yet and that
  // a tier with a Store needs no Root. A Root equal to, inside or around the database directory is
  // refused, even where its path is still to be created. In the last case cold/ and a link lead to
  // one directory, and the message quotes the second tier's Root.
  const std::vector<Case> kCases = {
      {"none", {}, ""},
      {"valid mix",
       {{"cold", tmp.Join("cold"), nullptr, false},
        {"warm", tmp.Join("not/yet/there"), nullptr, true},
        {"s3", "", full, true}},
       ""},
      {"empty name", {{"", "/x", nullptr, false}}, P + "Options.Tiers[0] has an empty Name"},
      {"ssd", {{"cold", tmp.Join("cold"), nullptr, false}, {"ssd", "/x", nullptr, false}},
       P + "Options.Tiers[1] is named \"ssd\", which is reserved as the alias for the default tier"},
      {"twice", {{"t", tmp.Join("cold"), nullptr, false}, {"t", "", full, false}},
       P + "Options.Tiers declares tier \"t\" twice"},
      {"no RangeGetter", {{"s3", "", std::make_shared<PlainStore>(), false}},
       P + "Options.Tiers[0] (\"s3\") Store " + plainType +
           " does not implement RangeGetter; block reads need ranged access"},
      {"no Sizer", {{"s3", "", std::make_shared<RangeOnlyStore>(), false}},
       P + "Options.Tiers[0] (\"s3\") Store " + rangeOnlyType +
           " does not implement Sizer; opening a table needs its length"},
      {"no root", {{"cold", "", nullptr, false}},
       P + "Options.Tiers[0] (\"cold\") has no Store and no Root directory"},
      {"relative root", {{"cold", "cold", nullptr, false}},
       P + "Options.Tiers[0] (\"cold\") Root \"cold\" is relative; a local tier's Root must be an "
           "absolute path"},
      {"link to the database", {{"cold", tmp.Join("dblink"), nullptr, false}},
       P + "Options.Tiers[0] (\"cold\") Root \"" + tmp.Join("dblink") + "\" is the database directory \"" +
           db + "\": a tier lays its files out as <Root>/cf_<name>/, which is exactly where the "
           "database keeps a column family, so the startup orphan sweep would walk each family's "
           "own directory as a tier directory and delete every table on the default tier"},
      {"inside, not yet created", {{"cold", db + "/later/tier", nullptr, false}},
       P + "Options.Tiers[0] (\"cold\") Root \"" + db + "/later/tier\" is inside the database "
           "directory \"" + db + "\": the database and the tier would walk and delete each other's "
           "files (the startup orphan sweep reclaims by tier mismatch, and it cannot tell the two "
           "layouts apart)"},
      {"contains", {{"cold", tmp.path(), nullptr, false}},
       P + "Options.Tiers[0] (\"cold\") Root \"" + tmp.path() + "\" contains the database "
           "directory \"" + db + "\": the database and the tier would walk and delete each other's "
           "files (the startup orphan sweep reclaims by tier mismatch, and it cannot tell the two "
           "layouts apart)"},
      {"shared root", {{"a", tmp.Join("cold") + "/", nullptr, false}, {"b", tmp.Join("coldlink"), nullptr, false}},
       P + "Options.Tiers \"a\" and \"b\" share the local Root \"" + tmp.Join("coldlink") +
           "\": both tiers would keep a family's tables in the same <Root>/cf_<name>/ directory, "
           "and each one's startup sweep would delete the other's tables"},
  };
  for (const Case& c : kCases) {
    base::Error err = validateTiers(c.tiers, db);
    if (c.want.empty()) {
      EXPECT_OK(err) << c.what << ": " << err.Message();
      // The checks below require an error, so a valid list must skip them.
      continue;
    }
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.want) << c.what;
    // Callers can recognise the error by its kind, without reading the text.
    EXPECT_TRUE(base::Is(err, ErrInvalidArguments)) << c.what;
  }
}

// The first three faults are ones on which tierLocationFor would stop the process. Validating the
// manifest reports them as ordinary errors instead.
TEST(Tiers, ManifestTierValidation) {
  tierRegistry reg({{"cold", "/mnt/cold", nullptr, false}});
  // Puts a good table 1 ahead of the one under test, so the check has to go beyond the first table
  // and the message has to name table 2.
  auto check = [&](SSTMeta t) {
    manifest::Manifest m;
    m.CFs.push_back({"docs", "{}", {Table(1), t}, {}});
    return validateManifestTiers(m, reg);
  };
  EXPECT_OK(check(Table(2)));
  EXPECT_OK(check(Table(2, "cold")));
  EXPECT_OK(check(Table(2, "cold", "cf_docs/00000000000000ab-2")));
  struct Case {
    SSTMeta table;
    const char* want;
  };
  // The last case has a well-formed key; it fails because an object makes sense only together with
  // a tier that holds it.
  const Case kCases[] = {
      {Table(2, "ssd"),
       "orbelkv: invalid arguments: column family \"docs\" table 2 persists reserved default-tier "
       "alias \"ssd\""},
      {Table(2, "warm"),
       "orbelkv: invalid arguments: column family \"docs\" table 2 references unresolved tier "
       "\"warm\""},
      {Table(2, "cold", "../escape"),
       "orbelkv: invalid arguments: column family \"docs\" table 2 persists unsafe object key "
       "\"../escape\""},
      {Table(2, "", "cf_docs/x"),
       "orbelkv: invalid arguments: column family \"docs\" table 2 persists object \"cf_docs/x\" "
       "without a tier"},
  };
  for (const Case& c : kCases) {
    base::Error err = check(c.table);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(Tiers, TableFileNames) {
  struct Case {
    const char* name;
    bool ok;
    uint64_t id;
    const char* ext;
  };
  // The id must be written the one way a decimal number is normally printed, followed by .klog or
  // .blob in lower case. 18446744073709551615 is the largest 64-bit value and parses; one more is
  // refused instead of wrapping round to 0.
  const Case kCases[] = {
      {"12.klog", true, 12, ".klog"},
      {"0.blob", true, 0, ".blob"},
      {"18446744073709551615.blob", true, UINT64_MAX, ".blob"},
      {"012.klog", false, 0, ""},
      {"+12.klog", false, 0, ""},
      {"12.klog.tmp", false, 0, ""},
      {"12.KLOG", false, 0, ""},
      {"12", false, 0, ""},
      {".klog", false, 0, ""},
      {"18446744073709551616.klog", false, 0, ""},
      {"wal-1.log", false, 0, ""},
  };
  for (const Case& c : kCases) {
    // No accepted case expects 99, so a parser that forgot to store the id would be noticed.
    uint64_t id = 99;
    filename::FileKind kind;
    EXPECT_EQ(filename::ParseDataFileName(c.name, &id, &kind), c.ok) << c.name;
    // After a refusal the outputs mean nothing, and kind has not been given a value, so neither is
    // read.
    if (c.ok) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(kind == filename::FileKind::kBlob ? ".blob" : ".klog", c.ext);
    }
  }
}

TEST(Tiers, SweepRemovesCopiesPlacedElsewhere) {
  qvtest::TempDir tmp;
  const std::string cfDir = tmp.Join("db/cf_docs");
  const std::string coldDir = tmp.Join("cold/cf_docs");
  const std::string sharedDir = tmp.Join("shared/cf_docs");
  for (const std::string& d : {tmp.Join("db"), cfDir, tmp.Join("cold"), coldDir, tmp.Join("shared"), sharedDir}) {
    ASSERT_OK(base::MakeDir(d));
  }
  auto touch = [](const std::string& p) { ASSERT_OK(base::WriteFile(p, "x")); };
  // Table 5 lives on cold; table 6 on the default tier. Blob 8 is used by
  // both (ambiguous), blob 9 only by table 5.
  for (const char* f : {"5.klog", "6.klog", "8.blob", "9.blob", "77.klog", "notes.txt"}) touch(cfDir + "/" + f);
  // Nearly the same names as in the family directory, so what is kept or removed must follow from
  // the directory and the tables' placement, not from the file name.
  for (const char* f : {"5.klog", "6.klog", "8.blob", "9.blob", "78.klog"}) touch(coldDir + "/" + f);
  // Neither table is placed on the shared tier, so a sweep of this directory would have reason to
  // delete both files.
  for (const char* f : {"5.klog", "6.klog"}) touch(sharedDir + "/" + f);
  ASSERT_OK(base::MakeDir(cfDir + "/10.klog"));  // a directory is never removed

  // The s3 tier has no local directory, and the sweep must get past it without an error.
  std::vector<TierDef> declared = {{"cold", tmp.Join("cold"), nullptr, false},
                                   {"shared", tmp.Join("shared"), nullptr, true},
                                   {"s3", "", std::make_shared<FullStore>(), false}};
  tierRegistry reg(declared);
  SSTMeta t5 = Table(5, "cold");
  // The first number of each pair is the blob id, matching the files 8.blob and 9.blob.
  t5.BlobBytes = {{8, 1}, {9, 1}};
  SSTMeta t6 = Table(6);
  t6.BlobBytes = {{8, 1}};
  // Tables 77 and 78 are in no list passed here, which makes their files unclaimed.
  ASSERT_OK(sweepTierOrphans({{"docs", cfDir, {t5, t6}}}, declared, reg));

  // True for a directory as well as a file, which the check on 10.klog relies on.
  auto exists = [](const std::string& p) { return base::StatPath(p).has_value(); };
  EXPECT_FALSE(exists(cfDir + "/5.klog"));   // belongs on cold
  EXPECT_TRUE(exists(cfDir + "/6.klog"));
  EXPECT_TRUE(exists(cfDir + "/8.blob"));    // ambiguous
  EXPECT_FALSE(exists(cfDir + "/9.blob"));   // owned by cold
  EXPECT_FALSE(exists(cfDir + "/77.klog"));  // the family directory's own unclaimed table
  EXPECT_TRUE(exists(cfDir + "/notes.txt"));
  EXPECT_TRUE(exists(cfDir + "/10.klog"));
  EXPECT_TRUE(exists(coldDir + "/5.klog"));
  EXPECT_FALSE(exists(coldDir + "/6.klog"));  // belongs on the default tier
  EXPECT_TRUE(exists(coldDir + "/8.blob"));
  EXPECT_TRUE(exists(coldDir + "/9.blob"));
  EXPECT_TRUE(exists(coldDir + "/78.klog"));  // unknown on a tier: stays
  EXPECT_TRUE(exists(sharedDir + "/5.klog"));  // shared tiers are never swept
  EXPECT_TRUE(exists(sharedDir + "/6.klog"));

  // A missing tier directory is no error; an unreadable one is.
  ASSERT_OK(sweepTierOrphans({{"other", tmp.Join("db/cf_other"), {}}}, declared, reg));
  // A plain file stands where the family directory is expected, so listing it fails for a reason
  // other than absence.
  touch(tmp.Join("db/cf_file"));
  base::Error err = sweepTierOrphans({{"file", tmp.Join("db/cf_file"), {}}}, {}, reg);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // rest is the cause of the failure, whose wording is left open. The empty tier name marks the
  // family's own directory.
  EXPECT_EQ(err.Message().rfind("sweeping tier directory " + tmp.Join("db/cf_file") + " (tier \"\"): ", 0), 0u)
      << err.Message();
}

}  // namespace
}  // namespace orbelkv
