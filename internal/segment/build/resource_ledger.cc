/*
 * Accounts for the memory and temporary files of a segment build and refuses what would pass a
 * limit or contradict its records. A consumer works through a handle, which passes each call on
 * with its own memory or storage kind and keeps a private tally beside the shared one.
 * Reservations move one atomic counter, while files, write, read and run counts sit behind a
 * mutex. Files are looked up by cleaned absolute path beneath an owned root, so the roots have to
 * be set before a file can be registered. An inventory sample then checks the records against the
 * disk and takes the measured total over.
 */
#include "internal/segment/build/resource_ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"

namespace quorvantis::segment {

// The messages below wrap one of these two with %w, so callers can tell them apart with base::Is,
// as the inventory sample does. Arithmetic overflow counts as an exhausted budget, not as an
// accounting fault, except for the limits given at construction.
const base::Error ErrResourceBudget = base::NewError("segment: builder resource budget exhausted");
const base::Error ErrResourceAccounting = base::NewError("segment: builder resource accounting fault");

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Whether the cleaned absolute path equals root or lies beneath it.
bool pathBeneath(std::string_view path, std::string_view root) {
  // The root itself counts as beneath, which lets an owned root be a single file and lets the
  // sample pass its roots through the same check.
  if (path == root) return true;
  if (!root.empty() && root.back() == '/') return path.starts_with(root);  // the filesystem root
  // The separator check keeps siblings apart: with root /tmp/a, the path /tmp/ab has 'b' at index
  // 6 and is refused, while /tmp/a/x has '/' there and passes. The size test comes first, so that
  // index is within the path.
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

bool pathBeneathAny(std::string_view path, const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    if (pathBeneath(path, r)) return true;
  }
  return false;
}

}  // namespace

std::string_view String(resourceKind k) {
  switch (k) {
    case resourceKind::kAnalysis: return "analysis";
    case resourceKind::kPartitions: return "partitions";
    case resourceKind::kMiniRun: return "mini-run";
    case resourceKind::kCompaction: return "compaction";
    case resourceKind::kPublicID: return "public-id";
    case resourceKind::kDocValue: return "doc-value";
  }
  return "unknown";
}

bool isMemoryKind(resourceKind k) { return static_cast<uint8_t>(k) <= 1; }

// Also the bounds check for the counters: addWritten and addRead use the code as an index into
// arrays of six, and a value cast from outside the enum is turned away here.
bool isStorageKind(resourceKind k) {
  const auto c = static_cast<uint8_t>(k);
  return c >= 2 && c <= 5;
}

// The test subtracts instead of adding, because a signed overflow would already be undefined
// behaviour. With b > 0, kMaxInt64 - b cannot overflow itself. A negative b is added unchecked,
// which is sound as long as a is not negative, since the sum then stays at or above b.
base::Result<int64_t> checkedAdd(int64_t a, int64_t b) {
  if (b > 0 && a > kMaxInt64 - b) return base::Err(base::Errorf("%w: %d + %d overflows", ErrResourceBudget, a, b));
  return a + b;
}

base::Result<std::string> absoluteCleanPath(std::string_view path) {
  if (base::path::IsAbs(path)) return base::path::Clean(path);
  std::string cwd(4096, '\0');
  // ERANGE means that the buffer is too short, so it doubles from 4096 to 8192 and so on; any
  // other error ends the attempt.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::Err(base::NewSysError("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminator getcwd wrote, as the zero bytes after it would otherwise
  // become part of the path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return base::path::Join(cwd, path);
}

// ---- ledger ----------------------------------------------------------------

base::Result<std::unique_ptr<resourceLedger>> resourceLedger::newResourceLedger(int64_t memoryLimit,
                                                                               int64_t documentLimit) {
  if (memoryLimit <= 0) return base::Err(base::Errorf("%w: memory limit %d", ErrResourceAccounting, memoryLimit));
  if (documentLimit < 0) {
    return base::Err(base::Errorf("%w: maximum document working bytes %d", ErrResourceAccounting, documentLimit));
  }
  // Proving here that the sum fits lets reserveMemory add the two limits later without a check.
  if (memoryLimit > kMaxInt64 - documentLimit) {
    return base::Err(base::Errorf("%w: memory limit %d plus document allowance %d overflows", ErrResourceAccounting,
                                  memoryLimit, documentLimit));
  }
  return std::unique_ptr<resourceLedger>(new resourceLedger(memoryLimit, documentLimit));
}

