/*
 * Tests the worker mostly from the client's side: a fixture writes a segment of 4000 documents,
 * serves it through a real gRPC server on the loopback interface and collects the frames and
 * status of each unit. Tests swap the segment's executor in the catalog to record threads or to
 * return a prepared run, while the rest of the path stays the same. CacheState, the inline
 * decision, the threshold and bound functions and the construction checks are called directly,
 * without the network.
 */
#include "internal/worker/service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/io.h"
#include "base/status.h"
#include "google/rpc/status.pb.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/lists.h"
#include "internal/execution/executor.h"
#include "internal/metrics/metrics.h"
#include "internal/rpc/frame.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "internal/wire/frames.h"
#include "internal/worker/errors.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "test/segment_fixture.h"
#include "test/testing.h"

namespace quorvantis::worker {
namespace {

using namespace std::chrono_literals;
using query::Candidate;

// Bounds each call and the wait for the server's exit, so a stuck stream ends as a failed test
// with a deadline error.
constexpr auto kWait = 60s;
constexpr std::string_view kGeneration = "g1";
constexpr std::string_view kSegmentID = "5e910000000000000000000000000001";

// Search() asks for body terms alone, so the title's double weight plays no part in the queries
// here. A schema that does not decode aborts the process, since a helper that returns a value
// cannot use ASSERT.
segment::Schema TestSchema() {
  base::StringReader r(R"({"version":1,"fields":[
    {"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},
    {"id":2,"name":"body","indexed":true,"weight":1,"b":0.75}]})");
  auto s = segment::DecodeSchema(&r);
  if (!s) std::abort();
  return *s;
}

// n documents over a vocabulary of 8 words.
std::vector<segment::Document> Documents(int n) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  std::vector<segment::Document> docs;
  // The text depends on i alone, so each run of the tests sees the same corpus. Bodies have 2 to 6
  // words: document 0 gets "alpha delta", from the indexes 0 and 3, and document 4 gets six words
  // starting with "echo", from 28 % 8 = 4.
  for (int i = 0; i < n; i++) {
    segment::Document d;
    // The first half of the ID is 1 throughout, so the second half alone tells documents apart.
    d.ID = {1, static_cast<uint64_t>(i + 1)};
    std::string body;
    for (int j = 0; j < 2 + i % 5; j++) body += std::string(kWords[(i * 7 + j * 3) % 8]) + " ";
    d.Fields = {{"title", kWords[i % 8]}, {"body", body}};
    d.Line = static_cast<uint64_t>(i + 1);
    docs.push_back(std::move(d));
  }
  return docs;
}

// An executor over local storage: vouches for its runs and notes the name
// of the thread each ran on.
class localExecutor final : public execution::Executor {
 public:
  explicit localExecutor(std::shared_ptr<execution::Executor> e) : inner_(std::move(e)) {}
  base::Result<execution::Execution> Execute(const base::Context& ctx, const v1::SearchRequest& search,
                                             int64_t limit) const override {
    // Linux limits thread names to 16 bytes with the closing zero, so this buffer holds a full
    // one.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      // The lock covers the list and is released before the search, so it does not serialize runs.
      std::lock_guard lock(mu_);
      threads_.push_back(name);
    }
    return inner_->Execute(ctx, search, limit);
  }
  // An unset storage mode counts as local too, which is what Unit() sends.
  bool AnswersLocally(v1::StorageMode mode) const override { return mode != v1::REMOTE_BLOCKS; }
  std::vector<std::string> threads() const {
    // Returns a copy taken under the lock, so the caller can read it while handler threads still
    // add names.
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::shared_ptr<execution::Executor> inner_;
  // Execute is const, yet has to lock and append, so both members are mutable.
  mutable std::mutex mu_;
  mutable std::vector<std::string> threads_;  // guarded by mu_
};

// A fixed run, to break the contract on purpose.
class fixedExecutor final : public execution::Executor {
 public:
  explicit fixedExecutor(execution::Execution e) : run_(std::move(e)) {}
  base::Result<execution::Execution> Execute(const base::Context&, const v1::SearchRequest&,
                                             int64_t) const override {
    // Ignores the limit and hands out a copy of the run, which is how a test can deliver more
    // candidates than the unit allows.
    return run_;
  }

 private:
  execution::Execution run_;
};

