/*
 * Tests the merge service from the bottom up: the configuration checks, the error mapping, the
 * frame packer and the unit tree are called directly, and whole merges then run over real gRPC.
 * For those, the fixture starts a server per scripted worker and peer, builds the merge service
 * over the endpoints added so far and serves it too, so a test must add its workers and peers
 * before it calls Merger. A test scripts the runs the children answer with, calls the merger as a
 * coordinator would, and compares the decoded frames with an in-process merge of the same runs.
 * What the caller can't see is checked through receipts, metric counters and the requests the
 * scripted servers recorded.
 */
#include "internal/merge/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <random>

#include "base/format.h"
#include "internal/codec/errors.h"
#include "internal/merge/frame_packer.h"
#include "internal/merge/merge_testing.h"
#include "internal/rpc/client_queue.h"
#include "test/testing.h"

namespace quorvantis::merge {
namespace {

using namespace testing;
using base::StatusCode;

// The digests these tests derive instead of the real ones, so that the
// messages name them plainly.
base::Result<std::string> testDigest(std::string_view generation, const v1::SearchRequest* search) {
  // One index name fails on purpose, so that a test can reach the path where a derivation returns
  // an error instead of a digest that differs.
  if (search->index() == "undigestable") return base::Err(base::NewError("search: no digest"));
  return base::Sprintf("digest/%s/%s", generation, search->index());
}

// Fixed width and zero padding make text order equal to index order, which the merge's check for
// ascending segments relies on. Counting from 1 keeps the first ID from being all zeros: index 0
// ends in 1, and index 15 ends in 10 (hexadecimal).
std::string segmentID(int i) { return base::Sprintf("%032x", i + 1); }

// A valid request of n units: query "q1", generation "g1", lane
// INTERACTIVE, every unit digested and paged alike.
v1::MergeRequest Request(int n, uint64_t limit = 1000, uint32_t page = 65536) {
  // One unit serves as the pattern for all of them, since a merge refuses units that differ in
  // query, generation, lane, limit or page size. Only the segment ID changes from unit to unit.
  v1::WorkRequest u;
  u.set_query_id("q1");
  u.set_catalog_generation("g1");
  u.mutable_search()->set_index("idx");
  // Must equal what testDigest derives from the generation and index set above. A test that
  // changes either one without this text gets a plan digest mismatch.
  u.set_plan_digest("digest/g1/idx");
  u.set_result_limit(limit);
  u.set_page_size(page);
  u.set_lane(v1::INTERACTIVE);
  std::vector<std::string> segments;
  for (int i = 0; i < n; i++) segments.push_back(segmentID(i));
  return UnitsRequest(u, segments);
}

// Every frame but the last carries the exact score of the next candidate
// as its bound; sequences and result ordinals run on; exactly the last is
// complete.
void ExpectFrameContract(const std::vector<v1::WorkFrame>& frames, Bound final) {
  // A fatal assertion in a helper leaves only the helper, so the calling test goes on after a
  // failure here.
  ASSERT_FALSE(frames.empty());
  // Counts results, not frames: after frames of 3 and 3 results the next one must start at ordinal
  // 6. A frame without results leaves it unchanged.
  uint64_t ordinal = 0;
  for (size_t k = 0; k < frames.size(); k++) {
    const v1::WorkFrame& f = frames[k];
    EXPECT_EQ(f.frame_sequence(), k);
    EXPECT_EQ(f.complete(), k + 1 == frames.size());
    if (f.result().result_count() > 0) {
      EXPECT_EQ(f.result().result_ordinal(), ordinal);
      EXPECT_EQ(f.result().id_encoding(), v1::ID_ENCODING_FIXED128);
      EXPECT_EQ(f.result().score_encoding(), v1::SCORE_ENCODING_FLOAT32);
      EXPECT_EQ(f.result().ordering(), v1::EXACT);
      auto scores = codec::DecodeScores(f.result().packed_scores());
      ASSERT_OK(scores);
      ASSERT_EQ(scores->size(), f.result().result_count());
      // Candidates come best first, so the range of a frame is simply its first and its last
      // score.
      EXPECT_EQ(f.result().score_range().maximum(), scores->front());
      EXPECT_EQ(f.result().score_range().minimum(), scores->back());
      for (size_t i = 0; i < scores->size(); i++) {
        // The packed list holds scores rounded to 32 bits beside the exact doubles. Rounding the
        // double must give the packed value bit for bit, so plain equality is right here.
        EXPECT_EQ((*scores)[i], static_cast<float>(f.scores_float64(static_cast<int>(i))));
      }
      ordinal += f.result().result_count();
    }
    EXPECT_TRUE(f.bound_valid());
    if (k + 1 < frames.size()) {
      // Compares doubles exactly: the bound has to be the next frame's first score itself, not its
      // rounded form. Reading score 0 of the next frame presumes that a frame which follows
      // another carries at least one result.
      EXPECT_EQ(f.highest_unseen_score_bound(), frames[k + 1].scores_float64(0)) << "frame " << k;
    } else {
      EXPECT_EQ(f.bound_valid(), final.Valid);
      if (final.Valid) {
        EXPECT_EQ(f.highest_unseen_score_bound(), final.Score);
      }
    }
  }
}

TEST(NewService, Refusals) {
  // A gRPC channel connects lazily, so these stubs count as present clients although no server
  // stands behind them. The checks look at the configuration and make no call.
  auto stub = std::shared_ptr<v1::QueryWorkerService::StubInterface>(
      v1::QueryWorkerService::NewStub(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials())));
  auto peer = std::shared_ptr<v1::MergeService::StubInterface>(
      v1::MergeService::NewStub(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials())));
  struct Case {
    std::string node;
    std::vector<Worker> workers;
    std::vector<Peer> peers;
    int64_t retries;
    std::string want;
  };
  // Each row breaks one rule and keeps the rest valid, so the message shows which check refused
  // it. The row with two workers proves that the reported index counts from 0 and names the faulty
  // entry, not the first one.
  const std::vector<Case> cases = {
      {"", {{"w", stub}}, {}, 0, "merge: incompatible configuration: a node identity is required"},
      {"n", {}, {}, 0, "merge: incompatible configuration: at least one worker endpoint is required"},
      {"n", {{"w", stub}, {"", stub}}, {}, 0,
       "merge: incompatible configuration: worker 1 needs an identity and a client"},
      {"n", {{"w", nullptr}}, {}, 0,
       "merge: incompatible configuration: worker 0 needs an identity and a client"},
      {"n", {{"w", stub}}, {{"p", nullptr}}, 0,
       "merge: incompatible configuration: peer 0 needs an identity and a client"},
      {"n", {{"w", stub}}, {{"p", peer}}, -1,
       "merge: incompatible configuration: retry budget -1 is negative"},
  };
  for (const Case& c : cases) {
    auto s = NewService(c.node, c.workers, c.peers, c.retries, nullptr, nullptr);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_TRUE(base::Is(s.error(), ErrIncompatibleConfiguration));
  }
  // The smallest accepted setup: one worker, no peers, no receipt callback and no registry. The
  // budget of 0 is legal and selects the default, unlike the -1 refused above.
  EXPECT_OK(NewService("n", {{"w", stub}}, {}, 0, nullptr, nullptr));
}

