#include "internal/lexical/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <thread>

#include "internal/analysis/analyzer.h"
#include "internal/lexical/compile.h"
#include "internal/lexical/errors.h"
#include "internal/lexical/prepare.h"
#include "internal/lexical/lexical_testing.h"
#include "internal/publication/namespace.h"
#include "internal/segment/identity.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/open_published.h"
#include "internal/segment/read/reader.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/published_segment.h"
#include "test/segment_fixture.h"
#include "test/testing.h"

namespace quorvantis::lexical {
namespace {

using namespace testing;  // NOLINT
using query::Candidate;

// A segment written by the fixture writer, with what a brute-force scorer
// needs: every document's term frequencies and field lengths.
class Corpus {
 public:
  Corpus(std::vector<segment::Document> docs, uint32_t postingBlockSize, uint32_t docValueBlockSize = 16,
         bool waitForTables = true)
      : docs_(std::move(docs)),
        segment_(schema_, docs_, options(postingBlockSize, docValueBlockSize), waitForTables) {
    if (segment_.reader() == nullptr) return;
    auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
    for (const segment::Document& d : docs_) {
      docStats s;
      for (const segment::Field& f : schema_.Fields) {
        if (!f.Indexed) continue;
        const std::string* text = d.Find(f.Name);
        if (text == nullptr) continue;
        auto a = analyzer->Analyze(*text);
        if (!a) std::abort();
        s.length[f.ID] = a->FieldLength;
        total_[f.ID] += a->FieldLength;
        for (const analysis::Token& t : a->Tokens) s.tf[{f.ID, t.Term}]++;
      }
      for (const auto& [k, v] : s.tf) df_[k]++;
      stats_.push_back(std::move(s));
    }
  }
  const segment::Reader* reader() const { return segment_.reader(); }
  const segment::Schema& schema() const { return schema_; }

  // Every matching document scored by the textbook formula, in the one
  // candidate order, cut at limit; *unseen is the best score cut off.
  std::vector<Candidate> bruteForce(const CompiledQuery& q, int64_t limit, double* unseen) const {
    const double n = static_cast<double>(docs_.size());
    std::vector<Candidate> all;
    for (size_t i = 0; i < docs_.size(); i++) {
      if (!matches(q.Selection, stats_[i])) continue;
      double score = 0;
      for (const Feature& f : q.Features) {
        const segment::Field* field = schema_.FieldByID(f.FieldID);
        auto tf = stats_[i].tf.find({f.FieldID, f.Term});
        if (tf == stats_[i].tf.end()) continue;
        const double df = static_cast<double>(df_.at({f.FieldID, f.Term}));
        const double idf = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
        const double avg = static_cast<double>(total_.at(f.FieldID)) / n;
        const double fl = static_cast<double>(stats_[i].length.at(f.FieldID));
        const double norm = (1.0 - field->B) + ((field->B * fl) / avg);
        const double w = (static_cast<double>(tf->second) * field->Weight) / norm;
        score += ((idf * 1.0) * (2.2 * w)) / (1.2 + w);
      }
      Candidate c;
      c.ID = {docs_[i].ID.High, docs_[i].ID.Low};
      c.Segment = segmentID_;
      c.Ordinal = static_cast<uint32_t>(i + 1);
      c.Score = score;
      all.push_back(c);
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return CompareCandidate(a, b) < 0; });
    *unseen = static_cast<int64_t>(all.size()) > limit ? all[limit].Score : -INFINITY;
    if (static_cast<int64_t>(all.size()) > limit) all.resize(limit);
    return all;
  }

 private:
  struct docStats {
    std::map<std::pair<uint32_t, std::string>, uint32_t> tf;
    std::map<uint32_t, uint32_t> length;
  };
  bool matches(const SelectionNode& n, const docStats& s) const {
    switch (n.Kind) {
      case kSelectionTerm:
        return s.tf.contains({n.Feature.FieldID, n.Feature.Term});
      case kSelectionAnd:
        return std::all_of(n.Children.begin(), n.Children.end(), [&](const SelectionNode& c) { return matches(c, s); });
      case kSelectionOr:
        return std::any_of(n.Children.begin(), n.Children.end(), [&](const SelectionNode& c) { return matches(c, s); });
      default:
        return true;
    }
  }

  static qvtest::SegmentFixtureOptions options(uint32_t postingBlockSize, uint32_t docValueBlockSize) {
    qvtest::SegmentFixtureOptions opts;
    opts.PostingBlockSize = postingBlockSize;
    opts.DocValueBlockSize = docValueBlockSize;
    return opts;
  }

  segment::Schema schema_ = TestSchema();
  std::vector<segment::Document> docs_;
  OpenedSegment segment_;
  std::array<uint8_t, 16> segmentID_ = qvtest::SegmentFixtureOptions().SegmentID;
  std::vector<docStats> stats_;
  std::map<std::pair<uint32_t, std::string>, uint32_t> df_;
  std::map<uint32_t, uint64_t> total_;
};

segment::Document doc(uint64_t id, std::string title, std::string body) {
  segment::Document d;
  d.ID = {0, id};
  if (!title.empty()) d.Fields.push_back({"title", std::move(title)});
  if (!body.empty()) d.Fields.push_back({"body", std::move(body)});
  return d;
}

const std::vector<std::string> kVocabulary = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta",
                                              "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi"};

std::string words(std::mt19937_64& rng, int count) {
  std::string out;
  for (int i = 0; i < count; i++) {
    // Skewed: low indexes are common, so ANDs still match.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const size_t w = static_cast<size_t>(u * u * static_cast<double>(kVocabulary.size()));
    if (!out.empty()) out += ' ';
    out += kVocabulary[std::min(w, kVocabulary.size() - 1)];
  }
  return out;
}

std::vector<segment::Document> randomDocs(std::mt19937_64& rng, int n) {
  std::vector<segment::Document> docs;
  for (int i = 0; i < n; i++) {
    // IDs not in ordinal order, with collisions in the high word.
    const uint64_t id = (rng() % 1000) * 1000 + static_cast<uint64_t>(i);
    docs.push_back(doc(id, words(rng, static_cast<int>(rng() % 4)), words(rng, static_cast<int>(rng() % 25))));
    docs.back().ID.High = rng() % 3;
  }
  return docs;
}

// A random tree of 1 to `terms` leaves, nested ANDs and ORs.
v1::QueryNode randomQuery(std::mt19937_64& rng, int terms) {
  if (terms == 1) {
    return Term(rng() % 2 ? "title" : "body", kVocabulary[rng() % kVocabulary.size()]);
  }
  v1::QueryNode n = rng() % 2 ? And({}) : Or({});
  while (terms > 0) {
    const int take = 1 + static_cast<int>(rng() % terms);
    *n.mutable_boolean()->add_clauses() = randomQuery(rng, take);
    terms -= take;
  }
  return n;
}

void expectSameList(const std::vector<Candidate>& got, const std::vector<Candidate>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].ID, want[i].ID) << what << " at " << i;
    EXPECT_EQ(got[i].Ordinal, want[i].Ordinal) << what << " at " << i;
    EXPECT_EQ(got[i].Segment, want[i].Segment) << what << " at " << i;
    EXPECT_EQ(std::bit_cast<uint64_t>(got[i].Score), std::bit_cast<uint64_t>(want[i].Score))
        << what << " at " << i << ": " << got[i].Score << " vs " << want[i].Score;
  }
}

ExecutionOptions options(int64_t limit, bool blockMax) {
  ExecutionOptions o;
  o.Limit = limit;
  o.LexicalWeight = 1;
  if (blockMax) o.BoundVersion = "tf-field-length-v1";
  return o;
}

// One query compiled and executed both ways over corpus: the exhaustive list
// must be the brute-force one and the block-max list the exhaustive one,
// with a bound no lower and no more candidates scored. Empty after a fatal
// failure.
struct bothWays {
  CompiledQuery q;
  ExecutionResult ex;
  ExecutionResult bm;
  double unseen = 0;  // the brute force's best score cut off
};

std::optional<bothWays> runBothWays(const Corpus& corpus, const analysis::Analyzer* analyzer, const v1::QueryNode& qn,
                                    int64_t limit, const std::string& what) {
  auto q = Compile(base::Background(), corpus.schema(), &qn, analyzer, {});
  EXPECT_TRUE(q.has_value()) << q.error().Message();
  if (!q) return std::nullopt;
  auto ex = Execute(base::Background(), corpus.reader(), &q->Selection, q->Features, options(limit, false));
  EXPECT_TRUE(ex.has_value()) << what << ": " << ex.error().Message();
  if (!ex) return std::nullopt;
  auto bm = Execute(base::Background(), corpus.reader(), &q->Selection, q->Features, options(limit, true));
  EXPECT_TRUE(bm.has_value()) << what << ": " << bm.error().Message();
  if (!bm) return std::nullopt;
  bothWays r{std::move(*q), std::move(*ex), std::move(*bm)};
  expectSameList(r.ex.Candidates, corpus.bruteForce(r.q, limit, &r.unseen), what + " exhaustive");
  expectSameList(r.bm.Candidates, r.ex.Candidates, what + " block-max");
  EXPECT_GE(r.bm.HighestUnseenBound, r.ex.HighestUnseenBound) << what;
  EXPECT_LE(r.bm.Stats.ScoredCandidates, r.ex.Stats.ScoredCandidates) << what;
  return r;
}

// A second block-max execution of run's query, on what the reader kept
// from the first, gives the exhaustive list again.
void expectAgainOnWhatWasKept(const Corpus& corpus, const bothWays& run, int64_t limit, const std::string& what) {
  auto again = Execute(base::Background(), corpus.reader(), &run.q.Selection, run.q.Features, options(limit, true));
  ASSERT_TRUE(again.has_value()) << what << ": " << again.error().Message();
  expectSameList(again->Candidates, run.ex.Candidates, what + " again");
  EXPECT_GE(again->HighestUnseenBound, run.ex.HighestUnseenBound) << what;
}

