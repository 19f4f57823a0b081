#include "internal/merge/run_cursor.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "internal/merge/remote.h"
#include "internal/merge/merge_testing.h"

namespace quorvantis::merge {
namespace {

using namespace testing;
using base::StatusCode;

v1::WorkRequest unit(std::string segment) {
  v1::WorkRequest u;
  u.set_segment_id(std::move(segment));
  return u;
}

// Test workers on servers of their own, and a metrics registry.
class RunCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = NewRegistry();
    ASSERT_OK(reg);
    registry_ = std::make_unique<metrics::Registry>(std::move(*reg));
    observer_ = NewObserver(registry_.get());
    ASSERT_NE(observer_, nullptr);
  }

  // A worker answering every call with script(call).
  ScriptedWorker& AddWorker(std::function<Script(int call)> script, int maxReceive = 0) {
    auto w = std::make_shared<ScriptedWorker>([script](const v1::WorkRequest&, int call) { return script(call); });
    rpc::Services services;
    services.QueryWorker = w;
    servers_.push_back(std::make_unique<TestServer>(services));
    clients_.push_back(servers_.back()->WorkerClient(maxReceive));
    workers_.push_back(w);
    return *w;
  }

  // Attempt a opens on worker (first + a) mod the workers added; attempts_
  // records every attempt number.
  std::unique_ptr<RunCursor> Cursor(int64_t budget, std::string segment = "s1", size_t first = 0) {
    OpenStream open = [this, u = unit(segment), first](const base::Context& ctx, int64_t attempt) {
      attempts_.push_back(attempt);
      return OpenExecute(ctx, *clients_[(first + static_cast<size_t>(attempt)) % clients_.size()], u);
    };
    auto c = NewRunCursor(base::Sprintf("segment %q", segment), std::move(open), budget, &gauge_, observer_.get());
    EXPECT_OK(c);
    return c ? std::move(*c) : nullptr;
  }

  double Retries(std::string_view reason) { return Count(registry_->Distributed.WorkUnitRetries, reason); }
  double Failures(std::string_view reason) { return Count(registry_->Distributed.WorkUnitFailures, reason); }

  // Every call of every worker has ended; then the servers stop.
  void TearDown() override {
    for (const auto& w : workers_) EXPECT_TRUE(w->waitIdle()) << "a call was left open";
    for (auto& s : servers_) s->Stop();
  }

  std::unique_ptr<metrics::Registry> registry_;
  std::shared_ptr<const Observer> observer_;
  std::vector<std::unique_ptr<TestServer>> servers_;
  std::vector<std::shared_ptr<ScriptedWorker>> workers_;
  std::vector<std::shared_ptr<v1::QueryWorkerService::StubInterface>> clients_;
  std::vector<int64_t> attempts_;
  PageGauge gauge_;
};

TEST(NewRunCursor, Refusals) {
  OpenStream none;
  auto r = NewRunCursor("segment \"a\"", none, 2, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "merge: a run cursor needs an opener");
  OpenStream open = [](const base::Context&, int64_t) -> base::Result<std::unique_ptr<FrameStream>> {
    return base::Err(base::StatusErr(StatusCode::kUnavailable, "x"));
  };
  r = NewRunCursor("segment \"a\"", open, -1, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "merge: retry budget -1 is negative");
  EXPECT_OK(NewRunCursor("segment \"a\"", open, 0, nullptr, nullptr));
}

TEST(Retryable, ByClass) {
  struct Case {
    base::Error err;
    bool want;
  };
  const Case kCases[] = {
      {base::Errorf("%w: x", ErrWorkStreamEnded), true},
      {base::StatusErr(StatusCode::kCanceled, "x"), true},
      {base::StatusErr(StatusCode::kResourceExhausted, "x"), true},
      {base::Errorf("wrapped: %w", base::StatusErr(StatusCode::kUnavailable, "x")), true},
      {base::StatusErr(StatusCode::kFailedPrecondition, "x"), false},
      {base::StatusErr(StatusCode::kDeadlineExceeded, "x"), false},
      {base::StatusErr(StatusCode::kInternal, "x"), false},
      {base::NewError("plain"), false},
  };
  for (const Case& c : kCases) EXPECT_EQ(retryable(c.err), c.want) << c.err.Message();
}

