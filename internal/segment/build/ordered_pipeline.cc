#include "internal/segment/build/ordered_pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/thread.h"
#include "internal/analysis/analyzer.h"
#include "internal/segment/build/adaptive_builder.h"
#include "internal/segment/build/analysis_workers.h"
#include "internal/segment/build/document_terms.h"
#include "internal/segment/build/docvalues_spool.h"
#include "internal/segment/build/futex_word.h"
#include "internal/segment/build/helper_thread.h"
#include "internal/segment/build/public_id_sorter.h"
#include "internal/segment/errors.h"
#include "internal/segment/metadata.h"

namespace quorvantis::segment {

namespace {

constexpr int64_t kEstimateBase = 4096;
constexpr uint32_t kLastOrdinal = 4294967294u;
// How far the commit's adds look ahead (in aggregates) to prefetch what
// the adaptive builder will read, each step reading what the step before
// brought in: the partition's cache slot, the partition's bookkeeping, its
// term-index slot, then the term that slot names.
constexpr size_t kSlotAhead = 20;
constexpr size_t kPartitionAhead = 14;
constexpr size_t kIndexAhead = 8;
constexpr size_t kTermAhead = 4;

// Ends a read the caller no longer waits for; never reported.
const base::Error errStopped = base::NewError("segment: document reader stopped");

struct termSpan {
  uint32_t offset;
  uint32_t length;
};

struct analysisSlot {
  codec::DocumentID id;
  uint64_t line = 0;
  std::string docArena;  // the indexed field values, in field order
  std::vector<std::pair<size_t, size_t>> values;  // start, end in docArena
  uint32_t ordinal = 0;
  std::vector<uint32_t> fieldLengths;
  std::vector<postingAggregate> aggregates;
  uint64_t tokens = 0;
  std::string arena;  // term bytes of the aggregates
  std::vector<termSpan> spans;
  std::vector<uint64_t> hashes;  // termHash of each aggregate's term
  base::Error err;
  int64_t estimate = 0;
  int64_t charged = 0;
  bool oneDoc = false;
  bool used = false;

  std::string_view value(size_t field) const {
    return std::string_view(docArena).substr(values[field].first, values[field].second - values[field].first);
  }
};

struct workerState {
  std::shared_ptr<analysis::Analyzer> owner;
  const analysis::StreamingAnalyzer* analyzer = nullptr;
  std::unique_ptr<documentTerms> table;
};

template <typename T>
void trim(T* buffer, int64_t limit, size_t elementBytes) {
  if (static_cast<int64_t>(buffer->capacity() * elementBytes) > limit) T().swap(*buffer);
}

class orderedRun {
 public:
  orderedRun(const base::Context& ctx, DocumentSource* source, const Schema& schema,
             const orderedPipelineShape& shape, resourceLedger* ledger)
      : ctx_(ctx), source_(source), borrowed_(dynamic_cast<BorrowedDocumentSource*>(source)), shape_(shape),
        ledger_(ledger), fields_(indexedFields(schema)) {}

  ~orderedRun() { stopReader(); }

  base::Error setUp() {
    const size_t batch = static_cast<size_t>(shape_.BatchDocuments);
    overlap_ = batch > 1;
    for (slotSet& set : sets_) {
      set.reserve(batch);
      for (size_t i = 0; i < batch; ++i) set.push_back(std::make_unique<analysisSlot>());
    }
    const int64_t maxTokenBytes = shape_.MaxTokenBytes < 1 ? analysis::kDefaultMaxTokenBytes : shape_.MaxTokenBytes;
    const uint32_t maxTokens = shape_.MaxTokensPerField == 0 ? analysis::kDefaultMaxTokens : shape_.MaxTokensPerField;
    // One state per worker thread and one for the reader, which analyses
    // what the threads have not taken when it waits for its batch.
    for (int64_t w = 0; w <= shape_.Workers; ++w) {
      workerState s;
      s.owner = analysis::NewUnicodeSimpleV1(maxTokenBytes, maxTokens);
      s.analyzer = dynamic_cast<const analysis::StreamingAnalyzer*>(s.owner.get());
      if (s.analyzer == nullptr) return base::NewError("segment: analyzer does not support streaming delivery");
      s.table = std::make_unique<documentTerms>(shape_.DocumentLimitBytes);
      workers_.push_back(std::move(s));
    }
    // What a slot's buffers keep between batches, shared by every set.
    retention_ = shape_.DocumentLimitBytes / (shape_.BatchDocuments * kSets / 2);
    // The set handed to the workers is published by the pool's start.
    pool_ = std::make_unique<analysisWorkers>(
        workers_.size() - 1, [this](size_t w, size_t slot) { analyzeSlot(workers_[w], *(*analysing_)[slot]); });
    return {};
  }

