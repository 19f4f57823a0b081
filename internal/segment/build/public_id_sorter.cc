/*
 * Finds repeated 16-byte IDs by sorting them, so that equal ones end up side by side. add collects
 * IDs in memory and, once the buffer has reached its share of the budget, flushRun sorts them into
 * a run file. finish ends the sorter: without runs it checks the buffer in memory, otherwise it
 * spills the rest, merges groups of runs until one merge can take them all, and compares
 * neighbours in that last merge. Buffers and files are booked through handle_, so each charge and
 * each registered file has to be taken back on the way out.
 */
#include "internal/segment/build/public_id_sorter.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "base/crc32c.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/codec/bigendian.h"
#include "internal/segment/build/run_format.h"
#include "internal/segment/unique_dir.h"

namespace quorvantis::segment {

const base::Error ErrDuplicateDocumentID = base::NewError("segment: duplicate document id");
const base::Error ErrSorterFinished = base::NewError("segment: external sorter is finished");

namespace {

constexpr char kMagic[4] = {'Q', 'V', 'I', 'D'};
constexpr int64_t kIDBytes = 16;
// The first capacity is 4096 IDs, or 64 KiB per buffer, unless the budget allows less.
constexpr size_t kInitialIDs = 4096;

base::Error duplicate(const std::array<uint8_t, 16>& id) {
  return base::Errorf("%w: %s", ErrDuplicateDocumentID, base::HexEncode(std::span<const uint8_t>(id)));
}

}  // namespace

// The 32 bytes per record are the two buffers of a runReader, 16 bytes each. A budget of 4096
// gives fan-in 32 and blocks of 4 records; 1 MiB gives fan-in 32 and 1024 records, cut to 512.
publicIDMergeShape publicIDMergeShapeFor(int64_t budget) {
  publicIDMergeShape s;
  s.fanIn = std::clamp<int64_t>(budget / 128, 2, 32);
  s.block = std::clamp<int64_t>(budget / (s.fanIn * 32), 1, kPublicIDMaxBlock);
  return s;
}

// Writes IDs into blocks of up to `limit` records through a buffer of
// limit × 16 bytes.
class publicIDSorter::blockWriter {
 public:
  blockWriter(base::File* f, int64_t limit) : file_(f), limit_(limit) {
    bufferLimit_ = limit > 0 ? static_cast<size_t>(limit * kIDBytes) : 4096;
    payload_.reserve(static_cast<size_t>(limit * kIDBytes));
  }

  // The magic goes out with the first ID. A full block is flushed at once, so count_ stays below
  // limit_ between calls.
  base::Error write(const idBytes& id) {
    if (!wrote_) {
      RETURN_IF_ERROR(put(std::string_view(kMagic, sizeof kMagic)));
      wrote_ = true;
    }
    payload_.append(reinterpret_cast<const char*>(id.data()), id.size());
    if (++count_ == limit_) return flushBlock();
    return {};
  }

  // Has to be called before the file is closed: it writes the last, partly filled block and drains
  // buffer_, which nothing else does. A writer that got no ID still leaves the magic behind, which
  // runReader accepts as an empty run.
  base::Error finish() {
    if (!wrote_) {
      RETURN_IF_ERROR(put(std::string_view(kMagic, sizeof kMagic)));
      wrote_ = true;
    }
    RETURN_IF_ERROR(flushBlock());
    if (base::Error err = file_->WriteAll(buffer_); err) return base::Errorf("segment: flush public ID run: %w", err);
    buffer_.clear();
    return {};
  }

 private:
  base::Error flushBlock() {
    // A block of zero records is not written, because the reader takes a count of 0 for
    // corruption.
    if (count_ == 0) return {};
    char header[4], crc[4];
    codec::StoreUint32BE(header, static_cast<uint32_t>(count_));
    // The checksum covers the records alone, without the count before them.
    codec::StoreUint32BE(crc, base::Crc32c(payload_));
    RETURN_IF_ERROR(put(std::string_view(header, 4)));
    RETURN_IF_ERROR(put(payload_));
    RETURN_IF_ERROR(put(std::string_view(crc, 4)));
    payload_.clear();
    count_ = 0;
    return {};
  }

