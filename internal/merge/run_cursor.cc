/*
 * Turns the frames of one remote run into pages for the merge operator and reopens the run when a
 * failure allows it. Next ends the hold of the previous page, gets a stream from open, receives
 * one frame under the attempt's time bound and has consume check and decode it. Failed openings
 * and receives go through retry, which drops the stream and either lets Next's loop open another
 * or returns the error for the caller; a frame that consume refuses bypasses retry and fails at
 * once. The stream runs under the context held in bound_, so the two are torn down together,
 * stream first.
 */
#include "internal/merge/run_cursor.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <tuple>

#include "base/format.h"
#include "internal/codec/lists.h"
#include "quorvantis/v1/internal.pb.h"

namespace quorvantis::merge {

const base::Error ErrWorkStreamViolated = base::NewError("merge: work stream violated the frame contract");
const base::Error ErrWorkStreamEnded = base::NewError("merge: work stream ended before its run completed");
const base::Error ErrWorkUnitLost = base::NewError("merge: work unit lost after emission");
const base::Error ErrWorkUnitRetriesExhausted = base::NewError("merge: work unit retries exhausted");
const base::Error ErrWorkUnitStalled = base::NewError("merge: work unit gave no frame within its bound");

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// The end of a run: no page, and a valid bound of minus infinity, since nothing is left unseen.
Pull ended() { return Pull{{}, {kMinusInf, true}, false}; }

}  // namespace

FrameStream::~FrameStream() = default;

struct RunCursor::attemptBound {
  base::Context ctx;  // the attempt's stream runs under it
  base::CancelFunc cancel;
  base::Duration bound{};
  base::MonoTime at;  // when the bound passes
  bool spent = false;  // the first receive was made
  // Set by the timer's callback and read after disarm, to tell a receive that the bound cut from
  // one that failed by itself.
  std::atomic<bool> cut{false};
  base::Context timerCtx;  // held: the timer lives as long as its context
  base::CancelFunc stopTimer;
  base::Registration timer;

  // No cut can come after this.
  void disarm() {
    // The registration goes first: stopTimer ends timerCtx, and a callback still registered would
    // take that for the bound passing and cancel the attempt.
    timer.Reset();
    if (stopTimer) stopTimer();
    stopTimer = nullptr;
  }
};

bool retryable(const base::Error& err) {
  // Matched by identity, as this error is made here without a status code.
  if (base::Is(err, ErrWorkStreamEnded)) return true;
  switch (base::CodeOf(err)) {
    case base::StatusCode::kCanceled:
    case base::StatusCode::kResourceExhausted:
    case base::StatusCode::kUnavailable:
      return true;
    default:
      return false;
  }
}

RunCursor::RunCursor(std::string source, OpenStream open, int64_t budget, PageGauge* gauge,
                     const Observer* observer)
    : source_(std::move(source)),
      open_(std::move(open)),
      budget_(budget),
      gauge_(gauge),
      observer_(observer),
      frame_(std::make_unique<v1::WorkFrame>()) {}

RunCursor::~RunCursor() {
  releasePage();
  dropStream();
}

base::Result<std::unique_ptr<RunCursor>> NewRunCursor(std::string source, OpenStream open, int64_t budget,
                                                      PageGauge* gauge, const Observer* observer) {
  if (!open) return base::Err(base::Errorf("merge: a run cursor needs an opener"));
  if (budget < 0) return base::Err(base::Errorf("merge: retry budget %d is negative", budget));
  return std::unique_ptr<RunCursor>(new RunCursor(std::move(source), std::move(open), budget, gauge, observer));
}

void RunCursor::BindFrontier(const Frontier& frontier, size_t i) {
  // Asked anew at each failure, so the answer reflects what the operator has emitted by then.
  eligible_ = [f = &frontier, i] { return f->RetryEligible(i); };
}

void RunCursor::releasePage() {
  // The flag pairs each inc with one dec, so Next, Release and the destructor may all call this
  // for the same page.
  if (!outstanding_) return;
  outstanding_ = false;
  if (gauge_ != nullptr) gauge_->dec();
  if (observer_ != nullptr) observer_->pageReleased();
}

void RunCursor::Release() {
  releasePage();
  dropStream();
  released_ = true;
}

void RunCursor::dropStream() {
  stream_.reset();
  started_.reset();
  // After the stream, which runs under the attempt's context.
  if (bound_) {
    bound_->disarm();
    bound_->cancel();
    bound_.reset();
  }
}