// Each query at each limit both ways (runBothWays), then again on what the
// reader kept; it stops at the first failure.
void expectEachQueryAndLimit(const Corpus& corpus, const analysis::Analyzer* analyzer,
                             std::span<const v1::QueryNode> queries, std::initializer_list<int64_t> limits,
                             const std::string& name) {
  for (const v1::QueryNode& qn : queries) {
    for (const int64_t limit : limits) {
      const std::string what = name + " " + qn.ShortDebugString() + " limit " + std::to_string(limit);
      std::optional<bothWays> run = runBothWays(corpus, analyzer, qn, limit, what);
      ASSERT_TRUE(run.has_value());
      expectAgainOnWhatWasKept(corpus, *run, limit, what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// " prefix0 prefix1 …", count words to fill a field.
std::string numbered(const char* prefix, int count) {
  std::string s;
  for (int w = 0; w < count; w++) s += std::string(" ") + prefix + std::to_string(w);
  return s;
}

TEST(ExecutorModel, BlockMaxEqualsExhaustiveEqualsBruteForce) {
  std::mt19937_64 rng(20261214);
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  const int64_t kLimits[] = {1, 10, 1000};
  int queries = 0;
  uint64_t skipped = 0;
  for (int seg = 0; seg < 5; seg++) {
    Corpus corpus(randomDocs(rng, 150 + static_cast<int>(rng() % 400)), 2 + static_cast<uint32_t>(rng() % 4));
    ASSERT_NE(corpus.reader(), nullptr);
    for (int k = 0; k < 60; k++, queries++) {
      const v1::QueryNode qn = randomQuery(rng, 1 + static_cast<int>(rng() % 5));
      const int64_t limit = kLimits[queries % 3];
      const std::string what = "segment " + std::to_string(seg) + " query " + std::to_string(k) + ": " +
                               qn.ShortDebugString() + " limit " + std::to_string(limit);
      std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, limit, what);
      ASSERT_TRUE(run.has_value());
      const auto& [q, ex, bm, unseen] = *run;
      EXPECT_EQ(ex.HighestUnseenBound, unseen) << what;
      EXPECT_EQ(ex.Stats.Strategy, "exhaustive");
      EXPECT_EQ(bm.Stats.Strategy, "block-max");
      EXPECT_TRUE(ex.BoundValid && bm.BoundValid);
      EXPECT_EQ(ex.Stats.RetainedCandidates, ex.Candidates.size());
      EXPECT_EQ(ex.Stats.DictionaryLookups, q.Features.size());
      skipped += bm.Stats.SkippedOrdinalSpan;
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_EQ(queries, 300);
  EXPECT_GT(skipped, 0u);  // the model exercises skipping
}

// A vocabulary word by a skewed draw: low indexes are far more common.
std::string skewedWord(std::mt19937_64& rng, double power) {
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  const size_t w = static_cast<size_t>(std::pow(u, power) * static_cast<double>(kVocabulary.size()));
  return kVocabulary[std::min(w, kVocabulary.size() - 1)];
}

// Documents drawn from a few templates, so that many score exactly alike
// and the top-k threshold falls inside a run of ties broken by the ID.
std::vector<segment::Document> tiedDocs(std::mt19937_64& rng, int n) {
  std::vector<std::pair<std::string, std::string>> templates;
  for (int t = 0; t < 6; t++) {
    std::string body;
    for (int i = 0, len = 1 + static_cast<int>(rng() % 12); i < len; i++) body += skewedWord(rng, 2) + " ";
    templates.emplace_back(skewedWord(rng, 2), body);
  }
  std::vector<segment::Document> docs;
  for (int i = 0; i < n; i++) {
    const auto& [title, body] = templates[rng() % templates.size()];
    docs.push_back(doc((rng() % 50) * 1000 + static_cast<uint64_t>(i), title, body));
  }
  return docs;
}

// How a corpus's IDs follow its ordinals: the tie-break on the ID decides
// which equal-scored blocks can still displace the worst retained result.
enum class idOrder { kRandom, kAscending, kDescending };

// n documents with "alpha" in the title and in the body at inTitle and
// inBody per ten thousand ("omega" otherwise), followed by fewer than
// titleLengths and bodyLengths other words, "alpha" again in a quarter of
// those titles and, with bodyAgain, a third of those bodies; IDs from 1 to
// idRange.
std::vector<segment::Document> alphaDocs(std::mt19937_64& rng, int n, uint32_t inTitle, uint32_t inBody,
                                         int titleLengths, int bodyLengths, bool bodyAgain, uint64_t idRange) {
  std::vector<segment::Document> docs;
  for (int i = 0; i < n; i++) {
    std::string title = rng() % 10000 < inTitle ? "alpha" : "omega";
    for (int w = 0, len = static_cast<int>(rng() % titleLengths); w < len; w++) title += " t" + std::to_string(w);
    if (rng() % 10000 < inTitle / 4) title += " alpha";
    std::string body = rng() % 10000 < inBody ? "alpha" : "omega";
    for (int w = 0, len = static_cast<int>(rng() % bodyLengths); w < len; w++) body += " b" + std::to_string(w);
    if (bodyAgain && rng() % 10000 < inBody / 3) body += " alpha";
    docs.push_back(doc(1 + rng() % idRange, title, body));
  }
  return docs;
}

std::vector<segment::Document> withIDs(std::vector<segment::Document> docs, idOrder order) {
  for (size_t i = 0; i < docs.size(); i++) {
    if (order == idOrder::kAscending) docs[i].ID = {0, 10 + i};
    if (order == idOrder::kDescending) docs[i].ID = {0, 10 + docs.size() - i};
  }
  return docs;
}

// qn run both ways over docs in every ID order, block size and limit, to the
// first failure.
void expectBothWaysInEveryOrder(const std::vector<segment::Document>& docs, const v1::QueryNode& qn,
                                std::initializer_list<uint32_t> blockSizes, std::initializer_list<int64_t> limits) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  for (const idOrder order : {idOrder::kAscending, idOrder::kDescending, idOrder::kRandom}) {
    for (const uint32_t blockSize : blockSizes) {
      Corpus corpus(withIDs(docs, order), blockSize);
      ASSERT_NE(corpus.reader(), nullptr);
      for (const int64_t limit : limits) {
        const std::string what = "order " + std::to_string(static_cast<int>(order)) + " block " +
                                 std::to_string(blockSize) + " limit " + std::to_string(limit);
        std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, limit, what);
        ASSERT_TRUE(run.has_value());
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A disjunction of terms over both fields, or a random tree, of `terms`
// skewed words.
v1::QueryNode manyTermQuery(std::mt19937_64& rng, int terms, bool flat) {
  if (!flat) return randomQuery(rng, terms);
  v1::QueryNode n = Or({});
  for (int i = 0; i < terms; i++) {
    *n.mutable_boolean()->add_clauses() = Term(rng() % 3 ? "body" : "title", skewedWord(rng, 1.5));
  }
  return n;
}

// The skipping of block-max (non-essential terms, block bounds, dropping a
// scored candidate before its doc-value row) on queries of many terms over
// skewed frequencies and long runs of tied scores: still exactly the
// exhaustive list, and a second run over the reader's kept impacts counts
// the same statistics.
TEST(ExecutorModel, BlockMaxSkippingManyTermsAndTies) {
  std::mt19937_64 rng(20261215);
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  const int64_t kLimits[] = {1, 3, 10, 40};
  uint64_t exhaustiveScored = 0, blockMaxScored = 0, skipped = 0;
  // Random documents, then tied ones with random, ascending and
  // descending IDs.
  const idOrder kOrders[] = {idOrder::kRandom, idOrder::kRandom, idOrder::kRandom, idOrder::kAscending,
                             idOrder::kDescending, idOrder::kAscending};
  for (int seg = 0; seg < 6; seg++) {
    const bool tied = seg % 2 == 1 || seg >= 3;
    const int n = 300 + static_cast<int>(rng() % 500);
    Corpus corpus(withIDs(tied ? tiedDocs(rng, n) : randomDocs(rng, n), kOrders[seg]),
                  2 + static_cast<uint32_t>(rng() % 7), 4 + static_cast<uint32_t>(rng() % 30));
    ASSERT_NE(corpus.reader(), nullptr);
    for (int k = 0; k < 40; k++) {
      const bool flat = k % 4 != 3;
      const v1::QueryNode qn = manyTermQuery(rng, 2 + static_cast<int>(rng() % 11), flat);
      const int64_t limit = kLimits[k % 4];
      const std::string what = "segment " + std::to_string(seg) + " query " + std::to_string(k) + ": " +
                               qn.ShortDebugString() + " limit " + std::to_string(limit);
      std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, limit, what);
      ASSERT_TRUE(run.has_value());
      const auto& [q, ex, bm, unseen] = *run;
      auto again = Execute(base::Background(), corpus.reader(), &q.Selection, q.Features, options(limit, true));
      ASSERT_TRUE(again.has_value()) << what << ": " << again.error().Message();
      EXPECT_EQ(again->Stats, bm.Stats) << what;
      EXPECT_EQ(std::bit_cast<uint64_t>(again->HighestUnseenBound), std::bit_cast<uint64_t>(bm.HighestUnseenBound));
      exhaustiveScored += ex.Stats.ScoredCandidates;
      blockMaxScored += bm.Stats.ScoredCandidates;
      skipped += bm.Stats.SkippedOrdinalSpan;
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The model exercises the skipping: block-max scores far fewer.
  EXPECT_GT(skipped, 0u);
  EXPECT_LT(blockMaxScored * 2, exhaustiveScored) << blockMaxScored << " vs " << exhaustiveScored;
}

// Many documents score exactly alike: the worst retained score soon equals
// every block's best. Blocks whose documents all rank after the retained
// ones on the ID are passed over without decoding or scoring (ascending
// IDs), blocks whose documents may win the tie are entered (descending), and
// either way the list is the exhaustive one. One term, and a term beside a
// rarer one in the other field (its exact list best decides), at limits
// that fall inside the run of ties.
TEST(ExecutorModel, BlockMaxPassesOverTiesItCannotWin) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  struct Case {
    idOrder order;
    int64_t limit;
    bool twoFields;
    bool fewScored;  // block-max must score far fewer than the exhaustive executor
  };
  const Case kCases[] = {
      {idOrder::kAscending, 1, false, true},    {idOrder::kAscending, 7, false, true},
      {idOrder::kAscending, 7, true, true},     {idOrder::kDescending, 7, false, false},
      {idOrder::kDescending, 7, true, false},   {idOrder::kRandom, 7, false, false},
      {idOrder::kRandom, 7, true, false},
  };
  for (const Case& c : kCases) {
    std::vector<segment::Document> docs;
    for (int i = 0; i < 400; i++) {
      // Every fifth document is longer (a lower score); one in forty holds
      // beta in its title, scoring higher.
      docs.push_back(doc(1, i % 40 == 17 ? "beta" : "", i % 5 == 0 ? "alpha gamma delta" : "alpha gamma"));
    }
    Corpus corpus(withIDs(std::move(docs), c.order), 4);
    ASSERT_NE(corpus.reader(), nullptr);
    const v1::QueryNode qn = c.twoFields ? Or({Term("body", "alpha"), Term("title", "beta")}) : Term("body", "alpha");
    const std::string what = "order " + std::to_string(static_cast<int>(c.order)) + " limit " +
                             std::to_string(c.limit) + (c.twoFields ? " two fields" : " one field");
    std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, c.limit, what);
    ASSERT_TRUE(run.has_value());
    if (::testing::Test::HasFailure()) return;
    // Ascending IDs let block-max order ties by ordinal without reading IDs.
    ASSERT_FALSE(corpus.reader()->publicIDs(base::Background()).empty()) << what;
    EXPECT_EQ(corpus.reader()->publicIDsAscend(), c.order == idOrder::kAscending) << what;
    if (c.fewScored) {
      // The first blocks fill the heap; the beta documents and a block or
      // two around each are all that is entered after it.
      EXPECT_LT(run->bm.Stats.ScoredCandidates * 4, run->ex.Stats.ScoredCandidates) << what;
      EXPECT_GT(run->bm.Stats.SkippedOrdinalSpan, 300u) << what;
    }
  }
}

// A common word in short titles beside a rare word in long bodies: the
// common word's list bound is the higher, yet once the heap holds documents
// with both, its bound alone cannot reach the worst retained score, so it
// is the non-essential one and the walk goes from rare posting to rare
// posting (few bound checks). At a limit past the rare documents the common
// word's documents are results and must stay essential. Either way the
// list is the exhaustive one.
TEST(ExecutorModel, BlockMaxLeavesTheLongListNonEssential) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::vector<segment::Document> docs;
  const std::string longBody = "zeta one two three four five six seven eight nine ten eleven twelve";
  for (int i = 0; i < 800; i++) {
    const bool zeta = i % 40 == 8 || (i < 10 && i % 2 == 0);  // five at the start fill the heap
    docs.push_back(doc(1, i % 2 == 0 ? "alpha" : "omega", zeta ? longBody : "beta"));
  }
  struct Case {
    idOrder order;
    int64_t limit;
    bool fewChecks;
  };
  const Case kCases[] = {{idOrder::kAscending, 5, true},
                         {idOrder::kDescending, 5, true},
                         {idOrder::kRandom, 5, true},
                         {idOrder::kAscending, 30, false},
                         {idOrder::kDescending, 30, false}};
  for (const Case& c : kCases) {
    Corpus corpus(withIDs(docs, c.order), 4);
    ASSERT_NE(corpus.reader(), nullptr);
    const v1::QueryNode qn = Or({Term("title", "alpha"), Term("body", "zeta")});
    const std::string what = "order " + std::to_string(static_cast<int>(c.order)) + " limit " + std::to_string(c.limit);
    std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, c.limit, what);
    ASSERT_TRUE(run.has_value());
    if (::testing::Test::HasFailure()) return;
    if (c.fewChecks) {
      // The heap is full of zeta documents from ordinal 9 on; after that
      // only the nineteen zeta postings left are looked at, not the 395
      // alpha ones.
      EXPECT_LT(run->bm.Stats.BoundChecks, 80u) << what;
      EXPECT_LT(run->bm.Stats.ScoredCandidates, 40u) << what;
    }
  }
}

// Every score 0 (the body weighs nothing) over documents that hold no
// term at all besides ones that do: a tie at 0 can be won by a document
// with no posting, whose ID no block knows, so nothing is passed over on
// the IDs, and the list stays the exhaustive one.
TEST(ExecutorModel, BlockMaxTiesAtZeroAreNotPassedOver) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::vector<segment::Document> docs;
  for (int i = 0; i < 120; i++) docs.push_back(doc(1, "", i % 3 == 0 ? "alpha" : "gamma"));
  for (const idOrder order : {idOrder::kAscending, idOrder::kDescending}) {
    Corpus corpus(withIDs(docs, order), 2);
    ASSERT_NE(corpus.reader(), nullptr);
    const v1::QueryNode qn = Or({MatchAll(), Term("body", "alpha")});
    auto q = Compile(base::Background(), corpus.schema(), &qn, analyzer.get(), {});
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    ExecutionOptions ex = options(5, false);
    ex.FieldWeights = {{2, 0}};
    ExecutionOptions bm = options(5, true);
    bm.FieldWeights = {{2, 0}};
    auto want = Execute(base::Background(), corpus.reader(), &q->Selection, q->Features, ex);
    auto got = Execute(base::Background(), corpus.reader(), &q->Selection, q->Features, bm);
    ASSERT_TRUE(want.has_value() && got.has_value());
    EXPECT_EQ(got->Stats.Strategy, "block-max");
    expectSameList(got->Candidates, want->Candidates, "order " + std::to_string(static_cast<int>(order)));
  }
}

// Ten copies of the best document lie far apart among thousands of weaker
// ones that share a word with them, as near-copies of a corpus do: before
// its walk block-max scores the best postings of the highest-bound list,
// so that the threshold stands at the copies' score from the first ordinal
// and the weaker documents are passed over although the heap is not full
// yet. A limit inside the copies' run of ties, or past it (where the
// threshold equals the score of thousands of documents and a tie at it
// must still enter), leaves the exhaustive list.
TEST(ExecutorModel, BlockMaxSeedsTheThresholdBeforeItsWalk) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::vector<segment::Document> docs;
  constexpr int kDocs = 11000;
  for (int i = 0; i < kDocs; i++) {
    const uint64_t id = static_cast<uint64_t>(i) * 7919 % 100003 + 1;  // distinct, unordered
    docs.push_back(i % 1100 == 550 ? doc(id, "alpha", "alpha") : doc(id, "alpha gamma", "alpha gamma delta"));
  }
  struct Case {
    idOrder order;
    int64_t limit;
    bool fewScored;  // the limit lies within the copies
  };
  const Case kCases[] = {{idOrder::kRandom, 10, true},      {idOrder::kRandom, 7, true},
                         {idOrder::kAscending, 7, true},    {idOrder::kDescending, 7, true},
                         {idOrder::kRandom, 13, false},     {idOrder::kAscending, 13, false},
                         {idOrder::kDescending, 13, false}};
  for (const Case& c : kCases) {
    Corpus corpus(withIDs(docs, c.order), 64);
    ASSERT_NE(corpus.reader(), nullptr);
    const v1::QueryNode qn = Or({Term("title", "alpha"), Term("body", "alpha")});
    const std::string what = "order " + std::to_string(static_cast<int>(c.order)) + " limit " + std::to_string(c.limit);
    // The exhaustive run leaves both lists in the reader's cache, from
    // which the seeds are scored.
    std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, c.limit, what);
    ASSERT_TRUE(run.has_value());
    if (::testing::Test::HasFailure()) return;
    if (c.fewScored) {
      // Without the seeds the first documents fill the heap and each copy
      // raises the threshold only when the walk reaches it.
      EXPECT_LE(run->bm.Stats.ScoredCandidates, 10u) << what;
    }
  }
}

// A title word beside a body word in long bodies, which scores less (and
// a rare third word): neither of the two reaches the threshold alone, so
// the body word is non-essential and the walk goes along the title word's
// postings, looking the body word up where it may stand. A posting
// without it is passed over on a sum of its own, which must not stand for
// a posting of the same title value that has it: the best documents hold
// both (the later ones a shorter body), and most of the title word's are
// tied with the worst retained one. Either way the list is the exhaustive
// one.
TEST(ExecutorModel, BlockMaxLooksTheNonEssentialTermsUpAlongTheEssentialOnes) {
  std::vector<segment::Document> docs;
  for (int i = 0; i < 2000; i++) {
    std::string title = i >= 1997 ? "zeta" : i % 5 == 1 ? "alpha" : "x";
    std::string body = "x y";
    if (i % 20 == 1) body = i < 1000 ? "beta x y z w v u t" : "beta x y z w v";
    if (i >= 1400 && i % 5 == 3) body = "beta x y z w v";
    docs.push_back(doc(1, title, body));
  }
  expectBothWaysInEveryOrder(docs, Or({Term("title", "alpha"), Term("body", "beta"), Term("title", "zeta")}), {16},
                             {5, 8, 20});
}

// Two title words take turns along the ordinals (alpha, gamma, alpha, gamma,
// ...) beside a weaker body word, beta, that only some gamma documents hold
// (a run of long-bodied documents with beta alone keeps it common, so its
// bound stays the lowest). Both title words stay essential and beta is
// looked up along them: an alpha document's look-up leaves beta's cursor on
// the next beta document, so the gamma documents before it are known to lack
// beta and pass over on a sum without it. That must not pass over the gamma
// document the cursor stands on, which holds beta (and, later on, a shorter
// body that wins), though its gamma value is the one just passed over
// without beta. Either way the list is the exhaustive one.
TEST(ExecutorModel, BlockMaxKeepsATermLookedUpAlongOneEssentialTermForTheOther) {
  std::vector<segment::Document> docs;
  for (int i = 0; i < 2000; i++) {
    const uint64_t id = static_cast<uint64_t>(i) * 7919 % 100003 + 1;  // distinct, unordered
    if (i >= 500 && i < 1500) {
      docs.push_back(doc(id, "x", "beta x y z w v u t"));
      continue;
    }
    std::string body = "x y";
    if (i % 40 == 3) body = i < 1000 ? "beta x y z" : "beta x";
    docs.push_back(doc(id, i % 2 == 1 ? "gamma" : "alpha", body));
  }
  expectBothWaysInEveryOrder(docs, Or({Term("title", "alpha"), Term("title", "gamma"), Term("body", "beta")}),
                             {16, 128}, {5, 8, 20});
}

// A title word, alpha, beside two body words that mostly cannot lift its
// documents alone: alpha, of the higher bound, in three of four title
// documents, and beta, nearly as strong, in few of them (it is common
// elsewhere). Walked along the title word (and a rare one), the look-ups
// soon find beta missing far more often than the body alpha and look it up
// first. A document passed over on beta's miss keeps the body alpha's list
// bound in its sum, and one that holds beta is still looked up for alpha:
// the best documents hold all three (later ones a shorter body), many
// tied. Either way the list is the exhaustive one.
TEST(ExecutorModel, BlockMaxLooksTheMostOftenMissingTermUpFirst) {
  std::vector<segment::Document> docs;
  for (int i = 0; i < 4000; i++) {
    const uint64_t id = static_cast<uint64_t>(i) * 7919 % 100003 + 1;  // distinct, unordered
    const std::string title = i >= 3997 ? "zeta" : i % 4 == 1 ? "alpha" : "x";
    std::string body = "x y z w";
    if (i % 4 == 1 && i % 16 != 13) body = "alpha x y z w";
    if (i % 4 == 3) body = "beta x y z w";
    if (i % 40 == 1) body = i < 2000 ? "alpha beta x y z" : "alpha beta x";
    docs.push_back(doc(id, title, body));
  }
  expectBothWaysInEveryOrder(
      docs, Or({Term("title", "alpha"), Term("body", "alpha"), Term("body", "beta"), Term("title", "zeta")}),
      {16, 128}, {5, 8, 20, 60});
}

// A word in the bodies of half the documents, some of them one word long,
// and in the titles of forty: a title is rare, so its contribution is
// small beside a one-word body's, and the body list has the highest bound.
// The best documents hold the word in both fields, and come last. Seeded
// from the body's best postings alone, the floor is the one-word bodies'
// score, the body list stays essential and the walk scores every one-word
// body (about 150) before it meets the titles; seeded from
// the title's best postings too, the floor lies above the body's bound,
// and only the title postings are walked.
TEST(ExecutorModel, BlockMaxSeedsFromTheShorterListToo) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::mt19937_64 rng(1612);
  std::vector<segment::Document> docs;
  for (int i = 0; i < 5000; i++) {
    const uint64_t id = 1 + rng() % 1000000;
    const uint64_t kind = rng() % 100;
    if (kind < 3) {
      docs.push_back(doc(id, "", "alpha"));
    } else if (kind < 50) {
      std::string body = "alpha";
      for (int w = 0, n = 5 + static_cast<int>(rng() % 10); w < n; w++) body += " w" + std::to_string(w);
      docs.push_back(doc(id, "", body));
    } else {
      docs.push_back(doc(id, "", "beta gamma delta"));
    }
  }
  // The title documents come last: walked in ordinal order, every one-word
  // body comes first.
  for (int i = 0; i < 40; i++) {
    std::string title = "alpha";
    for (int w = 0, n = static_cast<int>(rng() % 4); w < n; w++) title += " t" + std::to_string(w);
    docs.push_back(doc(1 + rng() % 1000000, title, "alpha w1"));
  }
  for (const idOrder order : {idOrder::kRandom, idOrder::kAscending, idOrder::kDescending}) {
    Corpus corpus(withIDs(docs, order), 64);
    ASSERT_NE(corpus.reader(), nullptr);
    const v1::QueryNode qn = Or({Term("title", "alpha"), Term("body", "alpha")});
    for (const int64_t limit : {5, 10, 20}) {
      const std::string what = "order " + std::to_string(static_cast<int>(order)) + " limit " + std::to_string(limit);
      std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, limit, what);
      ASSERT_TRUE(run.has_value());
      EXPECT_LE(run->bm.Stats.ScoredCandidates, static_cast<uint64_t>(limit + 25)) << what;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A common word in the bodies of many documents and in the titles of
// few: after a first fill of middling titles, title documents that score
// higher the later they come (shorter titles), each twice, between weaker
// ones (longer titles). Walked in ordinal order, every one of the better
// documents would displace a retained candidate. With the title term the
// one essential term, the body list the far longer one and the lists
// cached, block-max takes the title postings by descending contribution
// instead: after the first fill only the best title lengths are scored.
// The list is the exhaustive one, with the cut inside a pair of ties.
TEST(ExecutorModel, BlockMaxTakesTheEssentialTermByValue) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  auto withFiller = [](int words) {
    std::string s = "alpha";
    for (int i = 0; i < words; i++) s += " w" + std::to_string(i);
    return s;
  };
  std::vector<segment::Document> docs;
  // Every title document's body is alike, so that the body list's best
  // value is theirs: a title shorter than the first fill's bounds a
  // document above the worst retained score, a longer one below it.
  for (int i = 0; i < 13; i++) docs.push_back(doc(1, withFiller(9), withFiller(30)));
  for (int i = 0; i < 50; i++) {
    docs.push_back(doc(1, withFiller(19), withFiller(30)));
    const segment::Document better = doc(1, withFiller(9 - i / 5), withFiller(30));
    docs.push_back(better);
    docs.push_back(better);
  }
  for (int i = 0; i < 1000; i++) docs.push_back(doc(1, "", withFiller(40)));
  struct Case {
    idOrder order;
    int64_t limit;
  };
  const Case kCases[] = {{idOrder::kRandom, 5},
                         {idOrder::kAscending, 5},
                         {idOrder::kDescending, 5},
                         {idOrder::kRandom, 1},
                         {idOrder::kAscending, 12}};
  for (const Case& c : kCases) {
    Corpus corpus(withIDs(docs, c.order), 16);
    ASSERT_NE(corpus.reader(), nullptr);
    const v1::QueryNode qn = Or({Term("title", "alpha"), Term("body", "alpha")});
    const std::string what = "order " + std::to_string(static_cast<int>(c.order)) + " limit " + std::to_string(c.limit);
    std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, c.limit, what);
    ASSERT_TRUE(run.has_value());
    if (::testing::Test::HasFailure()) return;
    // The first fill, then the ten postings of the best title length or
    // two: in ordinal order about ninety would be.
    EXPECT_LE(run->bm.Stats.ScoredCandidates, static_cast<uint64_t>(c.limit + 20)) << what;
  }
}

