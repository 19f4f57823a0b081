// A small cluster of quorvantis node processes on 127.0.0.1, on the
// filesystem object store and on S3 (moto_server on loopback): the Cranfield
// sample built into three segments and published as one generation; an
// aggregator, two workers advertising to it, a merger and a coordinator
// (with --aggregators, --fallback-workers and --mergers) answer every query
// as serve does over the same generation, and so does one node holding all
// four roles. A worker killed with SIGKILL makes the coordinators reopen its
// units on the other worker before anything is emitted: the answers do not
// change. SIGTERM on each node drains it (a new call is refused with
// UNAVAILABLE "server is draining" while a call still runs), and it exits 0
// within its grace period. A lost merger costs searches only while it is
// down. A worker that stops answering holds searches up only for a unit's
// bound, and one killed behind a merger costs none.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/codec/lists.h"
#include "quorvantis/v1/admin.grpc.pb.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "quorvantis/v1/search.grpc.pb.h"
#include "test/executable_testing.h"
#include "test/node_processes.h"
#include "test/search_answers.h"
#include "test/testing.h"

namespace {

namespace v1 = quorvantis::v1;
namespace hv1 = grpc::health::v1;
using namespace std::chrono_literals;

constexpr const char* kIndex = "cranfield";
constexpr auto kGrace = 20s;

std::string field(const std::string& json, const char* key) {
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v.has_value() || v->Find(key) == nullptr) return "";
  return v->Find(key)->text();
}

using server = qvtest::NodeProcess;

// The words of a query, OR-ed over title and body, top 10 with scores.
v1::SearchRequest termQuery(const std::vector<std::string>& words) {
  v1::SearchRequest r;
  r.set_index(kIndex);
  r.set_top_k(10);
  r.mutable_scoring()->set_lexical_weight(1);
  r.mutable_result_shape()->set_include_scores(true);
  v1::BooleanQuery* any = r.mutable_query()->mutable_boolean();
  any->set_operator_(v1::BOOLEAN_OPERATOR_OR);
  for (const std::string& w : words) {
    for (const char* f : {"title", "body"}) {
      v1::TermQuery* t = any->add_clauses()->mutable_term();
      t->set_field(f);
      t->set_term(w);
    }
  }
  return r;
}

std::vector<v1::SearchRequest> queries() {
  std::vector<v1::SearchRequest> out = {
      termQuery({"boundary", "layer", "transition"}),
      termQuery({"heat", "transfer", "in", "hypersonic", "flow"}),
      termQuery({"wing", "in", "a", "propeller", "slipstream"}),
      termQuery({"pressure", "distribution"}),
  };
  v1::SearchRequest all;
  all.set_index(kIndex);
  all.set_top_k(25);
  all.mutable_scoring()->set_lexical_weight(1);
  all.mutable_result_shape()->set_include_scores(true);
  all.mutable_query()->mutable_match_all()->set_enabled(true);
  out.push_back(all);
  return out;
}

// The counters of one statistics frame.
std::map<std::string, uint64_t> counters(const v1::NodeStatsFrame& f) {
  std::map<std::string, uint64_t> out;
  for (const v1::Counter& c : f.counters()) out[c.name()] = c.value();
  return out;
}

