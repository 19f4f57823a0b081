// Table handles and the table cache.
//
// Every live table of a column family is a reference-counted tableHandle:
// its manifest record, its family (tableFamily) and a count of holders (the
// family's level lists, read views, running compactions and other
// operations). A handle has no open file of its own; its reader is opened on
// demand and kept in the database's tableCache, which bounds the number of
// open readers and their resident bytes, evicts with a clock (second
// chance) in 16 shards and opens each table at most once at a time. When the
// last reference goes, the reader and cached blocks are dropped, the local
// file is deleted through deferred deletion (deletions.h) and the table's
// blob references are released (blob.h). A reader holding a reference
// therefore keeps the table's file on disk after the table left the family.
//
// Ownership, as the database uses it:
//   DB            makes one tableCache (newTableCache) at open and closes it
//                 at Close after every family's closeTables; it bundles it
//                 with the other database-wide services in tableServices.
//   ColumnFamily  makes one tableFamily (shared_ptr) with those services,
//                 its name, directory, comparator and blob tracker; delegates
//                 openTableReader, releaseBlobs and the table side of
//                 closeResources (closeTables) to it; calls setNames on a
//                 rename. Its levels hold tableRef values, one reference
//                 each (newTableHandle gives the first); a read view's copy
//                 of the levels is a copy of tableRefs, one more reference
//                 each. Removing a table from the levels drops the family's
//                 tableRef; the last release anywhere cleans up.
//   Every handle  holds its tableFamily (shared_ptr), which holds the
//                 services: a handle outliving its family or the database
//                 record still finds what its clean-up needs.
//
// Teardown: closeTables (from closeResources: database close, drop, clear,
// a failed open) closes the family's table side. A handle whose last
// reference goes after that frees its memory and its cached reader only: no
// file is deleted and no blob reference released, so dropping the levels of
// a closed family never deletes live tables. The family must call
// closeTables before it drops its level references at destruction.
//
// Lock order: the database's `mu`, then a family's `mu`, then a table-cache
// shard mutex; `openMu` before a shard mutex. Under a shard mutex only the
// reader's own close runs (which takes the open-file cache's lock). Readers
// are opened with no cache lock held. A handle's clean-up may run under a
// family's `mu` (the release of a replaced read view) and takes a shard
// mutex, the deletion state's and the blob tracker's mutexes, one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/sst/format.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/stats.h"

namespace orbelkv {

namespace blockcache {
class Cache;
}
namespace cache {
class BlockCache;
class FileCache;
}  // namespace cache
class blobTracker;
class deletionState;
class objectMirror;
class tierRegistry;

// ---------------------------------------------------------------------------
// The table cache.

// MaxOpenReaders: 0 becomes 512, a negative value 0 (no bound).
int normalizeMaxOpenReaders(int n);
// MaxReaderBytes: 0 becomes 1 GiB, a negative value 0 (no bound).
int64_t normalizeMaxReaderBytes(int64_t n);

class tableCache {
  struct entry;
  struct shard;

 public:
  static constexpr int kShards = 16;

  // A pin of one cached reader: the reader stays open until the lease is
  // released (release(), or destruction), exactly once. The cache must
  // outlive the lease; holders of a table handle's lease keep the handle
  // referenced, and the handle keeps the cache.
  class lease {
   public:
    lease() = default;
    ~lease() { release(); }
    lease(lease&& o) noexcept = default;
    lease& operator=(lease&& o) noexcept = default;
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;

    sst::Reader* get() const { return e_ ? e_->reader.get() : nullptr; }
    sst::Reader* operator->() const { return get(); }
    sst::Reader& operator*() const { return *get(); }
    explicit operator bool() const { return e_ != nullptr; }
    // Takes no cache lock: the entry's last holder closes its reader.
    void release() { e_.reset(); }

   private:
    friend class tableCache;
    explicit lease(std::shared_ptr<entry> e) : e_(std::move(e)) {}
    std::shared_ptr<entry> e_;
  };

  using openFunc = std::function<base::Result<std::unique_ptr<sst::Reader>>()>;

