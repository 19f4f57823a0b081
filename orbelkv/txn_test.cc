#include "orbelkv/txn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/file.h"
#include "base/hash.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/iterator.h"
#include "orbelkv/engine/txn_engine.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

// What a commit hook saw, copied.
struct seenOp {
  std::string key, value;
  bool tombstone;
  int64_t ttl;
  bool operator==(const seenOp&) const = default;
};
struct seenCommit {
  uint64_t seq;
  std::vector<seenOp> ops;
};

class TxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = mustOpen(dbOptions(dir_.path()));
    ASSERT_TRUE(db_);
    cf_ = create("c");
  }
  std::shared_ptr<ColumnFamily> create(const std::string& name) {
    auto cf = db_->CreateColumnFamily(name, smallCF());
    EXPECT_TRUE(cf);
    return cf ? *cf : nullptr;
  }
  std::unique_ptr<Txn> begin(IsolationLevel level = SnapshotIsolation) {
    auto t = db_->BeginWithIsolation(level);
    EXPECT_TRUE(t);
    return t ? std::move(*t) : nullptr;
  }
  // Records every commit of cf.
  std::shared_ptr<std::vector<seenCommit>> recordHook(ColumnFamily& cf) {
    auto seen = std::make_shared<std::vector<seenCommit>>();
    cf.SetCommitHook([seen](uint64_t seq, std::span<const CommitOp> ops) {
      seenCommit c{seq, {}};
      for (const CommitOp& op : ops)
        c.ops.push_back({std::string(op.Key), std::string(op.Value), op.Tombstone, op.TTL});
      seen->push_back(std::move(c));
    });
    return seen;
  }
  // Moves the family's memtable into a level-0 table.
  void flush(ColumnFamily& cf) {
    engineOf(cf).rotateMemtable(true);
    ASSERT_TRUE(waitFlushed(cf));
  }

  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<ColumnFamily> cf_;
};

TEST(CheckKeyValueSize, Limits) {
  struct Case {
    uint64_t key, value;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {0, 0, ""},
      {4294967295, 4294967295, ""},
      {4294967296, 0, "orbelkv: data exceeds size limit: key is 4294967296 bytes, limit is 4294967295"},
      {4294967296, 4294967296,
       "orbelkv: data exceeds size limit: key is 4294967296 bytes, limit is 4294967295"},
      {1, 4294967296, "orbelkv: data exceeds size limit: value is 4294967296 bytes, limit is 4294967295"},
  };
  for (const Case& c : cases) {
    base::Error err = checkKeyValueSize(c.key, c.value);
    EXPECT_EQ(err.Message(), c.want) << c.key << " " << c.value;
    EXPECT_EQ(base::Is(err, ErrSizeLimit), !c.want.empty());
  }
}

TEST_F(TxnTest, EmptyCommitTakesNoSequence) {
  auto seen = recordHook(*cf_);
  const uint64_t reserved = seams::sequencer(*db_).lastReserved();
  auto t = begin();
  EXPECT_OK(t->Commit());
  EXPECT_EQ(seams::sequencer(*db_).lastReserved(), reserved);
  EXPECT_TRUE(seen->empty());
  EXPECT_EQ(t->Commit(), ErrTxnFinished);
  EXPECT_EQ(t->Rollback(), ErrTxnFinished);
}

TEST_F(TxnTest, FinishedTransactionRefusesEverything) {
  auto t = begin();
  ASSERT_OK(t->Put(cf_.get(), "k", "v"));
  ASSERT_OK(t->Rollback());
  const std::function<base::Error()> ops[] = {
      [&] { return t->Put(cf_.get(), "k", "v"); },
      [&] { return t->Delete(cf_.get(), "k"); },
      [&] { return t->SingleDelete(cf_.get(), "k"); },
      [&] { return t->Get(cf_.get(), "k").error(); },
      [&] { return t->SetSavepoint("a"); },
      [&] { return t->RollbackToSavepoint("a"); },
      [&] { return t->ReleaseSavepoint("a"); },
      [&] { return t->Commit(); },
      [&] { return t->Rollback(); },
  };
  for (size_t i = 0; i < std::size(ops); ++i) EXPECT_EQ(ops[i](), ErrTxnFinished) << i;
  // The rolled-back put never reached the family.
  EXPECT_EQ(db_->Get(cf_.get(), "k").error(), ErrNotFound);
  // Reset brings it back; an active transaction cannot be reset.
  ASSERT_OK(t->Reset(ReadCommitted));
  EXPECT_EQ(t->Reset(ReadCommitted), ErrBusy);
  ASSERT_OK(t->Put(cf_.get(), "k", "v"));
  ASSERT_OK(t->Commit());
  EXPECT_EQ(*db_->Get(cf_.get(), "k"), "v");
}

