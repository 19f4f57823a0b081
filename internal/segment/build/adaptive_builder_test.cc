#include "internal/segment/build/adaptive_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "base/file.h"
#include "base/format.h"
#include "internal/segment/build/run_flush_queue.h"
#include "internal/segment/build/run_testing.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using ::testing::HasSubstr;

struct agg {
  uint32_t field;
  std::string term;
  uint32_t ordinal, length, frequency;
  auto tie() const { return std::tie(field, term, ordinal, length, frequency); }
  bool operator==(const agg& o) const { return tie() == o.tie(); }
  bool operator<(const agg& o) const { return tie() < o.tie(); }
};

class AdaptiveBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = resourceLedger::newResourceLedger(1 << 30, 1 << 20);
    ASSERT_TRUE(l.has_value());
    ledger_ = std::move(*l);
    ASSERT_OK(ledger_->ownRoots({dir_.path()}));
  }

  adaptiveOptions options(int64_t memory, int64_t page, int64_t fanIn) {
    adaptiveOptions o;
    o.Root = dir_.path();
    o.MemoryBytes = memory;
    o.MaxDocumentWorkingBytes = 0;
    o.PageBytes = page;
    o.MergeFanIn = fanIn;
    o.MaxTermBytes = 1 << 16;
    o.Ledger = ledger_.get();
    return o;
  }

  std::unique_ptr<adaptiveBuilder> newBuilder(const adaptiveOptions& o) {
    auto b = adaptiveBuilder::newAdaptiveBuilder(o);
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }

  static aggregateSink collect(std::vector<agg>* out) {
    return [out](uint32_t f, std::string_view term, uint32_t o, uint32_t l, uint32_t q) -> base::Error {
      out->push_back({f, std::string(term), o, l, q});
      return {};
    };
  }

  std::vector<std::string> runFiles() {
    auto names = base::ListDir(dir_.Join("runs"));
    return names ? *names : std::vector<std::string>{};
  }

  qvtest::TempDir dir_;
  std::unique_ptr<resourceLedger> ledger_;
};

TEST_F(AdaptiveBuilderTest, DefaultShapes) {
  auto b = newBuilder(options(56'606'627, 65'536, 64));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(mergeReaderBytes(65'536), 131'584);
  EXPECT_EQ(b->mergeReserve(), 8'421'376);
  EXPECT_EQ(b->poolLimit(), 24'092'625);
  EXPECT_EQ(b->steadyAdmission(), 24'092'626);
  EXPECT_EQ(b->refsPerChunk(), 4'096);
  EXPECT_EQ(ledger_->snapshot().BufferedBytes, 8'421'376);
  EXPECT_EQ(partitionRefsPerChunk(16 * 1280 - 1), 16);
  EXPECT_EQ(partitionRefsPerChunk(100 * 1280), 64);
  // The default's budget is refilled by a large input: huge pages.
  EXPECT_EQ(b->arena().pages(), pageSize::kHuge);
  ASSERT_OK(b->abort());
  EXPECT_EQ(ledger_->snapshot().BufferedBytes, 0);
}

// Huge pages below 128 MiB of partition budget, from there on huge pages
// only while they come fast.
TEST_F(AdaptiveBuilderTest, PageSizeByBudget) {
  for (const auto& [memory, pages] :
       {std::pair<int64_t, pageSize>{(int64_t{128} << 20) - 1, pageSize::kHuge},
        std::pair<int64_t, pageSize>{int64_t{128} << 20, pageSize::kHugeWhileFast},
        std::pair<int64_t, pageSize>{int64_t{900} << 20, pageSize::kHugeWhileFast}}) {
    SCOPED_TRACE(memory);
    EXPECT_EQ(arenaPageSize(memory), pages);
    auto b = newBuilder(options(memory, 65'536, 64));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->arena().pages(), pages);
    ASSERT_OK(b->abort());
  }
}

TEST_F(AdaptiveBuilderTest, CreationRefusals) {
  struct Case {
    adaptiveOptions o;
    const char* message;
  };
  adaptiveOptions noRoot = options(1 << 20, 4096, 2);
  noRoot.Root.clear();
  adaptiveOptions noLedger = options(1 << 20, 4096, 2);
  noLedger.Ledger = nullptr;
  adaptiveOptions noTerm = options(1 << 20, 4096, 2);
  noTerm.MaxTermBytes = 0;
  const Case kCases[] = {
      {noRoot, "segment: builder resource accounting fault: adaptive builder requires a root"},
      {noLedger, "segment: builder resource accounting fault: adaptive builder requires a ledger"},
      {options(0, 4096, 2), "segment: builder resource accounting fault: adaptive memory 0"},
      {options(1 << 20, 4096, 1), "segment: corrupt spill run: merge fan-in 1 is below two"},
      {options(1 << 20, 31, 2), "segment: spill record exceeds limit: run page target 31"},
      {options(1000, 1001, 2), "segment: builder resource accounting fault: run page target 1001 exceeds partition memory 1000"},
      {noTerm, "segment: spill record exceeds limit: maximum term bytes 0"},
      {options(10000, 2048, 2),
       "segment: builder resource accounting fault: merge fan-in 2 at page 2048 needs 9216 bytes, above half of the "
       "10000 partition budget"},
  };
  for (const auto& c : kCases) {
    auto b = adaptiveBuilder::newAdaptiveBuilder(c.o);
    ASSERT_FALSE(b.has_value()) << c.message;
    EXPECT_EQ(b.error().Message(), c.message);
  }
  // The ledger refuses the merge reserve: nothing is left behind.
  auto tiny = resourceLedger::newResourceLedger(1000, 0);
  ASSERT_TRUE(tiny.has_value());
  ASSERT_OK((*tiny)->ownRoots({dir_.path()}));
  adaptiveOptions o = options(1 << 20, 4096, 2);
  o.Ledger = tiny->get();
  auto b = adaptiveBuilder::newAdaptiveBuilder(o);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), ErrResourceBudget));
  EXPECT_EQ((*tiny)->snapshot().BufferedBytes, 0);
}

TEST_F(AdaptiveBuilderTest, EmitsFromMemoryInKeyAndTermOrder) {
  auto b = newBuilder(options(1 << 20, 4096, 4));
  ASSERT_NE(b, nullptr);
  const std::vector<agg> input = {{1, "b", 1, 1, 1},   {1, "abc", 9, 2, 1}, {1, "ab", 9, 3, 2}, {2, "a", 1, 1, 1},
                                  {1, "a", 9, 1, 1},   {1, "abc", 5, 2, 2}, {1, "\xff", 3, 1, 1}};
  for (const auto& a : input) ASSERT_OK(b->add(base::Background(), a.field, a.term, a.ordinal, a.length, a.frequency));
  std::vector<agg> got;
  ASSERT_OK(b->finish(base::Background(), collect(&got)));
  std::vector<agg> want = input;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[1].term, "ab");
  EXPECT_EQ(got[2].ordinal, 5u);  // abc 5 before abc 9
  EXPECT_EQ(b->stats().Partitions, 5u);
  EXPECT_EQ(b->stats().Aggregates, 7u);
  EXPECT_EQ(b->stats().FirstGenerationRuns, 0u);
  EXPECT_TRUE(runFiles().empty());
  EXPECT_EQ(ledger_->snapshot().BufferedBytes, 0);

  base::Error err = b->add(base::Background(), 1, "x", 1, 1, 1);
  EXPECT_EQ(err.Message(), "segment: corrupt build record: adaptive builder is finished");
  EXPECT_TRUE(base::Is(b->finish(base::Background(), collect(&got)), ErrCorruptBuildRecord));
}

