#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/iterator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "base/format.h"
#include "orbelkv/errors.h"
#include "orbelkv/engine/read_testing.h"
#include "orbelkv/engine/test_seams.h"

namespace orbelkv {
namespace {

using readtest::installTable;
using readtest::Ver;
using KV = std::pair<std::string, std::string>;

int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
const int64_t kHour = int64_t{3600} * 1'000'000'000;

// Every pair from the current position on, moving forward or backward.
std::vector<KV> scan(Iterator& it, bool forward) {
  std::vector<KV> out;
  for (; it.Valid(); forward ? it.Next() : it.Prev()) out.emplace_back(it.Key(), it.Value());
  return out;
}

IteratorOptions bounded(std::optional<std::string> lower, std::optional<std::string> upper, bool lowerExcl = false,
                        bool upperIncl = false) {
  IteratorOptions o;
  o.LowerBound = std::move(lower);
  o.UpperBound = std::move(upper);
  o.LowerExclusive = lowerExcl;
  o.UpperInclusive = upperIncl;
  return o;
}

class IteratorTest : public readtest::ReadFixture {
 protected:
  std::unique_ptr<Iterator> iter(const IteratorOptions& o = {}, uint64_t readSeq = 0) {
    return newIteratorOpts(*cf_, readSeq ? readSeq : visibleSeq(), nullptr, o);
  }
  std::vector<KV> all(const IteratorOptions& o = {}, uint64_t readSeq = 0) {
    auto it = iter(o, readSeq);
    it->SeekToFirst();
    std::vector<KV> out = scan(*it, true);
    EXPECT_OK(it->Err()) << it->Err().Message();
    return out;
  }
};

// ---- The model-based test ----

// Every version ever written, per key; what a reader at a sequence sees.
class model {
 public:
  void add(const Ver& v) { vers_[v.key].push_back(v); }

  // The live pairs at readSeq within the bounds, ascending.
  std::vector<KV> visible(uint64_t readSeq, int64_t now, const IteratorOptions& o) const {
    std::vector<KV> out;
    for (const auto& [k, vs] : vers_) {
      if (o.LowerBound && (k < *o.LowerBound || (k == *o.LowerBound && o.LowerExclusive))) continue;
      if (o.UpperBound && (k > *o.UpperBound || (k == *o.UpperBound && !o.UpperInclusive))) continue;
      const Ver* best = nullptr;
      for (const Ver& v : vs) {
        if (v.seq <= readSeq && (best == nullptr || v.seq > best->seq)) best = &v;
      }
      if (best == nullptr || best->tombstone || (best->ttl != 0 && best->ttl <= now)) continue;
      out.emplace_back(k, best->value);
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<Ver>> vers_;
};

// Puts, deletes, single deletes, expired and expiring values and several
// versions per key, spread over two deeper levels, level-0 tables (some
// values in blob files) and the memtable; read at several sequences under
// every combination of bounds, forward, backward and with direction
// changes, against the model.
TEST_F(IteratorTest, MatchesModelUnderEveryBoundCombination) {
  std::mt19937 rng(7);
  model mdl;
  const int64_t now = wallNow();
  auto keyOf = [](int i) { return base::Sprintf("key%02d", i); };
  uint64_t seq = 0;
  auto randomVer = [&](const std::string& k, uint64_t s) {
    Ver v{k, s, base::Sprintf("%s@%d", k, s)};
    switch (rng() % 10) {
      case 0: v.tombstone = true; break;
      case 1: v.tombstone = v.singleDelete = true; break;
      case 2: v.ttl = now - kHour; break;  // expired
      case 3: v.ttl = now + kHour; break;  // expires later
      case 4: v.value.append(700, 'b'); break;  // a blob value once flushed
      default: break;
    }
    return v;
  };

  // Old versions placed by hand: level 2 (oldest), then level 1, each made
  // of disjoint tables.
  for (int level = 2; level >= 1; --level) {
    for (int t = 0; t < 3; ++t) {
      std::vector<Ver> vers;
      for (int i = t * 20; i < t * 20 + 20; ++i) {
        if (rng() % 3 == 0) continue;
        for (int n = 1 + static_cast<int>(rng() % 2); n > 0; --n) {
          Ver v = randomVer(keyOf(i), ++seq);
          v.value.resize(std::min<size_t>(v.value.size(), 64));  // tables placed by hand keep values inline
          vers.push_back(v);
          mdl.add(v);
        }
      }
      if (!vers.empty()) {
        ASSERT_TRUE(installTable(*db_, *cf_, level, vers, 256));
      }
    }
  }
  // Commits on top; some flushed into level-0 tables.
  std::vector<uint64_t> readSeqs = {visibleSeq()};
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 40; ++i) {
      testutil::batch b;
      const std::string k = keyOf(static_cast<int>(rng() % 60));
      Ver v = randomVer(k, 0);
      if (v.tombstone && v.singleDelete) {
        b.SingleDelete(cf_.get(), k);
      } else if (v.tombstone) {
        b.Delete(cf_.get(), k);
      } else {
        b.Put(cf_.get(), k, v.value, v.ttl);
      }
      v.seq = commit(b);
      v.value = v.tombstone ? "" : v.value;
      mdl.add(v);
    }
    if (round < 3) flush();
    readSeqs.push_back(visibleSeq());
  }