TEST_F(TxnTest, ReadYourWritesAndHookOrder) {
  ASSERT_OK(db_->Put(cf_.get(), "k", "committed"));
  ASSERT_OK(db_->Put(cf_.get(), "other", "o"));
  auto seen = recordHook(*cf_);
  auto t = begin();
  EXPECT_EQ(*t->Get(cf_.get(), "k"), "committed");
  ASSERT_OK(t->Put(cf_.get(), "k", "first"));
  EXPECT_EQ(*t->Get(cf_.get(), "k"), "first");
  ASSERT_OK(t->Delete(cf_.get(), "k"));
  EXPECT_EQ(t->Get(cf_.get(), "k").error(), ErrNotFound);  // own tombstone
  ASSERT_OK(t->Put(cf_.get(), "k", "last"));
  EXPECT_EQ(*t->Get(cf_.get(), "k"), "last");
  ASSERT_OK(t->Put(cf_.get(), "empty", ""));
  EXPECT_EQ(*t->Get(cf_.get(), "empty"), "");
  ASSERT_OK(t->SingleDelete(cf_.get(), "other"));
  EXPECT_EQ(t->Get(cf_.get(), "other").error(), ErrNotFound);
  // Nothing is visible outside before the commit.
  EXPECT_EQ(*db_->Get(cf_.get(), "k"), "committed");
  ASSERT_OK(t->Commit());

  EXPECT_EQ(*db_->Get(cf_.get(), "k"), "last");
  EXPECT_EQ(*db_->Get(cf_.get(), "empty"), "");
  EXPECT_EQ(db_->Get(cf_.get(), "other").error(), ErrNotFound);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].seq, seams::sequencer(*db_).visible());
  const std::vector<seenOp> want = {
      {"k", "first", false, 0}, {"k", "", true, 0},     {"k", "last", false, 0},
      {"empty", "", false, 0},  {"other", "", true, 0},
  };
  EXPECT_EQ((*seen)[0].ops, want);
}

// Every key and value an iterator shows, forwards.
std::vector<std::pair<std::string, std::string>> scan(Iterator& it) {
  std::vector<std::pair<std::string, std::string>> out;
  for (it.SeekToFirst(); it.Valid(); it.Next()) out.emplace_back(it.Key(), it.Value());
  EXPECT_OK(it.Err()) << it.Err().Message();
  return out;
}

using kvs = std::vector<std::pair<std::string, std::string>>;

TEST_F(TxnTest, IteratorShowsOwnWritesOverCommitted) {
  ASSERT_OK(db_->Put(cf_.get(), "a", "committed"));
  ASSERT_OK(db_->Put(cf_.get(), "b", "committed"));
  ASSERT_OK(db_->Put(cf_.get(), "c", "committed"));
  auto other = create("other");
  ASSERT_OK(db_->Put(other.get(), "x", "1"));
  auto t = begin();
  ASSERT_OK(t->Put(cf_.get(), "k", "first"));
  ASSERT_OK(t->Delete(cf_.get(), "k"));
  ASSERT_OK(t->Put(cf_.get(), "k", "last"));
  ASSERT_OK(t->Delete(cf_.get(), "b"));
  ASSERT_OK(t->Put(cf_.get(), "c", "mine"));
  auto it = t->NewIterator(*cf_);
  EXPECT_EQ(scan(*it), (kvs{{"a", "committed"}, {"c", "mine"}, {"k", "last"}}));
  // Backwards too.
  kvs back;
  for (it->SeekToLast(); it->Valid(); it->Prev()) back.emplace_back(it->Key(), it->Value());
  EXPECT_EQ(back, (kvs{{"k", "last"}, {"c", "mine"}, {"a", "committed"}}));
  // Another family without own writes reads the committed data alone.
  EXPECT_EQ(scan(*t->NewIterator(*other)), (kvs{{"x", "1"}}));
  ASSERT_OK(t->Commit());
  // A finished transaction still makes iterators, at its old read sequence:
  // after a commit with its writes, after a rollback or a failed commit
  // without the writes that never happened.
  EXPECT_EQ(scan(*t->NewIterator(*cf_)), (kvs{{"a", "committed"}, {"c", "mine"}, {"k", "last"}}));
  auto rolledBack = begin();
  ASSERT_OK(rolledBack->Put(cf_.get(), "z", "never"));
  ASSERT_OK(rolledBack->Rollback());
  auto conflicted = begin();
  ASSERT_OK(conflicted->Put(cf_.get(), "z", "never"));
  ASSERT_OK(db_->Put(cf_.get(), "z", "theirs"));
  ASSERT_EQ(conflicted->Commit(), ErrTxnConflict);
  for (Txn* u : {rolledBack.get(), conflicted.get()}) {
    EXPECT_EQ(scan(*u->NewIterator(*cf_)), (kvs{{"a", "committed"}, {"c", "mine"}, {"k", "last"}}));
  }
}