// A test changes a segment's executor between calls from its own thread,
// ordered before the served call that reads it only by gRPC: hence the lock.
class pinnedCatalog final : public Catalog {
 public:
  std::string Generation() const override { return std::string(kGeneration); }
  // The entry is copied out under the lock. A unit already running shares ownership of its
  // executor, so a later SetExecutor does not pull it away.
  base::Result<worker::Segment> Segment(std::string_view id) const override {
    std::lock_guard lock(mu_);
    auto it = segments_.find(std::string(id));
    if (it == segments_.end()) return base::Err(base::Errorf("%w: %q", ErrUnknownSegment, id));
    return it->second;
  }
  void Set(std::string_view id, worker::Segment s) {
    std::lock_guard lock(mu_);
    segments_[std::string(id)] = std::move(s);
  }
  // The segment must have been Set before: for an unknown ID the map would create an entry with
  // format 0 and empty versions, which plan's contract check refuses.
  void SetExecutor(std::string_view id, std::shared_ptr<const execution::Executor> e) {
    std::lock_guard lock(mu_);
    segments_[std::string(id)].Executor = std::move(e);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, worker::Segment> segments_;  // guarded by mu_
};

// Knows one segment and reports the default, not hydrated and 0 bytes, for any other ID.
class fixedCache final : public CacheView {
 public:
  worker::CacheState SegmentCacheState(std::string_view id) const override {
    return id == kSegmentID ? worker::CacheState{true, 1234} : worker::CacheState{};
  }
};

// The clauses are joined by OR, so one of the four words in a body is enough and most of the
// corpus matches. The top_k of 10 does not cap a unit's run: the limit passed beside the search
// does, as the runs with 5000 show.
v1::SearchRequest Search() {
  v1::SearchRequest r;
  r.set_index("books");
  r.set_top_k(10);
  r.mutable_scoring()->set_lexical_weight(1);
  auto* b = r.mutable_query()->mutable_boolean();
  b->set_operator_(v1::BOOLEAN_OPERATOR_OR);
  for (const char* w : {"alpha", "bravo", "charlie", "delta"}) {
    auto* t = b->add_clauses()->mutable_term();
    t->set_field("body");
    t->set_term(w);
  }
  return r;
}

// A unit the fixture's worker accepts as it stands; tests then break one thing at a time.
v1::WorkRequest Unit(uint64_t limit) {
  v1::WorkRequest u;
  u.set_query_id("q1");
  u.set_catalog_generation(std::string(kGeneration));
  u.set_segment_id(std::string(kSegmentID));
  *u.mutable_search() = Search();
  // The digest covers the search as it is now, so a test that edits the search and wants to get
  // past the digest check must derive it again.
  u.set_plan_digest(*wire::UnitPlanDigest(kGeneration, &u.search()));
  u.set_result_limit(limit);
  // The smallest page size accepted, so that a large result spreads over several frames.
  u.set_page_size(65536);
  u.set_lane(v1::INTERACTIVE);
  u.set_format_version(1);
  return u;
}

// A worker over one fixture segment, served on 127.0.0.1:0.
class WorkerTest : public ::testing::Test {
 protected:
  // Builds the chain from the segment on disk to the client stub. A failed ASSERT leaves the later
  // members null, which TearDown allows for.
  void SetUp() override {
    auto meta = qvtest::WriteSegmentFixture(tmp_.Join("s"), TestSchema(), Documents(4000));
    ASSERT_TRUE(meta) << meta.error().Message();
    auto r = segment::OpenLocalImmutableSegment(base::Background(), tmp_.Join("s"));
    ASSERT_TRUE(r) << r.error().Message();
    reader_ = std::move(*r);
    // The executor gets a plain pointer, so reader_ has to stay open for as long as units may run.
    executor_ = execution::NewReaderExecutor(reader_.get(), analysis::NewUnicodeSimpleV1(0, 0));
    catalog_ = std::make_shared<pinnedCatalog>();
    // Format 1 matches Unit(). The scorer and bound names matter when a search names its own, as
    // the "bound" refusal case does.
    catalog_->Set(kSegmentID, {1, "bm25f-v1", "tf-field-length-v1", executor_});
    auto reg = metrics::New("worker-test");
    ASSERT_TRUE(reg);
    registry_ = std::make_unique<metrics::Registry>(std::move(*reg));
    // One slot per lane, so that a single held slot is enough to fill a lane.
    auto s = NewService("node-1", catalog_, std::make_shared<fixedCache>(), 1, 1, {1}, registry_.get());
    ASSERT_TRUE(s) << s.error().Message();
    service_ = *s;

    // Port 0 lets the system pick a free port, and the client reads the real address back from the
    // listener.
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis);
    listener_ = std::make_unique<rpc::Listener>(std::move(*lis));
    rpc::Services services;
    services.QueryWorker = service_;
    std::tie(server_, health_) = rpc::NewServer(0, 0, 0s, services);
    // Serve blocks until the server stops, hence a thread of its own.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(*listener_); });
    stub_ = v1::QueryWorkerService::NewStub(grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials()));
  }
  // The server stops before the reader closes, so no unit is left reading from a closed segment.
  void TearDown() override {
    if (server_) {
      rpc::GracefulStop(*server_, *health_, 1s);
      EXPECT_EQ(serving_.wait_for(kWait), std::future_status::ready);
      (void)serving_.get();
    }
    if (reader_) {
      EXPECT_OK(reader_->Close());
    }
  }

  // The frames are kept whatever the status says, so a test can also check that a refused unit
  // sent none.
  struct Answer {
    std::vector<v1::WorkFrame> frames;
    grpc::Status status;
  };
  Answer Execute(const v1::WorkRequest& u) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    auto reader = stub_->Execute(&ctx, u);
    Answer a;
    v1::WorkFrame f;
    while (reader->Read(&f)) a.frames.push_back(f);
    // Finish yields the final status and comes after Read has returned false, when the stream is
    // drained.
    a.status = reader->Finish();
    return a;
  }
  double units(std::string_view lane, std::string_view outcome) {
    // The registry is new for each test, so the tests can compare absolute counts.
    return registry_->Distributed.WorkUnits.WithLabelValues({lane, outcome}).Value();
  }

  // Members are destroyed in reverse order: the directory is removed last, after the reader on its
  // files is gone.
  qvtest::TempDir tmp_;
  std::unique_ptr<segment::Reader> reader_;
  std::shared_ptr<execution::Executor> executor_;
  std::shared_ptr<pinnedCatalog> catalog_;
  std::unique_ptr<metrics::Registry> registry_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<rpc::Listener> listener_;
  std::unique_ptr<rpc::Server> server_;
  std::shared_ptr<rpc::HealthServer> health_;
  std::future<base::Error> serving_;
  std::unique_ptr<v1::QueryWorkerService::Stub> stub_;
};

