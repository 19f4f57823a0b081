// The table reader: one open table. Footer, bloom filter and the whole
// index are read at open; point lookups cost at most one block read (and one
// blob read for a value kept in a blob file).
//
// Decoded blocks are shared (std::shared_ptr<const cache::Block>) by the
// in-memory block cache, lookups and iterators; values returned by Get refer
// to a block's bytes and carry a pin that keeps them alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/sst/bloom.h"
#include "orbelkv/internal/sst/format.h"
#include "orbelkv/internal/sst/index.h"
#include "orbelkv/internal/sst/page_vector.h"
#include "orbelkv/internal/sst/source.h"
#include "orbelkv/internal/sst/writer.h"

namespace orbelkv::blockcache {
class Cache;
}  // namespace orbelkv::blockcache

namespace orbelkv::sst {

class Iterator;
class Reader;

// Applied to the reader during open, in the order given.
using ReaderOption = std::function<void(Reader*)>;

// The name stem of the table's blob files (BlobPathStem); empty by default.
ReaderOption WithBlobStem(std::string stem);
// Consult (and fill) a persistent block cache under namespace ns, for data
// blocks and, when the source serves blob files, blob value frames. The
// cache must outlive the reader.
ReaderOption WithPersistentBlockCache(blockcache::Cache* cache, std::string ns);

// The answer of a point lookup. value stays valid while pin is held (it is
// the block or blob buffer the value lies in).
struct GetResult {
  std::string_view value;
  uint64_t seq = 0;
  bool found = false;
  bool deleted = false;
  std::shared_ptr<const void> pin;
};

// Iterators that cache all reads keep a blob value in the block cache at its
// frame's offset, under a file number with this bit set, which keeps their
// frames apart from table blocks.
inline constexpr uint64_t kBlobCacheTag = uint64_t{1} << 63;

// The block cache's name of a blob file's values. A blob id alone names no
// file: a part attached or mounted from another store keeps its blob ids,
// which a family of this store may use for other bytes. The table reading
// the value does: a table's number is never reused in a store, and the blob
// files it refers to never change. Both numbers are mixed into the cache's
// file number, and a kept value starts with them (blobCacheBlock), checked
// on every hit (blobCacheValue): numbers that mix alike miss, never return
// another file's value.
struct blobCacheKey {
  uint64_t table = 0;
  uint64_t blob = 0;
  uint64_t file() const;
};
// A block holding value under key.
cache::BlockPtr blobCacheBlock(const blobCacheKey& key, std::string_view value);
// The value of a block from the cache under key.file(); none when the block
// is another file's.
std::optional<std::string_view> blobCacheValue(const blobCacheKey& key, const cache::Block& b);

// A blob value and the buffer that holds it.
struct blobValue {
  std::string_view value;
  std::shared_ptr<const void> pin;
};

// Process-wide table read counters, counted only while profiling is on.
struct ReadProfile {
  uint64_t BloomChecks = 0;
  uint64_t BloomNegatives = 0;
  uint64_t BlockCacheHits = 0;
  uint64_t DiskReads = 0;
};
void SetProfiling(bool on);
void ResetProfile();
ReadProfile ProfileSnapshot();

class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Bloom pre-check, then the lookup of the newest version of userKey at or
  // below seq. now (Unix nanoseconds) is the time TTLs are tested against.
  base::Result<GetResult> Get(std::string_view userKey, uint64_t seq, int64_t now);
  base::Result<GetResult> GetContext(const base::Context& ctx, std::string_view userKey, uint64_t seq,
                                     int64_t now);
  // The lookup without the bloom check, for callers that tested
  // MayContainHash themselves.
  base::Result<GetResult> GetPrefiltered(std::string_view userKey, uint64_t seq, int64_t now);
  base::Result<GetResult> GetPrefilteredContext(const base::Context& ctx, std::string_view userKey,
                                                uint64_t seq, int64_t now);

  // False only when the filter rules the key out; true without a filter.
  // MayContain counts nothing; MayContainHash counts bloom checks.
  bool MayContain(std::string_view userKey) const;
  bool MayContainHash(uint64_t h) const;
  // Starts loading what MayContainHash(h) tests (nothing without a filter).
  void PrefetchBloom(uint64_t h) const {
    if (bloom_) bloom_->prefetch(h);
  }

