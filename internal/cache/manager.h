// The disk cache of a worker: one cache root, two tiers.
//
// The full tier holds whole hydrated segments, one directory per segment
// keyed by the 32-byte metadata digest of its commit; the block tier holds
// remotely read table blocks behind the store's blockcache::Cache. Nothing in
// the cache is trusted: every item is proven before it is used, and whatever
// is damaged or unrecognised is quarantined or removed.
//
// Layout below the root (every directory 0700, every file 0600):
//   segments/sha256/<64 hex>                       final full entries
//   segments/sha256/<64 hex>.partial.<32 hex>      hydrations in progress
//   quarantine/full/<64 hex>.quarantine.<32 hex>   quarantined full entries
//   recovery/evict.<64 hex>.<32 hex>               entries detached by eviction
//   blocks/content/sha256/<2 hex>/<64 hex>         block contents
//   blocks/refs/sha256/<2 hex>/<64 hex>            block refs
//   quarantine/blocks/...                          quarantined block files
//   blocks/recovery/evict.(content|ref).<64>.<32>  block files detached by eviction
//   access.full.log                                recency of the full tier
//
// Every file operation runs relative to the held root descriptor and never
// follows a symbolic link; the owned directories are re-proven by device and
// inode before every change. An identity failure is a safety error (it wraps
// ErrInvalidManagerOptions): the operation stops and it never becomes a miss.
//
// Lock order: finalizeMu and blockAdmissionMu are each taken before mu, never
// while holding it. mu guards every map and entry and is held across
// eviction, quarantine renames and access-log writes, never while waiting for
// a hydration, a verification or the object store. The block writer's lock
// and the block notices' lock are leaves. clang's thread-safety analysis
// checks these rules (cmake/ThreadSafetyCheck.cmake).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/sync.h"
#include "internal/cache/block_index.h"
#include "internal/cache/block_notices.h"
#include "internal/cache/block_writer.h"
#include "internal/metrics/families.h"
#include "internal/metrics/series.h"
#include "orbelkv/blockcache/blockcache.h"
#include "orbelkv/objstore/object_store.h"

namespace quorvantis::v1 {
class SegmentCommit;
class SegmentMetadata;
}  // namespace quorvantis::v1

namespace quorvantis::segment {
class Reader;
}

namespace quorvantis::cache {

using Digest = base::Sha256Sum;

// The limits of one tier; 0 means unbounded.
struct Budget {
  int64_t MaxBytes = 0;
  int MaxEntries = 0;
};

struct ManagerOptions {
  std::string Root;  // required; made absolute and cleaned
  Budget Full;
  Budget Blocks;  // block entries are counted as ref files
  // Names per directory read during recovery, quarantine accounting and
  // partial-size observation; a term of the access log's record limit.
  // 0 means 64.
  int RecoveryBatchEntries = 0;
  int ScrubBatchEntries = 0;  // entries verified per scrub call; 0 means 16
  // The process's cache metric families; null means no metrics.
  const metrics::CacheMetrics* Metrics = nullptr;
  // Where the cache reports, one line each, what it did on its own: block
  // files it quarantined, blocks its writer could not write before it
  // stopped. Null: nowhere. Must outlive the manager.
  base::Writer* Log = nullptr;
};

struct ResidentOccupancy {
  uint64_t Epoch = 0;
  int64_t PinnedBytes = 0;
  int64_t EvictableBytes = 0;
  int64_t FreeBytes = 0;
};

struct ResidentSegment {
  std::string SegmentID;
  Digest MetadataDigest{};
};

struct ResidentSummary : ResidentOccupancy {
  std::vector<ResidentSegment> Residents;
  std::vector<std::string> Hottest;  // segment IDs, hottest first
};

struct Stats {
  int64_t TotalBytes = 0;
  int64_t UsedBytes = 0;
  int64_t PartialBytes = 0;
  int64_t QuarantinedBytes = 0;
  int64_t PinnedBytes = 0;
  int64_t EvictableBytes = 0;
  int TotalEntries = 0;
  int UsedEntries = 0;
  int PartialEntries = 0;
  int QuarantinedEntries = 0;
  int PinnedEntries = 0;
  int EvictableEntries = 0;
  int64_t BlockContentBytes = 0;
  int64_t BlockRefBytes = 0;
  int BlockContentEntries = 0;
  int BlockRefEntries = 0;
};

struct ScrubStats {
  int Examined = 0;
  int Quarantined = 0;
  int64_t BytesRead = 0;
};

// A pinned, verified final directory of the full tier. The directory stays
// safe from eviction and scrubbing until Close (or destruction). Close runs
// the release at most once, on any thread, and always returns no error.
// A handle must not outlive its manager.
class FullHandle {
 public:
  FullHandle(std::string path, Digest digest, std::function<void()> release)
      : Path(std::move(path)), Digest(digest), release_(std::move(release)) {}
  ~FullHandle() { (void)Close(); }
  FullHandle(const FullHandle&) = delete;
  FullHandle& operator=(const FullHandle&) = delete;

