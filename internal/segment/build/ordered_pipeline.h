// The ordered analysis pipeline: a reader thread reads documents batch by
// batch and has a fixed set of worker threads analyse each batch, and the
// caller's thread hands every analysed document to a commit function in
// input order, with ordinals dense from 1. Analysis memory is bounded by
// reserving an estimate per document in the build's ledger; the first
// failure stops the pipeline, reported in input order: the failures of a
// batch (the earliest slot's analysis error, then a commit error in commit
// order) before a read failure after it. A commit failure waits for the
// document the reader is reading, if any, to come from the source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/document_id.h"
#include "internal/segment/build/build_options.h"
#include "internal/segment/build/posting_aggregate.h"
#include "internal/segment/build/resource_ledger.h"
#include "internal/segment/document.h"
#include "internal/segment/schema.h"

namespace quorvantis::segment {

class adaptiveBuilder;
class docValuesSpool;
class publicIDSorter;

struct analyzedDocument {
  uint32_t Ordinal = 0;
  codec::DocumentID ID;
  uint64_t Line = 0;
  // One length per indexed field, in field-ID order.
  std::span<const uint32_t> FieldLengths;
  // Field by field in field-ID order, within a field in order of first
  // occurrence; the term bytes are valid only during the commit call.
  std::span<const postingAggregate> Aggregates;
  // termHash of each aggregate's term, computed by the analysing worker.
  std::span<const uint64_t> TermHashes;
  uint64_t AnalyzedTokens = 0;
  // The document committed right after this one in the same batch, if any:
  // a commit may look ahead into it (valid during the call only).
  const analyzedDocument* Next = nullptr;
};

using orderedCommit = std::function<base::Error(const analyzedDocument&)>;

struct orderedPipelineShape {
  int64_t Workers = 0;
  int64_t BatchDocuments = 0;
  int64_t AnalysisMemoryBytes = 0;
  int64_t DocumentLimitBytes = 0;
  int64_t MaxTokenBytes = 0;
  uint32_t MaxTokensPerField = 0;
};

struct orderedPipelineCounts {
  uint64_t Documents = 0;   // committed, including one whose commit failed
  uint64_t Tokens = 0;
  uint64_t Aggregates = 0;
  int64_t PeakBatchBytes = 0;  // the largest estimated total of one batch
};

// Runs the pipeline to the end of the source or the first failure; counts
// reached so far are in *counts either way.
base::Error analyzeOrdered(const base::Context& ctx, DocumentSource* source, const orderedCommit& commit,
                           const Schema& schema, const orderedPipelineShape& shape, resourceLedger* ledger,
                           orderedPipelineCounts* counts);

struct orderedPipelineResult {
  uint32_t LastOrdinal = 0;
  std::unordered_map<uint32_t, uint64_t> FieldTotals;  // field ID → sum of lengths
};

// The pipeline with the build's commit: field totals, the adaptive builder,
// the public-ID sorter and the doc-value spool, in that order per document.
base::Result<orderedPipelineResult> runOrderedPipeline(const base::Context& ctx, DocumentSource* source,
                                                       resourceLedger* ledger, adaptiveBuilder* builder,
                                                       publicIDSorter* sorter, docValuesSpool* spool,
                                                       BuildStats* stats, const Schema& schema,
                                                       const normalizedBuilderOptions& options);

}  // namespace quorvantis::segment