class Cluster : public qvtest::NodeProcesses {
 protected:
  // The Cranfield sample in parts segments, each built and published; every
  // publication announces, so the last generation holds them all. Returns
  // that generation; the segment IDs go to ids.
  std::string publishParts(size_t parts, std::vector<std::string>* ids) {
    auto all = base::ReadFile("examples/cranfield/documents.jsonl");
    EXPECT_OK(all);
    if (!all) return "";
    std::vector<std::string> lines;
    for (size_t start = 0; start < all->size();) {
      size_t end = all->find('\n', start);
      if (end == std::string::npos) end = all->size();
      if (end > start) lines.push_back(all->substr(start, end - start + 1));
      start = end + 1;
    }
    EXPECT_GE(lines.size(), parts);
    std::string generation;
    for (size_t part = 0; part < parts; part++) {
      std::string docs;
      for (size_t i = part * lines.size() / parts; i < (part + 1) * lines.size() / parts; i++) docs += lines[i];
      const std::string name = base::Sprintf("part%d", part);
      EXPECT_OK(base::WriteFile(dir_.Join(name + ".jsonl"), docs));
      const std::string err = dir_.Join(name + ".err");
      std::string built = qvtest::RunCommand(
          {"segment", "build", "--schema", "examples/cranfield/schema.json", "--input", dir_.Join(name + ".jsonl"),
           "--work-dir", dir_.Join(name), "--object-dir", dir_.Join(name + "-objects"), "--checkpoint", name},
          err);
      ids->push_back(field(built, "segment_id"));
      EXPECT_EQ(ids->back().size(), 32u) << built;
      std::string published =
          qvtest::RunCommand(with({"segment", "publish", "--index", kIndex, "--segment-id", ids->back(),
                                   "--segment-dir", dir_.Join(name + "/segment")}),
                             err);
      generation = field(published, "generation_id");
      EXPECT_EQ(generation.size(), 64u) << published;
    }
    return generation;
  }

  // SIGTERM while one call (a statistics stream) still runs: health turns
  // NOT_SERVING, a new call is refused as draining, and once the running
  // call ends the node exits 0 well within its grace period.
  void drainAndStop(server& s) {
    SCOPED_TRACE(s.name);
    auto admin = v1::AdminService::NewStub(s.channel);
    grpc::ClientContext running;
    running.set_deadline(std::chrono::system_clock::now() + 60s);
    auto stats = admin->StreamNodeStats(&running, v1::NodeStatsRequest());
    v1::NodeStatsFrame frame;
    ASSERT_TRUE(stats->Read(&frame)) << why(s);

    auto health = hv1::Health::NewStub(s.channel);
    grpc::ClientContext watching;
    watching.set_deadline(std::chrono::system_clock::now() + 60s);
    auto watch = health->Watch(&watching, hv1::HealthCheckRequest());
    hv1::HealthCheckResponse status;
    ASSERT_TRUE(watch->Read(&status));
    ASSERT_EQ(status.status(), hv1::HealthCheckResponse::SERVING);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(s.child.pid, SIGTERM), 0);
    ASSERT_TRUE(watch->Read(&status));
    ASSERT_EQ(status.status(), hv1::HealthCheckResponse::NOT_SERVING);

    grpc::ClientContext late;
    late.set_deadline(std::chrono::system_clock::now() + 60s);
    auto refused = admin->StreamNodeStats(&late, v1::NodeStatsRequest());
    EXPECT_FALSE(refused->Read(&frame));
    grpc::Status st = refused->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    EXPECT_EQ(st.error_message(), "server is draining");

    running.TryCancel();
    (void)stats->Finish();
    watching.TryCancel();
    (void)watch->Finish();
    const int code = qvtest::WaitExit(s.child.pid, kGrace);
    s.child.pid = -1;
    EXPECT_EQ(code, 0) << why(s);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, kGrace);
  }

  // SIGTERM while clients keep searching: every search is answered, refused
  // with the drain status, or, once the node has closed its connections,
  // finds it gone (UNAVAILABLE); none is cut off with CANCELLED or another
  // status. The node exits 0 once its last search has ended.
  void drainUnderLoad(server& s, const v1::SearchRequest& q) {
    SCOPED_TRACE(s.name);
    constexpr int kClients = 8;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, refused{0}, gone{0};
    std::mutex mu;
    std::vector<std::string> wrong;  // guarded by mu
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([&] {
        grpc::ChannelArguments own;
        own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
        auto stub = v1::SearchService::NewStub(
            grpc::CreateCustomChannel(s.address, grpc::InsecureChannelCredentials(), own));
        while (!done.load()) {
          grpc::ClientContext cc;
          cc.set_deadline(std::chrono::system_clock::now() + 60s);
          auto stream = stub->Search(&cc, q);
          v1::SearchResponse resp;
          while (stream->Read(&resp)) {
          }
          const grpc::Status st = stream->Finish();
          if (st.ok()) {
            answered++;
          } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE && st.error_message() == "server is draining") {
            refused++;
          } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
            gone++;
          } else {
            std::lock_guard lock(mu);
            wrong.push_back(base::Sprintf("%d %s", static_cast<int>(st.error_code()), st.error_message()));
          }
        }
      });
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (answered.load() < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_GE(answered.load(), 200) << why(s);
    ASSERT_EQ(kill(s.child.pid, SIGTERM), 0);
    const int code = qvtest::WaitExit(s.child.pid, kGrace);
    s.child.pid = -1;
    done = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(code, 0) << why(s);
    std::lock_guard lock(mu);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " searches cut off, the first " << wrong.front();
    std::printf("%s drained under load: %d answered, %d refused as draining, %d found it gone\n", s.name.c_str(),
                answered.load(), refused.load(), gone.load());
  }

};