  base::Error Close();

  const std::string Path;  // absolute path of the final directory
  const cache::Digest Digest;
  // What the acquisition read: from the object store (the proof and any
  // hydration it waited for, whoever started it) and from the disk cache
  // (the verification of an entry nobody held).
  int64_t ObjectBytes = 0;
  int64_t CacheBytes = 0;

 private:
  std::once_flag once_;
  std::function<void()> release_;
};

// The in-memory record of one final directory of the full tier. Mutable
// fields are guarded by the manager's mu.
struct fullEntry {
  std::string path;
  std::string segmentID;
  int64_t size = 0;  // receipt length plus the commit's object sizes
  int pins = 0;
  bool evicting = false;
  bool scrubbing = false;
  std::shared_ptr<base::Event> scrubDone;  // set when that scrub ends
  uint64_t lastAccess = 0;                 // 0: none recorded
};

struct fullFlight;  // full_flight.h
struct joinResult;  // full_flight.h

// One block content file. Guarded by mu.
struct blockEntry {
  std::string path;
  int64_t size = 0;
  int pins = 0;
  int refs = 0;
  bool evicting = false;
  bool quarantining = false;
  // Its element in blockPendingQuarantines while queued.
  std::optional<std::list<Digest>::iterator> pendingQuarantine;
  uint64_t lastAccess = 0;
};

// One block ref file. Guarded by mu.
struct blockRefEntry {
  std::string path;
  Digest content{};
  int64_t size = 0;
  uint64_t lastAccess = 0;
};

// The decoded contents of a block ref file: which content (and how many
// bytes of it) a block key names.
struct blockRef {
  Digest content{};
  int64_t size = 0;
  orbelkv::blockcache::Key key;
};

// Where a detached block file went.
struct blockDetach {
  bool detached = false;
  std::string path;  // leftover in the recovery directory, or the quarantine path
  int64_t size = 0;  // quarantine: the file's size when it was a regular file
  base::Error err;
};

// A lock whose waiters honour their context: a one-token channel that holds
// the token while the lock is free.
class CAPABILITY("mutex") contextMutex {
 public:
  contextMutex() : token_(1) { (void)token_.TryPush(0); }
  void Lock() ACQUIRE() { (void)token_.Pop(base::Background()); }
  // Takes the lock, or returns ctx's error without it when ctx ends first.
  // The analysis counts the lock as held from the admissionLock that takes
  // it over (an error cannot say "acquired" to it).
  base::Error LockContext(const base::Context& ctx) { return base::internal::ToError(token_.Pop(ctx)); }
  void Unlock() RELEASE() { (void)token_.TryPush(0); }

 private:
  base::Queue<char> token_;
};

// Holds a contextMutex, taken by the caller, until destroyed.
class SCOPED_CAPABILITY admissionLock {
 public:
  explicit admissionLock(contextMutex* m) ACQUIRE(m) : m_(m) {}
  ~admissionLock() RELEASE() { m_->Unlock(); }
  admissionLock(const admissionLock&) = delete;
  admissionLock& operator=(const admissionLock&) = delete;

