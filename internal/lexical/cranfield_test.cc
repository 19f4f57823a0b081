// Ranking quality on the Cranfield collection: mean average precision of
// the 225 queries, each an OR of its analysed words over title and body,
// against every judged pair of the TREC-form relevance file. A lost idf,
// an inverted length norm or a broken order all fall well below the floor.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/io.h"
#include "internal/analysis/analyzer.h"
#include "internal/lexical/compile.h"
#include "internal/lexical/prepare.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "test/segment_fixture.h"
#include "test/cranfield.h"
#include "test/testing.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::lexical {
namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result. A file that cannot be
// opened is recorded as a failure and read as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Cranfield, MeanAveragePrecision) {
  const std::string dir = qvtest::TestDataDir() + "/cranfield/";
  // Both fields have the same weight and length norm, so neither is favoured by its settings.
  base::StringReader sr(R"({"version":1,"fields":[
    {"id":1,"name":"title","indexed":true,"weight":1,"b":0.75},
    {"id":2,"name":"body","indexed":true,"weight":1,"b":0.75}]})");
  auto schema = segment::DecodeSchema(&sr);
  ASSERT_TRUE(schema.has_value());

  std::vector<segment::Document> docs;
  for (auto& rec : qvtest::ParseMarked(readFile(dir + "cran.all.1400"))) {
    segment::Document d;
    // The collection's document number goes into the second half of the ID, where the scoring loop
    // below reads it back to match the relevance file.
    d.ID = {0, std::stoull(rec['I'])};
    d.Fields = {{"title", rec['T']}, {"body", rec['W']}};
    docs.push_back(std::move(d));
  }
  ASSERT_EQ(docs.size(), 1400u);
  const auto queries = qvtest::ParseMarked(readFile(dir + "cran.qry"));
  ASSERT_EQ(queries.size(), 225u);
  // Query number to the documents judged for it; the set keeps a repeated pair from counting twice
  // in the divisor.
  std::map<int, std::set<uint64_t>> relevant;
  {
    std::istringstream in(readFile(dir + "QRelsCorrectedforTRECeval"));
    int q;
    std::string zero;
    uint64_t d;
    // Read to get past the column; a pair counts as relevant whatever its grade.
    int grade;
    while (in >> q >> zero >> d >> grade) relevant[q].insert(d);
  }

  qvtest::TempDir tmp;
  ASSERT_TRUE(qvtest::WriteSegmentFixture(tmp.Join("segment"), *schema, docs).has_value());
  auto reader = segment::OpenLocalImmutableSegment(base::Background(), tmp.Join("segment"));
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);

  double sum = 0;
  for (size_t qi = 0; qi < queries.size(); qi++) {
    // Queries are numbered from 1 by their position in the file, and the relevance pairs are
    // looked up by that number.
    const int number = static_cast<int>(qi + 1);
    auto words = analyzer->Analyze(queries[qi].at('W'));
    ASSERT_TRUE(words.has_value());
    v1::QueryNode root;
    root.mutable_boolean()->set_operator_(v1::BOOLEAN_OPERATOR_OR);
    // A word repeated in the query adds its clauses again, two for each occurrence. Compile
    // analyses every term a second time, so a token must analyse to exactly one token again or the
    // assertion below fails.
    for (const analysis::Token& t : words->Tokens) {
      for (const char* field : {"title", "body"}) {
        v1::TermQuery* tq = root.mutable_boolean()->add_clauses()->mutable_term();
        tq->set_field(field);
        tq->set_term(t.Term);
      }
    }
    auto q = Compile(base::Background(), *schema, &root, analyzer.get(), {});
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    ExecutionOptions o{.Limit = 1000, .LexicalWeight = 1};
    auto ex = Execute(base::Background(), reader->get(), &q->Selection, q->Features, o);
    ASSERT_TRUE(ex.has_value()) << ex.error().Message();
    // The same query runs again with a bound version, which leaves the exhaustive strategy. Both
    // runs must return the same candidates in the same order, so the bounds may save work but not
    // change the ranking.
    o.BoundVersion = "tf-field-length-v1";
    auto bm = Execute(base::Background(), reader->get(), &q->Selection, q->Features, o);
    ASSERT_TRUE(bm.has_value()) << bm.error().Message();
    ASSERT_EQ(bm->Candidates.size(), ex->Candidates.size()) << number;
    for (size_t i = 0; i < ex->Candidates.size(); i++) {
      ASSERT_EQ(query::CompareCandidate(bm->Candidates[i], ex->Candidates[i]), 0) << number << " at " << i;
    }

    const std::set<uint64_t>& rel = relevant[number];
    double hits = 0;
    double precisionSum = 0;
    for (size_t i = 0; i < ex->Candidates.size(); i++) {
      if (rel.contains(ex->Candidates[i].ID[1])) {
        hits++;
        // Adds the precision at this rank. With two relevant documents, found at ranks 1 and 4,
        // the sum is 1/1 + 2/4 = 1.5 and the query's average precision 0.75.
        precisionSum += hits / static_cast<double>(i + 1);
      }
    }
    // Divides by all judged documents, not just those found, so one missing from the top 1000
    // lowers the score. A query without judgements adds nothing but still counts in the mean.
    if (!rel.empty()) sum += precisionSum / static_cast<double>(rel.size());
  }
  const double map = sum / static_cast<double>(queries.size());
  std::printf("cranfield: mean average precision %.4f over %zu queries\n", map, queries.size());
  EXPECT_GE(map, 0.37);
  EXPECT_OK((*reader)->Close());
}

}  // namespace
}  // namespace quorvantis::lexical
