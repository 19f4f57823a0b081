// The persistent block tier: verified table blocks on local disk behind the
// store's blockcache::Cache, content-addressed in two levels (a content file
// named by the SHA-256 of its bytes, a ref file per block key naming it).
//
// blockAdmissionMu serialises admission batches and quarantines and is taken
// before mu. Lookups read files under a content pin without either lock.
#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/hash.h"
#include "internal/cache/block_ref.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/publication/errors.h"

namespace quorvantis::cache {

// These errors say nothing about the bytes in a file: a refused option, an unsupported filesystem,
// or the caller's own cancellation or deadline. Lookup hands them back as they are, because
// quarantining on them would cost a good block its place whenever a query was cancelled in
// mid-read.
bool blockSafetyError(const base::Error& err) {
  return base::Is(err, ErrInvalidManagerOptions) || base::Is(err, ErrSecureFilesystemUnsupported) ||
         base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

namespace {

bool isLowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// A friend of the manager, so outside the anonymous namespace.
class persistentBlockCache final : public orbelkv::blockcache::Cache {
 public:
  persistentBlockCache(Manager* m, std::string ns, base::Error err) : m_(m), ns_(std::move(ns)), err_(std::move(err)) {}

  base::Error Admit(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                    const orbelkv::blockcache::Value& value) override;
  base::Result<std::optional<orbelkv::blockcache::Value>> Lookup(const base::Context& ctx,
                                                                const orbelkv::blockcache::Key& key) override;
  base::Error Quarantine(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                         const base::Error& cause) override;

 private:
  base::Error normalizedKey(const orbelkv::blockcache::Key& key) const;
  // The end of a lookup that quarantined: the quarantine's error, or a miss.
  base::Result<std::optional<orbelkv::blockcache::Value>> missAfterQuarantine(base::Error quarantineErr);

  Manager* m_;
  std::string ns_;
  // Set when the namespace was malformed. normalizedKey returns it before looking at the key, so
  // such a cache refuses each call with the same error.
  base::Error err_;
};

// The gate that Admit, Lookup and Quarantine pass first, so a locator digest is computed there
// only for a key that has been checked. Zero lengths and versions are refused, as are ranges that
// blockRangeAddressable rejects.
base::Error persistentBlockCache::normalizedKey(const orbelkv::blockcache::Key& key) const {
  if (err_) return err_;
  if (key.Namespace != ns_ || key.ObjectKey.empty() || key.ObjectKey.size() > kMaxBlockObjectKey ||
      key.FramedLength == 0 || key.FrameVersion == 0 || !blockRangeAddressable(key.Offset, key.FramedLength) ||
      !cleanBlockObjectKey(key.ObjectKey).second) {
    return base::Errorf("%w: invalid or mismatched block locator", ErrInvalidManagerOptions);
  }
  return {};
}

// Success means that the writer has taken the block, not that it is on disk. A failure in a later
// batch does not reach this caller; only the inline path at the end returns the admission's own
// result.
base::Error persistentBlockCache::Admit(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                                        const orbelkv::blockcache::Value& value) {
  RETURN_IF_ERROR(normalizedKey(key));
  RETURN_IF_ERROR(ctx.Err());
  const std::string& data = value.Data;
  if (data.empty() || data.size() > static_cast<size_t>(kMaxBlockBytes)) {
    return base::Errorf("%w: decoded block size is outside cache bounds", ErrInvalidManagerOptions);
  }
  // The digest is computed from the bytes and compared with the caller's, since it becomes the
  // content file's name and a wrong one would file the bytes under a name that later reads reject.
  const Digest content = base::Sha256Digest(data);
  if (content != value.SHA256) return orbelkv::blockcache::ErrCorruptCachedBlock;
  auto a = std::make_shared<blockAdmission>();
  a->key = key;
  a->locator = locatorDigest(key);
  a->content = content;
  // A copy, because the admission can stay queued after the caller's value is gone.
  a->data = data;
  if (m_->handBlockToWriter(a)) return {};
  // No writer could be started: the block is admitted here, on the caller's
  // time, as a batch of one.
  m_->admitBlockBatch(ctx, std::span<const std::shared_ptr<blockAdmission>>(&a, 1));
  return a->err;
}

base::Result<std::optional<orbelkv::blockcache::Value>> persistentBlockCache::missAfterQuarantine(
    base::Error quarantineErr) {
  // A failed quarantine is returned as an error and is not counted as a lookup; only a completed
  // one becomes a counted miss.
  if (quarantineErr) return base::Err(quarantineErr);
  m_->countBlockLookup(false);
  return std::optional<orbelkv::blockcache::Value>();
}

// Tries the writer's pending blocks, then the map of installed refs, then the ref file and the
// content file it names. The lock mu is held just for the short map steps, so an entry can be
// replaced or evicted between them, and the later steps have to allow for that.
base::Result<std::optional<orbelkv::blockcache::Value>> persistentBlockCache::Lookup(
    const base::Context& ctx, const orbelkv::blockcache::Key& key) {
  RETURN_IF_ERROR(normalizedKey(key));
  RETURN_IF_ERROR(ctx.Err());
  const Digest locator = locatorDigest(key);
  // Pending blocks are asked before the map: a block that gets installed between the two steps is
  // then found in the map, where the reverse order could miss it in both.
  if (auto handed = m_->pendingBlock(locator, key)) {
    m_->countBlockLookup(true);
    return handed;
  }
  // Keeps the entry itself and not just its digest, so that forgetMissingBlockRef can tell it from
  // one installed later under the same locator.
  std::shared_ptr<blockRefEntry> noted;
  {
    base::UniqueLock l(m_->mu);
    auto it = m_->blockRefs.find(locator);
    if (it != m_->blockRefs.end()) noted = it->second;
  }
  if (noted == nullptr) {
    // Nothing installed under the key: no file of it is served, so none is
    // opened.
    m_->countBlockLookup(false);
    return std::optional<orbelkv::blockcache::Value>();
  }
  auto refBytes = m_->readBlockFileAtMost(m_->blockRefFinalPath(locator), kMaxBlockRefBytes);
  if (!refBytes) {
    // With no file there is nothing to move to quarantine, so only the map entry goes.
    if (base::Is(refBytes.error(), base::ErrNotExist)) {
      m_->forgetMissingBlockRef(noted, locator);
      m_->countBlockLookup(false);
      return std::optional<orbelkv::blockcache::Value>();
    }
    if (blockSafetyError(refBytes.error())) return base::Err(refBytes.error());
    return missAfterQuarantine(m_->quarantineBlockRef(ctx, locator));
  }
  auto ref = decodeBlockRef(*refBytes);
  // A ref file that decodes well can still belong to another key, for instance after being copied
  // to this path. Comparing the full key and its digest keeps such a file from serving the other
  // key's bytes.
  if (!ref || !(ref->key == key) || locatorDigest(ref->key) != locator) {
    return missAfterQuarantine(m_->quarantineBlockRef(ctx, locator));
  }
  auto pinned = m_->pinBlockContent(ref->content);
  if (!pinned) {
    // The ref names content that is not installed or is on its way to quarantine. It cannot be
    // served, so the ref is moved away too.
    if (base::Is(pinned.error(), base::ErrNotExist)) return missAfterQuarantine(m_->quarantineBlockRef(ctx, locator));
    if (pinned.error() == publication::ErrCapacityRejected) {
      // Evicted while this lookup read its ref: gone, as a miss.
      m_->countBlockLookup(false);
      return std::optional<orbelkv::blockcache::Value>();
    }
    return base::Err(pinned.error());
  }
  auto data = m_->readVerifiedBlockContent(ctx, ref->size, ref->content);
  // The pin is given back before the result is judged. Quarantining the content below would
  // otherwise have to wait for this lookup's own pin.
  RETURN_IF_ERROR(m_->releaseBlockContent(ctx, *pinned, ref->content));
  if (!data) {
    if (blockSafetyError(data.error())) return base::Err(data.error());
    return missAfterQuarantine(m_->quarantineBlockContent(ctx, ref->content));
  }
  {
    // The pin is gone by now, but the shared pointer still keeps the entry alive. The ref is
    // looked up afresh, as it may have been replaced or erased during the reads, and
    // stampBlockLocked checks that the content entry is still the installed one.
    base::UniqueLock l(m_->mu);
    const uint64_t clock = ++m_->blockAccessClock;
    auto it = m_->blockRefs.find(locator);
    m_->stampBlockLocked(**pinned, ref->content, it != m_->blockRefs.end() ? it->second.get() : nullptr, locator,
                         clock);
  }
  m_->countBlockLookup(true);
  m_->maybePublishOccupancy();
  return std::optional<orbelkv::blockcache::Value>(orbelkv::blockcache::Value{std::move(*data), ref->content});
}

// Moves the key's ref and then the content it names. The admission lock is held throughout, so no
// batch can install either of them halfway.
base::Error persistentBlockCache::Quarantine(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                                             const base::Error& cause) {
  (void)cause;  // the files are proven again on their next read
  RETURN_IF_ERROR(normalizedKey(key));
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(m_->blockAdmissionMu.LockContext(ctx));
  admissionLock held(&m_->blockAdmissionMu);
  const Digest locator = locatorDigest(key);
  // Learned before the ref is moved, since its path is empty afterwards. It stays unset when the
  // ref is missing or does not decode, and then just the ref is dealt with.
  std::optional<Digest> content;
  if (auto bytes = m_->readBlockFileAtMost(m_->blockRefFinalPath(locator), kMaxBlockRefBytes)) {
    if (auto ref = decodeBlockRef(*bytes)) content = ref->content;
  }
  RETURN_IF_ERROR(m_->quarantineBlockRefOwned(locator));
  if (!content) return {};
  return m_->quarantineBlockContentOwned(*content);
}

// A malformed namespace does not fail here but at the first call on the returned cache. That cache
// keeps a plain pointer to the manager, so it must not be used after the manager is gone.
std::shared_ptr<orbelkv::blockcache::Cache> Manager::PersistentBlocks(std::string_view ns) {
  base::Error err;
  if (!isLowerHex64(ns)) err = base::Errorf("%w: block namespace must be lowercase SHA-256", ErrInvalidManagerOptions);
  return std::make_shared<persistentBlockCache>(this, std::string(ns), std::move(err));
}

// Keeps the byte total and the idle index in step with the map. The map entry goes last because e
// refers to the object it may free; erasing an idle key that is absent, as for content with refs,
// changes nothing.
void Manager::eraseBlockContentLocked(std::map<Digest, std::shared_ptr<blockEntry>>::iterator it) {
  const blockEntry& e = *it->second;
  if (e.size > 0) blockStoredBytes -= e.size;
  blockIdleContents.erase({e.lastAccess, it->first});
  blockContents.erase(it);
}

// The content digest is copied out before the erase, which may free r. Dropping the reference
// afterwards can turn the content idle and so open to eviction.
void Manager::eraseBlockRefLocked(std::map<Digest, std::shared_ptr<blockRefEntry>>::iterator it) {
  const blockRefEntry& r = *it->second;
  if (r.size > 0) blockStoredBytes -= r.size;
  blockRefOrder.erase({r.lastAccess, it->first});
  const Digest content = r.content;
  blockRefs.erase(it);
  dropBlockContentRefLocked(content);
}

// The idle index holds the contents with no refs, keyed by last access and digest. The first ref
// therefore takes the content out of it, using the same lastAccess it was inserted with.
void Manager::addBlockContentRefLocked(const Digest& digest, blockEntry& entry) {
  if (entry.refs == 0) blockIdleContents.erase({entry.lastAccess, digest});
  entry.refs++;
}

// Content that has already left the map, or has no refs, is passed over, so the count cannot go
// below zero. When it falls from 1 to 0 the content joins the idle index.
void Manager::dropBlockContentRefLocked(const Digest& digest) {
  auto it = blockContents.find(digest);
  if (it == blockContents.end() || it->second->refs <= 0) return;
  if (--it->second->refs == 0) blockIdleContents.insert({it->second->lastAccess, digest});
}

// Each index key contains the old access time, so it is erased before lastAccess changes: idle
// content last used at 5 and stamped at 9 goes from {5, digest} to {9, digest}. Content that was
// replaced in the map gets no index entry.
void Manager::stampBlockLocked(blockEntry& content, const Digest& digest, blockRefEntry* ref, const Digest& locator,
                               uint64_t clock) {
  auto current = blockContents.find(digest);
  if (current != blockContents.end() && current->second.get() == &content && content.refs == 0) {
    blockIdleContents.erase({content.lastAccess, digest});
    blockIdleContents.insert({clock, digest});
  }
  content.lastAccess = clock;
  if (ref != nullptr) {
    blockRefOrder.erase({ref->lastAccess, locator});
    blockRefOrder.insert({clock, locator});
    ref->lastAccess = clock;
  }
}

// New content starts without refs and is therefore listed as idle until installBlockRefLocked
// names it.
void Manager::installBlockContentLocked(const std::string& path, int64_t size, uint64_t clock, const Digest& digest) {
  if (auto it = blockContents.find(digest); it != blockContents.end()) eraseBlockContentLocked(it);
  auto entry = std::make_shared<blockEntry>();
  entry->path = path;
  entry->size = size;
  entry->lastAccess = clock;
  blockContents[digest] = entry;
  if (size > 0) blockStoredBytes += size;
  blockIdleContents.insert({clock, digest});
}

// Returns false, with nothing changed, when the content cannot back the ref: absent, being
// quarantined, or of another size than the record states.
bool Manager::installBlockRefLocked(const std::string& path, int64_t refSize, uint64_t clock, const Digest& locator,
                                    const blockRef& record) {
  auto content = blockContents.find(record.content);
  if (content == blockContents.end() || content->second->quarantining || content->second->size < 0 ||
      content->second->size != record.size) {
    return false;
  }
  // Counted for the new entry before the old one lets go, so that content
  // named by both never looks unreferenced in between.
  addBlockContentRefLocked(record.content, *content->second);
  // Admitting the same key and content again takes refs from 1 to 2 above and back to 1 here.
  if (auto existing = blockRefs.find(locator); existing != blockRefs.end()) eraseBlockRefLocked(existing);
  auto entry = std::make_shared<blockRefEntry>();
  entry->path = path;
  entry->content = record.content;
  entry->size = refSize;
  entry->lastAccess = clock;
  blockRefs[locator] = entry;
  if (refSize > 0) blockStoredBytes += refSize;
  blockRefOrder.insert({clock, locator});
  return true;
}

// The two refusals mean different things to Lookup: ENOENT makes it quarantine the ref, while
// ErrCapacityRejected, for content being evicted, is a plain miss. The root is checked before pins
// is raised, so a failure leaves no pin behind.
base::Result<std::shared_ptr<blockEntry>> Manager::pinBlockContent(const Digest& digest) {
  base::UniqueLock l(mu);
  auto it = blockContents.find(digest);
  if (it == blockContents.end() || it->second->quarantining) {
    return base::Err(base::NewSysError("pin", blockContentFinalPath(digest), ENOENT));
  }
  if (it->second->evicting) return base::Err(publication::ErrCapacityRejected);
  RETURN_IF_ERROR(configuredRootMatches());
  it->second->pins++;
  return it->second;
}

// Returns true only when the last pin left content that waits for quarantine; the caller then has
// to move it. Comparing the entry keeps a reader of replaced content from lowering its successor's
// count.
bool Manager::unpinBlockContent(const std::shared_ptr<blockEntry>& entry, const Digest& digest) {
  base::UniqueLock l(mu);
  auto it = blockContents.find(digest);
  if (it == blockContents.end() || it->second != entry || entry->pins <= 0) return false;
  entry->pins--;
  return entry->pins == 0 && entry->quarantining;
}

// Takes blockAdmissionMu itself when it has content to move, so a caller that already holds the
// lock uses releaseBlockContentOwned. The pin is gone even if waiting for the lock fails.
base::Error Manager::releaseBlockContent(const base::Context& ctx, const std::shared_ptr<blockEntry>& entry,
                                         const Digest& digest) {
  if (!unpinBlockContent(entry, digest)) return {};
  // The last reader of content waiting for quarantine moves it now.
  RETURN_IF_ERROR(blockAdmissionMu.LockContext(ctx));
  admissionLock held(&blockAdmissionMu);
  return quarantineBlockContentOwned(digest);
}

base::Error Manager::releaseBlockContentOwned(const std::shared_ptr<blockEntry>& entry, const Digest& digest) {
  if (!unpinBlockContent(entry, digest)) return {};
  return quarantineBlockContentOwned(digest);
}

// Erases the entry only if it is still the one the lookup noted; a ref installed meanwhile under
// the same locator stays.
void Manager::forgetMissingBlockRef(const std::shared_ptr<blockRefEntry>& noted, const Digest& locator) {
  if (noted == nullptr) return;
  base::UniqueLock l(mu);
  auto it = blockRefs.find(locator);
  if (it == blockRefs.end() || it->second != noted) return;
  eraseBlockRefLocked(it);
}

}  // namespace quorvantis::cache
