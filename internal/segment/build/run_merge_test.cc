#include "internal/segment/build/run_merge.h"

#include <fcntl.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "base/file.h"
#include "base/format.h"
#include "internal/segment/build/run_merge_ahead.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using ::testing::HasSubstr;

struct agg {
  std::string term;
  uint32_t ordinal, length, frequency;
  auto tie() const { return std::tie(term, ordinal, length, frequency); }
  bool operator==(const agg& o) const { return tie() == o.tie(); }
  bool operator<(const agg& o) const { return tie() < o.tie(); }
};

class RunMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = resourceLedger::newResourceLedger(1 << 30, 0);
    ASSERT_TRUE(l.has_value());
    ledger_ = std::move(*l);
    ASSERT_OK(ledger_->ownRoots({dir_.path()}));
    runStoreOptions o;
    o.Root = dir_.Join("runs");
    o.Ledger = ledger_.get();
    o.PageBytes = 128;
    o.MaxTermBytes = 64;
    o.MaxPooledPages = 8;
    auto s = runStore::newRunStore(o);
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }

  runFile writeRun(uint64_t sequence, std::vector<agg> records, const partitionKey& key) {
    std::sort(records.begin(), records.end());
    auto run = store_->write(
        base::Background(), sequence, resourceKind::kMiniRun,
        [&](const aggregateSink& emit) -> base::Error {
          for (const auto& r : records) RETURN_IF_ERROR(emit(key.FieldID, r.term, r.ordinal, r.length, r.frequency));
          return {};
        },
        key);
    EXPECT_TRUE(run.has_value()) << run.error().Message();
    return *run;
  }

  // n runs of random aggregates of partition ab; all records in *all.
  std::vector<runFile> randomRuns(int n, std::vector<agg>* all) {
    std::mt19937 rng(5);
    std::vector<runFile> runs;
    for (int i = 0; i < n; ++i) {
      std::vector<agg> records;
      for (int k = 0; k < 60; ++k) {
        // Each run holds its own ordinals, as the builder's flushes do.
        records.push_back({base::Sprintf("ab%d", rng() % 20), static_cast<uint32_t>(i * 100 + k + 1), 5,
                           1 + static_cast<uint32_t>(rng() % 5)});
      }
      all->insert(all->end(), records.begin(), records.end());
      runs.push_back(writeRun(static_cast<uint64_t>(i), records, key_));
    }
    return runs;
  }

  static aggregateSink collect(std::vector<agg>* out) {
    return [out](uint32_t, std::string_view term, uint32_t o, uint32_t l, uint32_t f) -> base::Error {
      out->push_back({std::string(term), o, l, f});
      return {};
    };
  }

  size_t filesOnDisk() { return base::ListDir(dir_.Join("runs"))->size(); }

  qvtest::TempDir dir_;
  std::unique_ptr<resourceLedger> ledger_;
  std::unique_ptr<runStore> store_;
  const partitionKey key_ = *partitionKeyFor(1, "ab");
};

TEST_F(RunMergeTest, CompactsLevelByLevel) {
  struct Case {
    int runs;
    int64_t fanIn;
    int64_t compactions;
    int64_t largest;
  };
  // Wide merges of odd sizes too: the merge's tournament is uneven there.
  const Case kCases[] = {{1, 2, 0, 1},   {2, 2, 0, 2},   {5, 2, 3, 2},    {5, 5, 0, 5},
                         {9, 3, 3, 3},   {17, 64, 0, 17}, {33, 40, 0, 33}, {64, 64, 0, 64}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::Sprintf("%d runs fan-in %d", c.runs, c.fanIn));
    std::vector<agg> want;
    const std::vector<runFile> runs = randomRuns(c.runs, &want);
    std::sort(want.begin(), want.end());
    std::vector<agg> got;
    mergeStats stats;
    ASSERT_OK(mergePartition(base::Background(), store_.get(), runs, c.fanIn, collect(&got), &stats));
    EXPECT_EQ(got, want);
    EXPECT_EQ(stats.InputRuns, c.runs);
    EXPECT_EQ(stats.CompactionRuns, c.compactions);
    EXPECT_EQ(stats.LargestFanIn, c.largest);
    EXPECT_EQ(store_->publishedRuns(), 0u);
    EXPECT_EQ(filesOnDisk(), 0u);
    ASSERT_OK(store_->verifyInventory());
    EXPECT_EQ(ledger_->snapshot().TemporaryBytes, 0);
    EXPECT_EQ(ledger_->snapshot().CompactionReadBytes, stats.CompactionReadBytes);
    ledger_ = nullptr;
    SetUp();
  }
}