  // A reader thread reads batches ahead into sets of slots and has the
  // workers analyse them, while the caller commits the oldest (and reads
  // itself when it finds no batch and the reader not at work); batch i
  // lies in set i % kSets. The caller's thread, which bounds a build, so
  // only commits (decoding the source took a sixth of it). Commits stay in
  // input order, a batch is analysed whole before its first commit, and a
  // set is read into again only once the caller has committed and released
  // its batch. The batches read ahead together stay within the analysis
  // memory, each within half of it, and end where they ended when one
  // thread read a batch while the one before was analysed, so the failure
  // reported for an input does not depend on the commits' pace: a document
  // that does not fit beside the batches ahead waits for the next release
  // (and ends its batch only where it does not fit beside the batch
  // before). With batches of one document nothing
  // overlaps: each is committed before the next is read. Where no thread
  // can be started the caller reads each batch itself.
  base::Error run(const orderedCommit& commit, orderedPipelineCounts* counts) {
    base::Result<std::jthread> reader = base::StartThread("document reader", [this] {
      becomeBatchThread();
      read();
    });
    if (reader) reader_ = std::move(*reader);
    base::Error err = commitAll(commit, counts);
    stopReader();
    settle();  // a caller that read itself may have left a batch in analysis
    counts->PeakBatchBytes = std::max(counts->PeakBatchBytes, peakBatchBytes_);
    // Whatever was read and not committed gives back its memory.
    for (slotSet& set : sets_) releaseSlots(set, set.size());
    return err;
  }

 private:
  using slotSet = std::vector<std::unique_ptr<analysisSlot>>;
  enum class step { kRead, kEnded, kWait };

  // Sets of slots: a batch being read, and the batches read ahead of the
  // caller's commits, which absorb the moments the reader waits for a
  // processor.
  static constexpr uint32_t kSets = 4;
  // A reader that has filled every set sleeps until this many are free, so
  // that the caller, who wakes it, pays a wake-up every few batches only.
  static constexpr uint32_t kWakeSets = 2;
  static_assert(kWakeSets < kSets);
  // How long either side polls before it sleeps: the caller for a batch
  // the reader is about to hand over, the reader for a batch the caller is
  // about to release; below what a sleep and a wake-up cost.
  static constexpr auto kHandoverSpin = std::chrono::microseconds(20);

  // How long a caller waiting for a batch sleeps before it looks whether
  // the reader is at work at all: a reader woken while every processor is
  // busy may wait milliseconds for one (as a batch thread it displaces
  // nobody), and the caller then reads the next batch itself.
  static constexpr auto kCallerNap = std::chrono::microseconds(100);

  // Commits batch after batch until the reading ends or a commit fails; a
  // read failure comes after every batch read before it.
  base::Error commitAll(const orderedCommit& commit, orderedPipelineCounts* counts) {
    for (uint32_t i = 0;; ++i) {
      auto handed = [&] { return posted_.load() > i || ended_.load(); };
      while (!handed()) {
        if (std::unique_lock lock(readMu_, std::try_to_lock); lock.owns_lock()) {
          // The reader is not reading: the caller reads until the batch is
          // handed over (a wait here has handed every batch read over).
          while (!handed() && produce(false) != step::kWait) {
          }
          continue;
        }
        if (toCaller_.await(handed, kHandoverSpin, kCallerNap)) break;
      }
      if (posted_.load() <= i) return endErr_;  // ended: the read failure, or none at the end
      base::Error err = commitBatch(sets_[i % kSets], batchCount_[i % kSets], commit, counts);
      released_.store(i + 1);
      toReader_.signal();
      if (err) return err;
    }
  }

  void stopReader() {
    if (!reader_.joinable()) return;
    stop_.store(true);
    toReader_.signal();
    reader_.join();
  }

