#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/parts_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/iterator.h"
#include "orbelkv/engine/objstore_testing.h"
#include "orbelkv/remote.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace std::chrono_literals;

std::string keyAt(char p, int i) { return base::Sprintf("%c/%05d", p, i); }
std::string valueAt(int i, bool blobs) { return testutil::valueOf(i, blobs && i % 2 == 0 ? 300 : 24); }

ColumnFamilyOptions partCF() {
  ColumnFamilyOptions o = testutil::smallCF();
  o.KlogValueThreshold = 128;
  o.TargetFileSize = 4096;
  o.PartitionRules = {{"a/", "pa"}, {"b/", "pb"}};
  return o;
}

void fillParts(DB& db, ColumnFamily* cf, int n, bool blobs) {
  for (char p : {'a', 'b'}) {
    for (int i = 0; i < n; ++i) ASSERT_OK(db.Put(cf, keyAt(p, i), valueAt(i, blobs)));
    ASSERT_OK(db.FlushMemtable(cf));
  }
  ASSERT_OK(db.Compact(cf));
}

void expectKeys(DB& db, ColumnFamily* cf, char p, int n, bool blobs) {
  for (int i = 0; i < n; ++i) {
    auto v = db.Get(cf, keyAt(p, i));
    ASSERT_OK(v) << keyAt(p, i);
    ASSERT_EQ(*v, valueAt(i, blobs)) << keyAt(p, i);
  }
}

std::vector<manifest::SSTMeta> tablesOf(ColumnFamily& cf, std::string_view part) {
  std::vector<manifest::SSTMeta> out;
  for (const auto& level : seams::levels(cf)) {
    for (const tableRef& t : level) {
      if (t->meta().Partition == part) out.push_back(t->meta());
    }
  }
  return out;
}

Options baseOptions(const std::string& path) {
  Options o = testutil::dbOptions(path);
  o.PartMoverInterval = -1ns;  // passes are run by the tests
  return o;
}

TEST(PartMove, AgeRuleOnTheStoresClock) {
  qvtest::TempDir dir, cold;
  auto clock = std::make_shared<base::FakeClock>();
  Options o = baseOptions(dir.Join("db"));
  o.Clock = clock;
  o.Tiers = {TierDef{.Name = "cold", .Root = cold.path()}};
  auto db = testutil::mustOpen(o);
  ASSERT_TRUE(db);
  ColumnFamilyOptions co = partCF();
  co.TierRules = {TierRule{.Prefix = "a/", .Tier = "cold", .MinAge = 1h}};
  auto cf = db->CreateColumnFamily("t", co);
  ASSERT_OK(cf);
  fillParts(*db, cf->get(), 100, true);
  int64_t newest = 0;
  for (const auto& m : tablesOf(**cf, "pa")) newest = std::max(newest, m.MaxEntryTime);
  ASSERT_NE(newest, 0);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();

  // Exactly MinAge old: it stays.
  clock->Advance(std::chrono::nanoseconds(newest + std::chrono::nanoseconds(1h).count() - now));
  auto moved = db->RunPartMover();
  ASSERT_OK(moved.second);
  EXPECT_EQ(moved.first, 0);
  for (const auto& m : tablesOf(**cf, "pa")) EXPECT_EQ(m.Tier, "");

  // One nanosecond older: it moves, and only it (b/ has no rule).
  clock->Advance(1ns);
  moved = db->RunPartMover();
  ASSERT_OK(moved.second);
  EXPECT_EQ(moved.first, 1);
  DBStats st = db->Stats();
  EXPECT_EQ(st.PartMoverMoved, 1u);
  EXPECT_EQ(st.PartMoverErrors, 0u);
  for (const auto& m : tablesOf(**cf, "pa")) {
    EXPECT_EQ(m.Tier, "cold");
    EXPECT_TRUE(base::StatPath(base::path::Join(cold.path(), base::Sprintf("cf_t/%d.klog", m.ID))).has_value());
    EXPECT_FALSE(base::StatPath(base::path::Join(dir.Join("db"), base::Sprintf("cf_t/%d.klog", m.ID))).has_value());
    for (const auto& [id, bytes] : m.BlobBytes) {
      EXPECT_TRUE(base::StatPath(base::path::Join(cold.path(), base::Sprintf("cf_t/%d.blob", id))).has_value());
      EXPECT_FALSE(base::StatPath(base::path::Join(dir.Join("db"), base::Sprintf("cf_t/%d.blob", id))).has_value());
    }
  }
  for (const auto& m : tablesOf(**cf, "pb")) EXPECT_EQ(m.Tier, "");
  expectKeys(*db, cf->get(), 'a', 100, true);
  expectKeys(*db, cf->get(), 'b', 100, true);

  // A part already where its rule wants it is not moved again.
  moved = db->RunPartMover();
  ASSERT_OK(moved.second);
  EXPECT_EQ(moved.first, 0);

  // The move is in the manifest. Read read-only: a writable open starts
  // the compaction workers, which may sweep the part's level-0 tables into
  // level 1 before the check, and a compaction writes its outputs on the
  // default tier (the part mover moves them again once they are due).
  cf->reset();
  ASSERT_OK(db->Close());
  Options ro = o;
  ro.ReadOnly = true;
  db = testutil::mustOpen(ro);
  ASSERT_TRUE(db);
  auto t = db->GetColumnFamily("t");
  expectKeys(*db, t.get(), 'a', 100, true);
  std::vector<manifest::SSTMeta> reopened = tablesOf(*t, "pa");
  EXPECT_FALSE(reopened.empty());
  for (const auto& m : reopened) EXPECT_EQ(m.Tier, "cold");
  ASSERT_OK(db->Close());
}