TEST_F(AdaptiveBuilderTest, SmallPartitionsAreChargedWhatTheyHold) {
  auto b = newBuilder(options(1 << 20, 4096, 2));
  ASSERT_NE(b, nullptr);
  // The first chunk holds 16 references, not the pool's smallest class of
  // 256: 16 × 20 + a 256-byte arena + 128.
  ASSERT_OK(b->add(base::Background(), 1, "ab", 1, 1, 1));
  EXPECT_EQ(b->chargedBytes(), 704);
  ASSERT_OK(b->add(base::Background(), 2, "ab", 1, 1, 1));
  EXPECT_EQ(b->chargedBytes(), 2 * 704);
  EXPECT_EQ(ledger_->snapshot().BufferedBytes, b->mergeReserve() + 2 * 704);
  ASSERT_OK(b->abort());
}

// A partition that repeats its terms stores each term once, from the
// point where it indexes its terms on: the charge is the references', the
// index's and one small arena, and the terms still come out in order.
TEST_F(AdaptiveBuilderTest, RepeatedTermsAreStoredOnce) {
  auto b = newBuilder(options(1 << 20, 4096, 2));
  ASSERT_NE(b, nullptr);
  const std::vector<std::string> terms = {"abandon", "abbey", "abc", "ab", "abbreviation"};
  std::vector<agg> want;
  for (uint32_t doc = 1; doc <= 600; ++doc) {
    for (const std::string& t : terms) {
      want.push_back({1, t, doc, 9, 1 + doc % 3});
      const agg& a = want.back();
      ASSERT_OK(b->add(base::Background(), a.field, a.term, a.ordinal, a.length, a.frequency));
    }
  }
  // Chunks of 16, 32, ... references (up to the builder's largest) hold the
  // 3,000; the 32 terms stored before the index fit the first 256-byte
  // arena, and the index of 64 slots holds the five distinct ones. Storing
  // every term would have taken an arena of 32 KiB.
  int64_t refs = 0;
  for (int64_t chunk = 16; refs < 3000; chunk = std::min(2 * chunk, b->refsPerChunk())) refs += chunk;
  EXPECT_EQ(b->chargedBytes(), 20 * refs + 256 + 64 * kTermSlotBytes + kPartitionOverhead);
  std::vector<agg> got;
  ASSERT_OK(b->finish(base::Background(), collect(&got)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(ledger_->snapshot().BufferedBytes, 0);
}

// The build's commit hands each term's hash, taken on an analysis worker,
// and prefetches ahead; neither may change what is held or emitted. A wrong
// hash only makes the index miss: the term is stored again, and the output
// stays the same.
TEST_F(AdaptiveBuilderTest, GivenHashesAndLookAheadChangeNothing) {
  std::mt19937 rng(5);
  std::vector<agg> input;
  for (uint32_t doc = 1; doc <= 400; ++doc) {
    std::set<std::pair<uint32_t, std::string>> seen;
    for (int k = 0; k < 12; ++k) {
      const uint32_t field = 1 + rng() % 2;
      std::string term(1 + rng() % 6, 'a');
      for (char& c : term) c = static_cast<char>('a' + rng() % 5);
      if (!seen.insert({field, term}).second) continue;
      input.push_back({field, term, doc, 20, 1 + static_cast<uint32_t>(rng() % 20)});
    }
  }
  std::vector<agg> want = input;
  std::sort(want.begin(), want.end());

  struct variant {
    const char* name;
    bool hashed;
    bool wrongHashes;
  };
  int64_t plainCharge = -1;
  for (const variant& v : {variant{"add", false, false}, variant{"given hashes", true, false},
                           variant{"some wrong hashes", true, true}}) {
    SCOPED_TRACE(v.name);
    auto b = newBuilder(options(1 << 20, 4096, 2));
    ASSERT_NE(b, nullptr);
    for (size_t i = 0; i < input.size(); ++i) {
      const agg& a = input[i];
      if (v.hashed) {
        for (size_t ahead : {size_t{3}, size_t{7}, size_t{11}}) {
          if (i + ahead >= input.size()) continue;
          const agg& next = input[i + ahead];
          b->prefetchSlot(next.field, next.term);
          b->prefetchPartition(next.field, next.term);
          b->prefetchIndex(next.field, next.term, termHash(next.term));
          b->prefetchTerm(next.field, next.term, termHash(next.term));
        }
        const uint64_t hash = v.wrongHashes && i % 3 == 0 ? i : termHash(a.term);
        ASSERT_OK(b->addHashed(base::Background(), a.field, a.term, hash, a.ordinal, a.length, a.frequency));
      } else {
        ASSERT_OK(b->add(base::Background(), a.field, a.term, a.ordinal, a.length, a.frequency));
      }
    }
    if (!v.hashed) plainCharge = b->chargedBytes();
    if (v.hashed && !v.wrongHashes) {
      EXPECT_EQ(b->chargedBytes(), plainCharge);
    }
    std::vector<agg> got;
    ASSERT_OK(b->finish(base::Background(), collect(&got)));
    EXPECT_EQ(got, want);
    EXPECT_EQ(ledger_->snapshot().BufferedBytes, 0);
  }
}

TEST_F(AdaptiveBuilderTest, OneOversizedAggregateUsesTheDocumentAllowance) {
  for (int64_t allowance : {int64_t{2000}, int64_t{1000}}) {
    SCOPED_TRACE(allowance);
    adaptiveOptions o = options(4096, 32, 2);
    o.MaxDocumentWorkingBytes = allowance;
    auto b = newBuilder(o);
    ASSERT_NE(b, nullptr);
    // Admission budget 4096 - 1152; the empty partition projects a 4096-byte
    // arena, 16 references and its bookkeeping: 4544 bytes.
    const std::string term(4096, 'q');
    base::Error err = b->add(base::Background(), 1, term, 1, 1, 1);
    if (allowance == 2000) {
      ASSERT_OK(err);
      std::vector<agg> got;
      ASSERT_OK(b->finish(base::Background(), collect(&got)));
      EXPECT_EQ(got.size(), 1u);
    } else {
      EXPECT_EQ(err.Message(),
                "segment: builder resource budget exhausted: one aggregate needs 4544 bytes, partition budget is 2944");
      ASSERT_OK(b->abort());
    }
    EXPECT_EQ(ledger_->snapshot().BufferedBytes, 0);
  }
}

TEST_F(AdaptiveBuilderTest, SpilledPartitionMergesInOnePassWhenMemoryAllows) {
  auto b = newBuilder(options(32 * 1024, 32, 4));
  ASSERT_NE(b, nullptr);
  std::vector<agg> want;
  for (uint32_t i = 1; i <= 12000; ++i) {
    agg a{1, base::Sprintf("ab%d", i % 97), i, 3, 1 + i % 3};
    ASSERT_OK(b->add(base::Background(), a.field, a.term, a.ordinal, a.length, a.frequency));
    want.push_back(a);
  }
  const uint64_t before = b->stats().FirstGenerationRuns;
  ASSERT_GT(before, 4u);
  std::vector<agg> got;
  ASSERT_OK(b->finish(base::Background(), collect(&got)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The resident rest became one more run; all runs merged at once.
  EXPECT_EQ(b->stats().FirstGenerationRuns, before + 1);
  EXPECT_EQ(b->stats().MaxMergeFanIn, static_cast<int64_t>(before + 1));
  EXPECT_EQ(b->stats().CompactionRuns, 0u);
  EXPECT_TRUE(runFiles().empty());
  EXPECT_EQ(ledger_->snapshot().BufferedBytes, 0);
  EXPECT_EQ(ledger_->snapshot().TemporaryBytes, 0);
}

// Terms around the eight-byte order key (equal first eight bytes, zero
// bytes, one a prefix of another, long shared prefixes) come out bytewise in
// order, from memory (many chunks) and through runs.
TEST_F(AdaptiveBuilderTest, TermsAroundTheOrderKeySortBytewise) {
  using namespace std::string_literals;
  const std::vector<std::string> terms = {
      "ab",        "ab\0"s,      "ab\0\0\0\0\0\0\0"s, "abcdefg",          "abcdefg\0"s,       "abcdefg\0h"s,
      "abcdefgh",  "abcdefgh\0"s, "abcdefgha",       "abcdefghi",        "abcdefghij",       "abcdefghijklmnop",
      "abcdefghijklmnoq", "abcdefghijklmno", "abcdefgz", "ab\xff\xff\xff\xff\xff\xff\xff\xff", "ab\x80",
  };
  for (int64_t memory : {int64_t{8} << 20, int64_t{128} * 1024}) {
    SCOPED_TRACE(memory);
    auto b = newBuilder(options(memory, 4096, 2));
    ASSERT_NE(b, nullptr);
    std::mt19937 rng(8);
    std::vector<agg> want;
    for (uint32_t doc = 1; doc <= 3000; ++doc) {
      std::set<std::string> seen;
      for (int k = 0; k < 4; ++k) {
        const std::string& term = terms[rng() % terms.size()];
        if (!seen.insert(term).second) continue;
        const uint32_t length = 1 + rng() % 9;
        want.push_back({1, term, doc, length, 1 + static_cast<uint32_t>(rng() % length)});
        const agg& a = want.back();
        ASSERT_OK(b->add(base::Background(), a.field, a.term, a.ordinal, a.length, a.frequency));
      }
    }
    if (memory < (int64_t{1} << 20)) {
      EXPECT_GT(b->stats().FirstGenerationRuns, 0u);
    } else {
      EXPECT_EQ(b->stats().FirstGenerationRuns, 0u);
    }
    std::vector<agg> got;
    base::Error err = b->finish(base::Background(), collect(&got));
    ASSERT_OK(err);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// Helper threads sort the resident partitions ahead of the emission: the
// stream is the same, spilled partitions in between included, and a sort
// that fails (a cancelled context) fails the finish.
// Helpers sort the resident partitions (ordering the emission of those held
// in many chunks) and merge the spilled ones ahead; the stream is the model's.
TEST_F(AdaptiveBuilderTest, HelperThreadsSortResidentPartitions) {
  for (int64_t memory : {int64_t{8} << 20, int64_t{96} * 1024}) {
    SCOPED_TRACE(memory);
    adaptiveOptions o = options(memory, 4096, 2);
    o.SortThreads = 3;
    auto b = newBuilder(o);
    ASSERT_NE(b, nullptr);
    std::mt19937 rng(5);
    std::vector<agg> want;
    for (uint32_t doc = 1; doc <= 2000; ++doc) {
      std::set<std::string> seen;
      for (int k = 0; k < 8; ++k) {
        std::string term(1 + rng() % 6, 'a');
        for (char& c : term) c = static_cast<char>('a' + rng() % 6);
        if (!seen.insert(term).second) continue;
        want.push_back({1 + static_cast<uint32_t>(rng() % 2), term, doc, 8, 1 + static_cast<uint32_t>(rng() % 8)});
        const agg& a = want.back();
        ASSERT_OK(b->add(base::Background(), a.field, a.term, a.ordinal, a.length, a.frequency));
      }
    }
    EXPECT_EQ(b->stats().FirstGenerationRuns > 0, memory < (int64_t{1} << 20));
    std::vector<agg> got;
    base::Error err = b->finish(base::Background(), collect(&got));
    ASSERT_OK(err);
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(ledger_->snapshot().BufferedBytes, 0);
  }
  adaptiveOptions o = options(8 << 20, 4096, 2);
  o.SortThreads = 2;
  auto b = newBuilder(o);
  ASSERT_NE(b, nullptr);
  for (uint32_t doc = 1; doc <= 100; ++doc) {
    ASSERT_OK(b->add(base::Background(), 1, base::Sprintf("t%d", doc % 7), doc, 2, 1));
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<agg> got;
  EXPECT_EQ(b->finish(ctx, [&](uint32_t, std::string_view, uint32_t, uint32_t, uint32_t) {
    cancel();
    return base::Error();
  }), base::ErrCanceled);
  ASSERT_OK(b->abort());
  EXPECT_EQ(ledger_->snapshot().BufferedBytes, 0);
}

// Random aggregates through a budget small enough for many mini-runs and
// compactions come out exactly in sorted order, leaving nothing behind.
// A partition sorts its references chunk by chunk and merges the chunks
// when it emits, or, holding no more than one full chunk, sorts them as one
// and walks the chunks; either way, and after a reset, the order is the
// model's. Terms repeat (shared in the arena) and some exceed the order key.
TEST_F(AdaptiveBuilderTest, PartitionSortsAndEmitsInModelOrderAtEverySize) {
  auto handle = ledger_->handle(resourceKind::kPartitions, resourceKind::kMiniRun);
  residentPartition p(*partitionKeyFor(3, "ab"), &handle, nullptr, 256);
  std::mt19937 rng(17);
  for (int n : {1, 16, 17, 100, 256, 257, 1000}) {
    SCOPED_TRACE(n);
    std::vector<agg> want;
    std::set<std::pair<std::string, uint32_t>> seen;
    while (static_cast<int>(want.size()) < n) {
      std::string term = "ab" + std::string(rng() % 12, 'q') + static_cast<char>('a' + rng() % 6);
      const auto ordinal = 1 + static_cast<uint32_t>(rng() % 5000);
      if (!seen.insert({term, ordinal}).second) continue;
      const uint32_t length = 1 + rng() % 9;
      want.push_back({3, term, ordinal, length, 1 + static_cast<uint32_t>(rng() % length)});
      ASSERT_OK(p.add(3, term, ordinal, length, want.back().frequency));
    }
    ASSERT_OK(p.sort(base::Background()));
    std::vector<agg> got;
    ASSERT_OK(p.emit(collect(&got)));
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want);
    // Merged ahead into an emission order, the walk gives the same.
    EXPECT_EQ(p.emissionOrderBytes(), n > 256 ? 2 * n : 0);
    p.orderEmission();
    got.clear();
    ASSERT_OK(p.emit(collect(&got)));
    EXPECT_TRUE(got == want);
    p.reset();
  }
  p.release();
  EXPECT_EQ(handle.bufferedBytes(), 0);
}

// Sorted by term rank, a partition of many chunks emits the model's order
// where every term's aggregates came in their order (documents in ordinal
// order, terms repeated within the first references too, terms past the
// order key, bytes above 0x7f); where one term's did not, the rank sort
// declines, changes nothing, and the comparison sort gives the model's.
TEST_F(AdaptiveBuilderTest, PartitionSortsByTermRankOnlyWhereArrivalOrderHolds) {
  const struct {
    const char* name;
    int n;
    // Applied to the aggregates before they are added: breaks the arrival
    // order or not.
    void (*arrange)(std::vector<agg>*);
    bool ranked;
  } cases[] = {
      {"documents in order", 3000, [](std::vector<agg>*) {}, true},
      {"one chunk", 200, [](std::vector<agg>*) {}, false},
      {"a later document first",
       3000, [](std::vector<agg>* v) { std::swap((*v)[40], (*v)[2900]); }, false},
      {"one term twice in a document, the longer field first", 3000,
       [](std::vector<agg>* v) {
         agg twice = v->back();
         twice.length += 1;
         v->insert(v->end() - 1, twice);
       },
       false},
  };
  auto handle = ledger_->handle(resourceKind::kPartitions, resourceKind::kMiniRun);
  residentPartition p(*partitionKeyFor(3, "ab"), &handle, nullptr, 256);
  std::mt19937 rng(29);
  const std::vector<std::string> suffixes = {"", "a", "b", "qqqqqqqqqqa", "qqqqqqqqqqb", "qqqqqqqqqq", "\xc3\xa9", "z"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<agg> added;
    for (uint32_t doc = 1; static_cast<int>(added.size()) < c.n; ++doc) {
      std::set<std::string> seen;
      for (int k = 0; k < 4; ++k) {
        std::string term = "ab" + suffixes[rng() % suffixes.size()];
        if (!seen.insert(term).second) continue;
        const uint32_t length = 1 + rng() % 9;
        added.push_back({3, term, doc, length, 1 + static_cast<uint32_t>(rng() % length)});
      }
    }
    c.arrange(&added);
    for (const agg& a : added) ASSERT_OK(p.add(3, a.term, a.ordinal, a.length, a.frequency));
    std::vector<agg> want = added;
    std::sort(want.begin(), want.end());

    auto ranked = p.sortByTermRank(base::Background());
    ASSERT_TRUE(ranked.has_value()) << ranked.error().Message();
    EXPECT_EQ(*ranked, c.ranked);
    if (!*ranked) {
      // Nothing changed: the arrival order is still there to sort.
      std::vector<agg> got;
      ASSERT_OK(p.sort(base::Background()));
      p.orderEmission();
      ASSERT_OK(p.emit(collect(&got)));
      EXPECT_TRUE(got == want);
    } else {
      std::vector<agg> got;
      ASSERT_OK(p.emit(collect(&got)));
      EXPECT_TRUE(got == want);
    }
    p.reset();
  }
  p.release();
  EXPECT_EQ(handle.bufferedBytes(), 0);
}

// A partition of no more references than one chunk sorts them as one by
// term rank where every term's aggregates came in their order, and by
// comparison where one did not; either way it emits the model's order:
// documents in order (terms repeated before and after the index exists,
// terms past the order key, prefixes of one another, bytes above 0x7f),
// a later document first, one term twice in a document with the longer
// field first, and the same after a reset.
TEST_F(AdaptiveBuilderTest, PartitionOfOneChunkSortsInModelOrderWhateverTheArrivalOrder) {
  const struct {
    const char* name;
    int n;
    void (*arrange)(std::vector<agg>*);
  } cases[] = {
      {"documents in order", 250, [](std::vector<agg>*) {}},
      {"documents in order, before the index", 20, [](std::vector<agg>*) {}},
      {"documents in order, one full chunk", 256, [](std::vector<agg>*) {}},
      {"a later document first", 250, [](std::vector<agg>* v) { std::swap((*v)[3], (*v)[240]); }},
      {"the last two swapped", 250, [](std::vector<agg>* v) { std::swap((*v)[v->size() - 2], v->back()); }},
      {"one term twice in a document, the longer field first", 250,
       [](std::vector<agg>* v) {
         agg twice = v->back();
         twice.length += 1;
         v->insert(v->end() - 1, twice);
       }},
  };
  auto handle = ledger_->handle(resourceKind::kPartitions, resourceKind::kMiniRun);
  residentPartition p(*partitionKeyFor(3, "ab"), &handle, nullptr, 256);
  std::mt19937 rng(41);
  const std::vector<std::string> suffixes = {"", "a", "b", "qqqqqqqqqqa", "qqqqqqqqqqb", "qqqqqqqqqq", "\xc3\xa9", "z",
                                             "zz", "zza"};
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<agg> added;
      for (uint32_t doc = 1; static_cast<int>(added.size()) < c.n; ++doc) {
        std::set<std::string> seen;
        for (int k = 0; k < 4 && static_cast<int>(added.size()) < c.n; ++k) {
          std::string term = "ab" + suffixes[rng() % suffixes.size()];
          if (!seen.insert(term).second) continue;
          const uint32_t length = 1 + rng() % 9;
          added.push_back({3, term, doc, length, 1 + static_cast<uint32_t>(rng() % length)});
        }
      }
      c.arrange(&added);
      for (const agg& a : added) ASSERT_OK(p.add(3, a.term, a.ordinal, a.length, a.frequency));
      std::vector<agg> want = added;
      std::sort(want.begin(), want.end());
      std::vector<refSortEntry> scratch;
      ASSERT_OK(p.sort(base::Background(), &scratch));
      std::vector<agg> got;
      ASSERT_OK(p.emit(collect(&got)));
      EXPECT_TRUE(got == want);
      p.reset();
    }
  }
  p.release();
  EXPECT_EQ(handle.bufferedBytes(), 0);
}

// Random aggregates through a budget small enough for many mini-runs and
// compactions come out exactly in sorted order, leaving nothing behind,
// whether the calling thread writes the mini-runs or the flush queue does.
TEST_F(AdaptiveBuilderTest, ModelOrder) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background);
    adaptiveOptions o = options(128 * 1024, 14 * 1024, 2);
    o.BackgroundFlush = background;
    auto b = newBuilder(o);
    ASSERT_NE(b, nullptr);
    std::mt19937 rng(3);
    std::vector<agg> want;
    // Few partitions (terms "a", "b" and "ab…" in two fields), so that each
    // spills many times.
    const char kLetters[] = "abcd";
    for (uint32_t doc = 1; doc <= 4000; ++doc) {
      // One aggregate per field and term of a document.
      std::set<std::pair<uint32_t, std::string>> seen;
      for (int k = 0; k < 6; ++k) {
        const uint32_t field = 1 + rng() % 2;
        std::string term = rng() % 8 == 0 ? std::string(1, kLetters[rng() % 2]) : "ab";
        if (term == "ab") {
          for (int c = static_cast<int>(rng() % 5); c > 0; --c) term += kLetters[rng() % 4];
        }
        if (!seen.insert({field, term}).second) continue;
        const uint32_t length = 1 + rng() % 30;
        want.push_back({field, term, doc, length, 1 + static_cast<uint32_t>(rng() % length)});
        const agg& a = want.back();
        ASSERT_OK(b->add(base::Background(), a.field, a.term, a.ordinal, a.length, a.frequency));
      }
    }
    std::vector<agg> got;
    base::Error err = b->finish(base::Background(), collect(&got));
    ASSERT_OK(err);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    const adaptiveStats& s = b->stats();
    EXPECT_GT(s.FirstGenerationRuns, 20u);
    EXPECT_GT(s.CompactionRuns, 0u);
    EXPECT_EQ(s.Aggregates, want.size());
    EXPECT_TRUE(runFiles().empty());
    EXPECT_OK(b->store()->verifyInventory());
    const ResourceStats r = ledger_->snapshot();
    EXPECT_EQ(static_cast<int64_t>(r.CompactionRunCount), static_cast<int64_t>(s.CompactionRuns));
    EXPECT_EQ(static_cast<int64_t>(r.RunCount), static_cast<int64_t>(s.FirstGenerationRuns));
    EXPECT_EQ(r.BufferedBytes, 0);
    EXPECT_EQ(r.TemporaryBytes, 0);
    EXPECT_EQ(r.FirstGenerationRunBytes, s.FirstGenerationRunBytes);
    EXPECT_EQ(b->handle().bufferedBytes(), 0);
    b.reset();
    ledger_.reset();
    SetUp();
  }
}

// A detached partition carries the aggregates and all of the charge but the
// bookkeeping's; the one left behind is empty, keeps that, and refills from
// its floors. Nothing is charged twice or lost.
TEST_F(AdaptiveBuilderTest, DetachedPartitionTakesTheAggregatesAndTheirCharge) {
  auto handle = ledger_->handle(resourceKind::kPartitions, resourceKind::kMiniRun);
  residentPartition p(*partitionKeyFor(3, "ab"), &handle, nullptr, 256);
  std::vector<agg> want;
  for (uint32_t i = 1; i <= 300; ++i) {
    want.push_back({3, base::Sprintf("ab%d", i % 37), i, 4, 1 + i % 4});
    ASSERT_OK(p.add(3, want.back().term, i, 4, want.back().frequency));
  }
  const int64_t before = p.charged();
  std::unique_ptr<residentPartition> d = p.detach();
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(p.charged(), kPartitionOverhead);
  EXPECT_EQ(d->refCount(), 300);
  EXPECT_EQ(d->charged() + p.charged(), before);
  EXPECT_EQ(handle.bufferedBytes(), before);
  // The one left behind takes new aggregates at once.
  ASSERT_OK(p.add(3, "ab1", 301, 4, 1));
  EXPECT_EQ(handle.bufferedBytes(), p.charged() + d->charged());
  ASSERT_OK(d->sort(base::Background()));
  std::vector<agg> got;
  ASSERT_OK(d->emit(collect(&got)));
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want);
  d.reset();  // releases its charge
  EXPECT_EQ(handle.bufferedBytes(), p.charged());
  p.release();
  EXPECT_EQ(handle.bufferedBytes(), 0);
}

