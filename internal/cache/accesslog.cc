// The access log "access.full.log": one checked 48-byte record per pin of a
// full entry, so that recency survives a restart. Big-endian:
//
//   0   32  metadata digest of the entry
//   32  8   access sequence, never 0
//   40  8   the first 8 bytes of the SHA-256 of bytes 0..39
//
// An aid, never a source of truth: any doubt disables it for the rest of the
// manager's life and the cache goes on with in-memory recency only. Only
// safety errors are passed on.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/hash.h"
#include "internal/cache/dirlist.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"
#include "internal/codec/bigendian.h"

namespace quorvantis::cache {

namespace {

constexpr std::string_view kAccessLogName = "access.full.log";
constexpr std::string_view kAccessPartialPrefix = ".access.full.log.partial.";
constexpr size_t kAccessRecordBytes = 48;
// At 48 bytes a record this caps the file at 12,582,912 bytes.
constexpr int64_t kMaxAccessRecords = 262144;

// Picks out the errors that must reach the caller; other log failures only switch the log off.
bool isAccessSafetyError(const base::Error& err) {
  return base::Is(err, ErrInvalidManagerOptions) || base::Is(err, ErrSecureFilesystemUnsupported);
}

bool isLeftoverCompaction(std::string_view name) {
  // 57 is the 25-byte prefix plus 32 hex digits. The exact match keeps the clean-up from deleting
  // files that merely have a similar name.
  if (name.size() != 57 || name.substr(0, kAccessPartialPrefix.size()) != kAccessPartialPrefix) return false;
  return std::all_of(name.begin() + kAccessPartialPrefix.size(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The record limit for a number of entries (or the entry budget at start-up).
int64_t recordLimit(int64_t batch, int64_t entries) {
  // Tested before the sum, so that doubling a huge entry count cannot overflow. Otherwise a batch
  // of 100 with 1,000 entries gives 2,100, and a batch of 10 with 5 entries gives 20, raised to
  // 64. Since a compaction leaves at most one record per entry, the doubled count leaves room for
  // many appends before the next one.
  if (entries > (kMaxAccessRecords - batch) / 2) return kMaxAccessRecords;
  return std::clamp<int64_t>(batch + 2 * entries, 64, kMaxAccessRecords);
}

}  // namespace

std::string encodeAccessRecord(uint64_t sequence, const Digest& digest) {
  std::string out(reinterpret_cast<const char*>(digest.data()), digest.size());
  codec::AppendUint64BE(&out, sequence);
  // At this point out holds digest and sequence, exactly the 40 bytes the checksum covers.
  base::Sha256Sum sum = base::Sha256Digest(out);
  out.append(reinterpret_cast<const char*>(sum.data()), 8);
  return out;
}

bool decodeAccessRecord(std::string_view record, Digest* digest, uint64_t* sequence) {
  if (record.size() != kAccessRecordBytes) return false;
  base::Sha256Sum sum = base::Sha256Digest(record.substr(0, 40));
  if (std::memcmp(sum.data(), record.data() + 40, 8) != 0) return false;
  std::memcpy(digest->data(), record.data(), 32);
  *sequence = codec::LoadUint64BE(record.data() + 32);
  // Both outputs are already written when a zero sequence is refused, so callers may use them only
  // after a true result.
  return *sequence != 0;
}

int64_t Manager::accessRecordLimitLocked() const {
  return recordLimit(options.RecoveryBatchEntries, static_cast<int64_t>(entries.size()));
}

// Uses the configured entry maximum instead of the current number of entries; without a maximum
// only the hard cap applies.
int64_t Manager::startupAccessRecordLimit() const {
  if (options.Full.MaxEntries <= 0) return kMaxAccessRecords;
  return recordLimit(options.RecoveryBatchEntries, options.Full.MaxEntries);
}

// Deletes partial files that an interrupted compaction left behind. A failure while listing or
// deleting turns the log off, and the caller sees it only if it is a safety error.
base::Error Manager::recoverAccessLogPartials() {
  RETURN_IF_ERROR(configuredRootMatches());
  base::Error failure = [&]() -> base::Error {
    ASSIGN_OR_RETURN(base::File dir, duplicateDirectory(rootDir));
    ASSIGN_OR_RETURN(directoryReader reader, directoryReader::Start(dir));
    bool removed = false;
    for (;;) {
      ASSIGN_OR_RETURN(std::vector<dirEntry> names, reader.Next(static_cast<size_t>(options.RecoveryBatchEntries)));
      if (names.empty()) break;
      for (const dirEntry& e : names) {
        if (!isLeftoverCompaction(e.name)) continue;
        RETURN_IF_ERROR(removeAllNoFollow(rootDir, e.name));
        removed = true;
      }
    }
    // Makes the deletions durable; a directory with no leftovers costs no sync.
    if (removed) RETURN_IF_ERROR(dir.Sync());
    return dir.Close();
  }();
  if (failure) return abandonAccessLog(failure);
  return {};
}

base::Error Manager::loadAccessLog() {
  base::UniqueLock l(mu);
  if (accessDisabled) return {};
  auto f = openReadNoFollow(rootDir, kAccessLogName, false);
  if (!f) {
    // A missing log is normal and leaves the log enabled; the first append creates it.
    if (base::Is(f.error(), base::ErrNotExist)) return {};
    // degradeAccessLog takes mu itself through abandonAccessLog, so the lock must be released
    // first.
    l.unlock();
    return degradeAccessLog(f.error());
  }
  const int64_t limit = startupAccessRecordLimit();
  base::Error failure = [&]() -> base::Error {
    mu.AssertHeld();  // the caller's l
    auto st = f->Stat();
    if (!st || !S_ISREG(st->st_mode)) return base::Join(base::internal::ToError(st), ErrAccessLogUnavailable);
    if (st->st_size > limit * static_cast<int64_t>(kAccessRecordBytes)) return ErrAccessLogUnavailable;
    char record[kAccessRecordBytes];
    while (accessRecords < limit) {
      size_t got = 0;
      // A read may return fewer bytes than asked for, so it repeats until the record is full or
      // the file ends. Ending with 0 bytes is a clean end; 1 to 47 bytes mean a torn record.
      while (got < sizeof record) {
        ASSIGN_OR_RETURN(size_t n, f->Read(std::span<char>(record + got, sizeof record - got)));
        if (n == 0) break;
        got += n;
      }
      if (got == 0) return {};
      if (got < sizeof record) return ErrAccessLogUnavailable;  // torn
      Digest digest;
      uint64_t sequence = 0;
      if (!decodeAccessRecord(std::string_view(record, sizeof record), &digest, &sequence)) {
        return ErrAccessLogUnavailable;
      }
      // An entry has one record per pin, so a digest may repeat. A new map slot starts at 0 and
      // the highest sequence wins: 5 and then 9 keep 9.
      uint64_t& kept = accessRecovered[digest];
      kept = std::max(kept, sequence);
      accessRecords++;
    }
    // Reached only after limit records were read. One more byte tells a file that is exactly full
    // from one that grew after the size check.
    char extra;
    ASSIGN_OR_RETURN(size_t n, f->Read(std::span<char>(&extra, 1)));
    if (n > 0) return ErrAccessLogUnavailable;
    accessNeedsCompact = true;  // exactly full
    return {};
  }();
  l.unlock();
  (void)f->Close();
  if (failure) return degradeAccessLog(failure);
  return {};
}

// Renumbers the entries 1 to n in access order. Entries without a recovered sequence sort last and
// so get the highest numbers: with A=7, B=0 and C=3 the result is C=1, A=2, B=3. Every digest in
// order must have an entry, because at throws otherwise.
void Manager::finalizeRecoveredAccess() {
  base::UniqueLock l(mu);
  size_t known = 0;
  std::sort(order.begin(), order.end(), [&](const Digest& a, const Digest& b) {
    mu.AssertHeld();  // l
    const uint64_t sa = entries.at(a)->lastAccess, sb = entries.at(b)->lastAccess;
    if ((sa != 0) != (sb != 0)) return sa != 0;
    if (sa != sb) return sa < sb;
    // The digest breaks ties, so the order does not depend on how the vector was arranged before.
    return a < b;
  });
  bool changed = false;
  for (size_t i = 0; i < order.size(); i++) {
    fullEntry& e = *entries.at(order[i]);
    if (e.lastAccess != 0) known++;
    if (e.lastAccess != i + 1) changed = true;
    e.lastAccess = i + 1;
    orderIndex[order[i]] = i;
  }
  // The file is rewritten if it no longer matches memory: a number changed, an entry had no
  // record, or there are surplus records, such as 5 records for 3 known entries.
  if (changed || known != order.size() || accessRecords != static_cast<int64_t>(known)) accessNeedsCompact = true;
  accessClock = order.size();
  scrubCursor = 0;
}

base::Error Manager::finishAccessRecovery() {
  base::UniqueLock l(mu);
  accessRecovered.clear();
  if (!accessNeedsCompact || accessDisabled) return {};
  base::Error err = compactAccessLogLocked();
  if (!err) return {};
  if (isAccessSafetyError(err)) return err;
  base::Error disableErr = disableAccessLogLocked();
  // The compaction error itself is dropped here; the cache runs on without the log.
  return disableErr && isAccessSafetyError(disableErr) ? disableErr : base::Error();
}

base::Error Manager::appendAccessLocked(uint64_t sequence, const Digest& digest) {
  if (accessDisabled) return {};
  // A pending rewrite comes first, so that no record is appended behind a torn or stale tail.
  if (accessNeedsCompact) RETURN_IF_ERROR(compactAccessLogLocked());
  RETURN_IF_ERROR(configuredRootMatches());
  // Opened afresh for each append: compaction replaces the file by rename, and a descriptor kept
  // from before would still write to the old one.
  ASSIGN_OR_RETURN(base::File f, openAppendNoFollow(rootDir, kAccessLogName, 0600));
  const std::string record = encodeAccessRecord(sequence, digest);
  base::Error writeErr;
  ssize_t n = ::write(f.fd(), record.data(), record.size());
  if (n < 0) {
    writeErr = base::NewSysError("write", f.path(), errno);
  } else if (static_cast<size_t>(n) < record.size()) {
    writeErr = base::ErrShortWrite;
  }
  base::Error syncErr = writeErr ? base::Error() : f.Sync();
  base::Error closeErr = f.Close();
  if (writeErr || syncErr || closeErr) {
    // Part of the record may be on disk, and loading rejects a torn tail, so the next append must
    // rewrite the file first.
    accessNeedsCompact = true;
    return base::Join(writeErr, syncErr, closeErr);
  }
  accessRecords++;
  if (accessRecords >= accessRecordLimitLocked()) return compactAccessLogLocked();
  return {};
}

// Writes one record per live entry to a partial file, syncs it and renames it over the log. Until
// the rename the old log stays untouched, so a crash leaves either the old or the new file under
// the real name.
base::Error Manager::compactAccessLogLocked() {
  RETURN_IF_ERROR(configuredRootMatches());
  ASSIGN_OR_RETURN(std::string suffix, randomHex(16));
  const std::string name = std::string(kAccessPartialPrefix) + suffix;
  ASSIGN_OR_RETURN(base::File f, createWriteNoFollow(rootDir, name, 0600));
  int64_t written = 0;
  base::Error err = [&]() -> base::Error {
    mu.AssertHeld();  // the caller's
    // A batch of 100 gives a 4,800-byte buffer; the bounds are one record and 64 KiB.
    const size_t bufferBytes =
        std::clamp<size_t>(static_cast<size_t>(options.RecoveryBatchEntries) * kAccessRecordBytes, kAccessRecordBytes,
                           65536);
    std::string buffer;
    buffer.reserve(bufferBytes);
    int64_t live = 0;
    for (const auto& [d, e] : entries) {
      if (e->lastAccess != 0 && !e->evicting) live++;
    }
    // With more live entries than the cap, nothing is written and the new log is empty, rather
    // than holding an arbitrary part of them.
    if (live <= kMaxAccessRecords) {
      for (const auto& [d, e] : entries) {
        if (e->lastAccess == 0 || e->evicting) continue;
        if (buffer.size() + kAccessRecordBytes > bufferBytes) {
          RETURN_IF_ERROR(f.WriteAll(buffer));
          buffer.clear();
        }
        buffer += encodeAccessRecord(e->lastAccess, d);
        written++;
      }
    }
    RETURN_IF_ERROR(f.WriteAll(buffer));
    RETURN_IF_ERROR(f.Sync());
    return f.Close();
  }();
  if (!err) err = renameNoFollow(rootDir, name, kAccessLogName);
  if (err) {
    (void)f.Close();
    (void)removeAllNoFollow(rootDir, name);
    return err;
  }
  // The new log is in place from here on.
  if (::fsync(rootDir.fd()) != 0) return base::NewSysError("fsync", root, errno);
  RETURN_IF_ERROR(configuredRootMatches());
  // Updated only once the rename is durable and the root is confirmed; an earlier error leaves
  // both values as they were.
  accessRecords = written;
  accessNeedsCompact = false;
  return {};
}

// Switches the log off and then tries to delete its file, so that a later start does not read it.
// The caller must not hold mu. A safety error returns before any file is touched, and failures of
// the deletion or its sync are ignored.
base::Error Manager::degradeAccessLog(const base::Error& err) {
  RETURN_IF_ERROR(abandonAccessLog(err));
  RETURN_IF_ERROR(configuredRootMatches());
  (void)removeAllNoFollow(rootDir, kAccessLogName);
  (void)::fsync(rootDir.fd());
  return {};
}

base::Error Manager::abandonAccessLog(const base::Error& err) {
  if (isAccessSafetyError(err)) return err;
  base::UniqueLock l(mu);
  accessNeedsCompact = true;
  accessDisabled = true;
  accessRecovered.clear();
  accessClock = 0;
  accessRecords = 0;
  return {};
}

// The variant for callers that already hold mu. It leaves accessClock alone, and it tries the
// directory sync even if the removal failed, so that both errors are reported.
base::Error Manager::disableAccessLogLocked() {
  accessNeedsCompact = true;
  accessDisabled = true;
  RETURN_IF_ERROR(configuredRootMatches());
  base::Error removeErr = removeAllNoFollow(rootDir, kAccessLogName);
  base::Error syncErr;
  if (::fsync(rootDir.fd()) != 0) syncErr = base::NewSysError("fsync", root, errno);
  return base::Join(removeErr, syncErr);
}

}  // namespace quorvantis::cache
