// The ordered pipeline: input order whatever the workers, batches closed by
// the analysis memory, and the precedence of failures within a batch.
#include "internal/segment/build/ordered_pipeline.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "internal/analysis/analyzer.h"
#include "internal/segment/build/build_testing.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using buildtesting::vectorSource;

struct committed {
  uint32_t ordinal;
  uint64_t line;
  std::vector<uint32_t> lengths;
  std::vector<std::string> terms;
};

class OrderedPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = resourceLedger::newResourceLedger(1 << 24, 1 << 24);
    ASSERT_TRUE(l.has_value());
    ledger = std::move(*l);
  }
  base::Error run(std::vector<Document> docs, orderedPipelineShape shape, orderedPipelineCounts* counts,
                  base::Error failAt = {}, uint32_t failOrdinal = 0) {
    vectorSource src(std::move(docs));
    src.onRead = [this](size_t i) { reads.push_back(static_cast<int>(i)); };
    return analyzeOrdered(
        base::Background(), &src,
        [&](const analyzedDocument& d) -> base::Error {
          reads.push_back(-static_cast<int>(d.Ordinal));
          committed c{d.Ordinal, d.Line, {d.FieldLengths.begin(), d.FieldLengths.end()}, {}};
          for (const postingAggregate& a : d.Aggregates) c.terms.push_back(base::Sprintf("%d:%s", a.FieldID, a.Term));
          commits.push_back(std::move(c));
          return d.Ordinal == failOrdinal ? failAt : base::Error();
        },
        schema, shape, ledger.get(), counts);
  }
  static Document doc(uint64_t line, std::string title, std::string body) {
    Document d;
    d.ID = {0, line};
    d.Line = line;
    if (!title.empty()) d.Fields.push_back({"title", std::move(title)});
    if (!body.empty()) d.Fields.push_back({"body", std::move(body)});
    return d;
  }

  Schema schema = buildtesting::fourFieldSchema();
  std::unique_ptr<resourceLedger> ledger;
  std::vector<committed> commits;
  std::vector<int> reads;  // i >= 0: document i read; -o: ordinal o committed
};

TEST_F(OrderedPipelineTest, InputOrderWhateverTheWorkers) {
  for (int64_t workers : {1, 8}) {
    for (int64_t batch : {1, 5, 64}) {
      commits.clear();
      reads.clear();
      std::vector<Document> docs;
      for (uint64_t i = 1; i <= 40; ++i) docs.push_back(doc(i, base::Sprintf("T%d b", i), i % 3 ? "b a b" : ""));
      orderedPipelineCounts counts;
      ASSERT_OK(run(docs, {workers, batch, 1 << 20, 1 << 20, 0, 0}, &counts));
      ASSERT_EQ(commits.size(), 40u);
      for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(commits[i].ordinal, i + 1);
        EXPECT_EQ(commits[i].line, i + 1);
      }
      // Field order is field-ID order (title 1, body 2); terms by first occurrence.
      EXPECT_EQ(commits[0].lengths, (std::vector<uint32_t>{2, 3}));
      EXPECT_EQ(commits[0].terms, (std::vector<std::string>{"1:t1", "1:b", "2:b", "2:a"}));
      EXPECT_EQ(commits[2].lengths, (std::vector<uint32_t>{2, 0}));
      EXPECT_EQ(counts.Documents, 40u);
      if (batch == 1) {
        // Every document is committed before the next is read.
        for (size_t i = 0; i + 1 < reads.size(); i += 2) {
          EXPECT_EQ(reads[i], static_cast<int>(i / 2));
          EXPECT_EQ(reads[i + 1], -static_cast<int>(i / 2 + 1));
        }
      }
      EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
    }
  }
}

TEST_F(OrderedPipelineTest, AnalysisErrorStopsTheBatchBeforeAnyCommit) {
  std::vector<Document> docs = {doc(1, "a", ""), doc(2, "b", ""), doc(3, "c\xff", ""), doc(4, "d", "")};
  orderedPipelineCounts counts;
  base::Error err = run(docs, {4, 8, 1 << 20, 1 << 20, 0, 0}, &counts);
  EXPECT_TRUE(base::Is(err, analysis::ErrInvalidUTF8));
  EXPECT_TRUE(err.Message().starts_with("segment: analyze document line 3 field \"title\": ")) << err.Message();
  EXPECT_TRUE(commits.empty());
  EXPECT_EQ(counts.Documents, 0u);
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
}

TEST_F(OrderedPipelineTest, CommitErrorKeepsEarlierCommitsOnly) {
  std::vector<Document> docs;
  for (uint64_t i = 1; i <= 6; ++i) docs.push_back(doc(i, "x", ""));
  orderedPipelineCounts counts;
  const base::Error stop = base::NewError("stop");
  EXPECT_EQ(run(docs, {2, 8, 1 << 20, 1 << 20, 0, 0}, &counts, stop, 3), stop);
  EXPECT_EQ(commits.size(), 3u);
  EXPECT_EQ(counts.Documents, 3u);  // the failed one counts
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
}

TEST_F(OrderedPipelineTest, OversizedDocumentRunsAlone) {
  // Analysis memory 10,000, so overlapping batches of 5,000 at most: small
  // documents (estimate 4,096 + 4 × text) go one per batch, each read while
  // the one before is analysed; a 2,000-byte one (12,096) runs alone, and
  // the document after it is read only once it has returned its memory.
  std::vector<Document> docs = {doc(1, "a", ""), doc(2, std::string(2000, 'z'), ""), doc(3, "c", ""), doc(4, "d", "")};
  orderedPipelineCounts counts;
  ASSERT_OK(run(docs, {2, 8, 10000, 1 << 20, 0, 0}, &counts));
  EXPECT_EQ(reads, (std::vector<int>{0, 1, -1, 2, -2, 3, -3, -4}));
  EXPECT_EQ(counts.PeakBatchBytes, 12096);

  // Above the document limit too: refused with its line, even first.
  commits.clear();
  base::Error err = run({doc(7, std::string(2000, 'z'), "")}, {2, 8, 10000, 10000, 0, 0}, &counts);
  EXPECT_TRUE(base::Is(err, ErrResourceBudget));
  EXPECT_EQ(err.Message(),
            "segment: builder resource budget exhausted: document line 7 needs 12096 analysis bytes, limit 10000");
}

TEST_F(OrderedPipelineTest, Refusals) {
  orderedPipelineCounts counts;
  vectorSource src({});
  auto commit = [](const analyzedDocument&) { return base::Error(); };
  EXPECT_EQ(analyzeOrdered(base::Background(), nullptr, commit, schema, {1, 1, 1, 1, 0, 0}, ledger.get(), &counts)
                .Message(),
            "segment: document source is required");
  EXPECT_EQ(analyzeOrdered(base::Background(), &src, commit, schema, {0, 1, 1, 1, 0, 0}, ledger.get(), &counts)
                .Message(),
            "segment: invalid analysis pipeline shape workers=0 batch=1");
  EXPECT_EQ(analyzeOrdered(base::Background(), &src, commit, schema, {1, 1, 0, 1, 0, 0}, ledger.get(), &counts)
                .Message(),
            "segment: invalid analysis budget memory=0 document=1");
  EXPECT_OK(analyzeOrdered(base::Background(), &src, commit, schema, {1, 1, 1, 1, 0, 0}, ledger.get(), &counts));
  EXPECT_EQ(counts.Documents, 0u);
}

}  // namespace
}  // namespace quorvantis::segment