  // Drains the buffer when the next piece would not fit. With blocks of 4 records the limit is 64
  // bytes: magic and count make 8, the 64 bytes of records push those out and fill the buffer, and
  // the checksum pushes out the records.
  base::Error put(std::string_view data) {
    if (buffer_.size() + data.size() > bufferLimit_ && !buffer_.empty()) {
      if (base::Error err = file_->WriteAll(buffer_); err) return base::Errorf("segment: write public ID run: %w", err);
      buffer_.clear();
    }
    buffer_.append(data);
    return {};
  }

  // Borrowed: the caller opens the file, closes it, and keeps it alive while the writer is in use.
  base::File* file_;
  int64_t limit_;
  size_t bufferLimit_;
  std::string buffer_;
  std::string payload_;
  int64_t count_ = 0;
  bool wrote_ = false;
};

// Reads one run back block by block through a buffer of block × 16 bytes.
class publicIDSorter::runReader {
 public:
  // Checks the magic and reads no ID yet, so advance must succeed once before current means
  // anything.
  static base::Result<std::unique_ptr<runReader>> open(const std::string& path, int64_t block) {
    auto f = base::File::Open(path, O_RDONLY | O_CLOEXEC);
    if (!f) return base::Err(base::Errorf("segment: open public ID run: %w", f.error()));
    std::unique_ptr<runReader> r(new runReader(std::move(*f), block));
    char magic[4];
    auto n = r->readFull(magic);
    if (!n || *n != sizeof magic || std::memcmp(magic, kMagic, sizeof magic) != 0) {
      (void)r->file_.Close();
      return base::Err(base::Errorf("%w: invalid public ID run header", ErrCorruptSpillRun));
    }
    return r;
  }

  // Moves to the next ID; ErrEOF at the end of the run.
  base::Error advance() {
    valid_ = false;
    // Both start at 0, so the first call loads the first block too. At the end of the run, ErrEOF
    // from readBlock passes through here.
    if (cursor_ == records_) RETURN_IF_ERROR(readBlock());
    std::memcpy(current_.data(), block_.data() + cursor_ * kIDBytes, kIDBytes);
    ++cursor_;
    valid_ = true;
    return {};
  }

  const idBytes& current() const { return current_; }
  base::Error close() { return file_.Close(); }

 private:
  runReader(base::File f, int64_t block)
      : file_(std::move(f)), bufferSize_(static_cast<size_t>(std::max<int64_t>(block * kIDBytes, kIDBytes))) {
    buffer_.resize(bufferSize_);
  }

  base::Error readBlock() {
    char header[4];
    ASSIGN_OR_RETURN(const size_t n, readFull(header));
    // Nothing left at a block boundary is the regular end of the run; one to three bytes are a
    // cut-off header.
    if (n == 0) return base::ErrEOF;
    if (n != sizeof header) return base::Errorf("%w: truncated public ID block header", ErrCorruptSpillRun);
    const uint32_t count = codec::LoadUint32BE(header);
    // Checked before the resize, so a damaged count cannot ask for more than 512 × 16 = 8192
    // bytes.
    if (count == 0 || count > kPublicIDMaxBlock) {
      return base::Errorf("%w: public ID block claims %d records", ErrCorruptSpillRun, count);
    }
    block_.resize(count * kIDBytes);
    ASSIGN_OR_RETURN(const size_t got, readFull(std::span<char>(block_.data(), block_.size())));
    if (got != block_.size()) return base::Errorf("%w: truncated public ID block", ErrCorruptSpillRun);
    char crc[4];
    ASSIGN_OR_RETURN(const size_t c, readFull(crc));
    if (c != sizeof crc) return base::Errorf("%w: truncated public ID checksum", ErrCorruptSpillRun);
    const uint32_t computed = base::Crc32c(block_);
    if (computed != codec::LoadUint32BE(crc)) {
      return base::Errorf("%w: public ID checksum %08x want %08x", ErrCorruptSpillRun, computed, codec::LoadUint32BE(crc));
    }
    // Reached only after the checksum matches, so advance hands out no record of a damaged block.
    cursor_ = 0;
    records_ = count;
    return {};
  }