// The paths are resolved into a local list before the lock is taken, so one bad root leaves the
// former roots in force. Files already registered are not checked against the new roots, and later
// calls for one outside them are refused by ownedLocked.
base::Error resourceLedger::ownRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> resolved;
  resolved.reserve(roots.size());
  for (const auto& r : roots) {
    if (r.empty()) return base::Errorf("%w: empty owned root", ErrResourceAccounting);
    auto abs = absoluteCleanPath(r);
    if (!abs) return base::Errorf("%w: resolve owned root %s: %v", ErrResourceAccounting, r, abs.error());
    resolved.push_back(std::move(*abs));
  }
  std::sort(resolved.begin(), resolved.end());
  std::lock_guard lock(mu_);
  roots_ = std::move(resolved);
  return {};
}

// The caller holds mu_, which guards roots_. The result serves as the key into files_, so two
// spellings of a path, such as /t/a/../b and /t/b, meet in one entry. A relative path is resolved
// against the working directory at the time of the call.
base::Result<std::string> resourceLedger::ownedLocked(std::string_view path) const {
  if (path.empty()) return base::Err(base::Errorf("%w: empty temporary path", ErrResourceAccounting));
  auto abs = absoluteCleanPath(path);
  if (!abs) {
    return base::Err(base::Errorf("%w: resolve temporary path %s: %v", ErrResourceAccounting, path, abs.error()));
  }
  if (roots_.empty()) {
    return base::Err(base::Errorf("%w: no owned root is configured for %s", ErrResourceAccounting, *abs));
  }
  if (!pathBeneathAny(*abs, roots_)) {
    return base::Err(base::Errorf("%w: %s is outside every owned root", ErrResourceAccounting, *abs));
  }
  return abs;
}

base::Error resourceLedger::reserveMemory(resourceKind kind, int64_t bytes, bool oneDocument) {
  if (!isMemoryKind(kind)) return base::Errorf("%w: %s cannot reserve memory", ErrResourceAccounting, String(kind));
  if (bytes < 0) return base::Errorf("%w: negative reservation %d", ErrResourceAccounting, bytes);
  int64_t limit = memoryLimit_;
  // The allowance widens the limit but also caps the single reservation. With a memory limit of
  // 1000, an allowance of 200 and 950 held, 100 bytes are refused normally (1050 > 1000) but pass
  // for one document (1050 <= 1200); 201 bytes for one document are refused whatever is held.
  if (oneDocument) {
    if (bytes > documentLimit_) {
      return base::Errorf("%w: single document reservation %d exceeds %d", ErrResourceBudget, bytes, documentLimit_);
    }
    limit = memoryLimit_ + documentLimit_;
  }
  // The calling thread reserves several times a document while a helper
  // registers its runs under mu_: counted apart from it, the two never wait
  // for each other.
  int64_t held = buffered_.load(std::memory_order_relaxed);
  int64_t total = 0;
  do {
    // Belongs inside the loop: a failed exchange loads the current value into held, so the sum and
    // the limit test must be made again, or two threads could together pass the limit.
    ASSIGN_OR_RETURN(total, checkedAdd(held, bytes));
    if (total > limit) {
      return base::Errorf("%w: %s reservation of %d would reach %d over limit %d", ErrResourceBudget, String(kind),
                          bytes, total, limit);
    }
  } while (!buffered_.compare_exchange_weak(held, total, std::memory_order_relaxed));
  int64_t peak = peakBuffered_.load(std::memory_order_relaxed);
  // Raises the peak but never lowers it. A failed exchange reloads peak, and the loop ends once
  // this total is stored or another thread has recorded one at least as high.
  while (peak < total && !peakBuffered_.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
  }
  return {};
}

// Both memory kinds share one counter, so the kind is checked for being a memory kind but not
// matched against what was reserved under it.
void resourceLedger::releaseMemory(resourceKind kind, int64_t bytes) {
  if (!isMemoryKind(kind)) base::Panic(base::Sprintf("segment: %s cannot release memory", String(kind)));
  if (bytes < 0) base::Panic("segment: negative memory release");
  int64_t held = buffered_.load(std::memory_order_relaxed);
  do {
    // Tested on every attempt, as another thread may have released bytes since the last one.
    if (bytes > held) base::Panic(base::Sprintf("segment: negative buffered byte accounting: %d - %d", held, bytes));
  } while (!buffered_.compare_exchange_weak(held, held - bytes, std::memory_order_relaxed));
}

