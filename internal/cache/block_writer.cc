// The block tier's writer: admissions in batches, off the query's path.
//
// A batch writes its contents first, then its refs. In each tier every file
// is written under a temporary name and fsynced, then all are renamed, then
// each shard directory that received a name is fsynced once; only then is a
// file installed, so a lookup never finds what a crash could still take
// away, and a restart finds every block whose admission completed.
#include <set>
#include <thread>

#include "base/format.h"
#include "base/thread.h"
#include "internal/cache/block_ref.h"
#include "internal/cache/block_writer.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/publication/errors.h"

namespace quorvantis::cache {

namespace {

// Bytes of blocks waiting for the writer; a block that would go beyond is
// not admitted (a later read of it fetches it again).
constexpr int64_t kMaxPendingBytes = 64 << 20;
// Blocks per batch: enough that a cold query's blocks share their shard
// directories' fsyncs, few enough that a batch's open shards stay bounded
// (at most 256 per tier, one tier at a time).
constexpr size_t kMaxBatch = 4096;

}  // namespace

blockWriterState::blockWriterState() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stopCtx = std::move(ctx);
  stop = std::move(cancel);
}

namespace {

// The queue's size in the metrics, under w.mu.
void publishQueueLocked(const cacheCounters* c, const blockWriterState& w) REQUIRES(w.mu) {
  if (c == nullptr || !c->blockQueuedBytes) return;
  c->blockQueuedBytes.Set(static_cast<double>(w.pendingBytes));
  c->blockQueuedEntries.Set(static_cast<double>(w.pending.size()));
}

void countDropped(const cacheCounters* c, int64_t blocks, int64_t bytes) {
  if (c == nullptr || blocks <= 0) return;
  c->blockDropped.Add(static_cast<double>(blocks));
  if (bytes > 0) c->blockDroppedBytes.Add(static_cast<double>(bytes));
}

}  // namespace

bool Manager::handBlockToWriter(std::shared_ptr<blockAdmission> a) {
  blockWriterState& w = *blockWriter;
  base::UniqueLock l(w.mu);
  if (w.pending.contains(a->locator)) return true;  // already on its way
  const auto bytes = static_cast<int64_t>(a->data.size());
  if (w.stopping || w.pendingBytes + bytes > kMaxPendingBytes) {
    // Only a cache entry is lost; the metrics show a full queue.
    w.dropped++;
    countDropped(metrics.get(), 1, bytes);
    return true;
  }
  if (!w.thread) {
    auto started = base::StartThread("block writer", [this] { runBlockWriter(); });
    if (!started) return false;
    w.thread = std::move(*started);
  }
  w.pending[a->locator] = a;
  w.pendingBytes += bytes;
  w.queue.push_back(std::move(a));
  w.handed++;
  publishQueueLocked(metrics.get(), w);
  w.work.notify_one();
  return true;
}

void Manager::runBlockWriter() {
  blockWriterState& w = *blockWriter;
  for (;;) {
    std::vector<std::shared_ptr<blockAdmission>> batch;
    {
      base::UniqueLock l(w.mu);
      w.work.wait(l, [&] {
        w.mu.AssertHeld();  // the wait holds it
        return w.stopping || !w.queue.empty();
      });
      if (w.stopping) return;
      while (!w.queue.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(w.queue.front()));
        w.queue.pop_front();
      }
    }
    if (testPoint) testPoint("block-batch");
    admitBlockBatch(w.stopCtx, batch);
    base::UniqueLock l(w.mu);
    for (const auto& a : batch) {
      // Installed or failed: lookups go to the tier's maps from now on.
      auto it = w.pending.find(a->locator);
      if (it != w.pending.end() && it->second == a) w.pending.erase(it);
      const auto bytes = static_cast<int64_t>(a->data.size());
      w.pendingBytes -= bytes;
      if (a->err && w.stopping && base::Is(a->err, base::ErrCanceled)) {
        // Cut short by the stop: never written, like the queue's rest.
        w.dropped++;
        w.droppedAtStop++;
        w.droppedAtStopBytes += bytes;
      } else if (a->err) {
        w.failed++;
      }
    }
    w.finished += batch.size();
    publishQueueLocked(metrics.get(), w);
    w.settled.notify_all();
  }
}

void Manager::StopBlockWriter(base::Duration within) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), within);
  (void)FlushBlockAdmissions(ctx);
  cancel();
  stopBlockWriter();
}