  // Fills out from the buffer and the file; the count read (short at the end).
  base::Result<size_t> readFull(std::span<char> out) {
    size_t got = 0;
    while (got < out.size()) {
      // Refills only when the buffer is used up. A piece may straddle two fills, and a short read
      // just leads to another round.
      if (pos_ == end_) {
        ASSIGN_OR_RETURN(const size_t n, file_.Read(std::span<char>(buffer_.data(), bufferSize_)));
        if (n == 0) break;
        pos_ = 0;
        end_ = n;
      }
      const size_t take = std::min(out.size() - got, end_ - pos_);
      std::memcpy(out.data() + got, buffer_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

  base::File file_;
  size_t bufferSize_;
  std::string buffer_;
  // The bytes of buffer_ from pos_ up to end_ are read from the file but not yet consumed.
  size_t pos_ = 0, end_ = 0;
  std::string block_;
  int64_t cursor_ = 0;
  int64_t records_ = 0;
  idBytes current_{};
  bool valid_ = false;
};

base::Result<std::unique_ptr<publicIDSorter>> publicIDSorter::newPublicIDSorter(const std::string& spillDirectory,
                                                                               int64_t budget, bool retain,
                                                                               resourceLedger* ledger,
                                                                               resourceKind storageKind) {
  if (spillDirectory.empty()) return base::Err(base::NewError("segment: spill directory is required"));
  if (budget < kIDBytes) {
    return base::Err(base::Errorf("segment: memory budget %d is below one public ID record", budget));
  }
  std::unique_ptr<publicIDSorter> s(new publicIDSorter());
  if (ledger == nullptr) {
    ASSIGN_OR_RETURN(s->ownLedger_, resourceLedger::newResourceLedger(2 * budget + 16, 0));
    RETURN_IF_ERROR(s->ownLedger_->ownRoots({spillDirectory}));
    // The sorter owns this ledger and keeps it for as long as it holds the handle taken from it
    // below.
    ledger = s->ownLedger_.get();
  }
  auto dir = makeUniqueDir(spillDirectory, "quorvantis-ids-", 0700);
  if (!dir) return base::Err(base::Errorf("segment: create public ID directory: %w", dir.error()));
  s->workDir_ = std::move(*dir);
  if (storageKind != resourceKind::kMiniRun && storageKind != resourceKind::kCompaction &&
      storageKind != resourceKind::kPublicID && storageKind != resourceKind::kDocValue) {
    storageKind = resourceKind::kPublicID;
  }
  s->handle_ = ledger->handle(resourceKind::kPartitions, storageKind);
  s->budget_ = budget;
  s->retain_ = retain;
  const publicIDMergeShape shape = publicIDMergeShapeFor(budget);
  s->fanIn_ = shape.fanIn;
  s->block_ = shape.block;
  return s;
}

// Gives back the memory and its charge but leaves the work directory alone. A caller that drops
// the sorter without a finish must call cleanup to have the directory removed.
publicIDSorter::~publicIDSorter() { release(); }

base::Error publicIDSorter::add(const base::Context& ctx, uint64_t high, uint64_t low) {
  if (finished_) return ErrSorterFinished;
  RETURN_IF_ERROR(ctx.Err());
  if (ids_.size() == ids_.capacity()) {
    // An ID costs 32 bytes of budget, 16 in ids_ and 16 in scratch_: 1 MiB holds 32768 IDs before
    // a run is spilled.
    const size_t limit = static_cast<size_t>(std::max<int64_t>(budget_ / 32, 1));
    if (ids_.capacity() < limit) {
      RETURN_IF_ERROR(grow());
    } else if (base::Error err = flushRun(ctx); err) {
      // A failed spill ends the sorter: later calls of add and finish get ErrSorterFinished.
      finished_ = true;
      cleanup();
      return err;
    }
  }
  // An ID equal to the last one clears ascending_ just as a smaller one does, so the shortcut in
  // checkSorted cannot pass over a repeat.
  idBytes id;
  codec::StoreUint64BE(reinterpret_cast<char*>(id.data()), high);
  codec::StoreUint64BE(reinterpret_cast<char*>(id.data()) + 8, low);
  // Bytes compare as the big-endian numbers they hold, as the sort orders them.
  if (ascending_ && !ids_.empty() && !(ids_.back() < id)) ascending_ = false;
  ids_.push_back(id);
  return {};
}

base::Error publicIDSorter::grow() {
  const size_t limit = static_cast<size_t>(std::max<int64_t>(budget_ / 32, 1));
  // The capacity doubles up to the limit. With a budget of 1 MiB it goes 4096, 8192, 16384, 32768,
  // and the last step charges 2 × 32768 × 16 bytes, the whole budget.
  const size_t capacity = std::min(std::max(2 * ids_.capacity(), kInitialIDs), limit);
  // Charge first so that a refusal leaves the buffers as they were.
  const int64_t target = static_cast<int64_t>(2 * capacity) * kIDBytes;
  if (target > charged_) {
    RETURN_IF_ERROR(handle_.addBuffered(target - charged_));
  } else if (target < charged_) {
    handle_.removeBuffered(charged_ - target);
  }
  charged_ = target;
  std::vector<idBytes> next;
  next.reserve(capacity);
  next.assign(ids_.begin(), ids_.end());
  ids_ = std::move(next);
  // scratch_ holds nothing between sorts, so it is dropped before the larger one is reserved, and
  // nothing is copied.
  scratch_ = std::vector<idBytes>();
  scratch_.reserve(capacity);
  return {};
}

// Assigning new vectors frees the storage, which clear would keep. charged_ drops to 0, so a
// repeated call does not give the same charge back twice.
void publicIDSorter::release() {
  ids_ = std::vector<idBytes>();
  ascending_ = true;
  scratch_ = std::vector<idBytes>();
  if (charged_ > 0) {
    handle_.removeBuffered(charged_);
    charged_ = 0;
  }
}

void publicIDSorter::sortIDs() {
  const size_t n = ids_.size();
  if (n < 2 || ascending_) return;
  // Stays within the capacity that grow reserved and charged for both buffers, so nothing is
  // allocated here.
  scratch_.resize(n);
  idBytes* from = ids_.data();
  idBytes* to = scratch_.data();
  size_t counts[256];
  // A radix sort from the last byte to the first. Each pass keeps the order of IDs with equal
  // bytes, so the order made by the less significant bytes survives the later passes.
  for (int pos = 15; pos >= 0; --pos) {
    std::fill(std::begin(counts), std::end(counts), 0);
    for (size_t i = 0; i < n; ++i) ++counts[from[i][pos]];
    // A byte every ID shares moves none: the pass is skipped. IDs numbered
    // from 1 share most of theirs, and a build of a million documents sorts
    // sixteen megabytes per pass on its calling thread.
    if (counts[from[0][pos]] == n) continue;
    size_t sum = 0;
    // Turns counts into start positions: 2, 0, 3 become 0, 2, 2.
    for (size_t& c : counts) {
      const size_t v = c;
      c = sum;
      sum += v;
    }
    // Must run forward through the input, or IDs with equal bytes would swap places and undo the
    // earlier passes.
    for (size_t i = 0; i < n; ++i) to[counts[from[i][pos]]++] = from[i];
    std::swap(from, to);
  }
  // After an odd number of passes the sorted IDs are in scratch_: the
  // buffers trade places (both have the same capacity, so the charge stays).
  if (from != ids_.data()) std::swap(ids_, scratch_);
  scratch_.clear();
}

// Spilled and merged runs share one counter, starting at ids-00000001.bin, so O_EXCL does not meet
// a file of an earlier run.
std::string publicIDSorter::nextRunPath() {
  ++nextRun_;
  return base::path::Join(workDir_, base::Sprintf("ids-%08d.bin", nextRun_));
}

base::Error publicIDSorter::registerRun(const publicIDRun& run) {
  RETURN_IF_ERROR(handle_.createdTemporary(run.path, run.size));
  RETURN_IF_ERROR(handle_.addWritten(run.size));
  return handle_.addRun();
}

base::Error publicIDSorter::flushRun(const base::Context& ctx) {
  if (ids_.empty()) return {};
  // Repeats within the batch are not looked for here. They are written side by side and come up in
  // the last merge.
  sortIDs();
  const std::string path = nextRunPath();
  auto f = base::File::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f) return base::Errorf("segment: create public ID run: %w", f.error());
  // Closes and removes the unfinished file, which is neither registered with the ledger nor listed
  // in runs_ yet.
  auto fail = [&](base::Error err) {
    (void)f->Close();
    (void)base::RemoveFile(path);
    return err;
  };
  blockWriter w(&*f, block_);
  for (size_t i = 0; i < ids_.size(); ++i) {
    // The context is asked once per block rather than for each ID; block_ is at least 1, so the
    // remainder is defined.
    if (i % static_cast<size_t>(block_) == 0) {
      if (base::Error err = ctx.Err(); err) return fail(err);
    }
    if (base::Error err = w.write(ids_[i]); err) return fail(err);
  }
  if (base::Error err = w.finish(); err) return fail(err);
  if (base::Error err = f->Sync(); err) return fail(base::Errorf("segment: sync public ID run: %w", err));
  // Stat needs the open file, but its result is looked at after Close, so that a failure here does
  // not skip closing.
  auto st = f->Stat();
  if (base::Error err = f->Close(); err) {
    (void)base::RemoveFile(path);
    return base::Errorf("segment: close public ID run: %w", err);
  }
  if (!st) return base::Errorf("segment: stat public ID run: %w", st.error());
  publicIDRun run{path, static_cast<int64_t>(st->st_size), ids_.size()};
  RETURN_IF_ERROR(registerRun(run));
  runs_.push_back(std::move(run));
  // clear keeps the capacity, and with it the charge, for the next batch. The rising order is
  // judged anew for each run.
  ids_.clear();
  ascending_ = true;
  return {};
}

base::Error publicIDSorter::checkSorted(const base::Context& ctx) {
  // Strictly rising IDs repeat none.
  if (ascending_) return ctx.Err();
  sortIDs();
  // After the sort equal IDs are neighbours, so one comparison per ID finds any repeat.
  for (size_t i = 0; i < ids_.size(); ++i) {
    RETURN_IF_ERROR(ctx.Err());
    if (i > 0 && ids_[i] == ids_[i - 1]) return duplicate(ids_[i]);
  }
  return {};
}

base::Error publicIDSorter::mergeRuns(const base::Context& ctx, const std::vector<publicIDRun>& runs,
                                      const std::function<base::Error(const idBytes&)>& emit) {
  std::vector<std::unique_ptr<runReader>> readers;
  // Errors are gathered here instead of returned at once, so that the readers opened so far are
  // closed below. The first error is the one reported.
  base::Error result;
  std::vector<runReader*> live;
  for (const publicIDRun& run : runs) {
    auto r = runReader::open(run.path, block_);
    if (!r) {
      result = r.error();
      break;
    }
    readers.push_back(std::move(*r));
    base::Error err = readers.back()->advance();
    // A run without records ends at once and does not join the merge; its reader is still closed
    // at the end.
    if (!err) {
      live.push_back(readers.back().get());
    } else if (!base::Is(err, base::ErrEOF)) {
      result = err;
      break;
    }
  }
  while (!result && !live.empty()) {
    if (result = ctx.Err(); result) break;
    // Fan-in is at most 32: a linear scan beats a heap here. Ties go to the
    // earliest run.
    size_t best = 0;
    for (size_t i = 1; i < live.size(); ++i) {
      if (live[i]->current() < live[best]->current()) best = i;
    }
    // Must come before advance, which overwrites the ID that current refers to.
    if (result = emit(live[best]->current()); result) break;
    base::Error err = live[best]->advance();
    if (err) {
      if (!base::Is(err, base::ErrEOF)) {
        result = err;
        break;
      }
      // erase keeps the other readers in run order, on which the choice between equal IDs rests.
      live.erase(live.begin() + static_cast<ptrdiff_t>(best));
    }
  }
  for (auto& r : readers) {
    base::Error err = r->close();
    if (err && !result) result = err;
  }
  return result;
}

base::Result<publicIDRun> publicIDSorter::mergeGroupToRun(const base::Context& ctx,
                                                           const std::vector<publicIDRun>& group) {
  const std::string path = nextRunPath();
  auto f = base::File::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f) return base::Err(base::Errorf("segment: create public ID run: %w", f.error()));
  blockWriter w(&*f, block_);
  uint64_t records = 0;
  // Repeated IDs are copied like any others, so the last merge still meets them.
  base::Error err = mergeRuns(ctx, group, [&](const idBytes& id) {
    ++records;
    return w.write(id);
  });
  if (!err) err = w.finish();
  // Only the unfinished output is removed; the runs of the group stay for the caller to account
  // for.
  if (err) {
    (void)f->Close();
    (void)base::RemoveFile(path);
    return base::Err(err);
  }
  auto st = f->Stat();
  if (base::Error cerr = f->Close(); cerr) {
    (void)base::RemoveFile(path);
    return base::Err(base::Errorf("segment: close public ID run: %w", cerr));
  }
  if (!st) return base::Err(base::Errorf("segment: stat public ID run: %w", st.error()));
  publicIDRun run{path, static_cast<int64_t>(st->st_size), records};
  RETURN_IF_ERROR(registerRun(run));
  return run;
}

// Goes on after a failure, to remove as many files as it can, and returns the first error. A file
// that is already gone counts as removed; one that cannot be removed stays in the ledger.
base::Error publicIDSorter::removeRuns(const std::vector<publicIDRun>& runs) {
  base::Error first;
  for (const publicIDRun& run : runs) {
    base::Error err = base::RemoveFile(run.path);
    if (err && !base::Is(err, base::ErrNotExist)) {
      err = base::Errorf("segment: remove public ID run: %w", err);
    } else {
      err = handle_.removedTemporary(run.path);
    }
    if (err && !first) first = err;
  }
  return first;
}

base::Error publicIDSorter::finishRuns(const base::Context& ctx) {
  RETURN_IF_ERROR(flushRun(ctx));
  // The sort buffers go before the merge buffers are charged, so the two are not held against the
  // budget together.
  release();
  // Each of the fanIn_ readers holds two buffers of block_ × 16 bytes: fan-in 32 and 512 records
  // make 512 KiB.
  const int64_t reserve = fanIn_ * block_ * 32;
  RETURN_IF_ERROR(handle_.addBuffered(reserve));
  base::Error err;
  // Each round merges groups of neighbouring runs. With fan-in 32, 70 runs form groups of 32, 32
  // and 6, and the 3 results go to the last merge.
  while (!err && static_cast<int64_t>(runs_.size()) > fanIn_) {
    std::vector<publicIDRun> next;
    for (size_t i = 0; i < runs_.size() && !err; i += static_cast<size_t>(fanIn_)) {
      const size_t end = std::min(runs_.size(), i + static_cast<size_t>(fanIn_));
      std::vector<publicIDRun> group(runs_.begin() + static_cast<ptrdiff_t>(i),
                                     runs_.begin() + static_cast<ptrdiff_t>(end));
      // A lone run left over moves to the next round as it is, without being rewritten.
      if (group.size() == 1) {
        next.push_back(std::move(group[0]));
        continue;
      }
      auto merged = mergeGroupToRun(ctx, group);
      if (!merged) {
        err = merged.error();
        // Keep every file still on disk in the list so cleanup finds them.
        next.insert(next.end(), runs_.begin() + static_cast<ptrdiff_t>(i), runs_.end());
        break;
      }
      next.push_back(std::move(*merged));
      err = removeRuns(group);
      // Part of the group may still be on disk, so its runs stay listed beside the merged one.
      if (err) next.insert(next.end(), group.begin(), group.end());
    }
    runs_ = std::move(next);
  }
  if (!err) {
    // last starts as sixteen zero bytes, which is also a possible ID. Without first, a single zero
    // ID would count as a repeat.
    bool first = true;
    idBytes last{};
    err = mergeRuns(ctx, runs_, [&](const idBytes& id) {
      if (!first && id == last) return duplicate(id);
      first = false;
      last = id;
      return base::Error();
    });
  }
  // Given back before the error is looked at, so that a failed merge does not keep the charge.
  handle_.removeBuffered(reserve);
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(removeRuns(runs_));
  runs_.clear();
  return base::RemoveAll(workDir_);
}

std::pair<ResourceStats, base::Error> publicIDSorter::finish(const base::Context& ctx) {
  if (finished_) return {handle_.snapshot(), ErrSorterFinished};
  // Set before any work, so a finish that fails cannot be repeated either.
  finished_ = true;
  base::Error err = ctx.Err();
  if (!err) {
    // No run was spilled, so the IDs are all in memory and are checked without writing a file.
    if (runs_.empty()) {
      err = checkSorted(ctx);
      if (!err) {
        release();
        err = base::RemoveAll(workDir_);
      }
    } else {
      err = finishRuns(ctx);
    }
  }
  // A successful check has removed the directory already, whatever retain_ says; retain_ decides
  // only whether it survives an error.
  if (err && !retain_) cleanup();
  return {handle_.snapshot(), err};
}

void publicIDSorter::cleanup() {
  release();
  // With retain_ the files, the list of runs and their ledger entries stay; only the memory is
  // given back. cleaned_ keeps a second call from removing the directory again.
  if (retain_ || cleaned_) return;
  cleaned_ = true;
  (void)base::RemoveAll(workDir_);
  runs_.clear();
  (void)handle_.releaseTemporaries();
}

}  // namespace quorvantis::segment
