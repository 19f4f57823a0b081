#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/levelset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/memtable/memtable.h"
#include "orbelkv/engine/read_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using readtest::makeTable;
using readtest::Ver;

// A table of a case: its name in the case, level, key range and sequence.
struct T {
  std::string name;
  int level;
  std::string lo, hi;
  uint64_t seq;
};

class LevelSetTest : public readtest::ReadFixture {
 protected:
  tableRef make(const T& t) {
    tableRef r = makeTable(*db_, *cf_, t.level, {{t.lo, t.seq, "v"}, {t.hi, t.seq, "v"}});
    if (r) names_[r->meta().ID] = t.name;
    return r;
  }
  base::Error add(const std::vector<T>& ts, std::vector<std::string> remove = {}) {
    tableEdit e;
    for (const T& t : ts) {
      e.added.push_back(make(t));
      e.maxSeq = std::max(e.maxSeq, t.seq);
    }
    for (const std::string& n : remove) seams::removeTable(*cf_, e, idOf(n));
    return engineOf(cf_)->applyEdit(std::move(e));
  }
  uint64_t idOf(const std::string& name) const {
    for (const auto& [id, n] : names_) {
      if (n == name) return id;
    }
    ADD_FAILURE() << "no table " << name;
    return 0;
  }
  // The family's levels by table name, trailing empty levels left out.
  std::vector<std::vector<std::string>> levels() {
    std::vector<std::vector<std::string>> out;
    for (const auto& level : seams::levels(*cf_)) {
      out.emplace_back();
      for (const tableRef& t : level) out.back().push_back(names_[t->meta().ID]);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // The current read view's levels, as levels() names them.
  std::vector<std::vector<std::string>> viewLevels() {
    std::vector<std::vector<std::string>> out;
    viewRef v = engineOf(cf_)->currentView();
    for (const auto& level : v->levels) {
      out.emplace_back();
      for (const tableRef& t : level) out.back().push_back(names_[t->meta().ID]);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // The levels the manifest on disk lists.
  std::vector<std::vector<std::string>> manifestLevels() {
    std::vector<std::vector<std::string>> out;
    auto m = manifest::Load(manifest::Path(dir_.path()));
    EXPECT_TRUE(m.has_value());
    if (!m) return out;
    const std::string name = cf_->Name();
    auto cf = std::find_if(m->CFs.begin(), m->CFs.end(), [&](const manifest::CFManifest& c) { return c.Name == name; });
    if (cf == m->CFs.end()) return out;
    for (const manifest::SSTMeta& t : cf->SSTables) {
      if (out.size() <= static_cast<size_t>(t.Level)) out.resize(static_cast<size_t>(t.Level) + 1);
      out[static_cast<size_t>(t.Level)].push_back(names_[t.ID]);
    }
    for (auto& l : out) std::sort(l.begin(), l.end());
    return out;
  }
  static std::vector<std::vector<std::string>> sorted(std::vector<std::vector<std::string>> ls) {
    for (auto& l : ls) std::sort(l.begin(), l.end());
    return ls;
  }

  std::map<uint64_t, std::string> names_;
};

TEST_F(LevelSetTest, EditsSpliceSortAndPersist) {
  struct Case {
    const char* name;
    std::vector<T> before;
    std::vector<T> added;
    std::vector<std::string> removed;
    std::vector<std::vector<std::string>> want;
  };
  const Case kCases[] = {
      {"a newer flush goes in front of level 0",
       {{"a", 0, "k1", "k5", 3}},
       {{"b", 0, "k2", "k3", 7}},
       {},
       {{"b", "a"}}},
      {"an ingestion of an older sequence sorts behind",
       {{"a", 0, "k1", "k5", 9}},
       {{"b", 0, "k2", "k3", 4}},
       {},
       {{"a", "b"}}},
      {"outputs replace inputs across two levels",
       {{"a", 0, "c", "f", 9}, {"b", 1, "a", "d", 5}, {"c", 1, "e", "h", 5}, {"d", 1, "x", "z", 5}},
       {{"e", 1, "a", "e", 9}, {"f", 1, "f", "h", 9}},
       {"a", "b", "c"},
       {{}, {"e", "f", "d"}}},
      {"a deeper level appears",
       {{"a", 0, "a", "b", 2}},
       {{"b", 3, "c", "d", 1}},
       {},
       {{"a"}, {}, {}, {"b"}}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A family of its own for each case.
    auto cf = db_->CreateColumnFamily(base::Sprintf("case%d", n++), testutil::smallCF());
    ASSERT_OK(cf);
    cf_ = *cf;
    names_.clear();
    for (const T& t : c.before) ASSERT_OK(add({t}));
    ASSERT_OK(add(c.added, c.removed));
    EXPECT_EQ(levels(), c.want);
    EXPECT_EQ(viewLevels(), c.want);
    EXPECT_EQ(manifestLevels(), sorted(c.want));
    // The removed tables' files go once nothing holds them.
    for (const std::string& n : c.removed) {
      EXPECT_FALSE(base::StatPath(engineOf(cf_)->klogPath(idOf(n)))) << n;
    }
  }
}

// The safety net: an edit whose splice would take out a table it did not
// say it may remove stops the process before any reader sees the loss.
TEST_F(LevelSetTest, AnEditDroppingATableItDoesNotNameStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_OK(add({{"a", 1, "k1", "k3", 3}, {"b", 1, "k5", "k7", 4}}));
  tableEdit e;
  e.what = "compaction";
  seams::removeTable(*cf_, e, idOf("a"));
  // The edit names a, but its splice also takes b.
  e.removed.push_back(idOf("b"));
  EXPECT_DEATH((void)engineOf(cf_)->applyEdit(std::move(e)),
               base::Sprintf("orbelkv: compaction install dropped table %d \\(level 1\\), which was not one of its "
                             "inputs — that is committed data becoming unreachable",
                             idOf("b")));
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{}, {"a", "b"}}));
}

// Blocks the next manifest saves: their temporary file cannot be created.
void blockManifest(const std::string& dir) {
  ASSERT_OK(base::MakeDir(base::path::Join(dir, "MANIFEST.tmp")));
}
void unblockManifest(const std::string& dir) { ASSERT_OK(base::RemoveAll(base::path::Join(dir, "MANIFEST.tmp"))); }

// An edit whose manifest write fails is taken back (its inputs return, its
// outputs leave, its logs stay) and trips the latch; a table another edit
// installed meanwhile stays.
TEST_F(LevelSetTest, FailedManifestWriteRollsBack) {
  ASSERT_OK(add({{"a", 0, "k1", "k5", 3}}));
  const std::string log = base::path::Join(engineOf(cf_)->cfDir(), "wal-99.log");
  ASSERT_OK(base::WriteFile(log, "x"));

  bool once = true;
  seams::hooks(*cf_).beforeManifest = [&] {
    if (!once) return;
    once = false;
    // Another flush lands between this edit's splice and its manifest write.
    unblockManifest(dir_.path());
    EXPECT_OK(add({{"b", 0, "k6", "k7", 8}}));
    blockManifest(dir_.path());
  };
  blockManifest(dir_.path());
  tableEdit e;
  e.added.push_back(make({"x", 0, "k1", "k5", 9}));
  seams::removeTable(*cf_, e, idOf("a"));
  e.logsToRemove.push_back(log);
  base::Error err = engineOf(cf_)->applyEdit(std::move(e));
  seams::hooks(*cf_).beforeManifest = nullptr;
  ASSERT_TRUE(err);
  EXPECT_TRUE(db_->Poisoned().first);
  EXPECT_EQ(levels(), (std::vector<std::vector<std::string>>{{"b", "a"}}));
  EXPECT_EQ(viewLevels(), levels());
  EXPECT_TRUE(base::StatPath(log).has_value()) << "a log went before a manifest listed its data";
  // The rolled-back table's file stays: a manifest may still list it.
  EXPECT_TRUE(base::StatPath(engineOf(cf_)->klogPath(idOf("x"))).has_value());
  unblockManifest(dir_.path());
}

// A flush lets its memtable go once its table is in the view, before the
// manifest write; when that write fails, the table stays and serves reads,
// the log stays, the latch trips, and the next open finds every entry.
TEST_F(LevelSetTest, FlushedMemtableGoesAtTheSpliceAndItsTableOutlivesAFailedWrite) {
  for (int i = 0; i < 200; ++i) put(base::Sprintf("k%03d", i), base::Sprintf("v%d", i));
  ColumnFamilyEngine* cf = engineOf(cf_).get();
  std::weak_ptr<memtable::Memtable> mem;
  seams::hooks(*cf_).flushStart = [&] {
    const std::vector<std::shared_ptr<immMemtable>> frozen = seams::frozen(*cf_);
    if (!frozen.empty()) mem = frozen.front()->mem;
  };
  bool checked = false;
  seams::hooks(*cf_).beforeManifest = [&] {
    checked = true;
    EXPECT_FALSE(mem.lock()) << "the memtable outlived its table's splice";
    EXPECT_TRUE(seams::frozen(*cf_).empty());
    EXPECT_EQ(seams::level(*cf_, 0).size(), 1u);
  };
  blockManifest(dir_.path());
  cf->rotateMemtable(true);
  ASSERT_TRUE(seams::waitFlushFailure(*cf_));
  seams::hooks(*cf_).flushStart = nullptr;
  seams::hooks(*cf_).beforeManifest = nullptr;
  EXPECT_TRUE(checked);
  EXPECT_TRUE(db_->Poisoned().first);
  EXPECT_EQ(cf_->Stats().NumImmutable, 0);
  ASSERT_EQ(seams::levels(*cf_).size(), 1u);
  ASSERT_EQ(seams::levels(*cf_)[0].size(), 1u);
  EXPECT_EQ(engineOf(cf_)->currentView()->levels[0].size(), 1u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(testutil::get(*db_, cf_.get(), base::Sprintf("k%03d", i)).value_or("?"), base::Sprintf("v%d", i));
  }
  EXPECT_TRUE(base::StatPath(base::path::Join(cf->cfDir(), "wal-0.log")).has_value());

  unblockManifest(dir_.path());
  cf_.reset();
  (void)db_->Close();
  db_.reset();
  db_ = testutil::mustOpen(testutil::dbOptions(dir_.path()));
  ASSERT_TRUE(db_);
  EXPECT_FALSE(db_->Poisoned().first);
  cf_ = db_->GetColumnFamily("c");
  ASSERT_TRUE(cf_);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(testutil::get(*db_, cf_.get(), base::Sprintf("k%03d", i)).value_or("?"), base::Sprintf("v%d", i));
  }
}

// Logs go only once the manifest that lists the edit's tables is durable.
TEST_F(LevelSetTest, LogsGoAfterTheManifest) {
  const std::string log = base::path::Join(engineOf(cf_)->cfDir(), "wal-99.log");
  ASSERT_OK(base::WriteFile(log, "x"));
  tableEdit e;
  e.added.push_back(make({"a", 0, "k1", "k5", 3}));
  e.logsToRemove.push_back(log);
  bool checked = false;
  seams::hooks(*cf_).beforeManifest = [&] {
    checked = true;
    EXPECT_TRUE(base::StatPath(log).has_value());
    EXPECT_TRUE(manifestLevels().empty());
  };
  ASSERT_OK(engineOf(cf_)->applyEdit(std::move(e)));
  seams::hooks(*cf_).beforeManifest = nullptr;
  EXPECT_TRUE(checked);
  EXPECT_FALSE(base::StatPath(log).has_value());
  EXPECT_EQ(manifestLevels(), (std::vector<std::vector<std::string>>{{"a"}}));
}

}  // namespace
}  // namespace orbelkv