base::Error resourceLedger::createdTemporary(std::string_view path, resourceKind kind, int64_t bytes) {
  if (!isStorageKind(kind)) {
    return base::Errorf("%w: %s cannot own temporary files", ErrResourceAccounting, String(kind));
  }
  if (bytes < 0) return base::Errorf("%w: negative temporary size %d", ErrResourceAccounting, bytes);
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(std::string key, ownedLocked(path));
  if (files_.contains(key)) {
    return base::Errorf("%w: temporary %s is already registered", ErrResourceAccounting, key);
  }
  // The new total is worked out before the entry is inserted, so an overflow returns with neither
  // the map nor the total touched.
  ASSIGN_OR_RETURN(int64_t total, checkedAdd(temporary_, bytes));
  files_.emplace(std::move(key), temporaryFile{kind, bytes});
  setTemporaryLocked(total);
  return {};
}

base::Error resourceLedger::resizedTemporary(std::string_view path, int64_t bytes) {
  if (bytes < 0) return base::Errorf("%w: negative temporary size %d", ErrResourceAccounting, bytes);
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(std::string key, ownedLocked(path));
  auto it = files_.find(key);
  if (it == files_.end()) return base::Errorf("%w: temporary %s is not registered", ErrResourceAccounting, key);
  // Only the difference is applied: with a total of 500, a file going from 200 to 150 adds -50 and
  // gives 450. Both sizes are non-negative, so the subtraction cannot overflow.
  ASSIGN_OR_RETURN(int64_t total, checkedAdd(temporary_, bytes - it->second.bytes));
  // Possible after an inventory sample, which replaces the total but leaves the registered sizes
  // alone: a measured total of 100 and a file registered with 300 but resized to 50 would give
  // -150.
  if (total < 0) return base::Errorf("%w: temporary total would become %d", ErrResourceAccounting, total);
  it->second.bytes = bytes;
  setTemporaryLocked(total);
  return {};
}

// Moves the record to the new key with its kind and size, so the total stays as it is. The target
// must be free, which also refuses renaming a path to itself.
base::Error resourceLedger::renamedTemporary(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(std::string oldKey, ownedLocked(from));
  ASSIGN_OR_RETURN(std::string newKey, ownedLocked(to));
  auto it = files_.find(oldKey);
  if (it == files_.end()) return base::Errorf("%w: temporary %s is not registered", ErrResourceAccounting, oldKey);
  if (files_.contains(newKey)) {
    return base::Errorf("%w: temporary %s is already registered", ErrResourceAccounting, newKey);
  }
  // Copied out first, because the erase invalidates the iterator.
  temporaryFile f = it->second;
  files_.erase(it);
  files_.emplace(std::move(newKey), f);
  return {};
}

base::Error resourceLedger::removedTemporary(std::string_view path) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(std::string key, ownedLocked(path));
  auto it = files_.find(key);
  if (it == files_.end()) return base::Errorf("%w: temporary %s is not registered", ErrResourceAccounting, key);
  // Registered sizes can exceed a total that a sample has measured, so the subtraction is checked
  // to keep the total from going negative.
  if (it->second.bytes > temporary_) {
    return base::Errorf("%w: temporary total %d is below %d", ErrResourceAccounting, temporary_, it->second.bytes);
  }
  temporary_ -= it->second.bytes;
  files_.erase(it);
  return {};
}

// Needs mu_ held. Removal lowers the total without coming through here, since a falling total
// cannot set a peak.
void resourceLedger::setTemporaryLocked(int64_t total) {
  temporary_ = total;
  peakTemporary_ = std::max(peakTemporary_, total);
}

int64_t resourceLedger::cumulativeWrittenLocked() const {
  // The four counters each passed checkedAdd together with their sum, so the
  // sum cannot overflow.
  return written_[2] + written_[3] + written_[4] + written_[5];
}

// Written bytes accumulate over the whole build: removing or shrinking a file takes nothing back,
// unlike the temporary total.
base::Error resourceLedger::addWritten(resourceKind kind, int64_t bytes) {
  if (!isStorageKind(kind)) {
    return base::Errorf("%w: %s cannot write temporary bytes", ErrResourceAccounting, String(kind));
  }
  if (bytes < 0) return base::Errorf("%w: negative write %d", ErrResourceAccounting, bytes);
  std::lock_guard lock(mu_);
  const auto i = static_cast<size_t>(kind);
  ASSIGN_OR_RETURN(int64_t next, checkedAdd(written_[i], bytes));
  // Checks the sum over the storage kinds before the counter is stored; this is what lets
  // cumulativeWrittenLocked add them without a check.
  RETURN_IF_ERROR(checkedAdd(cumulativeWrittenLocked(), bytes));
  written_[i] = next;
  return {};
}