// The compaction workers run a pass every PartMoverInterval; the pass reads
// the store's clock, so a part ages when the test moves that clock.
TEST(PartMove, CompactionWorkersRunThePasses) {
  qvtest::TempDir dir, cold;
  auto clock = std::make_shared<base::FakeClock>();
  Options o = testutil::dbOptions(dir.path());
  o.Clock = clock;
  o.PartMoverInterval = 5ms;
  o.Tiers = {TierDef{.Name = "cold", .Root = cold.path()}};
  auto db = testutil::mustOpen(o);
  ASSERT_TRUE(db);
  ColumnFamilyOptions co = partCF();
  co.TierRules = {TierRule{.Prefix = "a/", .Tier = "cold", .MinAge = 1h}};
  auto cf = db->CreateColumnFamily("t", co);
  ASSERT_OK(cf);
  fillParts(*db, cf->get(), 50, false);
  EXPECT_EQ(db->Stats().PartMoverMoved, 0u);
  clock->Advance(2h);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (db->Stats().PartMoverMoved == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  DBStats st = db->Stats();
  EXPECT_EQ(st.PartMoverMoved, 1u);
  EXPECT_GE(st.PartMoverPasses, 1u);
  for (const auto& m : tablesOf(**cf, "pa")) EXPECT_EQ(m.Tier, "cold");
  expectKeys(*db, cf->get(), 'a', 50, false);
  ASSERT_OK(db->Close());
}

// A move stopped after its copies and before its manifest write (as a crash
// would stop it) leaves the part where it was; the copies on a local tier
// are strays that the next read-write open sweeps.
TEST(PartMove, StoppedBeforeTheManifestLeavesStraysForTheSweep) {
  qvtest::TempDir dir, cold;
  Options o = baseOptions(dir.path());
  o.Tiers = {TierDef{.Name = "cold", .Root = cold.path()}};
  auto db = testutil::mustOpen(o);
  auto cf = db->CreateColumnFamily("t", partCF());
  ASSERT_OK(cf);
  fillParts(*db, cf->get(), 100, true);
  std::vector<int> stages;
  base::Error err = partOps::relocatePartObserved(engineOf(*db), engineOf(cf->get()), "pa", "cold", [&](int stage) {
    stages.push_back(stage);
    return stage == 1 ? base::Errorf("stopped") : base::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(stages, (std::vector<int>{0, 1}));
  const std::string tierDir = base::path::Join(cold.path(), "cf_t");
  const std::vector<std::string> strays = base::ListDir(tierDir).value_or(std::vector<std::string>{});
  EXPECT_FALSE(strays.empty());
  for (const auto& m : tablesOf(**cf, "pa")) EXPECT_EQ(m.Tier, "");
  expectKeys(*db, cf->get(), 'a', 100, true);
  cf->reset();
  ASSERT_OK(db->Close());

  db = testutil::mustOpen(o);
  ASSERT_TRUE(db);
  EXPECT_TRUE(base::ListDir(tierDir).value_or(std::vector<std::string>{}).empty());
  auto t = db->GetColumnFamily("t");
  expectKeys(*db, t.get(), 'a', 100, true);
  // Observed to its end, the same move goes through all four stages.
  stages.clear();
  ASSERT_OK(partOps::relocatePartObserved(engineOf(*db), engineOf(t.get()), "pa", "cold", [&](int stage) {
    stages.push_back(stage);
    return base::Error();
  }));
  EXPECT_EQ(stages, (std::vector<int>{0, 1, 2, 3}));
  expectKeys(*db, t.get(), 'a', 100, true);
  ASSERT_OK(db->Close());
}

TEST(PartMove, Refusals) {
  qvtest::TempDir dir, cold;
  Options o = baseOptions(dir.path());
  o.Tiers = {TierDef{.Name = "cold", .Root = cold.path()}};
  auto db = testutil::mustOpen(o);
  auto cf = db->CreateColumnFamily("t", partCF());
  ASSERT_OK(cf);
  fillParts(*db, cf->get(), 20, false);
  struct Case {
    std::string part, tier;
    const base::Error* sentinel;
    std::string message;
  };
  const std::string unknown =
      "unknown storage tier %q: MovePartToTier names a tier declared in Options.Tiers (\"ssd\" and \"\" mean the "
      "default tier, which is not a move target — there is no demotion path)";
  const Case cases[] = {
      {"", "cold", &ErrInvalidArguments,
       "orbelkv: invalid arguments: the implicit default partition is not a movable part"},
      {"pa", "ssd", &ErrInvalidArguments, "orbelkv: invalid arguments: " + base::Sprintf(unknown, "ssd")},
      {"pa", "", &ErrInvalidArguments, "orbelkv: invalid arguments: " + base::Sprintf(unknown, "")},
      {"pa", "warm", &ErrInvalidArguments, "orbelkv: invalid arguments: " + base::Sprintf(unknown, "warm")},
      {"pz", "cold", &ErrNotFound, "orbelkv: not found: column family \"t\" has no materialized partition \"pz\""},
  };
  for (const Case& c : cases) {
    base::Error err = db->MovePartToTier(cf->get(), c.part, c.tier);
    ASSERT_TRUE(err) << c.part << " " << c.tier;
    EXPECT_TRUE(base::Is(err, *c.sentinel));
    EXPECT_EQ(err.Message(), c.message);
  }
  // Already there: success without copying.
  ASSERT_OK(db->MovePartToTier(cf->get(), "pa", "cold"));
  ASSERT_OK(db->MovePartToTier(cf->get(), "pa", "cold"));
  expectKeys(*db, cf->get(), 'a', 20, false);
  ASSERT_OK(db->Close());
}

// A failed upload of the second of three tables removes what the move
// uploaded (the failed key included), leaves the part where it was, and
// ends the mover's pass with the error.
TEST(PartMove, FailedUploadCleansUpAndCounts) {
  qvtest::TempDir dir, root;
  auto inner = testutil::newTestStore("fs", root.path());
  auto store = std::make_shared<testutil::wrapStore>(inner);
  std::vector<std::string> tried;
  store->failWrite = [&](std::string_view key) -> base::Error {
    tried.emplace_back(key);
    if (tried.size() == 2) return base::Errorf("injected");
    return {};
  };
  Options o = baseOptions(dir.path());
  o.Tiers = {TierDef{.Name = "remote", .Root = "tier", .Store = store}};
  auto db = testutil::mustOpen(o);
  ColumnFamilyOptions co = partCF();
  co.TierRules = {TierRule{.Prefix = "a/", .Tier = "remote", .MinAge = 0ns}};
  auto cf = db->CreateColumnFamily("t", co);
  ASSERT_OK(cf);
  fillParts(*db, cf->get(), 200, false);
  ASSERT_GE(tablesOf(**cf, "pa").size(), 3u);

  auto moved = db->RunPartMover();
  ASSERT_TRUE(moved.second);
  EXPECT_EQ(moved.first, 0);
  EXPECT_NE(moved.second.Message().find("part move \"pa\" -> tier \"remote\": uploading "), std::string::npos)
      << moved.second.Message();
  EXPECT_NE(moved.second.Message().find(": injected"), std::string::npos);
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(store->deletes.load(), 2);
  auto left = inner->List(base::Background(), "");
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty());
  DBStats st = db->Stats();
  EXPECT_EQ(st.PartMoverErrors, 1u);
  EXPECT_EQ(st.PartMoverMoved, 0u);
  for (const auto& m : tablesOf(**cf, "pa")) EXPECT_EQ(m.Tier, "");
  expectKeys(*db, cf->get(), 'a', 200, false);

  // Without the failure the part goes, and reads come from the store.
  auto local = db->ExportPart(cf->get(), "pa");
  ASSERT_OK(local);
  store->failWrite = nullptr;
  moved = db->RunPartMover();
  ASSERT_OK(moved.second);
  EXPECT_EQ(moved.first, 1);
  for (const auto& m : tablesOf(**cf, "pa")) EXPECT_EQ(m.Tier, "remote");
  expectKeys(*db, cf->get(), 'a', 200, false);
  // Exported from the store (whole-object reads), the part has the digest
  // it had on the default tier.
  const int gets = store->gets.load();
  auto remote = db->ExportPart(cf->get(), "pa");
  ASSERT_OK(remote);
  EXPECT_EQ(store->gets.load() - gets, static_cast<int>(remote->Tables.size()));
  EXPECT_EQ(remote->Tables[0].Tier, "remote");
  EXPECT_EQ(remote->DigestHex(), local->DigestHex());
  EXPECT_EQ(db->Stats().PartMoverMoved, 1u);
  ASSERT_OK(db->Close());
}

// A tiered table's file lies under its family's name on the tier, where a
// rename would not find it: rename refuses such a family, before and after
// a reopen, and every key stays readable.
TEST(PartMove, RenameRefusesAFamilyWithTieredTables) {
  qvtest::TempDir dir, cold;
  Options o = baseOptions(dir.path());
  o.Tiers = {TierDef{.Name = "cold", .Root = cold.path()}};
  auto db = testutil::mustOpen(o);
  ASSERT_TRUE(db);
  auto cf = db->CreateColumnFamily("t", partCF());
  ASSERT_OK(cf);
  fillParts(*db, cf->get(), 100, true);
  ASSERT_OK(db->MovePartToTier(cf->get(), "pa", "cold"));
  cf->reset();
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "as moved" : "reopened");
    auto t = db->GetColumnFamily("t");
    ASSERT_TRUE(t);
    bool tiered = false;
    for (const auto& m : tablesOf(*t, "pa")) tiered = tiered || m.Tier == "cold";
    ASSERT_TRUE(tiered);
    base::Error err = db->RenameColumnFamily("t", "u");
    EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
    EXPECT_EQ(err.Message(),
              "orbelkv: invalid arguments: column family \"t\" has tables on storage tier \"cold\", where their "
              "files lie under the family's name; rename does not move them, so a family with tiered tables "
              "cannot be renamed");
    EXPECT_EQ(db->GetColumnFamily("u"), nullptr);
    expectKeys(*db, t.get(), 'a', 100, true);
    expectKeys(*db, t.get(), 'b', 100, true);
    t.reset();
    ASSERT_OK(db->Close());
    db = testutil::mustOpen(o);
    ASSERT_TRUE(db);
  }
  ASSERT_OK(db->Close());
}