 private:
  contextMutex* m_;
};

// The metric series the cache counts into, resolved once.
struct cacheCounters {
  const metrics::CacheMetrics* family = nullptr;
  metrics::Counter fullHit, fullMiss, fullAdmitted, fullEvicted, fullQuarantined, fullFailed;
  metrics::Counter blockHit, blockMiss, blockAdmitted, blockEvicted, blockQuarantined;
  metrics::Counter fullAdmittedBytes, fullEvictedBytes, fullQuarantinedBytes, fullRestoredBytes;
  metrics::Counter blockAdmittedBytes, blockEvictedBytes, blockQuarantinedBytes;
  // Blocks handed to the writer that it never wrote (its queue was full, or
  // it stopped first), and what waits for it now.
  metrics::Counter blockDropped, blockDroppedBytes;
  metrics::Gauge blockQueuedBytes, blockQueuedEntries;
  metrics::Histogram restoreSuccess, restoreError, restoreCanceled;
  // Time of the last occupancy publication, nanoseconds since the epoch.
  std::atomic<int64_t> occupancyPublished{0};
};

class Manager;
class persistentBlockCache;  // blocks.cc
namespace testing {
class managerSeams;
}  // namespace testing

// Opens (creating what is missing) the cache root, recovers what an earlier
// process left behind, enforces both budgets and publishes the first
// occupancy. One manager per root per process; it is never closed.
base::Result<std::shared_ptr<Manager>> OpenManager(ManagerOptions options);

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A pinned handle on a verified local copy of the committed segment:
  // proves the commit against the store, then takes the resident entry,
  // adopts a verified directory found on disk, or hydrates it. All
  // acquisitions of one digest share one hydration.
  base::Result<std::unique_ptr<FullHandle>> AcquireFull(const base::Context& ctx,
                                                        std::shared_ptr<orbelkv::ObjectStore> store,
                                                        const v1::SegmentCommit* commit);

  // Whether the commit's digest names a resident entry not being evicted.
  bool FullCached(const v1::SegmentCommit* commit);
  // Whether a copy of size bytes could be admitted by evicting what is
  // evictable now, counting as evictable also the entries of releasable
  // that hold one pin only (pins their caller would give up for it).
  bool FullAdmissible(int64_t size, std::span<const Digest> releasable = {});
  // Whether admitting the commit's segment now needs a pinned entry
  // released: it is not resident, it fits the tier's limits on its own,
  // and evicting every entry that nobody holds would not make room for it.
  bool FullRoomNeedsRelease(const v1::SegmentCommit* commit);
  // Signalled (one pending signal at most) after each change of the set of
  // full entries.
  base::Mailbox<char>& ResidencyChanged() { return residencyChanged; }
  ResidentOccupancy GetResidentOccupancy();
  ResidentSummary GetResidentSummary(int hottest);
  Stats GetStats();
  void PublishOccupancy();
  // Re-proves up to max entries (at most ScrubBatchEntries), continuing
  // where the last scrub stopped; quarantines the idle ones that fail.
  // *stats (when given) has the statistics so far, also with an error.
  base::Error ScrubFull(const base::Context& ctx, int max, ScrubStats* stats);

  // The block tier as the store's block cache for one segment namespace (64
  // lower-case hexadecimal digits).
  // Always a view; a bad namespace is the error of every operation. Its
  // Admit checks the block and hands it to the tier's writer; lookups find
  // it at once, the disk once the writer has installed it.
  std::shared_ptr<orbelkv::blockcache::Cache> PersistentBlocks(std::string_view ns);
  // Waits until every block handed to the writer before the call has been
  // installed, has failed or was dropped, or until ctx ends (its error).
  base::Error FlushBlockAdmissions(const base::Context& ctx);
  // Lets the writer go on with what it was handed for at most within, then
  // stops it. What it could not write is dropped (a later read fetches it
  // again), counted, and reported in one line of the log. Later admissions
  // are dropped too. The manager's end stops it at once.
  void StopBlockWriter(base::Duration within);
  // Blocks handed to the writer that it dropped (its queue was full, or it
  // stopped first) or could not install.
  int64_t DroppedBlockAdmissions();
  int64_t FailedBlockAdmissions();

