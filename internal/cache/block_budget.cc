// The block tier's budget: before an admission writes anything, least
// recently used refs, then unreferenced content, then quarantined block files
// are evicted until the new block fits. An evicted file is renamed into the
// tier's recovery directory, made durable, then deleted.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"
#include "internal/publication/errors.h"

namespace quorvantis::cache {

base::Error Manager::settleContentEvictionLocked(const std::shared_ptr<blockEntry>& entry, const Digest& digest,
                                                 const blockDetach& d) {
  if (!d.detached) {
    entry->evicting = false;
    return d.err;
  }
  auto it = blockContents.find(digest);
  if (it != blockContents.end() && it->second == entry) eraseBlockContentLocked(it);
  if (!d.path.empty()) partials[d.path] = entry->size;
  if (metrics) {
    metrics->blockEvicted.Inc();
    if (entry->size > 0) metrics->blockEvictedBytes.Add(static_cast<double>(entry->size));
  }
  return d.err;
}

base::Error Manager::makeBlockBudgetRoom(int64_t contentSize, int64_t refSize, const Digest& content,
                                         const Digest& locator) {
  base::UniqueLock l(mu);
  // A final path listed in partials is counted there already.
  const bool contentPartial = partials.contains(blockContentFinalPath(content));
  const bool refPartial = partials.contains(blockRefFinalPath(locator));
  for (;;) {
    const bool countContent = !blockContents.contains(content) && !contentPartial;
    const bool haveRef = blockRefs.contains(locator);
    const bool countRef = !haveRef && !refPartial;
    if (!blockAdmissionOverBudgetLocked(contentSize, refSize, countContent, countRef, !haveRef)) return {};
    auto [progress, err] = evictOneBlockLocked(content, locator);
    RETURN_IF_ERROR(err);
    if (!progress) return publication::ErrCapacityRejected;
  }
}

bool Manager::blockAdmissionOverBudgetLocked(int64_t contentSize, int64_t refSize, bool countContent, bool countRef,
                                             bool addEntry) const {
  const Budget& b = options.Blocks;
  if (b.MaxBytes <= 0 && b.MaxEntries <= 0) return false;  // unbounded: nothing to add up
  unsigned __int128 sum = 0;
  auto add = [&](int64_t v) {
    if (v > 0) sum += static_cast<unsigned __int128>(v);
  };
  // Running totals: every entry's size, the tier's partial and quarantined
  // files, and what the running admission batch holds for refs it has yet
  // to write.
  add(blockStoredBytes);
  add(partials.scopedBytes());
  add(quarantine.scopedBytes());
  add(blockReservedBytes);
  if (countContent) add(contentSize);
  if (countRef) add(refSize);
  const bool overBytes = b.MaxBytes > 0 && sum > static_cast<unsigned __int128>(b.MaxBytes);
  const bool overEntries = b.MaxEntries > 0 && static_cast<int64_t>(blockRefs.size()) + blockReservedEntries +
                                                       (addEntry ? 1 : 0) >
                                                   b.MaxEntries;
  return overBytes || overEntries;
}

std::pair<bool, base::Error> Manager::evictOneBlockLocked(const Digest& protectedContent,
                                                          const Digest& protectedLocator) {
  // Refs, oldest first (ties by locator). Only refs whose content a reader
  // holds are passed over, so the walk is short.
  for (const auto& [clock, candidate] : blockRefOrder) {
    if (candidate == protectedLocator) continue;
    auto ref = blockRefs.find(candidate);
    if (ref == blockRefs.end()) continue;
    auto content = blockContents.find(ref->second->content);
    if (content == blockContents.end() || content->second->pins > 0 || content->second->evicting ||
        content->second->quarantining) {
      continue;
    }
    // Copies: eviction takes both out of the indexes they live in.
    const Digest locator = candidate;
    const std::shared_ptr<blockRefEntry> entry = ref->second;
    base::Error err = evictBlockRefLocked(entry, locator, protectedContent);
    return {!blockRefs.contains(locator), err};
  }
  // Unreferenced content, least recently used first (ties by digest).
  for (const auto& [clock, candidate] : blockIdleContents) {
    if (candidate == protectedContent) continue;
    auto content = blockContents.find(candidate);
    if (content == blockContents.end()) continue;
    const blockEntry& e = *content->second;
    if (e.refs != 0 || e.pins > 0 || e.evicting || e.quarantining) continue;
    const Digest digest = candidate;
    const std::shared_ptr<blockEntry> entry = content->second;
    base::Error err = evictBlockContentLocked(entry, digest);
    return {!blockContents.contains(digest), err};
  }
  // Quarantined block files directly in the quarantine directory, smallest
  // path first (the map is ordered; the tier's paths are one range of it).
  for (auto it = quarantine.lower_bound(blockQuarantineRoot + "/"); it != quarantine.end(); ++it) {
    if (!quarantine.inScope(it->first)) break;
    if (base::path::Dir(it->first) != blockQuarantineRoot) continue;
    const std::string path = it->first;
    // Only admissions (one at a time) remove these files, so the entry stays
    // while mu is released for the removal.
    mu.unlock();
    base::Error err;
    if (auto dir = openStableOwnedDirectory(blockQuarantineRoot)) {
      base::Error removeErr = removeAllNoFollow(*dir, base::path::Base(path));
      base::Error syncErr = dir->Sync();
      base::Error closeErr = dir->Close();
      if (removeErr || syncErr || closeErr) err = base::Join(removeErr, syncErr, closeErr);
    } else {
      err = dir.error();
    }
    mu.lock();
    if (err) return {false, err};
    quarantine.erase(path);
    return {true, {}};
  }
  return {false, {}};
}

base::Error Manager::evictBlockRefLocked(const std::shared_ptr<blockRefEntry>& held,
                                         const Digest& locator, const Digest& protectedContent) {
  const std::shared_ptr<blockRefEntry> entry = held;  // the map lets go of it below
  auto it = blockRefs.find(locator);
  if (it == blockRefs.end() || it->second != entry) return publication::ErrCapacityRejected;
  // Out of the maps before its file moves: a lookup that finds no entry
  // opens no file, and one that read the file already holds good bytes.
  eraseBlockRefLocked(it);
  const Digest contentDigest = entry->content;
  // Its content goes with it when nothing else names or holds it; marked
  // evicting, it refuses pins meanwhile.
  std::shared_ptr<blockEntry> content;
  if (auto c = blockContents.find(contentDigest); c != blockContents.end() && c->second->refs == 0 &&
                                                  c->second->pins == 0 && !c->second->evicting &&
                                                  !c->second->quarantining && contentDigest != protectedContent) {
    content = c->second;
    content->evicting = true;
  }
  // Admissions and quarantines wait for blockAdmissionMu, held by the
  // caller, so nothing installs or moves these entries while mu is free.
  mu.unlock();
  blockDetach d = detachBlockToRecovery(entry->path, "ref", locator);
  blockDetach cd;
  if (d.detached && content != nullptr) cd = detachBlockToRecovery(content->path, "content", contentDigest);
  mu.lock();
  if (!d.detached) {
    if (content != nullptr) content->evicting = false;
    auto c = blockContents.find(contentDigest);
    if (c != blockContents.end() && !blockRefs.contains(locator)) {
      blockRefs[locator] = entry;
      if (entry->size > 0) blockStoredBytes += entry->size;
      blockRefOrder.insert({entry->lastAccess, locator});
      addBlockContentRefLocked(contentDigest, *c->second);
    }
    return d.err;
  }
  if (!d.path.empty()) partials[d.path] = entry->size;
  if (metrics) {
    metrics->blockEvicted.Inc();
    if (entry->size > 0) metrics->blockEvictedBytes.Add(static_cast<double>(entry->size));
  }
  if (content == nullptr) return d.err;
  if (base::Error err = settleContentEvictionLocked(content, contentDigest, cd)) return base::Join(d.err, err);
  return d.err;
}

base::Error Manager::evictBlockContentLocked(const std::shared_ptr<blockEntry>& held,
                                             const Digest& digest) {
  const std::shared_ptr<blockEntry> entry = held;  // the map lets go of it below
  auto it = blockContents.find(digest);
  if (it == blockContents.end() || it->second != entry || entry->pins > 0 || entry->refs > 0 || entry->evicting) {
    return publication::ErrCapacityRejected;
  }
  entry->evicting = true;
  mu.unlock();
  blockDetach d = detachBlockToRecovery(entry->path, "content", digest);
  mu.lock();
  return settleContentEvictionLocked(entry, digest, d);
}

blockDetach Manager::detachBlockToRecovery(const std::string& path, std::string_view kind, const Digest& digest) {
  blockDetach out;
  const std::string name = digestHex(digest);
  auto suffix = randomHex(16);
  if (!suffix) return blockDetach{false, "", 0, suffix.error()};
  auto source = openBlockSourceDirectory(path, name, kind);
  if (!source) return blockDetach{false, "", 0, source.error()};
  auto recovery = openStableOwnedDirectory(blockRecoveryRoot);
  if (!recovery) return blockDetach{false, "", 0, recovery.error()};
  const std::string evicted = "evict." + std::string(kind) + "." + name + "." + *suffix;
  if (base::Error err = renameBetweenNoFollow(*source, name, *recovery, evicted)) return blockDetach{false, "", 0, err};
  const std::string leftover = base::path::Join(blockRecoveryRoot, evicted);
  if (testPoint) testPoint("block-detached");
  if (base::Error err = source->Sync()) {
    return blockDetach{true, leftover, 0, base::Join(ErrEvictionDurabilityFailure, err)};
  }
  if (base::Error err = removeAllNoFollow(*recovery, evicted)) return blockDetach{true, leftover, 0, err};
  return blockDetach{true, "", 0, recovery->Sync()};
}

}  // namespace quorvantis::cache
