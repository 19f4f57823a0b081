// The two top-k executors of a prepared query on one reader. Both open
// their own cursors (the selection's posting cursors, one weighting cursor
// per found feature that reads term frequencies, one doc-value cursor) and
// close them on every way out: the doc-value cursor, then the weighting
// cursors in feature order, then the selection.
#pragma once

#include <span>

#include "base/context.h"
#include "base/result.h"
#include "internal/lexical/bm25f.h"
#include "internal/lexical/execution.h"

namespace quorvantis::lexical {

// A prepared query's parts, wherever they are kept: in the PreparedQuery,
// or (during Execute) the caller's compiled query beside the resolution.
struct preparedView {
  const SelectionNode* Selection = nullptr;
  std::span<const Feature> Features;
  std::span<const resolvedTerm> Resolved;  // in feature order
  std::span<const codec::TermMetadata> TermStatistics;
  uint64_t DictionaryLookups = 0;
  // Resolved's memos are the executing reader's (it is the reader the
  // query was prepared on) and may be used.
  bool MemosApply = false;
};

// Scores every matching ordinal.
base::Result<ExecutionResult> executeExhaustiveResolved(const base::Context& ctx, const segment::Reader& reader,
                                                        const preparedView& prepared, int64_t limit,
                                                        const BM25FScorer& scorer, ExecutionStats stats);

// Skips ordinal spans whose block bound cannot enter a full heap; returns
// the exhaustive executor's candidates with a conservative unseen bound.
base::Result<ExecutionResult> executeBlockMaxResolved(const base::Context& ctx, const segment::Reader& reader,
                                                      const preparedView& prepared, const BM25FBounds& bounds,
                                                      int64_t limit, const BM25FScorer& scorer, ExecutionStats stats);

}  // namespace quorvantis::lexical