  // The reader thread: batches until the end of reading, a stop, or (when
  // the caller has read the last batch itself) the end it found.
  void read() {
    for (;;) {
      if (stop_.load()) break;
      step s = step::kRead;
      uint32_t need = 0;
      {
        std::lock_guard lock(readMu_);
        s = produce(true);
        need = waitFor_;
      }
      if (s == step::kEnded) break;
      if (s == step::kWait) {
        toReader_.await([&] { return released_.load() >= need || stop_.load() || ended_.load(); }, kHandoverSpin);
      }
    }
    std::lock_guard lock(readMu_);
    settle();
  }

  // Reads batch produced_ into its set and starts its analysis, then hands
  // the batch before it, analysed meanwhile, to the caller; or ends the
  // input (with the failure that stopped it); or asks to wait until the
  // caller has released the batches before waitFor_ (the set is still in
  // use, or the next document fits only once the batch before has returned
  // its memory). Every batch read is handed over before the reader waits or
  // ends. Called by whoever holds readMu_: the reader thread (reader), or
  // the caller while the reader is not at work.
  step produce(bool reader) {
    if (ended_.load()) return step::kEnded;
    const uint32_t i = produced_;
    const uint32_t released = released_.load();
    // The set's last batch is kSets back; without overlap, or for a batch
    // whose first document did not fit beside the one before, every batch
    // before this one is committed first.
    const uint32_t need = !overlap_ || alone_ ? i : (i >= kSets ? i - kSets + 1 : 0);
    if (released < need) {
      handOver();
      waitFor_ = overlap_ && !alone_ ? std::min(need + kWakeSets - 1, i - 1) : need;
      return step::kWait;
    }
    slotSet& set = sets_[i % kSets];
    // Where a batch ends depends on the input alone, as when one thread
    // read a batch while the one before was analysed: on the batch before
    // (unless this one waited for it), never on how far the commits are.
    const int64_t beside = overlap_ && !alone_ && i > 0 ? bytes_[(i - 1) % kSets] : 0;
    size_t n = 0;
    int64_t total = 0;
    base::Error err = ctx_.Err();
    if (!err && !done_) err = fillBatch(set, beside, reader, &n, &total);
    handOver();
    if (err) return end(std::move(err));
    if (n == 0) {
      // Nothing read: the end of input, or the next document waits until
      // every batch ahead has returned its memory.
      if (!pending_) return end({});
      alone_ = true;
      waitFor_ = i;
      return step::kWait;
    }
    alone_ = false;
    peakBatchBytes_ = std::max(peakBatchBytes_, total);
    batchCount_[i % kSets] = n;
    bytes_[i % kSets] = total;
    analysing_ = &set;
    pool_->start(n);
    analysisPending_ = true;
    produced_ = i + 1;
    return step::kRead;
  }

  // The batch being analysed, if any, once analysed goes to the caller.
  void handOver() {
    if (!analysisPending_) return;
    settle();
    posted_.store(produced_);
    toCaller_.signal();
  }

  // Waits until no worker analyses a slot any more.
  void settle() {
    if (!analysisPending_) return;
    pool_->wait();
    analysisPending_ = false;
  }

  step end(base::Error err) {
    endErr_ = std::move(err);
    ended_.store(true);
    toCaller_.signal();
    return step::kEnded;
  }

  // After the batch's analysis: the first analysis error, else the commits
  // in order; the batch's slots are released either way.
  base::Error commitBatch(slotSet& set, size_t n, const orderedCommit& commit, orderedPipelineCounts* counts) {
    base::Error err;
    for (size_t i = 0; i < n && !err; ++i) err = set[i]->err;
    if (!err) {
      docs_.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const analysisSlot& s = *set[i];
        analyzedDocument& d = docs_[i];
        d.Ordinal = s.ordinal;
        d.ID = s.id;
        d.Line = s.line;
        d.FieldLengths = s.fieldLengths;
        d.Aggregates = s.aggregates;
        d.TermHashes = s.hashes;
        d.AnalyzedTokens = s.tokens;
        d.Next = i + 1 < n ? &docs_[i + 1] : nullptr;
      }
    }
    for (size_t i = 0; i < n && !err; ++i) {
      if (err = ctx_.Err(); err) break;
      const analysisSlot& s = *set[i];
      err = commit(docs_[i]);
      ++counts->Documents;
      counts->Tokens += s.tokens;
      counts->Aggregates += s.aggregates.size();
    }
    releaseSlots(set, n);
    return err;
  }

