// The run cursor: the merge operator's child over one remote ranked run.
//
// A RunCursor reads the stream of WorkFrame messages that a worker's Execute
// or a merger's Merge sends back for one work unit or one sub-merge. It opens
// the stream on its first Next (or earlier, at Start), checks every frame against the frame
// contract (sequence from 0 on every stream, counts that agree, no empty
// frame before the last), turns frames into pages with their unseen-score
// bound and sums the progress the frames carry. A failed dial or receive
// that may succeed elsewhere opens the run again on the next target, but
// only while the operator above has emitted nothing of this child (its
// Frontier) and only within the retry budget: once a candidate has gone
// upward, another target's run could not be spliced in behind it.
//
// A cursor, its gauge and its operator are driven by one thread. No gRPC
// here: the streams come from an OpenStream (remote.h makes them over
// client calls).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/status.h"
#include "internal/merge/observer.h"
#include "internal/merge/operator.h"

namespace quorvantis::v1 {
class WorkFrame;
}  // namespace quorvantis::v1

namespace quorvantis::merge {

extern const base::Error ErrWorkStreamViolated;        // "merge: work stream violated the frame contract"
extern const base::Error ErrWorkStreamEnded;           // "merge: work stream ended before its run completed"
extern const base::Error ErrWorkUnitLost;              // "merge: work unit lost after emission"
extern const base::Error ErrWorkUnitRetriesExhausted;  // "merge: work unit retries exhausted"
extern const base::Error ErrWorkUnitStalled;           // "merge: work unit gave no frame within its bound"

inline constexpr int64_t kDefaultRetryBudget = 2;

// The least time a bounded attempt is given to send its first frame, and
// the least a reader that comes to an attempt after its bound has passed
// waits for a frame that may already be there.
inline constexpr base::Duration kMinAttemptBound = std::chrono::milliseconds(100);

// What may follow a failed opening or receive, as the run's opener sees it.
enum class Reopen {
  kNoTarget,     // no target is left that has not failed the run: the cursor ends
  kRetry,        // a retry, within the budget
  kWaitForSlot,  // the target refused the run for a full lane: the next
                 // opening waits for a slot and uses up none of the budget
};

// Told of every failed opening or receive that could be retried (attempt
// is the failed one's number), before the retry is considered.
using FailedAttempt = std::function<Reopen(int64_t attempt, const base::Error& err)>;

// One opened run. Destroying a stream abandons it: a stream over a call
// cancels the call and collects its status first, so that no call outlives
// the stream that started it.
class FrameStream {
 public:
  virtual ~FrameStream();
  // The next frame into *frame; base::ErrEOF after the last one.
  virtual base::Error Recv(v1::WorkFrame* frame) = 0;
};

// Opens the run for attempt (0 for the first opening) on behalf of ctx.
using OpenStream =
    std::function<base::Result<std::unique_ptr<FrameStream>>(const base::Context& ctx, int64_t attempt)>;

// Pages delivered and not yet released by the cursors of one merge run, and
// the most held at once. Not locked: one thread drives a run.
class PageGauge {
 public:
  void inc() {
    if (++current_ > max_) max_ = current_;
  }
  void dec() { --current_; }
  int64_t Current() const { return current_; }
  int64_t Max() const { return max_; }

 private:
  int64_t current_ = 0;
  int64_t max_ = 0;
};

// reason carrying a gRPC status of code with its text (base::WithStatus),
// so that every service's error mapping passes it unchanged while callers
// still classify by the reason.
inline base::Error newStatusError(base::StatusCode code, base::Error reason) {
  return base::WithStatus(code, std::move(reason));
}

class RunCursor final : public Cursor, public ProgressReporter {
 public:
  ~RunCursor() override;
  RunCursor(const RunCursor&) = delete;
  RunCursor& operator=(const RunCursor&) = delete;

  // Retries are allowed only while the frontier's count of child i is
  // zero. The frontier must outlive the cursor. An unbound cursor never
  // retries.
  void BindFrontier(const Frontier& frontier, size_t i);