// A pass that ends early on a failure still says how many parts it moved
// before it.
TEST(PartMove, PassEndedByAFailureReportsWhatItMoved) {
  qvtest::TempDir dir, root;
  auto inner = testutil::newTestStore("fs", root.path());
  auto store = std::make_shared<testutil::wrapStore>(inner);
  Options o = baseOptions(dir.path());
  o.Tiers = {TierDef{.Name = "remote", .Root = "tier", .Store = store}};
  auto db = testutil::mustOpen(o);
  ColumnFamilyOptions co = partCF();
  co.TierRules = {TierRule{.Prefix = "a/", .Tier = "remote", .MinAge = 0ns},
                  TierRule{.Prefix = "b/", .Tier = "remote", .MinAge = 0ns}};
  auto cf = db->CreateColumnFamily("t", co);
  ASSERT_OK(cf);
  fillParts(*db, cf->get(), 200, false);
  // Parts go in name order: pa whole, then the first upload of pb fails.
  const size_t paTables = tablesOf(**cf, "pa").size();
  ASSERT_GE(paTables, 1u);
  size_t uploads = 0;
  store->failWrite = [&](std::string_view) -> base::Error {
    return ++uploads == paTables + 1 ? base::Errorf("injected") : base::Error();
  };
  auto [moved, err] = db->RunPartMover();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("part move \"pb\" -> tier \"remote\": uploading "), std::string::npos)
      << err.Message();
  EXPECT_EQ(moved, 1);
  DBStats st = db->Stats();
  EXPECT_EQ(st.PartMoverMoved, 1u);
  EXPECT_EQ(st.PartMoverErrors, 1u);
  for (const auto& m : tablesOf(**cf, "pa")) EXPECT_EQ(m.Tier, "remote");
  for (const auto& m : tablesOf(**cf, "pb")) EXPECT_EQ(m.Tier, "");
  store->failWrite = nullptr;
  ASSERT_OK(db->Close());
}

