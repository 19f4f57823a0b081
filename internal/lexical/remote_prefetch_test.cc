// Queries on a segment read remotely, whose reader fetches ahead what a
// query is certain to read: the answers are exactly those of a reader that
// reads one block at a time, a damaged block fails the query with the same
// error, and a query cancelled while its fetches wait leaves none of them
// in flight.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "internal/analysis/analyzer.h"
#include "internal/lexical/compile.h"
#include "internal/lexical/executor.h"
#include "internal/lexical/lexical_testing.h"
#include "internal/lexical/prepare.h"
#include "internal/segment/read/open_published.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/objstore_testing.h"
#include "test/inflight_store.h"

namespace quorvantis::lexical {
namespace {

using namespace testing;  // NOLINT

constexpr auto kWait = std::chrono::seconds(30);

// Documents whose words follow a skewed draw: a few long posting lists, many
// short ones.
std::vector<segment::Document> corpus(int n) {
  std::mt19937_64 rng(7);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 60; i++) vocabulary.push_back("w" + std::to_string(i));
  auto draw = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return vocabulary[static_cast<size_t>(u * u * u * static_cast<double>(vocabulary.size()))];
  };
  std::vector<segment::Document> docs;
  for (int i = 1; i <= n; i++) {
    segment::Document d;
    d.ID = {0, static_cast<uint64_t>(i)};
    std::string title = draw(), body;
    for (int k = 0; k < 12 + i % 7; k++) body += draw() + " ";
    d.Fields.push_back({"title", title});
    d.Fields.push_back({"body", body});
    docs.push_back(std::move(d));
  }
  return docs;
}

// The corpus written once, checkpointed into a store of the given kind.
class RemotePrefetchTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string dir = tmp_.Join("segment");
    qvtest::SegmentFixtureOptions opts;
    opts.PostingBlockSize = 16;
    ASSERT_OK(qvtest::WriteSegmentFixture(dir, schema_, corpus(3000), opts));
    inner_ = orbelkv::testutil::newTestStore(GetParam(), tmp_.Join("objects"));
    ASSERT_NE(inner_, nullptr);
    auto db = orbelkv::Open(storage::ReadOnlySegmentOptions(dir));
    ASSERT_OK(db);
    ASSERT_OK((*db)->CheckpointToObjectStoreWithReceipts(base::Background(), inner_.get(), "seg", nullptr));
    ASSERT_OK((*db)->Close());
    store_ = std::make_shared<qvtest::InflightStore>(inner_);
  }

  // A fresh remote reader that keeps at most inFlight requests in flight
  // (0: one read at a time, as the walk makes them).
  std::unique_ptr<segment::Reader> open(int inFlight) {
    segment::OpenSegmentOptions o;
    o.Mode = std::string(segment::kRemoteBlocks);
    o.LocalPath = tmp_.Join("open" + std::to_string(opens_++));
    o.Store = store_;
    o.CheckpointPrefix = "seg";
    auto r = segment::OpenSegment(base::Background(), o);
    EXPECT_OK(r);
    if (!r) return nullptr;
    EXPECT_EQ((*r)->PrefetchInFlight(), segment::Reader::kDefaultPrefetchInFlight);
    (*r)->SetPrefetchInFlight(inFlight);
    return std::move(*r);
  }

  CompiledQuery compile(const v1::QueryNode& root) {
    auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
    auto q = Compile(base::Background(), schema_, &root, analyzer.get(), {});
    EXPECT_OK(q);
    return q ? std::move(*q) : CompiledQuery{};
  }

  static ExecutionOptions options(bool blockMax) {
    ExecutionOptions o{.Limit = 10, .LexicalWeight = 1};
    if (blockMax) o.BoundVersion = "tf-field-length-v1";
    return o;
  }

  static v1::QueryNode word(std::string_view w) { return Or({Term("title", w), Term("body", w)}); }

  qvtest::TempDir tmp_;
  segment::Schema schema_ = TestSchema();
  std::shared_ptr<orbelkv::ObjectStore> inner_;
  std::shared_ptr<qvtest::InflightStore> store_;
  int opens_ = 0;
};

