/*
 * Checks part collection, the partition listing and the partition rules against databases opened
 * in temporary directories. A fixture can put table records straight into a family's levels with
 * compaction held off; tests then call the engine's collectors and compare the tables returned,
 * the error text, the reference counts and the key spans still held. Hand-placed tables must be
 * gone before the database closes, so the fixture records their ids and removes them in its
 * teardown. Tests that need real stamping, or that close and reopen a database, go through the
 * public calls for keys, rules and compaction instead.
 */
#include "orbelkv/engine/partcollect.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/errors.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

// Reduces a result to its error, which is empty on success. Passed a temporary, it lets the value
// go at the end of the statement, so references or a span inside a successful result do not linger
// into the checks that follow.
template <typename R>
base::Error errOf(const R& r) {
  return r ? base::Error() : r.error();
}

// A table record placed in a family's levels by hand: part collection reads
// records only, so these tables have no files.
struct T {
  uint64_t id;
  std::string part;
  std::string lo, hi;
  std::string tier;
  std::string object;
  std::vector<uint64_t> blobs;
  // The cases fill this struct by position, so the level has to stay last: an entry that stops at
  // the blobs lands in level 6, and one with a trailing 5 puts its table in level 5.
  int level = 6;
};

class PartCollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = testutil::dbOptions(dir_.path());
    // The tier name "cold" has to be known to the database, because the tier refusal looks up a
    // table's location from the name in its record.
    o.Tiers = {TierDef{"cold", cold_.path(), nullptr, false}};
    db_ = testutil::mustOpen(o);
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    // The hand-placed tables leave before Close writes its manifest.
    for (auto& [cf, ids] : added_) {
      // The growth hook captures a shared pointer to the family it is installed on and would add
      // more tables if it ran again, so it is cleared before the tables are taken out.
      seams::hooks(*cf).partSpanLocked = nullptr;
      tableEdit e;
      for (uint64_t id : ids) seams::removeTable(*cf, e, id);
      // The edit must not offer a compaction, and the hold is lifted only after the edit: a
      // compaction that picked one of these records would look for a file that does not exist.
      e.offerCompaction = false;
      EXPECT_OK(engineOf(*cf).applyEdit(std::move(e)));
      seams::holdCompacting(*cf, false);
    }
    // Drops the fixture's own pointers to the families, which are the map's keys, before the
    // database closes.
    added_.clear();
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the database may be null
    // here.
    if (db_) {
      EXPECT_OK(db_->Close());
    }
  }

  // A family whose compactions are held off (its hand-placed tables have no
  // files to read).
  std::shared_ptr<ColumnFamily> family(const std::string& name, std::vector<PartitionRule> rules) {
    ColumnFamilyOptions o = testutil::smallCF();
    o.PartitionRules = std::move(rules);
    auto cf = db_->CreateColumnFamily(name, o);
    EXPECT_TRUE(cf.has_value());
    if (!cf) return nullptr;
    seams::holdCompacting(**cf, true);
    // Indexing creates an empty entry, so teardown also lifts the compaction hold of a family that
    // never gets a table.
    added_[*cf];
    return *cf;
  }

  // Installs the records in a single edit without files behind them. Ids, keys, partition, tier,
  // object, blobs and level come from the caller; entry count, sequence and sizes are fixed filler
  // the collectors' checks do not depend on.
  void add(const std::shared_ptr<ColumnFamily>& cf, const std::vector<T>& ts) {
    tableEdit e;
    e.offerCompaction = false;
    for (const T& t : ts) {
      manifest::SSTMeta m;
      m.ID = t.id;
      m.Level = t.level;
      m.NumEntries = 2;
      m.MaxSeq = 1;
      m.KlogSize = 100;
      m.MinKey = t.lo;
      m.MaxKey = t.hi;
      m.Partition = t.part;
      m.Tier = t.tier;
      m.Object = t.object;
      for (uint64_t b : t.blobs) {
        // Two records may name the same blob, as in the "shared blob" case, so a blob is
        // registered the first time it is met and only referenced after that.
        if (!seams::blobs(*cf).known(b)) seams::blobs(*cf).registerBlob(b, 10);
        m.BlobBytes[b] = 10;
      }
      e.added.push_back(seams::newTable(*cf, m));
      // Recorded before the edit is applied, in the same pass that builds it, so teardown knows
      // each id added by this call.
      added_[cf].push_back(t.id);
    }
    ASSERT_OK(engineOf(*cf).applyEdit(std::move(e)));
  }

  // Every table's reference count, by id.
  static std::map<uint64_t, int32_t> refs(ColumnFamily& cf) {
    // Tests compare this map before and after a collection; equal counts show that the collector
    // gave back what it took.
    std::map<uint64_t, int32_t> out;
    for (const auto& level : seams::levels(cf)) {
      // Less the reference this listing itself holds.
      for (const tableRef& t : level) out[t->meta().ID] = t->refs() - 1;
    }
    return out;
  }

  // Keeps the order of the list, so comparing the outcome also checks the collector's sorting.
  static std::vector<uint64_t> ids(const std::vector<tableRef>& ts) {
    std::vector<uint64_t> out;
    for (const tableRef& t : ts) out.push_back(t->meta().ID);
    return out;
  }

  DBEngine& engine() { return engineOf(*db_); }

  qvtest::TempDir dir_, cold_;
  std::unique_ptr<DB> db_;
  std::map<std::shared_ptr<ColumnFamily>, std::vector<uint64_t>> added_;
};