  const std::string& Root() const { return root; }

  // ---- Package-internal: the cache's own files and its tests. ----

  Manager() = default;

  // Identity operations (every failure wraps ErrInvalidManagerOptions).
  base::Error configuredRootMatches() const;
  base::Result<std::string> relativePath(std::string_view path) const;
  base::Result<base::File> openStableOwnedDirectory(const std::string& path) const;
  base::Error ownedDirectoryMatches(const std::string& path, const base::File& held) const;
  base::Error validateOwnedDirectories(std::initializer_list<const std::string*> paths) const;
  base::Error syncOwnedDirectory(const std::string& path) const;
  base::Error configuredFinalMatches(const std::string& finalPath) const;

  // Validation of entries (full_verify.cc).
  base::Result<int64_t> verifyDataFiles(const base::Context& ctx, const std::string& entryPath,
                                        const v1::SegmentCommit& commit) const;
  base::Result<int64_t> verifyFullEntryWithCommit(const base::Context& ctx, const std::string& entryPath,
                                                  const v1::SegmentCommit& receipt,
                                                  const v1::SegmentCommit* authoritative, int64_t bytesSoFar,
                                                  int64_t* bytesRead) const;
  // bytesRead, when given, receives the bytes read also on failure.
  base::Error verifyFullEntry(const base::Context& ctx, const std::string& entryPath,
                              const v1::SegmentCommit* authoritative, int64_t* bytesRead) const;

  // Full tier (full.cc).
  base::Result<std::unique_ptr<FullHandle>> acquireFullFlight(const base::Context& ctx,
                                                              const std::shared_ptr<orbelkv::ObjectStore>& store,
                                                              const std::shared_ptr<const v1::SegmentCommit>& commit,
                                                              const Digest& digest);
  // *cacheBytes (when given) adds the bytes read verifying a cached entry.
  base::Result<std::unique_ptr<FullHandle>> acquireFull(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                        const v1::SegmentCommit& commit, const Digest& digest,
                                                        int64_t* cacheBytes = nullptr);
  base::Result<std::unique_ptr<FullHandle>> adoptProvisionalEntry(const base::Context& ctx,
                                                                  const std::shared_ptr<fullEntry>& entry,
                                                                  const v1::SegmentCommit& commit,
                                                                  const std::string& finalPath, const Digest& digest,
                                                                  int64_t* cacheBytes = nullptr);
  base::Result<std::unique_ptr<FullHandle>> adoptFinalPath(const base::Context& ctx, const v1::SegmentCommit& commit,
                                                           const std::string& finalPath, const Digest& digest,
                                                           int64_t* cacheBytes = nullptr);
  base::Result<std::unique_ptr<FullHandle>> restoreAndAdmitFull(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                                const v1::SegmentCommit& commit,
                                                                const std::string& finalPath,
                                                                const base::File& heldFull, const Digest& digest,
                                                                int64_t* restored, int64_t* admitted);
  // addEntryLocked, pinned for the caller; nothing is left entered when the
  // pin fails.
  base::Result<std::shared_ptr<fullEntry>> addPinnedEntryLocked(const Digest& digest, const std::string& finalPath,
                                                                const v1::SegmentCommit& commit, int64_t size)
      REQUIRES(mu);
  base::Error pinLocked(const std::shared_ptr<fullEntry>& entry, const Digest& digest) REQUIRES(mu);
  uint64_t nextAccessSequenceLocked() REQUIRES(mu);
  void renormalizeAccessSequencesLocked() REQUIRES(mu);
  void releaseProvisionalPin(const std::shared_ptr<fullEntry>& entry, const Digest& digest);
  std::unique_ptr<FullHandle> handle(const Digest& digest, const std::shared_ptr<fullEntry>& entry);
  void cancelFlightLocked(const std::shared_ptr<fullFlight>& flight) REQUIRES(mu);

