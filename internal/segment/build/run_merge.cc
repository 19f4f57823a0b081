#include "internal/segment/build/run_merge.h"

#include <algorithm>
#include <memory>

#include "base/event.h"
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

// Whether a's record comes before b's: (term, ordinal, field length,
// frequency), then the lower sequence; on a complete tie, the lower index
// (the earlier run of the list). Keys decide most comparisons.
bool sourceBefore(const mergeSource* a, size_t ia, const mergeSource* b, size_t ib) {
  if (a->key != b->key) return a->key < b->key;
  const postingAggregate& x = a->record;
  const postingAggregate& y = b->record;
  // Equal keys of terms of at most eight bytes: the shorter term is a prefix
  // of the other (the key pads with zero bytes), so it comes first.
  if (x.Term.size() <= 8 && y.Term.size() <= 8) {
    if (x.Term.size() != y.Term.size()) return x.Term.size() < y.Term.size();
  } else if (const int c = x.Term.compare(y.Term); c != 0) {
    return c < 0;
  }
  if (x.Ordinal != y.Ordinal) return x.Ordinal < y.Ordinal;
  if (x.FieldLength != y.FieldLength) return x.FieldLength < y.FieldLength;
  if (x.Frequency != y.Frequency) return x.Frequency < y.Frequency;
  if (a->sequence != b->sequence) return a->sequence < b->sequence;
  return ia < ib;
}

// A tournament tree of losers over the sources: the smallest record is at
// the root, and after its source advances one replay from its leaf to the
// root, one comparison a level, finds the next. A binary heap costs about
// twice the comparisons per record (a pop and a push), and at the fan-ins a
// small budget needs (hundreds of runs) the comparisons are most of a merge.
// A source without a record (null in live) loses to every other.
class loserTree {
 public:
  explicit loserTree(std::vector<mergeSource*> live) : live_(std::move(live)), k_(live_.size()) {
    losers_.assign(k_, kNone);
    if (k_ == 0) return;
    // winners[n] of the inner node n (leaves are k_ + i): filled bottom-up.
    std::vector<size_t> winners(2 * k_);
    for (size_t i = 0; i < k_; ++i) winners[k_ + i] = i;
    for (size_t n = k_ - 1; n >= 1; --n) {
      const size_t a = winners[2 * n], b = winners[2 * n + 1];
      if (beats(a, b)) {
        winners[n] = a;
        losers_[n] = b;
      } else {
        winners[n] = b;
        losers_[n] = a;
      }
    }
    winner_ = k_ == 1 ? 0 : winners[1];
  }

  // The source holding the smallest record, or null when all are spent.
  mergeSource* top() const { return k_ == 0 ? nullptr : live_[winner_]; }

  // Replays the winner's path after it advanced (exhausted: spent true).
  // A winner whose new record still comes before the runner-up's stays
  // the winner without a replay: every loser on its path is at or after
  // the runner-up. Runs of one partition hold each term's postings in
  // long stretches (a frequent term's, one document after another), so a
  // source that won twice in a row is asked for its runner-up once and
  // then streams at one comparison a record.
  void replay(bool spent) {
    if (!spent && bound_ != kNone && beats(winner_, bound_)) return;
    if (spent) live_[winner_] = nullptr;
    const size_t before = winner_;
    size_t w = winner_;
    for (size_t n = (k_ + winner_) / 2; n >= 1; n /= 2) {
      if (beats(losers_[n], w)) std::swap(losers_[n], w);
    }
    winner_ = w;
    bound_ = !spent && w == before ? runnerUp() : kNone;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The source that would win were the winner gone: the best of the
  // losers on the winner's path (every other source lost below one of
  // them). kNone with a single source.
  size_t runnerUp() const {
    size_t best = kNone;
    for (size_t n = (k_ + winner_) / 2; n >= 1; n /= 2) {
      if (best == kNone || beats(losers_[n], best)) best = losers_[n];
    }
    return best;
  }

  // Whether source a's record comes first.
  bool beats(size_t a, size_t b) const {
    const mergeSource* x = live_[a];
    const mergeSource* y = live_[b];
    if (y == nullptr) return x != nullptr || a < b;
    if (x == nullptr) return false;
    return sourceBefore(x, a, y, b);
  }

  std::vector<mergeSource*> live_;
  size_t k_;
  std::vector<size_t> losers_;  // losers_[n] of inner node n, 1 … k_ − 1
  size_t winner_ = 0;
  size_t bound_ = kNone;  // the runner-up while the winner streams, else kNone
};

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
  std::vector<mergeSource*> live;
  live.reserve(runs.size());
  for (const runFile& run : runs) {
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(auto decoder, store->open(run));
    auto source = std::make_unique<mergeSource>();
    source->decoder = std::move(decoder);
    source->sequence = run.Summary.Sequence;
    sources->push_back(std::move(source));
    ASSIGN_OR_RETURN(bool has, sources->back()->advance());
    if (has) live.push_back(sources->back().get());
  }
  loserTree tree(std::move(live));
  const base::Event& done = ctx.Done();  // tested before every record
  for (mergeSource* top = tree.top(); top != nullptr; top = tree.top()) {
    if (done.IsSet()) RETURN_IF_ERROR(ctx.Err());
    const postingAggregate& r = top->record;
    RETURN_IF_ERROR(emit(r.FieldID, r.Term, r.Ordinal, r.FieldLength, r.Frequency));
    ASSIGN_OR_RETURN(bool has, top->advance());
    tree.replay(!has);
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