TEST(StatusError, IsItsReasonAndCarriesTheCode) {
  base::Error inner = base::StatusErr(StatusCode::kResourceExhausted, "lane full");
  base::Error reason = base::Errorf("%w: segment \"a\": %w", ErrWorkUnitLost, inner);
  base::Error err = newStatusError(StatusCode::kUnavailable, reason);
  EXPECT_EQ(err.Message(), reason.Message());
  EXPECT_TRUE(base::Is(err, ErrWorkUnitLost));
  EXPECT_EQ(base::CodeOf(err), StatusCode::kUnavailable);  // the carried code, not the inner one
  const auto* st = base::As<base::StatusError>(base::Errorf("merge: child 0: %w", err));
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), StatusCode::kUnavailable);
  EXPECT_EQ(st->message(), reason.Message());
}

// A stream that ends before its complete frame is dialled again while
// nothing of it was emitted, within the budget.
TEST_F(RunCursorTest, AnEarlyEndIsRetriedWithinTheBudget) {
  AddWorker([](int) { return Script{}; });  // ends cleanly with no frame
  struct Case {
    int64_t budget;
    std::vector<int64_t> attempts;
  };
  const Case kCases[] = {{2, {0, 1, 2}}, {0, {0}}};
  double retries = 0;
  for (const Case& c : kCases) {
    attempts_.clear();
    Frontier frontier(1);
    auto cursor = Cursor(c.budget);
    cursor->BindFrontier(frontier, 0);
    auto got = cursor->Next(base::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(attempts_, c.attempts);
    EXPECT_EQ(cursor->Attempts(), static_cast<int64_t>(c.attempts.size()));
    EXPECT_EQ(base::CodeOf(got.error()), StatusCode::kUnavailable);
    EXPECT_TRUE(base::Is(got.error(), ErrWorkUnitRetriesExhausted));
    EXPECT_TRUE(base::Is(got.error(), ErrWorkStreamEnded));
    EXPECT_EQ(got.error().Message(),
              base::Sprintf("merge: work unit retries exhausted: segment \"s1\" failed %d attempts: merge: work "
                            "stream ended before its run completed: segment \"s1\"",
                            c.attempts.size()));
    retries += static_cast<double>(c.budget);
    EXPECT_EQ(Retries("truncated"), retries);
  }
  EXPECT_EQ(Failures("budget"), 2);
  EXPECT_EQ(Failures("contract"), 0);
}

// Once the operator has emitted a candidate of the child, a retryable
// failure loses the unit, whatever the budget.
TEST_F(RunCursorTest, AFailureAfterEmissionLosesTheUnit) {
  AddWorker([](int) {
    Script s;
    s.frames.push_back(Frame(0, std::vector<Candidate>{Cand(5, 1)}, {4, true}, false));
    return s;  // then ends without its complete frame
  });
  double lost = 0;
  for (int64_t budget : {0, 2, 5}) {
    attempts_.clear();
    auto cursor = Cursor(budget);
    auto op = Operator::New({cursor.get()}, 10, 0);
    ASSERT_OK(op);
    cursor->BindFrontier((*op)->Frontier(), 0);
    auto first = (*op)->Next(base::Background());
    ASSERT_OK(first);
    ASSERT_EQ(first->Page.size(), 1u);
    auto second = (*op)->Next(base::Background());
    ASSERT_FALSE(second);
    EXPECT_TRUE(base::Is(second.error(), ErrWorkUnitLost));
    EXPECT_EQ(base::CodeOf(second.error()), StatusCode::kUnavailable);
    EXPECT_EQ(second.error().Message(),
              "merge: child 0: merge: work unit lost after emission: segment \"s1\": merge: work stream ended "
              "before its run completed: segment \"s1\"");
    EXPECT_EQ(attempts_, std::vector<int64_t>{0});
    EXPECT_EQ(Failures("lost"), ++lost);
  }
  EXPECT_EQ(Retries("truncated"), 0);

  // Unbound, a cursor never retries either.
  auto unbound = Cursor(2);
  ASSERT_OK(unbound->Next(base::Background()));
  auto got = unbound->Next(base::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrWorkUnitLost));
  EXPECT_EQ(Failures("lost"), ++lost);
}

