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
  for (const auto& [d, e] : blockContents) add(e->size);
  for (const auto& [d, r] : blockRefs) add(r->size);
  const std::string blocksDir = base::path::Join(root, "blocks");
  for (const auto& [path, bytes] : partials) {
    if (pathWithin(blocksDir, path)) add(bytes);
  }
  for (const auto& [path, bytes] : quarantine) {
    if (pathWithin(blockQuarantineRoot, path)) add(bytes);
  }
  // What the running admission batch holds for refs it has yet to write.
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
  // Refs, oldest first.
  std::vector<std::pair<Digest, std::shared_ptr<blockRefEntry>>> refs;
  for (const auto& [locator, entry] : blockRefs) {
    if (locator == protectedLocator) continue;
    auto content = blockContents.find(entry->content);
    if (content == blockContents.end() || content->second->pins > 0 || content->second->evicting ||
        content->second->quarantining) {
      continue;
    }
    refs.emplace_back(locator, entry);
  }
  if (!refs.empty()) {
    auto oldest = std::min_element(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
      if (a.second->lastAccess != b.second->lastAccess) return a.second->lastAccess < b.second->lastAccess;
      return a.first < b.first;
    });
    base::Error err = evictBlockRefLocked(oldest->second, oldest->first, protectedContent);
    return {!blockRefs.contains(oldest->first), err};
  }
  // Unreferenced content.
  const std::pair<const Digest, std::shared_ptr<blockEntry>>* chosen = nullptr;
  for (const auto& item : blockContents) {
    const blockEntry& e = *item.second;
    if (item.first == protectedContent || e.refs != 0 || e.pins > 0 || e.evicting || e.quarantining) continue;
    if (chosen == nullptr || e.lastAccess < chosen->second->lastAccess) chosen = &item;
  }
  if (chosen != nullptr) {
    const Digest digest = chosen->first;
    base::Error err = evictBlockContentLocked(chosen->second, digest);
    return {!blockContents.contains(digest), err};
  }
  // Quarantined block files directly in the quarantine directory.
  for (const auto& [path, bytes] : quarantine) {
    if (!pathWithin(blockQuarantineRoot, path) || base::path::Dir(path) != blockQuarantineRoot) continue;
    auto dir = openStableOwnedDirectory(blockQuarantineRoot);
    if (!dir) return {false, dir.error()};
    base::Error removeErr = removeAllNoFollow(*dir, base::path::Base(path));
    base::Error syncErr = dir->Sync();
    base::Error closeErr = dir->Close();
    if (removeErr || syncErr || closeErr) return {false, base::Join(removeErr, syncErr, closeErr)};
    quarantine.erase(path);  // the map is ordered: this was the smallest path
    return {true, {}};
  }
  return {false, {}};
}

base::Error Manager::evictBlockRefLocked(const std::shared_ptr<blockRefEntry>& entry, const Digest& locator,
                                         const Digest& protectedContent) {
  auto it = blockRefs.find(locator);
  if (it == blockRefs.end() || it->second != entry) return publication::ErrCapacityRejected;
  blockDetach d = detachBlockToRecovery(entry->path, "ref", locator);
  if (!d.detached) return d.err;
  blockRefs.erase(it);
  if (!d.path.empty()) partials[d.path] = entry->size;
  if (metrics) {
    metrics->blockEvicted.Inc();
    if (entry->size > 0) metrics->blockEvictedBytes.Add(static_cast<double>(entry->size));
  }
  auto content = blockContents.find(entry->content);
  if (content != blockContents.end()) {
    if (content->second->refs > 0) content->second->refs--;
    if (content->second->refs == 0 && content->second->pins == 0 && content->first != protectedContent) {
      const Digest digest = content->first;
      if (base::Error err = evictBlockContentLocked(content->second, digest)) return base::Join(d.err, err);
    }
  }
  return d.err;
}

base::Error Manager::evictBlockContentLocked(const std::shared_ptr<blockEntry>& entry, const Digest& digest) {
  auto it = blockContents.find(digest);
  if (it == blockContents.end() || it->second != entry || entry->pins > 0 || entry->refs > 0 || entry->evicting) {
    return publication::ErrCapacityRejected;
  }
  entry->evicting = true;
  blockDetach d = detachBlockToRecovery(entry->path, "content", digest);
  if (!d.detached) {
    entry->evicting = false;
    return d.err;
  }
  blockContents.erase(it);
  if (!d.path.empty()) partials[d.path] = entry->size;
  if (metrics) {
    metrics->blockEvicted.Inc();
    if (entry->size > 0) metrics->blockEvictedBytes.Add(static_cast<double>(entry->size));
  }
  return d.err;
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