  // Returns every reservation of the first n slots (in one release: the
  // ledger's count is shared with the reader's reservations) and trims their
  // buffers.
  void releaseSlots(slotSet& set, size_t n) {
    int64_t charged = 0;
    for (size_t i = 0; i < n && i < set.size(); ++i) {
      analysisSlot& s = *set[i];
      charged += s.charged;
      s.charged = 0;
      if (retention_ >= 1) {
        trim(&s.docArena, retention_, 1);
        trim(&s.arena, retention_, 1);
        trim(&s.spans, retention_, sizeof(termSpan));
        trim(&s.hashes, retention_, sizeof(uint64_t));
        trim(&s.aggregates, retention_, sizeof(postingAggregate));
      }
      s.used = false;
      s.err = base::Error();
    }
    if (charged > 0) ledger_->releaseMemory(resourceKind::kAnalysis, charged);
  }

  // Fills the slots of set, the batch produced_. beside is the estimate of
  // the batch before it, if this one is read beside it: the two together
  // stay within the analysis memory (a document that does not fit beside
  // it ends the batch and waits), and while batches overlap each one takes
  // at most half of it. The batches further ahead that still hold their
  // memory are waited for (by the reader; the caller reads only when no
  // batch older than the one before is left).
  base::Error fillBatch(slotSet& set, int64_t beside, bool reader, size_t* count, int64_t* total) {
    const size_t batch = set.size();
    const int64_t memory = shape_.AnalysisMemoryBytes;
    const int64_t target = overlap_ ? std::max<int64_t>(1, memory / 2) : memory;
    for (size_t pos = 0; pos < batch; ++pos) {
      RETURN_IF_ERROR(ctx_.Err());
      if (stop_.load(std::memory_order_relaxed)) return errStopped;
      if (pending_) {
        std::swap(set[pos], pending_);
        spare_ = std::move(pending_);
      } else {
        if (done_) break;
        ASSIGN_OR_RETURN(const bool got, readInto(*set[pos]));
        if (!got) break;
      }
      analysisSlot& s = *set[pos];
      const int64_t estimate = 4 * static_cast<int64_t>(s.docArena.size()) + kEstimateBase;
      if (estimate > memory && estimate > shape_.DocumentLimitBytes) {
        return base::Errorf("%w: document line %d needs %d analysis bytes, limit %d", ErrResourceBudget, s.line,
                            estimate, shape_.DocumentLimitBytes);
      }
      const bool besideInflight = beside > 0 && *total + estimate > memory - beside;
      if (besideInflight || (pos > 0 && (estimate > memory || *total + estimate > target)) ||
          !roomFor(*total + estimate, reader)) {
        pending_ = std::move(set[pos]);
        set[pos] = spare_ ? std::move(spare_) : std::make_unique<analysisSlot>();
        break;
      }
      if (ordinal_ == kLastOrdinal) return base::NewError("segment: document ordinal limit reached");
      const bool oneDoc = estimate > memory;
      RETURN_IF_ERROR(ledger_->reserveMemory(resourceKind::kAnalysis, estimate, oneDoc));
      s.ordinal = ++ordinal_;
      s.estimate = estimate;
      s.charged = estimate;
      s.oneDoc = oneDoc;
      s.used = true;
      s.tokens = 0;
      *total += estimate;
      *count = pos + 1;
      if (oneDoc) break;
    }
    return {};
  }

  // Whether the batches ahead of the one being read leave room for bytes
  // more of it (all of it when none is ahead). The reader waits for their
  // release, handing the batch before over first; false only for the
  // caller, or once the caller has asked the reader to stop.
  bool roomFor(int64_t bytes, bool reader) {
    for (;;) {
      const uint32_t released = released_.load();
      int64_t inflight = 0;
      for (uint32_t j = released; j < produced_; ++j) inflight += bytes_[j % kSets];
      if (inflight == 0 || inflight + bytes <= shape_.AnalysisMemoryBytes) return true;
      if (!reader) return false;
      handOver();
      toReader_.await([&] { return released_.load() != released || stop_.load(); }, kHandoverSpin);
      if (stop_.load()) return false;
    }
  }