TEST(RpcError, Mapping) {
  struct Case {
    base::Error err;
    StatusCode code;
    std::string message;  // empty: the error's own text
    bool same;            // passes unchanged
  };
  // The status sits below a wrapping message, so the mapping has to search the error chain and
  // can't just look at the outermost error.
  const base::Error carried = base::Errorf("merge: child 0: %w", base::StatusErr(StatusCode::kNotFound, "gone"));
  const Case kCases[] = {
      // A peer's status passes with its code and fixed words, never its text.
      {carried, StatusCode::kNotFound, "not found", false},
      {base::Errorf("x: %w", base::ErrCanceled), StatusCode::kCanceled, "merge canceled", false},
      {base::ErrDeadlineExceeded, StatusCode::kDeadlineExceeded, "merge deadline exceeded", false},
      {base::Errorf("%w: bad", ErrInvalidMergeRequest), StatusCode::kInvalidArgument, "", false},
      {base::Errorf("%w: bad", ErrPlanDigestMismatch), StatusCode::kFailedPrecondition, "", false},
      {base::Errorf("%w: bad", ErrIncompatibleConfiguration), StatusCode::kFailedPrecondition, "", false},
      {base::Errorf("%w: bad", ErrUnimplementedMergeForm), StatusCode::kUnimplemented, "", false},
      {base::Errorf("merge: child 1: %w: bad", ErrWorkStreamViolated), StatusCode::kInternal, "internal merge error",
       false},
      {base::Errorf("merge: child 1: %w", ErrChildNoProgress), StatusCode::kInternal, "internal merge error", false},
      {base::Errorf("merge: child 1: %w", ErrChildOutOfOrder), StatusCode::kInternal, "internal merge error", false},
      {base::Errorf("%w", base::StatusErr(StatusCode::kUnknown, "who knows")), StatusCode::kInternal,
       "internal merge error", false},
      {base::NewError("secret detail"), StatusCode::kInternal, "internal merge error", false},
  };
  for (const Case& c : kCases) {
    const base::Error got = rpcError(c.err);
    const auto* st = base::As<base::StatusError>(got);
    ASSERT_NE(st, nullptr) << c.err.Message();
    EXPECT_EQ(st->code(), c.code) << c.err.Message();
    if (c.same) {
      EXPECT_EQ(got, c.err);
    }
    // An empty message marks the classes that tell the caller what is wrong with its request.
    // These keep their own text, and the original error must stay reachable through the returned
    // status.
    if (!c.same && c.message.empty()) {
      EXPECT_EQ(st->message(), c.err.Message());
      EXPECT_TRUE(base::Is(got, c.err)) << "the cause stays testable";
    }
    if (!c.message.empty()) {
      EXPECT_EQ(st->message(), c.message);
    }
  }
  // An empty error means success and has to stay empty. Were it mapped to INTERNAL like an unknown
  // error, finished merges would be reported as failed.
  EXPECT_OK(rpcError({}));
}

TEST(FramePacker, EntriesPerPage) {
  struct Case {
    int64_t page;
    int64_t limit;
    int64_t want;
  };
  // The page sizes sit at the edges of (page - 148) / 20, rounded down: 168 gives 20 / 20 = 1, 187
  // gives 39 / 20 = 1, and 188 gives 40 / 20 = 2. For 262144 it is 261996 / 20 = 13099, unless a
  // smaller limit, such as 5, decides.
  const Case kCases[] = {
      {168, 100, 1}, {187, 100, 1}, {188, 100, 2}, {262144, 100000, 13099}, {262144, 5, 5}, {1048576, 2097152, 52421},
  };
  for (const Case& c : kCases) {
    auto p = newFramePacker(c.page, c.limit);
    ASSERT_OK(p);
    EXPECT_EQ(p->maxEntries(), c.want) << c.page << " " << c.limit;
  }
  // The fixed seed yields the same 200 pairs on each run, so a failure can be repeated. Pages
  // start at 168, the smallest that holds one entry, and limits end at 2097152, the largest the
  // codec takes.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; i++) {
    const int64_t page = 168 + static_cast<int64_t>(rng() % 4000000);
    const int64_t limit = 1 + static_cast<int64_t>(rng() % 2097152);
    auto p = newFramePacker(page, limit);
    ASSERT_OK(p);
    // An entry takes 20 bytes, 16 for its 128-bit ID and 4 for its float score. The 148 bytes
    // taken off first are the 128 reserved per frame and 20 more for the encoding of the lists.
    EXPECT_EQ(p->maxEntries(), std::min(limit, (page - 148) / 20)) << page << " " << limit;
  }
  // Two different refusals: 128 is used up by the reserve alone, while 167 leaves some payload but
  // is one byte short of the 168 that a single entry needs.
  auto none = newFramePacker(128, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "merge: invalid merge request: page size 128 leaves no payload space");
  auto tiny = newFramePacker(167, 10);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Message(), "merge: invalid merge request: page size 167 cannot hold one result");
  // The first probe asks the codec for more entries than a list may hold.
  auto huge = newFramePacker(1048576, 2097153);
  ASSERT_FALSE(huge);
  // Both errors have to be in the chain. The request class makes the answer INVALID_ARGUMENT, and
  // the codec class keeps the real cause testable.
  EXPECT_TRUE(base::Is(huge.error(), ErrInvalidMergeRequest));
  EXPECT_TRUE(base::Is(huge.error(), codec::ErrValueExceedsLimits));
}