// The refusals of part collection, text for text.
TEST_F(PartCollectTest, Refusals) {
  struct Case {
    const char* what;
    std::vector<PartitionRule> rules;
    std::vector<T> tables;
    // 0: collectPartCoherent, 1: collectPartExclusive, 2: refusePartOnTier
    // after a coherent collection.
    int op;
    // Error texts are compared in full, while the sentinel is matched through the wrapping with
    // base::Is, so both the wording and the error class are pinned.
    const base::Error* sentinel;
    const char* want;
    // Adds a table beyond the span at every attempt of the exclusive
    // collector.
    bool grow = false;
  };
  // Two prefixes with different names: keys from "a" belong to "x" and keys from "b" to "y", so a
  // table reaching from "a3" to "b1" crosses a partition border.
  const std::vector<PartitionRule> ab = {{"a", "x"}, {"b", "y"}};
  // Several cases depend on which table is reported. In "mid-rewrite" both 100022 and 100023 cross
  // the border, and the lower id is named although 100023 sits in level 5 and 100021, which is
  // confined, comes lower still. In "published" and "on a tier" one table is on the default tier
  // and must be passed over. Those two differ in the Object field: with it set the table counts as
  // published, without it the advice is to move the part back.
  const Case kCases[] = {
      {"no such part", ab, {{100001, "y", "b1", "b2", "", "", {}}}, 1, &ErrNotFound,
       "orbelkv: not found: column family \"c0\" has no materialized partition \"x\""},
      {"no policy", {}, {{100011, "x", "a1", "a2", "", "", {}}}, 0, &ErrInvalidArguments,
       "orbelkv: invalid arguments: column family \"c1\" declares no partitioning policy, so the coherence of "
       "part \"x\" cannot be verified; re-declare the rule (or scheme) that named it"},
      {"mid-rewrite",
       ab,
       {{100022, "x", "a3", "b1", "", "", {}}, {100021, "x", "a1", "a2", "", "", {}},
        {100023, "x", "a0", "b0", "", "", {}, 5}},
       0,
       &ErrBusy,
       "orbelkv: busy: table 100022 claims partition \"x\" but its key range [\"a3\", \"b1\"] is not confined to "
       "that partition — the part is mid-rewrite (a partial unstamp); retry after compaction settles"},
      {"shared blob",
       ab,
       {{100031, "x", "a1", "a2", "", "", {100039}}, {100032, "y", "b1", "b2", "", "", {100039}}},
       0,
       &ErrInvalidArguments,
       "orbelkv: invalid arguments: blob file 100039 is referenced by table 100032 outside the part being moved; "
       "a part's blob files must be exclusively its own to relocate it"},
      {"keeps growing", ab, {{100041, "x", "a1", "a2", "", "", {}}}, 1, &ErrBusy,
       "orbelkv: busy: partition \"x\" of column family \"c4\" grew outside the key span this operation locked, 3 "
       "times running — a bottom compaction keeps stamping tables beyond the part's extent; retry once it settles",
       true},
      {"published",
       ab,
       {{100051, "x", "a1", "a2", "", "", {}}, {100052, "x", "a3", "a4", "cold", "cf_c5/00000000000000aa-7", {}}},
       2,
       &ErrInvalidArguments,
       "orbelkv: invalid arguments: table 100052 of partition \"x\" is published on shared tier \"cold\"; a shared "
       "tier is delete-free and a publication is pinned where it is, so the part can be neither detached nor "
       "frozen, and it cannot be moved back to the default tier either"},
      {"on a tier",
       ab,
       {{100061, "x", "a1", "a2", "cold", "", {}}, {100062, "x", "a3", "a4", "", "", {}}},
       2,
       &ErrInvalidArguments,
       "orbelkv: invalid arguments: table 100061 of partition \"x\" is on storage tier \"cold\"; move the part back "
       "to the default tier first (MovePartToTier with the \"ssd\" alias)"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The counter gives the families the names c0, c1 and so on in case order, and some expected
    // texts contain them. Moving or inserting a case therefore changes the texts of those after
    // it.
    auto cf = family(base::Sprintf("c%d", n++), c.rules);
    ASSERT_TRUE(cf);
    add(cf, c.tables);
    ColumnFamilyEngine& e = engineOf(*cf);
    if (c.grow) {
      seams::hooks(*cf).partSpanLocked = [this, cf](int attempt) {
        // Each attempt gets a longer key: attempt 0 gives "azz" and attempt 1 gives "azzz", which
        // sorts after it. A span measured with the earlier table in place is thus outgrown again,
        // and the collector never catches up.
        const std::string k = "a" + std::string(static_cast<size_t>(attempt) + 2, 'z');
        add(cf, {{100140 + static_cast<uint64_t>(attempt), "x", k, k, "", "", {}}});
      };
    }
    // Taken before the call, so it lists the case's own tables and not those a growth hook adds
    // later.
    const std::map<uint64_t, int32_t> before = refs(*cf);
    base::Error err;
    switch (c.op) {
      case 0:
        err = errOf(engine().collectPartCoherent(e, "x"));
        break;
      case 1:
        err = errOf(engine().collectPartExclusive(e, "x", "detach"));
        break;
      default: {
        // The list lives in this block alone. Its references are gone by the time the counts are
        // compared below.
        auto ts = engine().collectPartCoherent(e, "x");
        ASSERT_OK(ts);
        err = engine().refusePartOnTier(e, *ts, "x");
      }
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::Is(err, *c.sentinel));
    // Nothing held on the way out: no span, no extra reference.
    EXPECT_TRUE(seams::heldSpans(*cf).empty());
    // Not const because indexing is used: a table that vanished would read as 0 and fail the
    // comparison instead of being skipped.
    std::map<uint64_t, int32_t> after = refs(*cf);
    for (const auto& [id, r] : before) EXPECT_EQ(after[id], r) << "table " << id;
    if (c.grow) {
      // One table from the case plus one per attempt makes four, which also proves that the
      // collector tried three times and then stopped.
      EXPECT_EQ(seams::level(*cf, 6).size(), 4u);  // three tables added, one per attempt
    }
  }
}

TEST_F(PartCollectTest, CoherentAndExclusive) {
  auto cf = family("c", {{"a", "x"}, {"b", "y"}});
  ASSERT_TRUE(cf);
  // The ids are out of order and one table sits in level 5, so the sorted result cannot come from
  // the placement. Blob 7 is shared by 200001 and 200003, both in part "x", which is allowed; only
  // a user outside the part is refused.
  add(cf, {{200003, "x", "a5", "a6", "", "", {7}},
           {200001, "x", "a1", "a2", "", "", {7}},
           {200002, "y", "b1", "b2", "", "", {}},
           {200004, "x", "a3", "a4", "", "", {}, 5}});
  ColumnFamilyEngine& e = engineOf(*cf);
  const std::map<uint64_t, int32_t> before = refs(*cf);
  {
    auto ts = engine().collectPartCoherent(e, "x");
    ASSERT_OK(ts);
    EXPECT_EQ(ids(*ts), (std::vector<uint64_t>{200001, 200003, 200004}));  // by id
    EXPECT_OK(engine().refusePartOnTier(e, *ts, "x"));
    // The list holds exactly one reference per table on top of the earlier count, and decrefTables
    // must hand it back at once, not at the end of the scope.
    EXPECT_EQ(refs(*cf)[200001], before.at(200001) + 1);
    decrefTables(*ts);
    EXPECT_TRUE(ts->empty());
  }
  EXPECT_EQ(refs(*cf), before);
  {
    auto part = engine().collectPartExclusive(e, "x", "detach");
    ASSERT_OK(part);
    EXPECT_EQ(ids(part->tables), (std::vector<uint64_t>{200001, 200003, 200004}));
    const auto held = seams::heldSpans(*cf);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].owner, "detach");
    // The span runs from the smallest MinKey to the largest MaxKey over the whole part: "a1" comes
    // from 200001 and "a6" from 200003.
    EXPECT_EQ(held[0].start, std::optional<std::string>("a1"));
    EXPECT_EQ(held[0].end, std::optional<std::string>("a6"));
    // Other parts of the family stay free.
    EXPECT_TRUE(seams::tryRange(*cf, "b1", "b2"));
    // The locked end is inclusive. A range starting exactly at "a6" collides, even though the rest
    // of it lies past the part.
    EXPECT_FALSE(seams::tryRange(*cf, "a6", "b0"));
  }
  // Dropping the result gives the references back, then the span.
  EXPECT_TRUE(seams::heldSpans(*cf).empty());
  EXPECT_EQ(refs(*cf), before);
  // An empty partition name marks an unstamped table, so asking for it finds no part rather than
  // gathering the unstamped ones.
  EXPECT_TRUE(base::Is(errOf(engine().collectPartCoherent(e, "")), ErrNotFound));
}