// A part published on a shared tier and exported mounts into another store
// that declares the same root as a shared tier of its own.
class PartMount : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = baseOptions(pubDir_.path());
    o.Tiers = {TierDef{.Name = "pub", .Root = shared_.path(), .Shared = true}};
    pub_ = testutil::mustOpen(o);
    ASSERT_TRUE(pub_);
    auto cf = pub_->CreateColumnFamily("t", partCF());
    ASSERT_OK(cf);
    fillParts(*pub_, cf->get(), 200, false);
    ASSERT_OK(pub_->MovePartToTier(cf->get(), "pa", "pub"));
    auto m = pub_->ExportPart(cf->get(), "pa");
    ASSERT_OK(m);
    manifest_ = *m;

    Options o2 = baseOptions(mountDir_.path());
    o2.Tiers = {TierDef{.Name = "shared", .Root = shared_.path(), .Shared = true},
                TierDef{.Name = "own", .Root = own_.path()}};
    db_ = testutil::mustOpen(o2);
    ASSERT_TRUE(db_);
    auto m2 = db_->CreateColumnFamily("m", partCF());
    ASSERT_OK(m2);
    cf_ = *m2;
  }
  void TearDown() override {
    if (db_) {
      EXPECT_OK(db_->Close());
    }
    if (pub_) {
      EXPECT_OK(pub_->Close());
    }
  }
  qvtest::TempDir pubDir_, mountDir_, shared_, own_;
  std::unique_ptr<DB> pub_, db_;
  std::shared_ptr<ColumnFamily> cf_;
  PartManifest manifest_;
};