  // Bounds every attempt but the last allowed: an attempt that has sent no
  // frame within its bound is abandoned and, while the context has time
  // left, retried as a failed one (ErrWorkUnitStalled, status
  // UNAVAILABLE), so that a target that stopped answering holds the run up
  // for its bound, not for the context's whole deadline. The bound is the
  // time the context has left at the opening, shared equally among the
  // attempts left (this one included), and at least kMinAttemptBound. It
  // runs only while the cursor waits for the first frame: a run asked for
  // early (Start) whose reader comes after the bound still gets
  // kMinAttemptBound to deliver a frame that has arrived meanwhile. Without
  // a deadline nothing is bounded. For runs of one unit: a sub-merge's own
  // units are bounded where they are merged.
  void BoundAttempts() { bounded_ = true; }

  // fn hears of every failed attempt (see FailedAttempt).
  void OnFailedAttempt(FailedAttempt fn) { onFailed_ = std::move(fn); }

  // Makes the first opening now rather than at the first Next, so that the
  // owner of several cursors can have all their runs asked for at once
  // instead of one after another as its operator pulls them. What the
  // opening gives, a stream or a failure, meets the first Next as if that
  // Next had opened it: a failure there is retried under the same rules and
  // counts as the same attempt. Ignored once the cursor has opened or was
  // released. ctx must be the context the cursor is then driven under.
  void Start(const base::Context& ctx);

  // The next page with the bound after it; OK false once a complete frame
  // has been consumed. The page is valid until the next Next or Release.
  base::Result<Pull> Next(const base::Context& ctx) override;

  // The owner is done with the cursor: ends the hold of the last page
  // (returning the gauges) and abandons a stream still open. A later Next
  // of a cursor that was not done fails.
  void Release();

  int64_t Attempts() const { return attempts_; }
  bool Done() const { return done_; }
  merge::Progress Progress() const override { return progress_; }

 private:
  friend base::Result<std::unique_ptr<RunCursor>> NewRunCursor(std::string, OpenStream, int64_t, PageGauge*,
                                                               const Observer*);
  RunCursor(std::string source, OpenStream open, int64_t budget, PageGauge* gauge, const Observer* observer);

  // The bound of the attempt being read: the context its stream runs
  // under, cancelled at the bound while the first frame is awaited.
  struct attemptBound;

  void releasePage();
  void dropStream();
  // The context for opening the next attempt: ctx itself, or with a bound.
  base::Context boundAttempt(const base::Context& ctx, int64_t attempt);
  // Arms the bound for the first receive of the attempt; false when it has
  // none.
  bool armBound(const base::Context& ctx);
  // Disarms it after that receive; true when it cut the attempt.
  bool disarmBound();
  // The next opening: the one Start made, else a new attempt.
  base::Result<std::unique_ptr<FrameStream>> open(const base::Context& ctx);
  // After a failed dial or receive: no error when the run may be opened
  // again, else the error that ends the cursor.
  base::Error retry(const base::Context& ctx, const base::Error& err);
  // Checks frame_ and decodes it into page_.
  base::Error consume(Bound* bound, bool* complete);
  base::Error fail(std::string_view reason, base::Error err);

  std::string source_;
  OpenStream open_;
  int64_t budget_;
  PageGauge* gauge_;
  const Observer* observer_;
  std::function<bool()> eligible_;
  bool bounded_ = false;
  FailedAttempt onFailed_;
  std::unique_ptr<attemptBound> bound_;  // the current attempt's, when it has one
  std::unique_ptr<FrameStream> stream_;
  std::optional<base::Result<std::unique_ptr<FrameStream>>> started_;  // Start's opening, not yet taken
  int64_t attempts_ = 0;
  int64_t waived_ = 0;  // openings that waited for a lane slot, outside the budget
  uint64_t sequence_ = 0;
  uint64_t delivered_ = 0;
  bool done_ = false;
  bool outstanding_ = false;
  bool released_ = false;
  merge::Progress progress_;
  std::unique_ptr<v1::WorkFrame> frame_;  // the frame being read, reused
  std::vector<Candidate> page_;
};

// Fails (plain errors) without an opener or on a negative budget. Budget 0
// is a single attempt. gauge and observer may be null and must outlive the
// cursor.
base::Result<std::unique_ptr<RunCursor>> NewRunCursor(std::string source, OpenStream open, int64_t budget,
                                                      PageGauge* gauge, const Observer* observer);

// Whether a failure may succeed on another target: a stream that ended
// early, or the status CANCELLED, RESOURCE_EXHAUSTED or UNAVAILABLE.
bool retryable(const base::Error& err);

}  // namespace quorvantis::merge