TEST_F(PartCollectTest, EmptyMinKeyLocksUnboundedBelow) {
  auto cf = family("c", {{"", "all"}});
  ASSERT_TRUE(cf);
  // The empty prefix matches any key, and this table starts at the empty key. An empty key cannot
  // serve as a lower limit, so the lock has to be open below while "m" still closes it above.
  add(cf, {{300001, "all", "", "m", "", "", {}}});
  auto part = engine().collectPartExclusive(engineOf(*cf), "all", "detach");
  ASSERT_OK(part);
  const auto held = seams::heldSpans(*cf);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].start, std::nullopt);
  EXPECT_EQ(held[0].end, std::optional<std::string>("m"));
}

TEST_F(PartCollectTest, SpanContains) {
  auto cf = family("c", {});
  ASSERT_TRUE(cf);
  ColumnFamilyEngine& e = engineOf(*cf);
  struct Case {
    keyBound os, oe, is, ie;
    bool want;
  };
  // The first pair is the outer span and the second the inner one. Equal ends count as contained.
  // An inner side that is open needs the same outer side open: "b".."d" does not contain a span
  // without a lower bound, while an outer span open below contains "a".."d".
  const Case kCases[] = {
      {"b", "d", "b", "d", true},          {"b", "d", "a", "c", false},
      {"b", "d", "c", "e", false},         {std::nullopt, "d", "a", "d", true},
      {"b", std::nullopt, "z", "zz", true}, {"b", "d", std::nullopt, "c", false},
      {"b", "d", "c", std::nullopt, false}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"", "d", std::nullopt, "c", true},  // an empty bound is open
  };
  for (const Case& c : kCases) EXPECT_EQ(e.spanContains(c.os, c.oe, c.is, c.ie), c.want);
}