  const std::string& MinKey() const { return minKey_; }
  const std::string& MaxKey() const { return maxKey_; }
  uint64_t NumEntries() const { return numEntries_; }
  uint64_t MaxSeq() const { return maxSeq_; }
  uint64_t FileID() const { return fileID_; }
  const std::string& KlogPath() const { return klogPath_; }
  // One index entry per data block.
  size_t IndexEntries() const { return index_.size(); }
  // The memory the reader keeps resident: index, keys and filter.
  int64_t ResidentBytes() const;

  // Iterators belong to one thread; the reader must outlive them.
  std::unique_ptr<Iterator> NewIterator();
  // cacheAllReads: blocks decoded from readahead runs and blob values also
  // enter the block cache (they bypass it otherwise). wholeTable: the
  // caller reads the table front to back (a compaction): reading ahead
  // starts at the first block, so no block of it enters the cache.
  std::unique_ptr<Iterator> NewIteratorContext(const base::Context& ctx, bool cacheAllReads = false,
                                               bool wholeTable = false);

  // Maps in the pages of a local table's frames that the page cache holds,
  // and touches each once, so that the reads through the mapping after it
  // (point lookups', iterators' single blocks) find them mapped; a read
  // otherwise maps in the window it reaches at its first touch. Once per
  // reader; nothing for a source without a mapping. Costs about half a
  // microsecond per page: for a reader that opens its tables ahead of its
  // first reads.
  void MapIn();

  // Closes the source and releases the blob files. Nothing may use the
  // reader any more. A second Close does nothing.
  base::Error Close();

  // --- Used by the iterator. ---
  // Block i through the in-memory cache, the persistent cache and the source.
  // mapped: read a local file's frame through its mapping (point lookups,
  // and iterators' blocks read one at a time; their readahead runs keep to
  // positional reads, whose pages do not stay in the process), copied out
  // of it under cache::GuardedRead, which costs no system call; such a
  // missed block is cached only when the cache's shard is free at once
  // (BlockCache::TryPut). A source without a mapping is read as without
  // mapped. Either way a bytewise reader's block is cached without its key
  // index (buildKeyIndex).
  // *decoded (when given) is set when the block was not found cached.
  base::Result<cache::BlockPtr> readDataBlock(const base::Context& ctx, size_t i, bool mapped = false,
                                              bool* decoded = nullptr);
  // The frames of blocks first..last in one read, uncached. The bytes lie
  // in a pageVector: freed with its last holder, its mapping then serves a
  // later run or table buffer, never one while a holder still reads it.
  // reuse, when given, is an earlier run's buffer that nothing else holds
  // any more: the run is read into it (its pages are in already), else
  // into a new buffer.
  struct run {
    std::shared_ptr<pageVector<char>> bytes;
    uint64_t offset = 0;  // file offset of bytes[0]
  };
  base::Result<run> readRun(const base::Context& ctx, size_t first, size_t last,
                            std::shared_ptr<pageVector<char>> reuse = nullptr);
  // The block's entry offsets, computed once and published on the block.
  base::Result<cache::Block::OffsetsPtr> blockOffsets(const cache::Block& b) const;
  // The first block whose index entry is not before (key, seq); the number
  // of blocks when there is none.
  size_t findBlock(std::string_view key, uint64_t seq) const;
  // The block's key index (bytewise readers only), built by the first
  // caller and published on the block; null while another thread builds
  // it, or when the block's entries do not decode.
  const cache::KeyIndex* buildKeyIndex(const cache::Block& b) const;
  // The offset of the first entry of block data not before (key, seq),
  // found by walking the entries (bytewise readers only); data.size() when
  // there is none. ErrSSTCorruption when an entry walked over does not
  // decode.
  base::Result<size_t> scanBlock(std::string_view data, std::string_view key, uint64_t seq) const;
  // The first entry of block data (its key index ki) not before (key, seq);
  // ki.size() when there is none. ErrSSTCorruption when an entry searched
  // does not decode.
  base::Result<size_t> searchKeyIndex(std::string_view data, const cache::KeyIndex& ki, std::string_view key,
                                      uint64_t seq) const;
  // The first entry of block data (at the given offsets) not before
  // (key, seq); offs.size() when there is none.
  size_t searchBlock(std::string_view data, const std::vector<int32_t>& offs, std::string_view key,
                     uint64_t seq) const;
  base::Result<blobValue> readBlob(const base::Context& ctx, uint64_t blobID, uint64_t off, uint64_t valLen);