  // Eviction (eviction.cc).
  base::Error makeBudgetRoom(int64_t size, const Digest& digest);
  bool admissionOverBudget(unsigned __int128 total, int64_t count, int64_t size) const;
  std::vector<std::pair<Digest, std::shared_ptr<fullEntry>>> orderedEvictionCandidatesLocked(
      const Digest* exclude) const REQUIRES(mu);
  base::Error evictLocked(const std::shared_ptr<fullEntry>& entry, const Digest& digest) REQUIRES(mu);
  base::Error enforceRecoveredFullBudget();

  // Residency bookkeeping (residency.cc).
  // Enters the final directory at path as the entry for digest, replacing
  // any entry there was.
  std::shared_ptr<fullEntry> addEntryLocked(const Digest& digest, const std::string& path,
                                            const std::string& segmentID, int64_t size, uint64_t lastAccess)
      REQUIRES(mu);
  void addOrderLocked(const Digest& digest) REQUIRES(mu);
  void removeEntryLocked(const Digest& digest) REQUIRES(mu);
  void noteResidencyChangeLocked() REQUIRES(mu);
  ResidentOccupancy occupancyLocked() const REQUIRES(mu);
  std::pair<metrics::CacheOccupancy, metrics::CacheOccupancy> occupancies();
  void maybePublishOccupancy();
  void countBlockLookup(bool hit);
  static bool releasableLocked(const fullEntry& e, const Digest& digest, std::span<const Digest> releasable);

  // Access log (accesslog.cc).
  base::Error recoverAccessLogPartials();
  base::Error loadAccessLog();
  void finalizeRecoveredAccess();
  base::Error finishAccessRecovery();
  base::Error appendAccessLocked(uint64_t sequence, const Digest& digest) REQUIRES(mu);
  base::Error compactAccessLogLocked() REQUIRES(mu);
  base::Error degradeAccessLog(const base::Error& err);
  base::Error abandonAccessLog(const base::Error& err);
  base::Error disableAccessLogLocked() REQUIRES(mu);
  int64_t accessRecordLimitLocked() const REQUIRES(mu);
  int64_t startupAccessRecordLimit() const;

  // Recovery, quarantine and scrub (recovery.cc).
  base::Error recoverFull();
  base::Error recoverFinal(const std::string& name, const std::string& path);
  base::Error recoverEvictions();
  base::Error recoverQuarantineStats();
  base::Error removeOwnedPartial(const std::string& path);
  base::Error quarantineFinal(const std::string& path, const Digest& digest);
  base::Error quarantineFinalLocked(const std::string& path, const Digest& digest) REQUIRES(mu);

  // Block tier: files (block_files.cc).
  std::string blockContentFinalPath(const Digest& digest) const;
  std::string blockRefFinalPath(const Digest& digest) const;
  base::Error syncBlockParent(const std::string& tierDir, const base::File& shard) const;
  base::Result<std::string> readBlockFileAtMost(const std::string& path, int64_t limit) const;
  base::Result<std::string> readBoundedBlockFile(const std::string& path, int64_t size) const;
  base::Result<std::string> readVerifiedBlockContent(const base::Context& ctx, int64_t size,
                                                     const Digest& digest) const;

  // Block tier: the writer and its batches (block_writer.cc).
  // Hands a checked block to the writer, starting it when it is not running;
  // false when it cannot be started (the caller admits the block itself).
  bool handBlockToWriter(std::shared_ptr<blockAdmission> a);
  void runBlockWriter();
  void stopBlockWriter();
  // The value of a block handed to the writer and not yet installed.
  std::optional<orbelkv::blockcache::Value> pendingBlock(const Digest& locator, const orbelkv::blockcache::Key& key);
  // Admits the blocks of one batch, setting each one's err: contents first,
  // then refs, each tier's files renamed together and each shard directory
  // fsynced once; a block is installed only after that.
  void admitBlockBatch(const base::Context& ctx, std::span<const std::shared_ptr<blockAdmission>> batch);