TEST(FramePacker, PacksAChunk) {
  auto p = newFramePacker(65536, 1000);
  ASSERT_OK(p);
  // The first score has no exact 32-bit form: floats near 3 lie about 0.00000024 apart, so it
  // rounds to 3. That makes the rounded and the exact lists differ, and a mix-up of the two would
  // show.
  const std::vector<Candidate> chunk = {Cand(3.0000001, 1, 2), Cand(2.5, 3, 4), Cand(-1, 5, 6)};
  v1::WorkFrame f;
  ASSERT_OK(p->pack(chunk, &f));
  EXPECT_EQ(f.result().result_count(), 3u);
  EXPECT_EQ(f.result().result_ordinal(), 0u);
  EXPECT_EQ(f.result().score_range().maximum(), static_cast<float>(3.0000001));
  EXPECT_EQ(f.result().score_range().minimum(), -1);
  EXPECT_EQ(f.scores_float64(0), 3.0000001);  // exact beside the rounded list
  // The packer fills in the result part only. Progress and the segment are not its concern and
  // must stay unset.
  EXPECT_FALSE(f.has_progress());
  EXPECT_TRUE(f.segment_id().empty());
  ExpectSameCandidates(Decode({f}), chunk);
  v1::WorkFrame g;
  // The same packer packs a second chunk, and the ordinal goes on at 3, the size of the first
  // chunk. The packer thus keeps state between calls, and one instance must not serve two merges.
  ASSERT_OK(p->pack(std::span(chunk).first(1), &g));
  EXPECT_EQ(g.result().result_ordinal(), 3u);
}

TEST(GroupUnits, Levels) {
  // Reduces a span to the ranges of its direct children, so one level of the tree can be compared
  // as a plain list. Deeper levels need a second call on a child.
  auto shape = [](const unitSpan& s) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const unitSpan& c : s.children) out.emplace_back(c.low, c.high);
    return out;
  };
  using spans = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(shape(groupUnits(40, 32)), (spans{{0, 32}, {32, 40}}));
  // 33 units fill one group of 32 and leave one over. The single unit has to become a leaf of the
  // root, not a group of one, because a leaf goes to a worker while a group would be sent to a
  // peer as a merge with nothing to merge.
  const unitSpan s33 = groupUnits(33, 32);
  EXPECT_EQ(shape(s33), (spans{{0, 32}, {32, 33}}));
  EXPECT_TRUE(s33.children[1].leaf());
  EXPECT_EQ(s33.children[0].children.size(), 32u);
  // With no more units than the fan-in there is no middle level: the root holds the five leaves
  // itself, and such a merge needs no peer.
  const unitSpan s5 = groupUnits(5, 32);
  EXPECT_EQ(s5.children.size(), 5u);
  for (const unitSpan& c : s5.children) EXPECT_TRUE(c.leaf());
  EXPECT_EQ(shape(groupUnits(70, 32)), (spans{{0, 32}, {32, 64}, {64, 70}}));
  // Fan-in 2 over 5: ((0 1) (2 3)) and the single 4 passes up.
  const unitSpan s = groupUnits(5, 2);
  EXPECT_EQ(shape(s), (spans{{0, 4}, {4, 5}}));
  EXPECT_EQ(shape(s.children[0]), (spans{{0, 2}, {2, 4}}));
}

// A merge node with test workers and peers on servers of their own.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry has to exist before Merger hands its address to the service. If creating it
    // fails, the test body is skipped, but TearDown still runs.
    auto reg = NewRegistry();
    ASSERT_OK(reg);
    registry_ = std::make_unique<metrics::Registry>(std::move(*reg));
  }
  void TearDown() override {
    // Checked while the servers are still up: each stream the merger opened has to end because the
    // merge ended it, not because a server was stopped.
    for (const auto& w : workers_) EXPECT_TRUE(w->waitIdle()) << "a worker call was left open";
    for (const auto& p : peers_) EXPECT_TRUE(p->waitIdle()) << "a peer call was left open";
    // The merger stops before the servers it calls. It is null when SetUp failed or a test never
    // called Merger.
    if (merger_) merger_->Stop();
    for (auto& s : servers_) s->Stop();
  }

  ScriptedWorker& AddWorker(ScriptedWorker::Scripter script) {
    auto w = std::make_shared<ScriptedWorker>(std::move(script));
    rpc::Services services;
    services.QueryWorker = w;
    servers_.push_back(std::make_unique<TestServer>(services));
    // The name uses the count before this worker is added, so the first one is worker-0. The order
    // of the calls matters, since units are assigned to workers by their position in this list.
    workerEndpoints_.push_back({base::Sprintf("worker-%d", workers_.size()), servers_.back()->WorkerClient()});
    workers_.push_back(w);
    // The reference stays valid when more workers are added: the vector may move its pointers, but
    // the worker itself stays where it was allocated.
    return *w;
  }
  ScriptedPeer& AddPeer(ScriptedPeer::Scripter script) {
    auto p = std::make_shared<ScriptedPeer>(std::move(script));
    rpc::Services services;
    // Serves the merge role instead of the worker role. Peers live in a list of their own, so
    // their numbering starts at 0 whatever workers exist.
    services.Merge = p;
    servers_.push_back(std::make_unique<TestServer>(services));
    peerEndpoints_.push_back({base::Sprintf("peer-%d", peers_.size()), servers_.back()->MergeClient()});
    peers_.push_back(p);
    return *p;
  }
  // The merge service over the workers and peers added so far, served.
  v1::MergeService::StubInterface& Merger(int64_t retries = 0, Service::Digester digest = testDigest) {
    // The endpoint lists are passed by value, so a worker or peer added after this point is
    // unknown to the service. A retries value of 0 selects the service's default budget and does
    // not turn retries off.
    auto s = NewService("merger-1", workerEndpoints_, peerEndpoints_, retries,
                        [this](const Receipt& r) {
                          // The loop is non-null only on a thread that runs a queue's loop. The
                          // receipt callback is thus used as a probe for the kind of thread the
                          // merge ran on.
                          if (rpc::QueueLoop::Current() != nullptr) onLoop_.fetch_add(1);
                          std::lock_guard lock(receiptsMu_);
                          receipts_.push_back(r);
                          receiptCame_.notify_all();
                        },
                        registry_.get());
    EXPECT_OK(s);
    service_ = *s;
    // Has to come before the server below starts: the digester is a plain field that merges read
    // without a lock.
    service_->DigestPlansWithForTesting(digest);
    rpc::Services services;
    services.Merge = service_;
    merger_ = std::make_unique<TestServer>(services);
    client_ = merger_->MergeClient();
    return *client_;
  }
  size_t WorkerCalls() {
    // Sums the requests recorded by all workers. A retried unit therefore counts once for each
    // attempt.
    size_t n = 0;
    for (const auto& w : workers_) n += w->requests().size();
    return n;
  }
  double Counter(const metrics::CounterVec& vec, std::string_view v) { return Count(vec, v); }
  // The receipts of the calls answered so far.
  std::vector<Receipt> Receipts() {
    // Returns a copy made under the lock, so a test can look through it while a later merge
    // appends.
    std::lock_guard lock(receiptsMu_);
    return receipts_;
  }
  // Whether n receipts have come within kWait: a merge delivers its
  // receipt after its caller may have seen its end.
  bool WaitReceipts(size_t n) {
    // Here n is the total since the fixture was set up, not the number of new receipts, so callers
    // pass their earlier count plus one. Receipts that came before the wait count at once, and
    // false means the time ran out.
    std::unique_lock lock(receiptsMu_);
    return receiptCame_.wait_for(lock, kWait, [&] { return receipts_.size() >= n; });
  }

  // Declared first and so destroyed last. The service holds a bare pointer to the registry, which
  // must outlive it.
  std::unique_ptr<metrics::Registry> registry_;
  std::vector<std::unique_ptr<TestServer>> servers_;
  std::vector<std::shared_ptr<ScriptedWorker>> workers_;
  std::vector<std::shared_ptr<ScriptedPeer>> peers_;
  std::vector<Worker> workerEndpoints_;
  std::vector<Peer> peerEndpoints_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<TestServer> merger_;
  std::shared_ptr<v1::MergeService::StubInterface> client_;
  // Written on the merger's handler threads before the call's status goes
  // out, read by the test once the call returned: an order that only gRPC
  // knows, hence the lock.
  std::mutex receiptsMu_;
  std::condition_variable receiptCame_;
  std::vector<Receipt> receipts_;  // guarded by receiptsMu_
  // Changed outside the lock, hence atomic. It only grows during a test, so tests compare the
  // difference across one call.
  std::atomic<int> onLoop_{0};     // receipts delivered with a queue's loop lent
};