TEST_F(TxnTest, IteratorHidesCommitsAfterItsSnapshot) {
  // The overlay's entries carry the sequence after the snapshot; a commit
  // that takes that very sequence must neither show through nor displace
  // the transaction's own write of the same key.
  auto t = begin(RepeatableRead);
  ASSERT_OK(t->Put(cf_.get(), "shared", "mine"));
  ASSERT_OK(t->Put(cf_.get(), "own", "mine"));
  ASSERT_OK(db_->Put(cf_.get(), "shared", "theirs"));
  ASSERT_OK(db_->Put(cf_.get(), "later", "theirs"));
  ASSERT_EQ(seams::sequencer(*db_).visible(), seams::txnReadSeq(*t) + 2);
  EXPECT_EQ(scan(*t->NewIterator(*cf_)), (kvs{{"own", "mine"}, {"shared", "mine"}}));
  EXPECT_EQ(*t->Get(cf_.get(), "shared"), "mine");
  EXPECT_EQ(t->Get(cf_.get(), "later").error(), ErrNotFound);
}

TEST_F(TxnTest, WriteWriteConflictsByLevel) {
  struct Case {
    IsolationLevel level;
    bool conflict;
  };
  const Case cases[] = {
      {IsolationLevel{0}, false}, {ReadCommitted, false}, {RepeatableRead, false},
      {SnapshotIsolation, true},  {Serializable, true},   {IsolationLevel{9}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    auto t1 = begin(c.level);
    auto t2 = begin(c.level);
    ASSERT_OK(t1->Put(cf_.get(), "k", "one"));
    ASSERT_OK(t2->Put(cf_.get(), "k", "two"));
    ASSERT_OK(t1->Commit());
    const uint64_t reserved = seams::sequencer(*db_).lastReserved();
    base::Error err = t2->Commit();
    if (c.conflict) {
      EXPECT_EQ(err, ErrTxnConflict);
      EXPECT_EQ(seams::sequencer(*db_).lastReserved(), reserved);  // no sequence taken
      EXPECT_EQ(*db_->Get(cf_.get(), "k"), "one");
      EXPECT_EQ(t2->Commit(), ErrTxnFinished);
    } else {
      EXPECT_OK(err) << err.Message();
      EXPECT_EQ(*db_->Get(cf_.get(), "k"), "two");  // the later sequence wins
    }
  }
}

TEST_F(TxnTest, ConflictSeesFlushedAndDeletedVersions) {
  // The newer version lies in a table; the conflicting write is a delete.
  auto t = begin();
  ASSERT_OK(t->Put(cf_.get(), "k", "mine"));
  ASSERT_OK(db_->Put(cf_.get(), "k", "theirs"));
  ASSERT_OK(db_->Delete(cf_.get(), "k"));
  flush(*cf_);
  EXPECT_EQ(t->Commit(), ErrTxnConflict);

  // A version older than the snapshot does not conflict.
  auto t2 = begin();
  ASSERT_OK(t2->Put(cf_.get(), "k", "mine"));
  EXPECT_OK(t2->Commit());
  EXPECT_EQ(*db_->Get(cf_.get(), "k"), "mine");
}

TEST_F(TxnTest, SerializableValidatesReads) {
  struct Case {
    IsolationLevel level;
    bool conflict;
  };
  for (const Case& c : {Case{Serializable, true}, Case{SnapshotIsolation, false}}) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const std::string key = base::Sprintf("read-%d", static_cast<int>(c.level));
    auto t = begin(c.level);
    EXPECT_EQ(t->Get(cf_.get(), key).error(), ErrNotFound);  // absent keys count too
    ASSERT_OK(t->Put(cf_.get(), "elsewhere-" + key, "x"));
    ASSERT_OK(db_->Put(cf_.get(), key, "written after the read"));
    base::Error err = t->Commit();
    if (c.conflict) {
      EXPECT_EQ(err, ErrTxnConflict);
    } else {
      EXPECT_OK(err) << err.Message();
    }
  }
  // Keys reached by an iterator do not join the read set.
  {
    auto t = begin(Serializable);
    ASSERT_OK(db_->Put(cf_.get(), "scanned", "old"));
    auto u = begin(Serializable);
    EXPECT_EQ(scan(*u->NewIterator(*cf_)).size(), 4u);
    ASSERT_OK(u->Put(cf_.get(), "elsewhere", "x"));
    ASSERT_OK(db_->Put(cf_.get(), "scanned", "new"));
    EXPECT_OK(u->Commit());
  }
  // A key both read and written is validated once, as a write.
  auto t = begin(Serializable);
  EXPECT_EQ(t->Get(cf_.get(), "rw").error(), ErrNotFound);
  ASSERT_OK(t->Put(cf_.get(), "rw", "v"));
  EXPECT_OK(t->Commit());
}