  // Reads the next document into s; false at the end of input.
  base::Result<bool> readInto(analysisSlot& s) {
    if (borrowed_ != nullptr) {
      bool came = false;
      base::Error err = borrowed_->VisitNext(ctx_, [&](const BorrowedDocument& d) {
        storeBorrowed(s, d);
        came = true;
        return base::Error();
      });
      if (err) {
        if (base::Is(err, base::ErrEOF)) {
          done_ = true;
          return false;
        }
        return base::Err(base::Errorf("segment: read source: %w", err));
      }
      if (!came) return base::Err(base::NewError("segment: borrowed source returned no document and no error"));
      return true;
    }
    auto doc = source_->Next(ctx_);
    if (!doc) {
      if (base::Is(doc.error(), base::ErrEOF)) {
        done_ = true;
        return false;
      }
      return base::Err(base::Errorf("segment: read source: %w", doc.error()));
    }
    s.id = doc->ID;
    s.line = doc->Line;
    s.docArena.clear();
    s.values.clear();
    for (const Field& f : fields_) {
      const size_t start = s.docArena.size();
      if (const std::string* text = doc->Find(f.Name)) s.docArena.append(*text);
      s.values.emplace_back(start, s.docArena.size());
    }
    return true;
  }

  void storeBorrowed(analysisSlot& s, const BorrowedDocument& d) {
    s.id = d.ID;
    s.line = d.Line;
    s.docArena.clear();
    s.values.clear();
    for (const Field& f : fields_) {
      const size_t start = s.docArena.size();
      for (const BorrowedField& bf : d.Fields) {
        if (bf.Name == f.Name) {
          s.docArena.append(bf.Value);
          break;
        }
      }
      s.values.emplace_back(start, s.docArena.size());
    }
  }

  void analyzeSlot(workerState& w, analysisSlot& s) {
    s.err = analyzeInto(w, s);
  }

  base::Error analyzeInto(workerState& w, analysisSlot& s) {
    RETURN_IF_ERROR(ctx_.Err());
    s.arena.clear();
    s.spans.clear();
    s.aggregates.clear();
    s.tokens = 0;
    s.fieldLengths.assign(fields_.size(), 0);
    documentTerms& table = *w.table;
    const aggregateSink sink = [&s](uint32_t fieldID, std::string_view term, uint32_t ordinal, uint32_t fieldLength,
                                    uint32_t frequency) -> base::Error {
      if (s.arena.size() > std::numeric_limits<uint32_t>::max() - term.size()) {
        return base::Errorf("%w: partition arena offset %d plus %d exceeds 32 bits", ErrCorruptBuildRecord,
                            s.arena.size(), term.size());
      }
      s.spans.push_back(termSpan{static_cast<uint32_t>(s.arena.size()), static_cast<uint32_t>(term.size())});
      s.arena.append(term);
      s.aggregates.push_back(postingAggregate{fieldID, {}, ordinal, fieldLength, frequency});
      return {};
    };
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      table.reset();
      auto length = w.analyzer->AnalyzeInto(s.value(i), [&](std::string_view term, uint32_t) {
        ++s.tokens;
        return table.add(term);
      });
      if (!length) {
        return base::Errorf("segment: analyze document line %d field %q: %w", s.line, f.Name, length.error());
      }
      s.fieldLengths[i] = *length;
      if (*length == 0) continue;
      if (base::Error err = table.emit(f.ID, s.ordinal, *length, sink); err) {
        return base::Errorf("segment: aggregate document line %d field %q: %w", s.line, f.Name, err);
      }
    }
    // The arena has stopped growing: point the terms into it. Their hashes
    // are taken here, on the worker, for the commit's term-index lookups.
    s.hashes.resize(s.aggregates.size());
    for (size_t i = 0; i < s.aggregates.size(); ++i) {
      s.aggregates[i].Term = std::string_view(s.arena).substr(s.spans[i].offset, s.spans[i].length);
      s.hashes[i] = termHash(s.aggregates[i].Term);
    }
    return {};
  }

