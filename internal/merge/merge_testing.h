// Shared helpers of the merge tests: ranked runs as work frames, test
// workers and peers that answer from scripts on real gRPC servers on
// 127.0.0.1 port 0, and the metrics a run leaves.
#pragma once

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "internal/codec/lists.h"
#include "internal/merge/operator.h"
#include "internal/merge/run_cursor.h"
#include "internal/metrics/metrics.h"
#include "internal/rpc/internal_services.h"
#include "internal/rpc/server.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "test/testing.h"

namespace quorvantis::merge::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 60s;
inline constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

inline Candidate Cand(double score, uint64_t high, uint64_t low = 0) {
  Candidate c;
  c.Score = score;
  c.ID = {high, low};
  return c;
}

// n candidates, ranked, with scores start, start - step, ... and IDs from
// idBase.
inline std::vector<Candidate> Ranked(size_t n, double start, double step, uint64_t idBase) {
  std::vector<Candidate> out;
  for (size_t i = 0; i < n; i++) out.push_back(Cand(start - step * static_cast<double>(i), idBase + i));
  return out;
}

// One frame as a worker sends it.
inline v1::WorkFrame Frame(uint64_t sequence, std::span<const Candidate> cands, Bound bound, bool complete) {
  v1::WorkFrame f;
  f.set_frame_sequence(sequence);
  f.set_highest_unseen_score_bound(bound.Score);
  f.set_bound_valid(bound.Valid);
  f.set_complete(complete);
  if (!cands.empty()) {
    std::vector<codec::DocumentID> ids;
    for (const Candidate& c : cands) {
      ids.push_back({c.ID[0], c.ID[1]});
      f.add_scores_float64(c.Score);
    }
    v1::ResultFrame* r = f.mutable_result();
    if (codec::EncodeFrame(r->mutable_packed_ids(), r->mutable_packed_scores(), ids, std::nullopt)) std::abort();
    r->set_result_count(static_cast<uint32_t>(cands.size()));
  }
  return f;
}

// A ranked run as a worker streams it: frames of per candidates, each
// bounded by the next frame's first score, the last complete with final
// (one complete empty frame for an empty run); progress on the first.
inline std::vector<v1::WorkFrame> FramesOf(std::span<const Candidate> run, size_t per, Bound final,
                                           uint64_t scored = 0) {
  std::vector<v1::WorkFrame> out;
  size_t at = 0;
  do {
    const size_t end = std::min(run.size(), at + per);
    const bool last = end == run.size();
    out.push_back(Frame(out.size(), run.subspan(at, end - at), last ? final : Bound{run[end].Score, true}, last));
    at = end;
  } while (at < run.size());
  if (scored != 0) out.front().mutable_progress()->set_candidates_scored(scored);
  return out;
}

// A request of one unit per segment, each unit a copy of unit with its
// segment ID; the request takes its identity, plan, lane and limit from
// unit.
inline v1::MergeRequest UnitsRequest(const v1::WorkRequest& unit, const std::vector<std::string>& segments,
                                     uint32_t fanIn = 0) {
  v1::MergeRequest r;
  r.set_query_id(unit.query_id());
  r.set_catalog_generation(unit.catalog_generation());
  r.set_plan_digest(unit.plan_digest());
  r.set_lane(unit.lane());
  r.set_result_limit(unit.result_limit());
  r.set_fan_in_limit(fanIn);
  for (const std::string& s : segments) {
    v1::WorkRequest* u = r.add_units();
    *u = unit;
    u->set_segment_id(s);
  }
  return r;
}

// The candidates of frames, by ID and exact score.
inline std::vector<Candidate> Decode(const std::vector<v1::WorkFrame>& frames) {
  std::vector<Candidate> out;
  for (const v1::WorkFrame& f : frames) {
    if (f.result().result_count() == 0) continue;
    auto ids = codec::DecodeDocumentIDs(f.result().packed_ids());
    EXPECT_OK(ids);
    if (!ids) continue;
    EXPECT_EQ(ids->size(), static_cast<size_t>(f.scores_float64_size()));
    for (size_t i = 0; i < ids->size() && i < static_cast<size_t>(f.scores_float64_size()); i++) {
      out.push_back(Cand(f.scores_float64(static_cast<int>(i)), (*ids)[i].High, (*ids)[i].Low));
    }
  }
  return out;
}

// A ranked list as a cursor of one page.
class ListCursor final : public Cursor {
 public:
  explicit ListCursor(std::span<const Candidate> list) : list_(list) {}
  base::Result<Pull> Next(const base::Context&) override {
    if (served_ || list_.empty()) return Pull{{}, {kMinusInf, true}, false};
    served_ = true;
    return Pull{list_, {kMinusInf, true}, true};
  }

 private:
  std::span<const Candidate> list_;
  bool served_ = false;
};

// The in-process merge of ranked lists at limit.
inline std::vector<Candidate> MergeInProcess(const std::vector<std::vector<Candidate>>& lists, int64_t limit) {
  std::vector<std::unique_ptr<ListCursor>> cursors;
  std::vector<Cursor*> children;
  for (const auto& l : lists) {
    cursors.push_back(std::make_unique<ListCursor>(l));
    children.push_back(cursors.back().get());
  }
  auto op = NewTree(children, limit, 0);
  EXPECT_OK(op);
  if (!op) return {};
  auto all = (*op)->Merge(base::Background());
  EXPECT_OK(all);
  return all ? *all : std::vector<Candidate>{};
}

// The same IDs and exact scores in the same order.
inline void ExpectSameCandidates(const std::vector<Candidate>& got, const std::vector<Candidate>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].ID, want[i].ID) << "at " << i;
    EXPECT_EQ(got[i].Score, want[i].Score) << "at " << i;
  }
}