// With budget 2 and 1200 ms left, attempt 0 gets 1200 / 3 = 400 ms; if it uses them up, attempt 1
// gets 800 / 2 = 400 ms, and attempt 2 runs under ctx itself.
base::Context RunCursor::boundAttempt(const base::Context& ctx, int64_t attempt) {
  // Openings that followed a wait for a slot do not count, so they do not shrink the shares.
  attempt -= waived_;
  if (!bounded_ || attempt >= budget_) return ctx;  // the last attempt has the context's whole time
  const std::optional<base::MonoTime> deadline = ctx.Deadline();
  if (!deadline) return ctx;
  const base::MonoTime now = std::chrono::steady_clock::now();
  const base::Duration bound = std::max<base::Duration>((*deadline - now) / (budget_ + 1 - attempt), kMinAttemptBound);
  // A bound that reaches the deadline adds nothing: with 80 ms left the minimum of 100 ms already
  // passes it.
  if (now + bound >= *deadline) return ctx;
  auto b = std::make_unique<attemptBound>();
  std::tie(b->ctx, b->cancel) = base::WithCancel(ctx);
  b->bound = bound;
  b->at = now + bound;
  bound_ = std::move(b);
  return bound_->ctx;
}

bool RunCursor::armBound(const base::Context& ctx) {
  // Only the first receive is bounded; later frames may take as long as ctx allows.
  if (!bound_ || bound_->spent) return false;
  bound_->spent = true;
  // If the bound passed at 400 ms and the reader comes at 700 ms, the cut falls at 800 ms.
  const base::MonoTime at = std::max(bound_->at, std::chrono::steady_clock::now() + kMinAttemptBound);
  std::tie(bound_->timerCtx, bound_->stopTimer) = base::WithDeadline(ctx, at);
  bound_->timer = bound_->timerCtx.OnDone([b = bound_.get()] {
    b->cut.store(true);
    b->cancel();
  });
  return true;
}

bool RunCursor::disarmBound() {
  bound_->disarm();
  return bound_->cut.load();
}

void RunCursor::Start(const base::Context& ctx) {
  if (attempts_ > 0 || done_ || released_) return;
  // A failure is kept here too, unreported until the first Next passes it to retry.
  started_.emplace(open(ctx));
}

base::Result<std::unique_ptr<FrameStream>> RunCursor::open(const base::Context& ctx) {
  // Start came through this method as well, so the attempt is already counted and its sequence
  // reset.
  if (started_) {
    base::Result<std::unique_ptr<FrameStream>> opened = std::move(*started_);
    started_.reset();
    return opened;
  }
  // Counted before the opening, so one that fails still uses up an attempt.
  const int64_t attempt = attempts_++;
  sequence_ = 0;
  return open_(boundAttempt(ctx, attempt), attempt);
}

base::Error RunCursor::fail(std::string_view reason, base::Error err) {
  if (observer_ != nullptr) observer_->failed(reason);
  return err;
}

base::Result<Pull> RunCursor::Next(const base::Context& ctx) {
  releasePage();
  // Tested before released_, so a finished cursor still reports its end after Release.
  if (done_) return ended();
  if (released_) return base::Err(base::Errorf("merge: %s was released before its run completed", source_));
  for (;;) {
    // Returned bare and not reported to the observer, as no attempt has failed here.
    if (base::Error err = ctx.Err()) return base::Err(err);
    if (!stream_) {
      auto opened = open(ctx);
      if (!opened) {
        RETURN_IF_ERROR(retry(ctx, opened.error()));
        continue;
      }
      if (*opened == nullptr) {
        return base::Err(fail(kFailureContract, base::Errorf("merge: %s: the opener returned no stream", source_)));
      }
      stream_ = std::move(*opened);
    }
    // The timer is armed only around Recv, so time the caller spends between pulls cannot cut the
    // stream.
    const bool bounded = armBound(ctx);
    base::Error err = stream_->Recv(frame_.get());
    // A frame that came as the bound cut the stream is dropped with it:
    // the stream cannot go on.
    if (bounded && disarmBound() && !ctx.Err()) {
      err = newStatusError(base::StatusCode::kUnavailable,
                           base::Errorf("%w: %s (%v)", ErrWorkUnitStalled, source_, bound_->bound));
    }
    if (!err) break;
    // A finished cursor never gets here, so an end of stream means the complete frame is missing.
    if (base::Is(err, base::ErrEOF)) err = base::Errorf("%w: %s", ErrWorkStreamEnded, source_);
    RETURN_IF_ERROR(retry(ctx, err));
  }
  Bound bound;
  bool complete = false;
  if (base::Error err = consume(&bound, &complete)) return base::Err(fail(kFailureContract, std::move(err)));
  // The last frame may carry results: its page is still returned below, and the following Next
  // reports the end.
  if (complete) done_ = true;
  if (!page_.empty()) {
    delivered_ += page_.size();
    outstanding_ = true;
    if (gauge_ != nullptr) gauge_->inc();
    if (observer_ != nullptr) observer_->pageHeld();
    return Pull{page_, bound, true};
  }
  if (!complete) {
    return base::Err(fail(kFailureContract,
                          base::Errorf("%w: %s sent an empty mid-run frame", ErrWorkStreamViolated, source_)));
  }
  // An empty complete frame's own bound is dropped in favour of minus infinity.
  return ended();
}

