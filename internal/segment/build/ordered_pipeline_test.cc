// The ordered pipeline: input order whatever the workers, batches closed by
// the analysis memory, the precedence of failures (a read failure after
// every batch before it, whatever the reader read ahead), cancellation, and
// a reader that never leaves the caller waiting for nothing.
#include "internal/segment/build/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/io.h"
#include "base/thread.h"
#include "internal/analysis/analyzer.h"
#include "internal/segment/build/build_testing.h"
#include "internal/segment/build/jsonl_source.h"
#include "internal/segment/errors.h"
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
    // The reader thread reads while the caller commits.
    src.onRead = [this](size_t i) {
      std::lock_guard lock(mu);
      reads.push_back(static_cast<int>(i));
    };
    return analyzeOrdered(
        base::Background(), &src,
        [&](const analyzedDocument& d) -> base::Error {
          {
            std::lock_guard lock(mu);
            reads.push_back(-static_cast<int>(d.Ordinal));
          }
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
  std::mutex mu;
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
  // Analysis memory 10,000, so batches of 5,000 at most: small documents
  // (estimate 4,096 + 4 × text) go one per batch, two of them in flight at
  // most; a 2,000-byte one (12,096) runs alone: it waits until the batches
  // ahead of it have returned their memory, and the one after it waits for
  // it.
  std::vector<Document> docs = {doc(1, "a", ""), doc(2, std::string(2000, 'z'), ""), doc(3, "c", ""), doc(4, "d", "")};
  orderedPipelineCounts counts;
  ASSERT_OK(run(docs, {2, 8, 10000, 1 << 20, 0, 0}, &counts));
  ASSERT_EQ(commits.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(commits[i].ordinal, i + 1);
  EXPECT_EQ(counts.PeakBatchBytes, 12096);
  EXPECT_EQ(ledger->snapshot().PeakBufferedBytes, 12096);
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
  // Each document is read before its commit, and the commits keep their order.
  for (int i = 0; i < 4; ++i) {
    const auto read = std::find(reads.begin(), reads.end(), i);
    const auto committed = std::find(reads.begin(), reads.end(), -(i + 1));
    EXPECT_LT(read, committed) << i;
  }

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

// n JSON lines of documents with the title "w<line>", the line at bad (if
// any) replaced by badLine and the one at longToken (if any) holding a
// token of twelve bytes.
std::string jsonLines(int n, int bad = 0, std::string_view badLine = {}, int longToken = 0) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i == bad) {
      out += badLine;
    } else {
      const std::string title = i == longToken ? "abcdefghijkl" : base::Sprintf("w%d", i);
      out += base::Sprintf(R"({"id":{"high":0,"low":%d},"fields":{"title":"%s"}})", i, title);
    }
    out += "\n";
  }
  return out;
}

// Runs the pipeline over JSON lines; the ordinals committed, in order. The
// commit fails with failWith at ordinal failAt.
base::Error runLines(const std::string& input, const Schema& schema, orderedPipelineShape shape,
                     resourceLedger* ledger, std::vector<uint32_t>* ordinals, uint32_t failAt = 0,
                     const base::Error& failWith = {}) {
  base::StringReader r(input);
  JSONLSource src(&r, schema, 0);
  orderedPipelineCounts counts;
  return analyzeOrdered(
      base::Background(), &src,
      [&](const analyzedDocument& d) -> base::Error {
        ordinals->push_back(d.Ordinal);
        return d.Ordinal == failAt ? failWith : base::Error();
      },
      schema, shape, ledger, &counts);
}

// The source's own error for the input: what reading it alone reports.
std::string sourceError(const std::string& input, const Schema& schema) {
  base::StringReader r(input);
  JSONLSource src(&r, schema, 0);
  for (;;) {
    auto d = src.Next(base::Background());
    if (!d) return d.error().Message();
  }
}

