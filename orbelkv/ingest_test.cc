#include "orbelkv/ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/file.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/ingest_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/iterator.h"
#include "orbelkv/engine/test_seams.h"
#include "orbelkv/txn.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

constexpr const char* kNotAscending = "orbelkv: invalid arguments: ingestion keys must be strictly ascending";
constexpr const char* kFinished = "orbelkv: invalid arguments: ingestion already finished";

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = mustOpen(dbOptions(dir_.path()));
    ASSERT_TRUE(db_);
    cf_ = create("c", smallCF());
  }
  std::shared_ptr<ColumnFamily> create(const std::string& name, const ColumnFamilyOptions& o) {
    auto cf = db_->CreateColumnFamily(name, o);
    EXPECT_TRUE(cf);
    return cf ? *cf : nullptr;
  }
  std::unique_ptr<Ingestion> start(ColumnFamily* cf = nullptr) {
    auto ing = db_->StartIngestion(cf ? cf : cf_.get());
    EXPECT_TRUE(ing) << (ing ? "" : ing.error().Message());
    return ing ? std::move(*ing) : nullptr;
  }
  // The family directory's table and blob files.
  std::vector<std::string> dataFiles(ColumnFamily& cf) {
    std::vector<std::string> out;
    auto names = base::ListDir(engineOf(cf).cfDir());
    EXPECT_TRUE(names);
    for (const std::string& n : *names) {
      if (n.ends_with(".klog") || n.ends_with(".blob")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t countFiles(ColumnFamily& cf, std::string_view suffix) {
    const auto files = dataFiles(cf);
    return static_cast<size_t>(
        std::count_if(files.begin(), files.end(), [&](const std::string& n) { return n.ends_with(suffix); }));
  }
  std::vector<manifest::SSTMeta> level0(ColumnFamily& cf) {
    std::vector<manifest::SSTMeta> out;
    for (const tableRef& t : seams::level(cf, 0)) out.push_back(t->meta());
    return out;
  }

  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<ColumnFamily> cf_;
};

TEST_F(IngestTest, EmptyIngestionWritesNothing) {
  const uint64_t before = seams::sequencer(*db_).lastReserved();
  auto ing = start();
  EXPECT_EQ(ing->Seq(), before + 1);
  EXPECT_EQ(seams::sequencer(*db_).visible(), ing->Seq());  // published at once
  auto n = ing->Finish();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(dataFiles(*cf_).empty());
  EXPECT_TRUE(level0(*cf_).empty());
  // The sequence stays spent.
  EXPECT_EQ(seams::sequencer(*db_).lastReserved(), before + 1);
}

TEST_F(IngestTest, KeysMustBeStrictlyAscending) {
  struct Step {
    const char* key;
    bool ok;
  };
  // The first key may be empty; a refused key changes nothing, so a
  // greater one is accepted after it.
  const Step steps[] = {
      {"", true},   {"", false},  {"b", true}, {"b", false},
      {"a", false}, {"ba", true}, {"c", true}, {"b", false},
  };
  auto ing = start();
  for (const Step& s : steps) {
    base::Error err = ing->Write(s.key, std::string("v-") + s.key);
    if (s.ok) {
      EXPECT_OK(err) << s.key << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), kNotAscending) << s.key;
      EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
    }
  }
  EXPECT_EQ(ing->WriteTombstone("c").Message(), kNotAscending);
  auto n = ing->Finish();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  for (const char* k : {"", "b", "ba", "c"}) EXPECT_EQ(*db_->Get(cf_.get(), k), std::string("v-") + k);
}