// The flush queue writes every partition handed over as the run of its
// sequence, whichever thread writes it: collected as soon as it is handed
// over, mostly the caller itself, before the helper comes to it; collected
// after several, mostly the helper. Each run holds its partition's
// aggregates in order, and once collected nothing stays charged.
TEST_F(AdaptiveBuilderTest, FlushQueueWritesEachRunWhicheverThreadTakesIt) {
  runStoreOptions so;
  so.Root = dir_.Join("runs");
  so.Ledger = ledger_.get();
  so.PageBytes = 4096;
  so.MaxTermBytes = 64;
  so.MaxPooledPages = 4;
  auto store = runStore::newRunStore(so);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  auto handle = ledger_->handle(resourceKind::kPartitions, resourceKind::kMiniRun);
  const partitionKey key = *partitionKeyFor(2, "ab");
  std::unique_ptr<runFlushQueue> q = runFlushQueue::start(store->get());
  ASSERT_NE(q, nullptr);
  residentPartition p(key, &handle, nullptr, 64);
  uint64_t sequence = 0;
  uint32_t ordinal = 0;
  std::vector<std::vector<agg>> handed;
  for (size_t together : {size_t{1}, size_t{2}, size_t{7}}) {
    SCOPED_TRACE(together);
    for (int round = 0; round < 30; ++round) {
      for (size_t k = 0; k < together; ++k) {
        std::vector<agg> want;
        for (int i = 0; i < 40 + round; ++i) {
          want.push_back({2, base::Sprintf("ab%d", (i * 7 + round) % 13), ++ordinal, 5, 1 + static_cast<uint32_t>(i % 5)});
          ASSERT_OK(p.add(2, want.back().term, want.back().ordinal, 5, want.back().frequency));
        }
        std::sort(want.begin(), want.end());
        handed.push_back(std::move(want));
        q->submit(base::Background(), sequence++, p.detach());
      }
      while (q->pending() > 0) {
        runFlushQueue::flushed f = q->collect();
        ASSERT_TRUE(f.run.has_value()) << f.run.error().Message();
        const std::vector<agg> want = handed.front();
        handed.erase(handed.begin());
        EXPECT_EQ(f.run->Summary.Sequence, sequence - handed.size() - 1);
        auto d = (*store)->open(*f.run);
        ASSERT_TRUE(d.has_value()) << d.error().Message();
        std::vector<agg> got;
        for (auto a = (*d)->next(); a; a = (*d)->next()) {
          got.push_back({a->FieldID, std::string(a->Term), a->Ordinal, a->FieldLength, a->Frequency});
        }
        ASSERT_OK((*d)->close());
        EXPECT_TRUE(got == want);
        ASSERT_OK((*store)->remove(*f.run));
      }
    }
  }
  EXPECT_EQ(handle.bufferedBytes(), p.charged());
  q.reset();
  p.release();
  EXPECT_EQ(handle.bufferedBytes(), 0);
  EXPECT_OK((*store)->verifyInventory());
  EXPECT_EQ(ledger_->snapshot().TemporaryBytes, 0);
}