// Compares the streamed unit with a direct run of the same executor, so the packing into frames is
// tested without fixed scores.
TEST_F(WorkerTest, StreamsTheRunAsFrames) {
  auto direct = executor_->Execute(base::Background(), Search(), 5000);
  ASSERT_TRUE(direct) << direct.error().Message();
  // Without enough candidates for a second frame, the checks on sequence numbers and bounds below
  // would prove little.
  ASSERT_GT(direct->Candidates.size(), 3269u);  // more than one frame at 64 KiB

  Answer a = Execute(Unit(5000));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ASSERT_GE(a.frames.size(), 2u);
  std::vector<double> scores;
  std::vector<codec::DocumentID> ids;
  for (size_t k = 0; k < a.frames.size(); k++) {
    const v1::WorkFrame& f = a.frames[k];
    EXPECT_EQ(f.frame_sequence(), k);
    EXPECT_EQ(f.segment_id(), kSegmentID);
    EXPECT_EQ(f.complete(), k + 1 == a.frames.size());
    // The two progress values sit at opposite ends of the stream: the scored count on the first
    // frame, the completed segment on the last. With a single frame both would be on it.
    EXPECT_EQ(f.progress().candidates_scored() != 0, k == 0) << k;
    EXPECT_EQ(f.progress().segments_completed(), k + 1 == a.frames.size() ? 1u : 0u);
    auto frameIDs = codec::DecodeDocumentIDs(f.result().packed_ids());
    ASSERT_TRUE(frameIDs);
    // Scores and packed IDs are parallel lists, so a difference in length would pair scores with
    // the wrong documents.
    ASSERT_EQ(static_cast<int>(frameIDs->size()), f.scores_float64_size());
    ids.insert(ids.end(), frameIDs->begin(), frameIDs->end());
    scores.insert(scores.end(), f.scores_float64().begin(), f.scores_float64().end());
    EXPECT_TRUE(f.bound_valid());
    if (k + 1 < a.frames.size()) {
      // The bound is the next frame's first score.
      EXPECT_EQ(f.highest_unseen_score_bound(), a.frames[k + 1].scores_float64(0));
    }
  }
  ASSERT_EQ(ids.size(), direct->Candidates.size());
  for (size_t i = 0; i < ids.size(); i++) {
    // Comparing the low half is enough, since Documents() gives each ID the same high half.
    EXPECT_EQ(ids[i].Low, direct->Candidates[i].ID[1]) << i;
    // Exact equality is intended: the scores travel as doubles and must arrive unrounded.
    EXPECT_EQ(scores[i], direct->Candidates[i].Score) << i;
  }
  EXPECT_EQ(units("interactive", "success"), 1);
}