TEST_F(PartMount, MountsServesAndRefusesASecondMount) {
  ASSERT_FALSE(manifest_.Tables.empty());
  for (const PartTable& t : manifest_.Tables) EXPECT_FALSE(t.Object.empty());
  ASSERT_OK(db_->AttachPartByRef(cf_.get(), manifest_, "shared"));
  expectKeys(*db_, cf_.get(), 'a', 200, false);
  std::vector<manifest::SSTMeta> mounted = tablesOf(*cf_, "pa");
  ASSERT_EQ(mounted.size(), manifest_.Tables.size());
  for (const auto& m : mounted) {
    EXPECT_EQ(m.Tier, "shared");
    EXPECT_EQ(m.Level, 1);
  }

  base::Error err = db_->AttachPartByRef(cf_.get(), manifest_, "shared");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrAlreadyExists));
  const manifest::SSTMeta* first = nullptr;
  for (const auto& m : mounted) {
    if (m.Object == manifest_.Tables[0].Object) first = &m;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(err.Message(), base::Sprintf("orbelkv: already exists: object %q is already mounted in column family "
                                         "\"m\" as table %d; mounting it again would install a second catalog "
                                         "entry over the same bytes",
                                         first->Object, first->ID));

  // The mount survives a reopen of the mounting store.
  ASSERT_OK(db_->Close());
  Options o2 = baseOptions(mountDir_.path());
  o2.Tiers = {TierDef{.Name = "shared", .Root = shared_.path(), .Shared = true}};
  db_ = testutil::mustOpen(o2);
  ASSERT_TRUE(db_);
  cf_ = db_->GetColumnFamily("m");
  expectKeys(*db_, cf_.get(), 'a', 200, false);
}