TEST_P(Cluster, AnswersAsServeDoesThroughFailuresAndStops) {
  // The sample in three segments of one generation.
  std::vector<std::string> segmentIDs;
  const std::string generation = publishParts(3, &segmentIDs);
  ASSERT_EQ(generation.size(), 64u);

  const std::string grace = "--grace-period=20s";
  server& serve = start("serve", with({"serve", "--index", kIndex, "--listen", "127.0.0.1:0", "--cache-dir",
                                       dir_.Join("cache-serve"), grace}));
  ASSERT_FALSE(serve.address.empty()) << why(serve);
  EXPECT_EQ(serve.fields["generation"], generation);

  server& aggregator = start("aggregator", {"node", "--roles", "aggregator", "--listen", "127.0.0.1:0", grace});
  ASSERT_FALSE(aggregator.address.empty()) << why(aggregator);
  EXPECT_EQ(aggregator.fields["roles"], "aggregator");
  EXPECT_EQ(aggregator.fields["generation"], "");
  auto worker = [&](const std::string& name) -> server& {
    return start(name, with({"node", "--roles", "worker", "--listen", "127.0.0.1:0", "--index", kIndex, "--cache-dir",
                             dir_.Join("cache-" + name), "--aggregators", aggregator.address, grace}));
  };
  server& victim = worker("worker-a");
  server& survivor = worker("worker-b");
  for (server* w : {&victim, &survivor}) {
    ASSERT_FALSE(w->address.empty()) << why(*w);
    EXPECT_EQ(w->fields["roles"], "worker");
    EXPECT_EQ(w->fields["node"], w->address);
    EXPECT_EQ(w->fields["generation"], generation);
  }
  // The victim first: a coordinator without aggregators or mergers sends
  // unit i first to worker i mod 2, so units 0 and 2 meet the victim first.
  const std::string workers = victim.address + "," + survivor.address;
  server& merger =
      start("merger", {"node", "--roles", "merger", "--listen", "127.0.0.1:0", "--fallback-workers", workers, grace});
  ASSERT_FALSE(merger.address.empty()) << why(merger);
  // Fan-in 2: units 0 and 1 go to the merger as one subtree, unit 2 to a
  // worker chosen by the selector.
  server& coordinator = start(
      "coordinator", with({"node", "--roles", "coordinator", "--listen", "127.0.0.1:0", "--index", kIndex,
                           "--aggregators", aggregator.address, "--fallback-workers", workers, "--mergers",
                           merger.address, "--fan-in", "2", grace}));
  ASSERT_FALSE(coordinator.address.empty()) << why(coordinator);
  EXPECT_EQ(coordinator.fields["generation"], generation);
  server& rotating = start("rotating-coordinator",
                           with({"node", "--roles", "coordinator", "--listen", "127.0.0.1:0", "--index", kIndex,
                                 "--fallback-workers", workers, grace}));
  ASSERT_FALSE(rotating.address.empty()) << why(rotating);
  server& everything = start(
      "all-roles", with({"node", "--roles", "coordinator,worker,merger,aggregator", "--listen", "127.0.0.1:0",
                         "--index", kIndex, "--cache-dir", dir_.Join("cache-all"), "--aggregators", aggregator.address,
                         "--fallback-workers", workers, grace}));
  ASSERT_FALSE(everything.address.empty()) << why(everything);
  EXPECT_EQ(everything.fields["roles"], "coordinator-merge-aggregator-worker");
  EXPECT_EQ(everything.fields["node"], everything.address);
  {
    // Its statistics carry the same identity and the role label.
    auto admin = v1::AdminService::NewStub(everything.channel);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 30s);
    auto stats = admin->StreamNodeStats(&cc, v1::NodeStatsRequest());
    v1::NodeStatsFrame f;
    ASSERT_TRUE(stats->Read(&f)) << why(everything);
    EXPECT_EQ(f.node_id(), everything.address);
    EXPECT_EQ(f.role(), "coordinator-merge-aggregator-worker");
    cc.TryCancel();
    (void)stats->Finish();
  }

  // Both workers (and the all-roles node) advertise to the aggregator: its
  // lookup names them for the generation's segments.
  {
    auto placement = v1::PlacementService::NewStub(aggregator.channel);
    v1::PlacementLookupRequest req;
    for (const std::string& id : segmentIDs) req.add_segment_ids(id);
    std::set<std::string> named;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + 10s);
      v1::PlacementSnapshot snap;
      ASSERT_TRUE(placement->Lookup(&cc, req, &snap).ok());
      named.clear();
      for (const v1::PlacementCandidate& c : snap.candidates()) named.insert(c.node_id());
      if (named.contains(victim.address) && named.contains(survivor.address) &&
          named.contains(everything.address)) {
        break;
      }
      // The condition is in another process: ask again shortly (the
      // advertisers' cadence is 1 s).
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(named.contains(victim.address) && named.contains(survivor.address) &&
                named.contains(everything.address))
        << ::testing::PrintToString(named);
  }

  const std::vector<v1::SearchRequest> qs = queries();
  std::vector<std::string> want;
  for (const v1::SearchRequest& q : qs) {
    want.push_back(qvtest::RankedAnswer(serve.channel, q));
    ASSERT_NE(want.back().find(' '), std::string::npos) << "serve: " << want.back();
  }
  auto answersAsServe = [&](server& s) {
    SCOPED_TRACE(s.name);
    for (size_t i = 0; i < qs.size(); i++) EXPECT_EQ(qvtest::RankedAnswer(s.channel, qs[i]), want[i]) << why(s);
  };
  for (server* s : {&coordinator, &rotating, &everything}) answersAsServe(*s);
  {
    // A query the segments cannot compile (a field they do not index) is the
    // client's mistake in a cluster as in serve, not an internal error.
    v1::SearchRequest unindexed = termQuery({"boundary"});
    unindexed.mutable_query()->mutable_boolean()->mutable_clauses(0)->mutable_term()->set_field("author");
    const std::string refused = qvtest::RankedAnswer(serve.channel, unindexed);
    EXPECT_EQ(refused, base::Sprintf("failed: %d invalid or unsupported search request",
                                     static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)));
    for (server* s : {&coordinator, &rotating, &everything}) {
      EXPECT_EQ(qvtest::RankedAnswer(s->channel, unindexed), refused) << s->name << why(*s);
    }
  }

  // A worker dies. The rotating coordinator's units 0 and 2 meet it first
  // and are reopened on the survivor before anything of them is emitted;
  // the selecting coordinator and the merger refuse it after one failure.
  ASSERT_EQ(kill(victim.child.pid, SIGKILL), 0);
  EXPECT_EQ(qvtest::WaitExit(victim.child.pid, 60s), 128 + SIGKILL);
  victim.child.pid = -1;
  for (server* s : {&rotating, &coordinator}) answersAsServe(*s);
  {
    // The rotating coordinator counted its reopenings.
    auto admin = v1::AdminService::NewStub(rotating.channel);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 30s);
    auto stats = admin->StreamNodeStats(&cc, v1::NodeStatsRequest());
    uint64_t retried = 0;
    v1::NodeStatsFrame f;
    while (retried == 0 && stats->Read(&f)) {
      for (const auto& [name, value] : counters(f)) {
        if (name.find("work_unit_retries_total") != std::string::npos &&
            name.find("reason=\"unavailable\"") != std::string::npos) {
          retried += value;
        }
      }
    }
    cc.TryCancel();
    (void)stats->Finish();
    // Units 0 and 2 of every query: two reopenings each.
    EXPECT_EQ(retried, 2 * qs.size());
  }

  // The aggregator first: the workers' advertisement streams end with its
  // drain rather than holding it.
  drainUnderLoad(rotating, qs[0]);
  for (server* s : {&aggregator, &coordinator, &everything, &merger, &survivor}) drainAndStop(*s);
  ASSERT_EQ(kill(serve.child.pid, SIGTERM), 0);
  EXPECT_EQ(qvtest::WaitExit(serve.child.pid, kGrace), 0) << why(serve);
  serve.child.pid = -1;
}