// A unit over local storage whose result fits one frame runs on the
// transport thread that received it; anything else on a handler thread.
// Both answer alike.
TEST_F(WorkerTest, ShortLocalUnitsRunInline) {
  // Wraps the fixture's own executor, so the results stay real while the thread names are
  // recorded.
  auto local = std::make_shared<localExecutor>(executor_);
  catalog_->SetExecutor(kSegmentID, local);
  struct Case {
    const char* name;
    std::function<void(v1::WorkRequest*)> change;
    bool inlined;
  };
  const Case kCases[] = {
      {"top 10", [](v1::WorkRequest*) {}, true},
      {"beyond one frame", [](v1::WorkRequest* u) { u->set_result_limit(5000); }, false},
      {"remote blocks", [](v1::WorkRequest* u) { u->mutable_search()->set_storage_mode(v1::REMOTE_BLOCKS); }, false},
      {"unknown segment", [](v1::WorkRequest* u) { u->set_segment_id(std::string(32, 'f')); }, false},
      {"page size out of range", [](v1::WorkRequest* u) { u->set_page_size(10); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::WorkRequest u = Unit(10);
    c.change(&u);
    // Asks for the decision alone and runs nothing, so these cases add no names to the list
    // checked below. That is also why the edited search can keep its old digest.
    EXPECT_EQ(service_->AnswersInline(u), c.inlined);
  }

  // Served: the inline run answers as the pooled one does.
  Answer inlined = Execute(Unit(10));
  ASSERT_TRUE(inlined.status.ok()) << inlined.status.error_message();
  Answer pooled = Execute(Unit(5000));
  ASSERT_TRUE(pooled.status.ok()) << pooled.status.error_message();
  // The two units ran one after the other, so the first name belongs to the inline one.
  const std::vector<std::string> threads = local->threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], rpc::internal::Frame::kHandlerThreadName);
  EXPECT_EQ(threads[1], rpc::internal::Frame::kHandlerThreadName);
  ASSERT_EQ(inlined.frames.size(), 1u);
  EXPECT_TRUE(inlined.frames[0].complete());
  ASSERT_GE(pooled.frames.size(), 1u);
  ASSERT_EQ(inlined.frames[0].scores_float64_size(), 10);
  // A smaller limit must not change the ranking: the top 10 equal the first ten of the long run.
  for (int i = 0; i < 10; i++) EXPECT_EQ(inlined.frames[0].scores_float64(i), pooled.frames[0].scores_float64(i));
  // Both paths end in Service::Execute, so both units are counted.
  EXPECT_EQ(units("interactive", "success"), 2);
}