  // --- Used by prefetching (prefetch.cc): a read split at the request. ---
  // Block i from the persistent cache (then also put into the block
  // cache); null when it is not there or there is no persistent cache.
  base::Result<cache::BlockPtr> persistentDataBlock(const base::Context& ctx, size_t i);
  // Block i from its frame as the source returned it: checked, decoded and
  // kept in the persistent cache and the block cache as readDataBlock
  // keeps a block it read.
  base::Result<cache::BlockPtr> keepDataFrame(const base::Context& ctx, size_t i, std::string_view framed);
  // The bytes a blob read of a value of valLen bytes asks for.
  static uint64_t blobFrameLength(uint64_t valLen);
  // A blob value from the persistent cache; none when it is not there.
  base::Result<std::optional<blobValue>> persistentBlob(const base::Context& ctx, uint64_t blobID, uint64_t off,
                                                        uint64_t valLen);
  // Reads blob file bytes from off into buf; a short count at its end.
  base::Result<size_t> readBlobBytes(const base::Context& ctx, uint64_t blobID, std::span<char> buf, uint64_t off);
  // A blob value from the frame bytes read at off (blobFrameLength bytes,
  // fewer at the end of the file): checked, decoded and kept in the
  // persistent cache as readBlob keeps a value it read.
  base::Result<blobValue> keepBlobFrame(const base::Context& ctx, uint64_t blobID, uint64_t off, uint64_t valLen,
                                        std::shared_ptr<std::string> buf);
  // The key order of the table.
  int compareKeys(std::string_view a, std::string_view b) const { return cmp_(a, b); }
  int cmpInternal(std::string_view ak, uint64_t aseq, std::string_view bk, uint64_t bseq) const {
    return sst::cmpInternal(cmp_, ak, aseq, bk, bseq);
  }
  // Block i's index entry; its key lies in the reader.
  indexRef indexAt(size_t i) const { return index_.entry(i); }
  cache::BlockCache* blockCache() const { return bc_; }

 private:
  friend base::Result<std::unique_ptr<Reader>> OpenReaderFromContext(
      const base::Context& ctx, std::unique_ptr<Source> src, std::string klogPath, cache::FileCache* fc,
      cache::BlockCache* bc, uint64_t fileID, Comparator cmp, std::vector<ReaderOption> opts);
  friend base::Result<std::unique_ptr<Reader>> OpenWrittenReader(const std::string& path, cache::FileCache* fc,
                                                                  cache::BlockCache* bc, uint64_t fileID,
                                                                  Comparator cmp, writtenTable written);
  friend ReaderOption WithBlobStem(std::string stem);
  friend ReaderOption WithPersistentBlockCache(blockcache::Cache* cache, std::string ns);

  struct verifiedFrames;
  struct openBlob {
    std::optional<cache::FileCache::Lease> f;  // none when the source serves blob frames
    std::atomic<verifiedFrames*> crcMemo{nullptr};
    ~openBlob();
  };

  Reader() = default;
  // The reader's fields over src, before either open.
  static std::unique_ptr<Reader> over(std::unique_ptr<Source> src, std::string klogPath, cache::FileCache* fc,
                                      cache::BlockCache* bc, uint64_t fileID, Comparator cmp);
  base::Error open(const base::Context& ctx);
  // What open would load, taken from the table's writer.
  base::Error openWritten(writtenTable& w);
  // Sizes what lies below the footer of a file of size bytes.
  base::Error setSize(int64_t size);
  // Frame h read whole (the filter and index frames, read once at open),
  // from the open's tail when it lies there.
  base::Result<pageVector<char>> readFrame(const base::Context& ctx, const blockHandle& h);
  // The footer from the end of the source: for a source read by ranged
  // requests, the last kOpenTailBytes are read in one request and kept in
  // openTail_ while open runs, so that the filter and index frames behind
  // the data blocks come with the footer instead of a request each.
  static constexpr uint64_t kOpenTailBytes = 256 << 10;
  base::Result<std::string_view> readFooter(const base::Context& ctx, char (&fb)[kFooterSize]);
  base::Error loadBTree(const base::Context& ctx, const blockHandle& root);
  // Moves the decoded entries into index_ (copying their keys out of their
  // payload) and clears *decoded.
  void keepIndexEntries(indexRefList* decoded);
  base::Result<openBlob*> blobHandle(uint64_t blobID);
  // The block to cache for a decoded payload (moved from *owned when given):
  // a bytewise reader's carries its key index.
  cache::BlockPtr newBlock(std::string_view payload, std::string* owned) const;
  // The same for a decoded frame: a borrowed payload is copied out, a
  // decompressed one moved in.
  cache::BlockPtr newBlock(compress::Decoded decoded) const;
  // The block of a frame (mapped: a part of the source's mapping, else
  // bytes read) decoded straight into the block's own buffer, its key index
  // left for later (cache::Block::Lazy); null when that cannot be done (a
  // fault reading the mapping, a codec that does not decode in place, a
  // damaged frame): the caller then decodes the frame as usual, which
  // reports any error as it always did.
  cache::BlockPtr decodeFrame(std::span<const char> frame, bool mapped);
  // Keeps block (frame h) in the persistent cache.
  base::Error admitDataBlock(const base::Context& ctx, const blockHandle& h, const cache::Block& block);
  // Whether blob values of valLen bytes go through the persistent cache.
  bool persistsBlob(uint64_t valLen) const;
  // The block of frame h read from the source, checked and decoded.
  base::Result<cache::BlockPtr> readBlock(const base::Context& ctx, const blockHandle& h);

