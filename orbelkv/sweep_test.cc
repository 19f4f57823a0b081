// The start-up sweep as a read-write open runs it.
#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/path.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/internal/durablefile.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

bool exists(const std::string& p) { return base::StatPath(p).has_value(); }

TEST(StartupSweep, ClaimsEachFileForItsTier) {
  qvtest::TempDir dir, cold, warm;
  Options o = testutil::dbOptions(dir.path());
  o.Tiers = {TierDef{"cold", cold.path(), nullptr, false}};
  const std::string cfDir = base::path::Join(dir.path(), "cf_docs");
  const std::string coldDir = base::path::Join(cold.path(), "cf_docs");
  uint64_t id = 0;
  {
    auto db = testutil::mustOpen(o);
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("docs", testutil::smallCF());
    ASSERT_OK(cf);
    seams::holdCompacting(**cf, true);
    ASSERT_OK(db->Put(cf->get(), "k", "v"));
    ASSERT_OK(db->FlushMemtable(cf->get()));
    auto l0 = seams::level(**cf, 0);
    ASSERT_EQ(l0.size(), 1u);
    manifest::SSTMeta m = l0[0]->meta();
    id = m.ID;
    l0.clear();
    // The table moves to cold, as a part move would leave it.
    ASSERT_OK(base::MkdirAll(coldDir));
    const std::string name = std::to_string(id) + ".klog";
    ASSERT_OK(copyFileDurableExcl(base::path::Join(cfDir, name), base::path::Join(coldDir, name)));
    m.Tier = "cold";
    tableEdit e;
    seams::removeTable(**cf, e, id);
    e.added.push_back(seams::newTable(**cf, m));
    e.offerCompaction = false;
    ASSERT_OK(engineOf(**cf).applyEdit(std::move(e)));
    seams::holdCompacting(**cf, false);
    cf->reset();
    ASSERT_OK(db->Close());
  }
  const std::string name = std::to_string(id) + ".klog";
  // A move cut short before its source went: the family directory keeps a
  // copy of a table the manifest places on cold.
  ASSERT_OK(copyFileDurableExcl(base::path::Join(coldDir, name), base::path::Join(cfDir, name)));
  // Unclaimed files, canonically named or not.
  for (const char* f : {"99.klog", "012.klog", "+12.klog", "12.KLOG", "12.klog.tmp"}) {
    ASSERT_OK(base::WriteFile(base::path::Join(cfDir, f), "x"));
    ASSERT_OK(base::WriteFile(base::path::Join(coldDir, f), "x"));
  }
  {
    auto db = testutil::mustOpen(o);
    ASSERT_TRUE(db);
    EXPECT_FALSE(exists(base::path::Join(cfDir, name)));  // placed on cold: the stray copy goes
    EXPECT_TRUE(exists(base::path::Join(coldDir, name)));
    // The family directory's own unclaimed table goes; a tier's unknown id
    // is not this store's to judge.
    EXPECT_FALSE(exists(base::path::Join(cfDir, "99.klog")));
    EXPECT_TRUE(exists(base::path::Join(coldDir, "99.klog")));
    for (const char* f : {"012.klog", "+12.klog", "12.KLOG", "12.klog.tmp"}) {
      EXPECT_TRUE(exists(base::path::Join(cfDir, f))) << f;
      EXPECT_TRUE(exists(base::path::Join(coldDir, f))) << f;
    }
    auto cf = db->GetColumnFamily("docs");
    ASSERT_TRUE(cf);
    EXPECT_EQ(db->Get(cf.get(), "k").value_or("<missing>"), "v");  // read from cold
    cf.reset();
    ASSERT_OK(db->Close());
  }
  // A tier directory that exists but cannot be read fails the open.
  const std::string warmDir = base::path::Join(warm.path(), "cf_docs");
  ASSERT_OK(base::WriteFile(warmDir, "not a directory"));
  o.Tiers.push_back(TierDef{"warm", warm.path(), nullptr, false});
  auto db = Open(o);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message().rfind("sweeping tier directory " + warmDir + " (tier \"warm\"): ", 0), 0u)
      << db.error().Message();
}

}  // namespace
}  // namespace orbelkv
