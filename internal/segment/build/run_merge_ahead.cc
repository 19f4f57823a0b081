#include "internal/segment/build/run_merge_ahead.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/thread.h"
#include "internal/segment/build/helper_thread.h"
#include "internal/segment/build/run_record.h"
#include "internal/codec/varint.h"

namespace quorvantis::segment {

namespace {

// A merged record: shared prefix with the previous term, suffix length,
// suffix, ordinal (its distance from the previous one where the term
// repeats), field length, frequency; varints but the suffix. At most 13
// bytes beyond the record's logical size (its term and 12). Never longer
// than the record in the page it came from: the previous record merged
// lies between the page's previous one and this one, so it shares at least
// as long a prefix, and where the page's repeats the term so does it, with
// an ordinal at least as high. The merged records of runs thus take no
// more than their pages' payloads.
constexpr int64_t kEncodedOverhead = 13;
constexpr int64_t kMaxBytes = std::numeric_limits<int64_t>::max() / 4;
// A merge that held this much gives the freed memory back to the system.
constexpr int64_t kTrimAfter = int64_t{1} << 20;

// The previous merged record, against which the next is encoded.
struct previousRecord {
  std::string term;  // empty before the first (a term never is)
  uint32_t ordinal = 0;
};

// Appends one record to out; false when it would pass the mapping's end
// (the bound need() reserved says it never does) or a repeated term's
// ordinal falls (the merge's order says it never does).
bool appendRecord(mappedRecords* out, previousRecord* previous, std::string_view term, uint32_t ordinal,
                  uint32_t fieldLength, uint32_t frequency) {
  const size_t shared = sharedPrefix(previous->term, term);
  const bool repeated = shared == term.size() && shared == previous->term.size();
  if (repeated && ordinal < previous->ordinal) return false;
  const uint32_t stored = repeated ? ordinal - previous->ordinal : ordinal;
  const size_t length = runRecordLength(term, shared, stored, fieldLength, frequency);
  if (out->capacity - out->size < length) return false;
  putRunRecord(out->data + out->size, term, shared, stored, fieldLength, frequency);
  out->size += length;
  if (!repeated) previous->term.assign(term);
  previous->ordinal = ordinal;
  return true;
}

// The buffer was written above by this process: a malformed one is a bug.
base::Error emitRecords(std::string_view records, uint32_t fieldID, const aggregateSink& emit) {
  const auto* p = reinterpret_cast<const uint8_t*>(records.data());
  const uint8_t* end = p + records.size();
  std::string term;
  uint64_t previousOrdinal = 0;
  while (p < end) {
    uint64_t shared = 0, suffix = 0, ordinal = 0, fieldLength = 0, frequency = 0;
    if (!codec::ReadUvarint(p, end, &shared) || !codec::ReadUvarint(p, end, &suffix) || shared > term.size() ||
        suffix > static_cast<uint64_t>(end - p)) {
      return base::Errorf("%w: merged records are malformed", ErrCorruptSpillRun);
    }
    const bool repeated = suffix == 0 && shared == term.size() && !term.empty();
    term.resize(shared);
    term.append(reinterpret_cast<const char*>(p), suffix);
    p += suffix;
    if (!codec::ReadUvarint(p, end, &ordinal) || !codec::ReadUvarint(p, end, &fieldLength) ||
        !codec::ReadUvarint(p, end, &frequency)) {
      return base::Errorf("%w: merged records are malformed", ErrCorruptSpillRun);
    }
    if (repeated) ordinal += previousOrdinal;
    previousOrdinal = ordinal;
    RETURN_IF_ERROR(emit(fieldID, term, static_cast<uint32_t>(ordinal), static_cast<uint32_t>(fieldLength),
                         static_cast<uint32_t>(frequency)));
  }
  return {};
}

}  // namespace

int64_t runMergeAhead::encodedBound(const runFile& r) {
  if (r.Summary.PayloadBytes > 0) return static_cast<int64_t>(std::min<uint64_t>(r.Summary.PayloadBytes, kMaxBytes));
  const auto logical = static_cast<int64_t>(std::min<uint64_t>(r.Summary.LogicalBytes, kMaxBytes));
  const auto records = static_cast<int64_t>(std::min<uint64_t>(r.Summary.Records, kMaxBytes / kEncodedOverhead));
  return std::min(kMaxBytes, logical + kEncodedOverhead * records);
}

int64_t runMergeAhead::need(const std::vector<runFile>& runs, int64_t readerBytes) {
  constexpr int64_t kMax = kMaxBytes;
  int64_t total = 0;
  for (const runFile& r : runs) {
    const int64_t encoded = encodedBound(r);
    // A reader holds a stored page and its payload: no more than the file
    // and the run's records encoded, for a run smaller than two pages.
    const int64_t reader = std::min(readerBytes, std::min(kMax, std::max<int64_t>(0, r.Summary.FileBytes)) + encoded + 512);
    total = std::min(kMax, total + reader + encoded);
  }
  return total;
}

runMergeAhead::runMergeAhead(const base::Context& ctx, runStore* store, std::vector<const std::vector<runFile>*> parts,
                             int64_t memory, int64_t readerBytes, size_t threads)
    : ctx_(ctx), store_(store), runs_(std::move(parts)), memory_(memory), parts_(runs_.size()) {
  for (size_t i = 0; i < runs_.size(); ++i) parts_[i].need = need(*runs_[i], readerBytes);
  threads = std::min(threads, runs_.size());
  threads_.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    // Without a thread the caller merges more itself.
    base::Result<std::jthread> h = base::StartThread("run merge", [this] {
      becomeBatchThread();
      loop();
    });
    if (!h) break;
    threads_.push_back(std::move(*h));
  }
}