  const std::vector<std::optional<std::string>> edges = {std::nullopt, "", "a", "key05", "key30", "key30a", "z"};
  std::vector<IteratorOptions> combos;
  for (const auto& lo : edges) {
    for (const auto& hi : edges) {
      for (int flags = 0; flags < 4; ++flags) {
        if ((!lo && (flags & 1)) || (!hi && (flags & 2))) continue;
        combos.push_back(bounded(lo, hi, flags & 1, flags & 2));
        // Half the iterators map the tables they open in first: what they
        // read is the same.
        combos.back().MapTablesIn = combos.size() % 2 == 0;
      }
    }
  }
  const std::vector<std::string> targets = {"", "a", "key00", "key05", "key17", "key30", "key30a", "key44", "key59",
                                            "z"};
  int checks = 0;
  for (uint64_t rs : {readSeqs[0], readSeqs[2], readSeqs.back()}) {
    for (const IteratorOptions& o : combos) {
      const std::vector<KV> want = mdl.visible(rs, now, o);
      const std::string what = base::Sprintf("seq %d lower %q%s upper %q%s", rs, o.LowerBound.value_or("-"),
                                             o.LowerExclusive ? " excl" : "", o.UpperBound.value_or("-"),
                                             o.UpperInclusive ? " incl" : "");
      auto it = iter(o, rs);
      it->SeekToFirst();
      ASSERT_EQ(scan(*it, true), want) << what;
      it->SeekToLast();
      std::vector<KV> back = scan(*it, false);
      std::reverse(back.begin(), back.end());
      ASSERT_EQ(back, want) << what;

      // A random walk with direction changes; pos -1 is invalid.
      int64_t pos = -1;
      const int64_t n = static_cast<int64_t>(want.size());
      for (int step = 0; step < 40; ++step) {
        const std::string& t = targets[rng() % targets.size()];
        switch (rng() % 8) {
          case 0:
            it->SeekToFirst();
            pos = n > 0 ? 0 : -1;
            break;
          case 1:
            it->SeekToLast();
            pos = n - 1;
            break;
          case 2: {
            it->Seek(t);
            pos = std::partition_point(want.begin(), want.end(), [&](const KV& kv) { return kv.first < t; }) -
                  want.begin();
            if (pos == n) pos = -1;
            break;
          }
          case 3:
            it->SeekForPrev(t);
            pos = (std::partition_point(want.begin(), want.end(), [&](const KV& kv) { return kv.first <= t; }) -
                   want.begin()) -
                  1;
            break;
          case 4:
          case 5:
            it->Next();
            if (pos >= 0) pos = pos + 1 < n ? pos + 1 : -1;
            break;
          default:
            it->Prev();
            if (pos >= 0) --pos;
            break;
        }
        ASSERT_EQ(it->Valid(), pos >= 0) << what << " step " << step;
        if (pos >= 0) {
          ASSERT_EQ(KV(it->Key(), it->Value()), want[static_cast<size_t>(pos)]) << what;
        }
        ++checks;
      }
      EXPECT_OK(it->Err()) << what;
    }
  }
  EXPECT_GT(checks, 10000);
}

// ---- Bounds and directions ----

TEST_F(IteratorTest, BoundEdges) {
  for (const char* k : {"a", "b", "c"}) put(k, std::string("v") + k);
  put("k", "vk");
  struct Case {
    const char* name;
    IteratorOptions o;
    int op;  // 0 SeekToFirst, 1 SeekToLast, 2 Seek(target), 3 SeekForPrev(target)
    const char* target;
    const char* want;  // nullptr: invalid
  };
  const Case kCases[] = {
      {"lower b", bounded("b", std::nullopt), 0, "", "b"},
      {"lower b exclusive", bounded("b", std::nullopt, true), 0, "", "c"},
      {"upper b", bounded(std::nullopt, "b"), 1, "", "a"},
      {"upper b inclusive", bounded(std::nullopt, "b", false, true), 1, "", "b"},
      {"seek below exclusive lower", bounded("b", std::nullopt, true), 2, "a", "c"},
      {"seek at exclusive lower", bounded("b", std::nullopt, true), 2, "b", "c"},
      {"seek for prev above exclusive upper", bounded(std::nullopt, "b"), 3, "z", "a"},
      {"seek for prev at inclusive upper", bounded(std::nullopt, "b", false, true), 3, "b", "b"},
      {"seek past upper", bounded(std::nullopt, "b"), 2, "b", nullptr},
      {"seek for prev below lower", bounded("b", std::nullopt), 3, "a", nullptr},
      {"lower = upper = k inclusive", bounded("k", "k", false, true), 0, "", "k"},
      {"lower = upper = c inclusive, backward", bounded("c", "c", false, true), 1, "", "c"},
      {"lower = upper = j (absent) inclusive", bounded("j", "j", false, true), 0, "", nullptr},
      {"lower = upper exclusive", bounded("k", "k"), 0, "", nullptr},
      {"empty lower bound", bounded("", std::nullopt, true), 0, "", "a"},
      {"empty upper bound", bounded(std::nullopt, ""), 1, "", nullptr},
  };
  for (const Case& c : kCases) {
    auto it = iter(c.o);
    switch (c.op) {
      case 0: it->SeekToFirst(); break;
      case 1: it->SeekToLast(); break;
      case 2: it->Seek(c.target); break;
      default: it->SeekForPrev(c.target); break;
    }
    ASSERT_EQ(it->Valid(), c.want != nullptr) << c.name;
    if (c.want) {
      EXPECT_EQ(it->Key(), c.want) << c.name;
    }
    if (std::string_view(c.name).starts_with("lower = upper = k")) {
      it->Next();
      EXPECT_FALSE(it->Valid()) << c.name;
    }
  }
  // A bound key that is deleted or expired shows nothing either.
  del("k");
  auto it = iter(bounded("k", "k", false, true));
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  put("k", "vk", wallNow() - kHour);
  it = iter(bounded("k", "k", false, true));
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
}

TEST_F(IteratorTest, DirectionChanges) {
  for (const char* k : {"a", "b", "c", "d"}) put(k, k);
  flush();
  put("b", "b2");  // a newer version in the memtable
  auto it = iter();
  it->SeekToFirst();
  it->Prev();
  EXPECT_FALSE(it->Valid());
  it->Next();  // after a backward move off the start: stays invalid
  EXPECT_FALSE(it->Valid());
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key(), "a");
  it->Next();
  it->Next();
  it->Prev();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(KV(it->Key(), it->Value()), KV("b", "b2"));
  it->Next();
  EXPECT_EQ(it->Key(), "c");
  it->SeekToLast();
  it->Next();
  EXPECT_FALSE(it->Valid());
  it->Prev();  // after a forward move off the end: stays invalid
  EXPECT_FALSE(it->Valid());
  EXPECT_OK(it->Err());
}

TEST_F(IteratorTest, VisibilityOfVersions) {
  // Versions at two sequences, read between them; a newer delete or an
  // expired put hides an older live put.
  const uint64_t s1 = put("a", "old");
  const uint64_t s2 = put("a", "new");
  put("d", "live");
  const uint64_t sd = del("d");
  put("e", "live");
  put("e", "gone", wallNow() - kHour);
  put("s", "live");
  del("s", true);
  flush();
  EXPECT_EQ(all({}, s1), (std::vector<KV>{{"a", "old"}}));
  EXPECT_EQ(all({}, s2), (std::vector<KV>{{"a", "new"}}));
  EXPECT_EQ(all({}, sd - 1), (std::vector<KV>{{"a", "new"}, {"d", "live"}}));
  EXPECT_EQ(all(), (std::vector<KV>{{"a", "new"}}));
  auto it = iter();
  it->SeekToLast();
  EXPECT_EQ(scan(*it, false), (std::vector<KV>{{"a", "new"}}));
}

// ---- Transactions' overlay ----

TEST_F(IteratorTest, OverlayHidesCommittedVersionsAndIgnoresLaterCommits) {
  put("a", "a0");
  put("k", "k0");
  put("d", "d0");
  const uint64_t r = visibleSeq();
  auto overlay = memtable::Memtable::NewOverlay(nullptr);
  overlay->Put("k", "mine", r + 1, 0, false, false);
  overlay->Put("d", "", r + 1, 0, true, false);
  overlay->Put("n", "new-mine", r + 1, 0, false, false);
  // Another commit takes r + 1 meanwhile, on the same key and a new one.
  testutil::batch b;
  b.Put(cf_.get(), "k", "theirs");
  b.Put(cf_.get(), "m", "theirs");
  ASSERT_EQ(commit(b), r + 1);
  const std::vector<KV> want = {{"a", "a0"}, {"k", "mine"}, {"n", "new-mine"}};
  auto it = newIteratorOpts(*cf_, r, overlay, {});
  it->SeekToFirst();
  EXPECT_EQ(scan(*it, true), want);
  it->SeekToLast();
  std::vector<KV> back = scan(*it, false);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, want);
}

