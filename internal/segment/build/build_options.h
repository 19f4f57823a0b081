// The options of a segment build, their defaults and the memory budgets
// derived from them, and the statistics a build reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/segment/build/resource_ledger.h"
#include "internal/segment/schema.h"

namespace quorvantis::segment {

// Passed by value; every zero field takes its default.
struct BuilderOptions {
  std::string OutputPath;               // the final segment directory; must not exist yet
  std::string BuildDirectory;           // parent of the workspace; default: OutputPath's parent
  int64_t SortMemoryBytes = 0;          // the whole memory budget; default 64 MiB
  int64_t MaxDocumentWorkingBytes = 0;  // one document's working set; default min(64 MiB, sort/4)
  int64_t RunPageBytes = 0;             // page target of sort runs; derived
  int64_t MergeFanIn = 0;               // runs merged at once; derived
  int64_t AnalysisWorkers = 0;          // default min(available processors, 8)
  int64_t AnalysisBatchDocuments = 0;   // default 16 × workers
  int64_t AnalysisMemoryBytes = 0;      // estimated analysis bytes per batch; derived
  int64_t MaxTokenBytes = 0;            // longest token and sortable term; default 1 MiB
  uint32_t MaxTokensPerField = 0;       // 0: the analyzer's default
  uint32_t PostingBlockSize = 0;        // default 128
  uint32_t DocValueBlockSize = 0;       // default 128
  std::array<uint8_t, 16> SegmentID{};  // all zero: random
  bool RetainSpillOnError = false;      // keep the workspace of a failed build
};

// The normalised options and the budgets they imply.
struct normalizedBuilderOptions {
  BuilderOptions Options;
  int64_t PartitionBudget = 0;      // memory of the adaptive builder
  int64_t PublicIDBudget = 0;       // memory of the public-ID sorter
  int64_t DocValueReserve = 0;      // memory set aside for the doc-value spool
  int64_t DocValueRecordLimit = 0;  // largest framed doc-value record
};

struct BuildPhaseDurations {
  base::Duration Source{};          // never measured by the build
  base::Duration PartitionFlush{};  // never measured by the build
  base::Duration Analysis{};        // the ordered pipeline, reading included
  base::Duration Aggregation{};     // admissions into the adaptive builder
  base::Duration Merge{};           // the adaptive builder's finish
  base::Duration Reducer{};         // reducer and ingestion finishes
  base::Duration OrbelKV{};         // store open, doc-value and metadata ingestion, close
  base::Duration Validation{};      // reopen, validate, close
};

struct BuildStats {
  uint64_t AcceptedDocuments = 0;
  uint64_t RejectedDocuments = 0;
  uint64_t AnalyzedTokens = 0;
  uint64_t UniqueDocumentTerms = 0;
  uint64_t Partitions = 0;
  uint64_t MiniRuns = 0;
  uint64_t CompactionRuns = 0;
  int64_t PoolHits = 0;
  int64_t PoolMisses = 0;
  int64_t PoolDrops = 0;
  int64_t MaxMergeFanIn = 0;
  int64_t PeakBufferedBytes = 0;
  int64_t PeakAnalysisBytes = 0;
  int64_t PeakPartitionBytes = 0;
  int64_t PeakTemporaryBytes = 0;
  int64_t SpillBytes = 0;
  uint64_t SortRuns = 0;
  int64_t WritableBytes = 0;
  int64_t FinalLocalBytes = 0;
  int64_t MaxRecordBytes = 0;
  std::string DiagnosticDirectory;
  BuildPhaseDurations Phases;
  ResourceStats Resources;
  BuilderOptions Options;
};

// The number of processors this process may run on (its affinity mask).
int64_t availableProcessors();

// The most analysis workers a build starts: 4 per processor, at most 1,024.
int64_t maxAnalysisWorkers(int64_t processors);

// Defaults, limits and derived budgets, in the steps below; the first
// failure returns an error and no options.
base::Result<normalizedBuilderOptions> normalizeBuilderOptions(const Schema& schema, BuilderOptions options);

base::Error applyBuilderDefaults(BuilderOptions* o);
base::Error deriveAnalysisShape(BuilderOptions* o, int64_t processors);
base::Error deriveBudgets(const Schema& schema, normalizedBuilderOptions* n);
base::Error checkDocumentAllowance(const normalizedBuilderOptions& n);
base::Error deriveMergeShape(normalizedBuilderOptions* n);

// Copies the ledger's figures into stats; no ledger leaves them unchanged.
BuildStats collectBuildStats(const resourceLedger* ledger, BuildStats stats);

}  // namespace quorvantis::segment