TEST_F(IngestTest, EntriesAppearAtFinishAndSurviveReopen) {
  ASSERT_OK(db_->Put(cf_.get(), "dead", "old"));
  ASSERT_OK(db_->Put(cf_.get(), "kept", "old"));
  auto ing = start();
  ASSERT_OK(ing->Write("a", "1"));
  ASSERT_OK(ing->WriteTombstone("dead"));
  ASSERT_OK(ing->Write("expired", "x", 1ns));
  ASSERT_OK(ing->Write("forever", "y", -5s));  // no expiry
  ASSERT_OK(ing->Write("kept", "new"));
  // Nothing is readable before Finish, though the sequence is visible.
  EXPECT_EQ(db_->Get(cf_.get(), "a").error(), ErrNotFound);
  EXPECT_EQ(*db_->Get(cf_.get(), "kept"), "old");
  auto n = ing->Finish();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);  // values and deletion markers alike

  auto check = [&](ColumnFamily* cf) {
    EXPECT_EQ(*db_->Get(cf, "a"), "1");
    EXPECT_EQ(db_->Get(cf, "dead").error(), ErrNotFound);
    EXPECT_EQ(db_->Get(cf, "expired").error(), ErrNotFound);
    EXPECT_EQ(*db_->Get(cf, "forever"), "y");
    EXPECT_EQ(*db_->Get(cf, "kept"), "new");
  };
  check(cf_.get());
  auto l0 = level0(*cf_);
  ASSERT_EQ(l0.size(), 1u);
  EXPECT_EQ(l0[0].NumEntries, 5u);
  EXPECT_EQ(l0[0].NumTombstones, 1u);
  EXPECT_EQ(l0[0].MaxSeq, ing->Seq());

  // Durable through the manifest alone: nothing went through a log.
  cf_.reset();
  ASSERT_OK(db_->Close());
  db_ = mustOpen(dbOptions(dir_.path()));
  cf_ = db_->GetColumnFamily("c");
  ASSERT_TRUE(cf_);
  check(cf_.get());
}

TEST_F(IngestTest, TablesRollAtOneMebibyteEstimate) {
  // A write buffer below 1 MiB rolls at 1,048,576 estimated bytes: 100-byte
  // keys and 900-byte values make 1,024 bytes an entry, so the 1,024th entry
  // ends the table.
  auto cf = create("roll", smallCF(64 << 10));
  auto ing = start(cf.get());
  const std::string value(900, 'v');
  auto key = [](int i) { return base::Sprintf("%0100d", i); };
  for (int i = 0; i < 1024; ++i) ASSERT_OK(ing->Write(key(i), value));
  EXPECT_EQ(countFiles(*cf, ".klog"), 1u);  // finished; no next table yet
  ASSERT_OK(ing->Write(key(1024), value));
  EXPECT_EQ(countFiles(*cf, ".klog"), 2u);
  auto n = ing->Finish();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1025u);
  auto l0 = level0(*cf);
  ASSERT_EQ(l0.size(), 2u);
  // Same sequence: the later table (higher id) comes first.
  EXPECT_EQ(l0[0].NumEntries, 1u);
  EXPECT_EQ(l0[1].NumEntries, 1024u);
  EXPECT_EQ(l0[1].MinKey, key(0));
  EXPECT_EQ(l0[1].MaxKey, key(1023));
  // The values went to one blob file shared by both tables.
  EXPECT_EQ(countFiles(*cf, ".blob"), 1u);
  EXPECT_EQ(*db_->Get(cf.get(), key(1024)), value);
}

TEST_F(IngestTest, FlushDuringIngestionStaysAhead) {
  auto ing = start();
  ASSERT_OK(ing->Write("a", "ingested"));
  ASSERT_OK(ing->Write("b", "ingested"));
  // A commit after the start carries a higher sequence; its flushed table
  // is newer than the ingested one whatever the install order.
  ASSERT_OK(db_->Put(cf_.get(), "a", "committed"));
  engineOf(cf_)->rotateMemtable(true);
  ASSERT_TRUE(waitFlushed(*cf_));
  ASSERT_TRUE(ing->Finish());
  auto l0 = level0(*cf_);
  ASSERT_EQ(l0.size(), 2u);
  EXPECT_GT(l0[0].MaxSeq, ing->Seq());
  EXPECT_EQ(l0[1].MaxSeq, ing->Seq());
  EXPECT_EQ(*db_->Get(cf_.get(), "a"), "committed");
  EXPECT_EQ(*db_->Get(cf_.get(), "b"), "ingested");
}