TEST_F(TxnTest, RepeatableReadKeepsItsSnapshot) {
  ASSERT_OK(db_->Put(cf_.get(), "k", "v1"));
  auto rr = begin(RepeatableRead);
  auto rc = begin(ReadCommitted);
  EXPECT_EQ(*rr->Get(cf_.get(), "k"), "v1");
  EXPECT_EQ(*rc->Get(cf_.get(), "k"), "v1");
  ASSERT_OK(db_->Put(cf_.get(), "k", "v2"));
  EXPECT_EQ(*rr->Get(cf_.get(), "k"), "v1");
  EXPECT_EQ(*rc->Get(cf_.get(), "k"), "v2");
  // The pinned sequence is the compaction floor until the transaction ends.
  EXPECT_EQ(seams::snapshots(*db_).oldestSnapshot(), seams::txnReadSeq(*rr));
  ASSERT_OK(rr->Rollback());
  EXPECT_EQ(seams::snapshots(*db_).oldestSnapshot(), seams::sequencer(*db_).visible());
  // A transaction dropped while active gives its registration back too.
  begin(Serializable).reset();
  EXPECT_EQ(seams::snapshots(*db_).oldestSnapshot(), seams::sequencer(*db_).visible());
}

TEST_F(TxnTest, Savepoints) {
  auto t = begin(Serializable);
  ASSERT_OK(t->Put(cf_.get(), "before", "b"));
  EXPECT_EQ(t->Get(cf_.get(), "read-before").error(), ErrNotFound);
  ASSERT_OK(t->SetSavepoint("a"));
  ASSERT_OK(t->Put(cf_.get(), "k", "v"));
  EXPECT_EQ(t->Get(cf_.get(), "read-after").error(), ErrNotFound);
  ASSERT_OK(t->RollbackToSavepoint("a"));
  EXPECT_EQ(t->Get(cf_.get(), "k").error(), ErrNotFound);
  EXPECT_EQ(*t->Get(cf_.get(), "before"), "b");
  ASSERT_OK(t->Put(cf_.get(), "k", "again"));
  ASSERT_OK(t->RollbackToSavepoint("a"));  // usable again
  EXPECT_EQ(t->Get(cf_.get(), "k").error(), ErrNotFound);
  ASSERT_OK(t->ReleaseSavepoint("a"));
  base::Error err = t->RollbackToSavepoint("a");
  EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
  EXPECT_EQ(err.Message(), "orbelkv: invalid arguments: unknown savepoint \"a\"");
  EXPECT_EQ(t->ReleaseSavepoint("none").Message(), "orbelkv: invalid arguments: unknown savepoint \"none\"");
  // "read-after" left the read set with the rollback.
  ASSERT_OK(db_->Put(cf_.get(), "read-after", "x"));
  EXPECT_OK(t->Commit());
  EXPECT_EQ(*db_->Get(cf_.get(), "before"), "b");
  EXPECT_EQ(db_->Get(cf_.get(), "k").error(), ErrNotFound);

  // Names need not be unique: the newest one is found; rolling back to it
  // discards the later savepoints but keeps it.
  auto u = begin();
  ASSERT_OK(u->SetSavepoint("x"));
  ASSERT_OK(u->Put(cf_.get(), "one", "1"));
  ASSERT_OK(u->SetSavepoint("x"));
  ASSERT_OK(u->Put(cf_.get(), "two", "2"));
  ASSERT_OK(u->SetSavepoint("y"));
  ASSERT_OK(u->RollbackToSavepoint("x"));
  EXPECT_EQ(*u->Get(cf_.get(), "one"), "1");
  EXPECT_EQ(u->Get(cf_.get(), "two").error(), ErrNotFound);
  EXPECT_TRUE(base::Is(u->ReleaseSavepoint("y"), ErrInvalidArguments));
  ASSERT_OK(u->ReleaseSavepoint("x"));     // the newer "x"
  ASSERT_OK(u->RollbackToSavepoint("x"));  // the older one is left
  EXPECT_EQ(u->Get(cf_.get(), "one").error(), ErrNotFound);
}