// Each worker streams the run of the unit's segment from a copy of runs of
// its own: its handler's reads come before the end of the test only by way
// of the frames they sent through gRPC, and the test's runs end with it.
ScriptedWorker::Scripter Serve(std::map<std::string, std::vector<Candidate>> runs, size_t per) {
  // The map is moved into the closure, which then owns it. A segment without a run makes at()
  // throw instead of passing as an empty run, so a wrongly routed unit can't go unnoticed.
  return [runs = std::move(runs), per](const v1::WorkRequest& u, int) {
    Script s;
    // The final bound of minus infinity, marked valid, says that nothing is left in the run. The
    // 10 is the number of candidates each run reports as scored, which the progress sums rely on.
    s.frames = FramesOf(runs.at(u.segment_id()), per, {kMinusInf, true}, 10);
    return s;
  };
}

TEST_F(ServiceTest, RequestRefusals) {
  // There only because the service needs at least one worker. No case may reach it.
  AddWorker([](const v1::WorkRequest&, int) { return Script{}; });
  auto& merger = Merger();
  struct Case {
    const char* name;
    std::function<void(v1::MergeRequest&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string u1 = "\"" + segmentID(1) + "\"";
  // Each change starts from a valid request of two units and breaks one rule. As the checks run in
  // a fixed order and stop at the first failure, a change must also leave all earlier checks
  // satisfied.
  const std::vector<Case> cases = {
      {"query", [](auto& r) { r.clear_query_id(); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: query identity is required"},
      {"generation", [](auto& r) { r.clear_catalog_generation(); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: the pinned generation is required"},
      {"digest", [](auto& r) { r.clear_plan_digest(); }, grpc::FAILED_PRECONDITION,
       "merge: plan digest mismatch: a merge carries the plan it was planned for"},
      {"inputs", [](auto& r) { r.add_inputs()->set_worker_id("w"); }, grpc::UNIMPLEMENTED,
       "merge: unimplemented merge form: pre-opened input streams are reserved"},
      {"lane", [](auto& r) { r.set_lane(v1::QUERY_LANE_UNSPECIFIED); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: the lane is required"},
      {"limit 0", [](auto& r) { r.set_result_limit(0); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: result limit 0 is outside [1,2147483647]"},
      {"limit 2^31", [](auto& r) { r.set_result_limit(2147483648); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: result limit 2147483648 is outside [1,2147483647]"},
      {"fan-in 1", [](auto& r) { r.set_fan_in_limit(1); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: fan-in 1 never reduces a level"},
      {"fan-in 2^31", [](auto& r) { r.set_fan_in_limit(2147483648u); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: fan-in 2147483648 is out of range (at most 2147483647)"},
      {"fan-in 2^32-1", [](auto& r) { r.set_fan_in_limit(4294967295u); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: fan-in 4294967295 is out of range (at most 2147483647)"},
      {"one unit", [](auto& r) { r.mutable_units()->RemoveLast(); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: 1 units merge nothing"},
      {"no peers", [](auto& r) { r = Request(40); }, grpc::FAILED_PRECONDITION,
       "merge: incompatible configuration: 40 units exceed fan-in 32 and this node has no peers to delegate to"},
      {"no search", [](auto& r) { r.mutable_units(1)->clear_search(); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: unit 1 is missing its segment or search"},
      {"no segment", [](auto& r) { r.mutable_units(0)->clear_segment_id(); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: unit 0 is missing its segment or search"},
      {"equal IDs", [](auto& r) { r.mutable_units(1)->set_segment_id(segmentID(0)); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: units 0 and 1 are not in ascending catalog order"},
      {"descending", [](auto& r) { r.mutable_units(0)->set_segment_id(segmentID(5)); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: units 0 and 1 are not in ascending catalog order"},
      {"unit query", [](auto& r) { r.mutable_units(1)->set_query_id("q2"); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: unit " + u1 + " answers query \"q2\", the merge runs \"q1\""},
      {"unit generation", [](auto& r) { r.mutable_units(1)->set_catalog_generation("g0"); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: unit " + u1 + " names generation \"g0\", the merge runs \"g1\""},
      {"unit lane", [](auto& r) { r.mutable_units(1)->set_lane(v1::STREAMING); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: unit " + u1 + " runs lane STREAMING, the merge runs INTERACTIVE"},
      {"unit lane number", [](auto& r) { r.mutable_units(1)->set_lane(static_cast<v1::QueryLane>(9)); },
       grpc::INVALID_ARGUMENT, "merge: invalid merge request: unit " + u1 + " runs lane 9, the merge runs INTERACTIVE"},
      {"unit limit", [](auto& r) { r.mutable_units(1)->set_result_limit(10); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: unit " + u1 + " plans limit 10, the merge runs at 1000"},
      {"no page size", [](auto& r) { r.mutable_units(1)->set_page_size(0); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: unit " + u1 + " states no page size"},
      {"page sizes differ", [](auto& r) { r.mutable_units(1)->set_page_size(70000); }, grpc::INVALID_ARGUMENT,
       "merge: invalid merge request: unit " + u1 + " pages 70000 bytes, unit \"" + segmentID(0) +
           "\" pages 65536"},
      {"threshold hint", [](auto& r) { r.mutable_units(1)->set_global_threshold_hint(0.5); }, grpc::UNIMPLEMENTED,
       "merge: unimplemented merge form: unit " + u1 +
           " carries a threshold hint; hint dispatch needs a done-but-bounded cursor state first"},
      {"NaN hint", [](auto& r) { r.mutable_units(0)->set_global_threshold_hint(NAN); }, grpc::UNIMPLEMENTED,
       "merge: unimplemented merge form: unit \"" + segmentID(0) +
           "\" carries a threshold hint; hint dispatch needs a done-but-bounded cursor state first"},
      {"unit digest", [](auto& r) { r.mutable_units(1)->set_plan_digest("other"); }, grpc::FAILED_PRECONDITION,
       "merge: plan digest mismatch: the merge declares \"digest/g1/idx\", unit " + u1 + " declares \"other\""},
      {"derived digest",
       [](auto& r) {
         // The merge and its units change together. If only one side changed, the comparison of
         // the declared digests would refuse the request before the derivation is compared.
         r.set_plan_digest("digest/g1/other");
         for (auto& u : *r.mutable_units()) u.set_plan_digest("digest/g1/other");
       },
       grpc::FAILED_PRECONDITION,
       "merge: plan digest mismatch: the merge declares \"digest/g1/other\", unit \"" + segmentID(0) +
           "\" derives \"digest/g1/idx\""},
      {"a later unit's search differs",
       [](auto& r) { r.mutable_units(1)->mutable_search()->set_index("other"); }, grpc::FAILED_PRECONDITION,
       "merge: plan digest mismatch: the merge declares \"digest/g1/idx\", unit " + u1 +
           " derives \"digest/g1/other\""},
      {"digest fails", [](auto& r) { r.mutable_units(0)->mutable_search()->set_index("undigestable"); },
       grpc::FAILED_PRECONDITION, "merge: plan digest mismatch: search: no digest"},
      {"page size 128",
       [](auto& r) {
         // Both units get the same size, or the check for differing page sizes would answer first.
         // The refusal wanted here is the frame packer's.
         for (auto& u : *r.mutable_units()) u.set_page_size(128);
       },
       grpc::INVALID_ARGUMENT, "merge: invalid merge request: page size 128 leaves no payload space"},
      {"limit beyond the codec",
       [](auto& r) {
         // 2097153 lies within the allowed range of 1 to 2147483647 and the units agree with it,
         // so the request passes these checks and fails only when a page of that many entries is
         // sized.
         r.set_result_limit(2097153);
         for (auto& u : *r.mutable_units()) u.set_result_limit(2097153);
       },
       grpc::INVALID_ARGUMENT, "merge: invalid merge request: codec: value exceeds limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, so no change leaks into the next one.
    v1::MergeRequest r = Request(2);
    c.change(r);
    Answer a = Call(merger, r);
    EXPECT_EQ(a.status.error_code(), c.code);
    EXPECT_EQ(a.status.error_message(), c.message);
    EXPECT_TRUE(a.frames.empty());
  }
  EXPECT_EQ(WorkerCalls(), 0u);  // nothing is dialled for a refused request
  // A receipt sums up a merge that ran, and a refused request never gets that far.
  EXPECT_TRUE(Receipts().empty());
}

// Units beyond the fan-in go to a peer as sub-merges of the tree's level;
// 0 stands for a fan-in of 32.
TEST_F(ServiceTest, SubMergesGoToPeers) {
  AddWorker([](const v1::WorkRequest&, int) { return Script{}; });
  // The scores interleave without ties: 10, 9, 8, 7, 6 on the left and 9.5, 8.5, 7.5, 6.5 on the
  // right. The merge therefore has to switch runs after each candidate.
  const std::vector<Candidate> left = Ranked(5, 10, 1, 100), right = Ranked(4, 9.5, 1, 200);
  auto& peer = AddPeer([&](const v1::MergeRequest& r, int) {
    Script s;
    // Tells the two sub-merges apart by their size, since the order in which they arrive is not
    // fixed: 40 units at fan-in 32 split into 32 and 8.
    s.frames = FramesOf(r.units_size() == 32 ? left : right, 2, {kMinusInf, true}, 1);
    return s;
  });
  auto& merger = Merger();
  const v1::MergeRequest req = Request(40);
  Answer a = Call(merger, req);
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ASSERT_TRUE(peer.waitIdle(2));
  // Both are asked for at once, so they arrive in any order.
  auto subs = peer.requests();
  ASSERT_EQ(subs.size(), 2u);
  // Segment IDs sort like unit indexes, so ordering by the first unit puts the sub-merge of units
  // 0 to 31 before that of units 32 to 39.
  std::sort(subs.begin(), subs.end(), [](const v1::MergeRequest& a, const v1::MergeRequest& b) {
    return a.units(0).segment_id() < b.units(0).segment_id();
  });
  const int sizes[] = {32, 8};
  for (size_t k = 0; k < 2; k++) {
    const v1::MergeRequest& s = subs[k];
    ASSERT_EQ(s.units_size(), sizes[k]);
    for (int i = 0; i < s.units_size(); i++) {
      // Units are passed on byte for byte. Sub-merge k starts at unit 32k, so unit 3 of the second
      // one is unit 35 of the request.
      EXPECT_EQ(s.units(i).SerializeAsString(), req.units(static_cast<int>(k) * 32 + i).SerializeAsString());
    }
    EXPECT_EQ(s.query_id(), "q1");
    EXPECT_EQ(s.catalog_generation(), "g1");
    EXPECT_EQ(s.plan_digest(), "digest/g1/idx");
    EXPECT_EQ(s.lane(), v1::INTERACTIVE);
    // The limit goes down undivided, because all the best results may come from a single subtree.
    EXPECT_EQ(s.result_limit(), 1000u);
    // The peer gets the fan-in that was actually applied, written out as 32, so both levels build
    // the same tree.
    EXPECT_EQ(s.fan_in_limit(), 32u);
    EXPECT_EQ(s.inputs_size(), 0);
  }
  EXPECT_EQ(WorkerCalls(), 0u);  // no unit of this level goes to a worker
  ExpectSameCandidates(Decode(a.frames), MergeInProcess({left, right}, 1000));
  ExpectFrameContract(a.frames, {kMinusInf, true});
  const std::vector<Receipt> receipts = Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].Attempts, (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(receipts[0].ChildrenCompleted, 2);
}

// Two units over three workers: unit 0 on worker 0; unit 1 on worker 1,
// whose stream ends early, and then on worker 2.
TEST_F(ServiceTest, UnitsRotateOverWorkersAndRetry) {
  std::map<std::string, std::vector<Candidate>> runs;
  // The runs are 20, 18.5, 17, 15.5, 14, 12.5, 11 and 19, 17.75, 16.5, 15.25, 14, 12.75. They have
  // different lengths and one equal score.
  runs[segmentID(0)] = Ranked(7, 20, 1.5, 1000);
  runs[segmentID(1)] = Ranked(6, 19, 1.25, 2000);
  // 14 stands in both runs: the lower child's first.
  auto serve = Serve(runs, 4);
  auto& w0 = AddWorker(serve);
  // An empty script ends the stream with success but without a complete frame. The merger has to
  // treat that as a truncated run and ask the next worker, not as a run without results.
  auto& w1 = AddWorker([](const v1::WorkRequest&, int) { return Script{}; });
  auto& w2 = AddWorker(serve);
  auto& merger = Merger();
  // Three results per frame: 20 * 3 + 20 + 128 bytes.
  Answer a = Call(merger, Request(2, 1000, 208));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ASSERT_TRUE(w0.waitIdle(1));
  ASSERT_TRUE(w1.waitIdle(1));
  ASSERT_TRUE(w2.waitIdle(1));
  ASSERT_EQ(w0.requests().size(), 1u);
  EXPECT_EQ(w0.requests()[0].segment_id(), segmentID(0));
  ASSERT_EQ(w1.requests().size(), 1u);
  EXPECT_EQ(w1.requests()[0].segment_id(), segmentID(1));
  ASSERT_EQ(w2.requests().size(), 1u);
  EXPECT_EQ(w2.requests()[0].segment_id(), segmentID(1));

  ExpectSameCandidates(Decode(a.frames), MergeInProcess({runs[segmentID(0)], runs[segmentID(1)]}, 1000));
  ExpectFrameContract(a.frames, {kMinusInf, true});
  for (const auto& f : a.frames) EXPECT_LE(f.result().result_count(), 3u);  // 13 results, at most three a frame
  // Each served run reports 10 scored candidates, so two runs make 20. The failed attempt adds
  // nothing, and the sum over all frames must not count a run twice.
  uint64_t scored = 0;
  for (const auto& f : a.frames) scored += f.progress().candidates_scored();
  EXPECT_EQ(scored, 20u);

  const std::vector<Receipt> receipts = Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  const Receipt& r = receipts[0];
  EXPECT_EQ(r.QueryID, "q1");
  // Two attempts for the second child, of which one is beyond the first, hence the single retry
  // below.
  EXPECT_EQ(r.Attempts, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.Retries, 1);
  EXPECT_EQ(r.ChildrenCompleted, 2);
  EXPECT_GE(r.MaxBufferedFrames, 1);
  EXPECT_LE(r.MaxBufferedFrames, 2);

  const auto& m = registry_->Merge;
  EXPECT_EQ(Counter(registry_->Distributed.WorkUnitRetries, "truncated"), 1);
  EXPECT_EQ(Counter(m.Runs, "success"), 1);
  // Counts children, not attempts: three streams were opened, yet two children completed.
  EXPECT_EQ(Counter(m.Children, "completed"), 2);
  EXPECT_EQ(Counter(m.Children, "incomplete"), 0);
  EXPECT_EQ(Counter(m.BoundUpdates, "final"), 1);
  // One final bound per merge, and one tightened bound for each frame before the last.
  EXPECT_EQ(Counter(m.BoundUpdates, "tightened"), static_cast<double>(a.frames.size() - 1));
  // A gauge of what is buffered now, so it has to be back at 0 once the merge is over.
  EXPECT_EQ(m.BufferedFrames.Value(), 0);
}

// The merger asks every child for its run before reading any: each unit
// here answers only once all three have been asked.
TEST_F(ServiceTest, EveryChildIsAskedForAtOnce) {
  std::map<std::string, std::vector<Candidate>> runs;
  // The runs overlap: 10 to 7, 9 to 6 and 8 to 5. Equal scores thus stand in several runs, and
  // their order has to match the in-process merge.
  for (int i = 0; i < 3; i++) runs[segmentID(i)] = Ranked(4, 10 - i, 1, 100 * (i + 1));
  // The workers keep what their handlers use: the test's locals end with
  // its body, ordered after the handlers only through gRPC.
  auto all = std::make_shared<Rendezvous>(3);
  auto serve = Serve(runs, 2);
  // Two workers for three units: the assignment wraps around, and one worker has to hold two calls
  // open at the same time.
  for (int k = 0; k < 2; k++) {
    AddWorker([all, serve](const v1::WorkRequest& u, int call) {
      // When not all three calls arrive, the worker answers with an error, so a merger that asks
      // one by one fails the test instead of blocking it.
      if (!all->Arrive()) return Script{{}, base::StatusErr(base::StatusCode::kInternal, "asked one by one"), false};
      return serve(u, call);
    });
  }
  auto& merger = Merger();
  Answer a = Call(merger, Request(3));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ExpectSameCandidates(Decode(a.frames),
                       MergeInProcess({runs[segmentID(0)], runs[segmentID(1)], runs[segmentID(2)]}, 1000));
  const std::vector<Receipt> receipts = Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  // One attempt each. A retry would also bring calls to the meeting point and could hide children
  // that were asked for one after another.
  EXPECT_EQ(receipts[0].Attempts, (std::vector<int64_t>{1, 1, 1}));
}

// Units of one query carry one search: its plan digest is derived once
// per merge, not once per unit.
TEST_F(ServiceTest, OneSearchIsDerivedOnce) {
  AddWorker([](const v1::WorkRequest&, int) {
    Script s;
    s.frames = FramesOf({}, 1, {kMinusInf, true});
    return s;
  });
  // A Digester is a plain function pointer, so the lambda can't capture a local. It reaches a
  // static without capturing.
  static std::atomic<int> derivations = 0;
  // The static keeps its value when the test is repeated in one process, hence the reset.
  derivations = 0;
  auto& merger = Merger(0, [](std::string_view generation, const v1::SearchRequest* search) {
    derivations++;
    return testDigest(generation, search);
  });
  Answer a = Call(merger, Request(5));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  EXPECT_EQ(derivations.load(), 1);
}

TEST_F(ServiceTest, EmptyChildrenGiveOneFinalFrame) {
  // The counts below depend on the segment, not on the worker, so it doesn't matter that two
  // workers share three units.
  for (int i = 0; i < 2; i++) {
    AddWorker([](const v1::WorkRequest& u, int) {
      Script s;
      s.frames = FramesOf({}, 1, {kMinusInf, true});
      s.frames[0].mutable_progress()->set_candidates_scored(u.segment_id() == segmentID(0) ? 3 : 4);
      s.frames[0].mutable_progress()->set_segments_completed(1);
      s.frames[0].mutable_progress()->set_object_bytes(100);
      return s;
    });
  }
  auto& merger = Merger();
  Answer a = Call(merger, Request(3));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ASSERT_EQ(a.frames.size(), 1u);
  const v1::WorkFrame& f = a.frames[0];
  EXPECT_EQ(f.frame_sequence(), 0u);
  EXPECT_TRUE(f.complete());
  // No result part at all, rather than one with zero results.
  EXPECT_FALSE(f.has_result());
  // Minus infinity with a valid bound states that no score is to come. An unknown bound would be
  // marked invalid instead.
  EXPECT_EQ(f.highest_unseen_score_bound(), kMinusInf);
  EXPECT_TRUE(f.bound_valid());
  EXPECT_EQ(f.progress().candidates_scored(), 11u);  // 3 + 4 + 4
  // Progress is summed over the children: 3 times 1 segment, and below it 3 times 100 bytes.
  EXPECT_EQ(f.progress().segments_completed(), 3u);
  EXPECT_EQ(f.progress().object_bytes(), 300u);
}

// The limit cuts the merge short: the last frame is complete and carries
// the bound of what was left.
TEST_F(ServiceTest, TheLimitLeavesTheBoundOfTheRest) {
  std::map<std::string, std::vector<Candidate>> runs;
  runs[segmentID(0)] = Ranked(5, 10, 1, 100);
  runs[segmentID(1)] = Ranked(5, 9.5, 1, 200);
  AddWorker(Serve(runs, 5));
  auto& merger = Merger();
  // Page size 208 holds (208 - 148) / 20 = 3 entries, the same as the limit. The merge takes 10,
  // 9.5 and 9 in one full frame, and 8.5 of the second run is the best score left.
  Answer a = Call(merger, Request(2, 3, 208));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ExpectSameCandidates(Decode(a.frames), MergeInProcess({runs[segmentID(0)], runs[segmentID(1)]}, 3));
  ExpectFrameContract(a.frames, {8.5, true});  // the best head left
  const std::vector<Receipt> receipts = Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  // Each run came as one complete frame, so both children count as completed although two of their
  // candidates or more were never sent.
  EXPECT_EQ(receipts[0].ChildrenCompleted, 2);
}

TEST_F(ServiceTest, TheLimitLeavesAnUnknownBoundUnknown) {
  AddWorker([](const v1::WorkRequest& u, int) {
    Script s;
    if (u.segment_id() == segmentID(0)) {
      s.frames = FramesOf(Ranked(3, 10, 1, 100), 3, {kMinusInf, true});
    } else {  // a first page whose worker knows no bound for the rest
      // The candidate is usable, but the bound is marked invalid and the frame is not the last
      // one.
      s.frames.push_back(Frame(0, std::vector<Candidate>{Cand(9.5, 200)}, {0, false}, false));
      // The stream stays open with nothing more to read. The merge has to end at its limit without
      // waiting for this run.
      s.hang = true;
    }
    return s;
  });
  auto& merger = Merger();
  Answer a = Call(merger, Request(2, 1, 208));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ASSERT_EQ(a.frames.size(), 1u);
  ExpectSameCandidates(Decode(a.frames), {Cand(10, 100)});
  EXPECT_TRUE(a.frames[0].complete());
  // The best head left is 9.5, but the open run gave no bound for its rest, so the merge must not
  // claim one either.
  EXPECT_FALSE(a.frames[0].bound_valid());
  const std::vector<Receipt> receipts = Receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].ChildrenCompleted, 1);
  // The unfinished run was abandoned; the two were asked for at once, so
  // its call is found by its segment.
  const auto calls = workers_[0]->requests();
  ASSERT_EQ(calls.size(), 2u);
  // The position of a call in the recorded requests is also its index for waitCancelled.
  EXPECT_TRUE(workers_[0]->waitCancelled(calls[0].segment_id() == segmentID(1) ? 0 : 1));
  EXPECT_EQ(Counter(registry_->Merge.Children, "incomplete"), 1);
}

TEST_F(ServiceTest, PageSizesBoundTheFrames) {
  std::map<std::string, std::vector<Candidate>> runs;
  // The scores fall by 3 in both runs and are offset by 1, so 14000 candidates interleave without
  // a tie.
  runs[segmentID(0)] = Ranked(7000, 1e6, 3, 1);
  runs[segmentID(1)] = Ranked(7000, 1e6 - 1, 3, 100000);
  AddWorker(Serve(runs, 7000));  // one frame a run: the operator's pages hold both
  auto& merger = Merger();
  struct Case {
    uint32_t page;
    uint64_t limit;
    std::vector<uint32_t> counts;
  };
  // Page 168 holds one entry, so limit 4 gives four frames. Page 262144 holds 13099, which leaves
  // 14000 - 13099 = 901 for the second frame.
  const Case kCases[] = {
      {168, 4, {1, 1, 1, 1}},
      {262144, 14000, {13099, 901}},
  };
  for (const Case& c : kCases) {
    Answer a = Call(merger, Request(2, c.limit, c.page));
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    std::vector<uint32_t> counts;
    for (const auto& f : a.frames) counts.push_back(f.result().result_count());
    EXPECT_EQ(counts, c.counts) << c.page;
    for (const auto& f : a.frames) {
      // 128 bytes of the page stay free for the rest of the frame. The full frame uses 13099 * 20
      // = 261980 bytes for its entries, below the 262016 allowed.
      EXPECT_LE(f.result().packed_ids().size() + f.result().packed_scores().size(), c.page - 128) << c.page;
    }
    ExpectSameCandidates(Decode(a.frames),
                         MergeInProcess({runs[segmentID(0)], runs[segmentID(1)]}, static_cast<int64_t>(c.limit)));
  }
}

// A merge runs on the queue's thread that received it, which reads the
// runs itself while the merge waits, and streams as many frames as the
// answer takes: beyond what its send queue holds, a Send runs the queue
// until the write in flight has completed.
TEST_F(ServiceTest, AMergeRunsOnItsQueuesLoopBeyondItsSendQueue) {
  std::map<std::string, std::vector<Candidate>> runs;
  runs[segmentID(0)] = Ranked(40, 1e6, 3, 1);
  runs[segmentID(1)] = Ranked(40, 1e6 - 1, 3, 100000);
  AddWorker(Serve(runs, 5));
  auto& merger = Merger();
  // More frames than the send queue holds, so sending has to wait on the way. The two runs have 80
  // candidates in all, so this works up to a queue depth of 25, which gives 78; a deeper queue
  // needs longer runs.
  constexpr uint64_t kLimit = 3 * (rpc::kSendQueueDepth + 1);
  // A streaming merge runs on a handler thread.
  for (v1::QueryLane lane : {v1::INTERACTIVE, v1::STREAMING}) {
    SCOPED_TRACE(v1::QueryLane_Name(lane));
    v1::MergeRequest req = Request(2, kLimit, 168);  // a frame per candidate
    req.set_lane(lane);
    // The units have to change lane along with the request, or the merge refuses them.
    for (auto& u : *req.mutable_units()) u.set_lane(lane);
    // Receipts and the loop count add up over both lanes, so each pass compares against its own
    // start.
    const size_t receipts = Receipts().size();
    const int onLoop = onLoop_.load();
    Answer a = Call(merger, req);
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    EXPECT_EQ(a.frames.size(), kLimit);
    ExpectSameCandidates(Decode(a.frames),
                         MergeInProcess({runs[segmentID(0)], runs[segmentID(1)]}, static_cast<int64_t>(kLimit)));
    ASSERT_EQ(Receipts().size(), receipts + 1);
    // MergesOnLoop is true for the interactive lane only, so the streaming merge must deliver its
    // receipt from a thread without a loop.
    EXPECT_EQ(onLoop_.load() - onLoop, lane == v1::INTERACTIVE ? 1 : 0);
  }
}

// A merge waiting on its queue's loop for runs that hang ends with its
// caller's cancellation: the thread that runs the queue sees it, and every
// run's stream ends cancelled.
TEST_F(ServiceTest, AMergeOnItsQueuesLoopEndsWhenItsCallerCancels) {
  auto hang = [](const v1::WorkRequest&, int) {
    Script s;
    // One unfinished frame, and then silence: the merge has read something from the run but can't
    // finish without more.
    s.frames.push_back(Frame(0, std::vector<Candidate>{Cand(1, 1)}, {0.5, true}, false));
    s.hang = true;
    return s;
  };
  auto& w0 = AddWorker(hang);
  auto& w1 = AddWorker(hang);
  auto& merger = Merger();
  v1::MergeRequest req = Request(2);
  req.set_lane(v1::INTERACTIVE);
  for (auto& u : *req.mutable_units()) u.set_lane(v1::INTERACTIVE);
  const int onLoop = onLoop_.load();
  const size_t receipts = Receipts().size();
  grpc::ClientContext ctx;
  // A backstop: if the cancellation had no effect, the call would end at the deadline and the test
  // would fail instead of hanging.
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  // Reading blocks, so it runs on a second thread while this one cancels. The future is declared
  // last, and its destructor waits for the thread, so the captured context and request outlive
  // their use even when an assertion returns early.
  auto call = std::async(std::launch::async, [&] {
    auto reader = merger.Merge(&ctx, req);
    v1::WorkFrame f;
    while (reader->Read(&f)) {
    }
    return reader->Finish();
  });
  // Cancelling before both runs are open could end the call before the merge has any stream to
  // give up, and the test would prove nothing.
  ASSERT_TRUE(w0.waitStarted(1));
  ASSERT_TRUE(w1.waitStarted(1));
  ctx.TryCancel();
  ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(call.get().error_code(), grpc::CANCELLED);
  EXPECT_TRUE(w0.waitCancelled(0));
  EXPECT_TRUE(w1.waitCancelled(0));
  ASSERT_TRUE(w0.waitIdle(1));
  ASSERT_TRUE(w1.waitIdle(1));
  // A cancelled merge delivers a receipt too, possibly after the caller has its status, hence the
  // wait.
  ASSERT_TRUE(WaitReceipts(receipts + 1));
  EXPECT_EQ(onLoop_.load() - onLoop, 1);
}

// A failing unit fails the merge with its status; the other unit's stream,
// still open, is abandoned and ends at once.
TEST_F(ServiceTest, FailuresReachTheCallerAndOpenStreamsEnd) {
  auto& hanging = AddWorker([](const v1::WorkRequest&, int) {
    Script s;
    s.frames.push_back(Frame(0, std::vector<Candidate>{Cand(1, 1)}, {0.5, true}, false));
    s.hang = true;
    return s;
  });
  struct Case {
    const char* name;
    Script failing;
    grpc::StatusCode code;
    std::string message;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"precondition", Script{{}, base::StatusErr(StatusCode::kFailedPrecondition, "plan digest mismatch")},
       grpc::FAILED_PRECONDITION, "failed precondition", "rejected"},
      // The caller gets fixed words; the cause goes to the merger's log.
      {"contract", Script{{Frame(3, {}, {1, true}, true)}, {}}, grpc::INTERNAL, "internal merge error", "error"},
      {"exhausted", Script{{}, base::StatusErr(StatusCode::kUnavailable, "down")}, grpc::UNAVAILABLE, "unavailable",
       "error"},
  };
  // Moved on by the test's thread and read on the workers' handler threads, hence atomic.
  std::atomic<size_t> at = 0;
  auto failing = [&](const v1::WorkRequest&, int) { return cases[at.load()].failing; };
  // Two workers with the same script, so that a retry of the second unit meets the same failure
  // and uses up the budget.
  AddWorker(failing);
  AddWorker(failing);
  // Unit 0 on the hanging worker 0; unit 1 on worker 1, its retry on 2.
  auto& merger = Merger(1);
  // The counters run on over the cases, so the expected value is kept per outcome: "error" comes
  // up twice and ends at 2.
  std::map<std::string, double> runs;
  for (; at < cases.size(); at++) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.name);
    // The number of calls so far is also the index of the next one, which the cancellation check
    // below uses.
    const size_t before = hanging.requests().size();
    Answer a = Call(merger, Request(2));
    EXPECT_EQ(a.status.error_code(), c.code);
    EXPECT_EQ(a.status.error_message(), c.message);
    EXPECT_TRUE(a.frames.empty());
    EXPECT_EQ(Counter(registry_->Merge.Runs, c.outcome), ++runs[c.outcome]);
    ASSERT_TRUE(hanging.waitIdle(before + 1));
    EXPECT_TRUE(hanging.waitCancelled(static_cast<int>(before)));
  }
  // Only the unavailable worker is worth a second attempt, so that case ends by using up its
  // budget of one retry. The rejected plan and the broken frame sequence fail at once and make up
  // the two contract failures.
  EXPECT_EQ(Counter(registry_->Distributed.WorkUnitFailures, "budget"), 1);
  EXPECT_EQ(Counter(registry_->Distributed.WorkUnitFailures, "contract"), 2);
  EXPECT_EQ(Counter(registry_->Distributed.WorkUnitRetries, "unavailable"), 1);
  // Three merges with two children each, and none of the six completed: one failed and the other
  // was abandoned each time.
  EXPECT_EQ(Counter(registry_->Merge.Children, "incomplete"), 6);
}

}  // namespace
}  // namespace quorvantis::merge
