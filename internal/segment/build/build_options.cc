/*
 * Completes a caller's build options and splits the sort memory into budgets, or returns the first
 * error. normalizeBuilderOptions works on its own copy and runs its steps in a fixed order, since
 * later steps read what earlier ones filled in: sort memory and block sizes feed the budgets, and
 * the partition budget that remains feeds the allowance check and the merge shape. Zero means
 * unset in the fields these steps fill, so a caller's own value is kept but checked.
 * collectBuildStats stands apart and copies ledger figures into the statistics.
 */
#include "internal/segment/build/build_options.h"

#include <algorithm>

#include "base/cpus.h"
#include "base/format.h"
#include "base/random.h"
#include "internal/segment/metadata.h"

namespace quorvantis::segment {

namespace {

constexpr int64_t kDefaultSortMemory = 67108864;
constexpr int64_t kDefaultMaxTokenBytes = 1048576;
constexpr uint32_t kDefaultBlockSize = 128;
constexpr uint32_t kMaxBlockSize = 1048576;
constexpr int64_t kMaxDocumentWorkingDefault = 67108864;
// A default only; a caller may ask for more, up to maxAnalysisWorkers.
constexpr int64_t kMaxWorkersDefault = 8;
// Every worker is a thread of its own: a count beyond a few per processor
// buys nothing and, far enough out, fails to start at all.
constexpr int64_t kWorkersPerProcessor = 4;
// Takes over from the per-processor limit above 256 processors.
constexpr int64_t kMaxWorkers = 1024;
constexpr int64_t kSpillRecordLimit = 67108864;
// One aggregate of the largest term needs the term plus this much.
constexpr int64_t kAggregateOverhead = 148;

}  // namespace

int64_t availableProcessors() { return base::UsableCores(); }

int64_t maxAnalysisWorkers(int64_t processors) {
  // A count below one is treated as one processor, so the limit is never under 4.
  return std::min(kWorkersPerProcessor * std::max<int64_t>(processors, 1), kMaxWorkers);
}

base::Error applyBuilderDefaults(BuilderOptions* o) {
  if (o->OutputPath.empty()) return base::NewError("segment: output path is required");
  if (o->SortMemoryBytes == 0) o->SortMemoryBytes = kDefaultSortMemory;
  if (o->MaxTokenBytes == 0) o->MaxTokenBytes = kDefaultMaxTokenBytes;
  if (o->PostingBlockSize == 0) o->PostingBlockSize = kDefaultBlockSize;
  if (o->DocValueBlockSize == 0) o->DocValueBlockSize = kDefaultBlockSize;
  // Runs after the defaults, so a zero block size has already become 128 and only the upper bound
  // is left to test.
  if (o->SortMemoryBytes < 0 || o->MaxTokenBytes < 1 || o->PostingBlockSize > kMaxBlockSize ||
      o->DocValueBlockSize > kMaxBlockSize) {
    return base::NewError("segment: invalid builder limits");
  }
  if (std::all_of(o->SegmentID.begin(), o->SegmentID.end(), [](uint8_t b) { return b == 0; })) {
    if (base::Error err = base::RandomBytes(o->SegmentID); err) {
      return base::Errorf("segment: generate segment id: %w", err);
    }
  }
  if (o->MaxDocumentWorkingBytes == 0) {
    // Needs the sort memory settled above: 64 MiB gives 16 MiB, while 3 bytes round down to 0 and
    // are refused below.
    o->MaxDocumentWorkingBytes = std::min(kMaxDocumentWorkingDefault, o->SortMemoryBytes / 4);
  }
  if (o->MaxDocumentWorkingBytes <= 0) {
    return base::Errorf("segment: maximum document working bytes %d", o->MaxDocumentWorkingBytes);
  }
  return {};
}

base::Error deriveAnalysisShape(BuilderOptions* o, int64_t processors) {
  if (o->AnalysisWorkers == 0) o->AnalysisWorkers = std::min(processors, kMaxWorkersDefault);
  if (o->AnalysisWorkers < 1) return base::Errorf("segment: analysis workers %d", o->AnalysisWorkers);
  if (const int64_t limit = maxAnalysisWorkers(processors); o->AnalysisWorkers > limit) {
    return base::Errorf("segment: analysis workers %d above the limit of %d (%d per processor, at most %d)",
                        o->AnalysisWorkers, limit, kWorkersPerProcessor, kMaxWorkers);
  }
  // The worker count is at most 1,024 by now, so this product stays small.
  if (o->AnalysisBatchDocuments == 0) o->AnalysisBatchDocuments = 16 * o->AnalysisWorkers;
  if (o->AnalysisBatchDocuments <= 0) {
    return base::Errorf("segment: analysis batch documents %d", o->AnalysisBatchDocuments);
  }
  return {};
}

base::Error deriveBudgets(const Schema& schema, normalizedBuilderOptions* n) {
  BuilderOptions& o = n->Options;
  const int64_t fields = static_cast<int64_t>(indexedFields(schema).size());
  const int64_t s = o.SortMemoryBytes;
  // The floor of 40 applies below 320 bytes of sort memory, the cap from 512 MiB on.
  n->PublicIDBudget = std::clamp<int64_t>(s / 8, 40, 67108864);
  // With at most 1,048,576 rows and 65,536 fields nothing here overflows.
  const int64_t block = o.DocValueBlockSize;
  const int64_t raw = block * (4 * fields + 16);
  if (raw + 31 > kSpillRecordLimit) return base::Errorf("segment: docvalue block exceeds spill limit: %d", raw + 31);
  n->DocValueRecordLimit = raw + 31;
  // Three framed records, 3 × (raw + 31), plus 4 bytes per field and 64 more for each row of the
  // block.
  n->DocValueReserve = 3 * raw + 93 + (4 * fields + 64) * block;
  const int64_t remaining = s - n->PublicIDBudget - n->DocValueReserve;
  if (o.AnalysisMemoryBytes == 0) {
    // When the reserves exceed the sort memory, remaining is negative and so is this minimum,
    // which the next check refuses.
    o.AnalysisMemoryBytes = std::min(remaining / 4, std::clamp<int64_t>(s / 32, 65536, 33554432));
  }
  if (o.AnalysisMemoryBytes < 1 || o.AnalysisMemoryBytes > s) {
    return base::Errorf("segment: analysis memory %d does not fit sort memory %d", o.AnalysisMemoryBytes, s);
  }
  // Can be zero or negative when the caller set the analysis memory; checkDocumentAllowance must
  // run before anything relies on it.
  n->PartitionBudget = remaining - o.AnalysisMemoryBytes;
  return {};
}

base::Error checkDocumentAllowance(const normalizedBuilderOptions& n) {
  const int64_t need = n.Options.MaxTokenBytes + kAggregateOverhead;
  // One document's working bytes count towards the largest term, but they cannot stand in for a
  // partition budget of zero or less.
  if (n.PartitionBudget > 0 && n.PartitionBudget + n.Options.MaxDocumentWorkingBytes >= need) return {};
  return base::Errorf("segment: sort memory %d leaves %d partition bytes, below one maximum term (%d)",
                      n.Options.SortMemoryBytes, n.PartitionBudget, need);
}

base::Error deriveMergeShape(normalizedBuilderOptions* n) {
  BuilderOptions& o = n->Options;
  const int64_t p = n->PartitionBudget;
  if (o.RunPageBytes == 0) o.RunPageBytes = std::clamp<int64_t>(p / 512, 32, 65536);
  // Also catches the derived size: its floor of 32 does not fit a partition budget below 32.
  if (o.RunPageBytes < 32 || o.RunPageBytes > p) {
    return base::Errorf("segment: run page bytes %d does not fit partition budget %d", o.RunPageBytes, p);
  }
  // Spends about an eighth of the partition budget, at one page plus 512 bytes per run, yet never
  // goes below two runs.
  if (o.MergeFanIn == 0) o.MergeFanIn = std::clamp<int64_t>((p / 8) / (o.RunPageBytes + 512), 2, 64);
  if (o.MergeFanIn < 2) return base::Errorf("segment: merge fan-in %d is below two", o.MergeFanIn);
  const int64_t unit = o.RunPageBytes + 512;
  // Saturates instead of overflowing on a huge caller-given fan-in, so the comparison below still
  // refuses it.
  const int64_t reserve = o.MergeFanIn > INT64_MAX / unit ? INT64_MAX : unit * o.MergeFanIn;
  if (reserve > p / 2) {
    return base::Errorf("segment: merge fan-in %d at page %d reserves %d bytes, above half of the %d partition budget",
                        o.MergeFanIn, o.RunPageBytes, reserve, p);
  }
  return {};
}

base::Result<normalizedBuilderOptions> normalizeBuilderOptions(const Schema& schema, BuilderOptions options) {
  normalizedBuilderOptions n;
  n.Options = std::move(options);
  RETURN_IF_ERROR(applyBuilderDefaults(&n.Options));
  RETURN_IF_ERROR(deriveAnalysisShape(&n.Options, availableProcessors()));
  RETURN_IF_ERROR(deriveBudgets(schema, &n));
  RETURN_IF_ERROR(checkDocumentAllowance(n));
  RETURN_IF_ERROR(deriveMergeShape(&n));
  return n;
}

BuildStats collectBuildStats(const resourceLedger* ledger, BuildStats stats) {
  if (ledger == nullptr) return stats;
  // One snapshot supplies all the figures, so the flat fields agree with Resources.
  stats.Resources = ledger->snapshot();
  stats.PeakBufferedBytes = stats.Resources.PeakBufferedBytes;
  stats.PeakTemporaryBytes = stats.Resources.PeakTemporaryBytes;
  stats.SpillBytes = stats.Resources.CumulativeBuilderWriteBytes;
  stats.SortRuns = stats.Resources.RunCount + stats.Resources.CompactionRunCount;
  return stats;
}

}  // namespace quorvantis::segment