  ~tableCache();
  tableCache(const tableCache&) = delete;
  tableCache& operator=(const tableCache&) = delete;

  // The cached reader of table id, opened with open on a miss (with no cache
  // lock held; concurrent acquirers of one id wait for a single open). An
  // open error is returned and nothing is cached.
  // keep is held by the entry until its reader is closed: whatever the
  // reader relies on (the open-file cache, a tier's store), so that a reader
  // closed late (its last lease released after the database let go) still
  // finds it.
  base::Result<lease> acquire(uint64_t id, const openFunc& open, const std::shared_ptr<const void>& keep = {});
  // Caches an already open reader; when id is cached already, the given
  // reader is closed instead.
  void install(uint64_t id, std::unique_ptr<sst::Reader> reader, std::shared_ptr<const void> keep = {});
  // Drops id from the cache; its reader closes now, or at its last release
  // when pinned.
  void evict(uint64_t id);
  // Store the normalised bound, then evict down to it (as far as unpinned,
  // unused readers allow).
  void setMaxOpen(int n);
  void setMaxBytes(int64_t n);
  // Drops every entry (database close); pinned readers close at their last
  // release.
  void close();
  TableCacheStats stats() const;

  // Whether the cache holds at most half of each bound: readers may then be
  // kept open by read views (pinnedReader) without keeping it over them.
  bool roomToPin() const;

  // Runs the clock over the shards until the cache is within its bounds (32
  // shard visits at most); the number of entries evicted.
  int enforceBounds();
  void evictToBound();
  bool overBound() const;
  // The shard of a table id: (id * 0x9E3779B97F4A7C15) >> 32, low 4 bits.
  static int shardFor(uint64_t id);

 private:
  friend std::shared_ptr<tableCache> newTableCache(int maxOpen, int64_t maxBytes);
  tableCache(int maxOpen, int64_t maxBytes);

  int evictFromShard(shard& s);
  std::shared_ptr<entry> makeEntry(uint64_t id, std::unique_ptr<sst::Reader> reader,
                                   std::shared_ptr<const void> keep);

  // Held by its shard while cached and by every lease: the reader closes
  // when the last of them lets go, so a lease is given back with one atomic
  // decrement and no lock (every point read takes and gives back one per
  // table it probes).
  struct entry {
    ~entry();
    uint64_t id = 0;
    std::unique_ptr<sst::Reader> reader;
    std::shared_ptr<const void> keep;  // dropped after the reader closes
    int64_t cost = 0;
    std::atomic<bool> referenced{false};
  };
  // The shard's own holds on a cached entry: its map and its clock.
  static constexpr long kShardHolds = 2;
  // Each on cache lines of its own: lookups of different shards never
  // contend.
  struct alignas(64) shard {
    mutable std::mutex mu;  // guards the fields below; only a reader's close runs under it
    std::unordered_map<uint64_t, std::shared_ptr<entry>> entries;
    std::vector<std::shared_ptr<entry>> clock;  // insertion order
    size_t hand = 0;
    // The cache's hit and miss counts, kept per shard (stats sums them).
    uint64_t hits = 0;
    uint64_t misses = 0;
  };

  shard shards_[kShards];
  std::atomic<int64_t> maxOpen_{0};
  std::atomic<int64_t> maxBytes_{0};
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<uint64_t> evictions_{0};
  std::mutex openMu_;  // before a shard's mu; guards opening_
  std::condition_variable openCond_;
  std::unordered_set<uint64_t> opening_;
};

// A table cache with the given bounds (normalised: MaxOpenReaders and
// MaxReaderBytes as the options give them).
std::shared_ptr<tableCache> newTableCache(int maxOpen, int64_t maxBytes);

// ---------------------------------------------------------------------------
// Table handles.

// The database-wide services every family's tables use. The database makes
// one bundle at open and gives it to each family.
struct tableServices {
  std::shared_ptr<tableCache> tc;                  // required
  std::shared_ptr<cache::FileCache> fc;            // required
  std::shared_ptr<cache::BlockCache> bc;           // null: no block cache
  std::shared_ptr<deletionState> dels;             // required
  std::shared_ptr<const tierRegistry> tiers;       // required
  std::shared_ptr<objectMirror> mirror;            // null: no mirror
  std::shared_ptr<blockcache::Cache> persistent;   // Options::PersistentBlockCache
  std::string blockCacheNamespace;                 // Options::BlockCacheNamespace
};

// The table side of one column family, shared by the family and its
// handles.
class tableFamily {
 public:
  tableFamily(tableServices svc, std::string name, std::string dir, sst::Comparator cmp,
              std::shared_ptr<blobTracker> blobs);
  tableFamily(const tableFamily&) = delete;
  tableFamily& operator=(const tableFamily&) = delete;