  const base::Context& ctx_;
  DocumentSource* source_;
  BorrowedDocumentSource* borrowed_;
  orderedPipelineShape shape_;
  resourceLedger* ledger_;
  std::vector<Field> fields_;
  std::array<std::vector<std::unique_ptr<analysisSlot>>, kSets> sets_;  // batch i in set i % kSets
  bool overlap_ = false;
  int64_t retention_ = 0;
  std::vector<analyzedDocument> docs_;  // the batch being committed (caller)
  // The reading's own, under readMu_: what it has read and how far it
  // numbered.
  std::mutex readMu_;
  const std::vector<std::unique_ptr<analysisSlot>>* analysing_ = nullptr;
  std::unique_ptr<analysisSlot> pending_;
  std::unique_ptr<analysisSlot> spare_;
  uint32_t ordinal_ = 0;
  bool done_ = false;
  uint32_t produced_ = 0;
  bool analysisPending_ = false;  // batch produced_ - 1 is being analysed
  bool alone_ = false;            // batch produced_ waits for every batch before it
  uint32_t waitFor_ = 0;
  int64_t peakBatchBytes_ = 0;
  // Written by the reader before it posts the batch (or the end) that
  // publishes them; read by the caller after it has seen the post.
  std::array<size_t, kSets> batchCount_{};
  std::array<int64_t, kSets> bytes_{};
  base::Error endErr_;
  // The hand-over: batches handed to the caller, and whether the reader
  // has ended (after its last batch); batches the caller has committed and
  // released; the caller's request that the reader stop.
  std::atomic<uint32_t> posted_{0};
  std::atomic<bool> ended_{false};
  std::atomic<uint32_t> released_{0};
  std::atomic<bool> stop_{false};
  handoverWord toCaller_;
  handoverWord toReader_;
  std::vector<workerState> workers_;
  std::unique_ptr<analysisWorkers> pool_;  // joined before the state it uses goes
  std::jthread reader_;                    // last: stopped and joined first
};

}  // namespace

base::Error analyzeOrdered(const base::Context& ctx, DocumentSource* source, const orderedCommit& commit,
                           const Schema& schema, const orderedPipelineShape& shape, resourceLedger* ledger,
                           orderedPipelineCounts* counts) {
  if (source == nullptr) return base::NewError("segment: document source is required");
  if (!commit) return base::NewError("segment: ordered commit callback is required");
  if (ledger == nullptr) return base::Errorf("%w: ordered analysis requires a ledger", ErrResourceAccounting);
  if (shape.Workers < 1 || shape.BatchDocuments < 1) {
    return base::Errorf("segment: invalid analysis pipeline shape workers=%d batch=%d", shape.Workers,
                        shape.BatchDocuments);
  }
  if (shape.AnalysisMemoryBytes < 1 || shape.DocumentLimitBytes < 1) {
    return base::Errorf("segment: invalid analysis budget memory=%d document=%d", shape.AnalysisMemoryBytes,
                        shape.DocumentLimitBytes);
  }
  orderedRun run(ctx, source, schema, shape, ledger);
  RETURN_IF_ERROR(run.setUp());
  return run.run(commit, counts);
}

namespace {

// At most this much of each: a long document's own adds cover the rest.
constexpr size_t kPrefetchDocumentBytes = 2048;

void prefetchBytes(const void* data, size_t bytes) {
  prefetchLinesForRead(data, static_cast<const char*>(data) + std::min(bytes, kPrefetchDocumentBytes));
}

// The lines of the document's field lengths, aggregates, term hashes and
// terms (the terms lie in one arena, in the order of their aggregates).
void prefetchDocument(const analyzedDocument& d) {
  prefetchBytes(d.FieldLengths.data(), d.FieldLengths.size_bytes());
  if (d.Aggregates.empty()) return;
  prefetchBytes(d.Aggregates.data(), d.Aggregates.size_bytes());
  prefetchBytes(d.TermHashes.data(), d.TermHashes.size_bytes());
  const char* first = d.Aggregates.front().Term.data();
  const std::string_view last = d.Aggregates.back().Term;
  if (last.data() >= first) prefetchBytes(first, static_cast<size_t>(last.data() + last.size() - first));
}

}  // namespace

