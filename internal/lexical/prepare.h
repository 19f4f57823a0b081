// Answering one compiled query on one open segment. Prepare resolves every
// feature in the segment's term dictionary, proves absence where it can and
// predicts how much posting data an execution will read; ExecutePrepared
// resolves the scorer and runs the exhaustive or block-max top-k. A
// prepared query may run on another reader of the same published segment.
#pragma once

#include <cstdint>
#include <span>

#include "base/context.h"
#include "base/result.h"
#include "internal/lexical/execution.h"
#include "internal/lexical/selection.h"

namespace quorvantis::lexical {

// Per-block and per-posting bytes of the read prediction.
inline constexpr uint64_t kPredictedBlockBytes = 26;
inline constexpr uint64_t kPredictedPostingBytes = 8;

struct PlanningEstimate {
  bool Absent = false;  // proven to match no document
  bool StatisticsKnown = false;
  uint64_t PredictedRequests = 0;  // posting blocks
  uint64_t PredictedBytes = 0;
  uint32_t PredictedScanPermille = 0;  // of the blocks of full posting lists; at most 1000
  friend bool operator==(const PlanningEstimate&, const PlanningEstimate&) = default;
};

struct Prepared {
  PlanningEstimate Estimate;
  PreparedQuery Query;
};

// A done context returns its error unchanged; a lookup failure is "lexical:
// lookup feature %#v: %w".
base::Result<Prepared> Prepare(const base::Context& ctx, const segment::Reader* reader,
                               const SelectionNode* selection, std::span<const Feature> features);

// Runs prepared on reader, which must be its own reader or share its
// validated authoritative identity (else ErrPreparedQueryReaderMismatch).
base::Result<ExecutionResult> ExecutePrepared(const base::Context& ctx, const segment::Reader* reader,
                                              const ExecutionOptions& options, const PreparedQuery& prepared);

// Prepare and ExecutePrepared on one reader.
base::Result<ExecutionResult> Execute(const base::Context& ctx, const segment::Reader* reader,
                                      const SelectionNode* selection, std::span<const Feature> features,
                                      const ExecutionOptions& options);

// The proven absence and the read prediction of a selection with its
// resolved features (features sorted and unique, resolved in their order)
// over N documents in blocks of P postings. A term node whose feature is
// not listed counts as absent.
PlanningEstimate estimatePlan(const SelectionNode& root, std::span<const Feature> features,
                              std::span<const resolvedTerm> resolved, uint32_t documentCount,
                              uint32_t postingBlockSize);
// The same with the resolved features keyed by feature.
PlanningEstimate estimatePlan(const SelectionNode& root, const std::map<Feature, resolvedTerm, FeatureLess>& resolved,
                              uint32_t documentCount, uint32_t postingBlockSize);

// Prepare without the copies: the result's Selection and Features stay
// empty, and the caller keeps selection and features alive and unchanged
// while it executes the result (Execute does).
base::Result<Prepared> prepareInPlace(const base::Context& ctx, const segment::Reader* reader,
                                      const SelectionNode* selection, std::span<const Feature> features);

}  // namespace quorvantis::lexical