// A cursor that delivered candidates while its frontier still allows a
// retry has been driven against the operator's pull discipline.
TEST_F(RunCursorTest, DeliveredYetEligibleIsABrokenInvariant) {
  AddWorker([](int) {
    Script s;
    s.frames.push_back(Frame(0, std::vector<Candidate>{Cand(5, 1), Cand(4, 2)}, {4, true}, false));
    return s;
  });
  Frontier frontier(1);  // never recorded: nothing emitted
  auto cursor = Cursor(2);
  cursor->BindFrontier(frontier, 0);
  ASSERT_OK(cursor->Next(base::Background()));
  auto got = cursor->Next(base::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "merge: segment \"s1\" delivered 2 candidates yet the frontier permits a retry; the operator's pull "
            "discipline no longer implies delivered means emitted");
  EXPECT_EQ(Failures("contract"), 1);
  EXPECT_EQ(cursor->Attempts(), 1);
}

TEST_F(RunCursorTest, AFailureThatIsNotRetryableEndsTheCursor) {
  AddWorker([](int) { return Script{{}, base::StatusErr(StatusCode::kFailedPrecondition, "plan digest mismatch")}; });
  Frontier frontier(1);
  auto cursor = Cursor(2);
  cursor->BindFrontier(frontier, 0);
  auto got = cursor->Next(base::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(attempts_, std::vector<int64_t>{0});
  EXPECT_EQ(base::CodeOf(got.error()), StatusCode::kFailedPrecondition);
  EXPECT_EQ(got.error().Message(),
            "segment \"s1\": rpc error: code = FailedPrecondition desc = plan digest mismatch");
  EXPECT_EQ(Failures("contract"), 1);
  EXPECT_EQ(Retries("unavailable") + Retries("exhausted") + Retries("truncated") + Retries("canceled"), 0);
}

// Frames that break the contract are never retried.
TEST_F(RunCursorTest, ContractViolations) {
  const std::vector<Candidate> three = {Cand(3, 1), Cand(2, 2), Cand(1, 3)};
  struct Case {
    const char* name;
    std::vector<v1::WorkFrame> frames;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"sequence", {Frame(1, three, {1, true}, true)},
                   "merge: work stream violated the frame contract: segment \"s1\" sent frame 1, want 0"});
  {
    v1::WorkFrame f = Frame(0, three, {1, true}, true);
    f.mutable_scores_float64()->RemoveLast();
    cases.push_back({"counts", {f},
                     "merge: work stream violated the frame contract: segment \"s1\" frame carries 3 ids and 2 "
                     "float64 scores for 3 results"});
  }
  {
    v1::WorkFrame f = Frame(0, three, {1, true}, true);
    f.mutable_result()->mutable_packed_ids()->back() ^= 1;
    cases.push_back({"ids", {f}, ""});
  }
  cases.push_back({"empty mid-run",
                   {Frame(0, {}, {1, true}, false)},
                   "merge: work stream violated the frame contract: segment \"s1\" sent an empty mid-run frame"});
  cases.push_back({"second frame's sequence",
                   {Frame(0, three, {1, true}, false), Frame(0, {}, {kMinusInf, true}, true)},
                   "merge: work stream violated the frame contract: segment \"s1\" sent frame 0, want 1"});
  size_t at = 0;
  AddWorker([&](int call) { return Script{cases[static_cast<size_t>(call)].frames, {}, true}; });
  double contract = 0;
  for (; at < cases.size(); at++) {
    SCOPED_TRACE(cases[at].name);
    attempts_.clear();
    Frontier frontier(1);
    auto cursor = Cursor(2);
    cursor->BindFrontier(frontier, 0);
    base::Error err;
    for (int i = 0; i < 3 && !err; i++) {
      auto got = cursor->Next(base::Background());
      if (!got) err = got.error();
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrWorkStreamViolated));
    if (!cases[at].want.empty()) {
      EXPECT_EQ(err.Message(), cases[at].want);
    }
    EXPECT_EQ(attempts_, std::vector<int64_t>{0});
    EXPECT_EQ(Failures("contract"), ++contract);
    cursor->Release();  // the hanging call ends with it
    EXPECT_TRUE(workers_[0]->waitCancelled(static_cast<int>(at)));
  }
}

