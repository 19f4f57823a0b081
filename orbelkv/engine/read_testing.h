// Helpers shared by the read-path tests: tables placed by hand on any level
// of a family, byte damage, and a database fixture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/internal/sst/writer.h"
#include "test/testing.h"

namespace orbelkv::readtest {

// One stored version.
struct Ver {
  std::string key;
  uint64_t seq = 0;
  std::string value;
  int64_t ttl = 0;  // absolute expiry, Unix nanoseconds; 0 = never
  bool tombstone = false;
  bool singleDelete = false;
};

// Writes vers (any order) as a table file of cf with the family's writer
// options (blockSize > 0 overrides the block size) for level. Values are
// kept inline. Returns the new table's only reference; null on failure.
inline tableRef makeTable(DB& db, ColumnFamily& cf, int level, std::vector<Ver> vers, int64_t blockSize = 0) {
  std::sort(vers.begin(), vers.end(), [&](const Ver& a, const Ver& b) {
    if (int c = seams::compare(cf, a.key, b.key); c != 0) return c < 0;
    return a.seq > b.seq;
  });
  const uint64_t id = engineOf(db).nextID();
  sst::WriterOptions wo = engineOf(cf).writerOptions(level, static_cast<int64_t>(vers.size()));
  wo.KlogValueThreshold = int64_t{1} << 30;
  if (blockSize > 0) wo.BlockSize = blockSize;
  auto w = sst::NewWriter(engineOf(cf).klogPath(id), std::move(wo));
  EXPECT_TRUE(w.has_value());
  if (!w) return {};
  for (const Ver& v : vers) {
    base::Error err = v.tombstone ? (*w)->Add(v.key, "", v.seq, 0, true, v.singleDelete)
                                  : (*w)->Add(v.key, v.value, v.seq, v.ttl, false, false);
    EXPECT_OK(err) << err.Message();
  }
  auto fm = (*w)->Finish();
  EXPECT_TRUE(fm.has_value());
  if (!fm) return {};
  manifest::SSTMeta m;
  m.ID = id;
  m.Level = level;
  m.NumEntries = fm->NumEntries;
  m.NumTombstones = fm->NumTombstones;
  m.MaxSeq = fm->MaxSeq;
  m.KlogSize = fm->KlogSize;
  m.MinKey = fm->MinKey;
  m.MaxKey = fm->MaxKey;
  return seams::newTable(cf, m);
}

// The test seam that installs tables: makeTable, then one table-set edit
// that places it on level and makes its sequences visible. Returns the
// table's handle (the family holds it).
inline tableHandle* installTable(DB& db, ColumnFamily& cf, int level, std::vector<Ver> vers,
                                 int64_t blockSize = 0) {
  tableRef t = makeTable(db, cf, level, std::move(vers), blockSize);
  if (!t) return nullptr;
  tableEdit e;
  e.maxSeq = t->meta().MaxSeq;
  tableHandle* h = t.get();
  e.added.push_back(std::move(t));
  base::Error err = engineOf(cf).applyEdit(std::move(e));
  EXPECT_OK(err) << err.Message();
  return err ? nullptr : h;
}

// Overwrites one byte of a file at off with its complement.
inline void damageByte(const std::string& path, int64_t off) {
  auto f = base::File::Open(path, O_RDWR);
  ASSERT_TRUE(f.has_value());
  char c = 0;
  ASSERT_TRUE(f->ReadAt(std::span<char>(&c, 1), off).has_value());
  c = static_cast<char>(~c);
  ASSERT_OK(f->WriteAt(std::string_view(&c, 1), off));
}

// A database in a temporary directory with one family "c" (bloom filters
// on, small memtables).
class ReadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testutil::mustOpen(testutil::dbOptions(dir_.path()));
    ASSERT_TRUE(db_);
    ColumnFamilyOptions o = testutil::smallCF();
    o.EnableBloomFilter = true;
    auto cf = db_->CreateColumnFamily("c", o);
    ASSERT_TRUE(cf);
    cf_ = *cf;
  }
  void TearDown() override {
    cf_.reset();
    if (db_) {
      EXPECT_OK(db_->Close());
    }
  }

  uint64_t commit(testutil::batch& b) {
    auto r = b.commit(*db_);
    EXPECT_TRUE(r.has_value());
    b.Clear();
    return r.value_or(0);
  }
  uint64_t put(std::string_view k, std::string_view v, int64_t ttl = 0) {
    testutil::batch b;
    b.Put(cf_.get(), k, v, ttl);
    return commit(b);
  }
  uint64_t del(std::string_view k, bool single = false) {
    testutil::batch b;
    if (single) {
      b.SingleDelete(cf_.get(), k);
    } else {
      b.Delete(cf_.get(), k);
    }
    return commit(b);
  }
  void flush() {
    engineOf(cf_)->rotateMemtable(true);
    ASSERT_TRUE(testutil::waitFlushed(*cf_));
  }
  uint64_t visibleSeq() const { return seams::sequencer(*db_).readFloor(); }

  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<ColumnFamily> cf_;
};

}  // namespace orbelkv::readtest