// Bottom compaction stamps the tables; the listing and the collectors find
// them.
TEST_F(PartCollectTest, StampedByCompaction) {
  ColumnFamilyOptions o = testutil::smallCF();
  o.PartitionRules = {{"a", "x"}, {"ab", "y"}};
  // Created directly and not through family(), which would hold off the very compaction this test
  // needs.
  auto cf = db_->CreateColumnFamily("real", o);
  ASSERT_OK(cf);
  // The longer prefix wins, so "ab1" and "ab2" go to "y" while "a1", "a2" and "ac" go to "x". No
  // rule covers "b1", which stays out of the listing.
  for (const char* k : {"a1", "a2", "ab1", "ab2", "b1", "ac"}) ASSERT_OK(db_->Put(cf->get(), k, "v"));
  ASSERT_OK(db_->FlushMemtable(cf->get()));
  ASSERT_OK(db_->Compact(cf->get()));
  auto parts = db_->ListPartitions(cf->get());
  ASSERT_OK(parts);
  EXPECT_EQ(*parts, (std::vector<PartitionInfo>{{"x", "a1", ""}, {"y", "ab1", ""}}));
  auto x = engine().collectPartCoherent(engineOf(**cf), "x");
  ASSERT_OK(x);
  for (const tableRef& t : *x) EXPECT_EQ(t->meta().Partition, "x");
  // x holds a1..a2 and ac, two tables of one boundary each side of y's.
  std::vector<std::string> keys;
  for (const tableRef& t : *x) keys.push_back(t->meta().MinKey + ".." + t->meta().MaxKey);
  // The collector orders by id, and the test does not rely on which of the two tables got the
  // lower one, so the ranges are sorted as text first.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a1..a2", "ac..ac"}));
  auto none = db_->ListPartitions(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "orbelkv: invalid arguments: nil column family");
}