base::Result<orderedPipelineResult> runOrderedPipeline(const base::Context& ctx, DocumentSource* source,
                                                       resourceLedger* ledger, adaptiveBuilder* builder,
                                                       publicIDSorter* sorter, docValuesSpool* spool,
                                                       BuildStats* stats, const Schema& schema,
                                                       const normalizedBuilderOptions& options) {
  const std::vector<Field> fields = indexedFields(schema);
  std::vector<uint64_t> totals(fields.size(), 0);
  uint32_t last = 0;
  base::Duration aggregation{};
  auto commitOne = [&](const analyzedDocument& d) -> base::Error {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (d.FieldLengths[i] > std::numeric_limits<uint64_t>::max() - totals[i]) {
        return base::NewError("segment: field length total overflow");
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) totals[i] += d.FieldLengths[i];
    const auto start = std::chrono::steady_clock::now();
    // The documents two on were written by the analysing workers, on other
    // processors: their aggregates, hashes and terms are asked for now, all
    // at once, and the look-ahead below finds them here.
    if (d.Next != nullptr && d.Next->Next != nullptr) prefetchDocument(*d.Next->Next);
    // The adds look ahead, into the documents after this one too: what
    // the aggregate kSlotAhead on will read first is fetched while this one
    // is added, and so on down to the term bytes of the one kTermAhead on.
    // Each step is a cache miss that depends on the one before; taken in
    // turn they overlap the adds instead of stalling them.
    const size_t n = d.Aggregates.size();
    auto ahead = [&](size_t k, auto&& prefetch) {
      const analyzedDocument* doc = &d;
      while (k >= doc->Aggregates.size()) {
        k -= doc->Aggregates.size();
        doc = doc->Next;
        if (doc == nullptr) return;
      }
      if (doc->TermHashes.size() != doc->Aggregates.size()) return;
      const postingAggregate& a = doc->Aggregates[k];
      prefetch(a.FieldID, a.Term, doc->TermHashes[k]);
    };
    const bool hashed = d.TermHashes.size() == n;
    for (size_t i = 0; i < n; ++i) {
      const postingAggregate& a = d.Aggregates[i];
      ahead(i + kSlotAhead, [&](uint32_t f, std::string_view t, uint64_t) { builder->prefetchSlot(f, t); });
      ahead(i + kPartitionAhead, [&](uint32_t f, std::string_view t, uint64_t) { builder->prefetchPartition(f, t); });
      ahead(i + kIndexAhead, [&](uint32_t f, std::string_view t, uint64_t h) { builder->prefetchIndex(f, t, h); });
      ahead(i + kTermAhead, [&](uint32_t f, std::string_view t, uint64_t h) { builder->prefetchTerm(f, t, h); });
      base::Error err =
          hashed ? builder->addHashed(ctx, a.FieldID, a.Term, d.TermHashes[i], a.Ordinal, a.FieldLength, a.Frequency)
                 : builder->add(ctx, a.FieldID, a.Term, a.Ordinal, a.FieldLength, a.Frequency);
      if (err) {
        aggregation += std::chrono::steady_clock::now() - start;
        return base::Errorf("segment: commit document line %d: %w", d.Line, err);
      }
    }
    aggregation += std::chrono::steady_clock::now() - start;
    if (base::Error err = sorter->add(ctx, d.ID.High, d.ID.Low); err) {
      return base::Errorf("segment: spool document id: %w", err);
    }
    if (base::Error err = spool->add(ctx, d.Ordinal, d.FieldLengths, d.ID.High, d.ID.Low); err) {
      return base::Errorf("segment: spool docvalues: %w", err);
    }
    return {};
  };
  const orderedCommit commit = [&](const analyzedDocument& d) -> base::Error {
    base::Error err = commitOne(d);
    if (err) {
      ++stats->RejectedDocuments;
      return err;
    }
    last = d.Ordinal;
    ++stats->AcceptedDocuments;
    return {};
  };
  const BuilderOptions& o = options.Options;
  const orderedPipelineShape shape{o.AnalysisWorkers, o.AnalysisBatchDocuments, o.AnalysisMemoryBytes,
                                   o.MaxDocumentWorkingBytes, o.MaxTokenBytes, o.MaxTokensPerField};
  orderedPipelineCounts counts;
  const auto start = std::chrono::steady_clock::now();
  base::Error err = analyzeOrdered(ctx, source, commit, schema, shape, ledger, &counts);
  stats->Phases.Analysis += std::chrono::steady_clock::now() - start;
  stats->Phases.Aggregation += aggregation;
  stats->AnalyzedTokens = counts.Tokens;
  stats->UniqueDocumentTerms = counts.Aggregates;
  stats->PeakAnalysisBytes = counts.PeakBatchBytes;
  RETURN_IF_ERROR(err);
  orderedPipelineResult result;
  result.LastOrdinal = last;
  for (size_t i = 0; i < fields.size(); ++i) result.FieldTotals[fields[i].ID] = totals[i];
  return result;
}

}  // namespace quorvantis::segment