TEST_F(OrderedPipelineTest, BadLineReportsTheSourcesErrorWhereverItLies) {
  const std::vector<std::string_view> badLines = {
      R"({"id":{"high":0,"low":1},"fields":{"title":"x"})",  // cut short
      R"({"id":{"high":0,"low":1},"fields":{"nope":"x"}})",  // a field the schema lacks
      R"({"fields":{"title":"x"}})",                         // no id
  };
  constexpr int kDocs = 20;
  for (const int64_t batch : {1, 3, 8}) {
    for (const int64_t workers : {1, 3}) {
      for (const std::string_view badLine : badLines) {
        for (int bad = 1; bad <= kDocs; ++bad) {
          SCOPED_TRACE(base::Sprintf("batch %d workers %d bad line %d: %s", batch, workers, bad, badLine));
          const std::string input = jsonLines(kDocs, bad, badLine);
          std::vector<uint32_t> ordinals;
          base::Error err = runLines(input, schema, {workers, batch, 1 << 22, 1 << 20, 0, 0}, ledger.get(), &ordinals);
          EXPECT_EQ(err.Message(), "segment: read source: " + sourceError(input, schema));
          EXPECT_TRUE(base::Is(err, ErrInvalidDocument));
          // Every batch before the bad line's is committed, in order; nothing
          // of its batch or after it, however far the reader had read.
          const size_t before = static_cast<size_t>((bad - 1) / batch * batch);
          ASSERT_EQ(ordinals.size(), before);
          for (size_t i = 0; i < before; ++i) EXPECT_EQ(ordinals[i], i + 1);
          EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
        }
      }
    }
  }
}

TEST_F(OrderedPipelineTest, FailuresComeInInputOrderBatchByBatch) {
  // Batches of four; a token of twelve bytes fails analysis (limit 8).
  struct testCase {
    std::string name;
    int longToken;
    uint32_t failCommitAt;
    int badLine;
    std::string want;  // "analysis", "commit" or "read"
    size_t commits;
  };
  const std::vector<testCase> cases = {
      {"analysis error, bad line in a later batch", 3, 0, 9, "analysis", 0},
      {"commit error, bad line in a later batch", 0, 2, 6, "commit", 2},
      {"bad line, analysis error in a later batch", 6, 0, 2, "read", 0},
      // A batch holding a bad line is never analysed: its read failure wins.
      {"analysis error and bad line in one batch", 5, 0, 7, "read", 4},
      {"analysis error in the batch after the commit error", 7, 3, 0, "commit", 3},
  };
  const base::Error stop = base::NewError("stop");
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string input = jsonLines(16, tc.badLine, R"({"id":{"high":0,"low":1}})", tc.longToken);
    std::vector<uint32_t> ordinals;
    base::Error err =
        runLines(input, schema, {2, 4, 1 << 22, 1 << 20, 8, 0}, ledger.get(), &ordinals, tc.failCommitAt, stop);
    if (tc.want == "analysis") {
      EXPECT_TRUE(base::Is(err, analysis::ErrTokenTooLong)) << err.Message();
      EXPECT_TRUE(err.Message().starts_with(base::Sprintf("segment: analyze document line %d ", tc.longToken)))
          << err.Message();
    } else if (tc.want == "commit") {
      EXPECT_EQ(err, stop);
    } else {
      EXPECT_EQ(err.Message(), "segment: read source: " + sourceError(input, schema));
    }
    EXPECT_EQ(ordinals.size(), tc.commits);
    EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
  }
}

TEST_F(OrderedPipelineTest, CancelledMidwayStopsAfterTheCancellingCommit) {
  for (const int64_t batch : {1, 8}) {
    SCOPED_TRACE(batch);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::vector<Document> docs;
    for (uint64_t i = 1; i <= 200; ++i) docs.push_back(doc(i, base::Sprintf("t%d", i), "b"));
    vectorSource src(std::move(docs));
    std::vector<uint32_t> ordinals;
    orderedPipelineCounts counts;
    base::Error err = analyzeOrdered(
        ctx, &src,
        [&, cancel = cancel](const analyzedDocument& d) -> base::Error {
          ordinals.push_back(d.Ordinal);
          if (d.Ordinal == 50) cancel();
          return base::Error();
        },
        schema, {3, batch, 1 << 22, 1 << 20, 0, 0}, ledger.get(), &counts);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
    EXPECT_EQ(ordinals.size(), 50u);
    EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
  }
}