// Each case spoils one part of an accepted unit, so the expected message shows which check refused
// it.
TEST_F(WorkerTest, RefusesUnitsPlannedForSomethingElse) {
  struct Case {
    std::string name;
    std::function<void(v1::WorkRequest&)> edit;
    grpc::StatusCode code;
    std::string message;  // empty: not compared
  };
  // The digest comes from the generation and the search, not from the limit, so Unit(1) here and
  // Unit(10) in the loop share it.
  const std::string derived = *wire::UnitPlanDigest(kGeneration, &Unit(1).search());
  const Case kCases[] = {
      {"no query identity", [](auto& u) { u.clear_query_id(); }, grpc::INVALID_ARGUMENT,
       "worker: invalid work unit: query identity is required"},
      {"background lane", [](auto& u) { u.set_lane(v1::BACKGROUND); }, grpc::INVALID_ARGUMENT,
       "worker: unsupported query lane: background"},
      {"format", [](auto& u) { u.set_format_version(2); }, grpc::FAILED_PRECONDITION,
       "worker: unsupported format or scoring version: this worker does not serve segment format 2"},
      {"limit", [](auto& u) { u.set_result_limit(0); }, grpc::INVALID_ARGUMENT,
       "worker: invalid work unit: result limit 0 is outside [1,100000]"},
      {"page", [](auto& u) { u.set_page_size(1000); }, grpc::INVALID_ARGUMENT,
       "worker: invalid work unit: page size 1000 is outside [65536,1048576]"},
      {"hint", [](auto& u) { u.set_global_threshold_hint(INFINITY); }, grpc::INVALID_ARGUMENT,
       "worker: invalid work unit: threshold hint +Inf is not a score"},
      {"generation", [](auto& u) { u.set_catalog_generation("g2"); }, grpc::FAILED_PRECONDITION,
       "worker: catalog generation mismatch: unit names generation \"g2\", this worker serves \"g1\""},
      {"plan digest", [](auto& u) { u.set_plan_digest("abc"); }, grpc::FAILED_PRECONDITION,
       "worker: plan digest mismatch: unit declares \"abc\", its request derives \"" + derived + "\""},
      {"segment", [](auto& u) { u.set_segment_id("ffffffffffffffffffffffffffffffff"); }, grpc::NOT_FOUND,
       "worker: unknown segment: \"ffffffffffffffffffffffffffffffff\""},
      {"bound", [](auto& u) {
         u.mutable_search()->mutable_scoring()->set_bound_version("other");
         // Derived again because the digest is checked before the segment's contract. With the old
         // digest this case would end as a plan digest mismatch.
         u.set_plan_digest(*wire::UnitPlanDigest(kGeneration, &u.search()));
       },
       grpc::FAILED_PRECONDITION,
       "worker: unsupported format or scoring version: unit asks for bound \"other\", segment "
       "\"5e910000000000000000000000000001\" was built for \"tf-field-length-v1\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::WorkRequest u = Unit(10);
    c.edit(u);
    Answer a = Execute(u);
    EXPECT_EQ(a.status.error_code(), c.code) << a.status.error_message();
    EXPECT_EQ(a.status.error_message(), c.message);
    // The checks finish before the first frame, so the client gets a bare status.
    EXPECT_TRUE(a.frames.empty());
  }
}

TEST_F(WorkerTest, AFullLaneIsRefusedWithItsSlotsDetail) {
  // Takes the lane's one slot from the service's own admission, as a running unit would.
  auto held = service_->Admission()->Acquire(v1::INTERACTIVE);
  ASSERT_TRUE(held);
  Answer a = Execute(Unit(10));
  ASSERT_EQ(a.status.error_code(), grpc::RESOURCE_EXHAUSTED) << a.status.error_message();
  EXPECT_EQ(a.status.error_message(), "worker: lane slots exhausted: lane interactive");
  google::rpc::Status details;
  // The details arrive as a serialized google.rpc.Status, whose one entry wraps the LaneSlots
  // message in an Any.
  ASSERT_TRUE(details.ParseFromString(a.status.error_details()));
  ASSERT_EQ(details.details_size(), 1);
  v1::LaneSlots slots;
  ASSERT_TRUE(details.details(0).UnpackTo(&slots));
  EXPECT_EQ(slots.lane(), v1::INTERACTIVE);
  EXPECT_EQ(slots.free_slots(), 0u);
  // A full lane is counted under its own outcome, apart from the successes.
  EXPECT_EQ(units("interactive", "rejected"), 1);
  held->Release();
  // Passes only if the slot is free again, and so also shows that the refused unit did not hold
  // one.
  EXPECT_TRUE(Execute(Unit(10)).status.ok());
}

TEST_F(WorkerTest, ABrokenRunSendsNoFrame) {
  execution::Execution run;
  run.Candidates.resize(2);
  // Ranked runs go from high to low, so 1 before 2 breaks the contract.
  run.Candidates[0].Score = 1;
  run.Candidates[1].Score = 2;
  catalog_->SetExecutor(kSegmentID, std::make_shared<fixedExecutor>(run));
  Answer a = Execute(Unit(10));
  EXPECT_EQ(a.status.error_code(), grpc::INTERNAL);
  EXPECT_EQ(a.status.error_message(), "worker: segment run violates the run contract: candidates 0 and 1 are not ranked");
  EXPECT_TRUE(a.frames.empty());
  // The same run now breaks two rules, too many candidates and a wrong order. The message shows
  // that the count is checked first.
  a = Execute(Unit(1));
  EXPECT_EQ(a.status.error_message(), "worker: segment run violates the run contract: 2 candidates exceed the unit's limit of 1");
}

TEST_F(WorkerTest, AnEmptyRunIsOneCompleteFrame) {
  execution::Execution run;
  // Minus infinity as a valid bound says that no unseen document can have a score at all, which
  // differs from having no bound.
  run.HighestUnseenBound = -INFINITY;
  run.BoundValid = true;
  run.Stats.ScoredCandidates = 3;
  catalog_->SetExecutor(kSegmentID, std::make_shared<fixedExecutor>(run));
  Answer a = Execute(Unit(10));
  ASSERT_TRUE(a.status.ok());
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_TRUE(a.frames[0].complete());
  // The empty result is left out of the frame, while the counters and the completed segment are
  // still reported.
  EXPECT_FALSE(a.frames[0].has_result());
  EXPECT_EQ(a.frames[0].progress().candidates_scored(), 3u);
  EXPECT_EQ(a.frames[0].progress().segments_completed(), 1u);
  EXPECT_EQ(a.frames[0].highest_unseen_score_bound(), -INFINITY);
}

// The execution's counters the unit reports, on its first frame: scored
// candidates, decoded blocks as posting frames read, none skipped, cache
// bytes; its other counters stay behind (object bytes the worker counts
// itself).
TEST_F(WorkerTest, CarriesTheExecutionsCountersAndBound) {
  execution::Execution run;
  run.Candidates.resize(2);
  run.Candidates[0].Score = 2;
  run.Candidates[1].Score = 1;
  run.HighestUnseenBound = 0.5;
  run.BoundValid = true;
  // The counters all have different values, so a mix-up between two fields would show.
  run.Stats.ScoredCandidates = 7;
  run.Stats.DecodedWeightingBlocks = 3;
  run.Stats.SkippedOrdinalSpan = 99;
  run.CacheBytes = 11;
  // Meant to be ignored: the worker reports the bytes counted through its own context. This
  // executor reads nothing from storage, so the frame says 0 and not 13.
  run.ObjectBytes = 13;
  catalog_->SetExecutor(kSegmentID, std::make_shared<fixedExecutor>(run));
  Answer a = Execute(Unit(10));
  ASSERT_TRUE(a.status.ok());
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.frames[0].result().result_count(), 2u);
  EXPECT_TRUE(a.frames[0].complete());
  // The run's own bound of 0.5 is lower than the last score of 1, so it becomes the final one.
  EXPECT_EQ(a.frames[0].highest_unseen_score_bound(), 0.5);
  EXPECT_TRUE(a.frames[0].bound_valid());
  const v1::WorkProgress& p = a.frames[0].progress();
  EXPECT_EQ(p.candidates_scored(), 7u);
  EXPECT_EQ(p.posting_frames_read(), 3u);
  EXPECT_EQ(p.posting_frames_skipped(), 0u);
  EXPECT_EQ(p.cache_bytes(), 11u);
  EXPECT_EQ(p.object_bytes(), 0u);
}