TEST_F(TxnTest, SavepointRollbackReadSetConflicts) {
  // A key read before the savepoint stays in the read set after a
  // rollback; one read only after it leaves it.
  struct Case {
    const char* written;
    bool conflict;
  };
  for (const Case& c : {Case{"before", true}, Case{"after", false}}) {
    SCOPED_TRACE(c.written);
    auto t = begin(Serializable);
    EXPECT_EQ(t->Get(cf_.get(), "before").error(), ErrNotFound);
    ASSERT_OK(t->SetSavepoint("s"));
    EXPECT_EQ(t->Get(cf_.get(), "after").error(), ErrNotFound);
    ASSERT_OK(t->RollbackToSavepoint("s"));
    ASSERT_OK(t->Put(cf_.get(), "w", "v"));
    ASSERT_OK(db_->Put(cf_.get(), c.written, "x"));
    base::Error err = t->Commit();
    EXPECT_EQ(err, c.conflict ? ErrTxnConflict : base::Error()) << err.Message();
    ASSERT_OK(db_->Delete(cf_.get(), c.written));
  }
}

TEST_F(TxnTest, FamilyWrittenOnlyAfterSavepointIsLeftOut) {
  auto other = create("other");
  auto seenC = recordHook(*cf_);
  auto seenO = recordHook(*other);
  auto t = begin();
  ASSERT_OK(t->Put(cf_.get(), "k", "v"));
  ASSERT_OK(t->SetSavepoint("s"));
  ASSERT_OK(t->Put(other.get(), "k", "v"));
  ASSERT_OK(t->Put(cf_.get(), "k2", "v"));
  ASSERT_OK(t->RollbackToSavepoint("s"));
  ASSERT_EQ(seams::txnWriteFamilies(*t), 1u);
  ASSERT_OK(t->Commit());
  EXPECT_TRUE(seenO->empty());
  ASSERT_EQ(seenC->size(), 1u);
  EXPECT_EQ((*seenC)[0].ops.size(), 1u);
  EXPECT_EQ(db_->Get(other.get(), "k").error(), ErrNotFound);
  EXPECT_EQ(db_->Get(cf_.get(), "k2").error(), ErrNotFound);
}

TEST_F(TxnTest, HooksAcrossFamiliesAndFailingHooks) {
  auto other = create("other");
  auto seen = recordHook(*other);
  cf_->SetCommitHook([](uint64_t, std::span<const CommitOp>) { throw std::runtime_error("hook failed"); });
  auto t = begin();
  ASSERT_OK(t->Put(cf_.get(), "a", "1", 1h));
  ASSERT_OK(t->Put(other.get(), "b", "2", -1s));
  EXPECT_OK(t->Commit());
  EXPECT_EQ(*db_->Get(cf_.get(), "a"), "1");
  EXPECT_EQ(*db_->Get(other.get(), "b"), "2");
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].ops, (std::vector<seenOp>{{"b", "2", false, 0}}));  // no expiry
  // One sequence for the whole commit.
  EXPECT_EQ((*seen)[0].seq, seams::sequencer(*db_).visible());

  // The positive TTL became an absolute expiry about an hour ahead.
  auto ttl = std::make_shared<int64_t>(0);
  cf_->SetCommitHook([ttl](uint64_t, std::span<const CommitOp> ops) { *ttl = ops[0].TTL; });
  const int64_t before = engineOf(*db_).nowNanos();
  ASSERT_OK(db_->Put(cf_.get(), "t", "v", 1h));
  EXPECT_GT(*ttl, before + std::chrono::nanoseconds(59min).count());
  EXPECT_LT(*ttl, before + std::chrono::nanoseconds(61min).count());
  // A removed hook is not called.
  cf_->SetCommitHook(nullptr);
  other->SetCommitHook(nullptr);
  ASSERT_OK(db_->Put(other.get(), "c", "3"));
  EXPECT_EQ(seen->size(), 1u);
}