TEST_F(PartCollectTest, ListingLeavesOutMixedTiers) {
  auto cf = family("c", {{"a", "x"}, {"b", "y"}, {"c", "z"}});
  ASSERT_TRUE(cf);
  // Part "x" has one table on the default tier and one on "cold", so no single tier describes it
  // and it is left out. Table 400005 carries no partition name and forms no part. "y" and "z" each
  // sit on one tier and are listed with it.
  add(cf, {{400001, "x", "a3", "a4", "", "", {}},
           {400002, "x", "a1", "a2", "cold", "", {}, 5},
           {400003, "y", "b1", "b2", "cold", "", {}},
           {400004, "z", "c1", "c2", "", "", {}},
           {400005, "", "d1", "d2", "", "", {}}});
  auto parts = db_->ListPartitions(cf.get());
  ASSERT_OK(parts);
  EXPECT_EQ(*parts, (std::vector<PartitionInfo>{{"y", "b1", "cold"}, {"z", "c1", ""}}));
}

TEST(PartitionRules, AddRemoveReopen) {
  qvtest::TempDir dir;
  auto db = testutil::mustOpen(testutil::dbOptions(dir.path()));
  ASSERT_TRUE(db);
  auto cf = db->CreateColumnFamily("c", testutil::smallCF());
  ASSERT_OK(cf);
  ColumnFamily* c = cf->get();
  const int64_t buffer = seams::options(*c).WriteBufferSize;
  // An update without persist stays out of the manifest a rule change writes.
  ColumnFamilyOptions bigger;
  bigger.WriteBufferSize = buffer * 2;
  // The doubled buffer size is live but not persisted. If the rule changes below wrote the live
  // options out whole, the reopened family would show the doubled value instead of the original
  // one.
  ASSERT_OK(c->UpdateConfig(bigger, false));
  ASSERT_OK(db->AddPartitionRule(c, {"a", "x"}));
  ASSERT_OK(db->AddPartitionRule(c, {"ab", "y"}));

  struct Case {
    const char* what;
    base::Error err;
    const base::Error* sentinel;
    const char* want;
  };
  // The calls run while this table is being built, in the order written, against a family that
  // already has both rules. Declaring a prefix again is refused even with the same name.
  const Case kCases[] = {
      {"nil family", db->AddPartitionRule(nullptr, {"q", "x"}), &ErrInvalidArguments,
       "orbelkv: invalid arguments: nil column family"},
      {"same prefix, same name", db->AddPartitionRule(c, {"a", "x"}), &ErrInvalidArguments,
       "orbelkv: invalid arguments: partition rule prefix \"a\" is already declared (as \"x\"): which partition "
       "a key resolves to would depend on rule order"},
      {"dot", db->AddPartitionRule(c, {"d", "."}), &ErrInvalidArguments,
       "orbelkv: invalid arguments: partition rule name \".\" must not be \".\" or \"..\" (it becomes a directory "
       "component)"},
      {"dot dot", db->AddPartitionRule(c, {"d", ".."}), &ErrInvalidArguments,
       "orbelkv: invalid arguments: partition rule name \"..\" must not be \".\" or \"..\" (it becomes a directory "
       "component)"},
      {"slash", db->AddPartitionRule(c, {"d", "a/b"}), &ErrInvalidArguments,
       "orbelkv: invalid arguments: partition rule name \"a/b\" must not contain a path separator or NUL (it "
       "becomes a directory component)"},
      {"no such rule", db->RemovePartitionRule(c, "zz"), &ErrNotFound,
       "orbelkv: not found: no partition rule with prefix \"zz\""},
  };
  for (const Case& k : kCases) {
    ASSERT_TRUE(k.err) << k.what;
    EXPECT_EQ(k.err.Message(), k.want) << k.what;
    EXPECT_TRUE(base::Is(k.err, *k.sentinel)) << k.what;
  }
  // The family handle is released before the database closes, and the raw pointer taken from it is
  // not used after this point.
  cf->reset();
  ASSERT_OK(db->Close());

  db = testutil::mustOpen(testutil::dbOptions(dir.path()));
  ASSERT_TRUE(db);
  auto again = db->GetColumnFamily("c");
  ASSERT_TRUE(again);
  // Exactly the two accepted rules survive the reopen, so none of the refused calls left a trace
  // in the manifest.
  EXPECT_EQ(seams::options(*again).PartitionRules, (std::vector<PartitionRule>{{"a", "x"}, {"ab", "y"}}));
  EXPECT_EQ(seams::options(*again).WriteBufferSize, buffer);
  // A snapshot taken before a change keeps its rules.
  const partitionResolver snap = engineOf(*again).partitionResolverSnapshot();
  ASSERT_OK(db->RemovePartitionRule(again.get(), "a"));
  ASSERT_OK(db->RemovePartitionRule(again.get(), "ab"));
  // Both prefixes match "abc"; the answer "y" shows that the snapshot still has the rules just
  // removed and that the longer prefix wins.
  EXPECT_EQ(snap.nameOf("abc"), "y");
  EXPECT_TRUE(engineOf(*again).partitionResolverSnapshot().empty());
  EXPECT_FALSE(engineOf(*again).usesPartitioning());
  again.reset();
  ASSERT_OK(db->Close());

  // Read-only: refused before anything else is looked at.
  db = testutil::mustOpen(testutil::dbOptions(dir.path(), true));
  ASSERT_TRUE(db);
  auto ro = db->GetColumnFamily("c");
  EXPECT_TRUE(seams::options(*ro).PartitionRules.empty());
  // The rule's name is invalid too, so getting the bare read-only error proves that this check
  // comes first. Listing changes nothing and stays allowed.
  EXPECT_EQ(db->AddPartitionRule(ro.get(), {"..", ".."}), ErrReadOnly);
  auto listed = db->ListPartitions(ro.get());
  EXPECT_OK(listed);
  ro.reset();
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace orbelkv

namespace orbelkv {
namespace {

// Names keys after their first byte; "d" keys become "..".
class DotScheme final : public PartitionFn {
 public:
  // Keys group by their first byte, so "a1" and "b1" have different boundaries.
  int64_t BoundaryLen(std::string_view) const override { return 1; }
  std::string Name(std::string_view key) const override {
    // The emptiness test guards the index; an empty key falls through and gets an empty name.
    return !key.empty() && key[0] == 'd' ? ".." : std::string(key.substr(0, 1));
  }
  std::string SchemeName() const override { return "dots"; }
};

// A derived name that would become "detached/.." fails the bottom
// compaction that meets it; nothing is stamped with it.
TEST(DerivedPartitionNames, DotNamesFailTheCompaction) {
  qvtest::TempDir dir;
  Options o = testutil::dbOptions(dir.path());
  o.PartitionFns = {std::make_shared<DotScheme>()};
  auto db = testutil::mustOpen(o);
  ASSERT_TRUE(db);
  ColumnFamilyOptions co = testutil::smallCF();
  // The family uses the same scheme object that was registered in the database options above.
  co.PartitionScheme = o.PartitionFns[0];
  auto cf = db->CreateColumnFamily("c", co);
  ASSERT_OK(cf);
  // "a1" and "b1" derive usable names and "d1" does not. The compaction fails as a whole, and the
  // empty listing below shows that the first two were not stamped either.
  for (const char* k : {"a1", "b1", "d1"}) ASSERT_OK(db->Put(cf->get(), k, "v"));
  ASSERT_OK(db->FlushMemtable(cf->get()));
  base::Error err = db->Compact(cf->get());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
  EXPECT_EQ(err.Message(),
            "compacting cf c: orbelkv: invalid arguments: derived partition name \"..\" must not be \".\" or \"..\" "
            "(it becomes a directory component)");
  auto parts = db->ListPartitions(cf->get());
  ASSERT_OK(parts);
  EXPECT_TRUE(parts->empty());
  cf->reset();
  EXPECT_OK(db->Close());
}

}  // namespace
}  // namespace orbelkv