// ---- Snapshots ----

TEST_F(IteratorTest, SnapshotIteratorNeverSeesLaterCommits) {
  for (int i = 0; i < 50; i += 2) put(base::Sprintf("k%03d", i), "before");
  flush();
  put("k010", "before-2");
  std::unique_ptr<SnapshotHandle> snap = db_->AcquireSnapshot();
  EXPECT_EQ(snap->Seq(), visibleSeq());
  const std::vector<KV> want = [&] {
    auto it = snap->NewIterator(*cf_);
    it->SeekToFirst();
    return scan(*it, true);
  }();
  ASSERT_EQ(want.size(), 25u);
  auto early = snap->NewIteratorOpts(*cf_, IteratorOptions{});  // made before the later commits

  // Later commits: new keys between the old ones, overwrites, deletes, and
  // a writer that keeps committing into the memtable while scans run.
  put("k011", "after");
  put("k010", "after");
  del("k020");
  flush();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); i = (i + 1) % 60) {
      testutil::batch wb;
      wb.Put(cf_.get(), base::Sprintf("k%03d", i), "racing");
      if (i % 7 == 0) wb.Delete(cf_.get(), base::Sprintf("k%03d", (i + 2) % 50));
      if (!wb.commit(*db_)) return;
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto it = snap->NewIterator(*cf_);
    it->SeekToFirst();
    ASSERT_EQ(scan(*it, true), want) << "round " << round;
    it->SeekToLast();
    std::vector<KV> back = scan(*it, false);
    std::reverse(back.begin(), back.end());
    ASSERT_EQ(back, want);
  }
  stop.store(true);
  writer.join();
  early->SeekToFirst();
  EXPECT_EQ(scan(*early, true), want);
  snap->Release();
  snap->Release();  // a second release unregisters nothing more
  EXPECT_EQ(seams::snapshots(*db_).oldestSnapshot(), seams::sequencer(*db_).visible());
}