TEST_F(IngestTest, AbortRemovesEveryFile) {
  ASSERT_OK(db_->Put(cf_.get(), "x", "before"));
  engineOf(cf_)->rotateMemtable(true);
  ASSERT_TRUE(waitFlushed(*cf_));
  const auto filesBefore = dataFiles(*cf_);
  const auto l0Before = level0(*cf_);

  const std::string big(2000, 'b');  // above the blob threshold
  for (bool explicitAbort : {true, false}) {
    SCOPED_TRACE(explicitAbort);
    auto ing = start();
    for (int i = 0; i < 3000; ++i) ASSERT_OK(ing->Write(keyOf(i), i % 3 == 0 ? big : valueOf(i)));
    ASSERT_GT(countFiles(*cf_, ".klog"), filesBefore.size() + 2);  // several rolls
    ASSERT_GT(countFiles(*cf_, ".blob"), 0u);
    if (explicitAbort) {
      ing->Abort();
      ing->Abort();  // a second one does nothing
      EXPECT_EQ(ing->Write("zzz", "v").Message(), kFinished);
      EXPECT_EQ(ing->Finish().error().Message(), kFinished);
    }
    ing.reset();  // an unfinished ingestion aborts when dropped
    EXPECT_EQ(dataFiles(*cf_), filesBefore);
    EXPECT_EQ(level0(*cf_).size(), l0Before.size());
    EXPECT_EQ(db_->Get(cf_.get(), keyOf(0)).error(), ErrNotFound);
  }
}

TEST_F(IngestTest, FinishAfterCloseInstallsNothing) {
  auto ing = start();
  for (int i = 0; i < 3000; ++i)
    ASSERT_OK(ing->Write(keyOf(i), i % 3 == 0 ? std::string(2000, 'b') : valueOf(i)));
  ASSERT_OK(db_->Close());
  EXPECT_EQ(ing->Finish().error(), ErrClosed);
  EXPECT_TRUE(dataFiles(*cf_).empty());
  cf_.reset();
  db_ = mustOpen(dbOptions(dir_.path()));
  cf_ = db_->GetColumnFamily("c");
  EXPECT_TRUE(level0(*cf_).empty());
  EXPECT_EQ(db_->Get(cf_.get(), keyOf(0)).error(), ErrNotFound);
}

TEST_F(IngestTest, FinishOnlyOnce) {
  auto ing = start();
  ASSERT_OK(ing->Write("k", "v"));
  ASSERT_TRUE(ing->Finish());
  auto again = ing->Finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kFinished);
  EXPECT_EQ(ing->WriteTombstone("l").Message(), kFinished);
  const auto files = dataFiles(*cf_);
  ing->Abort();  // changes nothing after Finish
  ing.reset();
  EXPECT_EQ(dataFiles(*cf_), files);
  EXPECT_EQ(*db_->Get(cf_.get(), "k"), "v");
}

TEST_F(IngestTest, RefusedStarts) {
  EXPECT_EQ(db_->StartIngestion(nullptr).error().Message(), "orbelkv: invalid arguments: nil column family");

  // A tripped latch: refused at start, at every write and at Finish, which
  // removes what was written.
  auto ing = start();
  ASSERT_OK(ing->Write("a", "1"));
  ASSERT_OK(ing->Write("b", std::string(1000, 'b')));
  seams::poison(*db_, base::NewError("disk gone"));
  EXPECT_TRUE(base::Is(db_->StartIngestion(cf_.get()).error(), ErrPoisoned));
  EXPECT_TRUE(base::Is(ing->Write("c", "1"), ErrPoisoned));
  EXPECT_TRUE(base::Is(ing->Finish().error(), ErrPoisoned));
  EXPECT_TRUE(dataFiles(*cf_).empty());
  EXPECT_TRUE(level0(*cf_).empty());

  cf_.reset();
  ASSERT_OK(db_->Close());
  db_ = mustOpen(dbOptions(dir_.path(), true));
  auto ro = db_->GetColumnFamily("c");
  const uint64_t reserved = seams::sequencer(*db_).lastReserved();
  EXPECT_EQ(db_->StartIngestion(ro.get()).error(), ErrReadOnly);
  EXPECT_EQ(seams::sequencer(*db_).lastReserved(), reserved);
}