TEST_F(WorkerTest, CacheState) {
  v1::CacheStateRequest req;
  req.add_segment_ids(std::string(kSegmentID));
  req.add_segment_ids("other");
  // The repeated ID must not add a third entry.
  req.add_segment_ids(std::string(kSegmentID));
  // Called directly, so the errors below are base errors, already mapped to status codes by
  // rpcError.
  auto r = service_->CacheState(base::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->node_id(), "node-1");
  ASSERT_EQ(r->segments_size(), 2);
  EXPECT_TRUE(r->segments(0).hydrated());
  EXPECT_EQ(r->segments(0).resident_bytes(), 1234u);
  EXPECT_FALSE(r->segments(1).hydrated());
  EXPECT_GT(r->segments(0).observed_unix_millis(), 0);

  // The three good IDs stay in the request, which shows that one empty ID fails it as a whole.
  req.add_segment_ids("");
  auto empty = service_->CacheState(base::Background(), req);
  ASSERT_FALSE(empty);
  EXPECT_EQ(base::CodeOf(empty.error()), base::StatusCode::kInvalidArgument);
  // The empty ID has to go first, so that format 7, which this worker does not serve, is the one
  // thing wrong.
  req.clear_segment_ids();
  req.set_format_version(7);
  auto format = service_->CacheState(base::Background(), req);
  ASSERT_FALSE(format);
  EXPECT_EQ(base::CodeOf(format.error()), base::StatusCode::kFailedPrecondition);
}

