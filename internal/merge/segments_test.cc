// A merge tree over test workers that stream the ranked lists of real
// fixture segments: the coordinator's merger delegates a subtree to a peer
// merger, both over the same workers, one of which fails a first attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/format.h"
#include "internal/analysis/analyzer.h"
#include "internal/lexical/compile.h"
#include "internal/lexical/prepare.h"
#include "internal/lexical/lexical_testing.h"
#include "internal/merge/merge_testing.h"
#include "internal/merge/service.h"
#include "internal/wire/frames.h"

namespace quorvantis::merge {
namespace {

using namespace testing;
using lexical::testing::OpenedSegment;
using lexical::testing::Or;
using lexical::testing::Term;

const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};

std::vector<segment::Document> documents(std::mt19937_64& rng, uint64_t idBase, int n) {
  std::vector<segment::Document> docs;
  for (int i = 0; i < n; i++) {
    auto text = [&](int len) {
      std::string t;
      for (int k = 0; k < len; k++) t += kWords[std::min(rng() % kWords.size(), rng() % kWords.size())] + " ";
      return t;
    };
    segment::Document d;
    d.ID = {idBase, static_cast<uint64_t>(i)};
    d.Fields.push_back({"title", text(1 + static_cast<int>(rng() % 3))});
    d.Fields.push_back({"body", text(2 + static_cast<int>(rng() % 10))});
    docs.push_back(std::move(d));
  }
  return docs;
}

std::string segmentName(int i) { return base::Sprintf("%032x", 0x5e910000 + i); }

TEST(MergeOfSegments, EqualsTheInProcessMergeOfTheirLists) {
  constexpr int kSegments = 3;
  constexpr int64_t kLimit = 40;               // per segment
  constexpr int64_t kMergeLimit = 3 * kLimit;  // every list runs to its end
  std::mt19937_64 rng(45);
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  const v1::QueryNode query = Or({Term("body", "beta"), Term("title", "gamma"), Term("body", "eta")});
  std::map<std::string, lexical::ExecutionResult> runs;
  std::vector<std::unique_ptr<OpenedSegment>> segments;
  for (int i = 0; i < kSegments; i++) {
    qvtest::SegmentFixtureOptions opts;
    opts.SegmentID[15] = static_cast<uint8_t>(i + 1);
    segments.push_back(std::make_unique<OpenedSegment>(lexical::testing::TestSchema(),
                                                       documents(rng, static_cast<uint64_t>(i + 1), 300), opts));
    ASSERT_NE(segments.back()->reader(), nullptr);
    auto q = lexical::Compile(base::Background(), lexical::testing::TestSchema(), &query, analyzer.get(), {});
    ASSERT_OK(q);
    lexical::ExecutionOptions eo;
    eo.Limit = kLimit;
    eo.LexicalWeight = 1;
    eo.BoundVersion = "tf-field-length-v1";
    auto r = lexical::Execute(base::Background(), segments.back()->reader(), &q->Selection, q->Features, eo);
    ASSERT_OK(r);
    ASSERT_EQ(r->Candidates.size(), static_cast<size_t>(kLimit));
    runs[segmentName(i)] = std::move(*r);
  }

  // Workers stream a segment's list in frames of 7; worker 1 ends its first
  // stream early.
  auto serve = [&](bool failFirst) {
    return [&runs, failFirst](const v1::WorkRequest& u, int call) {
      if (failFirst && call == 0) return Script{};
      const lexical::ExecutionResult& r = runs.at(u.segment_id());
      Script s;
      s.frames = FramesOf(r.Candidates, 7, {r.HighestUnseenBound, r.BoundValid}, r.Stats.ScoredCandidates);
      s.frames.back().mutable_progress()->set_segments_completed(1);
      return s;
    };
  };
  auto w0 = std::make_shared<ScriptedWorker>(serve(false));
  auto w1 = std::make_shared<ScriptedWorker>(serve(true));
  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<Worker> workers;
  for (const auto& w : {w0, w1}) {
    rpc::Services s;
    s.QueryWorker = w;
    servers.push_back(std::make_unique<TestServer>(s));
    workers.push_back({base::Sprintf("worker-%d", workers.size()), servers.back()->WorkerClient()});
  }
  // The peer merger and the merger the coordinator calls, each with the
  // registry of its own process.
  auto regPeer = NewRegistry(), regRoot = NewRegistry();
  ASSERT_OK(regPeer);
  ASSERT_OK(regRoot);
  auto peer = NewService("merger-b", workers, {}, 0, nullptr, &*regPeer);
  ASSERT_OK(peer);
  rpc::Services peerServices;
  peerServices.Merge = *peer;
  auto peerServer = std::make_unique<TestServer>(peerServices);
  auto root = NewService("merger-a", workers, {{"merger-b", peerServer->MergeClient()}}, 0, nullptr,
                         &*regRoot);
  ASSERT_OK(root);
  rpc::Services rootServices;
  rootServices.Merge = *root;
  auto rootServer = std::make_unique<TestServer>(rootServices);

  v1::WorkRequest unit;
  unit.set_query_id("q-45");
  unit.set_catalog_generation("gen");
  unit.mutable_search()->set_index("docs");
  *unit.mutable_search()->mutable_query() = query;
  // The digest the planner derives, which the mergers derive again.
  auto digest = wire::UnitPlanDigest("gen", &unit.search());
  ASSERT_OK(digest);
  unit.set_plan_digest(*digest);
  unit.set_result_limit(kMergeLimit);
  unit.set_page_size(65536);
  unit.set_lane(v1::INTERACTIVE);
  std::vector<std::string> names;
  std::vector<std::vector<Candidate>> lists;
  for (int i = 0; i < kSegments; i++) {
    names.push_back(segmentName(i));
    lists.push_back(runs[segmentName(i)].Candidates);
  }
  // Fan-in 2: units 0 and 1 go to the peer, unit 2 to a worker.
  Answer a = Call(*rootServer->MergeClient(), UnitsRequest(unit, names, 2));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  const std::vector<v1::WorkFrame>& frames = a.frames;
  ExpectSameCandidates(Decode(frames), MergeInProcess(lists, kMergeLimit));
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().complete());
  uint64_t scored = 0, completed = 0;
  for (const auto& fr : frames) {
    scored += fr.progress().candidates_scored();
    completed += fr.progress().segments_completed();
  }
  uint64_t wantScored = 0;
  for (const auto& [_, r] : runs) wantScored += r.Stats.ScoredCandidates;
  EXPECT_EQ(scored, wantScored);
  EXPECT_EQ(completed, static_cast<uint64_t>(kSegments));

