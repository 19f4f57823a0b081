// Full-tier recovery at open, quarantine and scrub. Leftovers of unfinished
// work are removed; every final entry is proven again from its receipt and
// its data files and re-admitted with its recorded recency; whatever fails is
// moved aside into quarantine, counted, and never used again.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "internal/cache/dirlist.h"
#include "internal/cache/errors.h"
#include "internal/cache/full_verify.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"
#include "internal/cache/receipt.h"

namespace quorvantis::cache {

namespace {

// True for an empty string, so callers must check the length themselves. Uppercase digits are
// refused.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "^[0-9a-f]{64}$"
bool isFinalName(std::string_view n) { return n.size() == 64 && isHex(n); }

// "^[0-9a-f]{64}\.partial\.[0-9a-f]{32}$"
bool isPartialName(std::string_view n) {
  // The length is tested first, which keeps the substr offsets in range; the random part starts at
  // 64 + 9 = 73.
  return n.size() == 64 + 9 + 32 && isHex(n.substr(0, 64)) && n.substr(64, 9) == ".partial." && isHex(n.substr(73));
}

// "^\.[0-9a-f]{64}\.partial\.[0-9a-f]{32}\.partial-[0-9]+$"
bool isRestoreTempName(std::string_view n) {
  // The shortest match has 116 characters: a dot, a 105-character partial name, ".partial-" and
  // one digit. What follows the partial name starts at 1 + 105 = 106.
  if (n.size() < 1 + 105 + 9 + 1 || n[0] != '.' || !isPartialName(n.substr(1, 105))) return false;
  std::string_view rest = n.substr(106);
  if (rest.substr(0, 9) != ".partial-") return false;
  rest = rest.substr(9);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "^evict\.[0-9a-f]{64}\.[0-9a-f]{32}$"
bool isEvictionName(std::string_view n) {
  // The digest occupies offsets 6 to 69, which puts the second dot at 70 and the suffix at 71.
  return n.size() == 6 + 64 + 1 + 32 && n.substr(0, 6) == "evict." && isHex(n.substr(6, 64)) && n[70] == '.' &&
         isHex(n.substr(71));
}

// "^[0-9a-f]{64}\.quarantine\.[0-9a-f]{32}$"
bool isQuarantineName(std::string_view n) {
  return n.size() == 64 + 12 + 32 && isHex(n.substr(0, 64)) && n.substr(64, 12) == ".quarantine." &&
         isHex(n.substr(76));
}

// Expects lowercase hex, which recoverFinal's caller has established with isFinalName. Each pair
// of digits makes one byte: "a3" gives 10 << 4 | 3 = 163. Input that is too short leaves the
// remaining bytes zero.
Digest digestFromHex(std::string_view hex) {
  Digest d{};
  for (size_t i = 0; i < d.size() && 2 * i + 1 < hex.size(); i++) {
    auto nib = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    d[i] = static_cast<uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  return d;
}

// Separates an interrupted check from a failed one, so that ScrubFull does not quarantine an entry
// merely because its caller gave up.
bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

}  // namespace

base::Error Manager::recoverFull() {
  // Evictions and old quarantine totals are dealt with before the full tier is walked, since
  // recoverFinal may add new quarantined entries to the same map.
  RETURN_IF_ERROR(recoverEvictions());
  RETURN_IF_ERROR(recoverQuarantineStats());
  RETURN_IF_ERROR(validateOwnedDirectories({&fullRoot}));
  ASSIGN_OR_RETURN(base::File dir, openStableOwnedDirectory(fullRoot));
  base::Error err = listBatches(dir, options.RecoveryBatchEntries, [&](const dirEntry& e) -> base::Error {
    const std::string path = base::path::Join(fullRoot, e.name);
    if (isPartialName(e.name) || isRestoreTempName(e.name)) return removeOwnedPartial(path);
    if (isFinalName(e.name)) return recoverFinal(e.name, path);
    return {};  // not ours
  });
  // Closed before either error is returned, so a failed walk does not leak the directory.
  base::Error closeErr = dir.Close();
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(closeErr);
  // One sync at the end covers the partials removed during the walk; removeOwnedPartial does not
  // sync by itself.
  return syncOwnedDirectory(fullRoot);
}

// Proves one entry in steps: directory, receipt, digest against name, then data. A failed step
// quarantines the entry and returns the result of that move, so a damaged entry does not stop
// recovery unless it cannot be moved aside. Must be called without mu, which quarantineFinal
// takes.
base::Error Manager::recoverFinal(const std::string& name, const std::string& path) {
  ASSIGN_OR_RETURN(std::string rel, relativePath(path));
  const Digest named = digestFromHex(name);
  {
    // If the entry has vanished, the rename in quarantineFinal finds nothing and recovery goes on.
    auto dir = openReadNoFollow(rootDir, rel, true);
    if (!dir) return quarantineFinal(path, named);  // a file, a link, or gone
    RETURN_IF_ERROR(dir->Close());
  }
  auto receipt = readReceipt(rootDir, rel);
  if (!receipt) return quarantineFinal(path, named);
  auto digest = metadataDigest(&receipt->commit);
  // A receipt can be intact and still belong to another segment, so its commit must hash to the
  // name of the directory that holds it. Until then only the digest taken from the name is used.
  if (!digest || digestHex(*digest) != name) return quarantineFinal(path, named);
  // Start-up proves every byte, under a context that is never cancelled.
  auto verified = verifyFullEntryWithCommit(base::Background(), path, receipt->commit, &receipt->commit,
                                            receipt->bytes, nullptr);
  if (!verified) return quarantineFinal(path, *digest);
  auto size = fullEntrySize(receipt->commit);
  if (!size) return quarantineFinal(path, *digest);
  // Taken only after the data has been read and verified, so mu is not held during that long work.
  base::UniqueLock l(mu);
  uint64_t sequence = 0;
  if (auto it = accessRecovered.find(*digest); it != accessRecovered.end()) sequence = it->second;
  // Zero means no recency was recovered for this entry; the flag notes that the access record no
  // longer covers all residents.
  if (sequence == 0) accessNeedsCompact = true;
  addEntryLocked(*digest, path, receipt->commit.segment().segment_id(), *size, sequence);
  return {};
}

base::Error Manager::recoverEvictions() {
  RETURN_IF_ERROR(validateOwnedDirectories({&recoveryRoot}));
  ASSIGN_OR_RETURN(base::File dir, openStableOwnedDirectory(recoveryRoot));
  base::Error err = listBatches(dir, options.RecoveryBatchEntries, [&](const dirEntry& e) -> base::Error {
    if (!isEvictionName(e.name)) return {};
    return removeAllNoFollow(dir, e.name);
  });
  // The sync is skipped after a failed walk, while the directory is closed either way.
  if (!err) err = dir.Sync();
  return base::Join(err, dir.Close());
}

base::Error Manager::recoverQuarantineStats() {
  RETURN_IF_ERROR(validateOwnedDirectories({&quarantineRoot}));
  ASSIGN_OR_RETURN(base::File dir, openStableOwnedDirectory(quarantineRoot));
  base::Error err = listBatches(dir, options.RecoveryBatchEntries, [&](const dirEntry& e) -> base::Error {
    if (!isQuarantineName(e.name)) return {};
    const std::string path = base::path::Join(quarantineRoot, e.name);
    // What cannot be measured stays counted with 0 bytes.
    auto bytes = treeBytesAtNoFollow(dir, e.name, options.RecoveryBatchEntries);
    // Measuring happens before the lock, which then covers just the map update. The key has the
    // form quarantineFinalLocked uses, so an entry is counted once.
    base::UniqueLock l(mu);
    quarantine[path] = bytes ? *bytes : 0;
    return {};
  });
  return base::Join(err, dir.Close());
}

base::Error Manager::removeOwnedPartial(const std::string& path) {
  RETURN_IF_ERROR(validateOwnedDirectories({&fullRoot}));
  const std::string name = base::path::Base(path);
  // The path must be a direct child of fullRoot with a recognized name. recoverFull has already
  // filtered names, but this is repeated here because the deletion cannot be undone.
  if (base::path::Dir(path) != fullRoot || !pathWithin(root, path) ||
      !(isPartialName(name) || isRestoreTempName(name))) {
    return base::Errorf("%w: refusing to remove unrecognized partial", ErrInvalidManagerOptions);
  }
  ASSIGN_OR_RETURN(base::File dir, openStableOwnedDirectory(fullRoot));
  base::Error err = removeAllNoFollow(dir, name);
  return base::Join(err, dir.Close());
}

// For callers that do not hold mu; ScrubFull already holds it and calls the Locked form.
base::Error Manager::quarantineFinal(const std::string& path, const Digest& digest) {
  base::UniqueLock l(mu);
  return quarantineFinalLocked(path, digest);
}

// Needs mu held. The entry is renamed into quarantineRoot first and dropped from the index
// afterwards, so a refused path or a failed rename leaves the index unchanged.
base::Error Manager::quarantineFinalLocked(const std::string& path, const Digest& digest) {
  RETURN_IF_ERROR(validateOwnedDirectories({&fullRoot, &quarantineRoot}));
  if (base::path::Dir(path) != fullRoot || !pathWithin(root, path)) {
    return base::Errorf("%w: refusing to quarantine path outside full cache", ErrInvalidManagerOptions);
  }
  ASSIGN_OR_RETURN(base::File full, openStableOwnedDirectory(fullRoot));
  ASSIGN_OR_RETURN(base::File quarantined, openStableOwnedDirectory(quarantineRoot));
  ASSIGN_OR_RETURN(std::string suffix, randomHex(16));
  // The random suffix lets the same digest be quarantined repeatedly without a clash. The form
  // must agree with isQuarantineName, or the next open would not count the entry.
  const std::string name = digestHex(digest) + ".quarantine." + suffix;
  RETURN_IF_ERROR(configuredRootMatches());
  // The entry moves as it is: a link stays a link, its target untouched.
  if (base::Error err = renameBetweenNoFollow(full, base::path::Base(path), quarantined, name)) {
    // Nothing is left to move, so the index entry is dropped and no quarantine is counted.
    if (base::Is(err, base::ErrNotExist)) {
      removeEntryLocked(digest);
      return {};
    }
    return err;
  }
  // The rename changed two directories, and each needs its own sync to make its side durable.
  RETURN_IF_ERROR(full.Sync());
  RETURN_IF_ERROR(quarantined.Sync());
  int64_t bytes = 0;
  if (auto measured = treeBytesAtNoFollow(quarantined, name, options.RecoveryBatchEntries)) bytes = *measured;
  removeEntryLocked(digest);
  quarantine[base::path::Join(quarantineRoot, name)] = bytes;
  if (metrics) {
    metrics->fullQuarantined.Inc();
    if (bytes > 0) metrics->fullQuarantinedBytes.Add(static_cast<double>(bytes));
  }
  return {};
}

// Verifies up to max resident entries, capped by ScrubBatchEntries, and quarantines the damaged
// ones. The statistics are reset on entry and filled as it goes, so they are usable after an error
// too.
base::Error Manager::ScrubFull(const base::Context& ctx, int max, ScrubStats* out) {
  ScrubStats local;
  ScrubStats& stats = out != nullptr ? *out : local;
  stats = ScrubStats{};
  RETURN_IF_ERROR(ctx.Err());
  if (max < 1) return {};
  const int limit = std::min(max, options.ScrubBatchEntries);
  size_t visits;
  {
    base::UniqueLock l(mu);
    // Limits the call to one round: with 3 entries and a limit of 10, the loop ends after 3 visits
    // instead of verifying them again.
    visits = order.size();
  }
  for (; stats.Examined < limit && visits > 0; visits--) {
    RETURN_IF_ERROR(ctx.Err());
    Digest digest;
    std::shared_ptr<fullEntry> entry;
    {
      base::UniqueLock l(mu);
      if (order.empty()) break;
      // The cursor lives across calls, so each scrub resumes where the last one stopped. It wraps
      // at the end, and also when order has shrunk below it.
      if (scrubCursor >= order.size()) scrubCursor = 0;
      digest = order[scrubCursor++];
      auto it = entries.find(digest);
      if (it == entries.end()) continue;
      entry = it->second;
      // Counted before the pin check, so an entry in use takes up part of the limit without being
      // read.
      stats.Examined++;
      if (entry->pins > 0 || entry->scrubbing) continue;
      // Claims the entry under mu, which is then released for the verification. From here to the
      // release of the claim there must be no early return, or the entry would stay marked and
      // scrubDone would never be set.
      entry->scrubbing = true;
      entry->scrubDone = std::make_shared<base::Event>();
    }
    if (testPoint) testPoint("scrub-verify");
    int64_t bytes = 0;
    base::Error err = verifyFullEntry(ctx, entry->path, nullptr, &bytes);
    stats.BytesRead += bytes;
    base::UniqueLock l(mu);
    auto it = entries.find(digest);
    // While mu was free the entry may have been removed, or replaced under the same digest.
    // Comparing the pointers makes sure the result is applied only to the object that was
    // verified.
    const bool stillResident = it != entries.end() && it->second == entry;
    base::Error result;
    if (err && stillResident) {
      if (isCancellation(err)) {
        result = err;
      } else if (entry->pins <= 0) {
        result = quarantineFinalLocked(entry->path, digest);
        if (!result) stats.Quarantined++;
      }
      // Damaged but pinned again: left for a later scrub.
    }
    // The local shared_ptr keeps the entry alive even if it was just quarantined. The flag is
    // cleared before the event is set, so whoever wakes does not find the claim still standing.
    entry->scrubbing = false;
    entry->scrubDone->Set();
    entry->scrubDone = nullptr;
    if (result) return result;
  }
  // The lock belongs to the loop body, so mu is not held here.
  maybePublishOccupancy();
  return {};
}

}  // namespace quorvantis::cache