// A mini-run the flush queue fails to write fails a later add (or finish)
// with the write's error; abort then leaves no file and no charge.
TEST_F(AdaptiveBuilderTest, BackgroundFlushFailureSurfacesAndAbortCleansUp) {
  runtesting::faultyFilesystem fs;
  fs.failRename = true;  // before the helper starts: it only reads it
  adaptiveOptions o = options(32 * 1024, 32, 2);
  o.Filesystem = &fs;
  o.BackgroundFlush = true;
  auto b = newBuilder(o);
  ASSERT_NE(b, nullptr);
  base::Error err;
  for (uint32_t i = 1; i <= 40000 && !err; ++i) err = b->add(base::Background(), 1, base::Sprintf("ab%d", i % 50), i, 2, 1);
  if (!err) {
    std::vector<agg> got;
    err = b->finish(base::Background(), collect(&got));
  }
  EXPECT_TRUE(base::Is(err, runtesting::kInjected)) << err.Message();
  EXPECT_EQ(b->stats().FirstGenerationRuns, 0u);
  ASSERT_OK(b->abort());
  EXPECT_TRUE(runFiles().empty());
  const ResourceStats r = ledger_->snapshot();
  EXPECT_EQ(r.BufferedBytes, 0);
  EXPECT_EQ(r.TemporaryBytes, 0);
}