TEST_F(RunMergeTest, CompactionSequencesFollowTheLargestInput) {
  std::vector<agg> all;
  const std::vector<runFile> runs = randomRuns(5, &all);
  mergeStats stats;
  auto c1 = compactGroup(base::Background(), store_.get(), 5, {runs[0], runs[1]}, &stats, key_);
  auto c2 = compactGroup(base::Background(), store_.get(), 6, {runs[2], runs[3]}, &stats, key_);
  ASSERT_TRUE(c1.has_value() && c2.has_value());
  EXPECT_THAT(c1->Path, HasSubstr("-s-0000000000000005.run"));
  EXPECT_TRUE(c1->Compacted);
  EXPECT_EQ(stats.CompactionRuns, 2);
  EXPECT_EQ(stats.LargestFanIn, 2);
  // Merging the compacted runs with the fifth at fan-in 2 compacts once more,
  // under the next sequence after the largest input.
  std::vector<agg> got;
  mergeStats more;
  ASSERT_OK(mergePartition(base::Background(), store_.get(), {*c2, runs[4], *c1}, 2, collect(&got), &more));
  EXPECT_EQ(more.CompactionRuns, 1);
  EXPECT_EQ(ledger_->snapshot().CompactionRunCount, 3u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(got, all);

  // The five-run example: level one writes 5 and 6, level two writes 7.
  ledger_ = nullptr;
  SetUp();
  const std::vector<runFile> five = randomRuns(5, &all);
  std::vector<std::string> names;
  mergeStats s;
  base::Error err = mergePartition(
      base::Background(), store_.get(), five, 2,
      [&](uint32_t, std::string_view, uint32_t, uint32_t, uint32_t) -> base::Error {
        if (names.empty()) names = *base::ListDir(dir_.Join("runs"));
        return {};
      },
      &s);
  ASSERT_OK(err);
  EXPECT_EQ(names, (std::vector<std::string>{"p-00000001-2-6162-s-0000000000000004.run",
                                             "p-00000001-2-6162-s-0000000000000007.run"}));
  EXPECT_EQ(s.CompactionRuns, 3);
  EXPECT_EQ(s.LargestFanIn, 2);
}

// A run that keeps winning streams on against the runner-up: long stretches
// of one term in one run, broken by other runs whose ordinals fall between
// (interleaved), by copies of the same aggregates in other runs, and by
// runs that end early. The merged stream is the model's either way.
TEST_F(RunMergeTest, StretchesOfOneRunInterleaveWithOthers) {
  struct Case {
    int runs;
    int perRun;  // records of each run, over terms ab0 … ab{terms-1}
    int terms;
    bool interleaved;  // run i holds ordinals i+1, i+1+runs, …; else a range of its own
    bool copies;       // run 0's aggregates again in the last run
  };
  const Case kCases[] = {{2, 200, 1, false, false}, {3, 300, 2, true, false},  {7, 120, 3, true, true},
                         {16, 90, 4, false, true},  {33, 40, 2, true, false}, {5, 1, 1, true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::Sprintf("%d runs of %d, %d terms, interleaved %d, copies %d", c.runs, c.perRun, c.terms,
                               c.interleaved, c.copies));
    std::mt19937 rng(11);
    std::vector<agg> want;
    std::vector<runFile> runs;
    std::vector<agg> first;
    for (int i = 0; i < c.runs; ++i) {
      std::vector<agg> records;
      // Runs after the first hold fewer records and are spent early.
      const int n = i == 0 ? c.perRun : 1 + static_cast<int>(rng() % static_cast<unsigned>(c.perRun));
      for (int k = 0; k < n; ++k) {
        const auto ordinal =
            static_cast<uint32_t>(c.interleaved ? k * c.runs + i + 1 : i * c.perRun + k + 1);
        records.push_back({base::Sprintf("ab%d", k % c.terms), ordinal, 9, 1 + static_cast<uint32_t>(rng() % 9)});
      }
      if (i == 0) first = records;
      if (c.copies && i == c.runs - 1) records.insert(records.end(), first.begin(), first.end());
      // One run holds an ordinal once per term.
      std::sort(records.begin(), records.end());
      records.erase(std::unique(records.begin(), records.end(),
                                [](const agg& a, const agg& b) { return a.term == b.term && a.ordinal == b.ordinal; }),
                    records.end());
      want.insert(want.end(), records.begin(), records.end());
      runs.push_back(writeRun(static_cast<uint64_t>(i), records, key_));
    }
    std::sort(want.begin(), want.end());
    std::vector<agg> got;
    mergeStats stats;
    ASSERT_OK(mergePartition(base::Background(), store_.get(), runs, c.runs < 2 ? 2 : c.runs, collect(&got), &stats));
    EXPECT_EQ(got, want);
    EXPECT_EQ(stats.CompactionRuns, 0);
  }
}

TEST_F(RunMergeTest, EqualAggregatesPassThrough) {
  const runFile a = writeRun(0, {{"ab", 3, 2, 1}, {"abc", 1, 1, 1}}, key_);
  const runFile b = writeRun(1, {{"ab", 3, 2, 1}}, key_);
  std::vector<agg> got;
  mergeStats stats;
  ASSERT_OK(mergePartition(base::Background(), store_.get(), {b, a}, 2, collect(&got), &stats));
  EXPECT_EQ(got, (std::vector<agg>{{"ab", 3, 2, 1}, {"ab", 3, 2, 1}, {"abc", 1, 1, 1}}));
}

TEST_F(RunMergeTest, FailuresLeaveTheRuns) {
  std::vector<agg> all;
  const std::vector<runFile> runs = randomRuns(3, &all);
  const base::Error stop = base::NewError("stop");
  mergeStats stats;
  base::Error err = mergePartition(
      base::Background(), store_.get(), runs, 4,
      [&](uint32_t, std::string_view, uint32_t, uint32_t, uint32_t) { return stop; }, &stats);
  EXPECT_EQ(err, stop);
  EXPECT_EQ(store_->publishedRuns(), 3u);
  EXPECT_EQ(store_->pooledPages(), 6u);  // every decoder was closed and gave its buffers back
  ASSERT_OK(store_->verifyInventory());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(mergePartition(ctx, store_.get(), runs, 2, collect(&all), &stats), base::ErrCanceled);
  EXPECT_EQ(store_->publishedRuns(), 3u);

  // A run of another partition fails before anything is opened or removed.
  const runFile other = writeRun(9, {{"b", 1, 1, 1}}, *partitionKeyFor(1, "b"));
  std::vector<runFile> mixed = runs;
  mixed.push_back(other);
  err = mergePartition(base::Background(), store_.get(), mixed, 2, collect(&all), &stats);
  EXPECT_EQ(err.Message(), "segment: corrupt spill run: run " + other.Path + " belongs to partition f1/62, not f1/6162");
  EXPECT_EQ(store_->publishedRuns(), 4u);

  struct Case {
    runStore* store;
    aggregateSink emit;
    int64_t fanIn;
    std::vector<runFile> runs;
    const char* message;
  };
  const Case kCases[] = {
      {nullptr, collect(&all), 2, runs, "segment: builder resource accounting fault: merge requires a run store"},
      {store_.get(), nullptr, 2, runs, "segment: corrupt spill run: merge requires an emit callback"},
      {store_.get(), collect(&all), 1, runs, "segment: corrupt spill run: merge fan-in 1 is below two"},
      {store_.get(), collect(&all), 2, {}, "segment: corrupt spill run: merge requires at least one run"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(mergePartition(base::Background(), c.store, c.runs, c.fanIn, c.emit, &stats).Message(), c.message);
  }
  ASSERT_OK(store_->abort());
}

// Partitions merged ahead on helpers come out as the caller's own merge
// would; one whose merge never fits the memory given is the caller's; every
// run is removed once merged.
TEST_F(RunMergeTest, MergesAheadOnHelpersWithinTheirMemory) {
  const int64_t reader = 2 * 128 + 512;
  std::vector<std::vector<runFile>> parts;
  std::vector<std::vector<agg>> want(3);
  int sequence = 0;
  for (int p = 0; p < 3; ++p) {
    const partitionKey key = *partitionKeyFor(1, std::string("a") + static_cast<char>('b' + p));
    std::vector<runFile> runs;
    for (int i = 0; i < (p == 2 ? 6 : 2 + p); ++i) {
      std::vector<agg> records;
      for (int k = 0; k < 30; ++k) {
        records.push_back({base::Sprintf("a%c%d", 'b' + p, (k * 7 + i) % 11), static_cast<uint32_t>(i * 100 + k + 1),
                           4, 1 + static_cast<uint32_t>(k % 4)});
      }
      want[p].insert(want[p].end(), records.begin(), records.end());
      runs.push_back(writeRun(static_cast<uint64_t>(sequence++), records, key));
    }
    std::sort(want[p].begin(), want[p].end());
    parts.push_back(std::move(runs));
  }
  // Room for the first two together, never for the third.
  const int64_t memory = runMergeAhead::need(parts[0], reader) + runMergeAhead::need(parts[1], reader);
  ASSERT_LT(memory, runMergeAhead::need(parts[2], reader));
  runMergeAhead ahead(base::Background(), store_.get(), {&parts[0], &parts[1], &parts[2]}, memory, reader, 2);
  // The helpers remove the runs they merged: wait for that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store_->publishedRuns() != parts[2].size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(store_->publishedRuns(), parts[2].size());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::vector<agg> got;
    mergeStats stats;
    if (i < 2) {
      ASSERT_FALSE(ahead.takeOver(i));
      ASSERT_OK(ahead.emit(i, collect(&got), &stats));
    } else {
      ASSERT_TRUE(ahead.takeOver(i));
      ASSERT_OK(mergePartition(base::Background(), store_.get(), parts[i], 8, collect(&got), &stats));
    }
    EXPECT_EQ(stats.InputRuns, static_cast<int64_t>(parts[i].size()));
    EXPECT_EQ(stats.CompactionRuns, 0);
    EXPECT_TRUE(got == want[i]);
  }
  EXPECT_EQ(store_->publishedRuns(), 0u);
  EXPECT_EQ(ledger_->snapshot().TemporaryBytes, 0);
}

// A partition that fits the helpers' memory is theirs even when the caller
// reaches it before any helper has: the caller waits for the merge instead
// of merging it itself, however soon after the start it asks.
TEST_F(RunMergeTest, CallerLeavesAFittingPartitionToTheHelpers) {
  const int64_t reader = 2 * 128 + 512;
  std::vector<std::vector<runFile>> parts;
  std::vector<std::vector<agg>> want;
  int sequence = 0;
  for (int p = 0; p < 12; ++p) {
    const partitionKey key = *partitionKeyFor(1, std::string("a") + static_cast<char>('b' + p));
    std::vector<runFile> runs;
    std::vector<agg> all;
    for (int i = 0; i < 2; ++i) {
      std::vector<agg> records;
      for (int k = 0; k < 20; ++k) {
        records.push_back({base::Sprintf("a%c%d", 'b' + p, k % 7), static_cast<uint32_t>(i * 100 + k + 1), 4, 1});
      }
      all.insert(all.end(), records.begin(), records.end());
      runs.push_back(writeRun(static_cast<uint64_t>(sequence++), records, key));
    }
    std::sort(all.begin(), all.end());
    want.push_back(std::move(all));
    parts.push_back(std::move(runs));
  }
  std::vector<const std::vector<runFile>*> borrowed;
  int64_t memory = 0;
  for (const auto& runs : parts) {
    borrowed.push_back(&runs);
    memory = std::max(memory, runMergeAhead::need(runs, reader));
  }
  runMergeAhead ahead(base::Background(), store_.get(), borrowed, memory, reader, 1);
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(ahead.takeOver(i));
    std::vector<agg> got;
    mergeStats stats;
    ASSERT_OK(ahead.emit(i, collect(&got), &stats));
    EXPECT_TRUE(got == want[i]);
  }
  EXPECT_EQ(store_->publishedRuns(), 0u);
}