TEST_F(IteratorTest, CloseReleasesTheReadView) {
  put("a", "1");
  viewRef v = engineOf(cf_)->currentView();
  const int64_t base = v->refs.load();
  auto it = iter();
  EXPECT_EQ(v->refs.load(), base + 1);
  it->SeekToFirst();
  it->Close();
  EXPECT_EQ(v->refs.load(), base);
  it->Close();
  EXPECT_EQ(v->refs.load(), base);
}

// ---- Failures ----

TEST_F(IteratorTest, CancelledContextIsReportedAndMemtableStillShown) {
  put("a", "1");
  put("b", "2");
  IteratorOptions o;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  o.Context = ctx;
  auto it = iter(o);
  EXPECT_TRUE(base::Is(it->Err(), base::ErrCanceled));
  it->SeekToFirst();
  EXPECT_EQ(scan(*it, true), (std::vector<KV>{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(base::Is(it->Err(), base::ErrCanceled));

  // With a table, whose reads need the context, the scan ends at once.
  flush();
  put("c", "3");
  it = iter(o);
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(base::Is(it->Err(), base::ErrCanceled));
}

// A source that fails ends the scan where it fails: what follows could be
// hidden or replaced by entries of the failed source. Level 1 holds
// [b..d], [f..h] (lost) and [j..l]; the memtable e and m.
TEST_F(IteratorTest, FailingSourceEndsTheScan) {
  std::vector<tableHandle*> level1;
  for (const char* ks : {"bcd", "fgh", "jkl"}) {
    std::vector<Ver> vers;
    for (const char* p = ks; *p; ++p) vers.push_back({std::string(1, *p), 1, "v"});
    level1.push_back(installTable(*db_, *cf_, 1, vers));
  }
  put("e", "mem");
  put("m", "mem");
  ASSERT_OK(base::RemoveFile(engineOf(cf_)->klogPath(level1[1]->meta().ID)));
  level1[1]->evictReader();

  struct Case {
    const char* name;
    IteratorOptions o;
    bool forward;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"forward", {}, true, {"b", "c", "d"}},
      {"backward", {}, false, {"m", "l", "k"}},
      {"forward to a bound past the failure", bounded(std::nullopt, "k"), true, {"b", "c", "d"}},
  };
  for (const Case& c : kCases) {
    auto it = iter(c.o);
    c.forward ? it->SeekToFirst() : it->SeekToLast();
    std::vector<std::string> keys;
    for (const KV& kv : scan(*it, c.forward)) keys.push_back(kv.first);
    EXPECT_EQ(keys, c.want) << c.name;
    EXPECT_TRUE(base::Is(it->Err(), base::ErrNotExist)) << c.name << ": " << it->Err().Message();
  }
  // A later seek that stays clear of the lost table starts afresh; the
  // error stays recorded.
  auto it = iter();
  it->SeekToFirst();
  scan(*it, true);
  ASSERT_TRUE(it->Err());
  it->Seek("j");
  std::vector<std::string> keys;
  for (const KV& kv : scan(*it, true)) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"j", "k", "l", "m"}));
  EXPECT_TRUE(base::Is(it->Err(), base::ErrNotExist));
}