TEST_F(IngestTest, TableWhoseReaderFailsIsRemoved) {
  auto cf = create("roll", smallCF(64 << 10));
  auto ing = start(cf.get());
  const std::string value(900, 'v');
  for (int i = 0; i < 1000; ++i) ASSERT_OK(ing->Write(keyOf(i), value));  // one table finished below
  seams::tableOpenerOf(*ing) = [](const std::string&, uint64_t) -> base::Result<std::unique_ptr<sst::Reader>> {
    return base::Err(base::NewError("reader refused"));
  };
  base::Error err;
  for (int i = 1000; i < 2000 && !err; ++i) err = ing->Write(keyOf(i), value);
  EXPECT_EQ(err.Message(), "reader refused");
  // The finished file is neither pending nor installed: it is gone.
  EXPECT_EQ(countFiles(*cf, ".klog"), 0u);
  ing->Abort();
  EXPECT_TRUE(dataFiles(*cf).empty());
  EXPECT_TRUE(level0(*cf).empty());
}

// A reader that fails at Finish (its last table) leaves no table and no
// blob file of the ingestion behind, finished or not.
TEST_F(IngestTest, FinishWhoseReaderFailsRemovesEveryFile) {
  ColumnFamilyOptions o = smallCF();
  o.KlogValueThreshold = 512;  // the long values go to blob files
  auto cf = create("fin", o);
  ASSERT_TRUE(cf);
  auto ing = start(cf.get());
  for (int i = 0; i < 3000; ++i) {  // past the 1 MiB roll
    ASSERT_OK(ing->Write(keyOf(i), std::string(i % 2 == 0 ? 900 : 90, 'v')));
  }
  ASSERT_GE(countFiles(*cf, ".klog"), 2u);  // a table already finished, and the open one
  ASSERT_GE(countFiles(*cf, ".blob"), 1u);
  seams::tableOpenerOf(*ing) = [](const std::string&, uint64_t) -> base::Result<std::unique_ptr<sst::Reader>> {
    return base::Err(base::NewError("reader refused"));
  };
  auto done = ing->Finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "reader refused");
  EXPECT_TRUE(dataFiles(*cf).empty());
  EXPECT_TRUE(level0(*cf).empty());
  EXPECT_TRUE(base::Is(get(*db_, cf.get(), keyOf(0)).error(), ErrNotFound));
}

TEST_F(IngestTest, ConcurrentIngestionsIntoOneFamily) {
  constexpr int kIngestions = 3, kKeys = 2000;
  std::vector<std::thread> ts;
  std::vector<uint64_t> counts(kIngestions);
  for (int g = 0; g < kIngestions; ++g) {
    ts.emplace_back([&, g] {
      auto ing = start();
      for (int i = 0; i < kKeys; ++i) ASSERT_OK(ing->Write(base::Sprintf("g%d-%06d", g, i), valueOf(i)));
      auto n = ing->Finish();
      ASSERT_TRUE(n);
      counts[g] = *n;
    });
  }
  for (auto& t : ts) t.join();
  for (int g = 0; g < kIngestions; ++g) {
    EXPECT_EQ(counts[g], static_cast<uint64_t>(kKeys));
    EXPECT_EQ(*db_->Get(cf_.get(), base::Sprintf("g%d-%06d", g, kKeys - 1)), valueOf(kKeys - 1));
  }
  EXPECT_EQ(level0(*cf_).size(), static_cast<size_t>(kIngestions));
}