TEST_F(PartMount, WrongClaimsAreRefused) {
  PartManifest wrong = manifest_;
  wrong.Tables[0].NumEntries += 1;
  wrong.Tables[0].MinKey = "zzz";  // the entry count is reported first
  base::Error err = db_->AttachPartByRef(cf_.get(), wrong, "shared");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
  EXPECT_EQ(err.Message(), base::Sprintf("orbelkv: invalid arguments: mounting part \"pa\": %s claims entry count %d "
                                         "but the file has %d — the manifest is wrong or stale, so the whole part "
                                         "is refused",
                                         wrong.Tables[0].Object, wrong.Tables[0].NumEntries,
                                         manifest_.Tables[0].NumEntries));
  EXPECT_TRUE(tablesOf(*cf_, "pa").empty());

  wrong = manifest_;
  wrong.Tables.back().MaxKey = "a";
  err = db_->AttachPartByRef(cf_.get(), wrong, "shared");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(" claims max key [97] but the file has ["), std::string::npos) << err.Message();

  // What a mount does not read may be wrong.
  wrong = manifest_;
  wrong.Digest[0] ^= 1;
  for (PartTable& t : wrong.Tables) {
    t.Content[0] ^= 1;
    t.BlobSize = 12345;
  }
  ASSERT_OK(db_->AttachPartByRef(cf_.get(), wrong, "shared"));
  expectKeys(*db_, cf_.get(), 'a', 200, false);
}

// A part confined to a name the family already carries locally would merge
// with it: refused, nothing installed.
TEST_F(PartMount, StampTakenLocallyIsRefused) {
  fillParts(*db_, cf_.get(), 20, false);
  // Mounted tables are placed in the bottom only when they overlap nothing
  // there: move the local part's keys out of the way first.
  ASSERT_OK(db_->DetachPart(cf_.get(), "pa"));
  ASSERT_OK(db_->AddPartitionRule(cf_.get(), {"c/", "pa"}));
  for (int i = 0; i < 20; ++i) ASSERT_OK(db_->Put(cf_.get(), keyAt('c', i), "v"));
  ASSERT_OK(db_->FlushMemtable(cf_.get()));
  ASSERT_OK(db_->Compact(cf_.get()));
  ASSERT_FALSE(tablesOf(*cf_, "pa").empty());
  base::Error err = db_->AttachPartByRef(cf_.get(), manifest_, "shared");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrAlreadyExists));
  EXPECT_NE(err.Message().find("with partition \"pa\", which column family \"m\" already materializes locally"),
            std::string::npos)
      << err.Message();
  for (const auto& m : tablesOf(*cf_, "pa")) EXPECT_TRUE(m.Object.empty());
}