// Runs both functions on the scores 9, 7, 7, 5, feeding the result of the first into the second as
// streamRun's contract describes. Tied scores show that a threshold of 7 keeps both sevens.
TEST(WorkerRuns, ThresholdAndFinalBound) {
  std::vector<Candidate> c(4);
  const double scores[] = {9, 7, 7, 5};
  for (size_t i = 0; i < 4; i++) {
    c[i].Score = scores[i];
    c[i].ID = {0, i};
  }
  struct Case {
    double hint;
    bool given;
    size_t kept;
    bool cut;
    merge::Bound runBound;
    merge::Bound final;
  };
  // When the run is cut, the bound is the first score left out: hint 8 keeps the 9 and gives 7,
  // hint 10 keeps nothing and gives 9. A whole run takes the smaller of its last score and its own
  // bound, if that one is valid.
  const Case kCases[] = {
      {0, false, 4, false, {6, true}, {5, true}},    // no hint: whole, the smaller of 5 and 6... 5
      {0, false, 4, false, {4, true}, {4, true}},    // the run's own bound is lower
      {0, false, 4, false, {4, false}, {5, true}},   // an invalid run bound: the last score
      {7, true, 3, true, {4, true}, {5, true}},      // scores equal to the hint stay; the first cut one
      {8, true, 1, true, {4, true}, {7, true}},
      {1, true, 4, false, {4, true}, {4, true}},     // every candidate at least the hint: not cut
      {10, true, 0, true, {4, true}, {9, true}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.hint);
    const auto [kept, cut] = applyThreshold({k.hint, k.given}, c);
    EXPECT_EQ(kept, k.kept);
    EXPECT_EQ(cut, k.cut);
    execution::Execution run;
    run.Candidates = c;
    run.HighestUnseenBound = k.runBound.Score;
    run.BoundValid = k.runBound.Valid;
    const merge::Bound b = finalBound(run, kept, cut);
    EXPECT_EQ(b.Score, k.final.Score);
    EXPECT_EQ(b.Valid, k.final.Valid);
  }
  // With no candidate and no valid bound of its own, the run has nothing to derive a bound from.
  // The third case above could still fall back on its last score.
  execution::Execution none;
  none.HighestUnseenBound = 3;
  none.BoundValid = false;
  EXPECT_FALSE(finalBound(none, 0, false).Valid);
}

TEST(WorkerService, Construction) {
  auto catalog = std::make_shared<pinnedCatalog>();
  auto cache = std::make_shared<fixedCache>();
  struct Case {
    std::string name;
    base::Result<std::shared_ptr<Service>> got;
    std::string message;
  };
  // The services are built while the table is filled, so the loop merely compares the errors they
  // returned.
  const Case kCases[] = {
      {"node", NewService("", catalog, cache, 1, 1, {1}, nullptr),
       "worker: incompatible configuration: node identity, catalog, and cache are required"},
      {"formats", NewService("n", catalog, cache, 1, 1, {}, nullptr),
       "worker: incompatible configuration: at least one served format version is required"},
      {"zero format", NewService("n", catalog, cache, 1, 1, {1, 0}, nullptr),
       "worker: incompatible configuration: format version 0 is unset, not a version"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.message);
  }
  // The slot counts are refused inside NewAdmission, and NewService passes the failure on.
  EXPECT_FALSE(NewService("n", catalog, cache, 0, 1, {1}, nullptr));
  // With no page size given the lane decides: 1 MiB for streaming, 256 KiB for interactive units.
  EXPECT_EQ(resolvePageBytes(0, v1::STREAMING), 1048576);
  EXPECT_EQ(resolvePageBytes(0, v1::INTERACTIVE), 262144);
}

}  // namespace
}  // namespace quorvantis::worker