// The search service's road: a million ascending keys, some of them with
// values stored in blob files, scanned back in full.
TEST_F(IngestTest, MillionKeys) {
  constexpr int kKeys = 1'000'000;
  auto cf = create("big", DefaultColumnFamilyOptions());
  ASSERT_OK(db_->Put(cf.get(), "~older", "committed"));
  engineOf(cf)->rotateMemtable(true);
  ASSERT_TRUE(waitFlushed(*cf));

  auto key = [](int i) { return base::Sprintf("%016d", i); };
  const std::string big(600, 'B');  // above the 512-byte blob threshold
  auto ing = start(cf.get());
  for (int i = 0; i < kKeys; ++i) {
    const std::string k = key(i);
    ASSERT_OK(ing->Write(k, i % 1000 == 7 ? std::string_view(big) : std::string_view(k).substr(8)));
  }
  EXPECT_EQ(ing->Write(key(kKeys - 1), "again").Message(), kNotAscending);
  auto n = ing->Finish();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, static_cast<uint64_t>(kKeys));

  // The ingested tables lead level 0, ahead of the older flushed table.
  auto l0 = level0(*cf);
  ASSERT_GE(l0.size(), 2u);
  uint64_t entries = 0;
  for (size_t i = 0; i + 1 < l0.size(); ++i) {
    EXPECT_EQ(l0[i].MaxSeq, ing->Seq());
    entries += l0[i].NumEntries;
  }
  EXPECT_EQ(entries, static_cast<uint64_t>(kKeys));
  EXPECT_LT(l0.back().MaxSeq, ing->Seq());
  EXPECT_GT(countFiles(*cf, ".blob"), 0u);

  auto t = db_->Begin();
  ASSERT_TRUE(t);
  auto it = (*t)->NewIterator(*cf);
  int i = 0;
  for (it->SeekToFirst(); it->Valid() && i < kKeys; it->Next(), ++i) {
    const std::string k = key(i);
    ASSERT_EQ(it->Key(), k);
    ASSERT_EQ(it->Value(), i % 1000 == 7 ? std::string_view(big) : std::string_view(k).substr(8));
  }
  EXPECT_EQ(i, kKeys);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key(), "~older");
  it->Next();
  EXPECT_FALSE(it->Valid());
  EXPECT_OK(it->Err()) << it->Err().Message();
}

// ---- Deletion markers over older versions held elsewhere ----

// An ingestion's sequence is taken when it starts, so its entries can be
// older than versions held in the memtables, in tables above it, or by
// commits made while it was open. A compaction that drops a deletion marker
// while an older version of its key lives elsewhere brings that version
// back. Each case ends with the key deleted: live, after Compact, after
// background compaction, after Close and reopen (and a compaction then);
// and once nothing older is left anywhere, the marker is dropped after all.
struct deleteEnv {
  DB* db;
  ColumnFamily* cf;
};

struct deleteCase {
  const char* name;
  std::function<void(deleteEnv)> run;  // leaves "k" deleted
};

void ingestEntries(deleteEnv e, const std::vector<std::pair<std::string, const char*>>& entries) {
  auto ing = e.db->StartIngestion(e.cf);
  ASSERT_TRUE(ing);
  for (const auto& [k, v] : entries) {
    ASSERT_OK(v == nullptr ? (*ing)->WriteTombstone(k) : (*ing)->Write(k, v));
  }
  ASSERT_TRUE((*ing)->Finish());
}

// Background compaction (trigger 2) has run and level 0 is below it.
bool compactionSettled(deleteEnv e) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (seams::compactionCount(*(e.cf)) > 0 && seams::level(*e.cf, 0).size() < 2) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