  // The family's current name and directory; every path is derived from
  // them at the moment of use, so a rename moves all later paths.
  std::string cfName() const;
  std::string cfDir() const;
  // A rename: both change together.
  void setNames(std::string name, std::string dir);

  const sst::Comparator& cmp() const { return cmp_; }
  blobTracker& blobs() const { return *blobs_; }
  const tableServices& services() const { return svc_; }
  const std::shared_ptr<const void>& readerDeps() const { return readerDeps_; }

  // Opens a reader for the table: through its tier's source (a local file
  // or ranged reads of the tier's store) when the table is on a tier or
  // names an object, else the family directory's table file.
  base::Result<std::unique_ptr<sst::Reader>> openTableReader(const base::Context& ctx,
                                                             const manifest::SSTMeta& meta) const;
  // Gives back the blob references of a table's last release (blob.h).
  void releaseBlobs(const manifest::SSTMeta& meta);

  // Closes the table side (closeResources): later last releases delete no
  // file and release no blob reference. Sticky.
  void closeTables() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  const tableServices svc_;
  // What open readers rely on (the open-file and block caches, the tier
  // stores, the persistent cache), kept by each cache entry; without the
  // table cache itself, so entries and families form no cycle.
  std::shared_ptr<const void> readerDeps_;
  const sst::Comparator cmp_;
  const std::shared_ptr<blobTracker> blobs_;
  mutable std::shared_mutex nameMu_;  // leaf lock; guards name_ and dir_
  std::string name_;
  std::string dir_;
  std::atomic<bool> closed_{false};
};

class tableRef;

// One table of a family. meta never changes. Made with one reference.
class tableHandle {
 public:
  tableHandle(const tableHandle&) = delete;
  tableHandle& operator=(const tableHandle&) = delete;

  const manifest::SSTMeta& meta() const { return meta_; }
  const std::shared_ptr<tableFamily>& cf() const { return cf_; }

  // One more holder.
  void incref();
  // One holder fewer; the caller that brings the count to 0 cleans up and
  // frees the handle (which must not be used afterwards). Each holder
  // releases exactly once; a release below 0 stops the process.
  void decref();
  int32_t refs() const { return refs_.load(std::memory_order_acquire); }

  // The table's reader, pinned until the lease is released. Errors pass
  // through publicReadError. Keep a reference on the handle until the lease
  // is released: the reference is what keeps the table's file and its blob
  // files on disk.
  base::Result<tableCache::lease> reader(const base::Context& ctx);
  // Drops the table's reader from the table cache (closeResources, rename);
  // readers read views keep for it are no longer used (readerEpoch).
  void evictReader() const;
  // Raised by every evictReader.
  uint32_t readerEpoch() const { return readerEpoch_.load(std::memory_order_acquire); }

  // The table's file path or object key (tierPathFor).
  std::string KlogPath() const;

  // No entry of the table has a lower sequence; 0 when unknown (a table
  // loaded from the manifest, which does not record it). Set by the table's
  // maker before the table is installed, read afterwards.
  uint64_t minSeq() const { return minSeq_; }
  void setMinSeq(uint64_t s) { minSeq_ = s; }

 private:
  friend tableRef newTableHandle(std::shared_ptr<tableFamily> cf, manifest::SSTMeta meta,
                                 std::unique_ptr<sst::Reader> reader);
  tableHandle(std::shared_ptr<tableFamily> cf, manifest::SSTMeta meta);
  ~tableHandle() = default;
  void cleanup();