  std::string klogPath_;
  std::string dir_;
  std::string blobStem_;
  cache::FileCache* fc_ = nullptr;
  cache::BlockCache* bc_ = nullptr;
  uint64_t fileID_ = 0;
  Comparator cmp_;
  std::unique_ptr<Source> src_;
  BlobSource* blobSrc_ = nullptr;  // src_ as a BlobSource, when it is one
  blockcache::Cache* persistent_ = nullptr;
  std::string persistentNamespace_;
  std::mutex blobMu_;  // leaf lock; guards blobF_
  std::unordered_map<uint64_t, std::unique_ptr<openBlob>> blobF_;
  blockIndex index_;
  bool bytewise_ = false;  // cmp_ is the bytewise order
  uint64_t dataLimit_ = 0;  // file size less the footer: frames lie below it
  // One bit per 2 MiB window of the file: set once the resident pages of
  // the window's mapping were mapped in (cache::MapResident), which the
  // first point read into the window asks for.
  static constexpr unsigned kMapWindowShift = 21;
  std::unique_ptr<std::atomic<uint64_t>[]> mappedWindows_;
  std::atomic<bool> mappedIn_{false};  // MapIn ran
  std::string openTail_;      // while open runs: the source's last bytes, from openTailOff_
  uint64_t openTailOff_ = 0;
  // Maps in the window(s) of [off, off + len) of mapping m, once each.
  void mapWindows(std::span<const char> m, uint64_t off, uint64_t len);
  // The key-index bytes of the last block whose index was built: the room
  // the next mapped block's buffer leaves for its index.
  mutable std::atomic<size_t> indexRoom_{0};
  std::string minKey_;
  std::string maxKey_;
  uint64_t numEntries_ = 0;
  uint64_t maxSeq_ = 0;
  std::optional<bloom> bloom_;
  bool closed_ = false;
};

// The start offsets of the entries of a block payload; ErrSSTCorruption when
// an entry does not decode.
base::Result<std::vector<int32_t>> entryOffsets(std::string_view data);

// Count a block-cache hit or a disk read (when profiling is on).
void countBlockCacheHit();
void countDiskRead();

// Opens the local table file at path through the file cache. Blocks are
// cached under fileID.
base::Result<std::unique_ptr<Reader>> OpenReader(const std::string& path, cache::FileCache* fc,
                                                 cache::BlockCache* bc, uint64_t fileID, Comparator cmp);

// Opens the local table just written at path (fsynced, never changed since)
// from its writer's own filter and index (Writer::TakeWritten) instead of
// reading them back from the file; the reader is the one OpenReader gives.
base::Result<std::unique_ptr<Reader>> OpenWrittenReader(const std::string& path, cache::FileCache* fc,
                                                        cache::BlockCache* bc, uint64_t fileID, Comparator cmp,
                                                        writtenTable written);

// Opens a reader over src; klogPath names the table (its path, or its object
// key for a remote source). On failure the source is closed.
base::Result<std::unique_ptr<Reader>> OpenReaderFromContext(const base::Context& ctx, std::unique_ptr<Source> src,
                                                            std::string klogPath, cache::FileCache* fc,
                                                            cache::BlockCache* bc, uint64_t fileID,
                                                            Comparator cmp, std::vector<ReaderOption> opts = {});

}  // namespace orbelkv::sst