// A merged partition keeps only the pages its records fill: two partitions
// whose merges do not fit the helpers' memory together are both merged
// ahead of any emission.
TEST_F(RunMergeTest, MergedPartitionGivesBackItsBound) {
  const int64_t reader = 2 * 4096 + 512;
  std::vector<std::vector<runFile>> parts;
  std::vector<std::vector<agg>> want(2);
  int sequence = 0;
  for (int p = 0; p < 2; ++p) {
    const partitionKey key = *partitionKeyFor(1, std::string("a") + static_cast<char>('b' + p));
    std::vector<runFile> runs;
    for (int i = 0; i < 3; ++i) {
      std::vector<agg> records;
      for (int k = 0; k < 2000; ++k) {
        records.push_back({base::Sprintf("a%c%d", 'b' + p, (k * 7 + i) % 23), static_cast<uint32_t>(i * 10000 + k + 1),
                           4, 1 + static_cast<uint32_t>(k % 4)});
      }
      want[p].insert(want[p].end(), records.begin(), records.end());
      runs.push_back(writeRun(static_cast<uint64_t>(sequence++), records, key));
    }
    std::sort(want[p].begin(), want[p].end());
    parts.push_back(std::move(runs));
  }
  const int64_t memory = runMergeAhead::need(parts[0], reader) + runMergeAhead::need(parts[1], reader) - 1;
  runMergeAhead ahead(base::Background(), store_.get(), {&parts[0], &parts[1]}, memory, reader, 2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store_->publishedRuns() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(store_->publishedRuns(), 0u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<agg> got;
    mergeStats stats;
    ASSERT_FALSE(ahead.takeOver(i));
    ASSERT_OK(ahead.emit(i, collect(&got), &stats));
    EXPECT_TRUE(got == want[i]);
  }
}

// A partition's merged records fit in its runs' page payloads, which is all
// a helper reserves for them: merged ahead within exactly the memory the
// partition needs, the records come out as the model's, where merging makes
// shared prefixes longer (terms past 127 bytes among them) and repeated
// terms' ordinal steps shorter (runs holding interleaved documents, as
// flushes of one partition do not, and adjacent ones).
TEST_F(RunMergeTest, MergedRecordsFitTheirRunsPayloads) {
  runStoreOptions o;
  o.Root = dir_.Join("long");
  o.Ledger = ledger_.get();
  o.PageBytes = 4096;  // one page a run: no restart leaves room to spare
  o.MaxTermBytes = 400;
  o.MaxPooledPages = 8;
  auto s = runStore::newRunStore(o);
  ASSERT_TRUE(s.has_value());
  std::unique_ptr<runStore> store = std::move(*s);
  const partitionKey key = *partitionKeyFor(1, "ab");
  const std::string longPrefix = "ab" + std::string(160, 'p');
  const struct {
    const char* name;
    int runs;
    bool interleaved;
  } cases[] = {{"one run", 1, false}, {"adjacent documents", 4, false}, {"interleaved documents", 5, true}};
  std::mt19937 rng(11);
  const int64_t reader = 2 * 4096 + 512;
  uint64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<runFile> runs;
    std::vector<agg> want;
    for (int i = 0; i < c.runs; ++i) {
      std::vector<agg> records;
      for (int k = 0; k < 150; ++k) {
        // Ordinals of three varint bytes, their steps of one.
        const uint32_t ordinal = c.interleaved ? static_cast<uint32_t>(2000000 + k * c.runs + i)
                                               : static_cast<uint32_t>(2000000 + i * 100000 + k * 97);
        const int t = static_cast<int>(rng() % 12);
        std::string term = t < 6 ? longPrefix + base::Sprintf("%d", t) : base::Sprintf("ab%d", t);
        records.push_back({term, ordinal, 300, 1 + static_cast<uint32_t>(rng() % 300)});
      }
      // One aggregate per term and document.
      std::sort(records.begin(), records.end());
      records.erase(std::unique(records.begin(), records.end(),
                                [](const agg& a, const agg& b) { return a.term == b.term && a.ordinal == b.ordinal; }),
                    records.end());
      want.insert(want.end(), records.begin(), records.end());
      auto run = store->write(
          base::Background(), sequence++, resourceKind::kMiniRun,
          [&](const aggregateSink& emit) -> base::Error {
            for (const auto& r : records) RETURN_IF_ERROR(emit(key.FieldID, r.term, r.ordinal, r.length, r.frequency));
            return {};
          },
          key);
      ASSERT_TRUE(run.has_value()) << run.error().Message();
      EXPECT_GT(run->Summary.PayloadBytes, 0u);
      runs.push_back(*run);
    }
    std::sort(want.begin(), want.end());
    const int64_t memory = runMergeAhead::need(runs, reader);
    runMergeAhead ahead(base::Background(), store.get(), {&runs}, memory, reader, 1);
    // The helper removes the runs it merged: wait for that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (store->publishedRuns() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(store->publishedRuns(), 0u);
    ASSERT_FALSE(ahead.takeOver(0));
    std::vector<agg> got;
    mergeStats stats;
    ASSERT_OK(ahead.emit(0, collect(&got), &stats));
    EXPECT_TRUE(got == want);
  }
}

// A run that fails validation fails the partition's emission with the
// decoder's error, whoever merged it; the runs stay for the abort.
TEST_F(RunMergeTest, MergeAheadFailureReachesTheCaller) {
  std::vector<agg> all;
  std::vector<runFile> runs = randomRuns(3, &all);
  {
    auto f = base::File::Open(runs[1].Path, O_WRONLY);
    ASSERT_TRUE(f.has_value());
    ASSERT_OK(f->WriteAt("XXXX", 0));
  }
  runMergeAhead ahead(base::Background(), store_.get(), {&runs}, int64_t{1} << 20, 2 * 128 + 512, 1);
  std::vector<agg> got;
  mergeStats stats;
  base::Error err = ahead.takeOver(0) ? mergePartition(base::Background(), store_.get(), runs, 8, collect(&got), &stats)
                                      : ahead.emit(0, collect(&got), &stats);
  EXPECT_TRUE(base::Is(err, ErrCorruptSpillRun)) << err.Message();
  EXPECT_EQ(store_->publishedRuns(), 3u);
  ASSERT_OK(store_->abort());
}

}  // namespace
}  // namespace quorvantis::segment