TEST_F(PartMount, Refusals) {
  PartManifest noObject = manifest_;
  noObject.Tables[0].Object.clear();
  PartManifest badObject = manifest_;
  badObject.Tables[0].Object = "cf_t/00000000000000AB-7";
  PartManifest twice = manifest_;
  twice.Tables.push_back(twice.Tables[0]);
  PartManifest none;
  none.Partition = "pa";
  struct Case {
    const char* name;
    const PartManifest* m;
    std::string tier;
    std::string message;
  };
  const std::string noTier =
      "orbelkv: invalid arguments: this database declares no tier %q; a mount reads through a tier of its own "
      "Options.Tiers, so the shared root must be declared here too (the publisher's name for it is not carried in "
      "the manifest)";
  const Case cases[] = {
      {"default tier", &manifest_, "", base::Sprintf(noTier, "")},
      {"alias", &manifest_, "ssd", base::Sprintf(noTier, "ssd")},
      {"undeclared", &manifest_, "pub", base::Sprintf(noTier, "pub")},
      {"not shared", &manifest_, "own",
       "orbelkv: invalid arguments: tier \"own\" is declared but not Shared; only a shared tier is delete-free, and "
       "mounting through a tier this process treats as its own would let retirement and the startup sweep reclaim "
       "another publisher's files"},
      {"no tables", &none, "shared",
       "orbelkv: invalid arguments: the part manifest for \"pa\" names no tables, so there is nothing to mount"},
      {"no object", &noObject, "shared",
       "orbelkv: invalid arguments: table 0 of part \"pa\" carries no object stem, so this manifest is not an "
       "exported publication — export the part again AFTER moving it onto the shared tier (MovePartToTier), which "
       "is what names its files"},
      {"not published", &badObject, "shared",
       "orbelkv: invalid arguments: table 0 of part \"pa\" names \"cf_t/00000000000000AB-7\", which is not a "
       "published object name (a publication is named cf_<family>/<16 hex digits>-<table id>); this manifest was "
       "not produced by exporting a published part"},
      {"twice", &twice, "shared",
       base::Sprintf("orbelkv: invalid arguments: the part manifest names object %q twice",
                     manifest_.Tables[0].Object)},
  };
  for (const Case& c : cases) {
    base::Error err = db_->AttachPartByRef(cf_.get(), *c.m, c.tier);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(base::Is(err, ErrInvalidArguments)) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
  EXPECT_TRUE(tablesOf(*cf_, "pa").empty());
}

// Attaching in object-store mode mirrors the adopted blob files too, so a
// restore of the mirror serves the part's blob values.
TEST(PartAttachMirror, RestoreOfTheMirrorServesBlobValues) {
  qvtest::TempDir src, dst, bucket, restored;
  std::string detached;
  {
    auto db = testutil::mustOpen(baseOptions(src.path()));
    auto cf = db->CreateColumnFamily("t", partCF());
    ASSERT_OK(cf);
    fillParts(*db, cf->get(), 100, true);
    auto d = db->DetachPart(cf->get(), "pa");
    ASSERT_OK(d);
    detached = d->Dir;
    ASSERT_OK(db->Close());
  }
  auto store = testutil::newTestStore("fs", bucket.path());
  {
    Options o = baseOptions(dst.path());
    o.ObjectStore = store;
    auto db = testutil::mustOpen(o);
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("t", partCF());
    ASSERT_OK(cf);
    // Enough writes that the part's sequences are not above this store's.
    for (int i = 0; i < 500; ++i) ASSERT_OK(db->Put(cf->get(), keyAt('z', i), "v"));
    ASSERT_OK(db->AttachPart(cf->get(), detached));
    expectKeys(*db, cf->get(), 'a', 100, true);
    ASSERT_OK(db->Close());
  }
  ASSERT_OK(RestoreFromObjectStore(base::Background(), *store, "", restored.Join("db")));
  auto db = testutil::mustOpen(baseOptions(restored.Join("db")));
  ASSERT_TRUE(db);
  expectKeys(*db, db->GetColumnFamily("t").get(), 'a', 100, true);
  ASSERT_OK(db->Close());
}

// Two fresh stores draw the same blob file numbers for the same steps: a
// part brought from one into the other, by attach or by mount, carries blob
// ids that a family of the receiving store uses for other bytes. Scans that
// keep blob values in the block cache still read each file's own values,
// whichever family is read first, before and after a reopen.
TEST(PartBlobCache, ForeignBlobIdsReadTheirOwnValues) {
  constexpr int kKeys = 100;
  auto tagged = [](std::string_view tag, int i) { return std::string(tag) + valueAt(i, true); };
  auto fill = [&](DB& db, ColumnFamily* cf, std::string_view tag) {
    for (char p : {'a', 'b'}) {
      for (int i = 0; i < kKeys; ++i) ASSERT_OK(db.Put(cf, keyAt(p, i), tagged(tag, i)));
      ASSERT_OK(db.FlushMemtable(cf));
    }
    ASSERT_OK(db.Compact(cf));
  };
  // The values of keys p/0.. scanned with or without CacheAllReads, in
  // order; those with the wrong tag are counted.
  auto wrong = [&](DB& db, ColumnFamily& cf, char p, std::string_view tag, bool cacheAll) {
    IteratorOptions io;
    io.CacheAllReads = cacheAll;
    std::unique_ptr<SnapshotHandle> snap = db.AcquireSnapshot();
    std::unique_ptr<Iterator> it = snap->NewIteratorOpts(cf, io);
    int bad = 0, seen = 0;
    for (it->Seek(keyAt(p, 0)); it->Valid() && it->Key() <= keyAt(p, kKeys - 1); it->Next()) {
      if (it->Value() != tagged(tag, seen)) ++bad;
      ++seen;
    }
    EXPECT_OK(it->Err());
    EXPECT_EQ(seen, kKeys);
    return bad;
  };
  for (bool mount : {false, true}) {
    for (bool cacheAll : {true, false}) {
      SCOPED_TRACE(base::Sprintf("%s, CacheAllReads %s", mount ? "mount" : "attach", cacheAll ? "on" : "off"));
      qvtest::TempDir aDir, bDir, shared;
      std::string partDir;
      PartManifest exported;
      {
        Options o = baseOptions(aDir.path());
        o.Tiers = {TierDef{.Name = "pub", .Root = shared.path(), .Shared = true}};
        auto a = testutil::mustOpen(o);
        ASSERT_TRUE(a);
        auto t = a->CreateColumnFamily("t", partCF());
        ASSERT_OK(t);
        fill(*a, t->get(), "A");
        if (mount) {
          ASSERT_OK(a->MovePartToTier(t->get(), "pa", "pub"));
          auto m = a->ExportPart(t->get(), "pa");
          ASSERT_OK(m);
          exported = *m;
        } else {
          auto d = a->DetachPart(t->get(), "pa");
          ASSERT_OK(d);
          partDir = d->Dir;
        }
        t->reset();
        ASSERT_OK(a->Close());
      }
      Options o = baseOptions(bDir.path());
      o.Tiers = {TierDef{.Name = "shared", .Root = shared.path(), .Shared = true}};
      auto b = testutil::mustOpen(o);
      ASSERT_TRUE(b);
      auto x = b->CreateColumnFamily("x", partCF());
      ASSERT_OK(x);
      fill(*b, x->get(), "B");
      auto t = b->CreateColumnFamily("t", partCF());
      ASSERT_OK(t);
      EXPECT_EQ(wrong(*b, **x, 'a', "B", cacheAll), 0);
      if (mount) {
        ASSERT_OK(b->AttachPartByRef(t->get(), exported, "shared"));
      } else {
        ASSERT_OK(b->AttachPart(t->get(), partDir));
      }
      EXPECT_EQ(wrong(*b, **t, 'a', "A", cacheAll), 0);
      EXPECT_EQ(wrong(*b, **x, 'a', "B", cacheAll), 0);
      x->reset();
      t->reset();
      ASSERT_OK(b->Close());
      // After a reopen the part is read first.
      b = testutil::mustOpen(o);
      ASSERT_TRUE(b);
      EXPECT_EQ(wrong(*b, *b->GetColumnFamily("t"), 'a', "A", cacheAll), 0);
      EXPECT_EQ(wrong(*b, *b->GetColumnFamily("x"), 'a', "B", cacheAll), 0);
      ASSERT_OK(b->Close());
    }
  }
}

}  // namespace
}  // namespace orbelkv