  // Block tier: lookup, pins (blocks.cc).
  // Every change of the block maps, of an entry's refs and of its
  // lastAccess goes through these, which keep the running totals and the
  // eviction indexes.
  void eraseBlockContentLocked(std::map<Digest, std::shared_ptr<blockEntry>>::iterator it) REQUIRES(mu);
  void eraseBlockRefLocked(std::map<Digest, std::shared_ptr<blockRefEntry>>::iterator it) REQUIRES(mu);
  void addBlockContentRefLocked(const Digest& digest, blockEntry& entry) REQUIRES(mu);
  void dropBlockContentRefLocked(const Digest& digest) REQUIRES(mu);
  void stampBlockLocked(blockEntry& content, const Digest& digest, blockRefEntry* ref, const Digest& locator,
                        uint64_t clock) REQUIRES(mu);
  bool installBlockRefLocked(const std::string& path, int64_t refSize, uint64_t clock, const Digest& locator,
                             const blockRef& record) REQUIRES(mu);
  void installBlockContentLocked(const std::string& path, int64_t size, uint64_t clock, const Digest& digest)
      REQUIRES(mu);
  base::Result<std::shared_ptr<blockEntry>> pinBlockContent(const Digest& digest);
  bool unpinBlockContent(const std::shared_ptr<blockEntry>& entry, const Digest& digest);
  base::Error releaseBlockContent(const base::Context& ctx, const std::shared_ptr<blockEntry>& entry,
                                  const Digest& digest);
  base::Error releaseBlockContentOwned(const std::shared_ptr<blockEntry>& entry, const Digest& digest)
      REQUIRES(blockAdmissionMu);
  void forgetMissingBlockRef(const std::shared_ptr<blockRefEntry>& noted, const Digest& locator);

  // Block tier: budget and eviction (block_budget.cc).
  base::Error makeBlockBudgetRoom(int64_t contentSize, int64_t refSize, const Digest& content, const Digest& locator);
  bool blockAdmissionOverBudgetLocked(int64_t contentSize, int64_t refSize, bool countContent, bool countRef,
                                      bool addEntry) const REQUIRES(mu);
  // Frees one thing; the bool is whether it made progress. Called with mu
  // held (through the caller's scoped lock) and blockAdmissionMu held (or
  // alone, while opening); these release mu while files are moved and hold
  // it again before they return.
  std::pair<bool, base::Error> evictOneBlockLocked(const Digest& protectedContent, const Digest& protectedLocator)
      REQUIRES(mu);
  base::Error evictBlockRefLocked(const std::shared_ptr<blockRefEntry>& entry, const Digest& locator,
                                  const Digest& protectedContent) REQUIRES(mu);
  base::Error evictBlockContentLocked(const std::shared_ptr<blockEntry>& entry, const Digest& digest) REQUIRES(mu);
  blockDetach detachBlockToRecovery(const std::string& path, std::string_view kind, const Digest& digest);

  // Block tier: quarantine and recovery (block_recovery.cc).
  base::Result<base::File> openBlockSourceDirectory(const std::string& path, std::string_view name,
                                                    std::string_view kind) const;
  blockDetach detachBlockToQuarantine(const std::string& path, std::string_view kind, const Digest& digest);
  base::Error quarantineBlockRef(const base::Context& ctx, const Digest& locator);
  base::Error quarantineBlockRefOwned(const Digest& locator) REQUIRES(blockAdmissionMu);
  base::Error quarantineBlockRefLocked(const Digest& locator) REQUIRES(mu);
  // Records where a detached block file went, if it went anywhere, reports
  // it, and keeps the quarantine within its bound.
  void noteBlockQuarantinedLocked(const blockDetach& d) REQUIRES(mu);
  // Deletes the oldest quarantined block files beyond kKeptQuarantinedBlocks.
  base::Error trimBlockQuarantineLocked() REQUIRES(mu);
  base::Error quarantineBlockContent(const base::Context& ctx, const Digest& digest);
  base::Error quarantineBlockContentOwned(const Digest& digest) REQUIRES(blockAdmissionMu);
  base::Error quarantineBlockContentLocked(const Digest& digest) REQUIRES(mu);
  void queuePendingBlockQuarantineLocked(const std::shared_ptr<blockEntry>& entry, const Digest& digest) REQUIRES(mu);
  base::Error retryPendingBlockQuarantinesOwned(const base::Context& ctx) REQUIRES(blockAdmissionMu);
  base::Error recoverBlocks();
  base::Error recoverBlockRecovery();
  base::Error recoverBlockQuarantineStats();
  // Rebuilds one tier (blockContentRoot or blockRefRoot) from its files:
  // deletes temporaries, proves every block file (content against its name;
  // a ref decoded, named by its key's locator and bound to its content),
  // installs the good ones and moves the rest to quarantine. The shards are
  // shared out among as many threads as the process may run on.
  base::Error scanBlockTree(const std::string& tierDir);
  base::Error enforceRecoveredBlockBudget();