// After a retry the new stream numbers its frames from 0 again, and the
// progress of every frame received is summed.
TEST_F(RunCursorTest, ARetriedStreamStartsItsSequenceAgain) {
  AddWorker([](int call) {
    Script s;
    if (call == 0) return Script{{}, base::StatusErr(StatusCode::kUnavailable, "worker restarting")};
    s.frames = FramesOf(Ranked(5, 10, 1, 100), 2, {kMinusInf, true}, 11);
    s.frames[1].mutable_progress()->set_posting_frames_read(3);
    return s;
  });
  Frontier frontier(1);
  auto cursor = Cursor(2);
  cursor->BindFrontier(frontier, 0);
  std::vector<Candidate> got;
  std::vector<Bound> bounds;
  for (;;) {
    auto p = cursor->Next(base::Background());
    ASSERT_OK(p);
    if (!p->OK) {
      EXPECT_EQ(p->Bound.Score, kMinusInf);
      EXPECT_TRUE(p->Bound.Valid);
      break;
    }
    got.insert(got.end(), p->Page.begin(), p->Page.end());
    bounds.push_back(p->Bound);
    // Emitted upward before the next pull, as the operator would.
    for (size_t i = 0; i < p->Page.size(); i++) frontier.Record(0);
  }
  EXPECT_EQ(attempts_, (std::vector<int64_t>{0, 1}));
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Score, 10 - static_cast<double>(i));
    EXPECT_EQ(got[i].ID[0], 100 + i);
    EXPECT_EQ(got[i].Ordinal, 0u);
  }
  ASSERT_EQ(bounds.size(), 3u);
  EXPECT_EQ(bounds[0].Score, 8);
  EXPECT_EQ(bounds[1].Score, 6);
  EXPECT_EQ(bounds[2].Score, kMinusInf);
  EXPECT_TRUE(cursor->Done());
  EXPECT_EQ(cursor->Progress(), (Progress{.CandidatesScored = 11, .PostingFramesRead = 3}));
  EXPECT_EQ(Retries("unavailable"), 1);
  // After done, Next never touches a stream again.
  auto again = cursor->Next(base::Background());
  ASSERT_OK(again);
  EXPECT_FALSE(again->OK);
  EXPECT_EQ(cursor->Attempts(), 2);
}

TEST_F(RunCursorTest, CompleteFramesWithAndWithoutResults) {
  AddWorker([](int call) {
    Script s;
    if (call == 0) s.frames.push_back(Frame(0, {}, {3, true}, true));
    if (call == 1) s.frames.push_back(Frame(0, std::vector<Candidate>{Cand(2, 1)}, {1.5, true}, true));
    return s;
  });
  auto empty = Cursor(0);
  auto got = empty->Next(base::Background());
  ASSERT_OK(got);
  EXPECT_FALSE(got->OK);
  EXPECT_EQ(got->Bound.Score, kMinusInf);  // the frame's bound is not passed on
  EXPECT_TRUE(got->Bound.Valid);
  EXPECT_TRUE(empty->Done());

  auto one = Cursor(0);
  got = one->Next(base::Background());
  ASSERT_OK(got);
  ASSERT_TRUE(got->OK);
  ASSERT_EQ(got->Page.size(), 1u);
  EXPECT_EQ(got->Bound.Score, 1.5);
  EXPECT_TRUE(one->Done());
  got = one->Next(base::Background());
  ASSERT_OK(got);
  EXPECT_FALSE(got->OK);
}

TEST_F(RunCursorTest, ThePageGaugeFollowsPagesHeld) {
  AddWorker([](int) {
    Script s;
    s.frames = FramesOf(Ranked(2, 5, 1, 1), 1, {kMinusInf, true});
    return s;
  });
  auto c = Cursor(0);
  auto held = [&] { return registry_->Merge.BufferedFrames.Value(); };
  ASSERT_OK(c->Next(base::Background()));
  EXPECT_EQ(gauge_.Current(), 1);
  EXPECT_EQ(held(), 1);
  ASSERT_OK(c->Next(base::Background()));  // releases the first page, holds the second
  EXPECT_EQ(gauge_.Current(), 1);
  c->Release();
  EXPECT_EQ(gauge_.Current(), 0);
  EXPECT_EQ(gauge_.Max(), 1);
  EXPECT_EQ(held(), 0);
  c->Release();  // nothing outstanding: nothing changes
  EXPECT_EQ(gauge_.Current(), 0);
  EXPECT_EQ(held(), 0);
}