void Manager::stopBlockWriter() {
  blockWriterState& w = *blockWriter;
  {
    base::UniqueLock l(w.mu);
    if (w.stopping && !w.thread) return;  // stopped already
    w.stopping = true;
    // What the writer has not taken yet is dropped: only cache entries.
    for (const auto& a : w.queue) {
      w.pending.erase(a->locator);
      const auto bytes = static_cast<int64_t>(a->data.size());
      w.pendingBytes -= bytes;
      w.droppedAtStopBytes += bytes;
    }
    w.dropped += static_cast<int64_t>(w.queue.size());
    w.droppedAtStop += static_cast<int64_t>(w.queue.size());
    w.finished += w.queue.size();
    w.queue.clear();
    w.work.notify_all();
    w.settled.notify_all();
  }
  w.stop();  // a running batch writes no further file and settles what it wrote
  if (w.thread) w.thread->join();
  int64_t blocks, bytes;
  {
    base::UniqueLock l(w.mu);
    w.thread.reset();
    blocks = w.droppedAtStop;
    bytes = w.droppedAtStopBytes;
    publishQueueLocked(metrics.get(), w);
  }
  if (blocks == 0) return;
  countDropped(metrics.get(), blocks, bytes);
  blockNotes.line(base::Sprintf(
      "cache: block writer stopped with %d blocks (%d bytes) not written; later reads fetch them again", blocks, bytes));
}

std::optional<orbelkv::blockcache::Value> Manager::pendingBlock(const Digest& locator,
                                                                const orbelkv::blockcache::Key& key) {
  blockWriterState& w = *blockWriter;
  base::UniqueLock l(w.mu);
  auto it = w.pending.find(locator);
  if (it == w.pending.end() || !(it->second->key == key)) return std::nullopt;
  return orbelkv::blockcache::Value{it->second->data, it->second->content};
}

base::Error Manager::FlushBlockAdmissions(const base::Context& ctx) {
  blockWriterState& w = *blockWriter;
  bool ended = false;  // guarded by w.mu
  auto onEnd = ctx.OnDone([&] {
    base::UniqueLock l(w.mu);
    ended = true;
    w.settled.notify_all();
  });
  base::UniqueLock l(w.mu);
  const uint64_t target = w.handed;
  w.settled.wait(l, [&] {
    w.mu.AssertHeld();  // the wait holds it
    return ended || w.finished >= target;
  });
  if (w.finished >= target) return {};
  l.unlock();
  return ctx.Err();
}

int64_t Manager::DroppedBlockAdmissions() {
  base::UniqueLock l(blockWriter->mu);
  return blockWriter->dropped;
}

int64_t Manager::FailedBlockAdmissions() {
  base::UniqueLock l(blockWriter->mu);
  return blockWriter->failed;
}