const deleteCase kDeleteCases[] = {
    {"MemtablePutLive",
     [](deleteEnv e) {
       ASSERT_OK(e.db->Put(e.cf, "k", "old"));
       ingestEntries(e, {{"k", nullptr}, {"other", "x"}});
     }},
    {"MemtablePutCompact",
     [](deleteEnv e) {
       ASSERT_OK(e.db->Put(e.cf, "k", "old"));
       ingestEntries(e, {{"k", nullptr}, {"other", "x"}});
       ASSERT_OK(e.db->Compact(e.cf));
     }},
    {"MemtablePutBackgroundCompaction",
     [](deleteEnv e) {
       ASSERT_OK(e.db->Put(e.cf, "k", "old"));
       ingestEntries(e, {{"k", nullptr}, {"other", "x"}});
       for (const char* k : {"z1", "z2", "z3"}) ingestEntries(e, {{k, "x"}});
       ASSERT_TRUE(compactionSettled(e));
     }},
    {"PutFlushedIntoATableAbove",
     [](deleteEnv e) {
       ASSERT_OK(e.db->Put(e.cf, "k", "old"));
       auto a = e.db->StartIngestion(e.cf);
       auto b = e.db->StartIngestion(e.cf);
       ASSERT_TRUE(a && b);
       ASSERT_OK(e.db->Put(e.cf, "x", "newer"));
       ASSERT_OK((*a)->WriteTombstone("k"));
       ASSERT_OK((*b)->Write("l", "x"));
       ASSERT_TRUE((*a)->Finish());
       ASSERT_TRUE((*b)->Finish());
       // The flushed table holds k's older put and sorts above both
       // ingestions; the level-0 trigger may take the two ingestions alone.
       ASSERT_OK(e.db->FlushMemtable(e.cf));
       ASSERT_TRUE(waitFlushed(*e.cf));
       ASSERT_TRUE(compactionSettled(e));
     }},
    {"DeleteWhileAnOlderIngestionIsOpen",
     [](deleteEnv e) {
       auto a = e.db->StartIngestion(e.cf);
       ASSERT_TRUE(a);
       ASSERT_OK((*a)->Write("k", "old"));
       ASSERT_OK(e.db->Delete(e.cf, "k"));
       ASSERT_OK(e.db->FlushMemtable(e.cf));
       ASSERT_TRUE(waitFlushed(*e.cf));
       ASSERT_OK(e.db->Compact(e.cf));
       ASSERT_TRUE((*a)->Finish());
       ASSERT_OK(e.db->Compact(e.cf));
     }},
};

void PrintTo(const deleteCase& c, std::ostream* os) { *os << c.name; }

class IngestedDeleteTest : public ::testing::TestWithParam<deleteCase> {};

void expectDeleted(DB& db, const char* when) {
  SCOPED_TRACE(when);
  auto cf = db.GetColumnFamily("c");
  ASSERT_TRUE(cf);
  auto got = db.Get(cf.get(), "k");
  ASSERT_FALSE(got) << "k came back as " << *got;
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound)) << got.error().Message();
}

TEST_P(IngestedDeleteTest, DeletedKeyStaysDeleted) {
  qvtest::TempDir dir;
  ColumnFamilyOptions o = smallCF();
  o.L1FileCountTrigger = 2;
  {
    auto db = mustOpen(dbOptions(dir.path()));
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("c", o);
    ASSERT_TRUE(cf);
    GetParam().run(deleteEnv{db.get(), cf->get()});
    if (HasFatalFailure()) return;
    expectDeleted(*db, "at once");
    ASSERT_OK(db->Compact(cf->get()));
    expectDeleted(*db, "after Compact");
    ASSERT_OK(db->Close());
  }
  auto db = mustOpen(dbOptions(dir.path()));
  ASSERT_TRUE(db);
  expectDeleted(*db, "after reopen");
  auto cf = db->GetColumnFamily("c");
  ASSERT_TRUE(cf);
  ASSERT_OK(db->Compact(cf.get()));
  expectDeleted(*db, "after reopen and Compact");
  // Nothing older is left anywhere now: the markers go.
  ASSERT_OK(db->FlushMemtable(cf.get()));
  ASSERT_TRUE(waitFlushed(*cf));
  ASSERT_OK(db->Compact(cf.get()));
  expectDeleted(*db, "after the last Compact");
  uint64_t tombstones = 0;
  for (const auto& level : seams::levels(*cf)) {
    for (const tableRef& t : level) tombstones += t->meta().NumTombstones;
  }
  EXPECT_EQ(tombstones, 0u);
  ASSERT_OK(db->Close());
}

INSTANTIATE_TEST_SUITE_P(Cases, IngestedDeleteTest, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<deleteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orbelkv