runMergeAhead::~runMergeAhead() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  threads_.clear();  // joins
}

bool runMergeAhead::takeOver(size_t i) {
  std::lock_guard<std::mutex> l(mu_);
  if (parts_[i].st != state::kWaiting) return false;
  // One that fits is a helper's: every partition before it has been
  // emitted and none after it started, so its memory is free, and a helper
  // takes it as soon as one comes round (the calling thread would otherwise
  // merge it whenever it got there first).
  if (parts_[i].need <= memory_ && !threads_.empty()) return false;
  parts_[i].st = state::kCaller;
  // A helper waiting for memory for this one moves on.
  changed_.notify_all();
  return true;
}

mappedRecords::~mappedRecords() {
  if (data != nullptr) ::munmap(data, capacity);
}

base::Error mappedRecords::map(size_t bytes) {
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return base::NewSysError("segment: map merged records", "", errno);
  data = static_cast<char*>(m);
  capacity = bytes;
  size = 0;
  return {};
}

size_t mappedRecords::trim() {
  if (data == nullptr) return 0;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t kept = (size + page - 1) / page * page;
  if (kept >= capacity) return capacity;
  if (kept == 0) {
    ::munmap(data, capacity);
    data = nullptr;
  } else {
    ::munmap(data + kept, capacity - kept);
  }
  capacity = kept;
  return kept;
}

base::Error runMergeAhead::emit(size_t i, const aggregateSink& emit, mergeStats* stats) {
  part& p = parts_[i];
  {
    std::unique_lock<std::mutex> l(mu_);
    changed_.wait(l, [&] { return p.st == state::kMerged; });
  }
  // Merged: the helper is done with p.
  *stats = p.stats;
  base::Error err = p.err;
  if (!err) {
    err = emitRecords(std::string_view(p.records.data, p.records.size), runs_[i]->front().Summary.Partition.FieldID,
                      emit);
  }
  p.records = mappedRecords();
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ -= p.need;
  }
  changed_.notify_all();
  return err;
}

base::Error runMergeAhead::mergeInto(size_t i, mappedRecords* out, mergeStats* stats) {
  const std::vector<runFile>& runs = *runs_[i];
  int64_t bound = 0;
  for (const runFile& r : runs) bound += encodedBound(r);
  RETURN_IF_ERROR(out->map(static_cast<size_t>(std::max<int64_t>(bound, 1))));
  previousRecord previous;
  // All runs at once: a helper never compacts, so it never writes a run.
  const auto fanIn = std::max<int64_t>(2, static_cast<int64_t>(runs.size()));
  return mergePartition(
      ctx_, store_, runs, fanIn,
      [&](uint32_t, std::string_view term, uint32_t ordinal, uint32_t fieldLength, uint32_t frequency) {
        if (!appendRecord(out, &previous, term, ordinal, fieldLength, frequency)) {
          return base::Errorf("%w: merged records pass their bound or fall out of order", ErrCorruptSpillRun);
        }
        return base::Error();
      },
      stats);
}

void runMergeAhead::loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_ && next_ < parts_.size()) {
    part& p = parts_[next_];
    if (p.st != state::kWaiting || p.need > memory_) {
      // The caller's: taken over, or never fits.
      ++next_;
      continue;
    }
    if (p.need > memory_ - held_) {
      changed_.wait(l);
      continue;
    }
    const size_t i = next_++;
    p.st = state::kMerging;
    held_ += p.need;
    l.unlock();
    mappedRecords records;
    mergeStats stats;
    base::Error err = mergeInto(i, &records, &stats);
#ifdef __GLIBC__
    // The readers' buffers came from this thread's malloc arena, which
    // keeps what they freed: each helper's arena would stay at its own
    // peak, and together they held 15-40 MB beyond what the budget counts
    // (10x data, default budget, four helpers).
    if (p.need >= kTrimAfter) (void)::malloc_trim(0);
#endif
    const auto kept = static_cast<int64_t>(records.trim());
    l.lock();
    // The readers are closed: from here the partition holds its records'
    // pages alone, and another can be merged in the rest.
    if (kept < p.need) {
      held_ -= p.need - kept;
      p.need = kept;
    }
    p.records = std::move(records);
    p.stats = stats;
    p.err = std::move(err);
    p.st = state::kMerged;
    changed_.notify_all();
  }
}

}  // namespace quorvantis::segment