base::Error resourceLedger::addRead(resourceKind kind, int64_t bytes) {
  if (!isStorageKind(kind)) {
    return base::Errorf("%w: %s cannot read temporary bytes", ErrResourceAccounting, String(kind));
  }
  if (bytes < 0) return base::Errorf("%w: negative read %d", ErrResourceAccounting, bytes);
  std::lock_guard lock(mu_);
  const auto i = static_cast<size_t>(kind);
  ASSIGN_OR_RETURN(read_[i], checkedAdd(read_[i], bytes));
  return {};
}

base::Error resourceLedger::addRun(resourceKind kind) {
  if (!isStorageKind(kind)) return base::Errorf("%w: %s cannot own runs", ErrResourceAccounting, String(kind));
  std::lock_guard lock(mu_);
  // Compaction output is counted apart; the other three storage kinds share one run count.
  if (kind == resourceKind::kCompaction) {
    ++compactionRuns_;
  } else {
    ++runs_;
  }
  return {};
}

void resourceLedger::addRecords(uint64_t count) {
  std::lock_guard lock(mu_);
  records_ += count;
}

// Adds to total and seen as it goes, so after an error both hold partial results and the caller
// has to discard them.
base::Error resourceLedger::walkLocked(const std::string& dir, int64_t* total,
                                       std::vector<std::string>* seen) const {
  ASSIGN_OR_RETURN(auto names, base::ListDir(dir));
  for (const auto& name : names) {
    std::string p = base::path::Join(dir, name);
    // Examines the entry itself instead of following links, so a symlink is found and refused, and
    // the walk cannot leave the root or run in a circle through one.
    ASSIGN_OR_RETURN(struct stat st, base::LstatPath(p));
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(walkLocked(p, total, seen));
    } else if (S_ISLNK(st.st_mode)) {
      return base::Errorf("%w: symlink %s beneath owned root", ErrResourceAccounting, p);
    } else if (!S_ISREG(st.st_mode)) {
      return base::Errorf("%w: irregular file %s beneath owned root", ErrResourceAccounting, p);
    } else {
      ASSIGN_OR_RETURN(*total, checkedAdd(*total, st.st_size));
      seen->push_back(std::move(p));
    }
  }
  return {};
}

// Pass roots that do not overlap, since each is walked on its own and a file beneath two of them
// would be added twice. Operations that need mu_ wait until the walk is done; memory reservations
// do not.
base::Error resourceLedger::sampleTemporaryInventory(const std::vector<std::string>& roots) {
  // Taken before mu_, the order to keep everywhere. The mutex is not recursive, so a thread must
  // let go of its holdInventory lock before it samples.
  std::lock_guard inventory(inventoryMu_);
  std::lock_guard lock(mu_);
  if (roots.empty()) return base::Errorf("%w: inventory sample requires at least one root", ErrResourceAccounting);
  int64_t total = 0;
  std::vector<std::string> seen;
  std::vector<std::string> sampled;
  for (const auto& r : roots) {
    ASSIGN_OR_RETURN(std::string root, ownedLocked(r));
    // Recorded before the root is examined, so a missing root still counts as sampled and files
    // registered beneath it are reported as missing below.
    sampled.push_back(root);
    base::Error err;
    auto st = base::LstatPath(root);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist)) continue;  // a missing root holds nothing
      err = st.error();
    } else if (S_ISDIR(st->st_mode)) {
      err = walkLocked(root, &total, &seen);
    } else if (S_ISLNK(st->st_mode)) {
      err = base::Errorf("%w: symlink %s beneath owned root", ErrResourceAccounting, root);
    } else if (!S_ISREG(st->st_mode)) {
      err = base::Errorf("%w: irregular file %s beneath owned root", ErrResourceAccounting, root);
    } else if (auto t = checkedAdd(total, st->st_size); !t) {
      err = t.error();
    } else {
      total = *t;
      seen.push_back(root);
    }
    if (err) {
      // The ledger's own errors pass through as they are; file system errors are wrapped as
      // accounting faults, so callers meet only the two kinds.
      if (base::Is(err, ErrResourceAccounting) || base::Is(err, ErrResourceBudget)) return err;
      return base::Errorf("%w: walk %s: %v", ErrResourceAccounting, root, err);
    }
  }
  // The set holds views into the strings of seen, which must not change while the set is in use.
  std::unordered_set<std::string_view> seenSet(seen.begin(), seen.end());
  for (const auto& [path, file] : files_) {
    // A registered file outside the sampled roots is skipped, as the walk says nothing about it.
    if (pathBeneathAny(path, sampled) && !seenSet.contains(path)) {
      return base::Errorf("%w: registered temporary %s is missing from the filesystem", ErrResourceAccounting, path);
    }
  }
  setTemporaryLocked(total);
  return {};
}