TEST_F(IteratorTest, DamagedTableNeverResurrectsDeletedKeys) {
  // Old values on level 1; newer deletes of every one of them in a level-0
  // table whose second block is damaged.
  std::vector<Ver> olds, dels;
  for (int i = 0; i < 200; ++i) {
    olds.push_back({base::Sprintf("k%04d", i), 1, "old"});
    dels.push_back({base::Sprintf("k%04d", i), 2, "", 0, true});
  }
  ASSERT_TRUE(installTable(*db_, *cf_, 1, olds));
  tableHandle* t = installTable(*db_, *cf_, 0, dels, 256);
  ASSERT_TRUE(t);
  readtest::damageByte(engineOf(cf_)->klogPath(t->meta().ID), 400);
  for (bool forward : {true, false}) {
    auto it = iter();
    forward ? it->SeekToFirst() : it->SeekToLast();
    EXPECT_FALSE(it->Valid());
    EXPECT_TRUE(base::Is(it->Err(), ErrCorruption)) << it->Err().Message();
    EXPECT_TRUE(base::Is(it->Err(), sst::ErrSSTCorruption));
  }
}

// A level-0 table of deletions whose reader cannot be opened when the
// iterator is made: leaving it out would show the deleted keys as live.
TEST_F(IteratorTest, TableUnopenableAtCreationShowsNothing) {
  std::vector<Ver> olds, dels;
  for (int i = 0; i < 20; ++i) {
    olds.push_back({base::Sprintf("k%04d", i), 1, "old"});
    dels.push_back({base::Sprintf("k%04d", i), 2, "", 0, true});
  }
  ASSERT_TRUE(installTable(*db_, *cf_, 1, olds));
  tableHandle* t = installTable(*db_, *cf_, 0, dels);
  ASSERT_TRUE(t);
  put("a", "mem");
  ASSERT_OK(base::RemoveFile(engineOf(cf_)->klogPath(t->meta().ID)));
  t->evictReader();
  auto it = iter();
  EXPECT_TRUE(base::Is(it->Err(), base::ErrNotExist)) << it->Err().Message();
  struct Move {
    const char* name;
    std::function<void(Iterator&)> fn;
  };
  const Move kMoves[] = {
      {"SeekToFirst", [](Iterator& i) { i.SeekToFirst(); }},
      {"SeekToLast", [](Iterator& i) { i.SeekToLast(); }},
      {"Seek", [](Iterator& i) { i.Seek("k0005"); }},
      {"SeekForPrev", [](Iterator& i) { i.SeekForPrev("k0005"); }},
      {"Next", [](Iterator& i) { i.Next(); }},
      {"Prev", [](Iterator& i) { i.Prev(); }},
  };
  for (const Move& m : kMoves) {
    m.fn(*it);
    EXPECT_FALSE(it->Valid()) << m.name;
    EXPECT_TRUE(base::Is(it->Err(), base::ErrNotExist)) << m.name;
  }
}

}  // namespace
}  // namespace orbelkv