TEST_F(OrderedPipelineTest, BudgetRefusalsAfterTheBatchesBeforeThem) {
  // A document above both the analysis memory and the document limit, in
  // the third batch of four: the two batches before it are committed.
  std::vector<Document> docs;
  for (uint64_t i = 1; i <= 16; ++i) docs.push_back(doc(i, i == 10 ? std::string(12000, 'q') : "t", ""));
  orderedPipelineCounts counts;
  base::Error err = run(docs, {2, 4, 40000, 16000, 0, 0}, &counts);
  EXPECT_EQ(err.Message(),
            "segment: builder resource budget exhausted: document line 10 needs 52096 analysis bytes, limit 16000");
  EXPECT_EQ(commits.size(), 8u);
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);

  // The ledger refuses the first batch's fifth reservation (4,100 bytes
  // each against 20,000): nothing is committed, nothing stays reserved.
  auto small = resourceLedger::newResourceLedger(20000, 0);
  ASSERT_TRUE(small.has_value());
  ledger = std::move(*small);
  commits.clear();
  err = run(std::vector<Document>(docs.begin(), docs.begin() + 8), {2, 8, 1 << 20, 1 << 20, 0, 0}, &counts);
  EXPECT_TRUE(base::Is(err, ErrResourceBudget)) << err.Message();
  EXPECT_TRUE(commits.empty());
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
}

TEST_F(OrderedPipelineTest, ReaderThatCannotStartLeavesTheReadingToTheCaller) {
  struct Clear {
    ~Clear() { base::FailThreadStarts(0); }
  } clear;
  base::FailThreadStarts(1, "document reader");
  std::vector<Document> docs;
  for (uint64_t i = 1; i <= 20; ++i) docs.push_back(doc(i, base::Sprintf("t%d", i), ""));
  orderedPipelineCounts counts;
  ASSERT_OK(run(docs, {2, 8, 1 << 20, 1 << 20, 0, 0}, &counts));
  EXPECT_EQ(base::PendingThreadStartFailures(), 0);
  ASSERT_EQ(commits.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(commits[i].ordinal, i + 1);
  // The caller reads a batch while the one before is analysed, then
  // commits that one.
  std::vector<int> want;
  for (int i = 0; i < 16; ++i) want.push_back(i);
  for (int i = 1; i <= 8; ++i) want.push_back(-i);
  for (int i = 16; i < 20; ++i) want.push_back(i);
  for (int i = 9; i <= 20; ++i) want.push_back(-i);
  EXPECT_EQ(reads, want);
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
}

TEST_F(OrderedPipelineTest, CommitFailureStopsAReaderThatWaitsForItsSets) {
  // Batches of two: the reader fills every set long before the first
  // commit fails, and waits for one to come free.
  std::vector<Document> docs;
  for (uint64_t i = 1; i <= 200; ++i) docs.push_back(doc(i, "t", ""));
  orderedPipelineCounts counts;
  const base::Error stop = base::NewError("stop");
  EXPECT_EQ(run(docs, {2, 2, 1 << 20, 1 << 20, 0, 0}, &counts, stop, 1), stop);
  EXPECT_EQ(commits.size(), 1u);
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
}

// A source whose read of one document blocks until the test opens its gate.
class gatedSource final : public DocumentSource {
 public:
  gatedSource(std::vector<Document> docs, size_t gateAt) : docs_(std::move(docs)), gateAt_(gateAt) {}
  base::Result<Document> Next(const base::Context&) override {
    if (next_ == gateAt_) {
      std::unique_lock lock(mu_);
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    if (next_ == docs_.size()) return base::Err(base::ErrEOF);
    return docs_[next_++];
  }
  bool waitBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::vector<Document> docs_;
  size_t gateAt_;
  size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  bool open_ = false;
};

TEST_F(OrderedPipelineTest, CommitFailureWaitsOnlyForTheDocumentBeingRead) {
  // The first commit fails once the reader blocks reading the sixth
  // document (batches of two): the failure is reported once that read
  // returns, and then at once.
  std::vector<Document> docs;
  for (uint64_t i = 1; i <= 8; ++i) docs.push_back(doc(i, "t", ""));
  gatedSource src(std::move(docs), 5);
  const base::Error stop = base::NewError("stop");
  std::mutex mu;
  std::condition_variable cv;
  bool failed = false;
  bool returned = false;
  base::Error err;
  std::jthread build([&] {
    orderedPipelineCounts counts;
    base::Error e = analyzeOrdered(
        base::Background(), &src,
        [&](const analyzedDocument&) -> base::Error {
          EXPECT_TRUE(src.waitBlocked());
          std::lock_guard lock(mu);
          failed = true;
          cv.notify_all();
          return stop;
        },
        schema, {2, 2, 1 << 20, 1 << 20, 0, 0}, ledger.get(), &counts);
    std::lock_guard lock(mu);
    err = e;
    returned = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return failed; }));
    // Nothing but the source can end the read: the pipeline still waits.
    EXPECT_FALSE(returned);
  }
  src.open();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned; }));
  EXPECT_EQ(err, stop);
  EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
}

