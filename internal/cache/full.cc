// The full tier: acquiring hydrated segments, one shared hydration per
// digest, pins and access sequences.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/format.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/full_flight.h"
#include "internal/cache/full_verify.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"
#include "internal/cache/receipt.h"
#include "internal/publication/errors.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "internal/storage/counting.h"

namespace quorvantis::cache {

namespace {

// A caller that gave up or ran out of time says nothing about the data, so such an error must not
// lead to quarantine or count as a failed restore.
bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// These errors make pinLocked take its pin back; other access-log errors only turn the log off.
bool isAccessSafetyError(const base::Error& err) {
  return base::Is(err, ErrInvalidManagerOptions) || base::Is(err, ErrSecureFilesystemUnsupported);
}

// Two acquisitions share a flight without a second proof only through the
// very same store object.
bool sameObjectStore(const std::shared_ptr<orbelkv::ObjectStore>& a, const std::shared_ptr<orbelkv::ObjectStore>& b) {
  return a != nullptr && b != nullptr && a.get() == b.get();
}

// Runs fn when the scope ends.
template <typename F>
class scopeExit {
 public:
  explicit scopeExit(F fn) : fn_(std::move(fn)) {}
  ~scopeExit() { fn_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace

// Checks the arguments, works out the digest and leaves the rest to the flight for that digest.
// The copied commit is held by shared pointer because the flight keeps it too and may still be
// running after this caller has given up.
base::Result<std::unique_ptr<FullHandle>> Manager::AcquireFull(const base::Context& ctx,
                                                               std::shared_ptr<orbelkv::ObjectStore> store,
                                                               const v1::SegmentCommit* commit) {
  RETURN_IF_ERROR(ctx.Err());
  if (commit == nullptr || !commit->has_segment()) {
    return base::Err(base::Errorf("%w: commit is required", ErrInvalidOrUnauthoritativeCommit));
  }
  if (store == nullptr) return base::Err(base::Errorf("%w: object store is required", ErrInvalidOrUnauthoritativeCommit));
  if (base::Error err = publication::ValidateSegmentCommit(commit)) {
    return base::Err(base::Errorf("%w: %v", ErrInvalidOrUnauthoritativeCommit, err));
  }
  // From here on only our own copy is used: the caller may change theirs.
  auto copy = std::make_shared<const v1::SegmentCommit>(*commit);
  ASSIGN_OR_RETURN(Digest digest, metadataDigest(copy.get()));
  return acquireFullFlight(ctx, store, copy, digest);
}

// Joins or starts the digest's flight, waits for it, and on success takes a pin of its own for the
// handle it returns. mu is let go for the wait, for reads of the store and for closing the
// flight's handle, since closing one takes mu again to release its pin.
base::Result<std::unique_ptr<FullHandle>> Manager::acquireFullFlight(
    const base::Context& ctx, const std::shared_ptr<orbelkv::ObjectStore>& store,
    const std::shared_ptr<const v1::SegmentCommit>& commit, const Digest& digest) {
  joinResult joined;
  {
    base::UniqueLock l(mu);
    ASSIGN_OR_RETURN(joined, joinFullFlightLocked(store, commit, false, digest));
  }
  if (joined.retry) {
    // A flight of this commit reads another store: prove it in ours first.
    ASSIGN_OR_RETURN(v1::SegmentCommit loaded, validateAuthoritativeCommit(ctx, store.get(), commit.get()));
    RETURN_IF_ERROR(validateAuthoritativeInventory(ctx, store.get(), loaded));
    ASSIGN_OR_RETURN(Digest again, metadataDigest(&loaded));
    // The commit in our store must lead to the same digest, or the flight would hand us an entry
    // for other content.
    if (again != digest) return base::Err(ErrInvalidOrUnauthoritativeCommit);
    // The flight may have ended during the proof, in which case this join starts a new one on our
    // store.
    base::UniqueLock l(mu);
    ASSIGN_OR_RETURN(joined, joinFullFlightLocked(store, commit, true, digest));
  }
  const std::shared_ptr<fullFlight>& flight = joined.flight;

  // Under mu: counts a waiter out; the last one cancels an unfinished
  // flight, or takes over a finished flight's handle for closing.
  auto leaveLocked = [&]() -> std::unique_ptr<FullHandle> {
    if (flight->waiters > 0) flight->waiters--;
    if (flight->waiters > 0) return nullptr;
    // No waiter is left to use the handle. It is moved out instead of destroyed here because its
    // close takes mu.
    if (flight->complete) return std::move(flight->handle);
    flight->cancel();
    return nullptr;
  };
  auto leave = [&]() -> bool {
    std::unique_ptr<FullHandle> orphan;
    bool lastOfUnfinished;
    {
      base::UniqueLock l(mu);
      lastOfUnfinished = flight->waiters == 1 && !flight->complete;
      orphan = leaveLocked();
    }
    return lastOfUnfinished;  // orphan closes here, after mu is released
  };

  if (base::Error waitErr = flight->done.Wait(ctx)) {
    if (leave()) {
      // Our leaving cancelled the hydration: wait until its task has removed
      // its partial directory.
      (void)flight->done.Wait(base::Background());
    }
    return base::Err(ctx.Err() ? ctx.Err() : waitErr);
  }
  if (base::Error err = ctx.Err()) {
    (void)leave();
    return base::Err(err);
  }
  std::unique_ptr<FullHandle> orphan;
  std::shared_ptr<fullEntry> entry;
  base::Error failure;
  {
    base::UniqueLock l(mu);
    failure = flight->err;
    if (!failure) {
      entry = flight->entry;
      auto it = entries.find(digest);
      // Time passes between the end of the flight and this waiter's turn, so the entry must still
      // be the one in the map and not on its way out.
      if (entry == nullptr || it == entries.end() || it->second != entry || entry->evicting) {
        failure = ErrCorruptFullSegment;
      } else {
        failure = pinLocked(entry, digest);
      }
    }
    // This must follow pinLocked: the last waiter takes the flight's handle along, and closing
    // that drops the pin that has kept the entry from eviction so far.
    orphan = leaveLocked();
  }
  if (failure) return base::Err(failure);  // orphan closes after mu is released
  orphan.reset();  // the hydration's own pin goes after ours is counted
  if (base::Error err = configuredFinalMatches(entry->path)) {
    releaseProvisionalPin(entry, digest);
    return base::Err(err);
  }
  std::unique_ptr<FullHandle> h = handle(digest, entry);
  h->ObjectBytes = flight->objectBytes;  // set before done, which we waited for
  h->CacheBytes = flight->cacheBytes;
  return h;
}

// Runs as a task of its own. It hydrates without mu, then publishes the outcome in one locked
// step: the result and byte counts first, then the removal from inflight, then done. A waiter that
// wakes therefore finds the fields set, and a caller that comes later starts a new flight.
void Manager::runFullFlight(const std::shared_ptr<fullFlight>& flight, const Digest& digest) {
  // The store counts what the hydration reads on a counter of its own (a
  // counting store does; another counts nothing).
  auto [ctx, reads] = storage::WithIOCounter(flight->ctx);
  int64_t cacheBytes = 0;
  auto result = acquireFull(ctx, flight->store.get(), *flight->supplied, digest, &cacheBytes);
  flight->cancel();
  std::unique_ptr<FullHandle> orphan;
  {
    base::UniqueLock l(mu);
    flight->complete = true;
    flight->objectBytes = std::max<int64_t>(reads->Snapshot().BytesRead, 0);
    flight->cacheBytes = cacheBytes;
    if (result.has_value()) {
      flight->handle = std::move(*result);
      auto it = entries.find(digest);
      flight->entry = it == entries.end() ? nullptr : it->second;
    } else {
      flight->err = result.error();
    }
    auto it = inflight.find(digest);
    if (it != inflight.end() && it->second == flight) inflight.erase(it);
    flight->done.Set();
    // With waiters left, the last one to leave takes the handle. With none, it has to be closed
    // here, or the pin would stay for as long as the flight object lives.
    if (flight->waiters == 0) orphan = std::move(flight->handle);
  }
  // Nobody is left to take over the hydration's pin.
  orphan.reset();
}

// Under mu: joins the running flight of digest or starts one.
base::Result<joinResult> Manager::joinFullFlightLocked(const std::shared_ptr<orbelkv::ObjectStore>& store,
                                                       const std::shared_ptr<const v1::SegmentCommit>& commit,
                                                       bool ignoreStore, const Digest& digest) {
  auto it = inflight.find(digest);
  if (it != inflight.end()) {
    const std::shared_ptr<fullFlight>& flight = it->second;
    // An equal digest is not taken as proof of an equal commit: a caller with a different one is
    // refused and does not share the result.
    if (!sameCommit(*flight->supplied, *commit)) return base::Err(ErrInvalidOrUnauthoritativeCommit);
    if (!ignoreStore && !sameObjectStore(flight->store, store)) return joinResult{nullptr, true};
    flight->waiters++;
    return joinResult{flight, false};
  }
  auto flight = std::make_shared<fullFlight>();
  // The hydration's context belongs to no caller: a waiter that gives up
  // leaves it running for the others.
  std::tie(flight->ctx, flight->cancel) = base::WithCancel(base::Background());
  // The starter is the first waiter, counted before the task starts, so the task cannot take the
  // flight for abandoned.
  flight->waiters = 1;
  flight->supplied = commit;
  flight->store = store;
  inflight[digest] = flight;
  tasks->Go([this, flight, digest](const base::Context&) -> base::Error {
    runFullFlight(flight, digest);
    return {};
  });
  return joinResult{flight, false};
}

void Manager::cancelFlightLocked(const std::shared_ptr<fullFlight>& flight) { flight->cancel(); }

// Takes over a pin that is already counted: making a handle adds none, and closing it gives one
// back. The release names the entry as well as the digest, so it cannot lower the pins of a later
// entry with the same digest.
std::unique_ptr<FullHandle> Manager::handle(const Digest& digest, const std::shared_ptr<fullEntry>& entry) {
  return std::make_unique<FullHandle>(entry->path, digest, [this, digest, entry] { releaseProvisionalPin(entry, digest); });
}

void Manager::releaseProvisionalPin(const std::shared_ptr<fullEntry>& entry, const Digest& digest) {
  base::UniqueLock l(mu);
  auto it = entries.find(digest);
  if (it != entries.end() && it->second == entry && entry->pins > 0) entry->pins--;
}

// The result is at least 1, which leaves 0 for entries not used yet. At the top of the range the
// sequences are first renumbered, so with 3 entries the next one is 4; a wrap to 0 would make the
// newest use look like the oldest.
uint64_t Manager::nextAccessSequenceLocked() {
  if (accessClock == std::numeric_limits<uint64_t>::max()) renormalizeAccessSequencesLocked();
  return ++accessClock;
}

// Renumbers the entries from 1 in their present order, so sequences 5, 90 and 90 become 1, 2 and
// 3, the tie going by digest as it does in eviction. Numbers already logged no longer fit the new
// ones, hence the compaction mark.
void Manager::renormalizeAccessSequencesLocked() {
  std::vector<std::pair<Digest, std::shared_ptr<fullEntry>>> all(entries.begin(), entries.end());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.second->lastAccess != b.second->lastAccess) return a.second->lastAccess < b.second->lastAccess;
    return a.first < b.first;
  });
  uint64_t seq = 0;
  for (auto& [digest, entry] : all) entry->lastAccess = ++seq;
  accessClock = seq;
  accessNeedsCompact = true;
}

// The caller holds mu. Counts a pin, makes the entry the most recently used and logs that use. An
// entry being evicted is refused, and so is any pin while the configured root does not match. With
// the log disabled the new order is kept in memory alone.
base::Error Manager::pinLocked(const std::shared_ptr<fullEntry>& entry, const Digest& digest) {
  if (entry->evicting) return ErrCorruptFullSegment;
  RETURN_IF_ERROR(configuredRootMatches());
  const uint64_t previous = entry->lastAccess;
  const uint64_t seq = nextAccessSequenceLocked();
  entry->lastAccess = seq;
  entry->pins++;
  auto undo = [&] {
    entry->pins--;
    entry->lastAccess = previous;
  };
  if (accessDisabled) return {};
  base::Error err = appendAccessLocked(seq, digest);
  if (!err) return {};
  if (isAccessSafetyError(err)) {
    undo();
    return err;
  }
  // An ordinary log failure costs only the log; the pin stands.
  base::Error disableErr = disableAccessLogLocked();
  if (disableErr && isAccessSafetyError(disableErr)) {
    undo();
    return disableErr;
  }
  return {};
}

namespace {

// The entry's own status below dir, never following a final link.
base::Result<struct stat> lstatBelow(const base::File& dir, const std::string& rel) {
  ASSIGN_OR_RETURN(auto parent, openParentNoFollow(dir, rel));
  struct stat st;
  if (::fstatat(parent.first.fd(), parent.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Err(base::NewSysError("lstat", rel, errno));
  }
  return st;
}

}  // namespace

// Does the work of one flight, trying the cheaper sources first: an entry someone holds, an entry
// that passes verification, a directory on disk that has no entry, and at last a restore from the
// object store. The commit is proven against the store before any of these, so a cached copy is
// not handed out on the caller's word alone. found stays null when a restore is needed.
base::Result<std::unique_ptr<FullHandle>> Manager::acquireFull(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                               const v1::SegmentCommit& supplied, const Digest& digest,
                                                               int64_t* cacheBytes) {
  RETURN_IF_ERROR(validateOwnedDirectories({&fullRoot, &quarantineRoot, &recoveryRoot}));
  ASSIGN_OR_RETURN(base::File heldFull, openStableOwnedDirectory(fullRoot));

  // The proof against the object store.
  ASSIGN_OR_RETURN(v1::SegmentCommit commit, validateAuthoritativeCommit(ctx, store, &supplied));
  RETURN_IF_ERROR(validateAuthoritativeInventory(ctx, store, commit));
  ASSIGN_OR_RETURN(Digest loadedDigest, metadataDigest(&commit));
  if (loadedDigest != digest) {
    return base::Err(base::Errorf("%w: authoritative metadata digest changed", ErrInvalidOrUnauthoritativeCommit));
  }
  const std::string finalName = digestHex(digest);
  const std::string finalPath = base::path::Join(fullRoot, finalName);
  auto countHit = [&] {
    if (metrics) metrics->fullHit.Inc();
  };

  std::unique_ptr<FullHandle> found;
  for (;;) {
    base::UniqueLock l(mu);
    auto it = entries.find(digest);
    if (it == entries.end()) {
      l.unlock();
      ASSIGN_OR_RETURN(found, adoptFinalPath(ctx, commit, finalPath, digest, cacheBytes));
      break;
    }
    std::shared_ptr<fullEntry> entry = it->second;
    // A scrub may end with the entry removed or replaced, so after the wait the loop looks the
    // digest up again and does not go on with this entry.
    if (entry->scrubbing) {
      std::shared_ptr<base::Event> scrubDone = entry->scrubDone;
      l.unlock();
      if (scrubDone == nullptr) {
        return base::Err(base::Errorf("%w: scrub state has no completion signal", ErrCorruptFullSegment));
      }
      RETURN_IF_ERROR(scrubDone->Wait(ctx));
      continue;
    }
    // Read before our own pin is added, which would make it true in each case. The pin is then
    // taken before mu is dropped, so eviction leaves the entry alone while it is verified.
    const bool heldByOthers = entry->pins > 0;
    RETURN_IF_ERROR(pinLocked(entry, digest));
    l.unlock();
    if (heldByOthers) {
      // Someone is reading it: it was proven when first handed out.
      if (base::Error err = configuredFinalMatches(entry->path)) {
        releaseProvisionalPin(entry, digest);
        return base::Err(err);
      }
      countHit();
      return handle(digest, entry);
    }
    ASSIGN_OR_RETURN(found, adoptProvisionalEntry(ctx, entry, commit, finalPath, digest, cacheBytes));
    break;
  }
  if (found != nullptr) {
    countHit();
    return found;
  }

  if (metrics) metrics->fullMiss.Inc();
  const auto start = std::chrono::steady_clock::now();
  int64_t restored = 0, admitted = 0;
  auto result = restoreAndAdmitFull(ctx, store, commit, finalPath, heldFull, digest, &restored, &admitted);
  if (metrics) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A restore that failed or was cancelled may still have fetched data, so these bytes are
    // counted whatever the outcome.
    if (restored > 0) metrics->fullRestoredBytes.Add(static_cast<double>(restored));
    if (result.has_value()) {
      metrics->restoreSuccess.Observe(seconds);
      metrics->fullAdmitted.Inc();
      if (admitted > 0) metrics->fullAdmittedBytes.Add(static_cast<double>(admitted));
    } else if (isCancellation(result.error())) {
      metrics->restoreCanceled.Observe(seconds);
    } else {
      metrics->restoreError.Observe(seconds);
      metrics->fullFailed.Inc();
    }
  }
  maybePublishOccupancy();
  return result;
}

// Verifies an entry on which the caller already holds a pin. On success the pin passes to the
// returned handle; when verification fails it is given back. Null without an error sends the
// caller on to a fresh restore. A cancelled check proves nothing, so it returns before the
// quarantine and leaves the directory in place.
base::Result<std::unique_ptr<FullHandle>> Manager::adoptProvisionalEntry(const base::Context& ctx,
                                                                         const std::shared_ptr<fullEntry>& entry,
                                                                         const v1::SegmentCommit& commit,
                                                                         const std::string& finalPath,
                                                                         const Digest& digest, int64_t* cacheBytes) {
  int64_t read = 0;
  base::Error verifyErr = verifyFullEntry(ctx, entry->path, &commit, &read);
  if (cacheBytes != nullptr) *cacheBytes += std::max<int64_t>(read, 0);
  if (base::Error err = verifyErr) {
    releaseProvisionalPin(entry, digest);
    if (isCancellation(err)) return base::Err(err);
    RETURN_IF_ERROR(quarantineFinal(finalPath, digest));
    return std::unique_ptr<FullHandle>();  // hydrate afresh
  }
  {
    base::UniqueLock l(mu);
    auto it = entries.find(digest);
    // Replaced or removed meanwhile: a release would act on nothing.
    if (it == entries.end() || it->second != entry) return std::unique_ptr<FullHandle>();
  }
  if (base::Error err = configuredFinalMatches(entry->path)) {
    releaseProvisionalPin(entry, digest);
    return base::Err(err);
  }
  return handle(digest, entry);
}

// An entry whose pin is refused is taken out again, so a failure leaves none behind. The sequence
// 0 is only a start: pinLocked sets the real one at once.
base::Result<std::shared_ptr<fullEntry>> Manager::addPinnedEntryLocked(const Digest& digest,
                                                                    const std::string& finalPath,
                                                                    const v1::SegmentCommit& commit, int64_t size) {
  std::shared_ptr<fullEntry> entry = addEntryLocked(digest, finalPath, commit.segment().segment_id(), size, 0);
  if (base::Error err = pinLocked(entry, digest)) {
    removeEntryLocked(digest);
    return base::Err(err);
  }
  return entry;
}

// Takes in a final directory that is on disk but has no entry in the map. A missing directory is
// an ordinary miss and gives null, as does one that fails verification and is quarantined. No pin
// is held while it is verified, because there is no entry yet to carry one; the entry is added and
// pinned together at the end.
base::Result<std::unique_ptr<FullHandle>> Manager::adoptFinalPath(const base::Context& ctx,
                                                                  const v1::SegmentCommit& commit,
                                                                  const std::string& finalPath,
                                                                  const Digest& digest, int64_t* cacheBytes) {
  ASSIGN_OR_RETURN(std::string rel, relativePath(finalPath));
  auto st = lstatBelow(rootDir, rel);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return std::unique_ptr<FullHandle>();
    // Other errors are passed on, since taking them for absence would start a restore towards a
    // name that may be in use.
    return base::Err(st.error());
  }
  int64_t read = 0;
  base::Error verifyErr = verifyFullEntry(ctx, finalPath, &commit, &read);
  if (cacheBytes != nullptr) *cacheBytes += std::max<int64_t>(read, 0);
  if (base::Error err = verifyErr) {
    if (isCancellation(err)) return base::Err(err);
    RETURN_IF_ERROR(quarantineFinal(finalPath, digest));
    return std::unique_ptr<FullHandle>();
  }
  ASSIGN_OR_RETURN(int64_t size, fullEntrySize(commit));
  RETURN_IF_ERROR(configuredFinalMatches(finalPath));
  base::UniqueLock l(mu);
  ASSIGN_OR_RETURN(std::shared_ptr<fullEntry> entry, addPinnedEntryLocked(digest, finalPath, commit, size));
  return handle(digest, entry);
}