// What a client of Merge received.
struct Answer {
  std::vector<v1::WorkFrame> frames;
  grpc::Status status;
};

inline Answer Call(v1::MergeService::StubInterface& client, const v1::MergeRequest& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  auto reader = client.Merge(&ctx, req);
  Answer a;
  v1::WorkFrame f;
  while (reader->Read(&f)) a.frames.push_back(f);
  a.status = reader->Finish();
  return a;
}

// How a scripted stream answers: its frames, then its end.
struct Script {
  std::vector<v1::WorkFrame> frames;
  base::Error end;    // the handler's error (a status), or none
  bool hang = false;  // after the frames, wait until the call ends
};

// Holds every arriving call until n have arrived: runs that each wait for
// all the others before their first frame can only answer when all were
// asked for at once, not one after another's first frame.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  // False when the others did not come within kWait.
  bool Arrive() {
    std::unique_lock lock(mu_);
    arrived_++;
    changed_.notify_all();
    return changed_.wait_for(lock, kWait, [&] { return arrived_ >= n_; });
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;  // guarded by mu_
};

// The calls a scripted service answered, and whether each ended cancelled.
template <typename Req>
class scriptedCalls {
 public:
  using Scripter = std::function<Script(const Req& req, int call)>;
  explicit scriptedCalls(Scripter s) : scripter_(std::move(s)) {}

  base::Error serve(const Req& req, rpc::ServerWriter<v1::WorkFrame>& stream) {
    int call;
    {
      std::lock_guard lock(mu_);
      call = static_cast<int>(requests_.size());
      requests_.push_back(req);
      cancelled_.push_back(false);
      running_++;
      changed_.notify_all();
    }
    Script s = scripter_(req, call);
    base::Error err;
    for (v1::WorkFrame& f : s.frames) {
      if (err = stream.Send(std::move(f)); err) break;
    }
    if (!err && s.hang) {
      // Bounded, so that a call nobody ends fails the test instead of
      // hanging it.
      auto [waitCtx, cancel] = base::WithTimeout(base::Background(), kWait);
      (void)stream.Context().Done().Wait(waitCtx);
      cancel();
      err = stream.Context().Err() ? stream.Context().Err() : base::StatusErr(base::StatusCode::kInternal, "hung");
    }
    std::lock_guard lock(mu_);
    cancelled_[static_cast<size_t>(call)] = base::Is(stream.Context().Err(), base::ErrCanceled);
    running_--;
    changed_.notify_all();
    return err ? err : s.end;
  }

  std::vector<Req> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until call has ended cancelled.
  bool waitCancelled(int call) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(call) < cancelled_.size() && cancelled_[static_cast<size_t>(call)];
    });
  }
  // Waits until at least n calls have come and none is running.
  bool waitIdle(size_t n = 0) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return requests_.size() >= n && running_ == 0; });
  }
  bool waitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return requests_.size() >= n; });
  }

 private:
  Scripter scripter_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Req> requests_;   // guarded by mu_
  std::vector<bool> cancelled_;  // guarded by mu_
  int running_ = 0;              // guarded by mu_
};

class ScriptedWorker final : public rpc::UnimplementedQueryWorkerServiceServer,
                             public scriptedCalls<v1::WorkRequest> {
 public:
  using scriptedCalls::scriptedCalls;
  base::Error Execute(const v1::WorkRequest& req, rpc::ServerWriter<v1::WorkFrame>& stream) override {
    return serve(req, stream);
  }
};

class ScriptedPeer final : public rpc::UnimplementedMergeServiceServer, public scriptedCalls<v1::MergeRequest> {
 public:
  using scriptedCalls::scriptedCalls;
  base::Error Merge(const v1::MergeRequest& req, rpc::ServerWriter<v1::WorkFrame>& stream) override {
    return serve(req, stream);
  }
};

// One gRPC server on 127.0.0.1 port 0 offering services; stopped (with a
// check that Serve ended) at the end.
class TestServer {
 public:
  explicit TestServer(const rpc::Services& services) {
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    if (!lis) {
      ADD_FAILURE() << lis.error().Message();
      return;
    }
    listener_ = std::make_unique<rpc::Listener>(std::move(*lis));
    std::tie(server_, health_) = rpc::NewServer(0, 0, 0s, services);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(*listener_); });
  }
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // A new channel to the server; maxReceive > 0 limits the messages it takes.
  std::shared_ptr<grpc::Channel> Channel(int maxReceive = 0) const {
    grpc::ChannelArguments args;
    if (maxReceive > 0) args.SetMaxReceiveMessageSize(maxReceive);
    return grpc::CreateCustomChannel(listener_->Addr(), grpc::InsecureChannelCredentials(), args);
  }
  std::shared_ptr<v1::QueryWorkerService::StubInterface> WorkerClient(int maxReceive = 0) const {
    return v1::QueryWorkerService::NewStub(Channel(maxReceive));
  }
  std::shared_ptr<v1::MergeService::StubInterface> MergeClient() const { return v1::MergeService::NewStub(Channel()); }

  void Stop() {
    if (!server_) return;
    rpc::GracefulStop(*server_, *health_, 10s);
    EXPECT_EQ(serving_.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(serving_.get(), rpc::ErrServerStopped);
    server_.reset();
  }

 private:
  std::unique_ptr<rpc::Listener> listener_;
  std::unique_ptr<rpc::Server> server_;
  std::shared_ptr<rpc::HealthServer> health_;
  std::future<base::Error> serving_;
};

// A counter series of a registry family, by its one label value.
inline double Count(const metrics::CounterVec& vec, std::string_view value) {
  return vec.WithLabelValues({value}).Value();
}

inline base::Result<metrics::Registry> NewRegistry() { return metrics::New("merge-test"); }

}  // namespace quorvantis::merge::testing
