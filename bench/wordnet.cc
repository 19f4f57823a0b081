/*
 * Turns the wordnet files on disk into what the benchmarks run on: a segment in a temporary
 * directory, and search requests made either from the checked-in queries or from words drawn out
 * of such a segment's own terms. The data directory is worked out from the environment on each
 * call, so the variables have to stay the same between building a segment and reading its queries.
 * A failure to read, parse, build or open ends the process through Fail, so callers get no error
 * to check.
 */
#include "bench/wordnet.h"

#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/file.h"
#include "base/context.h"
#include "base/io.h"
#include "internal/segment/build/jsonl_source.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "test/segment_fixture.h"

namespace qvbench {
namespace {

// Reads the whole file into memory. An empty file gives an empty string: the insertion then sets
// only the failbit of ss, which str() ignores.
std::string readDataFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) Fail("cannot open " + path + MissingDataHint());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

namespace {

// True when QV_WORDNET_SCALE asks for the ten-fold data; any other value
// than 1 or 10 ends the benchmark rather than measuring the wrong corpus.
bool tenFold() {
  const char* scale = std::getenv("QV_WORDNET_SCALE");
  if (scale == nullptr || *scale == '\0' || std::strcmp(scale, "1") == 0) return false;
  if (std::strcmp(scale, "10") == 0) return true;
  Fail(std::string("QV_WORDNET_SCALE must be 1 or 10, not ") + scale);
}

}  // namespace

std::string WordnetDataDir() {
  const char* env = std::getenv("QV_WORDNET_DIR");
  // QV_WORDNET_DIR wins over the scale: tenFold() is not called then, so QV_WORDNET_SCALE is not
  // even checked.
  if (env != nullptr && *env != '\0') return std::string(env) + "/";
  return std::string(QV_SOURCE_DIR) + (tenFold() ? "/build/wordnet-x10/" : "/build/wordnet/");
}

// Tests the variables in the same order as WordnetDataDir(), so the hint fits the directory that
// was tried.
std::string MissingDataHint() {
  const char* env = std::getenv("QV_WORDNET_DIR");
  if (env != nullptr && *env != '\0') return " (the directory QV_WORDNET_DIR names)";
  if (tenFold()) {
    return " (make it with scripts/wordnet.sh --copies 10 " + std::string(QV_SOURCE_DIR) + "/build/wordnet-x10)";
  }
  return " (make it with `make bench` or scripts/wordnet.sh " + std::string(QV_SOURCE_DIR) + "/build/wordnet)";
}

WordnetSegment::WordnetSegment() {
  const std::string data = WordnetDataDir();
  const std::string schemaText = readDataFile(data + "schema.json");
  base::StringReader sr(schemaText);
  auto schema = quorvantis::segment::DecodeSchema(&sr);
  if (!schema) Fail(schema.error().Message());
  schema_ = std::move(*schema);

  const std::string jsonl = readDataFile(data + "wordnet.jsonl");
  base::StringReader r(jsonl);
  quorvantis::segment::JSONLSource src(&r, schema_, 0);
  std::vector<quorvantis::segment::Document> docs;
  for (;;) {
    auto d = src.Next(base::Background());
    if (!d) {
      // The source reports its end as an error: ErrEOF finishes the loop, and any other error is
      // fatal, so a corpus cut short by a bad line is not measured.
      if (d.error() != base::ErrEOF) Fail("wordnet.jsonl: " + d.error().Message());
      break;
    }
    docs.push_back(std::move(*d));
  }

  auto made = base::MakeTempDir("qv-wordnet-bench.");
  if (!made) Fail(made.error().Message());
  root_ = std::move(*made);
  dir_ = root_ + "/segment";
  auto meta = qvtest::WriteSegmentFixture(dir_, schema_, docs);
  if (!meta) Fail(meta.error().Message());
  meta_ = std::move(*meta);
  std::fprintf(stderr, "wordnet segment: %u documents, %lu terms\n", meta_.DocumentCount,
               static_cast<unsigned long>(meta_.TermCount));
}

WordnetSegment::~WordnetSegment() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::vector<quorvantis::v1::QueryNode> WordnetQueries() {
  std::vector<quorvantis::v1::QueryNode> queries;
  std::istringstream lines(readDataFile(WordnetDataDir() + "queries.txt"));
  for (std::string line; std::getline(lines, line);) {
    quorvantis::v1::QueryNode root;
    root.mutable_boolean()->set_operator_(quorvantis::v1::BOOLEAN_OPERATOR_OR);
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      // Two clauses for each word: the line "a b" gives title a, body a, title b, body b.
      for (const char* field : {"title", "body"}) {
        auto* t = root.mutable_boolean()->add_clauses()->mutable_term();
        t->set_field(field);
        t->set_term(w);
      }
    }
    queries.push_back(std::move(root));
  }
  return queries;
}