  const manifest::SSTMeta meta_;
  const std::shared_ptr<tableFamily> cf_;
  std::atomic<int32_t> refs_{1};
  mutable std::atomic<uint32_t> readerEpoch_{0};
  uint64_t minSeq_ = 0;
};

// One table's reader kept open by a read view for the point reads that use
// the view, so that they take no lease per table (a shard lock and a count
// that every reading thread would write). The first read that finds the
// slot empty offers its lease; it is kept only while the table cache has
// room (tableCache::roomToPin), so kept readers never hold the cache beyond
// its bounds. A reader kept before the table's evictReader is not used any
// more. The view releases the lease when it goes, before its table
// references.
class pinnedReader {
 public:
  // The kept reader, or null.
  sst::Reader* get(const tableHandle& h) const {
    if (state_.load(std::memory_order_acquire) != kPinned) return nullptr;
    return epoch_ == h.readerEpoch() ? lease_.get() : nullptr;
  }
  // Keeps l (moving from it) when nothing is kept yet and the cache has
  // room; epoch is h's readerEpoch from before l was acquired.
  void offer(const tableCache& tc, tableCache::lease& l, uint32_t epoch) {
    if (state_.load(std::memory_order_relaxed) != kEmpty || !tc.roomToPin()) return;
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kPinning, std::memory_order_acquire)) return;
    epoch_ = epoch;
    lease_ = std::move(l);
    state_.store(kPinned, std::memory_order_release);
  }

 private:
  static constexpr int kEmpty = 0, kPinning = 1, kPinned = 2;
  std::atomic<int> state_{kEmpty};
  uint32_t epoch_ = 0;  // written once, before state_ becomes kPinned
  tableCache::lease lease_;
};

// Owns one reference of a handle: copying takes another, destruction or
// reset gives it back. Null by default.
class tableRef {
 public:
  tableRef() = default;
  ~tableRef() { reset(); }
  tableRef(const tableRef& o) : h_(o.h_) {
    if (h_ != nullptr) h_->incref();
  }
  tableRef(tableRef&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  tableRef& operator=(const tableRef& o);
  tableRef& operator=(tableRef&& o) noexcept;

  // Takes over a reference the caller holds (no incref).
  static tableRef adopt(tableHandle* h) {
    tableRef r;
    r.h_ = h;
    return r;
  }
  // Takes a new reference.
  static tableRef share(tableHandle* h) {
    if (h != nullptr) h->incref();
    return adopt(h);
  }

  tableHandle* get() const { return h_; }
  tableHandle* operator->() const { return h_; }
  tableHandle& operator*() const { return *h_; }
  explicit operator bool() const { return h_ != nullptr; }
  friend bool operator==(const tableRef& a, const tableRef& b) { return a.h_ == b.h_; }

  // Gives the reference back (possibly the last).
  void reset();
  // Hands the reference to the caller, who releases it with decref.
  [[nodiscard]] tableHandle* release() {
    tableHandle* h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  tableHandle* h_ = nullptr;
};

// A new handle of the family with one reference. Takes one blob reference
// on every blob file of meta.BlobBytes; an already open reader is placed in
// the table cache.
tableRef newTableHandle(std::shared_ptr<tableFamily> cf, manifest::SSTMeta meta,
                        std::unique_ptr<sst::Reader> reader = nullptr);

// Table read errors as the store reports them: an error that is or wraps the
// table package's ErrSSTCorruption becomes "%w: %w" of ErrCorruption and
// itself, matching both; any other error (and none) is unchanged.
base::Error publicReadError(base::Error err);

// The span covering the tables: the smallest MinKey and the largest MaxKey
// under cmp (on equal keys the earlier table's string stays); nullopt for
// no tables. The views point into the tables' records.
std::optional<std::pair<std::string_view, std::string_view>> spanOfTables(
    const sst::Comparator& cmp, std::span<const tableRef> tables);

}  // namespace orbelkv