base::Error RunCursor::consume(Bound* bound, bool* complete) {
  const v1::WorkFrame& f = *frame_;
  if (f.frame_sequence() != sequence_) {
    return base::Errorf("%w: %s sent frame %d, want %d", ErrWorkStreamViolated, source_, f.frame_sequence(),
                        sequence_);
  }
  sequence_++;
  if (f.has_progress()) {
    const v1::WorkProgress& p = f.progress();
    // Added before the results are checked, so a frame refused below still counts its work.
    progress_ = progress_.Add({p.candidates_scored(), p.posting_frames_read(), p.posting_frames_skipped(),
                               p.object_bytes(), p.cache_bytes(), p.segments_completed()});
  }
  *bound = Bound{f.highest_unseen_score_bound(), f.bound_valid()};
  *complete = f.complete();
  // Next judges the frame by whether page_ is empty, so the previous page must be gone before any
  // early return.
  page_.clear();
  if (!f.has_result() || f.result().result_count() == 0) return {};
  auto ids = codec::DecodeDocumentIDs(f.result().packed_ids());
  if (!ids) return base::Errorf("%w: %s: %w", ErrWorkStreamViolated, source_, ids.error());
  const uint64_t count = f.result().result_count();
  // All three counts must agree, since ids and scores are paired by index: 3 ids with 2 scores for
  // 3 results is refused.
  if (count != ids->size() || count != static_cast<uint64_t>(f.scores_float64_size())) {
    return base::Errorf("%w: %s frame carries %d ids and %d float64 scores for %d results", ErrWorkStreamViolated,
                        source_, ids->size(), f.scores_float64_size(), count);
  }
  page_.resize(ids->size());
  for (size_t i = 0; i < ids->size(); i++) {
    page_[i] = Candidate{};
    page_[i].ID = {(*ids)[i].High, (*ids)[i].Low};
    page_[i].Score = f.scores_float64(static_cast<int>(i));
  }
  return {};
}

base::Error RunCursor::retry(const base::Context& ctx, const base::Error& err) {
  // Dropped before anything is decided, so the failed call has ended before another target is
  // asked.
  dropStream();
  // Tested before the error's class: a cancelled context can surface as CANCELLED, which would
  // otherwise be retried.
  if (base::Error done = ctx.Err()) return fail(kFailureCanceled, done);
  if (!retryable(err)) return fail(kFailureContract, base::Errorf("%s: %w", source_, err));
  // Without BindFrontier nothing tells what was emitted, so the unit counts as lost.
  if (!eligible_ || !eligible_()) {
    return fail(kFailureLost, newStatusError(base::StatusCode::kUnavailable,
                                             base::Errorf("%w: %s: %w", ErrWorkUnitLost, source_, err)));
  }
  // Reopening now would deliver the same candidates twice, so a disagreement between frontier and
  // cursor ends the run.
  if (delivered_ > 0) {
    return fail(kFailureContract,
                base::Errorf("merge: %s delivered %d candidates yet the frontier permits a retry; the operator's "
                             "pull discipline no longer implies delivered means emitted",
                             source_, delivered_));
  }
  // open has already counted the failed attempt, so its number is one less than attempts_.
  const Reopen next = onFailed_ ? onFailed_(attempts_ - 1, err) : Reopen::kRetry;
  if (next == Reopen::kNoTarget) {
    return fail(kFailureBudget, newStatusError(base::StatusCode::kUnavailable,
                                               base::Errorf("%w: %s failed %d attempts and has no other target: %w",
                                                            ErrWorkUnitRetriesExhausted, source_, attempts_, err)));
  }
  if (next == Reopen::kWaitForSlot) waived_++;
  // With budget 2, failures of attempts 0 and 1 give 1 and 2 and are retried; the third gives 3
  // and ends the run. With budget 0, one waived refusal gives 1 - 1 = 0, so the run is opened
  // again.
  if (attempts_ - waived_ <= budget_) {
    if (observer_ != nullptr) observer_->reassigned(err);
    return {};
  }
  return fail(kFailureBudget,
              newStatusError(base::StatusCode::kUnavailable,
                             base::Errorf("%w: %s failed %d attempts: %w", ErrWorkUnitRetriesExhausted, source_,
                                          attempts_, err)));
}

}  // namespace quorvantis::merge