  // Full tier: a flight's hydration and its joining (full.cc).
  void runFullFlight(const std::shared_ptr<fullFlight>& flight, const Digest& digest);
  base::Result<joinResult> joinFullFlightLocked(const std::shared_ptr<orbelkv::ObjectStore>& store,
                                                const std::shared_ptr<const v1::SegmentCommit>& commit,
                                                bool ignoreStore, const Digest& digest) REQUIRES(mu);
  // Settles the eviction of content marked evicting once its file was (or
  // was not) moved away (block_budget.cc).
  base::Error settleContentEvictionLocked(const std::shared_ptr<blockEntry>& entry, const Digest& digest,
                                          const blockDetach& d) REQUIRES(mu);
  // Bytes on disk of a partial directory and of the restore temporaries
  // beside it; what cannot be measured adds nothing (residency.cc).
  int64_t observedPartialBytes(const std::string& partialPath, int batch) const;

 private:
  // The cache's own code that reaches the state; tests and benchmarks go
  // through testing::managerSeams (manager_seams.h).
  friend base::Result<std::shared_ptr<Manager>> OpenManager(ManagerOptions options);
  friend class persistentBlockCache;
  friend class blockTierBatch;
  friend class testing::managerSeams;

  std::string root;
  base::File rootDir;  // start of every descriptor-relative operation
  // The anchored root: a second descriptor on the root through which
  // lookups go component by component without following links, so they
  // cannot leave it.
  base::File rootFS;
  std::string fullRoot, quarantineRoot, recoveryRoot;
  std::string blockContentRoot, blockRefRoot, blockQuarantineRoot, blockRecoveryRoot;
  ManagerOptions options;
  std::unique_ptr<cacheCounters> metrics;  // null without complete metrics
  // Identity of each owned directory as created at open, by root-relative
  // path; written only by OpenManager.
  std::map<std::string, struct stat> ownedDirectory;

  base::Mutex finalizeMu ACQUIRED_BEFORE(mu);
  contextMutex blockAdmissionMu ACQUIRED_BEFORE(mu);
  mutable base::Mutex mu;