void Manager::admitBlockBatch(const base::Context& ctx, std::span<const std::shared_ptr<blockAdmission>> batch) {
  auto failAll = [&](const base::Error& err) {
    for (const auto& a : batch) {
      if (!a->err) a->err = err;
    }
  };
  if (base::Error err = blockAdmissionMu.LockContext(ctx)) return failAll(err);
  admissionLock held(&blockAdmissionMu);
  if (base::Error err = retryPendingBlockQuarantinesOwned(ctx)) return failAll(err);

  struct item {
    blockAdmission* a;
    std::string refBytes;
    int64_t size;
    // Held in blockReservedBytes / blockReservedEntries for the ref.
    int64_t reservedBytes = 0;
    bool reservedEntry = false;
    std::optional<size_t> content, ref;  // staged files
    std::shared_ptr<blockEntry> pin;
  };
  std::vector<item> items;
  items.reserve(batch.size());
  for (const auto& a : batch) {
    const auto size = static_cast<int64_t>(a->data.size());
    items.push_back(item{a.get(), encodeBlockRef(a->key, size, a->content), size});
  }
  auto releaseReservationLocked = [&](item& it) {
    mu.AssertHeld();  // the caller's
    blockReservedBytes -= it.reservedBytes;
    it.reservedBytes = 0;
    if (it.reservedEntry) blockReservedEntries--;
    it.reservedEntry = false;
  };

  // Contents. A block whose content is stored already has it verified and
  // pinned; identical bytes within the batch are written once.
  blockTierBatch contents(this, blockContentRoot);
  if (base::Error err = contents.open()) return failAll(err);
  struct stagedContent {
    size_t index;
    int64_t size;
  };
  std::map<Digest, stagedContent> staged;
  std::set<Digest> verified;  // stored contents read back in this batch
  for (item& it : items) {
    blockAdmission& a = *it.a;
    const auto refSize = static_cast<int64_t>(it.refBytes.size());
    if ((a.err = ctx.Err())) continue;
    if ((a.err = makeBlockBudgetRoom(it.size, refSize, a.content, a.locator))) continue;
    std::shared_ptr<blockEntry> entry;
    {
      base::UniqueLock l(mu);
      // The ref is written after every content of the batch; until then its
      // bytes and its entry are held for it, so that the blocks after it
      // make room for them too.
      if (!blockRefs.contains(a.locator)) {
        it.reservedEntry = true;
        blockReservedEntries++;
        if (!partials.contains(blockRefFinalPath(a.locator))) {
          it.reservedBytes = refSize;
          blockReservedBytes += refSize;
        }
      }
      auto e = blockContents.find(a.content);
      if (e != blockContents.end()) entry = e->second;
    }
    if (auto s = staged.find(a.content); s != staged.end()) {
      it.content = s->second.index;
      continue;
    }
    if (entry != nullptr) {
      if (entry->quarantining) {
        a.err = publication::ErrCapacityRejected;
        continue;
      }
      auto stored = verified.contains(a.content) ? base::Result<std::string>(std::string())
                                                 : readVerifiedBlockContent(ctx, it.size, a.content);
      if (stored) {
        verified.insert(a.content);
        auto pinned = pinBlockContent(a.content);
        if (pinned) {
          it.pin = *pinned;
        } else {
          a.err = pinned.error();
        }
        continue;
      }
      if (blockSafetyError(stored.error())) {
        a.err = stored.error();
        continue;
      }
      if ((a.err = quarantineBlockContentOwned(a.content))) continue;
    }
    auto index = contents.stage(a.data, a.content);
    if (!index) {
      a.err = index.error();
      continue;
    }
    staged[a.content] = stagedContent{*index, it.size};
    it.content = *index;
  }
  contents.commit();
  {
    base::UniqueLock l(mu);
    for (const auto& [digest, s] : staged) {
      if (!contents.result(s.index)) {
        installBlockContentLocked(blockContentFinalPath(digest), s.size, ++blockAccessClock, digest);
      }
    }
  }
  for (item& it : items) {
    if (it.a->err || !it.content) continue;
    if ((it.a->err = contents.result(*it.content))) continue;
    auto pinned = pinBlockContent(it.a->content);
    if (pinned) {
      it.pin = *pinned;
    } else {
      it.a->err = pinned.error();
    }
  }

  // Refs, for the blocks whose content is in place and pinned.
  blockTierBatch refs(this, blockRefRoot);
  const base::Error refsErr = refs.open();
  for (item& it : items) {
    if (it.a->err) continue;
    if (refsErr) {
      it.a->err = refsErr;
      continue;
    }
    auto index = refs.stage(it.refBytes, it.a->locator);
    {
      // Written or found: its bytes are counted where they lie now.
      base::UniqueLock l(mu);
      blockReservedBytes -= it.reservedBytes;
      it.reservedBytes = 0;
    }
    if (index) {
      it.ref = *index;
    } else {
      it.a->err = index.error();
    }
  }
  refs.commit();
  int admitted = 0;
  {
    base::UniqueLock l(mu);
    for (item& it : items) {
      blockAdmission& a = *it.a;
      if (!a.err && it.ref) a.err = refs.result(*it.ref);
      if (!a.err && it.ref) {
        const blockRef record{a.content, it.size, a.key};
        if (installBlockRefLocked(blockRefFinalPath(a.locator), static_cast<int64_t>(it.refBytes.size()),
                                  ++blockAccessClock, a.locator, record)) {
          admitted++;
        } else {
          a.err = ErrCorruptFullSegment;
        }
      }
      releaseReservationLocked(it);
    }
  }
  for (item& it : items) {
    if (it.pin != nullptr) it.a->err = base::Join(it.a->err, releaseBlockContentOwned(it.pin, it.a->content));
  }
  if (metrics) {
    for (int i = 0; i < admitted; i++) metrics->blockAdmitted.Inc();
  }
  maybePublishOccupancy();
}

}  // namespace quorvantis::cache