// Builds the entry in a partial directory inside fullRoot and gives it its final name by one
// rename, after the contents have been restored, opened as a segment, verified and synced. A
// half-written entry therefore does not appear under a final name. The entry joins the map last,
// already pinned for the returned handle.
base::Result<std::unique_ptr<FullHandle>> Manager::restoreAndAdmitFull(const base::Context& ctx,
                                                                       orbelkv::ObjectStore* store,
                                                                       const v1::SegmentCommit& commit,
                                                                       const std::string& finalPath,
                                                                       const base::File& heldFull,
                                                                       const Digest& digest, int64_t* restored,
                                                                       int64_t* admittedBytes) {
  *restored = 0;
  *admittedBytes = 0;
  ASSIGN_OR_RETURN(std::string suffix, randomHex(16));
  const std::string finalName = base::path::Base(finalPath);
  const std::string partialName = finalName + ".partial." + suffix;
  const std::string partialPath = base::path::Join(fullRoot, partialName);
  {
    base::UniqueLock l(mu);
    partials[partialPath] = 0;
  }
  base::Result<base::File> partialDir = base::Err(base::Error());
  if (base::Error err = configuredRootMatches()) {
    partialDir = base::Err(err);
  } else {
    partialDir = makeDirectoryNoFollow(heldFull, partialName, 0700);
  }
  if (!partialDir) {
    base::UniqueLock l(mu);
    partials.erase(partialPath);
    return base::Err(partialDir.error());
  }
  bool admitted = false;
  std::string cleanupName = partialName;
  // Declared ahead of the locks taken further down, so on an early return those are released
  // before this runs and takes mu itself. It reads admitted and cleanupName when it runs, so later
  // changes to them decide what is removed.
  scopeExit cleanup([&] {
    {
      base::UniqueLock l(mu);
      partials.erase(partialPath);
    }
    if (partialDir->valid()) (void)partialDir->Close();
    // A failed removal leaves the directory to the next recovery.
    if (!admitted) (void)removeAllNoFollow(heldFull, cleanupName);
  });

  RETURN_IF_ERROR(restoreFullEntry(ctx, store, *partialDir, commit, restored));
  if (testPoint) testPoint("restored");
  {
    // Opening through the descriptor checks the very directory just written, whatever its name
    // leads to by now.
    ASSIGN_OR_RETURN(std::string byDescriptor, descriptorDirectoryPath(*partialDir));
    ASSIGN_OR_RETURN(std::unique_ptr<segment::Reader> reader, segment::OpenLocalImmutableSegment(ctx, byDescriptor));
    base::Error identityErr = validateInternalPublicIdentity(reader.get(), &commit.segment());
    RETURN_IF_ERROR(base::Join(identityErr, reader->Close()));
  }
  RETURN_IF_ERROR(verifyDataFilesAt(ctx, *partialDir, commit));
  // The receipt is written after the data files have been verified, and the sync comes after it so
  // that it covers the receipt too.
  RETURN_IF_ERROR(writeReceipt(*partialDir, ".", commit));
  RETURN_IF_ERROR(syncDirectoryTree(*partialDir));
  ASSIGN_OR_RETURN(int64_t size, fullEntrySize(commit));

  // Held to the end, so admissions through here go one at a time and room made for one cannot be
  // used up by another before its entry is in the map. It is taken before mu, which makeBudgetRoom
  // and the last step lock inside it.
  base::UniqueLock finalize(finalizeMu);
  RETURN_IF_ERROR(ownedDirectoryMatches(fullRoot, heldFull));
  RETURN_IF_ERROR(makeBudgetRoom(size, digest));
  if (base::Error err = renameNoFollow(heldFull, partialName, finalName)) {
    // A failed rename with the final name present is reported as a concurrent admission; otherwise
    // the rename's own error is returned.
    struct stat st;
    if (::fstatat(heldFull.fd(), finalName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return base::Err(base::Errorf("%w: concurrent final admission", ErrCorruptFullSegment));
    }
    return base::Err(err);
  }
  // From here a failure removes the final directory we just put in place.
  cleanupName = finalName;
  if (::fsync(heldFull.fd()) != 0) return base::Err(base::NewSysError("fsync", fullRoot, errno));
  RETURN_IF_ERROR(ownedDirectoryMatches(fullRoot, heldFull));
  RETURN_IF_ERROR(configuredFinalMatches(finalPath));
  // Closed here and not left to the cleanup, which would drop a close error.
  RETURN_IF_ERROR(partialDir->Close());

  base::UniqueLock l(mu);
  ASSIGN_OR_RETURN(std::shared_ptr<fullEntry> entry, addPinnedEntryLocked(digest, finalPath, commit, size));
  // Set only once the entry is in the map and pinned; from here the cleanup leaves the directory
  // in place.
  admitted = true;
  *admittedBytes = size;
  return handle(digest, entry);
}

}  // namespace quorvantis::cache
