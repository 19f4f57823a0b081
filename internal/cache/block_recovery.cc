// Block quarantine and start-up recovery of the block tier. A block file that
// fails verification is moved aside into quarantine, never deleted on the
// spot and never served; content still pinned by a reader is marked, queued,
// and moved once free. At start-up the tier is rebuilt from disk.
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/cpus.h"
#include "base/format.h"
#include "base/path.h"
#include "base/thread.h"
#include "internal/cache/block_ref.h"
#include "internal/cache/dirlist.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"
#include "internal/publication/errors.h"

namespace quorvantis::cache {

namespace {

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool isShardName(std::string_view n) { return n.size() == 2 && isHex(n); }
bool isBlockName(std::string_view n) { return n.size() == 64 && isHex(n); }
// "^\.[0-9a-f]{64}\.partial\.[0-9a-f]{32}$"
bool isBlockTempName(std::string_view n) {
  return n.size() == 1 + 64 + 9 + 32 && n[0] == '.' && isHex(n.substr(1, 64)) && n.substr(65, 9) == ".partial." &&
         isHex(n.substr(74));
}
// "^evict\.(content|ref)\.[0-9a-f]{64}\.[0-9a-f]{32}$"
bool isBlockEvictName(std::string_view n) {
  std::string_view rest;
  if (n.substr(0, 14) == "evict.content.") {
    rest = n.substr(14);
  } else if (n.substr(0, 10) == "evict.ref.") {
    rest = n.substr(10);
  } else {
    return false;
  }
  return rest.size() == 64 + 1 + 32 && isHex(rest.substr(0, 64)) && rest[64] == '.' && isHex(rest.substr(65));
}

Digest digestFromHex(std::string_view hex) {
  Digest d{};
  auto nib = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return d;
}

}  // namespace

base::Result<base::File> Manager::openBlockSourceDirectory(const std::string& path, std::string_view name,
                                                           std::string_view kind) const {
  const std::string* tier = nullptr;
  if (kind == "content") {
    tier = &blockContentRoot;
  } else if (kind == "ref") {
    tier = &blockRefRoot;
  } else {
    return base::Err(base::Errorf("%w: invalid block path kind", ErrInvalidManagerOptions));
  }
  if (name.size() < 2 || base::path::Base(path) != name ||
      base::path::Dir(path) != base::path::Join(*tier, name.substr(0, 2)) || !pathWithin(root, path)) {
    return base::Err(base::Errorf("%w: refusing non-owned block path", ErrInvalidManagerOptions));
  }
  RETURN_IF_ERROR(configuredRootMatches());
  ASSIGN_OR_RETURN(std::string rel, relativePath(base::path::Dir(path)));
  return openReadNoFollow(rootDir, rel, true);
}

blockDetach Manager::detachBlockToQuarantine(const std::string& path, std::string_view kind, const Digest& digest) {
  const std::string name = digestHex(digest);
  auto source = openBlockSourceDirectory(path, name, kind);
  if (!source) return blockDetach{false, "", 0, source.error()};
  int64_t size = 0;
  if (auto f = openReadNoFollow(*source, name, false)) {
    // A link fails the open above and moves with size 0, unread.
    if (auto st = f->Stat(); st && S_ISREG(st->st_mode)) size = st->st_size;
    (void)f->Close();
  }
  auto quarantined = openStableOwnedDirectory(blockQuarantineRoot);
  if (!quarantined) return blockDetach{false, "", 0, quarantined.error()};
  auto suffix = randomHex(16);
  if (!suffix) return blockDetach{false, "", 0, suffix.error()};
  const std::string qname = std::string(kind) + "." + name + ".quarantine." + *suffix;
  if (base::Error err = renameBetweenNoFollow(*source, name, *quarantined, qname)) {
    return blockDetach{false, "", 0, err};
  }
  const std::string qpath = base::path::Join(blockQuarantineRoot, qname);
  if (base::Error err = source->Sync()) return blockDetach{true, qpath, size, err};
  return blockDetach{true, qpath, size, quarantined->Sync()};
}

base::Error Manager::quarantineBlockRef(const base::Context& ctx, const Digest& locator) {
  RETURN_IF_ERROR(blockAdmissionMu.LockContext(ctx));
  admissionLock held(&blockAdmissionMu);
  return quarantineBlockRefOwned(locator);
}

base::Error Manager::quarantineBlockRefOwned(const Digest& locator) {
  base::UniqueLock l(mu);
  return quarantineBlockRefLocked(locator);
}

base::Error Manager::quarantineBlockRefLocked(const Digest& locator) {
  const std::string finalPath = blockRefFinalPath(locator);
  blockDetach d = detachBlockToQuarantine(finalPath, "ref", locator);
  const bool gone = !d.detached && base::Is(d.err, base::ErrNotExist);
  if (!d.detached && !gone) return d.err;
  partials.erase(finalPath);
  if (auto it = blockRefs.find(locator); it != blockRefs.end()) eraseBlockRefLocked(it);
  noteBlockQuarantinedLocked(d);
  return gone ? base::Error() : d.err;
}

base::Error Manager::quarantineBlockContent(const base::Context& ctx, const Digest& digest) {
  RETURN_IF_ERROR(blockAdmissionMu.LockContext(ctx));
  admissionLock held(&blockAdmissionMu);
  return quarantineBlockContentOwned(digest);
}

base::Error Manager::quarantineBlockContentOwned(const Digest& digest) {
  base::UniqueLock l(mu);
  return quarantineBlockContentLocked(digest);
}

base::Error Manager::quarantineBlockContentLocked(const Digest& digest) {
  std::shared_ptr<blockEntry> entry;
  if (auto it = blockContents.find(digest); it != blockContents.end()) {
    entry = it->second;
    entry->quarantining = true;  // refuses pins and refs from now on
  }
  std::vector<Digest> naming;
  for (const auto& [locator, ref] : blockRefs) {
    if (ref->content == digest) naming.push_back(locator);
  }
  std::sort(naming.begin(), naming.end());
  for (const Digest& locator : naming) {
    if (base::Error err = quarantineBlockRefLocked(locator)) {
      queuePendingBlockQuarantineLocked(entry, digest);
      return err;
    }
  }
  if (entry != nullptr && entry->pins > 0) {
    // Never moved under a reader: the last pin's release moves it.
    queuePendingBlockQuarantineLocked(entry, digest);
    return {};
  }
  const std::string finalPath = blockContentFinalPath(digest);
  blockDetach d = detachBlockToQuarantine(finalPath, "content", digest);
  const bool gone = !d.detached && base::Is(d.err, base::ErrNotExist);
  if (!d.detached && !gone) {
    queuePendingBlockQuarantineLocked(entry, digest);
    return d.err;
  }
  partials.erase(finalPath);
  if (entry != nullptr) {
    if (entry->pendingQuarantine) {
      blockPendingQuarantines.erase(*entry->pendingQuarantine);
      entry->pendingQuarantine.reset();
    }
    auto it = blockContents.find(digest);
    if (it != blockContents.end() && it->second == entry) eraseBlockContentLocked(it);
  }
  noteBlockQuarantinedLocked(d);
  return gone ? base::Error() : d.err;
}

void Manager::noteBlockQuarantinedLocked(const blockDetach& d) {
  if (d.path.empty()) return;
  quarantine[d.path] = d.size;
  blockQuarantineOrder.push_back(d.path);
  if (metrics) {
    metrics->blockQuarantined.Inc();
    if (d.size > 0) metrics->blockQuarantinedBytes.Add(static_cast<double>(d.size));
  }
  blockNotes.quarantined(d.path, d.size);
  if (base::Error err = trimBlockQuarantineLocked()) {
    // The budget still counts what stayed; the next quarantine tries again.
    blockNotes.line(base::Sprintf("cache: trim block quarantine: %v", err));
  }
}

base::Error Manager::trimBlockQuarantineLocked() {
  while (quarantine.scopedCount() > kKeptQuarantinedBlocks && !blockQuarantineOrder.empty()) {
    const std::string path = blockQuarantineOrder.front();
    blockQuarantineOrder.pop_front();
    if (!quarantine.contains(path)) continue;  // deleted for room already
    ASSIGN_OR_RETURN(base::File dir, openStableOwnedDirectory(blockQuarantineRoot));
    base::Error removeErr = removeAllNoFollow(dir, base::path::Base(path));
    base::Error err = base::Join(removeErr, dir.Close());
    if (err) {
      blockQuarantineOrder.push_front(path);
      return err;
    }
    quarantine.erase(path);
  }
  return {};
}

void Manager::queuePendingBlockQuarantineLocked(const std::shared_ptr<blockEntry>& entry, const Digest& digest) {
  if (entry == nullptr || entry->pendingQuarantine) return;
  blockPendingQuarantines.push_back(digest);
  entry->pendingQuarantine = std::prev(blockPendingQuarantines.end());
}

base::Error Manager::retryPendingBlockQuarantinesOwned(const base::Context& ctx) {
  const size_t batch = static_cast<size_t>(options.RecoveryBatchEntries > 0 ? options.RecoveryBatchEntries : 64);
  size_t length;
  {
    base::UniqueLock l(mu);
    length = blockPendingQuarantines.size();
  }
  for (size_t i = 0; i < std::min(batch, length); i++) {
    RETURN_IF_ERROR(ctx.Err());
    base::UniqueLock l(mu);
    if (blockPendingQuarantines.empty()) break;
    const auto front = blockPendingQuarantines.begin();
    const Digest digest = *front;
    auto it = blockContents.find(digest);
    if (it != blockContents.end() && it->second->pendingQuarantine == front) it->second->pendingQuarantine.reset();
    blockPendingQuarantines.erase(front);
    if (it == blockContents.end()) continue;  // gone already: nothing to do
    // A failed attempt queues the content again at the back.
    RETURN_IF_ERROR(quarantineBlockContentLocked(digest));
  }
  return {};
}

base::Error Manager::recoverBlocks() {
  RETURN_IF_ERROR(recoverBlockRecovery());
  {
    // Names that a process which then crashed renamed into a shard, without
    // its shard's fsync, are made durable before anything is built on them:
    // one flush of the file system instead of an fsync of each of the 512
    // shard directories (each a journal commit of its own).
    ASSIGN_OR_RETURN(base::File tier, openStableOwnedDirectory(blockContentRoot));
    base::Error err;
    if (::syncfs(tier.fd()) != 0) err = base::NewSysError("syncfs", blockContentRoot, errno);
    RETURN_IF_ERROR(base::Join(err, tier.Close()));
  }
  // Content first, so that refs find their content installed.
  RETURN_IF_ERROR(scanBlockTree(blockContentRoot));
  RETURN_IF_ERROR(scanBlockTree(blockRefRoot));
  return recoverBlockQuarantineStats();
}

namespace {

// How many threads recovery spreads its work over: the cores this process
// may run on.
size_t recoveryThreads() { return static_cast<size_t>(base::UsableCores()); }

// Reads the whole of an open regular file of size bytes (at most limit)
// into buf, reusing its storage; false when it is empty, larger than limit
// or not exactly size bytes long.
bool readWhole(const base::File& f, int64_t size, int64_t limit, std::string& buf) {
  if (size <= 0 || size > limit) return false;
  buf.resize(static_cast<size_t>(size) + 1);
  auto n = f.ReadAt(std::span<char>(buf.data(), buf.size()), 0);
  if (!n || *n != static_cast<size_t>(size)) return false;
  buf.resize(static_cast<size_t>(size));
  return true;
}

}  // namespace

// The work of start-up recovery is one open, one stat and one read per file
// (relative to a shard directory held open, never following a link), its
// hash, and a short install under mu; shards are shared out among threads.
// A file that fails is moved to quarantine afterwards, in name order.
base::Error Manager::scanBlockTree(const std::string& tierDir) {
  const bool refs = tierDir == blockRefRoot;
  const std::string_view kind = refs ? "ref" : "content";
  RETURN_IF_ERROR(validateOwnedDirectories({&tierDir}));
  ASSIGN_OR_RETURN(base::File tier, openStableOwnedDirectory(tierDir));
  std::vector<std::string> shards;
  base::Error err = listBatches(tier, options.RecoveryBatchEntries, [&](const dirEntry& s) -> base::Error {
    if (isShardName(s.name)) shards.push_back(s.name);
    return {};
  });
  if (err) return base::Join(err, tier.Close());

  std::mutex resultMu;  // guards firstErr and damaged
  base::Error firstErr;
  std::vector<std::pair<std::string, Digest>> damaged;  // path, digest
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto fail = [&](base::Error e) {
    std::lock_guard<std::mutex> l(resultMu);
    if (!firstErr) firstErr = std::move(e);
    failed = true;
  };

  auto scanShard = [&](const std::string& name, std::string& buf) -> base::Error {
    auto shard = openReadNoFollow(tier, name, true);
    if (!shard) return {};  // a link in place of a shard is never followed
    const std::string shardPath = base::path::Join(tierDir, name);
    struct found {
      Digest digest;
      int64_t size;
      blockRef ref;
    };
    std::vector<found> good;
    std::vector<std::pair<std::string, Digest>> bad;
    bool removed = false;
    base::Error listErr = listBatches(*shard, options.RecoveryBatchEntries, [&](const dirEntry& e) -> base::Error {
      if (failed) return base::ErrCanceled;
      if (isBlockTempName(e.name)) {
        removed = true;
        return removeAllNoFollow(*shard, e.name);
      }
      if (!isBlockName(e.name) || e.name.compare(0, 2, name) != 0) return {};
      const Digest digest = digestFromHex(e.name);
      auto f = openReadNoFollow(*shard, e.name, false);
      std::optional<struct stat> st;
      bool ok = false;
      blockRef ref;
      if (f) {
        if (auto got = f->Stat()) st = *got;
        if (st && S_ISREG(st->st_mode)) {
          if (!refs) {
            ok = readWhole(*f, st->st_size, kMaxBlockBytes, buf) && base::Sha256Digest(buf) == digest;
          } else if (readWhole(*f, st->st_size, kMaxBlockRefBytes, buf)) {
            auto decoded = decodeBlockRef(buf);
            ok = decoded && locatorDigest(decoded->key) == digest;
            if (ok) ref = std::move(*decoded);
          }
        }
        if (f->Close()) ok = false;
      }
      if (ok) {
        good.push_back(found{digest, st->st_size, std::move(ref)});
      } else {
        bad.emplace_back(base::path::Join(shardPath, e.name), digest);
      }
      return {};
    });
    if (listErr) return base::Join(listErr, shard->Close());
    {
      base::UniqueLock l(mu);
      for (found& g : good) {
        if (!refs) {
          installBlockContentLocked(blockContentFinalPath(g.digest), g.size, 0, g.digest);
        } else if (!installBlockRefLocked(blockRefFinalPath(g.digest), g.size, 0, g.digest, g.ref)) {
          // Its content is missing, damaged or of another size.
          bad.emplace_back(blockRefFinalPath(g.digest), g.digest);
        }
      }
    }
    if (!bad.empty()) {
      std::lock_guard<std::mutex> l(resultMu);
      damaged.insert(damaged.end(), bad.begin(), bad.end());
    }
    // Removed temporaries are made durable too; a proved file changed
    // nothing.
    base::Error syncErr = removed ? syncBlockParent(tierDir, *shard) : base::Error();
    return base::Join(syncErr, shard->Close());
  };
  auto work = [&] {
    std::string buf;
    for (size_t i; !failed && (i = next++) < shards.size();) {
      if (base::Error e = scanShard(shards[i], buf)) fail(std::move(e));
    }
  };
  std::vector<std::jthread> threads;
  const size_t want = std::min(recoveryThreads(), shards.size());
  for (size_t i = 1; i < want; i++) {
    auto t = base::StartThread("block recovery", work);
    if (!t) break;  // fewer threads do the same work
    threads.push_back(std::move(*t));
  }
  work();
  for (auto& t : threads) t.join();
  if (firstErr) return base::Join(firstErr, tier.Close());

  std::sort(damaged.begin(), damaged.end());
  for (const auto& [path, digest] : damaged) {
    blockDetach d = detachBlockToQuarantine(path, kind, digest);
    if (d.detached) {
      // Listed in quarantine by recoverBlockQuarantineStats; counted and
      // reported here.
      if (metrics) {
        metrics->blockQuarantined.Inc();
        if (d.size > 0) metrics->blockQuarantinedBytes.Add(static_cast<double>(d.size));
      }
      blockNotes.quarantined(d.path, d.size);
    }
    if (d.err) return base::Join(d.err, tier.Close());
  }
  err = tier.Sync();
  return base::Join(err, tier.Close());
}

base::Error Manager::recoverBlockRecovery() {
  ASSIGN_OR_RETURN(base::File dir, openStableOwnedDirectory(blockRecoveryRoot));
  base::Error err = listBatches(dir, options.RecoveryBatchEntries, [&](const dirEntry& e) -> base::Error {
    if (!isBlockEvictName(e.name)) return {};
    return removeAllNoFollow(dir, e.name);
  });
  if (!err) err = dir.Sync();
  return base::Join(err, dir.Close());
}

base::Error Manager::recoverBlockQuarantineStats() {
  ASSIGN_OR_RETURN(base::File dir, openStableOwnedDirectory(blockQuarantineRoot));
  std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> found;  // (ctime), path
  std::vector<std::pair<std::string, int64_t>> sizes;  // path, bytes
  base::Error err = listBatches(dir, options.RecoveryBatchEntries, [&](const dirEntry& e) -> base::Error {
    if (e.name.find(".quarantine.") == std::string::npos) return {};
    auto f = openReadNoFollow(dir, e.name, false);
    if (!f) return {};
    auto st = f->Stat();
    base::Error closeErr = f->Close();
    if (st && !closeErr && S_ISREG(st->st_mode)) {
      const std::string path = base::path::Join(blockQuarantineRoot, e.name);
      sizes.push_back({path, st->st_size});
      found.push_back({{st->st_ctim.tv_sec, st->st_ctim.tv_nsec}, path});
    }
    return {};
  });
  err = base::Join(err, dir.Close());
  RETURN_IF_ERROR(err);
  // Oldest first, by when they were moved there (a rename sets the ctime).
  std::sort(found.begin(), found.end());
  base::UniqueLock l(mu);
  for (const auto& [path, size] : sizes) quarantine[path] = size;
  for (auto& [when, path] : found) blockQuarantineOrder.push_back(std::move(path));
  return trimBlockQuarantineLocked();
}

base::Error Manager::enforceRecoveredBlockBudget() {
  base::UniqueLock l(mu);
  const Digest none{};
  while (blockAdmissionOverBudgetLocked(0, 0, false, false, false)) {
    auto [progress, err] = evictOneBlockLocked(none, none);
    RETURN_IF_ERROR(err);
    if (!progress) return publication::ErrCapacityRejected;
  }
  return {};
}

}  // namespace quorvantis::cache