  // Guarded by mu.
  std::map<Digest, std::shared_ptr<fullEntry>> entries GUARDED_BY(mu);
  std::map<Digest, std::shared_ptr<fullFlight>> inflight GUARDED_BY(mu);
  std::vector<Digest> order GUARDED_BY(mu);
  std::map<Digest, size_t> orderIndex GUARDED_BY(mu);
  // Absolute path -> bytes; each sums the block tier's share (partials
  // below "blocks", quarantine below blockQuarantineRoot) as it changes.
  pathBytes partials GUARDED_BY(mu);
  pathBytes quarantine GUARDED_BY(mu);
  uint64_t accessClock GUARDED_BY(mu) = 0;
  size_t scrubCursor GUARDED_BY(mu) = 0;
  uint64_t residencyEpoch GUARDED_BY(mu) = 0;
  std::map<Digest, uint64_t> accessRecovered GUARDED_BY(mu);  // only while opening
  int64_t accessRecords GUARDED_BY(mu) = 0;
  bool accessNeedsCompact GUARDED_BY(mu) = false;
  bool accessDisabled GUARDED_BY(mu) = false;
  std::map<Digest, std::shared_ptr<blockEntry>> blockContents GUARDED_BY(mu);
  std::map<Digest, std::shared_ptr<blockRefEntry>> blockRefs GUARDED_BY(mu);
  // What admissions of the running batch will add once installed and is
  // not yet on disk: ref bytes and ref entries, counted by the budget.
  int64_t blockReservedBytes GUARDED_BY(mu) = 0;
  int64_t blockReservedEntries GUARDED_BY(mu) = 0;
  // The sizes above 0 of every content and ref entry.
  int64_t blockStoredBytes GUARDED_BY(mu) = 0;
  // Eviction order: every ref, and the content entries no ref names, by
  // (lastAccess, digest).
  std::set<std::pair<uint64_t, Digest>> blockRefOrder GUARDED_BY(mu);
  std::set<std::pair<uint64_t, Digest>> blockIdleContents GUARDED_BY(mu);
  std::list<Digest> blockPendingQuarantines GUARDED_BY(mu);
  // The quarantined block files, oldest first; the quarantine keeps the
  // newest kKeptQuarantinedBlocks for inspection and deletes the rest.
  static constexpr size_t kKeptQuarantinedBlocks = 64;
  std::deque<std::string> blockQuarantineOrder GUARDED_BY(mu);
  uint64_t blockAccessClock GUARDED_BY(mu) = 0;

  base::Mailbox<char> residencyChanged;

  // Lines for ManagerOptions::Log from the block tier.
  blockNotices blockNotes;

  // Called, when set, at named points of long operations ("restored" after a
  // hydration's copy, "detached" after an eviction's rename, "scrub-verify"
  // before a scrub's verification, "block-written" before the renames of a
  // batch's files in one tier, "block-renamed" after them and before their
  // shard fsyncs, "block-batch" before the writer admits a batch,
  // "block-detached" after a block eviction's rename), so crash and
  // cancellation tests can act there. Set before the manager is shared.
  std::function<void(std::string_view point)> testPoint;

  // The block writer; stopped first when the manager goes away.
  std::unique_ptr<blockWriterState> blockWriter = std::make_unique<blockWriterState>();

  // Hydration tasks; declared last so that they are joined before anything
  // they use is destroyed.
  std::unique_ptr<base::TaskGroup> tasks = std::make_unique<base::TaskGroup>();
};

// The resolved series of family, or null when it is absent or incomplete.
std::unique_ptr<cacheCounters> newCacheCounters(const metrics::CacheMetrics* family);

// Access-log records: digest, sequence, check.
std::string encodeAccessRecord(uint64_t sequence, const Digest& digest);
// False unless the check holds and the sequence is not 0.
bool decodeAccessRecord(std::string_view record, Digest* digest, uint64_t* sequence);

// The segment IDs of the limit hottest residents, hottest first.
std::vector<std::string> hottestResidents(const std::vector<ResidentSegment>& residents,
                                          const std::vector<uint64_t>& sequences, int limit);

// Lexical containment of target in base (base itself included).
bool pathWithin(std::string_view base, std::string_view target);
// 2n lower-case hexadecimal digits from n bytes of the secure random source.
base::Result<std::string> randomHex(size_t n);
// Copies reader into writer through buf, checking ctx before every read.
// Returns the bytes written; *written (when given) has them on failure too.
base::Result<int64_t> copyContext(const base::Context& ctx, base::Writer& w, base::Reader& r, std::span<char> buf,
                                  int64_t* written = nullptr);
// Folds errors into one whose text is their texts joined by "; ", of which
// only the last present one stays identifiable.
base::Error errorsJoin(std::initializer_list<base::Error> errs);
// The 64 lower-case hexadecimal digits of a digest.
std::string digestHex(const Digest& d);
// Whether err of the block tier is returned as it is and never leads to a
// quarantine: a refused path or identity, or an ended context.
bool blockSafetyError(const base::Error& err);

}  // namespace quorvantis::cache
