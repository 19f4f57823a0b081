// Full-tier budgets: room is made when a hydrated entry is admitted, by
// evicting the least recently used entries nobody holds, and once more after
// start-up recovery. An evicted entry is first detached into the recovery
// directory by one rename, then removed.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"
#include "internal/publication/errors.h"

namespace quorvantis::cache {

namespace {

bool evictable(const fullEntry& e) { return e.pins <= 0 && !e.scrubbing && !e.evicting; }

// A final name is 64 lower-case hex characters, so a partial directory's name, with its added
// suffix, already fails on length.
bool isFinalName(std::string_view name) {
  if (name.size() != 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Tells whether an entry of this size still lacks room. total and count leave the newcomer out,
// which is why bytes may reach their limit exactly while entries must stay below theirs: with
// MaxEntries 2 a count of 1 fits and a count of 2 does not. A limit of zero or less is no limit.
bool Manager::admissionOverBudget(unsigned __int128 total, int64_t count, int64_t size) const {
  const Budget& b = options.Full;
  // 128 bits keep the sum of many 63-bit sizes from wrapping.
  const unsigned __int128 projected = total + (size > 0 ? static_cast<unsigned __int128>(size) : 0);
  const bool overBytes = b.MaxBytes > 0 && projected > static_cast<unsigned __int128>(b.MaxBytes);
  const bool overEntries = b.MaxEntries > 0 && count >= b.MaxEntries;
  return overBytes || overEntries;
}

std::vector<std::pair<Digest, std::shared_ptr<fullEntry>>> Manager::orderedEvictionCandidatesLocked(
    const Digest* exclude) const {
  std::vector<std::pair<Digest, std::shared_ptr<fullEntry>>> out;
  for (const auto& [digest, entry] : entries) {
    if (!evictable(*entry) || (exclude != nullptr && digest == *exclude)) continue;
    out.emplace_back(digest, entry);
  }
  // Equal sequences, such as those of several entries still at 0, fall back to the digest, so the
  // order does not depend on the map's.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second->lastAccess != b.second->lastAccess) return a.second->lastAccess < b.second->lastAccess;
    return a.first < b.first;
  });
  return out;
}

base::Error Manager::makeBudgetRoom(int64_t size, const Digest& digest) {
  base::UniqueLock l(mu);
  if (options.Full.MaxBytes > 0 && size > options.Full.MaxBytes) return publication::ErrCapacityRejected;
  unsigned __int128 total = 0;
  int64_t count = 0;
  for (const auto& [d, e] : entries) {
    if (d == digest) continue;
    if (e->size > 0) total += static_cast<unsigned __int128>(e->size);
    count++;
  }
  if (!admissionOverBudget(total, count, size)) return {};
  for (const auto& [d, e] : orderedEvictionCandidatesLocked(&digest)) {
    RETURN_IF_ERROR(evictLocked(e, d));
    // e is still valid after evictLocked took it out of entries, because the candidate list holds
    // a reference too.
    if (e->size > 0) total -= static_cast<unsigned __int128>(e->size);
    count--;
    if (!admissionOverBudget(total, count, size)) return {};
  }
  return publication::ErrCapacityRejected;
}

// The caller holds mu throughout, disk work included, so nobody can pin the entry between the
// check and its removal. Up to the rename a failure leaves the entry resident; after it the entry
// is gone from the map even when an error comes back.
base::Error Manager::evictLocked(const std::shared_ptr<fullEntry>& entry, const Digest& digest) {
  auto it = entries.find(digest);
  if (it == entries.end() || it->second != entry || !evictable(*entry)) return publication::ErrCapacityRejected;
  entry->evicting = true;
  bool detached = false;
  // Takes the evicting mark back on a return before the rename, provided the digest still maps to
  // this entry.
  struct clearMark {
    Manager* m;
    const std::shared_ptr<fullEntry>& entry;
    const Digest& digest;
    bool& detached;
    ~clearMark() {
      if (detached) return;
      auto it = m->entries.find(digest);
      if (it != m->entries.end() && it->second == entry) entry->evicting = false;
    }
  } clear{this, entry, digest, detached};

  RETURN_IF_ERROR(validateOwnedDirectories({&fullRoot, &recoveryRoot}));
  ASSIGN_OR_RETURN(base::File heldFull, openStableOwnedDirectory(fullRoot));
  ASSIGN_OR_RETURN(base::File heldRecovery, openStableOwnedDirectory(recoveryRoot));
  ASSIGN_OR_RETURN(std::string suffix, randomHex(16));
  const std::string detachedName = "evict." + digestHex(digest) + "." + suffix;
  const std::string name = base::path::Base(entry->path);
  // Only a direct child of fullRoot with a digest for a name may be moved, since what is moved is
  // then deleted.
  if (base::path::Dir(entry->path) != fullRoot || !isFinalName(name)) {
    return base::Errorf("%w: refusing to evict unrecognized final path", ErrInvalidManagerOptions);
  }
  RETURN_IF_ERROR(configuredRootMatches());
  RETURN_IF_ERROR(renameBetweenNoFollow(heldFull, name, heldRecovery, detachedName));
  detached = true;
  if (testPoint) testPoint("detached");
  removeEntryLocked(digest);
  if (metrics) {
    metrics->fullEvicted.Inc();
    if (entry->size > 0) metrics->fullEvictedBytes.Add(static_cast<double>(entry->size));
  }
  // The rename is made durable before the removal begins; otherwise a crash could bring the final
  // name back with some of its files gone.
  if (base::Error err = heldFull.Sync()) {
    return base::Join(ErrEvictionDurabilityFailure, base::Errorf("sync detached full-cache parent: %w", err));
  }
  RETURN_IF_ERROR(removeAllNoFollow(heldRecovery, detachedName));
  return heldRecovery.Sync();
}

base::Error Manager::enforceRecoveredFullBudget() {
  base::UniqueLock l(mu);
  unsigned __int128 total = 0;
  int64_t count = 0;
  for (const auto& [d, e] : entries) {
    if (e->size > 0) total += static_cast<unsigned __int128>(e->size);
    count++;
  }
  const Budget& b = options.Full;
  // The count here covers entries already present, so reaching a limit is allowed, unlike in
  // admissionOverBudget, which needs a place for one more.
  auto within = [&] {
    return (b.MaxBytes <= 0 || total <= static_cast<unsigned __int128>(b.MaxBytes)) &&
           (b.MaxEntries <= 0 || count <= b.MaxEntries);
  };
  if (within()) return {};
  for (const auto& [d, e] : orderedEvictionCandidatesLocked(nullptr)) {
    RETURN_IF_ERROR(evictLocked(e, d));
    if (e->size > 0) total -= static_cast<unsigned __int128>(e->size);
    count--;
    if (within()) return {};
  }
  return {};  // the next admission makes room or is refused
}

}  // namespace quorvantis::cache
