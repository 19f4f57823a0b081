#include "internal/roles/adapters.h"

#include "base/format.h"
#include "internal/search/frames.h"
#include "internal/worker/errors.h"

namespace quorvantis::roles {

base::Result<std::string> pinnedWorkerCatalog::PlanDigest(const v1::SearchRequest& search) const {
  return search::UnitPlanDigest(generation_, &search);
}

base::Result<worker::Segment> pinnedWorkerCatalog::Segment(std::string_view segmentID) const {
  auto it = segments_.find(segmentID);
  if (it == segments_.end()) return base::Err(base::Errorf("%w: %q", worker::ErrUnknownSegment, segmentID));
  return it->second;
}

base::Result<worker::Run> engineRunner::ExecuteSegment(const base::Context& ctx, const v1::SearchRequest& search,
                                                       int64_t limit) const {
  ASSIGN_OR_RETURN(search::Execution e, executor_->Execute(ctx, search, limit));
  worker::Run run;
  run.Candidates = std::move(e.Candidates);
  run.Bound = {e.HighestUnseenBound, e.BoundValid};
  run.Decision = std::move(e.Decision);
  run.Stats.CandidatesScored = e.Stats.ScoredCandidates;
  run.Stats.PostingFramesRead = e.Stats.DecodedWeightingBlocks;
  run.Stats.PostingFramesSkipped = 0;
  run.Stats.CacheBytes = e.CacheBytes;
  return run;
}

}  // namespace quorvantis::roles