// The numbers guarded by mu_ agree with each other, but the two memory numbers are read apart from
// it. A reservation raises the buffered count before the peak, so a snapshot taken in between can
// show more buffered than the peak.
ResourceStats resourceLedger::snapshot() const {
  std::lock_guard lock(mu_);
  ResourceStats s;
  const int64_t cumulative = cumulativeWrittenLocked();
  s.BufferedBytes = buffered_.load(std::memory_order_relaxed);
  s.PeakBufferedBytes = peakBuffered_.load(std::memory_order_relaxed);
  s.TemporaryBytes = temporary_;
  s.PeakTemporaryBytes = peakTemporary_;
  s.FirstGenerationRunBytes = written_[static_cast<size_t>(resourceKind::kMiniRun)];
  s.CompactionReadBytes = read_[static_cast<size_t>(resourceKind::kCompaction)];
  s.CompactionWriteBytes = written_[static_cast<size_t>(resourceKind::kCompaction)];
  s.PublicIDTemporaryBytes = written_[static_cast<size_t>(resourceKind::kPublicID)];
  s.DocValueTemporaryBytes = written_[static_cast<size_t>(resourceKind::kDocValue)];
  s.CumulativeBuilderWriteBytes = cumulative;
  s.SpillBytes = cumulative;
  s.RunCount = runs_;
  s.CompactionRunCount = compactionRuns_;
  s.Records = records_;
  return s;
}

// The kinds are not checked here; a wrong one is refused when the handle first uses it. The handle
// keeps a plain pointer, so the ledger must outlive it.
resourceHandle resourceLedger::handle(resourceKind memoryKind, resourceKind storageKind) {
  return resourceHandle(this, memoryKind, storageKind);
}

// ---- handle ----------------------------------------------------------------

base::Error resourceHandle::addBuffered(int64_t bytes) {
  // Reserves without the one-document allowance, and counts the bytes here only after the ledger
  // has accepted them.
  RETURN_IF_ERROR(ledger_->reserveMemory(memoryKind_, bytes, false));
  buffered_ += bytes;
  return {};
}

void resourceHandle::removeBuffered(int64_t bytes) {
  // Tests this handle's own share, which the ledger cannot do: if the handle holds 100 of 500
  // bytes, releasing 200 would pass there and eat into what other consumers reserved.
  if (buffered_ < bytes) base::Panic("segment: negative buffered byte accounting");
  buffered_ -= bytes;
  ledger_->releaseMemory(memoryKind_, bytes);
}

base::Error resourceHandle::createdTemporary(std::string_view path, int64_t bytes) {
  RETURN_IF_ERROR(ledger_->createdTemporary(path, storageKind_, bytes));
  paths_.emplace_back(path);
  return {};
}

base::Error resourceHandle::resizedTemporary(std::string_view path, int64_t bytes) {
  return ledger_->resizedTemporary(path, bytes);
}

base::Error resourceHandle::removedTemporary(std::string_view path) {
  // A refusal returns before forget, so the path stays remembered and releaseTemporaries will try
  // it again.
  RETURN_IF_ERROR(ledger_->removedTemporary(path));
  forget(path);
  return {};
}

void resourceHandle::forget(std::string_view path) {
  auto canonical = [](std::string_view p) {
    auto abs = absoluteCleanPath(p);
    // When the working directory cannot be read, the path is only cleaned. Both sides go through
    // the same function, so equal spellings still match.
    return abs ? std::move(*abs) : base::path::Clean(p);
  };
  const std::string target = canonical(path);
  for (auto it = paths_.begin(); it != paths_.end(); ++it) {
    if (canonical(*it) == target) {
      paths_.erase(it);
      return;
    }
  }
}

base::Error resourceHandle::releaseTemporaries() {
  std::vector<std::string> paths = std::move(paths_);
  paths_.clear();
  base::Error first;
  for (const auto& p : paths) {
    // Carries on after an error, so one path that is refused does not keep the later ones
    // registered.
    base::Error err = ledger_->removedTemporary(p);
    if (err && !first) first = err;
  }
  return first;
}

base::Error resourceHandle::addWritten(int64_t bytes) { return ledger_->addWritten(storageKind_, bytes); }
base::Error resourceHandle::addRead(int64_t bytes) { return ledger_->addRead(storageKind_, bytes); }
base::Error resourceHandle::addRun() { return ledger_->addRun(storageKind_); }

// Counts twice on purpose of scope: recordCount gives this consumer's records, while the ledger's
// number sums those of its handles.
void resourceHandle::addRecord() {
  ++records_;
  ledger_->addRecords(1);
}

ResourceStats resourceHandle::snapshot() const { return ledger_->snapshot(); }

}  // namespace quorvantis::segment