TEST_F(AdaptiveBuilderTest, WriteFailureAndAbort) {
  for (bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    ASSERT_OK(base::RemoveAll(dir_.Join("runs")));
    runtesting::faultyFilesystem fs;
    adaptiveOptions o = options(32 * 1024, 32, 2);
    o.Filesystem = &fs;
    o.RetainOnError = retain;
    auto b = newBuilder(o);
    ASSERT_NE(b, nullptr);
    base::Error err;
    uint32_t i = 1;
    for (; i <= 40000 && !err; ++i) {
      if (b->stats().FirstGenerationRuns == 3) fs.failWriteAfter = 200;  // the fourth run fails midway
      err = b->add(base::Background(), 1, base::Sprintf("ab%d", i % 50), i, 2, 1);
    }
    ASSERT_TRUE(base::Is(err, runtesting::kInjected)) << err.Message();
    EXPECT_EQ(b->stats().FirstGenerationRuns, 3u);
    EXPECT_EQ(runFiles().size(), retain ? 4u : 3u);  // the failed run is kept, unregistered, only when retaining
    ASSERT_OK(b->abort());
    EXPECT_EQ(runFiles().size(), retain ? 4u : 0u);
    const ResourceStats r = ledger_->snapshot();
    EXPECT_EQ(r.BufferedBytes, 0);
    EXPECT_EQ(r.TemporaryBytes, 0);
    EXPECT_TRUE(base::Is(b->add(base::Background(), 1, "x", 1, 1, 1), ErrCorruptBuildRecord));
  }
}

TEST_F(AdaptiveBuilderTest, CancelledContext) {
  auto b = newBuilder(options(1 << 20, 4096, 2));
  ASSERT_NE(b, nullptr);
  ASSERT_OK(b->add(base::Background(), 1, "ab", 1, 1, 1));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(b->add(ctx, 1, "ab", 2, 1, 1), base::ErrCanceled);
  std::vector<agg> got;
  EXPECT_EQ(b->finish(ctx, collect(&got)), base::ErrCanceled);
  EXPECT_TRUE(got.empty());
  ASSERT_OK(b->abort());
  EXPECT_EQ(ledger_->snapshot().BufferedBytes, 0);
}

}  // namespace
}  // namespace quorvantis::segment