  // The peer ran units 0 (worker 0) and 1 (worker 1, then worker 0); the
  // root ran the peer's subtree and unit 2 (worker 0).
  EXPECT_EQ(Count(regPeer->Distributed.WorkUnitRetries, "truncated"), 1);
  EXPECT_EQ(Count(regRoot->Distributed.WorkUnitRetries, "truncated"), 0);
  // The root stops reading the peer at its complete frame, so the peer's
  // handler may still be counting its run when the root's answer arrives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Count(regPeer->Merge.Children, "completed") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const metrics::Registry* r : {&*regPeer, &*regRoot}) {
    for (std::string_view reason : {"lost", "budget", "contract", "canceled"}) {
      EXPECT_EQ(Count(r->Distributed.WorkUnitFailures, reason), 0) << reason;
    }
    EXPECT_EQ(Count(r->Merge.Runs, "success"), 1);
    EXPECT_EQ(Count(r->Merge.Children, "completed"), 2);
    EXPECT_EQ(r->Merge.BufferedFrames.Value(), 0);
  }
  EXPECT_EQ(w0->requests().size(), 3u);
  EXPECT_EQ(w1->requests().size(), 1u);

  EXPECT_TRUE(w0->waitIdle());
  EXPECT_TRUE(w1->waitIdle());
  rootServer->Stop();
  peerServer->Stop();
  for (auto& s : servers) s->Stop();
}

}  // namespace
}  // namespace quorvantis::merge