// An attempt given up ends its call at once, not when the caller's context
// does: at a retry, at Release, and when the cursor is destroyed.
TEST_F(RunCursorTest, AbandonedAttemptsEnd) {
  // The first worker's frame is larger than its client takes: the client
  // fails the call (RESOURCE_EXHAUSTED, retryable) while the worker would
  // go on.
  auto& first = AddWorker(
      [](int) {
        Script s;
        s.frames.push_back(Frame(0, Ranked(100, 100, 1, 1), {0, true}, false));
        s.hang = true;
        return s;
      },
      1024);
  auto& second = AddWorker([](int) {
    Script s;
    s.frames = FramesOf(Ranked(3, 3, 1, 1), 1, {kMinusInf, true});
    s.frames.back().set_complete(false);  // then hangs before its complete frame
    s.hang = true;
    return s;
  });
  Frontier frontier(1);
  auto cursor = Cursor(2);
  cursor->BindFrontier(frontier, 0);
  auto got = cursor->Next(base::Background());
  ASSERT_OK(got);
  ASSERT_TRUE(got->OK);
  EXPECT_EQ(attempts_, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(Retries("exhausted"), 1);
  EXPECT_TRUE(first.waitCancelled(0));

  // The second stream is still open; Release ends it while the caller's
  // context (the background) lives on.
  cursor->Release();
  EXPECT_TRUE(second.waitCancelled(0));
  got = cursor->Next(base::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "merge: segment \"s1\" was released before its run completed");

  // Dropping a cursor without Release ends its stream too.
  auto dropped = Cursor(0, "s2", 1);
  ASSERT_OK(dropped->Next(base::Background()));
  dropped.reset();
  EXPECT_TRUE(second.waitCancelled(1));
}

// After a frame marked complete a stream asks for the call's end at once.
// What follows still reaches a reader that goes on (a frame, the status),
// and a server that never ends its call is cancelled when the stream goes,
// as an unfinished call is.
TEST_F(RunCursorTest, WhatFollowsTheCompleteFrame) {
  const std::vector<Candidate> run = Ranked(2, 2, 1, 1);
  auto& w = AddWorker([&run](int call) {
    Script s;
    s.frames = FramesOf(run, 2, {kMinusInf, true});
    if (call == 0) s.end = base::StatusErr(StatusCode::kInternal, "after the last frame");
    if (call == 1) s.frames.push_back(Frame(1, {}, {kMinusInf, true}, true));
    if (call == 2) s.hang = true;
    return s;
  });
  struct Case {
    const char* name;
    int frames;         // read before the end
    StatusCode status;  // of the end; kOK for a clean one
  };
  const Case cases[] = {
      {"a status after the last frame", 1, StatusCode::kInternal},
      {"a frame after the last frame", 2, StatusCode::kOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = OpenExecute(base::Background(), *clients_[0], unit("s1"));
    ASSERT_OK(stream);
    v1::WorkFrame f;
    for (int i = 0; i < c.frames; i++) {
      ASSERT_OK((*stream)->Recv(&f));
      EXPECT_EQ(f.frame_sequence(), static_cast<uint64_t>(i));
      EXPECT_TRUE(f.complete());
    }
    const base::Error end = (*stream)->Recv(&f);
    if (c.status == StatusCode::kOK) {
      EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Message();
    } else {
      EXPECT_EQ(base::CodeOf(end), c.status) << end.Message();
    }
    EXPECT_EQ((*stream)->Recv(&f), end);  // the end stays
  }

  // The third call hangs after its complete frame: the cursor is done, and
  // its Release ends the call.
  auto cursor = Cursor(0);
  auto got = cursor->Next(base::Background());
  ASSERT_OK(got);
  ASSERT_TRUE(got->OK);
  EXPECT_TRUE(cursor->Done());
  ASSERT_TRUE(w.waitStarted(3));
  cursor->Release();
  EXPECT_TRUE(w.waitCancelled(2));
}

// Start makes the first opening before any Next; that opening is attempt 0,
// and its failure meets the first Next like any other: retried under the
// same budget and frontier.
TEST_F(RunCursorTest, StartAsksForTheRunBeforeTheFirstNext) {
  auto& w = AddWorker([](int call) {
    if (call == 0) return Script{};  // ends before its first frame
    Script s;
    s.frames = FramesOf(Ranked(3, 3, 1, 1), 2, {kMinusInf, true});
    return s;
  });
  Frontier frontier(1);
  auto cursor = Cursor(2);
  cursor->BindFrontier(frontier, 0);
  cursor->Start(base::Background());
  EXPECT_TRUE(w.waitStarted(1));
  cursor->Start(base::Background());  // once opened, ignored
  EXPECT_EQ(attempts_, std::vector<int64_t>{0});
  EXPECT_EQ(cursor->Attempts(), 1);
  std::vector<Candidate> got;
  for (;;) {
    auto p = cursor->Next(base::Background());
    ASSERT_OK(p);
    if (!p->OK) break;
    got.insert(got.end(), p->Page.begin(), p->Page.end());
  }
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(attempts_, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(cursor->Attempts(), 2);
  EXPECT_EQ(Retries("truncated"), 1);
  EXPECT_EQ(w.requests().size(), 2u);
}

// A run asked for at Start and never read ends at Release, and at the
// cursor's end without one; a released cursor opens nothing.
TEST_F(RunCursorTest, AStartedRunNeverReadStillEnds) {
  auto& w = AddWorker([](int) { return Script{{}, {}, true}; });
  auto released = Cursor(2);
  released->Start(base::Background());
  ASSERT_TRUE(w.waitStarted(1));
  released->Release();
  EXPECT_TRUE(w.waitCancelled(0));
  released->Start(base::Background());
  EXPECT_EQ(released->Attempts(), 1);

  auto dropped = Cursor(2);
  dropped->Start(base::Background());
  ASSERT_TRUE(w.waitStarted(2));
  dropped.reset();
  EXPECT_TRUE(w.waitCancelled(1));
  EXPECT_EQ(attempts_, (std::vector<int64_t>{0, 0}));
}

TEST_F(RunCursorTest, CancellationIsTheContextsError) {
  auto& w = AddWorker([](int) { return Script{{}, {}, true}; });
  Frontier frontier(1);
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    auto cursor = Cursor(2);
    auto got = cursor->Next(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), base::ErrCanceled);
    EXPECT_EQ(cursor->Attempts(), 0);
    EXPECT_EQ(Failures("canceled"), 0);  // nothing is counted before a receive
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto cursor = Cursor(2);
  cursor->BindFrontier(frontier, 0);
  std::jthread canceller([&, cancel = cancel] {
    if (w.waitStarted(1)) cancel();
  });
  auto got = cursor->Next(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrCanceled);
  EXPECT_EQ(cursor->Attempts(), 1);
  EXPECT_EQ(Failures("canceled"), 1);
  EXPECT_EQ(Retries("canceled"), 0);
  EXPECT_TRUE(w.waitCancelled(0));
}

// A bounded attempt that sends nothing within its bound is given up and
// opened on the next target, long before the context's deadline; a run
// asked for at the same time whose reader comes after its bound has
// passed still delivers the frame that arrived meanwhile.
TEST_F(RunCursorTest, AnAttemptSilentPastItsBoundIsRetried) {
  auto& silent = AddWorker([](int) { return Script{{}, {}, true}; });
  AddWorker([](int) {
    Script s;
    s.frames = FramesOf(Ranked(2, 9, 1, 7), 2, {kMinusInf, true});
    return s;
  });
  // Three attempts share 1.2 s: the first is bounded at about 400 ms.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1200ms);
  Frontier frontier(2);
  auto stalled = Cursor(2, "s1", 0);
  auto answered = Cursor(2, "s2", 1);
  std::vector<std::pair<int64_t, base::Error>> failed;
  for (auto* c : {stalled.get(), answered.get()}) {
    c->BoundAttempts();
    c->OnFailedAttempt([&failed](int64_t attempt, const base::Error& err) {
      failed.emplace_back(attempt, err);
      return Reopen::kRetry;
    });
  }
  stalled->BindFrontier(frontier, 0);
  answered->BindFrontier(frontier, 1);
  stalled->Start(ctx);
  answered->Start(ctx);

  auto got = stalled->Next(ctx);
  ASSERT_OK(got);
  ASSERT_TRUE(got->OK);
  ASSERT_EQ(got->Page.size(), 2u);
  EXPECT_EQ(got->Page[0].ID[0], 7u);
  EXPECT_EQ(stalled->Attempts(), 2);
  EXPECT_TRUE(silent.waitCancelled(0));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, 0);
  EXPECT_TRUE(base::Is(failed[0].second, ErrWorkUnitStalled));
  EXPECT_EQ(base::CodeOf(failed[0].second), StatusCode::kUnavailable);
  EXPECT_EQ(Retries("unavailable"), 1);

  // Past its own bound by now, yet its frame was there to be read.
  got = answered->Next(ctx);
  ASSERT_OK(got);
  ASSERT_TRUE(got->OK);
  EXPECT_EQ(answered->Attempts(), 1);
  EXPECT_EQ(failed.size(), 1u);
  for (auto* c : {stalled.get(), answered.get()}) c->Release();
  cancel();
}

// The last attempt allowed has the context's whole time; a failed attempt
// with no target left ends the cursor at once.
TEST_F(RunCursorTest, BoundsEndAtTheLastAttemptAndWithTheTargets) {
  auto& silent = AddWorker([](int) { return Script{{}, {}, true}; });
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
    auto cursor = Cursor(0);
    cursor->BoundAttempts();
    Frontier frontier(1);
    cursor->BindFrontier(frontier, 0);
    auto got = cursor->Next(ctx);
    ASSERT_FALSE(got);
    // The context's deadline, seen first by the cursor or by the call.
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded) ||
                base::CodeOf(got.error()) == StatusCode::kDeadlineExceeded)
        << got.error().Message();
    EXPECT_FALSE(base::Is(got.error(), ErrWorkUnitStalled));
    cancel();
  }
  EXPECT_TRUE(silent.waitIdle(1));

  // A worker that answers UNAVAILABLE at once, and no other target.
  AddWorker([](int) { return Script{{}, base::StatusErr(StatusCode::kUnavailable, "down"), false}; });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  int told = 0;
  Frontier frontier(1);
  auto only = Cursor(2, "s3", 1);
  only->BoundAttempts();
  only->OnFailedAttempt([&told](int64_t attempt, const base::Error& err) {
    EXPECT_EQ(attempt, 0);
    EXPECT_EQ(base::CodeOf(err), StatusCode::kUnavailable);
    told++;
    return Reopen::kNoTarget;
  });
  only->BindFrontier(frontier, 0);
  auto got = only->Next(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(only->Attempts(), 1);
  EXPECT_TRUE(base::Is(got.error(), ErrWorkUnitRetriesExhausted));
  EXPECT_EQ(base::CodeOf(got.error()), StatusCode::kUnavailable);
  EXPECT_NE(got.error().Message().find("segment \"s3\" failed 1 attempts and has no other target"),
            std::string::npos)
      << got.error().Message();
  EXPECT_EQ(Failures("budget"), 1);
  cancel();
}

// A refusal for a full lane that the opener waits out uses up none of the
// budget: with budget 0 the run is opened again, and answers.
TEST_F(RunCursorTest, AWaitForALaneSlotIsNoRetry) {
  AddWorker([](int call) {
    Script s;
    if (call < 2) {
      s.end = base::StatusErr(StatusCode::kResourceExhausted, "worker: lane slots exhausted: lane interactive");
      return s;
    }
    s.frames = FramesOf(Ranked(1, 1, 1, 3), 1, {kMinusInf, true});
    return s;
  });
  Frontier frontier(1);
  auto cursor = Cursor(0);
  cursor->OnFailedAttempt([](int64_t, const base::Error& err) {
    return base::CodeOf(err) == StatusCode::kResourceExhausted ? Reopen::kWaitForSlot : Reopen::kRetry;
  });
  cursor->BindFrontier(frontier, 0);
  auto got = cursor->Next(base::Background());
  ASSERT_OK(got);
  ASSERT_TRUE(got->OK);
  EXPECT_EQ(attempts_, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(Retries("exhausted"), 2);
}

}  // namespace
}  // namespace quorvantis::merge