TEST_P(RemotePrefetchTest, AnswersAreThoseOfOneReadAtATime) {
  const std::vector<v1::QueryNode> queries = {
      word("w0"),
      word("w41"),
      Or({Term("body", "w1"), Term("body", "w30"), Term("title", "w2"), Term("title", "w59")}),
      And({Term("body", "w0"), Term("body", "w12")}),
      Or({Term("body", "w3"), Term("body", "nothere")}),
  };
  for (const bool blockMax : {true, false}) {
    SCOPED_TRACE(blockMax ? "block-max" : "exhaustive");
    std::unique_ptr<segment::Reader> plain = open(0), fetching = open(segment::Reader::kDefaultPrefetchInFlight);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(fetching, nullptr);
    for (size_t i = 0; i < queries.size(); i++) {
      SCOPED_TRACE(i);
      const CompiledQuery q = compile(queries[i]);
      store_->Reset();
      auto want = Execute(base::Background(), plain.get(), &q.Selection, q.Features, options(blockMax));
      ASSERT_OK(want);
      const int64_t plainReads = store_->Reads();
      EXPECT_EQ(store_->MaxInFlight(), 1);
      store_->Reset();
      auto got = Execute(base::Background(), fetching.get(), &q.Selection, q.Features, options(blockMax));
      ASSERT_OK(got);
      EXPECT_LE(store_->MaxInFlight(), segment::Reader::kDefaultPrefetchInFlight);
      if (blockMax && i == 0) {
        // The first query's common word: its lists and rows come in far
        // fewer requests than one per block (the tables' opens, four
        // reads each, are the same on both sides).
        EXPECT_LT(store_->Reads() * 2, plainReads);
      }
      ASSERT_EQ(got->Candidates.size(), want->Candidates.size());
      for (size_t k = 0; k < want->Candidates.size(); k++) {
        EXPECT_EQ(got->Candidates[k].ID, want->Candidates[k].ID);
        EXPECT_EQ(got->Candidates[k].Ordinal, want->Candidates[k].Ordinal);
        EXPECT_EQ(std::bit_cast<uint64_t>(got->Candidates[k].Score), std::bit_cast<uint64_t>(want->Candidates[k].Score));
      }
      EXPECT_EQ(std::bit_cast<uint64_t>(got->HighestUnseenBound), std::bit_cast<uint64_t>(want->HighestUnseenBound));
      EXPECT_EQ(got->Stats.ScoredCandidates, want->Stats.ScoredCandidates);
      EXPECT_EQ(got->Stats.DecodedWeightingBlocks, want->Stats.DecodedWeightingBlocks);
    }
    EXPECT_OK(plain->Close());
    EXPECT_OK(fetching->Close());
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RemotePrefetchTest, ::testing::Values("fs", "s3"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

class RemotePrefetchFSTest : public RemotePrefetchTest {};

TEST_P(RemotePrefetchFSTest, ADamagedBlockFailsTheQueryWithTheSameError) {
  // A byte flipped in the middle of the doc-value rows' blob file.
  std::string blobFile;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.Join("objects"))) {
    const std::string p = e.path().string();
    if (p.find("cf_docvalues") != std::string::npos && e.path().extension() == ".blob") blobFile = p;
  }
  ASSERT_FALSE(blobFile.empty());
  {
    std::fstream f(blobFile, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff mid = f.tellg() / 2;
    f.seekg(mid);
    const char c = static_cast<char>(f.get());
    f.seekp(mid);
    f.put(static_cast<char>(c ^ 0x5a));
  }
  const CompiledQuery q = compile(word("w0"));
  auto failure = [&](int inFlight) -> std::string {
    std::unique_ptr<segment::Reader> r = open(inFlight);
    if (r == nullptr) return "";
    auto got = Execute(base::Background(), r.get(), &q.Selection, q.Features, options(true));
    EXPECT_FALSE(got.has_value());
    EXPECT_OK(r->Close());
    return got ? "" : got.error().Message();
  };
  const std::string plain = failure(0);
  EXPECT_NE(plain, "");
  EXPECT_EQ(failure(segment::Reader::kDefaultPrefetchInFlight), plain);
}

TEST_P(RemotePrefetchFSTest, ACancelledQueryLeavesNoRequestInFlight) {
  std::unique_ptr<segment::Reader> r = open(4);
  ASSERT_NE(r, nullptr);
  // A rare word first: the tables are open and the dictionary is in, so
  // that the first read of the next query is its prefetch of posting lists.
  const CompiledQuery rare = compile(word("w59"));
  ASSERT_OK(Execute(base::Background(), r.get(), &rare.Selection, rare.Features, options(true)));
  const CompiledQuery q = compile(Or({Term("body", "w0"), Term("body", "w1"), Term("title", "w0")}));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  store_->Hold();
  base::Result<ExecutionResult> got = base::Err(base::NewError("not run"));
  std::jthread query([&] { got = Execute(ctx, r.get(), &q.Selection, q.Features, options(true)); });
  ASSERT_GE(store_->WaitForHeld(1, std::chrono::steady_clock::now() + kWait), 1);
  cancel();
  query.join();
  store_->Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(store_->InFlight(), 0);
  // The reader is whole: the same query answers on a live context.
  auto again = Execute(base::Background(), r.get(), &q.Selection, q.Features, options(true));
  EXPECT_OK(again);
  EXPECT_OK(r->Close());
}

// A segment on local disk reads a block as cheaply as it could fetch one:
// its reader fetches nothing ahead.
TEST(LocalReader, FetchesNothingAhead) {
  OpenedSegment local(TestSchema(), corpus(10), qvtest::SegmentFixtureOptions{});
  ASSERT_NE(local.reader(), nullptr);
  EXPECT_EQ(local.reader()->PrefetchInFlight(), 0);
  EXPECT_FALSE(local.reader()->prefetching());
}

INSTANTIATE_TEST_SUITE_P(Stores, RemotePrefetchFSTest, ::testing::Values("fs"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace quorvantis::lexical