std::vector<quorvantis::v1::SearchRequest> WordnetSearchRequests(bool includeScores) {
  std::vector<quorvantis::v1::SearchRequest> requests;
  for (quorvantis::v1::QueryNode& query : WordnetQueries()) {
    quorvantis::v1::SearchRequest& r = requests.emplace_back();
    r.set_index("wordnet");
    r.set_top_k(10);
    r.mutable_scoring()->set_lexical_weight(1);
    if (includeScores) r.mutable_result_shape()->set_include_scores(true);
    *r.mutable_query() = std::move(query);
  }
  return requests;
}

std::vector<TieredQuery> GenerateQueries(const quorvantis::segment::Reader& reader,
                                         const quorvantis::segment::Schema& schema, uint64_t documents, size_t count) {
  const quorvantis::segment::Field* body = schema.FieldByName("body");
  if (body == nullptr) Fail("wordnet schema has no body field");
  const uint64_t docs = documents;
  std::vector<std::string> tiers[3];
  base::Error err = reader.VisitTerms(
      base::Background(), body->ID, [&](std::string_view term, const quorvantis::codec::TermMetadata& m) {
        if (term.size() < 3 || !std::all_of(term.begin(), term.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
          return base::Error();
        }
        const uint64_t df = m.DocumentFrequency;
        // Products instead of quotients, so that nothing is rounded. With 117,659 documents a word
        // is common from 981 (981 * 120 = 117,720), medium from 30 and rare from 2 (120,000 each);
        // a word of a single document joins no tier. The tests must run from the highest bound
        // down, since a common word passes all three.
        if (df * 120 >= docs) {
          tiers[0].emplace_back(term);
        } else if (df * 4000 >= docs) {
          tiers[1].emplace_back(term);
        } else if (df * 60000 >= docs) {
          tiers[2].emplace_back(term);
        }
        return base::Error();
      });
  if (err) Fail(err.Message());
  for (const auto& t : tiers) {
    if (t.empty()) Fail("a tier of the generated queries' words is empty");
  }
  // The standard fixes the output of mt19937_64 but not that of its distributions, so the draws
  // below use plain remainders.
  std::mt19937_64 rng(20261217);
  std::set<std::vector<std::string>> seen;
  std::vector<TieredQuery> out;
  while (out.size() < count) {
    const uint64_t shape = rng() % 5;
    const size_t words = shape < 2 ? 1 : shape < 4 ? 2 : 3;
    TieredQuery q;
    // Ends because a word falls in one tier at most and no tier is empty, so at least three
    // different words exist. A repeated word is dropped and its tier drawn again too.
    while (q.words.size() < words) {
      const size_t tier = rng() % 3;
      std::string word = tiers[tier][rng() % tiers[tier].size()];
      if (std::find(q.words.begin(), q.words.end(), word) == q.words.end()) {
        q.words.push_back(std::move(word));
        q.tiers += "cmr"[tier];
      }
    }
    std::sort(q.tiers.begin(), q.tiers.end());
    std::vector<std::string> key = q.words;
    std::sort(key.begin(), key.end());
    // The sorted key makes "dog cat" and "cat dog" one query, while q.words keeps the order drawn.
    // A repeat adds nothing to out, so count must not exceed the number of different word sets the
    // tiers can give, or the loop would not end.
    if (!seen.insert(key).second) continue;
    out.push_back(std::move(q));
  }
  std::fprintf(stderr, "%zu generated queries from %zu common, %zu medium, %zu rare words\n", out.size(),
               tiers[0].size(), tiers[1].size(), tiers[2].size());
  return out;
}

std::vector<quorvantis::v1::SearchRequest> GeneratedSearchRequests(size_t count, bool includeScores) {
  // Declared before the reader, so destroyed after it: the files stay in place until the reader is
  // gone. The requests hold copies of the words and outlive both.
  const WordnetSegment data;
  auto opened = quorvantis::segment::OpenLocalImmutableSegment(base::Background(), data.Dir());
  if (!opened) Fail(opened.error().Message());
  std::vector<quorvantis::v1::SearchRequest> requests;
  for (const TieredQuery& q : GenerateQueries(**opened, data.Schema(), data.Meta().DocumentCount, count)) {
    quorvantis::v1::SearchRequest& r = requests.emplace_back();
    r.set_index("wordnet");
    r.set_top_k(10);
    r.mutable_scoring()->set_lexical_weight(1);
    if (includeScores) r.mutable_result_shape()->set_include_scores(true);
    auto* root = r.mutable_query()->mutable_boolean();
    root->set_operator_(quorvantis::v1::BOOLEAN_OPERATOR_OR);
    for (const std::string& word : q.words) {
      for (const char* field : {"title", "body"}) {
        auto* t = root->add_clauses()->mutable_term();
        t->set_field(field);
        t->set_term(word);
      }
    }
  }
  (void)(*opened)->Close();
  return requests;
}

}  // namespace qvbench
