#include "internal/segment/build/run_merge.h"

#include <algorithm>
#include <memory>

#include "base/format.h"

namespace quorvantis::segment {

namespace {

// One run being read. The current record's term lies in the decoder's buffer,
// which stays valid until the decoder's next call, and only advance makes it.
struct mergeSource {
  std::unique_ptr<runDecoder> decoder;
  uint64_t sequence = 0;
  postingAggregate record;
  uint64_t key = 0;  // termOrderKey of the record's term

  // Whether the source now holds a record.
  base::Result<bool> advance() {
    auto a = decoder->next();
    if (!a) {
      if (a.error() == base::ErrEOF) return false;
      return base::Err(a.error());
    }
    record = *a;
    key = termOrderKey(record.Term);
    return true;
  }
};

// The heap's "greater than": std heaps keep the largest on top.
bool sourceAfter(const mergeSource* a, const mergeSource* b) {
  if (a->key != b->key) return a->key > b->key;
  const postingAggregate& x = a->record;
  const postingAggregate& y = b->record;
  if (const int c = x.Term.compare(y.Term); c != 0) return c > 0;
  if (x.Ordinal != y.Ordinal) return x.Ordinal > y.Ordinal;
  if (x.FieldLength != y.FieldLength) return x.FieldLength > y.FieldLength;
  if (x.Frequency != y.Frequency) return x.Frequency > y.Frequency;
  return a->sequence > b->sequence;
}

std::vector<runFile> sortRunsBySequence(const std::vector<runFile>& runs) {
  std::vector<runFile> sorted = runs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const runFile& a, const runFile& b) {
    if (a.Summary.Sequence != b.Summary.Sequence) return a.Summary.Sequence < b.Summary.Sequence;
    return a.Path < b.Path;
  });
  return sorted;
}

base::Error mergeInto(const base::Context& ctx, runStore* store, const std::vector<runFile>& runs,
                      const aggregateSink& emit, std::vector<std::unique_ptr<mergeSource>>* sources) {
  std::vector<mergeSource*> heap;
  heap.reserve(runs.size());
  for (const runFile& run : runs) {
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(auto decoder, store->open(run));
    auto source = std::make_unique<mergeSource>();
    source->decoder = std::move(decoder);
    source->sequence = run.Summary.Sequence;
    sources->push_back(std::move(source));
    ASSIGN_OR_RETURN(bool has, sources->back()->advance());
    if (has) {
      heap.push_back(sources->back().get());
      std::push_heap(heap.begin(), heap.end(), sourceAfter);
    }
  }
  while (!heap.empty()) {
    RETURN_IF_ERROR(ctx.Err());
    std::pop_heap(heap.begin(), heap.end(), sourceAfter);
    mergeSource* top = heap.back();
    const postingAggregate& r = top->record;
    RETURN_IF_ERROR(emit(r.FieldID, r.Term, r.Ordinal, r.FieldLength, r.Frequency));
    ASSIGN_OR_RETURN(bool has, top->advance());
    if (has) {
      std::push_heap(heap.begin(), heap.end(), sourceAfter);
    } else {
      heap.pop_back();
    }
  }
  return {};
}

}  // namespace

base::Error mergeRuns(const base::Context& ctx, runStore* store, const std::vector<runFile>& runs,
                      const aggregateSink& emit) {
  std::vector<std::unique_ptr<mergeSource>> sources;
  base::Error err = mergeInto(ctx, store, runs, emit, &sources);
  // Close every opened decoder, in opening order.
  for (auto& s : sources) {
    base::Error closeErr = s->decoder->close();
    if (!err && closeErr) err = closeErr;
  }
  return err;
}

base::Result<runFile> compactGroup(const base::Context& ctx, runStore* store, uint64_t sequence,
                                   const std::vector<runFile>& group, mergeStats* stats, const partitionKey& key) {
  stats->LargestFanIn = std::max(stats->LargestFanIn, static_cast<int64_t>(group.size()));
  ASSIGN_OR_RETURN(runFile compacted,
                   store->write(
                       ctx, sequence, resourceKind::kCompaction,
                       [&](const aggregateSink& emit) { return mergeRuns(ctx, store, group, emit); }, key));
  for (const runFile& run : group) {
    if (store->ledger() != nullptr) {
      RETURN_IF_ERROR(store->ledger()->addRead(resourceKind::kCompaction, run.Summary.FileBytes));
    }
    stats->CompactionReadBytes += run.Summary.FileBytes;
  }
  stats->CompactionWriteBytes += compacted.Summary.FileBytes;
  ++stats->CompactionRuns;
  for (const runFile& run : group) RETURN_IF_ERROR(store->remove(run));
  return compacted;
}

base::Error mergePartition(const base::Context& ctx, runStore* store, const std::vector<runFile>& runs, int64_t fanIn,
                           const aggregateSink& emit, mergeStats* stats) {
  if (store == nullptr) return base::Errorf("%w: merge requires a run store", ErrResourceAccounting);
  if (!emit) return base::Errorf("%w: merge requires an emit callback", ErrCorruptSpillRun);
  if (fanIn < 2) return base::Errorf("%w: merge fan-in %d is below two", ErrCorruptSpillRun, fanIn);
  if (runs.empty()) return base::Errorf("%w: merge requires at least one run", ErrCorruptSpillRun);
  const partitionKey key = runs.front().Summary.Partition;
  uint64_t sequence = 0;
  for (const runFile& run : runs) {
    if (comparePartitionKeys(run.Summary.Partition, key) != 0) {
      return base::Errorf("%w: run %s belongs to partition %s, not %s", ErrCorruptSpillRun, run.Path,
                          run.Summary.Partition.String(), key.String());
    }
    sequence = std::max(sequence, run.Summary.Sequence);
  }
  ++sequence;
  stats->InputRuns = static_cast<int64_t>(runs.size());
  std::vector<runFile> level = sortRunsBySequence(runs);
  const auto f = static_cast<size_t>(fanIn);
  while (level.size() > f) {
    std::vector<runFile> next;
    for (size_t start = 0; start < level.size(); start += f) {
      const size_t end = std::min(level.size(), start + f);
      if (end - start == 1) {
        next.push_back(level[start]);
        continue;
      }
      const std::vector<runFile> group(level.begin() + static_cast<ptrdiff_t>(start),
                                       level.begin() + static_cast<ptrdiff_t>(end));
      ASSIGN_OR_RETURN(runFile compacted, compactGroup(ctx, store, sequence++, group, stats, key));
      next.push_back(std::move(compacted));
    }
    level = std::move(next);
  }
  stats->LargestFanIn = std::max(stats->LargestFanIn, static_cast<int64_t>(level.size()));
  RETURN_IF_ERROR(mergeRuns(ctx, store, level, emit));
  for (const runFile& run : level) RETURN_IF_ERROR(store->remove(run));
  return {};
}

}  // namespace quorvantis::segment