// A source of documents that fails with "bad line" at index failAt and
// tells onRead of every index it is asked for.
class failingSource final : public DocumentSource {
 public:
  failingSource(std::vector<Document> docs, size_t failAt) : docs_(std::move(docs)), failAt_(failAt) {}
  base::Result<Document> Next(const base::Context&) override {
    if (onRead) onRead(next_);
    if (next_ == failAt_) return base::Err(base::NewError("bad line"));
    if (next_ == docs_.size()) return base::Err(base::ErrEOF);
    return docs_[next_++];
  }
  std::function<void(size_t)> onRead;

 private:
  std::vector<Document> docs_;
  size_t failAt_;
  size_t next_ = 0;
};

TEST_F(OrderedPipelineTest, BatchesAndTheFailureReportedDoNotDependOnTheCommitsPace) {
  // Nine documents of one estimate E (4,112) against an analysis memory of
  // 7E, three to a batch: batches [0 1 2] [3 4 5] [6 7 8], whatever the
  // pace of the commits. Document 6 fails analysis and the source fails at
  // index 8: the read failure of the third batch is reported, after six
  // commits. The first commit waits until the reader has asked for index 7,
  // so the reader is as far ahead as the memory lets it be.
  std::vector<Document> docs;
  for (uint64_t i = 1; i <= 8; ++i) docs.push_back(doc(i, i == 7 ? "ab\xff" "c" : "abcd", ""));
  for (const bool slowCommit : {false, true}) {
    SCOPED_TRACE(slowCommit);
    failingSource src(docs, 8);
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool asked = false;
    src.onRead = [&](size_t i) {
      std::lock_guard lock(gateMu);
      if (i >= 7) asked = true;
      gateCv.notify_all();
    };
    std::vector<uint32_t> ordinals;
    orderedPipelineCounts counts;
    base::Error err = analyzeOrdered(
        base::Background(), &src,
        [&](const analyzedDocument& d) -> base::Error {
          if (slowCommit && d.Ordinal == 1) {
            std::unique_lock lock(gateMu);
            EXPECT_TRUE(gateCv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
          }
          ordinals.push_back(d.Ordinal);
          return base::Error();
        },
        schema, {2, 3, 7 * 4112, 1 << 20, 0, 0}, ledger.get(), &counts);
    EXPECT_EQ(err.Message(), "segment: read source: bad line");
    EXPECT_EQ(ordinals.size(), 6u);
    EXPECT_EQ(counts.PeakBatchBytes, 3 * 4112);
    EXPECT_LE(ledger->snapshot().PeakBufferedBytes, 7 * 4112);
    EXPECT_EQ(ledger->snapshot().BufferedBytes, 0);
  }
}

}  // namespace
}  // namespace quorvantis::segment