// A title word in documents of every title length from 1 to 40 words, once
// or twice, in random order after a first fill of middling titles, and in
// the bodies of five times as many documents, or of as many again (long
// ones, so that the body list is non-essential once the heap is full).
// Walked by contribution, the title postings are read only for the pairs
// of frequency and length that can still reach the worst retained score:
// far fewer bound checks than title postings, whatever the limit and
// however the IDs run. The list is the exhaustive one, and a second
// execution, on the grouping the reader kept, gives it again.
TEST(ExecutorModel, BlockMaxReadsOnlyThePairsThatCanReachTheThreshold) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::mt19937_64 rng(20261216);
  constexpr int kTitles = 600;
  for (const int bodiesPerTitle : {6, 2}) {
    std::vector<segment::Document> docs;
    // A first fill of middling titles: once the heap is full the body list
    // is non-essential and the rest is walked by contribution.
    for (int i = 0; i < 30; i++) {
      docs.push_back(doc(1 + rng() % 100000, "alpha" + numbered("w", 8), "alpha" + numbered("w", 30)));
    }
    for (int i = 0; i < bodiesPerTitle * kTitles; i++) {
      const uint64_t id = 1 + rng() % 100000;
      if (rng() % bodiesPerTitle != 0) {
        docs.push_back(doc(id, "", "alpha" + numbered("w", 30 + static_cast<int>(rng() % 20))));
        continue;
      }
      const std::string title =
          (rng() % 4 == 0 ? "alpha alpha" : "alpha") + numbered("w", static_cast<int>(rng() % 40));
      docs.push_back(doc(id, title, "alpha" + numbered("w", 30)));
    }
    for (const idOrder order : {idOrder::kRandom, idOrder::kAscending, idOrder::kDescending}) {
      Corpus corpus(withIDs(docs, order), 16);
      ASSERT_NE(corpus.reader(), nullptr);
      const v1::QueryNode qn = Or({Term("title", "alpha"), Term("body", "alpha")});
      for (const int64_t limit : {1, 4, 10, 25}) {
        const std::string what = "bodies per title " + std::to_string(bodiesPerTitle) + " order " +
                                 std::to_string(static_cast<int>(order)) + " limit " + std::to_string(limit);
        std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, limit, what);
        ASSERT_TRUE(run.has_value());
        // Reading every title posting would take about 600 checks.
        EXPECT_LT(run->bm.Stats.BoundChecks, 200u) << what;
        expectAgainOnWhatWasKept(corpus, *run, limit, what);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A word in one title of two words shared by 1,500 documents and in
// every body, of 5 to 40 words, of those and of 6,000 others: the best
// documents are the title documents with the shortest bodies. By the
// title's pairs alone the walk would look every one of the 1,500 title
// postings up in the body list; taking the bodies' best pairs too, it
// looks up the few hundred shortest bodies in the title list and passes
// the title's one pair over. The list is the exhaustive one whatever the
// IDs and the limit, and a second execution on what the reader kept
// gives it again.
TEST(ExecutorModel, BlockMaxTakesBothListsByValue) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::mt19937_64 rng(1712);
  auto body = [&rng] {
    std::string s = "alpha";
    for (int w = 0, n = 4 + static_cast<int>(rng() % 37); w < n; w++) s += " w" + std::to_string(w);
    return s;
  };
  std::vector<segment::Document> docs;
  for (int i = 0; i < 7500; i++) {
    docs.push_back(doc(1 + rng() % 1000000, rng() % 5 == 0 ? "alpha x" : "omega", body()));
  }
  for (const idOrder order : {idOrder::kRandom, idOrder::kAscending, idOrder::kDescending}) {
    Corpus corpus(withIDs(docs, order), 64);
    ASSERT_NE(corpus.reader(), nullptr);
    const v1::QueryNode qn = Or({Term("title", "alpha"), Term("body", "alpha")});
    for (const int64_t limit : {1, 10, 40}) {
      const std::string what = "order " + std::to_string(static_cast<int>(order)) + " limit " + std::to_string(limit);
      std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, limit, what);
      ASSERT_TRUE(run.has_value());
      EXPECT_LT(run->bm.Stats.BoundChecks, 1000u) << what;
      expectAgainOnWhatWasKept(corpus, *run, limit, what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The walk by value over two lists (a word in both fields, either order;
// two words of one field or of each; one list asked twice), over many
// shapes: the words in few or most titles and bodies (a document in both
// lists, in one only), lengths drawn from few values (long runs of tied
// pairs, ties at the threshold broken by the ID), blocks of one posting to
// one block for the whole list, limits from 1 to past the postings, every
// ID order; a second execution on what the reader kept (the index by
// ordinal among it), then the same query with other limits on the thread's
// scratch. Always the exhaustive list, with a bound no lower.
TEST(ExecutorModel, BlockMaxBothListsByValueOverManyShapes) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::mt19937_64 rng(1612);
  const v1::QueryNode kQueries[] = {
      Or({Term("title", "alpha"), Term("body", "alpha")}), Or({Term("body", "alpha"), Term("title", "alpha")}),
      Or({Term("title", "alpha"), Term("body", "t1")}),    Or({Term("body", "alpha"), Term("body", "b1")}),
      Or({Term("body", "alpha"), Term("body", "alpha")}),  Or({Term("title", "t0"), Term("body", "b2")})};
  for (int seg = 0; seg < 40; seg++) {
    const v1::QueryNode& qn = kQueries[seg % 6];
    const int n = 200 + static_cast<int>(rng() % 4000);
    // Per ten thousand: from a few postings in a list (too sparse for an
    // index by ordinal) to nearly every document.
    const uint32_t kIn[] = {5, 30, 100, 1000, 5000, 9000, 10000};
    const uint32_t inTitle = kIn[rng() % 7];
    const uint32_t inBody = kIn[rng() % 7];
    const int titleLengths = 1 + static_cast<int>(rng() % 6);
    const int bodyLengths = 1 + static_cast<int>(rng() % (seg % 3 == 0 ? 3 : 40));
    const std::vector<segment::Document> docs =
        alphaDocs(rng, n, inTitle, inBody, titleLengths, bodyLengths, false, seg % 2 == 0 ? 20 : 1000000);
    const idOrder order = seg % 3 == 0 ? idOrder::kRandom : seg % 3 == 1 ? idOrder::kAscending : idOrder::kDescending;
    const uint32_t kBlocks[] = {1, 2, 5, 64, 128, 4096};
    const uint32_t blockSize = kBlocks[rng() % 6];
    Corpus corpus(withIDs(docs, order), blockSize);
    ASSERT_NE(corpus.reader(), nullptr);
    for (const int64_t limit : {int64_t{1}, int64_t{2}, int64_t{7}, int64_t{40}, int64_t{150}, int64_t{n + 5}}) {
      const std::string what = qn.ShortDebugString() + " segment " + std::to_string(seg) + " n " + std::to_string(n) +
                               " title " + std::to_string(inTitle) + " body " + std::to_string(inBody) + " block " +
                               std::to_string(blockSize) + " order " + std::to_string(static_cast<int>(order)) +
                               " limit " + std::to_string(limit);
      std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, limit, what);
      ASSERT_TRUE(run.has_value());
      expectAgainOnWhatWasKept(corpus, *run, limit, what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A walk over two short lists (a word in both fields) whose groupings the
// reader does not keep passes over the lists' pairs and groups neither
// (unless the pass gives up for the walk, which groups them); once both
// are grouped, the walk takes its usual way over them. In a fresh reader per shape (the words in few or most titles and
// bodies, lengths from few values or many, frequencies above one, ties
// broken by the ID, every ID order, limits from 1 to past the postings):
// the pass, again with the same statistics, and the walk by value over the
// groupings all give the exhaustive list, with a bound no lower.
TEST(ExecutorModel, BlockMaxTwoShortListsPassedWhenNotGrouped) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::mt19937_64 rng(2718);
  const base::Context ctx = base::Background();
  const int64_t kLimits[] = {1, 3, 10, 40, 5000};
  int passes = 0;
  int givenUp = 0;
  for (int seg = 0; seg < 30; seg++) {
    const bool titleFirst = seg % 2 == 0;
    const v1::QueryNode qn = titleFirst ? Or({Term("title", "alpha"), Term("body", "alpha")})
                                        : Or({Term("body", "alpha"), Term("title", "alpha")});
    const uint32_t kBlocks[] = {8, 64, 128};
    const uint32_t blockSize = kBlocks[seg % 3];
    // Fewer blocks than a list grouped on the reader's thread has.
    const int n = blockSize == 8 ? 100 + static_cast<int>(rng() % 300) : 300 + static_cast<int>(rng() % 3000);
    const uint32_t kIn[] = {30, 1000, 5000, 10000};
    const uint32_t inTitle = kIn[rng() % 4];
    const uint32_t inBody = kIn[rng() % 4];
    const int titleLengths = 1 + static_cast<int>(rng() % 6);
    const int bodyLengths = 1 + static_cast<int>(rng() % (seg % 3 == 0 ? 3 : 40));
    const std::vector<segment::Document> docs =
        alphaDocs(rng, n, inTitle, inBody, titleLengths, bodyLengths, true, seg % 4 == 0 ? 20 : 1000000);
    const idOrder order = seg % 3 == 0 ? idOrder::kRandom : seg % 3 == 1 ? idOrder::kAscending : idOrder::kDescending;
    Corpus corpus(withIDs(docs, order), blockSize);
    ASSERT_NE(corpus.reader(), nullptr);
    const segment::Reader& reader = *corpus.reader();
    const int64_t limit = kLimits[seg % 5];
    const std::string what = qn.ShortDebugString() + " segment " + std::to_string(seg) + " n " + std::to_string(n) +
                             " title " + std::to_string(inTitle) + " body " + std::to_string(inBody) + " block " +
                             std::to_string(blockSize) + " limit " + std::to_string(limit);
    // Each list's kept impacts: title at field offset 0, body at 1.
    struct list {
      uint64_t termID = 0;
      size_t offset = 0;
      std::shared_ptr<const segment::PostingImpacts> impacts;
    };
    auto lists = [&] {
      std::vector<list> out;
      for (const auto& [fieldID, offset] : {std::pair<uint32_t, size_t>{1, 0}, {2, 1}}) {
        auto md = reader.LookupTerm(ctx, fieldID, "alpha");
        EXPECT_TRUE(md.has_value()) << what;
        if (!md || !md->has_value()) continue;
        auto impacts = reader.TermImpacts(ctx, (*md)->TermID, offset);
        EXPECT_TRUE(impacts.has_value()) << what;
        if (impacts) out.push_back({(*md)->TermID, offset, *impacts});
      }
      return out;
    };
    std::optional<bothWays> run = runBothWays(corpus, analyzer.get(), qn, limit, what + " pass");
    ASSERT_TRUE(run.has_value());
    auto again = Execute(ctx, corpus.reader(), &run->q.Selection, run->q.Features, options(limit, true));
    ASSERT_TRUE(again.has_value()) << what << ": " << again.error().Message();
    EXPECT_EQ(again->Stats, run->bm.Stats) << what;
    const std::vector<list> both = lists();
    if (both.size() == 2) {
      // Passed over (neither list grouped), or given up for the walk,
      // which grouped what it walked by value.
      const bool passed = reader.keptPostingsByPair(ctx, both[0].termID, both[0].offset, *both[0].impacts) == nullptr &&
                          reader.keptPostingsByPair(ctx, both[1].termID, both[1].offset, *both[1].impacts) == nullptr;
      (passed ? passes : givenUp)++;
      for (const list& l : both) {
        EXPECT_NE(reader.TermPostingsByPair(ctx, l.termID, l.offset, *l.impacts), nullptr) << what;
        EXPECT_NE(reader.keptPostingsByPair(ctx, l.termID, l.offset, *l.impacts), nullptr) << what;
      }
    }
    expectAgainOnWhatWasKept(corpus, *run, limit, what + " grouped");
    if (::testing::Test::HasFailure()) return;
  }
  // Both ways were taken: the pass over most shapes, the walk where many of
  // the shorter list's postings tie at its best values.
  EXPECT_GT(passes, 0);
  EXPECT_GT(givenUp, 0);
}

// A common title word beside a rare one, both essential, and two body
// words too weak to lift a document alone (a common one and a filler in
// most bodies). The rare word's documents have titles of middling length,
// so that the best of them seed a threshold that the common word's short
// titles still reach with the body words and its long ones do not: the
// walk goes along both title words (or by value along the common one once
// the rare one is non-essential), looking the body words up. Over a table
// of shapes (the rare word also in common-word titles, title lengths from
// few values or many, ties on the ID, blocks of one posting to one block
// for the whole list, limits from 1 to past the postings, every ID order,
// both feature orders) and a second execution on the lists, groupings and
// indexes by ordinal the reader kept: always the exhaustive list, with a
// bound no lower.
TEST(ExecutorModel, BlockMaxRareEssentialWordBesideACommonOneOverManyShapes) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  struct Case {
    int rare;            // documents of the rare word
    bool rareWithAlpha;  // the rare word's titles hold the common one too
    int titleLengths;    // title lengths of the common word's documents
    uint32_t blockSize;
    idOrder order;
    uint64_t ids;  // IDs drawn below this: few make ties on the ID
  };
  const Case kCases[] = {
      {24, false, 30, 16, idOrder::kRandom, 1000000},  {24, false, 30, 128, idOrder::kAscending, 1000000},
      {24, true, 30, 4096, idOrder::kDescending, 50},  {8, false, 3, 1, idOrder::kRandom, 50},
      {30, false, 12, 16, idOrder::kAscending, 1000000}, {12, true, 30, 128, idOrder::kRandom, 1000000},
  };
  const v1::QueryNode kQueries[] = {
      Or({Term("title", "alpha"), Term("title", "zeta"), Term("body", "alpha"), Term("body", "beta")}),
      Or({Term("body", "beta"), Term("title", "zeta"), Term("body", "alpha"), Term("title", "alpha")})};
  std::mt19937_64 rng(1714);
  for (size_t k = 0; k < std::size(kCases); k++) {
    const Case& c = kCases[k];
    constexpr int kDocs = 3000;
    std::vector<segment::Document> docs;
    for (int i = 0; i < kDocs; i++) {
      std::string title = "omega";
      if (i % (kDocs / c.rare) == 7) {
        title = (c.rareWithAlpha ? "alpha zeta" : "zeta") + numbered("r", 6 + static_cast<int>(rng() % 8));
      } else if (rng() % 6 == 0) {
        title = "alpha" + numbered("t", static_cast<int>(rng() % c.titleLengths));
      }
      std::string body = (rng() % 2 ? "alpha" : "omega") + std::string(rng() % 4 ? " beta" : "");
      body += numbered("b", 8 + static_cast<int>(rng() % 4));
      docs.push_back(doc(1 + rng() % c.ids, title, body));
    }
    Corpus corpus(withIDs(docs, c.order), c.blockSize);
    ASSERT_NE(corpus.reader(), nullptr);
    expectEachQueryAndLimit(corpus, analyzer.get(), kQueries, {1, 3, 10, 64, kDocs + 5}, "case " + std::to_string(k));
    if (::testing::Test::HasFailure()) return;
  }
}

// Sets the budgets of the readers opened while it lives.
class readerBudgetsFor {
 public:
  explicit readerBudgetsFor(const segment::ReaderBudgets& b) { segment::SetReaderBudgets(b); }
  ~readerBudgetsFor() { segment::SetReaderBudgets({}); }
  readerBudgetsFor(const readerBudgetsFor&) = delete;
  readerBudgetsFor& operator=(const readerBudgetsFor&) = delete;
};

// How many of the vocabulary's terms the reader serves whole impacts,
// partial impacts with every pair of the list, and partial impacts from
// the blocks' headers.
std::array<int, 3> impactKinds(const Corpus& corpus, const std::string& what) {
  std::array<int, 3> kinds{};
  for (const uint32_t field : {1u, 2u}) {
    for (const std::string& word : kVocabulary) {
      auto looked = corpus.reader()->lookupTermMemo(base::Background(), field, word);
      EXPECT_TRUE(looked.has_value()) << what;
      if (!looked.has_value() || !looked->metadata) continue;
      auto impacts =
          corpus.reader()->TermImpacts(base::Background(), looked->metadata->TermID, field - 1, looked->memo);
      EXPECT_TRUE(impacts.has_value()) << what << ": " << impacts.error().Message();
      if (!impacts.has_value()) continue;
      const segment::PostingImpacts& im = **impacts;
      EXPECT_EQ(im.count(), looked->metadata->DocumentFrequency) << what << " " << word;
      EXPECT_EQ(im.Postings.size(), im.Partial ? 0 : im.count()) << what << " " << word;
      kinds[!im.Partial ? 0 : !im.TermPairs.empty() ? 1 : 2]++;
    }
  }
  return kinds;
}

// What two sweeps over the vocabulary found on a fresh reader (both
// fields in order, then back, so that the second meets first what the
// first evicted last), each term asked until the reader hands out the same
// whole impacts twice in a row (the kept ones), or as often as a term that
// fills the budget is served partial before it is worked out whole again,
// and twice more.
struct sweptTerms {
  int notKept = 0;       // never handed out the same impacts twice
  int keptWhole = 0;     // kept, whole
  int evicted = 0;       // kept in the first sweep, something else at the second's first ask
  int partialAgain = 0;  // of those, served partial with every pair of the list at that ask
};

// The sweeps. A term evicted and asked again is kept again: whole, unless
// its whole impacts exceed the budget (then kept partial when those fit
// their quarter of it, else worked out anew).
sweptTerms sweepTwice(const Corpus& corpus, const segment::ReaderBudgets& budgets, const std::string& what) {
  sweptTerms out;
  const segment::Reader& reader = *corpus.reader();
  // The reader's own thread admits the longest lists at open and groups
  // long ones a query worked out: each evicts others to make room, so the
  // sweeps wait for it, or what they find kept depends on its timing.
  EXPECT_TRUE(reader.waitForWarmedLists(base::Background())) << what;
  std::map<std::pair<uint32_t, std::string>, std::shared_ptr<const segment::PostingImpacts>> kept;
  std::vector<std::pair<uint32_t, std::string>> terms;
  for (const uint32_t field : {1u, 2u}) {
    for (const std::string& word : kVocabulary) terms.emplace_back(field, word);
  }
  for (int sweep = 0; sweep < 2; sweep++) {
    if (sweep == 1) std::reverse(terms.begin(), terms.end());
    for (const auto& [field, word] : terms) {
      auto looked = reader.lookupTermMemo(base::Background(), field, word);
      EXPECT_TRUE(looked.has_value()) << what;
      if (!looked.has_value() || !looked->metadata) continue;
      const std::string term = what + " sweep " + std::to_string(sweep) + " " + word + " in field " +
                               std::to_string(field);
      const int64_t least = segment::leastImpactBytes(looked->metadata->DocumentFrequency, looked->metadata->BlockCount);
      std::shared_ptr<const segment::PostingImpacts> last;
      bool same = false;
      for (uint32_t ask = 0; ask < segment::postingImpactsCache::kBudgetShares + 3 && !(same && !last->Partial);
           ask++) {
        auto im = reader.TermImpacts(base::Background(), looked->metadata->TermID, field - 1, looked->memo);
        EXPECT_TRUE(im.has_value()) << term << ": " << im.error().Message();
        if (!im.has_value()) return out;
        reader.waitForGrouping(base::Background());
        EXPECT_EQ((*im)->count(), looked->metadata->DocumentFrequency) << term;
        if (ask == 0 && sweep == 1) {
          const auto& before = kept[{field, word}];
          if (before != nullptr && before != *im) {
            out.evicted++;
            if ((*im)->Partial && !(*im)->TermPairs.empty()) out.partialAgain++;
          }
        }
        same = last != nullptr && *im == last;
        last = std::move(*im);
      }
      if (!same) {
        out.notKept++;
        // Only impacts larger than the budget are worked out anew.
        EXPECT_GT(last->Partial ? least : last->bytes(), budgets.ImpactsBytes) << term;
        continue;
      }
      if (!last->Partial) {
        out.keptWhole++;
      } else {
        EXPECT_GT(least, budgets.ImpactsBytes) << term << ": kept partial though its whole impacts fit";
      }
      // Held, so that a later entry cannot take its address.
      if (sweep == 0) kept[{field, word}] = last;
    }
  }
  return out;
}

// A reader whose budgets keep a few terms' impacts, lists and doc-value
// blocks, or none: many terms queried in one order, reversed and shuffled,
// at several limits, always give the exhaustive list bit for bit (with a
// bound no lower), whether a term's impacts were kept whole or are read
// block by block as the walk reaches its blocks (worked out from the
// blocks' headers, or left over from whole ones that were evicted). Kept
// impacts are evicted to make room for others, and a term evicted and
// asked again is kept again.
TEST(ExecutorModel, BlockMaxOverSmallReaderBudgets) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  struct Case {
    std::string name;
    segment::ReaderBudgets budgets;
    uint32_t blockSize;
    // Some term's impacts are served whole, partial with every pair of the
    // list, partial from the blocks' headers (after the queries).
    bool whole, pairs, headers;
    // The queries evicted kept impacts; the sweeps met an evicted term
    // served partial with every pair of its list.
    bool evicts, partialAgain;
  };
  const int64_t kLists = segment::ReaderBudgets{}.PostingsBytes;
  const Case kCases[] = {
      {"nothing kept", {0, 0, 0}, 8, true, false, true, false, false},
      // Short lists: worked out whole for each query.
      {"nothing kept, long blocks", {0, 0, 0}, 64, true, false, false, false, false},
      {"a few kept", {8 << 10, 6 << 10, 4 << 10}, 8, true, false, true, true, false},
      {"lists kept, impacts not", {kLists, 0, 0}, 4, true, false, true, false, false},
      // Long lists worked out whole and evicted since are served partial
      // from the blocks' headers until asked often enough.
      {"impacts evicted", {kLists, 24 << 10, 0}, 8, true, false, true, true, true},
      {"everything kept", segment::ReaderBudgets{}, 8, true, false, false, false, false},
      // No tables of public IDs and field lengths: rows read instead.
      {"nothing kept, no tables", {0, 0, 0, 0}, 8, true, false, true, false, false},
      {"everything kept but tables", {kLists, segment::ReaderBudgets{}.ImpactsBytes, kLists, 0}, 8, true, false,
       false, false, false},
  };
  std::mt19937_64 rng(20261217);
  std::vector<segment::Document> docs = randomDocs(rng, 1500);
  std::vector<v1::QueryNode> queries;
  for (int k = 0; k < 40; k++) queries.push_back(manyTermQuery(rng, 1 + static_cast<int>(rng() % 4), k % 4 != 0));
  for (const Case& c : kCases) {
    readerBudgetsFor budgets(c.budgets);
    Corpus corpus(docs, c.blockSize);
    ASSERT_NE(corpus.reader(), nullptr);
    std::vector<size_t> order(queries.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    for (int pass = 0; pass < 3; pass++) {
      if (pass == 1) std::reverse(order.begin(), order.end());
      if (pass == 2) std::shuffle(order.begin(), order.end(), rng);
      for (size_t k = 0; k < order.size(); k++) {
        const int64_t limit = std::array<int64_t, 3>{1, 10, 100}[k % 3];
        const std::string what = c.name + " pass " + std::to_string(pass) + " query " + std::to_string(order[k]) +
                                 ": " + queries[order[k]].ShortDebugString() + " limit " + std::to_string(limit);
        ASSERT_TRUE(runBothWays(corpus, analyzer.get(), queries[order[k]], limit, what).has_value());
        if (::testing::Test::HasFailure()) return;
      }
    }
    // What the reader serves for each term: whole impacts while its budget
    // keeps them, else partial, with every pair of the list when it had room
    // for what was left of the whole ones, else from the blocks' headers.
    EXPECT_EQ(corpus.reader()->impactsKept().evictions() > 0, c.evicts) << c.name;
    const std::array<int, 3> kinds = impactKinds(corpus, c.name);
    EXPECT_EQ(kinds[0] > 0, c.whole) << c.name;
    EXPECT_EQ(kinds[1] > 0, c.pairs) << c.name;
    EXPECT_EQ(kinds[2] > 0, c.headers) << c.name;
    EXPECT_LE(corpus.reader()->impactsKept().usedBytes(), c.budgets.ImpactsBytes) << c.name;
    // On a reader of its own, every term asked again and again: kept
    // again, whatever was evicted; then the queries on whatever is kept.
    Corpus swept(docs, c.blockSize);
    ASSERT_NE(swept.reader(), nullptr);
    const sweptTerms s = sweepTwice(swept, c.budgets, c.name);
    EXPECT_EQ(s.keptWhole > 0, c.budgets.ImpactsBytes > 0) << c.name;
    EXPECT_EQ(s.evicted > 0, c.evicts) << c.name;
    EXPECT_EQ(s.partialAgain > 0, c.partialAgain) << c.name;
    EXPECT_LE(swept.reader()->impactsKept().usedBytes(), c.budgets.ImpactsBytes) << c.name;
    for (size_t k = 0; k < queries.size(); k++) {
      const std::string what = c.name + " after the sweeps, query " + std::to_string(k);
      ASSERT_TRUE(runBothWays(swept, analyzer.get(), queries[k], 10, what).has_value());
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Queries while the reader's tables are still being built: a term whose
// impacts must be worked out waits for them (rather than reading a row per
// posting), and every answer is the exhaustive list once they are there.
TEST(ExecutorModel, BlockMaxWaitsForTheTablesBeingBuilt) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::mt19937_64 rng(20261219);
  std::vector<segment::Document> docs = randomDocs(rng, 1500);
  std::vector<v1::QueryNode> queries;
  for (int k = 0; k < 30; k++) queries.push_back(manyTermQuery(rng, 1 + static_cast<int>(rng() % 4), k % 4 != 0));
  struct heldBuilds {
    heldBuilds() { segment::Reader::holdTableBuilds(true); }
    ~heldBuilds() { segment::Reader::holdTableBuilds(false); }
  };
  std::optional<heldBuilds> held(std::in_place);
  Corpus corpus(docs, 8, 16, false);
  ASSERT_NE(corpus.reader(), nullptr);
  EXPECT_TRUE(corpus.reader()->tablesPending());
  std::optional<bothWays> first;
  std::thread query([&] { first = runBothWays(corpus, analyzer.get(), queries[0], 10, "query 0, waiting"); });
  const bool waited = qvtest::Eventually([&] { return corpus.reader()->tableWaits() > 0; });
  held.reset();
  query.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(first.has_value());
  EXPECT_FALSE(corpus.reader()->tablesPending());
  for (size_t k = 1; k < queries.size(); k++) {
    const int64_t limit = std::array<int64_t, 3>{1, 10, 100}[k % 3];
    const std::string what =
        "query " + std::to_string(k) + ": " + queries[k].ShortDebugString() + " limit " + std::to_string(limit);
    ASSERT_TRUE(runBothWays(corpus, analyzer.get(), queries[k], limit, what).has_value());
    if (::testing::Test::HasFailure()) return;
  }
}

// Threads querying one reader whose budgets keep a few terms at once and in
// different orders: the kept lists and impacts are made and shared, and
// kept impacts evicted, while other walks read them, and every answer is
// still the exhaustive list.
TEST(ExecutorModel, BlockMaxOverSmallReaderBudgetsFromManyThreadsAtOnce) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  const int64_t kLists = segment::ReaderBudgets{}.PostingsBytes;
  const struct {
    std::string name;
    segment::ReaderBudgets budgets;
  } kCases[] = {
      {"a few kept", {8 << 10, 6 << 10, 4 << 10}},
      {"impacts evicted", {kLists, 24 << 10, 0}},
  };
  std::mt19937_64 rng(20261218);
  std::vector<segment::Document> docs = randomDocs(rng, 1500);
  std::vector<v1::QueryNode> queries;
  for (int k = 0; k < 24; k++) queries.push_back(manyTermQuery(rng, 1 + static_cast<int>(rng() % 4), k % 4 != 0));
  for (const auto& c : kCases) {
    readerBudgetsFor budgets(c.budgets);
    // The exhaustive lists from a reader of their own, so that the shared
    // reader starts with nothing kept.
    std::vector<std::vector<Candidate>> want;
    {
      Corpus exhaustive(docs, 8);
      ASSERT_NE(exhaustive.reader(), nullptr);
      for (const v1::QueryNode& qn : queries) {
        auto q = Compile(base::Background(), exhaustive.schema(), &qn, analyzer.get(), {});
        ASSERT_TRUE(q.has_value()) << q.error().Message();
        auto ex = Execute(base::Background(), exhaustive.reader(), &q->Selection, q->Features, options(10, false));
        ASSERT_TRUE(ex.has_value()) << ex.error().Message();
        want.push_back(ex->Candidates);
      }
    }
    Corpus corpus(docs, 8);
    ASSERT_NE(corpus.reader(), nullptr);
    constexpr int kThreads = 4;
    std::vector<std::vector<std::optional<base::Result<ExecutionResult>>>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        got[t].resize(queries.size());
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        // Thread t starts at its own query and goes on in its own direction.
        for (size_t k = 0; k < queries.size(); k++) {
          const size_t i = (t % 2 == 0 ? t * 5 + k : t * 5 + queries.size() - k) % queries.size();
          auto q = Compile(base::Background(), corpus.schema(), &queries[i], analyzer.get(), {});
          if (!q.has_value()) {
            got[t][i].emplace(base::Err(q.error()));
            continue;
          }
          got[t][i].emplace(Execute(base::Background(), corpus.reader(), &q->Selection, q->Features, options(10, true)));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; t++) {
      for (size_t i = 0; i < queries.size(); i++) {
        const std::string what = c.name + " thread " + std::to_string(t) + " query " + std::to_string(i);
        ASSERT_TRUE(got[t][i].has_value()) << what;
        ASSERT_TRUE(got[t][i]->has_value()) << what << ": " << got[t][i]->error().Message();
        expectSameList((*got[t][i])->Candidates, want[i], what);
      }
    }
    // The walks did evict kept impacts while others read them.
    EXPECT_GT(corpus.reader()->impactsKept().evictions(), 0) << c.name;
    const std::array<int, 3> kinds = impactKinds(corpus, c.name);
    EXPECT_GT(kinds[0], 0) << c.name;
  }
}

// The walk by value over a word in both fields whose seed (the best title
// postings, none with the word in the body) leaves the threshold far below
// its final value: the plan at that floor takes the short bodies for the
// longest titles, which looks up more postings than the title list has;
// the best postings of both lists, scored first, give a floor the walk
// goes on from (the best documents hold the word in a short body and a
// title of middling length). Near-copies of each document (the last body
// word dropped from each copy), ties on the ID, block sizes, limits within
// the copies, at their edges, below and above them, both feature orders; a
// second execution on what the reader kept: always the exhaustive list,
// with a bound no lower.
TEST(ExecutorModel, BlockMaxBothListsRaiseTheSeedsFloorBeforeTheyPlan) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  struct Case {
    int copies;
    uint32_t blockSize;
    idOrder order;
    uint64_t ids;  // IDs drawn below this: few make ties on the ID
  };
  const Case kCases[] = {
      {5, 128, idOrder::kAscending, 1000000},
      {5, 16, idOrder::kRandom, 40},
      {5, 4096, idOrder::kDescending, 1000000},
      {4, 2, idOrder::kRandom, 1000000},
  };
  const v1::QueryNode kQueries[] = {Or({Term("title", "alpha"), Term("body", "alpha")}),
                                    Or({Term("body", "alpha"), Term("title", "alpha")})};
  std::mt19937_64 rng(1715);
  constexpr int kDistinct = 1200;
  for (size_t k = 0; k < std::size(kCases); k++) {
    const Case& c = kCases[k];
    std::vector<segment::Document> docs;
    for (int copy = 0; copy < c.copies; copy++) {
      for (int i = 0; i < kDistinct; i++) {
        std::string title = "omega";
        std::string body = "omega" + numbered("b", 12 + i % 20);
        if (i % 60 == 31) body = "alpha" + numbered("b", 70 + i % 20);  // the word in a long body
        if (i % 600 == 301) body = "alpha";                               // in a short one
        if (i % 120 == 7) {
          const int j = i / 120;
          title = "alpha" + numbered("t", j < 2 ? 0 : j < 4 ? 1 : j < 7 ? 2 : j < 9 ? 3 : 4);
          if (j >= 4) body = j < 7 ? "alpha" + numbered("b", j % 3) : "alpha" + numbered("b", 45);
        }
        if (copy > 0 && body.find(' ') != std::string::npos) body.erase(body.rfind(' '));
        docs.push_back(doc(1 + rng() % c.ids, title, body));
      }
    }
    Corpus corpus(withIDs(docs, c.order), c.blockSize);
    ASSERT_NE(corpus.reader(), nullptr);
    expectEachQueryAndLimit(corpus, analyzer.get(), kQueries, {3, 6, 10, 11, 30}, "case " + std::to_string(k));
    if (::testing::Test::HasFailure()) return;
  }
}

// Threads that run the walk by value over two lists at once on a fresh
// reader (or one that keeps both lists and their impacts already) ask for
// its impacts, groupings by pair and indexes by ordinal together: each
// gets the exhaustive list.
TEST(ExecutorModel, BlockMaxBothListsByValueFromManyThreadsAtOnce) {
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::mt19937_64 rng(1613);
  std::vector<segment::Document> docs;
  for (int i = 0; i < 3000; i++) {
    std::string title = rng() % 4 == 0 ? "alpha" : "omega";
    for (int w = 0, len = static_cast<int>(rng() % 3); w < len; w++) title += " t" + std::to_string(w);
    std::string body = rng() % 3 == 0 ? "omega" : "alpha";
    for (int w = 0, len = static_cast<int>(rng() % 30); w < len; w++) body += " b" + std::to_string(w);
    docs.push_back(doc(1 + rng() % 1000000, title, body));
  }
  const v1::QueryNode qn = Or({Term("title", "alpha"), Term("body", "alpha")});
  for (int round = 0; round < 3; round++) {
    Corpus corpus(docs, 64);
    ASSERT_NE(corpus.reader(), nullptr);
    auto q = Compile(base::Background(), corpus.schema(), &qn, analyzer.get(), {});
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    auto ex = Execute(base::Background(), corpus.reader(), &q->Selection, q->Features, options(10, false));
    ASSERT_TRUE(ex.has_value()) << ex.error().Message();
    // Each word alone first (from the second round on): the reader then
    // keeps both lists and their impacts, and the threads ask for the rest.
    for (const v1::QueryNode& one : {Term("title", "alpha"), Term("body", "alpha")}) {
      if (round == 0) break;
      auto q1 = Compile(base::Background(), corpus.schema(), &one, analyzer.get(), {});
      ASSERT_TRUE(q1.has_value()) << q1.error().Message();
      auto r = Execute(base::Background(), corpus.reader(), &q1->Selection, q1->Features, options(10, true));
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    constexpr int kThreads = 4;
    std::vector<std::optional<base::Result<ExecutionResult>>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        got[t].emplace(Execute(base::Background(), corpus.reader(), &q->Selection, q->Features, options(10, true)));
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; t++) {
      ASSERT_TRUE(got[t]->has_value()) << got[t]->error().Message();
      const std::string what = "round " + std::to_string(round) + " thread " + std::to_string(t);
      expectSameList((*got[t])->Candidates, ex->Candidates, what);
      EXPECT_GE((*got[t])->HighestUnseenBound, ex->HighestUnseenBound) << what;
    }
  }
}

// What the reader's own thread does for the queries (the longest lists'
// impacts worked out at open, kept long lists grouped by pair later) never
// changes an answer: over words of several list lengths (every document,
// one in three, one in ten, a few), queries of one word over both fields
// (the walk by value over two lists), of two and three words, each at
// several limits and again on what the reader kept, the single-word ones
// also after the multi-word ones had the lists' impacts worked out: the
// exhaustive list every time, whether the reader worked the longest lists
// out at open, grouped the others on its thread, or (its thread held)
// left every grouping to the queries.
TEST(ExecutorModel, ReadersThreadChangesNoAnswer) {
  // Released on every way out: a hold left set would stall later readers.
  struct releaseHold {
    ~releaseHold() { segment::Reader::holdWarming(false); }
  } release;
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  std::mt19937_64 rng(79);
  std::vector<segment::Document> docs;
  for (int i = 0; i < 1500; i++) {
    std::string title;
    std::string body;
    for (int w = 0; w < 4; w++) {
      const int every = w == 0 ? 1 : w == 1 ? 3 : w == 2 ? 10 : 100;
      const std::string word = " c" + std::to_string(w);
      if (i % every == 0) {
        for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; k++) body += word;
      }
      if (rng() % (2 * every) == 0) title += word;
    }
    for (int k = 0, n = static_cast<int>(rng() % 4); k < n; k++) title += " t" + std::to_string(rng() % 5);
    for (int k = 0, n = static_cast<int>(rng() % 40); k < n; k++) body += " b" + std::to_string(rng() % 7);
    docs.push_back(doc(1 + rng() % 1000000, title, body));
  }
  std::vector<v1::QueryNode> multi;
  std::vector<v1::QueryNode> single;
  for (int w = 0; w < 4; w++) {
    const std::string word = "c" + std::to_string(w);
    single.push_back(Or({Term("title", word), Term("body", word)}));
    const std::string other = "c" + std::to_string((w + 1) % 4);
    multi.push_back(Or({Term("title", word), Term("body", word), Term("body", other)}));
    multi.push_back(Or({Term("body", word), Term("body", "b" + std::to_string(w))}));
    multi.push_back(And({Term("body", word), Term("body", other)}));
  }
  enum class mode { kWarmed, kGroupedLater, kHeld };
  for (const mode m : {mode::kWarmed, mode::kGroupedLater, mode::kHeld}) {
    const std::string name = m == mode::kWarmed ? "warmed" : m == mode::kGroupedLater ? "grouped later" : "held";
    segment::ReaderBudgets b;
    if (m != mode::kWarmed) b.WarmImpactsBytes = 0;
    segment::SetReaderBudgets(b);
    if (m == mode::kHeld) segment::Reader::holdWarming(true);
    {
      // Two postings a block: the longest list, of 750 blocks, is grouped
      // on the reader's thread.
      Corpus corpus(docs, 2, 16, /*waitForTables=*/false);
      segment::SetReaderBudgets({});
      ASSERT_NE(corpus.reader(), nullptr);
      ASSERT_TRUE(corpus.reader()->waitForTables(base::Background()));
      if (m == mode::kWarmed) {
        ASSERT_TRUE(corpus.reader()->waitForWarmedLists(base::Background()));
        EXPECT_FALSE(corpus.reader()->warmedLists().empty());
      }
      expectEachQueryAndLimit(corpus, analyzer.get(), multi, {1, 10, 100}, name + " multi");
      expectEachQueryAndLimit(corpus, analyzer.get(), single, {1, 10, 100}, name + " single");
      if (m == mode::kHeld) {
        EXPECT_EQ(corpus.reader()->groupedLater(), 0);
        segment::Reader::holdWarming(false);
      }
      if (m == mode::kGroupedLater) {
        corpus.reader()->waitForGrouping(base::Background());
        EXPECT_GT(corpus.reader()->groupedLater(), 0);
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

class ExecutorTest : public ::testing::Test {
 protected:
  base::Result<CompiledQuery> compile(const v1::QueryNode& q) {
    return Compile(base::Background(), corpus_->schema(), &q, analyzer_.get(), {});
  }
  std::shared_ptr<analysis::Analyzer> analyzer_ = analysis::NewUnicodeSimpleV1(0, 0);
  std::unique_ptr<Corpus> corpus_ = std::make_unique<Corpus>(
      std::vector<segment::Document>{doc(30, "alpha beta", "alpha alpha gamma"), doc(10, "beta", "gamma delta"),
                                     doc(20, "alpha", "delta"), doc(5, "", "beta beta beta")},
      2);
};

TEST_F(ExecutorTest, LimitsAndStrategies) {
  auto q = *compile(Term("title", "alpha"));
  for (int64_t limit : {0, 100001}) {
    auto r = Execute(base::Background(), corpus_->reader(), &q.Selection, q.Features, options(limit, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrQueryLimitExceeded));
    EXPECT_EQ(r.error().Message(), "lexical: query limit exceeded: result limit " + std::to_string(limit));
  }
  for (int64_t limit : {1, 100000}) {
    EXPECT_TRUE(Execute(base::Background(), corpus_->reader(), &q.Selection, q.Features, options(limit, true)));
  }
  ExecutionOptions bad = options(5, false);
  bad.BoundVersion = "v9";
  auto r = Execute(base::Background(), corpus_->reader(), &q.Selection, q.Features, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidScoringConfiguration));
}

TEST_F(ExecutorTest, AbsentTermsAndMatchAll) {
  auto absent = *compile(Term("title", "nothere"));
  auto p = Prepare(base::Background(), corpus_->reader(), &absent.Selection, absent.Features);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Estimate.Absent);
  EXPECT_EQ(p->Query.Resolved.size(), 1u);
  EXPECT_FALSE(p->Query.Resolved[0].found);
  EXPECT_EQ(p->Query.DictionaryLookups, 1u);
  for (bool blockMax : {false, true}) {
    auto r = ExecutePrepared(base::Background(), corpus_->reader(), options(10, blockMax), p->Query);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->Candidates.empty());
    EXPECT_EQ(r->Stats.ScoredCandidates, 0u);
    EXPECT_EQ(r->HighestUnseenBound, -INFINITY);
    EXPECT_TRUE(r->BoundValid);
  }

  // Match-all without features: every score 0, the smallest IDs first.
  auto all = *compile(MatchAll());
  for (bool blockMax : {false, true}) {
    auto r = Execute(base::Background(), corpus_->reader(), &all.Selection, all.Features, options(2, blockMax));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Candidates.size(), 2u);
    EXPECT_EQ(r->Candidates[0].ID[1], 5u);
    EXPECT_EQ(r->Candidates[1].ID[1], 10u);
    EXPECT_EQ(r->Candidates[0].Score, 0);
    EXPECT_EQ(r->Stats.ScoredCandidates, 4u);  // a bound of 0 never skips a worst score of 0
    EXPECT_EQ(r->Stats.SkippedOrdinalSpan, 0u);
  }
}

TEST_F(ExecutorTest, PreparedQueryReaderMismatch) {
  auto q = *compile(Term("body", "gamma"));
  auto p = *Prepare(base::Background(), corpus_->reader(), &q.Selection, q.Features);
  EXPECT_TRUE(ExecutePrepared(base::Background(), corpus_->reader(), options(3, false), p.Query).has_value());
  // Another reader of a segment opened without a published identity.
  Corpus other({doc(1, "alpha", "gamma")}, 2);
  auto r = ExecutePrepared(base::Background(), other.reader(), options(3, false), p.Query);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrPreparedQueryReaderMismatch);

  PreparedQuery empty;
  auto missing = ExecutePrepared(base::Background(), corpus_->reader(), options(3, false), empty);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "lexical: invalid query: reader and prepared query are required");
  auto noReader = Prepare(base::Background(), nullptr, &q.Selection, q.Features);
  ASSERT_FALSE(noReader.has_value());
  EXPECT_EQ(noReader.error().Message(), "lexical: invalid query: reader and compiled query are required");
}

// Two opens of one published segment (hydrated and remote) share its
// authoritative identity: a query prepared on one runs on the other with
// the same answer and statistics. A reader of another published segment,
// or of the same files opened without the commit, is refused.
TEST(PreparedQuery, RunsOnAnotherReaderOfTheSameCommit) {
  qvtest::TempDir dir;
  auto fs = orbelkv::objstore::FS::NewFS(dir.Join("objects"));
  ASSERT_TRUE(fs.has_value()) << fs.error().Message();
  std::shared_ptr<orbelkv::ObjectStore> store = std::move(*fs);
  auto ns = publication::NewNamespace("root", "books");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  auto commit = qvtest::PublishTestSegment(store.get(), *ns, dir.Join("work"), 4);
  ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  auto otherCommit = qvtest::PublishTestSegment(store.get(), *ns, dir.Join("work"), 5);
  ASSERT_TRUE(otherCommit.has_value()) << otherCommit.error().Message();
  int opens = 0;
  auto open = [&](const v1::SegmentCommit& c, std::string_view mode) -> std::unique_ptr<segment::Reader> {
    auto id = segment::NewAuthoritativeSegmentIdentity(&c);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    segment::OpenSegmentOptions o;
    o.Mode = std::string(mode);
    o.LocalPath = dir.Join("open/" + std::to_string(opens++));
    o.Store = store;
    o.CheckpointPrefix = c.segment().checkpoint_prefix();
    o.Identity = *id;
    auto r = segment::OpenSegment(base::Background(), o);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.has_value() ? std::move(*r) : nullptr;
  };
  std::unique_ptr<segment::Reader> hydrated = open(*commit, segment::kHydrateFull);
  std::unique_ptr<segment::Reader> remote = open(*commit, segment::kRemoteBlocks);
  std::unique_ptr<segment::Reader> other = open(*otherCommit, segment::kHydrateFull);
  ASSERT_TRUE(hydrated && remote && other);
  auto local = segment::OpenLocalImmutableSegment(base::Background(), dir.Join("work/seg-4"));
  ASSERT_TRUE(local.has_value()) << local.error().Message();

  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  const v1::QueryNode qn = Or({Term("body", "document"), Term("body", "2"), Term("body", "segment")});
  auto q = Compile(base::Background(), hydrated->Schema(), &qn, analyzer.get(), {});
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  auto p = Prepare(base::Background(), hydrated.get(), &q->Selection, q->Features);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  for (bool blockMax : {false, true}) {
    SCOPED_TRACE(blockMax ? "block-max" : "exhaustive");
    auto own = ExecutePrepared(base::Background(), hydrated.get(), options(3, blockMax), p->Query);
    ASSERT_TRUE(own.has_value()) << own.error().Message();
    ASSERT_EQ(own->Candidates.size(), 3u);
    auto there = ExecutePrepared(base::Background(), remote.get(), options(3, blockMax), p->Query);
    ASSERT_TRUE(there.has_value()) << there.error().Message();
    expectSameList(there->Candidates, own->Candidates, "remote");
    EXPECT_EQ(there->Stats, own->Stats);
    for (const segment::Reader* refused : {other.get(), local->get()}) {
      auto r = ExecutePrepared(base::Background(), refused, options(3, blockMax), p->Query);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ErrPreparedQueryReaderMismatch);
    }
  }
  for (segment::Reader* r : {hydrated.get(), remote.get(), other.get(), local->get()}) {
    EXPECT_OK(r->Close());
  }
}

TEST_F(ExecutorTest, Cancellation) {
  auto q = *compile(Or({Term("body", "gamma"), Term("title", "alpha")}));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = Execute(ctx, corpus_->reader(), &q.Selection, q.Features, options(3, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), base::ErrCanceled);
}

TEST_F(ExecutorTest, FieldWeightsAndBlockMaxSkips) {
  auto q = *compile(Or({Term("body", "beta"), Term("body", "gamma"), Term("title", "alpha")}));
  ExecutionOptions o = options(1, true);
  o.FieldWeights = {{2, 0}};  // body counts for nothing
  auto r = Execute(base::Background(), corpus_->reader(), &q.Selection, q.Features, o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Candidates.size(), 1u);
  EXPECT_EQ(r->Candidates[0].ID[1], 20u);  // title "alpha" alone is the shortest match
  EXPECT_GT(r->Stats.BoundChecks, 0u);
  o.FieldWeights = {{3, 1}};
  auto bad = Execute(base::Background(), corpus_->reader(), &q.Selection, q.Features, o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "lexical: invalid scoring configuration: field weight 3=1");
}

TEST(Estimate, ReferenceVectors) {
  const Feature a{1, "a"};
  const Feature b{1, "b"};
  std::map<Feature, resolvedTerm, FeatureLess> resolved = {
      {a, {{.TermID = 1, .DocumentFrequency = 300, .BlockCount = 3}, true}},
      {b, {{.TermID = 2, .DocumentFrequency = 10, .BlockCount = 1}, true}},
  };
  const SelectionNode ta{kSelectionTerm, a, {}};
  const SelectionNode tb{kSelectionTerm, b, {}};
  std::map<Feature, resolvedTerm, FeatureLess> one = {*resolved.begin()};
  EXPECT_EQ(estimatePlan(ta, one, 1000, 128), (PlanningEstimate{false, true, 3, 2478, 375}));
  EXPECT_EQ(estimatePlan({kSelectionAnd, {}, {ta, tb}}, resolved, 1000, 128),
            (PlanningEstimate{false, true, 2, 1156, 125}));

  const SelectionNode absent{kSelectionTerm, {1, "z"}, {}};
  std::map<Feature, resolvedTerm, FeatureLess> withAbsent = resolved;
  withAbsent[{1, "z"}] = {};
  EXPECT_FALSE(estimatePlan({kSelectionOr, {}, {absent, ta}}, withAbsent, 1000, 128).Absent);
  EXPECT_TRUE(estimatePlan({kSelectionAnd, {}, {absent, ta}}, withAbsent, 1000, 128).Absent);
  EXPECT_EQ(estimatePlan(absent, {{{1, "z"}, {}}}, 1000, 128), (PlanningEstimate{true, true, 0, 0, 0}));
  EXPECT_EQ(estimatePlan({kSelectionMatchAll, {}, {}}, {}, 1000, 128), (PlanningEstimate{false, true, 0, 0, 1000}));

  // A block count that is not ceil(df / P) makes the statistics unknown;
  // the numbers are still computed.
  std::map<Feature, resolvedTerm, FeatureLess> wrong = {{a, {{.TermID = 1, .DocumentFrequency = 300, .BlockCount = 4}, true}}};
  const PlanningEstimate w = estimatePlan(ta, wrong, 1000, 128);
  EXPECT_FALSE(w.StatisticsKnown);
  EXPECT_EQ(w.PredictedRequests, 4u);
}

}  // namespace
}  // namespace quorvantis::lexical
