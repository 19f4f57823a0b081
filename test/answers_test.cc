// The cluster answers as serve does, bit for bit: the 1,400 Cranfield
// abstracts (testdata/cranfield) built and published as four segments of
// one generation, and the collection's 225 queries (each word of a query
// OR-ed over title and body, top 10 with scores) asked of serve and of
// coordinators of quorvantis node processes over the same generation: one
// with the aggregator's placement (fan-in 32: every unit to a worker), one
// at fan-in 2 over a merger, and one without aggregators (whose units go out
// while the generation is resolved). Every answer's document IDs and the
// bits of every score equal serve's. On the filesystem object store every
// query goes to every coordinator; on S3 (moto_server on loopback), where a
// plan waits for the store's answers, every fifth query to the coordinator
// with placement and the one without.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/lists.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "quorvantis/v1/search.grpc.pb.h"
#include "test/executable_testing.h"
#include "test/node_processes.h"
#include "test/search_answers.h"
#include "test/cranfield.h"
#include "test/testing.h"

namespace {

namespace v1 = quorvantis::v1;
using namespace std::chrono_literals;

constexpr const char* kIndex = "cranfield";
constexpr size_t kSegments = 4;

std::string field(const std::string& json, const char* key) {
  auto v = base::json::Parse(json);
  if (!v.has_value() || v->Find(key) == nullptr) return "";
  return v->Find(key)->text();
}

// The words of text, OR-ed over title and body, top 10 with scores.
v1::SearchRequest wordsQuery(const std::string& text) {
  auto analyzer = quorvantis::analysis::NewUnicodeSimpleV1(0, 0);
  auto words = analyzer->Analyze(text);
  EXPECT_TRUE(words.has_value());
  v1::SearchRequest r;
  r.set_index(kIndex);
  r.set_top_k(10);
  r.mutable_scoring()->set_lexical_weight(1);
  r.mutable_result_shape()->set_include_scores(true);
  v1::BooleanQuery* any = r.mutable_query()->mutable_boolean();
  any->set_operator_(v1::BOOLEAN_OPERATOR_OR);
  if (!words.has_value()) return r;
  std::set<std::string> seen;
  for (const quorvantis::analysis::Token& w : words->Tokens) {
    const std::string& term = w.Term;
    if (!seen.insert(term).second) continue;
    for (const char* f : {"title", "body"}) {
      v1::TermQuery* t = any->add_clauses()->mutable_term();
      t->set_field(f);
      t->set_term(term);
    }
  }
  return r;
}

using server = qvtest::NodeProcess;

class Answers : public qvtest::NodeProcesses {};

TEST_P(Answers, ClusterAnswersAsServeBitForBit) {
  auto all = base::ReadFile(qvtest::TestDataDir() + "/cranfield/cran.all.1400");
  auto qtext = base::ReadFile(qvtest::TestDataDir() + "/cranfield/cran.qry");
  ASSERT_OK(all);
  ASSERT_OK(qtext);
  const auto docs = qvtest::ParseMarked(*all);
  ASSERT_EQ(docs.size(), 1400u);
  const auto queries = qvtest::ParseMarked(*qtext);
  ASSERT_EQ(queries.size(), 225u);

  // Four parts, each built and published; every publication announces, so
  // the last generation holds all four segments.
  std::string generation;
  for (size_t part = 0; part < kSegments; part++) {
    std::string lines;
    for (size_t i = part * docs.size() / kSegments; i < (part + 1) * docs.size() / kSegments; i++) {
      lines += base::Sprintf(R"({"id":{"high":0,"low":%s},"fields":{"title":)", docs[i].at('I'));
      base::json::AppendString(&lines, docs[i].count('T') ? docs[i].at('T') : "");
      lines += R"(,"body":)";
      base::json::AppendString(&lines, docs[i].count('W') ? docs[i].at('W') : "");
      lines += "}}\n";
    }
    const std::string name = base::Sprintf("part%d", part);
    ASSERT_OK(base::WriteFile(dir_.Join(name + ".jsonl"), lines));
    const std::string err = dir_.Join(name + ".err");
    const std::string built = qvtest::RunCommand(
        {"segment", "build", "--schema", "examples/cranfield/schema.json", "--input", dir_.Join(name + ".jsonl"),
         "--work-dir", dir_.Join(name), "--object-dir", dir_.Join(name + "-objects"), "--checkpoint", name},
        err);
    const std::string id = field(built, "segment_id");
    ASSERT_EQ(id.size(), 32u) << built;
    const std::string published = qvtest::RunCommand(
        with({"segment", "publish", "--index", kIndex, "--segment-id", id, "--segment-dir",
              dir_.Join(name + "/segment")}),
        err);
    generation = field(published, "generation_id");
    ASSERT_EQ(generation.size(), 64u) << published;
  }

  server& serve = start("serve", with({"serve", "--index", kIndex, "--listen", "127.0.0.1:0", "--cache-dir",
                                       dir_.Join("cache-serve")}));
  ASSERT_FALSE(serve.address.empty()) << why(serve);
  server& aggregator = start("aggregator", {"node", "--roles", "aggregator", "--listen", "127.0.0.1:0"});
  ASSERT_FALSE(aggregator.address.empty()) << why(aggregator);
  std::vector<std::string> workerAddrs;
  for (const char* name : {"worker-a", "worker-b"}) {
    server& w = start(name, with({"node", "--roles", "worker", "--listen", "127.0.0.1:0", "--index", kIndex,
                                  "--cache-dir", dir_.Join(std::string("cache-") + name), "--aggregators",
                                  aggregator.address, "--lane-slots", "interactive=64,streaming=64"}));
    ASSERT_FALSE(w.address.empty()) << why(w);
    workerAddrs.push_back(w.address);
  }
  const std::string workers = workerAddrs[0] + "," + workerAddrs[1];
  server& merger =
      start("merger", {"node", "--roles", "merger", "--listen", "127.0.0.1:0", "--fallback-workers", workers});
  ASSERT_FALSE(merger.address.empty()) << why(merger);
  const std::vector<std::string> coordinator = {"node", "--roles", "coordinator", "--listen", "127.0.0.1:0",
                                                "--index", kIndex, "--fallback-workers", workers};
  auto coordinatorWith = [&](std::vector<std::string> more) {
    std::vector<std::string> args = coordinator;
    args.insert(args.end(), more.begin(), more.end());
    return with(args);
  };
  std::vector<server*> asked = {&start("placed", coordinatorWith({"--aggregators", aggregator.address})),
                                &start("rotating", coordinatorWith({}))};
  if (!s3()) {
    asked.push_back(&start("tree", coordinatorWith({"--aggregators", aggregator.address, "--mergers",
                                                    merger.address, "--fan-in", "2"})));
  }
  for (server* s : asked) ASSERT_FALSE(s->address.empty()) << why(*s);

  // Four clients at once, each over its share of the queries (the workers
  // have lane slots for all of their units); what differs is noted per
  // query and checked after.
  const size_t step = s3() ? 5 : 1;
  constexpr size_t kClients = 4;
  std::vector<std::string> differences(queries.size());
  std::vector<char> compared(queries.size(), 0);
  {
    std::vector<std::jthread> clients;
    for (size_t c = 0; c < kClients; c++) {
      clients.emplace_back([&, c] {
        for (size_t i = c * step; i < queries.size(); i += kClients * step) {
          const v1::SearchRequest q = wordsQuery(queries[i].at('W'));
          const std::string want = qvtest::RankedAnswer(serve.channel, q);
          if (want.find(' ') == std::string::npos || want.starts_with("failed")) {
            differences[i] = "serve: " + want;
            continue;
          }
          for (server* s : asked) {
            if (std::string got = qvtest::RankedAnswer(s->channel, q); got != want) {
              differences[i] += s->name + " answered\n" + got + "serve\n" + want;
            }
          }
          compared[i] = 1;
        }
      });
    }
  }
  size_t count = 0;
  for (size_t i = 0; i < queries.size(); i++) {
    EXPECT_EQ(differences[i], "") << "query " << queries[i].at('I');
    count += compared[i];
  }
  EXPECT_EQ(count, (queries.size() + step - 1) / step);
  for (server* s : asked) {
    if (HasFailure()) ADD_FAILURE() << why(*s);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Answers, ::testing::Values("filesystem", "s3"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