TEST_F(TxnTest, LatchedOrFailedCommitsWriteNothing) {
  auto other = create("other");
  // A family whose preparation fails: the sequence is still published and
  // nothing reaches any memtable.
  seams::breakLog(*other);
  auto t = begin();
  ASSERT_OK(t->Put(cf_.get(), "k", "v"));
  ASSERT_OK(t->Put(other.get(), "k", "v"));
  base::Error err = t->Commit();
  EXPECT_EQ(err.Message(), "wal unavailable for column family other");
  EXPECT_EQ(seams::sequencer(*db_).visible(), seams::sequencer(*db_).lastReserved());
  EXPECT_EQ(db_->Get(cf_.get(), "k").error(), ErrNotFound);
  EXPECT_EQ(t->Commit(), ErrTxnFinished);

  // A tripped latch refuses the commit before any sequence is taken.
  seams::poison(*db_, base::NewError("disk gone"));
  const uint64_t reserved = seams::sequencer(*db_).lastReserved();
  auto u = begin();
  ASSERT_OK(u->Put(cf_.get(), "k", "v"));
  EXPECT_TRUE(base::Is(u->Commit(), ErrPoisoned));
  EXPECT_TRUE(base::Is(db_->Put(cf_.get(), "k", "v"), ErrPoisoned));
  EXPECT_EQ(seams::sequencer(*db_).lastReserved(), reserved);
}

// Damages the table's first bytes (its first data block) or cuts the file
// short, and drops its open reader so that the next use reopens it.
enum class Damage { Block, Truncate };

void damageTable(DB& db, const tableRef& t, Damage d) {
  const std::string path = t->KlogPath();
  if (d == Damage::Truncate) {
    ASSERT_EQ(::truncate(path.c_str(), 8), 0);
  } else {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(4);
    const std::string junk(24, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  t->evictReader();
  seams::evictBlocks(db, t->meta().ID);
}

TEST_F(TxnTest, UnreadableTableFailsTheConflictCheck) {
  for (Damage d : {Damage::Block, Damage::Truncate}) {
    SCOPED_TRACE(static_cast<int>(d));
    auto cf = create(d == Damage::Block ? "block" : "truncate");
    auto t = begin();
    ASSERT_OK(t->Put(cf.get(), "k", "mine"));
    // A conflicting commit whose version only a damaged table holds.
    ASSERT_OK(db_->Put(cf.get(), "k", "theirs"));
    flush(*cf);
    viewRef v = engineOf(cf)->currentView();
    ASSERT_EQ(v->levels[0].size(), 1u);
    damageTable(*db_, v->levels[0][0], d);

    const uint64_t reserved = seams::sequencer(*db_).lastReserved();
    base::Error err = t->Commit();
    ASSERT_TRUE(err) << "a commit over an unreadable table succeeded";
    EXPECT_NE(err, ErrTxnConflict);
    EXPECT_TRUE(base::Is(err, ErrCorruption)) << err.Message();
    EXPECT_EQ(seams::sequencer(*db_).lastReserved(), reserved);
    EXPECT_EQ(t->Commit(), ErrTxnFinished);
  }
}

TEST_F(TxnTest, ConcurrentSnapshotIncrements) {
  // Read-modify-write counters under snapshot isolation: every committed
  // increment survives, because a lost update would have conflicted.
  constexpr int kThreads = 4, kPer = 40;
  ASSERT_OK(db_->Put(cf_.get(), "n", "0"));
  std::atomic<int> conflicts{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int done = 0; done < kPer;) {
        auto t = begin();
        const int n = std::stoi(*t->Get(cf_.get(), "n"));
        ASSERT_OK(t->Put(cf_.get(), "n", std::to_string(n + 1)));
        base::Error err = t->Commit();
        if (err == ErrTxnConflict) {
          ++conflicts;
          continue;
        }
        ASSERT_OK(err) << err.Message();
        ++done;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(*db_->Get(cf_.get(), "n"), std::to_string(kThreads * kPer));
}

TEST_F(TxnTest, ClosedAndReadOnlyDatabases) {
  auto t = begin();
  ASSERT_OK(t->Commit());
  ASSERT_OK(db_->Close());
  EXPECT_EQ(db_->Begin().error(), ErrClosed);
  EXPECT_EQ(t->Reset(SnapshotIsolation), ErrClosed);
  EXPECT_EQ(db_->Get(cf_.get(), "k").error(), ErrClosed);

  db_ = mustOpen(dbOptions(dir_.path(), true));
  auto ro = db_->GetColumnFamily("c");
  const uint64_t reserved = seams::sequencer(*db_).lastReserved();
  EXPECT_EQ(db_->Put(ro.get(), "k", "v"), ErrReadOnly);
  EXPECT_EQ(db_->Delete(ro.get(), "k"), ErrReadOnly);
  auto u = begin();
  EXPECT_EQ(u->Put(ro.get(), "k", "v"), ErrReadOnly);
  EXPECT_EQ(seams::txnWriteFamilies(*u), 0u);
  EXPECT_EQ(seams::sequencer(*db_).lastReserved(), reserved);
  EXPECT_EQ(db_->Get(ro.get(), "k").error(), ErrNotFound);
}

TEST_F(TxnTest, ConflictStripes) {
  auto t = begin(Serializable);
  ASSERT_OK(t->Put(cf_.get(), "a", "1"));
  ASSERT_OK(t->Put(cf_.get(), "a", "2"));
  EXPECT_EQ(t->Get(cf_.get(), "b").error(), ErrNotFound);
  // FNV-1a over the family name followed by the key, low 8 bits.
  const auto stripe = [](std::string_view s) { return static_cast<uint8_t>(base::Fnv1a32(s) & 0xff); };
  std::vector<uint8_t> want = {stripe("ca"), stripe("cb")};
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(seams::txnConflictStripes(*t), want);
}

TEST_F(TxnTest, NilFamilyIsRefused) {
  auto t = begin();
  EXPECT_TRUE(base::Is(t->Put(nullptr, "k", "v"), ErrInvalidArguments));
  EXPECT_TRUE(base::Is(t->Get(nullptr, "k").error(), ErrInvalidArguments));
  EXPECT_TRUE(base::Is(db_->Get(nullptr, "k").error(), ErrInvalidArguments));
}

// A commit waiting in write admission holds no sequence: commits of other
// families are visible at once to the next snapshot, which commits without
// a conflict.
TEST_F(TxnTest, StalledCommitHoldsBackNoOtherCommit) {
  ColumnFamilyOptions o = smallCF();
  o.L0StallThreshold = 1;
  auto stalledCF = db_->CreateColumnFamily("stalled", o);
  ASSERT_OK(stalledCF);
  ColumnFamily* a = stalledCF->get();
  std::mutex mu;
  std::condition_variable cv;
  bool flushHeld = true, waiting = false;
  seams::hooks(*a).flushStart = [&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !flushHeld; });
  };
  seams::hooks(*a).admissionWait = [&] {
    {
      std::lock_guard l(mu);
      waiting = true;
    }
    cv.notify_all();
  };
  auto releaseFlush = [&] {
    {
      std::lock_guard l(mu);
      flushHeld = false;
    }
    cv.notify_all();
  };
  struct guard {
    std::function<void()> fn;
    ~guard() { fn(); }
  } release{releaseFlush};

  ASSERT_OK(db_->Put(a, "x", "1"));
  engineOf(a)->rotateMemtable(true);  // one frozen memtable, its flush held: a stall
  std::thread stalled([&] { EXPECT_OK(db_->Put(a, "y", "2")); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return waiting; }));
  }
  ASSERT_OK(db_->Put(cf_.get(), "k", "v"));
  auto t = begin();
  EXPECT_EQ(*t->Get(cf_.get(), "k"), "v");
  ASSERT_OK(t->Put(cf_.get(), "k", "w"));
  EXPECT_OK(t->Commit());
  EXPECT_EQ(*db_->Get(cf_.get(), "k"), "w");

  releaseFlush();
  stalled.join();
  EXPECT_EQ(*db_->Get(a, "y"), "2");
  ASSERT_TRUE(waitFlushed(*a));
  seams::hooks(*a) = {};
}