// The only merger of a coordinator (fan-in 2 over four segments: every
// search needs it) is killed and started again on its address. While it is
// down every search fails with the search service's own status, the cause
// staying in the coordinator's log; once it listens again, searches succeed
// within a second.
class LostMerger : public Cluster {};

TEST_P(LostMerger, SearchesFailWhileItIsDownAndSucceedWithinASecondOfItsReturn) {
  std::vector<std::string> segmentIDs;
  ASSERT_EQ(publishParts(4, &segmentIDs).size(), 64u);
  server& worker = start("worker", with({"node", "--roles", "worker", "--listen", "127.0.0.1:0", "--index", kIndex,
                                         "--cache-dir", dir_.Join("cache-worker")}));
  ASSERT_FALSE(worker.address.empty()) << why(worker);
  auto merger = [&](const std::string& name, const std::string& listen) -> server& {
    return start(name, {"node", "--roles", "merger", "--listen", listen, "--fallback-workers", worker.address});
  };
  server& first = merger("merger", "127.0.0.1:0");
  ASSERT_FALSE(first.address.empty()) << why(first);
  server& coordinator =
      start("coordinator", with({"node", "--roles", "coordinator", "--listen", "127.0.0.1:0", "--index", kIndex,
                                 "--fallback-workers", worker.address, "--mergers", first.address, "--fan-in", "2"}));
  ASSERT_FALSE(coordinator.address.empty()) << why(coordinator);
  const v1::SearchRequest q = termQuery({"boundary", "layer"});
  const std::string want = qvtest::RankedAnswer(coordinator.channel, q);
  ASSERT_NE(want.find(' '), std::string::npos) << want << why(coordinator);

  // A client searches without pause from the merger's death to its return,
  // as a loaded coordinator would be asked.
  struct answer {
    std::chrono::steady_clock::time_point at;
    std::string got;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<answer> answers;  // guarded by mu
  std::atomic<bool> done{false};
  ASSERT_EQ(kill(first.child.pid, SIGKILL), 0);
  EXPECT_EQ(qvtest::WaitExit(first.child.pid, 60s), 128 + SIGKILL);
  first.child.pid = -1;
  const auto killed = std::chrono::steady_clock::now();
  std::jthread searching([&] {
    while (!done.load()) {
      std::string got = qvtest::RankedAnswer(coordinator.channel, q);
      std::lock_guard<std::mutex> l(mu);
      answers.push_back({std::chrono::steady_clock::now(), std::move(got)});
      cv.notify_all();
    }
  });
  // The merger stays down for 5 s: long enough for gRPC's default back-off
  // (1 s, growing by 1.6) to keep a returned peer waiting for seconds.
  std::this_thread::sleep_until(killed + 5s);

  server& again = merger("merger-again", first.address);
  ASSERT_EQ(again.address, first.address) << why(again);
  const auto back = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> answered;
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_until(l, back + 30s, [&] {
      for (const answer& a : answers) {
        if (a.at > back && a.got == want) {
          answered = a.at;
          return true;
        }
      }
      return false;
    });
  }
  done.store(true);
  searching.join();
  ASSERT_TRUE(answered.has_value());
  RecordProperty("used_again_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*answered - back).count()));
  EXPECT_LT(*answered - back, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(*answered - back).count()
                                  << " ms";
  const std::string failed =
      base::Sprintf("failed: %d search storage unavailable", static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  size_t down = 0;
  for (const answer& a : answers) {
    if (a.at >= back) break;
    ++down;
    EXPECT_EQ(a.got, failed);
  }
  EXPECT_GT(down, 0u);

  // The coordinator logged the failures with their whole cause.
  const std::string log = base::ReadFile(coordinator.errPath).value_or("");
  EXPECT_NE(log.find("search failed: query_id="), std::string::npos) << log;
  EXPECT_NE(log.find("status=Unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find(first.address), std::string::npos) << log;
}

// Damaged segment data, found at the first search: a worker over a segment
// whose posting objects are truncated, or removed, fails its units as serve
// fails the same searches, DATA_LOSS "corrupt search data", and so does a
// coordinator over it. The worker writes one line per failed unit to its
// standard error, with the cause serve gives.
class DamagedSegment : public Cluster {};

TEST_P(DamagedSegment, WorkersFailAsServeDoesAndLogEachUnitWithItsCause) {
  std::vector<std::string> segmentIDs;
  ASSERT_EQ(publishParts(1, &segmentIDs).size(), 64u);
  const std::string postings =
      dir_.Join(base::Sprintf("objects/indexes/indexes/%s/segments/%s/orbelkv/cf_postings", kIndex, segmentIDs[0]));
  auto names = base::ListDir(postings);
  ASSERT_OK(names);
  ASSERT_FALSE(names->empty());
  std::map<std::string, std::string> intact;
  for (const std::string& name : *names) {
    auto bytes = base::ReadFile(postings + "/" + name);
    ASSERT_OK(bytes);
    intact[postings + "/" + name] = *bytes;
  }
  const std::vector<v1::SearchRequest> qs = {termQuery({"boundary", "layer"}), termQuery({"heat", "transfer"}),
                                             termQuery({"pressure"})};
  const std::string refused =
      base::Sprintf("failed: %d corrupt search data", static_cast<int>(grpc::StatusCode::DATA_LOSS));
  // The lines of a process's standard error that start with prefix.
  auto logged = [&](const server& s, std::string_view prefix) {
    std::vector<std::string> out;
    const std::string text = base::ReadFile(s.errPath).value_or("");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (std::string_view(text).substr(at, end - at).starts_with(prefix)) out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  auto causeOf = [](const std::string& line) {
    const size_t at = line.find(" cause=");
    return at == std::string::npos ? std::string() : line.substr(at + 7);
  };

  const struct {
    const char* name;
    bool remove;
  } kCases[] = {{"truncated", false}, {"removed", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, bytes] : intact) ASSERT_OK(base::WriteFile(path, bytes));
    // Started over the intact segment; damaged before any search reads it.
    const std::string tag = c.name;
    server& serve = start("serve-" + tag, with({"serve", "--index", kIndex, "--listen", "127.0.0.1:0", "--cache-dir",
                                                dir_.Join("cache-serve-" + tag)}));
    ASSERT_FALSE(serve.address.empty()) << why(serve);
    server& worker = start("worker-" + tag, with({"node", "--roles", "worker", "--listen", "127.0.0.1:0", "--index",
                                                  kIndex, "--cache-dir", dir_.Join("cache-worker-" + tag)}));
    ASSERT_FALSE(worker.address.empty()) << why(worker);
    server& coordinator =
        start("coordinator-" + tag, with({"node", "--roles", "coordinator", "--listen", "127.0.0.1:0", "--index",
                                          kIndex, "--fallback-workers", worker.address}));
    ASSERT_FALSE(coordinator.address.empty()) << why(coordinator);
    for (const auto& [path, bytes] : intact) {
      if (c.remove) {
        ASSERT_OK(base::RemoveFile(path));
      } else {
        ASSERT_OK(base::WriteFile(path, std::string_view(bytes).substr(0, bytes.size() / 2)));
      }
    }

    for (const v1::SearchRequest& q : qs) {
      EXPECT_EQ(qvtest::RankedAnswer(serve.channel, q), refused) << why(serve);
      EXPECT_EQ(qvtest::RankedAnswer(coordinator.channel, q), refused) << why(coordinator);
    }
    // One line per failed unit (one unit per search), naming the segment
    // and the cause serve names.
    const std::vector<std::string> served = logged(serve, "search failed: ");
    ASSERT_EQ(served.size(), qs.size()) << why(serve);
    const std::string cause = causeOf(served.back());
    EXPECT_NE(cause, "") << served.back();
    const std::vector<std::string> units = logged(worker, "work unit failed: ");
    ASSERT_EQ(units.size(), qs.size()) << why(worker);
    for (const std::string& line : units) {
      EXPECT_TRUE(line.starts_with(base::Sprintf("work unit failed: segment=%s status=DataLoss cause=", segmentIDs[0])))
          << line;
      EXPECT_EQ(causeOf(line), cause) << line;
    }

    for (server* s : {&coordinator, &worker, &serve}) {
      ASSERT_EQ(kill(s->child.pid, SIGKILL), 0);
      EXPECT_EQ(qvtest::WaitExit(s->child.pid, 60s), 128 + SIGKILL);
      s->child.pid = -1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Filesystem, DamagedSegment, ::testing::Values("filesystem"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Two workers, a coordinator that sends the units to them itself and one
// that sends every unit through a merger (fan-in 2 over four segments).
// One worker stops answering (SIGSTOP) for 5 s while four clients search
// with a 3 s deadline: a unit on it is given up at its bound (the time
// left shared among the three attempts a unit may make: about 1 s) and
// answered by the other worker, so no search takes longer than that bound
// and one retry, and every answer is serve's. Then the worker is killed:
// while the other holds every segment, no search behind the merger fails.
class StalledWorker : public Cluster {
 protected:
  void TearDown() override {
    if (stopped_ > 0) kill(stopped_, SIGCONT);  // nothing is left stopped
    Cluster::TearDown();
  }
  pid_t stopped_ = -1;
};

TEST_P(StalledWorker, HoldsSearchesUpOnlyForItsBoundAndLosesNone) {
  std::vector<std::string> segmentIDs;
  ASSERT_EQ(publishParts(4, &segmentIDs).size(), 64u);
  server& serve = start("serve", with({"serve", "--index", kIndex, "--listen", "127.0.0.1:0", "--cache-dir",
                                       dir_.Join("cache-serve")}));
  ASSERT_FALSE(serve.address.empty()) << why(serve);
  auto worker = [&](const std::string& name) -> server& {
    return start(name, with({"node", "--roles", "worker", "--listen", "127.0.0.1:0", "--index", kIndex, "--cache-dir",
                             dir_.Join("cache-" + name)}));
  };
  server& stalled = worker("worker-a");
  server& other = worker("worker-b");
  for (server* w : {&stalled, &other}) ASSERT_FALSE(w->address.empty()) << why(*w);
  const std::string workers = stalled.address + "," + other.address;
  server& merger = start("merger", {"node", "--roles", "merger", "--listen", "127.0.0.1:0", "--fallback-workers", workers});
  ASSERT_FALSE(merger.address.empty()) << why(merger);
  server& direct = start("direct", with({"node", "--roles", "coordinator", "--listen", "127.0.0.1:0", "--index", kIndex,
                                         "--fallback-workers", workers}));
  ASSERT_FALSE(direct.address.empty()) << why(direct);
  server& merging = start("merging", with({"node", "--roles", "coordinator", "--listen", "127.0.0.1:0", "--index",
                                           kIndex, "--fallback-workers", workers, "--mergers", merger.address,
                                           "--fan-in", "2"}));
  ASSERT_FALSE(merging.address.empty()) << why(merging);

  const std::vector<v1::SearchRequest> qs = queries();
  std::vector<std::string> want;
  for (const v1::SearchRequest& q : qs) {
    want.push_back(qvtest::RankedAnswer(serve.channel, q));
    ASSERT_NE(want.back().find(' '), std::string::npos) << "serve: " << want.back();
  }
  for (server* s : {&direct, &merging}) {
    for (size_t i = 0; i < qs.size(); i++) EXPECT_EQ(qvtest::RankedAnswer(s->channel, qs[i]), want[i]) << s->name;
  }

  // Four clients, each on a coordinator of its own choice, search with a
  // 3 s deadline until until; every answer is checked against serve's.
  constexpr auto kDeadline = 3s;
  struct outcome {
    int searches = 0;
    std::chrono::milliseconds slowest{0};
    std::vector<std::string> wrong;
  };
  auto load = [&](std::vector<server*> coordinators, std::chrono::steady_clock::time_point until) {
    std::vector<outcome> per(coordinators.size());
    {
      std::vector<std::jthread> clients;
      for (size_t c = 0; c < coordinators.size(); c++) {
        clients.emplace_back([&, c] {
          outcome& o = per[c];
          for (size_t i = c; std::chrono::steady_clock::now() < until; i++) {
            const size_t q = i % qs.size();
            const auto began = std::chrono::steady_clock::now();
            const std::string got = qvtest::RankedAnswer(coordinators[c]->channel, qs[q], kDeadline);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            o.searches++;
            o.slowest = std::max(o.slowest, took);
            if (got != want[q]) o.wrong.push_back(coordinators[c]->name + ": " + got.substr(0, 120));
          }
        });
      }
    }
    outcome all;
    for (outcome& o : per) {
      all.searches += o.searches;
      all.slowest = std::max(all.slowest, o.slowest);
      all.wrong.insert(all.wrong.end(), o.wrong.begin(), o.wrong.end());
    }
    return all;
  };

  ASSERT_EQ(kill(stalled.child.pid, SIGSTOP), 0);
  stopped_ = stalled.child.pid;
  const auto stopped = std::chrono::steady_clock::now();
  outcome held = load({&direct, &direct, &merging, &merging}, stopped + 5s);
  ASSERT_EQ(kill(stalled.child.pid, SIGCONT), 0);
  stopped_ = -1;
  EXPECT_TRUE(held.wrong.empty()) << held.wrong.size() << " of " << held.searches << " searches answered wrong, "
                                  << "the first " << held.wrong.front();
  EXPECT_GE(held.searches, 4);
  // The bound (a third of 3 s) and one retry, which the other worker
  // answers within its own bound.
  EXPECT_LT(held.slowest, 2s) << held.slowest.count() << " ms";
  RecordProperty("stalled_slowest_ms", static_cast<int>(held.slowest.count()));
  std::printf("worker stopped for 5 s: %d searches, the slowest %lld ms\n", held.searches,
              static_cast<long long>(held.slowest.count()));

  ASSERT_EQ(kill(stalled.child.pid, SIGKILL), 0);
  EXPECT_EQ(qvtest::WaitExit(stalled.child.pid, 60s), 128 + SIGKILL);
  stalled.child.pid = -1;
  outcome lost = load({&merging, &merging, &merging, &merging}, std::chrono::steady_clock::now() + 3s);
  EXPECT_TRUE(lost.wrong.empty()) << lost.wrong.size() << " of " << lost.searches << " searches answered wrong, "
                                  << "the first " << lost.wrong.front();
  EXPECT_GE(lost.searches, 4);
  std::printf("worker killed behind the merger: %d searches, the slowest %lld ms\n", lost.searches,
              static_cast<long long>(lost.slowest.count()));
}

INSTANTIATE_TEST_SUITE_P(Filesystem, StalledWorker, ::testing::Values("filesystem"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Filesystem, LostMerger, ::testing::Values("filesystem"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Stores, Cluster, ::testing::Values("filesystem", "s3"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
