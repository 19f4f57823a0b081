// The run contract, the threshold cut, the final bound and the frame
// stream of one unit.
#include <algorithm>

#include "base/format.h"
#include "internal/wire/frames.h"
#include "internal/worker/errors.h"
#include "internal/worker/runs.h"
#include "internal/worker/service.h"
#include "quorvantis/v1/internal.pb.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::worker {

// Runs before the cut and the bounds, which rely on the candidates being ranked. Equal neighbours
// pass, and so does a run of none or one, as the loop starts at the second candidate.
base::Error verifyRun(const execution::Execution& run, int64_t limit) {
  const std::vector<query::Candidate>& c = run.Candidates;
  if (static_cast<int64_t>(c.size()) > limit) {
    return base::Errorf("%w: %d candidates exceed the unit's limit of %d", ErrSegmentRunViolatesContract, c.size(),
                        limit);
  }
  for (size_t i = 1; i < c.size(); i++) {
    if (query::CompareCandidate(c[i - 1], c[i]) > 0) {
      return base::Errorf("%w: candidates %d and %d are not ranked", ErrSegmentRunViolatesContract, i - 1, i);
    }
  }
  return {};
}

// Returns how many leading candidates stay and whether any were dropped, by binary search over the
// ranked scores. Scores 9, 7, 7, 4 with a hint of 7 give {3, true}; a hint of 3 gives {4, false}.
std::pair<size_t, bool> applyThreshold(const unitPlan::threshold& t, const std::vector<query::Candidate>& c) {
  if (!t.Given) return {c.size(), false};
  // Candidates scoring exactly the hint stay.
  const auto first = std::partition_point(c.begin(), c.end(), [&](const query::Candidate& x) { return !(x.Score < t.Score); });
  const size_t kept = static_cast<size_t>(first - c.begin());
  return {kept, kept < c.size()};
}

merge::Bound finalBound(const execution::Execution& run, size_t kept, bool cut) {
  // A cut means kept is below the size, so this index is valid. When 9, 7, 7, 4 is cut at 7, the
  // bound is 4, the first dropped score.
  if (cut) return {run.Candidates[kept].Score, true};
  if (run.Candidates.empty()) return {run.HighestUnseenBound, run.BoundValid};
  // Nothing was cut, so kept is the full size, and the empty check above keeps kept - 1 from
  // wrapping around.
  const double last = run.Candidates[kept - 1].Score;
  if (run.BoundValid) return {std::min(last, run.HighestUnseenBound), true};
  return {last, true};
}

base::Error streamRun(const base::Context& ctx, uint64_t objectBytes,
                      const std::function<base::Error(v1::WorkFrame&&)>& send, const unitPlan& plan,
                      const execution::Execution& run) {
  RETURN_IF_ERROR(verifyRun(run, plan.ResultLimit));
  const auto [kept, cut] = applyThreshold(plan.Threshold, run.Candidates);
  const merge::Bound last = finalBound(run, kept, cut);

  v1::WorkProgress progress;
  progress.set_candidates_scored(run.Stats.ScoredCandidates);
  progress.set_posting_frames_read(run.Stats.DecodedWeightingBlocks);
  // No executor counts the posting frames it skips.
  progress.set_posting_frames_skipped(0);
  progress.set_cache_bytes(run.CacheBytes);
  progress.set_object_bytes(objectBytes);

  // An empty result still sends one complete frame, which carries the counters and the bound.
  if (kept == 0) {
    v1::WorkFrame f;
    f.set_segment_id(plan.SegmentID);
    f.set_frame_sequence(0);
    progress.set_segments_completed(1);
    *f.mutable_progress() = progress;
    f.set_complete(true);
    f.set_highest_unseen_score_bound(last.Score);
    f.set_bound_valid(last.Valid);
    return send(std::move(f));
  }

  const std::span<const query::Candidate> candidates(run.Candidates.data(), kept);
  ASSIGN_OR_RETURN(wire::FrameIterator it, wire::NewFrameIterator(candidates, {plan.PageBytes, true}));
  size_t sent = 0;
  for (uint64_t k = 0; it.Next(); k++) {
    RETURN_IF_ERROR(ctx.Err());
    std::unique_ptr<v1::ResultFrame> result = it.TakeFrame();
    const size_t begin = sent;
    const size_t end = begin + result->result_count();
    v1::WorkFrame f;
    const bool complete = end >= kept;
    // Until the last frame the bound is the score of the next candidate to be sent. Five kept
    // candidates packed as 2, 2 and 1 use the scores at index 2 and 4, then the final bound.
    if (!complete) {
      f.set_highest_unseen_score_bound(run.Candidates[end].Score);
      f.set_bound_valid(true);
    } else {
      f.set_highest_unseen_score_bound(last.Score);
      f.set_bound_valid(last.Valid);
      progress.set_segments_completed(1);
    }
    // The frame takes ownership of the released result, so its count had to be read above.
    f.set_allocated_result(result.release());
    f.set_segment_id(plan.SegmentID);
    f.set_frame_sequence(k);
    *f.mutable_progress() = progress;
    f.set_complete(complete);
    f.mutable_scores_float64()->Reserve(static_cast<int>(end - begin));
    for (size_t i = begin; i < end; i++) f.add_scores_float64(run.Candidates[i].Score);
    RETURN_IF_ERROR(send(std::move(f)));
    sent = end;
    // The counters are deltas: only the first frame carries them.
    progress.Clear();
  }
  RETURN_IF_ERROR(it.Err());
  // A complete frame goes out only once all kept candidates are packed, so an iterator that stops
  // early without an error is reported here.
  if (sent < kept) return base::Errorf("%w: packed %d of %d candidates", ErrIncompatibleConfiguration, sent, kept);
  return ctx.Err();
}

}  // namespace quorvantis::worker