// Concurrent transactions at every isolation level over a few hot keys,
// checked against the committed history (sequences from the commit hook):
// snapshot reads see exactly the last commit at or below their read
// sequence; a committed SnapshotIsolation or Serializable transaction had no
// other such commit of a key it wrote (Serializable: or read) between its
// read sequence and its own, so no update is lost; every refused commit is
// ErrTxnConflict, and the two lower levels are never refused.
TEST_F(TxnTest, ConcurrentIsolationLevelsMatchASerialModel) {
  constexpr int kThreads = 4, kPer = 120, kKeys = 4;
  const IsolationLevel kLevels[] = {ReadCommitted, RepeatableRead, SnapshotIsolation, Serializable};
  struct version {
    uint64_t seq;
    std::string value;
  };
  std::mutex mu;
  std::map<std::string, std::vector<version>> history;  // key -> versions in commit order
  std::map<std::string, uint64_t> seqOf;                 // unique value -> its commit's sequence
  cf_->SetCommitHook([&](uint64_t seq, std::span<const CommitOp> ops) {
    std::lock_guard l(mu);
    for (const CommitOp& op : ops) {
      history[std::string(op.Key)].push_back({seq, std::string(op.Value)});
      seqOf[std::string(op.Value)] = seq;
    }
  });
  struct record {
    IsolationLevel level;
    uint64_t readSeq;
    std::map<std::string, std::string> reads;  // "" for absent
    std::vector<std::string> writes;           // keys
    std::string tag;                           // unique part of every value written
    bool committed;
  };
  std::vector<std::vector<record>> done(kThreads);
  std::vector<std::thread> ts;
  for (int th = 0; th < kThreads; ++th) {
    ts.emplace_back([&, th] {
      std::mt19937 rng(th + 1);
      for (int n = 0; n < kPer; ++n) {
        record r;
        r.level = kLevels[rng() % 4];
        r.tag = base::Sprintf("t%d-%d", th, n);
        auto t = db_->BeginWithIsolation(r.level);
        ASSERT_OK(t);
        r.readSeq = seams::txnReadSeq(**t);
        for (int i = 0; i < 2; ++i) {
          const std::string k = base::Sprintf("k%d", static_cast<int>(rng() % kKeys));
          auto v = (*t)->Get(cf_.get(), k);
          ASSERT_TRUE(v || base::Is(v.error(), ErrNotFound)) << v.error().Message();
          if (!r.reads.contains(k)) r.reads[k] = v ? *v : "";
        }
        const int writes = 1 + static_cast<int>(rng() % 2);
        for (int i = 0; i < writes; ++i) {
          const std::string k = base::Sprintf("k%d", static_cast<int>(rng() % kKeys));
          if (std::find(r.writes.begin(), r.writes.end(), k) != r.writes.end()) continue;
          r.writes.push_back(k);
          ASSERT_OK((*t)->Put(cf_.get(), k, r.tag + "/" + k));
        }
        base::Error err = (*t)->Commit();
        r.committed = !err;
        if (err) {
          EXPECT_EQ(err, ErrTxnConflict) << err.Message();
          EXPECT_GE(r.level, SnapshotIsolation) << "a lower level was refused";
        }
        done[th].push_back(std::move(r));
      }
    });
  }
  for (auto& t : ts) t.join();
  cf_->SetCommitHook(nullptr);
  // Hooks run after publication, on the committing threads: in any order.
  for (auto& [k, vers] : history) {
    std::sort(vers.begin(), vers.end(), [](const version& a, const version& b) { return a.seq < b.seq; });
  }

  // The value of k at read sequence s in the history ("" when absent).
  auto valueAt = [&](const std::string& k, uint64_t s) {
    std::string v;
    for (const version& ver : history[k]) {
      if (ver.seq <= s) v = ver.value;
    }
    return v;
  };
  // Only transactions that validate take part in conflict detection: a
  // blind write at a lower level may land between a validating commit's
  // check and its sequence, and is then overwritten by design.
  std::map<std::string, IsolationLevel> levelOf;  // tag -> level
  for (const auto& per : done) {
    for (const record& r : per) levelOf[r.tag] = r.level;
  }
  auto committedBetween = [&](const std::string& k, uint64_t lo, uint64_t hi) {
    for (const version& ver : history[k]) {
      const std::string tag = ver.value.substr(0, ver.value.find('/'));
      if (ver.seq > lo && ver.seq < hi && levelOf.at(tag) >= SnapshotIsolation) return true;
    }
    return false;
  };
  int committed = 0, conflicts = 0;
  for (const auto& per : done) {
    for (const record& r : per) {
      if (!r.committed) {
        ++conflicts;
        continue;
      }
      ++committed;
      if (r.level >= RepeatableRead) {
        for (const auto& [k, v] : r.reads) {
          // A key the transaction wrote before reading it is read back from
          // its own writes; reads here all come before the writes.
          EXPECT_EQ(v, valueAt(k, r.readSeq)) << r.tag << " read " << k;
        }
      }
      if (r.level < SnapshotIsolation) continue;
      const uint64_t mine = seqOf.at(r.tag + "/" + r.writes[0]);
      for (const std::string& k : r.writes) {
        EXPECT_FALSE(committedBetween(k, r.readSeq, mine)) << r.tag << ": lost update of " << k;
      }
      if (r.level == Serializable) {
        for (const auto& [k, v] : r.reads) {
          EXPECT_FALSE(committedBetween(k, r.readSeq, mine)) << r.tag << ": read of " << k << " went stale";
        }
      }
    }
  }
  EXPECT_GT(committed, 0);
  // The final values are the last committed writes.
  for (int i = 0; i < kKeys; ++i) {
    const std::string k = base::Sprintf("k%d", i);
    auto v = db_->Get(cf_.get(), k);
    EXPECT_EQ(v.value_or(""), history[k].empty() ? "" : history[k].back().value);
  }
}

}  // namespace
}  // namespace orbelkv
