#include "orbelkv/internal/sst/reader.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/hash.h"
#include "base/prefetch.h"
#include "base/path.h"
#include "orbelkv/blockcache/blockcache.h"
#include "orbelkv/internal/cache/file_map.h"
#include "orbelkv/internal/encoding/encoding.h"
#include "orbelkv/internal/format/format.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/index.h"
#include "orbelkv/internal/sst/iterator.h"

namespace orbelkv::sst {

// ---- Read counters ----

namespace {

std::atomic<bool> gProfiling{false};
std::atomic<uint64_t> gBloomChecks{0};
std::atomic<uint64_t> gBloomNegatives{0};
std::atomic<uint64_t> gBlockCacheHits{0};
std::atomic<uint64_t> gDiskReads{0};

inline void count(std::atomic<uint64_t>& c) {
  if (gProfiling.load(std::memory_order_relaxed)) c.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void SetProfiling(bool on) { gProfiling.store(on, std::memory_order_relaxed); }

void ResetProfile() {
  gBloomChecks.store(0);
  gBloomNegatives.store(0);
  gBlockCacheHits.store(0);
  gDiskReads.store(0);
}

ReadProfile ProfileSnapshot() {
  return {gBloomChecks.load(), gBloomNegatives.load(), gBlockCacheHits.load(), gDiskReads.load()};
}

void countBlockCacheHit() { count(gBlockCacheHits); }
void countDiskRead() { count(gDiskReads); }

// ---- Read buffers ----

namespace {

constexpr size_t kReadBufferSize = 128 * 1024;
constexpr size_t kMaxPooledBuffers = 64;

struct readBuffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
};

// Process-wide pool of block read buffers: 128 KiB ones, and any larger one
// a big block needed.
class readBufferPool {
 public:
  readBuffer get(size_t n) {
    readBuffer b;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (b.cap == 0) b = {std::make_unique_for_overwrite<char[]>(kReadBufferSize), kReadBufferSize};
    if (n > b.cap) {
      put(std::move(b));
      b = {std::make_unique_for_overwrite<char[]>(n), n};
    }
    return b;
  }
  void put(readBuffer b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxPooledBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<readBuffer> free_;
};

readBufferPool& pool() {
  static readBufferPool* p = new readBufferPool();
  return *p;
}

// A string of n bytes whose contents the caller overwrites.
std::shared_ptr<std::string> uninitString(size_t n) {
  auto s = std::make_shared<std::string>();
  s->resize_and_overwrite(n, [](char*, size_t m) { return m; });
  return s;
}

}  // namespace

// ---- Options ----

ReaderOption WithBlobStem(std::string stem) {
  return [stem = std::move(stem)](Reader* r) { r->blobStem_ = stem; };
}

ReaderOption WithPersistentBlockCache(blockcache::Cache* cache, std::string ns) {
  return [cache, ns = std::move(ns)](Reader* r) {
    r->persistent_ = cache;
    r->persistentNamespace_ = ns;
  };
}

// ---- Open and close ----

struct Reader::verifiedFrames {
  static constexpr size_t kSlots = 4096;
  std::atomic<uint64_t> slots[kSlots] = {};
};

Reader::openBlob::~openBlob() { delete crcMemo.load(); }

base::Result<std::unique_ptr<Reader>> OpenReader(const std::string& path, cache::FileCache* fc,
                                                 cache::BlockCache* bc, uint64_t fileID, Comparator cmp) {
  ASSIGN_OR_RETURN(std::unique_ptr<Source> src, OpenLocalSource(path, fc));
  return OpenReaderFromContext(base::Background(), std::move(src), path, fc, bc, fileID, std::move(cmp));
}

base::Result<std::unique_ptr<Reader>> OpenWrittenReader(const std::string& path, cache::FileCache* fc,
                                                        cache::BlockCache* bc, uint64_t fileID, Comparator cmp,
                                                        writtenTable written) {
  ASSIGN_OR_RETURN(std::unique_ptr<Source> src, OpenLocalSource(path, fc));
  std::unique_ptr<Reader> r = Reader::over(std::move(src), path, fc, bc, fileID, std::move(cmp));
  RETURN_IF_ERROR(r->openWritten(written));
  return r;
}

std::unique_ptr<Reader> Reader::over(std::unique_ptr<Source> src, std::string klogPath, cache::FileCache* fc,
                                     cache::BlockCache* bc, uint64_t fileID, Comparator cmp) {
  std::unique_ptr<Reader> r(new Reader());
  if (isLocalSource(src.get())) r->dir_ = base::path::Dir(klogPath);
  r->klogPath_ = std::move(klogPath);
  r->fc_ = fc;
  r->bc_ = bc;
  r->fileID_ = fileID;
  r->cmp_ = std::move(cmp);
  r->bytewise_ = isBytewise(r->cmp_);
  r->blobSrc_ = dynamic_cast<BlobSource*>(src.get());
  r->src_ = std::move(src);
  return r;
}

base::Result<std::unique_ptr<Reader>> OpenReaderFromContext(const base::Context& ctx, std::unique_ptr<Source> src,
                                                            std::string klogPath, cache::FileCache* fc,
                                                            cache::BlockCache* bc, uint64_t fileID,
                                                            Comparator cmp, std::vector<ReaderOption> opts) {
  std::unique_ptr<Reader> r = Reader::over(std::move(src), std::move(klogPath), fc, bc, fileID, std::move(cmp));
  for (const ReaderOption& o : opts) o(r.get());
  // On failure the reader's destruction closes the source.
  RETURN_IF_ERROR(r->open(ctx));
  return r;
}

Reader::~Reader() { (void)Close(); }

base::Error Reader::Close() {
  if (closed_) return {};
  closed_ = true;
  base::Error err = src_->Close();
  std::lock_guard lock(blobMu_);
  blobF_.clear();
  return err;
}

namespace {
// Whether h lies within the first limit bytes and holds at least a header.
bool handleWithin(const blockHandle& h, uint64_t limit) {
  return h.length >= kFrameHeaderSize && h.offset <= limit && h.length <= limit - h.offset;
}
}  // namespace

base::Result<pageVector<char>> Reader::readFrame(const base::Context& ctx, const blockHandle& h) {
  if (!handleWithin(h, dataLimit_)) return base::Err(ErrSSTCorruption);
  pageVector<char> buf;
  buf.resizeForOverwrite(h.length);
  if (!openTail_.empty() && h.offset >= openTailOff_ && h.offset - openTailOff_ + h.length <= openTail_.size()) {
    std::memcpy(buf.data(), openTail_.data() + (h.offset - openTailOff_), h.length);
    return buf;
  }
  ASSIGN_OR_RETURN(size_t n, src_->ReadAt(ctx, std::span<char>(buf.data(), buf.size()), h.offset));
  // The file ends before a frame its index names.
  if (n != buf.size()) return base::Err(ErrSSTCorruption);
  return buf;
}

base::Error Reader::setSize(int64_t size) {
  if (size < static_cast<int64_t>(kFooterSize)) return ErrSSTCorruption;
  dataLimit_ = static_cast<uint64_t>(size) - kFooterSize;
  mappedWindows_ = std::make_unique<std::atomic<uint64_t>[]>(((dataLimit_ >> kMapWindowShift) >> 6) + 1);
  return {};
}

base::Error Reader::openWritten(writtenTable& w) {
  RETURN_IF_ERROR(setSize(w.size));
  numEntries_ = w.numEntries;
  maxSeq_ = w.maxSeq;
  if (!w.bloom.empty()) {
    bloom_ = decodeBloom(bytesOf(w.bloom));
    if (!bloom_) return ErrSSTCorruption;
  }
  minKey_ = std::move(w.minKey);
  for (const indexEntry& e : w.index) index_.append(indexRef{e.userKey, e.seq, e.handle});
  index_.finish();
  maxKey_ = index_.empty() ? minKey_ : std::string(index_.key(index_.size() - 1));
  return {};
}

base::Result<std::string_view> Reader::readFooter(const base::Context& ctx, char (&fb)[kFooterSize]) {
  if (isLocalSource(src_.get())) {
    ASSIGN_OR_RETURN(size_t n, src_->ReadAt(ctx, fb, dataLimit_));
    if (n != kFooterSize) return base::Err(ErrSSTCorruption);
    return std::string_view(fb, kFooterSize);
  }
  const uint64_t size = dataLimit_ + kFooterSize;
  const uint64_t n = std::min(size, kOpenTailBytes);
  openTailOff_ = size - n;
  openTail_.resize_and_overwrite(n, [](char*, size_t m) { return m; });
  ASSIGN_OR_RETURN(size_t got, src_->ReadAt(ctx, std::span<char>(openTail_.data(), n), openTailOff_));
  if (got != n) return base::Err(ErrSSTCorruption);
  return std::string_view(openTail_).substr(n - kFooterSize);
}

base::Error Reader::open(const base::Context& ctx) {
  ASSIGN_OR_RETURN(int64_t size, src_->Size(ctx));
  RETURN_IF_ERROR(setSize(size));
  // The tail serves the frames open reads, and goes with it.
  struct dropTail {
    std::string* tail;
    ~dropTail() { std::string().swap(*tail); }
  } drop{&openTail_};
  char fb[kFooterSize];
  ASSIGN_OR_RETURN(const std::string_view footerBytes, readFooter(ctx, fb));
  ASSIGN_OR_RETURN(tableFooter footer, decodeFooter(footerBytes));
  numEntries_ = footer.numEntries;
  maxSeq_ = footer.maxSeq;

  if ((footer.flags & kFooterBloom) && footer.bloom.length != 0) {
    ASSIGN_OR_RETURN(pageVector<char> frame, readFrame(ctx, footer.bloom));
    ASSIGN_OR_RETURN(compress::Decoded payload, readFramedBlock(bytesOf(frame)));
    bloom_ = decodeBloom(payload.view());
    if (!bloom_) return ErrSSTCorruption;
  }

  // The entries are moved into the index as each node is decoded, their
  // keys copied out of its payload.
  if (footer.flags & kFooterBTree) {
    RETURN_IF_ERROR(loadBTree(ctx, footer.index));
  } else {
    ASSIGN_OR_RETURN(pageVector<char> frame, readFrame(ctx, footer.index));
    ASSIGN_OR_RETURN(compress::Decoded payload, readFramedBlock(bytesOf(frame)));
    indexRefList decoded;
    RETURN_IF_ERROR(decodeFlatIndex(payload.view(), &minKey_, &decoded));
    keepIndexEntries(&decoded);
  }
  index_.finish();
  maxKey_ = index_.empty() ? minKey_ : std::string(index_.key(index_.size() - 1));
  return {};
}

void Reader::keepIndexEntries(indexRefList* decoded) {
  for (const indexRef& e : *decoded) index_.append(e);
  decoded->clear();
}

base::Error Reader::loadBTree(const base::Context& ctx, const blockHandle& root) {
  // A well-formed tree has at most one node per 13 bytes of the file and
  // one index entry per data block; these bounds stop a damaged tree whose
  // children repeat or loop from running away.
  const uint64_t maxNodes = dataLimit_ / kFrameHeaderSize + 1;
  const uint64_t maxEntries = dataLimit_ / kFrameHeaderSize;
  uint64_t nodes = 1;

  ASSIGN_OR_RETURN(pageVector<char> frame, readFrame(ctx, root));
  ASSIGN_OR_RETURN(compress::Decoded payload, readFramedBlock(bytesOf(frame)));
  indexRefList decoded;
  ASSIGN_OR_RETURN(btreeNodeInfo info, decodeBTreeNode(payload.view(), true, &minKey_, &decoded));
  if (info.leaf) {
    if (decoded.size() > maxEntries) return ErrSSTCorruption;
    keepIndexEntries(&decoded);
    return {};
  }

  // Depth first, children in order, without recursion.
  struct level {
    std::vector<blockHandle> children;
    size_t next = 0;
  };
  std::vector<level> stack;
  stack.push_back({std::move(info.children), 0});
  while (!stack.empty()) {
    level& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    const blockHandle h = top.children[top.next++];
    if (++nodes > maxNodes) return ErrSSTCorruption;
    ASSIGN_OR_RETURN(pageVector<char> f, readFrame(ctx, h));
    ASSIGN_OR_RETURN(compress::Decoded p, readFramedBlock(bytesOf(f)));
    ASSIGN_OR_RETURN(btreeNodeInfo node, decodeBTreeNode(p.view(), false, nullptr, &decoded));
    if (index_.size() + decoded.size() > maxEntries) return ErrSSTCorruption;
    keepIndexEntries(&decoded);
    if (!node.leaf) stack.push_back({std::move(node.children), 0});
  }
  return {};
}

// ---- Point lookups ----

bool Reader::MayContain(std::string_view userKey) const {
  return !bloom_ || bloom_->mayContain(userKey);
}

bool Reader::MayContainHash(uint64_t h) const {
  if (!bloom_) return true;
  count(gBloomChecks);
  if (bloom_->mayContainHash(h)) return true;
  count(gBloomNegatives);
  return false;
}

base::Result<GetResult> Reader::Get(std::string_view userKey, uint64_t seq, int64_t now) {
  return GetContext(base::Background(), userKey, seq, now);
}

base::Result<GetResult> Reader::GetContext(const base::Context& ctx, std::string_view userKey, uint64_t seq,
                                           int64_t now) {
  if (!MayContainHash(format::BloomHash(userKey))) return GetResult{};
  return GetPrefilteredContext(ctx, userKey, seq, now);
}

base::Result<GetResult> Reader::GetPrefiltered(std::string_view userKey, uint64_t seq, int64_t now) {
  return GetPrefilteredContext(base::Background(), userKey, seq, now);
}

base::Result<GetResult> Reader::GetPrefilteredContext(const base::Context& ctx, std::string_view userKey,
                                                      uint64_t seq, int64_t now) {
  if (base::Error err = ctx.Err(); err) return base::Err(err);
  const size_t bi = findBlock(userKey, seq);
  if (bi == index_.size()) return GetResult{};
  bool decoded = false;
  ASSIGN_OR_RETURN(cache::BlockPtr block, readDataBlock(ctx, bi, true, &decoded));
  const std::string_view data = block->Data;
  size_t off;
  if (bytewise_) {
    // The published key index is read without a reference count: the
    // block holds it.
    const cache::KeyIndex* ki = block->KeyIndexView();
    // A block just decoded is searched as it is: most are never read
    // again. Its index is built by the first lookup that finds it cached.
    if (ki == nullptr && !decoded) ki = buildKeyIndex(*block);
    if (ki != nullptr) {
      // Its lines are all searched soon: ask for them at once, not one
      // binary-search step after the other.
      const char* const words = reinterpret_cast<const char*>(ki->prefixes());
      for (size_t at = 0; at < ki->byteSize(); at += 64) __builtin_prefetch(words + at);
      ASSIGN_OR_RETURN(const size_t j, searchKeyIndex(data, *ki, userKey, seq));
      if (j == ki->size()) return GetResult{};
      off = static_cast<size_t>(ki->offset(j));
    } else {
      ASSIGN_OR_RETURN(off, scanBlock(data, userKey, seq));
      if (off == data.size()) return GetResult{};
    }
  } else {
    // The published offsets are read without a reference count: the block
    // holds them.
    const std::vector<int32_t>* offs = block->OffsetsView();
    cache::Block::OffsetsPtr computed;
    if (offs == nullptr) {
      ASSIGN_OR_RETURN(computed, blockOffsets(*block));
      offs = computed.get();
    }
    const size_t j = searchBlock(data, *offs, userKey, seq);
    if (j == offs->size()) return GetResult{};
    off = static_cast<size_t>((*offs)[j]);
  }
  entry e;
  if (decodeEntry(data, off, &e) == 0) return base::Err(ErrSSTCorruption);
  if (cmp_(e.userKey, userKey) != 0) return GetResult{};
  GetResult res;
  res.found = true;
  res.seq = e.seq;
  if (e.tombstone || format::Expired(e.ttl, now)) {
    res.deleted = true;
    return res;
  }
  if (!e.hasVlog) {
    res.value = e.value;
    res.pin = std::move(block);
    return res;
  }
  ASSIGN_OR_RETURN(blobValue v, readBlob(ctx, e.blobID, e.blobOff, e.valLen));
  res.value = v.value;
  res.pin = std::move(v.pin);
  return res;
}

size_t Reader::findBlock(std::string_view key, uint64_t seq) const {
  return index_.find(cmp_, bytewise_, key, seq);
}

size_t Reader::searchBlock(std::string_view data, const std::vector<int32_t>& offs, std::string_view key,
                           uint64_t seq) const {
  size_t lo = 0, hi = offs.size();
  entry e;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (decodeEntry(data, static_cast<size_t>(offs[mid]), &e) == 0) return offs.size();
    if (sst::cmpInternal(cmp_, e.userKey, e.seq, key, seq) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

namespace {

// The prefixes and offsets of the entries of a block payload; false when an
// entry does not decode.
bool collectKeyIndex(std::string_view data, std::vector<uint64_t>* prefixes, std::vector<int32_t>* offs) {
  prefixes->clear();
  offs->clear();
  entry e;
  for (size_t pos = 0; pos < data.size();) {
    // Offsets are 32-bit signed: an entry cannot start beyond that.
    if (pos > static_cast<size_t>(INT32_MAX)) return false;
    const size_t next = decodeEntry(data, pos, &e);
    if (next == 0) return false;
    offs->push_back(static_cast<int32_t>(pos));
    prefixes->push_back(keyPrefix(e.userKey));
    pos = next;
  }
  return true;
}

}  // namespace

const cache::KeyIndex* Reader::buildKeyIndex(const cache::Block& b) const {
  if (!b.ClaimKeyIndex()) return b.KeyIndexView();
  // Scratch space of the thread, reused from block to block.
  thread_local std::vector<uint64_t> prefixes;
  thread_local std::vector<int32_t> offs;
  // Entries that do not decode get no index: lookups then search the block
  // itself, which reports the corruption.
  if (!collectKeyIndex(b.Data, &prefixes, &offs)) return nullptr;
  b.PublishKeyIndex(prefixes, offs);
  // Room for a block a little fuller than this one in the next buffers.
  // Written only when it changes much: every thread reading the table
  // reads this line.
  const size_t used = cache::Block::KeyIndexRoom(b.Data.size(), prefixes.size());
  const size_t want = used + used / 8;
  const size_t room = indexRoom_.load(std::memory_order_relaxed);
  if (want > room || want + 256 < room) indexRoom_.store(want, std::memory_order_relaxed);
  return b.KeyIndexView();
}

base::Result<size_t> Reader::scanBlock(std::string_view data, std::string_view key, uint64_t seq) const {
  const uint64_t p = keyPrefix(key);
  entry e;
  for (size_t pos = 0; pos < data.size();) {
    const size_t next = decodeEntry(data, pos, &e);
    if (next == 0) return base::Err(ErrSSTCorruption);
    // Prefixes order the keys unless equal; then the whole keys decide.
    const uint64_t q = keyPrefix(e.userKey);
    if (q > p) return pos;
    if (q == p) {
      const int c = compareBytes(e.userKey, key);
      if (c > 0 || (c == 0 && e.seq <= seq)) return pos;
    }
    pos = next;
  }
  return data.size();
}

cache::BlockPtr Reader::newBlock(compress::Decoded decoded) const {
  if (decoded.borrowed()) return newBlock(decoded.view(), nullptr);
  std::string data = std::move(decoded).Release();
  return newBlock(data, &data);
}

cache::BlockPtr Reader::newBlock(std::string_view payload, std::string* owned) const {
  if (bytewise_) {
    // Scratch space of the thread, reused from block to block.
    thread_local std::vector<uint64_t> prefixes;
    thread_local std::vector<int32_t> offs;
    // A payload whose entries do not decode is cached as it is: a lookup in
    // it reports the corruption as before.
    if (collectKeyIndex(payload, &prefixes, &offs)) return cache::Block::WithKeyIndex(payload, prefixes, offs);
  }
  return std::make_shared<const cache::Block>(owned != nullptr ? std::move(*owned) : std::string(payload));
}

base::Result<size_t> Reader::searchKeyIndex(std::string_view data, const cache::KeyIndex& ki, std::string_view key,
                                            uint64_t seq) const {
  // As findBlock: only entries of key's prefix are decoded.
  const uint64_t p = keyPrefix(key);
  const uint64_t* const first = ki.prefixes();
  const uint64_t* const lower = std::lower_bound(first, first + ki.size(), p);
  size_t lo = static_cast<size_t>(lower - first);
  size_t hi = static_cast<size_t>(std::upper_bound(lower, first + ki.size(), p) - first);
  if (lo < hi) {
    // The entry sought is nearly always the first of key's prefix: the lines
    // after its head, where its value lies, are asked for now, not only once
    // its key has been compared and the value is copied out.
    constexpr size_t kAhead = 3 * base::kCacheLine;
    const size_t at = static_cast<size_t>(ki.offset(lo));
    const uintptr_t head = reinterpret_cast<uintptr_t>(data.data() + at) & ~(base::kCacheLine - 1);
    base::PrefetchLines(head + base::kCacheLine,
                        reinterpret_cast<uintptr_t>(data.data() + std::min(data.size(), at + kAhead)));
  }
  entry e;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (decodeEntry(data, static_cast<size_t>(ki.offset(mid)), &e) == 0) return base::Err(ErrSSTCorruption);
    const int c = compareBytes(e.userKey, key);
    if (c < 0 || (c == 0 && e.seq > seq)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

base::Result<cache::Block::OffsetsPtr> Reader::blockOffsets(const cache::Block& b) const {
  if (cache::Block::OffsetsPtr o = b.Offsets()) return o;
  ASSIGN_OR_RETURN(std::vector<int32_t> v, entryOffsets(b.Data));
  auto offs = std::make_shared<const std::vector<int32_t>>(std::move(v));
  b.SetOffsets(offs);
  return offs;
}

base::Result<std::vector<int32_t>> entryOffsets(std::string_view data) {
  std::vector<int32_t> offs;
  offs.reserve(data.size() / 24);
  entry e;
  size_t pos = 0;
  while (pos < data.size()) {
    // Offsets are 32-bit signed: an entry cannot start beyond that.
    if (pos > static_cast<size_t>(INT32_MAX)) return base::Err(ErrSSTCorruption);
    offs.push_back(static_cast<int32_t>(pos));
    const size_t next = decodeEntry(data, pos, &e);
    if (next == 0) return base::Err(ErrSSTCorruption);
    pos = next;
  }
  return offs;
}

// ---- Blocks ----

base::Result<cache::BlockPtr> Reader::readDataBlock(const base::Context& ctx, size_t i, bool mapped, bool* decoded) {
  // A source without a mapping (a table read by ranged requests) is read
  // as it always was.
  const std::span<const char> m = mapped ? src_->Mapped() : std::span<const char>();
  mapped = !m.empty();
  if (mapped) {
    // Most lookups of a large table miss the cache: start loading the
    // frame's head while the cache is searched.
    const uint64_t at = index_.offset(i);
    mapWindows(m, at, index_.length(i));
    if (at + 128 <= m.size()) {
      __builtin_prefetch(m.data() + at);
      __builtin_prefetch(m.data() + at + 64);
    }
  }
  if (bc_ != nullptr) {
    if (cache::BlockPtr b = bc_->Get(fileID_, index_.offset(i))) {
      count(gBlockCacheHits);
      return b;
    }
  }
  const blockHandle h = index_.handle(i);
  if (mapped && h.offset + h.length <= m.size()) {
    // The lookup missed, so the frame is decoded next: ask for the lines
    // after its head now, so that the checksum finds them on their way
    // instead of missing on one after the other. (Asked for before the
    // lookup, every cache hit would pay for them.)
    constexpr uint64_t kMaxAhead = 4096;
    const uintptr_t head = reinterpret_cast<uintptr_t>(m.data() + h.offset) & ~(base::kCacheLine - 1);
    // The head's two lines were asked for before the lookup.
    base::PrefetchLines(head + 2 * base::kCacheLine,
                        reinterpret_cast<uintptr_t>(m.data() + h.offset + std::min<uint64_t>(h.length, kMaxAhead)));
  }
  ASSIGN_OR_RETURN(cache::BlockPtr kept, persistentDataBlock(ctx, i));
  if (kept != nullptr) {
    if (decoded != nullptr) *decoded = true;
    return kept;
  }

  count(gDiskReads);
  if (!handleWithin(h, dataLimit_)) return base::Err(ErrSSTCorruption);
  if (decoded != nullptr) *decoded = true;
  cache::BlockPtr block;
  // A page of the file is a memory read away; a read(2) is a system call.
  if (mapped && h.offset + h.length <= m.size()) block = decodeFrame(m.subspan(h.offset, h.length), true);
  if (block == nullptr) {
    ASSIGN_OR_RETURN(block, readBlock(ctx, h));
  }
  if (persistent_ != nullptr) RETURN_IF_ERROR(admitDataBlock(ctx, h, *block));
  if (bc_ != nullptr) {
    // A read through the mapping has its block and goes on; should another
    // thread be inserting into the shard, the block is left out rather
    // than waited for (it is decoded again from the mapping at a later
    // miss). A positional read is dearer to repeat: its block is kept.
    if (mapped) {
      (void)bc_->TryPut(fileID_, h.offset, block);
    } else {
      bc_->Put(fileID_, h.offset, block);
    }
  }
  return block;
}

base::Result<cache::BlockPtr> Reader::persistentDataBlock(const base::Context& ctx, size_t i) {
  if (persistent_ == nullptr) return cache::BlockPtr();
  const blockHandle h = index_.handle(i);
  const blockcache::Key key{persistentNamespace_, klogPath_, h.offset, h.length, 1};
  ASSIGN_OR_RETURN(std::optional<blockcache::Value> v, persistent_->Lookup(ctx, key));
  if (!v.has_value()) return cache::BlockPtr();
  if (base::Sha256Digest(v->Data) == v->SHA256) {
    cache::BlockPtr b = newBlock(v->Data, &v->Data);
    if (bc_ != nullptr) bc_->Put(fileID_, h.offset, b);
    return b;
  }
  // A damaged cached copy: set it aside and read the block afresh.
  (void)persistent_->Quarantine(ctx, key, blockcache::ErrCorruptCachedBlock);
  return cache::BlockPtr();
}

base::Error Reader::admitDataBlock(const base::Context& ctx, const blockHandle& h, const cache::Block& block) {
  blockcache::Value v;
  v.Data = block.Data;
  v.SHA256 = base::Sha256Digest(v.Data);
  return persistent_->Admit(ctx, blockcache::Key{persistentNamespace_, klogPath_, h.offset, h.length, 1}, v);
}

base::Result<cache::BlockPtr> Reader::keepDataFrame(const base::Context& ctx, size_t i, std::string_view framed) {
  const blockHandle h = index_.handle(i);
  if (framed.size() != h.length) return base::Err(ErrSSTCorruption);
  auto decoded = readFramedBlock(framed);
  if (!decoded.has_value()) return base::Err(decoded.error());
  cache::BlockPtr block = newBlock(std::move(*decoded));
  if (persistent_ != nullptr) RETURN_IF_ERROR(admitDataBlock(ctx, h, *block));
  if (bc_ != nullptr) bc_->Put(fileID_, h.offset, block);
  return block;
}

void Reader::MapIn() {
  if (mappedIn_.exchange(true, std::memory_order_relaxed)) return;
  const std::span<const char> m = src_->Mapped();
  const uint64_t n = std::min<uint64_t>(dataLimit_, m.size());
  if (n == 0) return;
  // The windows are marked as mapped in first, so that reads meanwhile
  // leave them to this call.
  const uint64_t windows = ((n - 1) >> kMapWindowShift) + 1;
  for (uint64_t w = 0; w < windows; ++w) {
    mappedWindows_[w >> 6].fetch_or(uint64_t{1} << (w & 63), std::memory_order_relaxed);
  }
  cache::MapResident(m.first(n), true);
}

void Reader::mapWindows(std::span<const char> m, uint64_t off, uint64_t len) {
  if (len == 0 || off >= m.size() || off + len > dataLimit_) return;
  const uint64_t last = (off + len - 1) >> kMapWindowShift;
  for (uint64_t w = off >> kMapWindowShift; w <= last; ++w) {
    std::atomic<uint64_t>& word = mappedWindows_[w >> 6];
    const uint64_t bit = uint64_t{1} << (w & 63);
    if ((word.load(std::memory_order_relaxed) & bit) != 0) continue;
    // Whoever sets the bit maps the window; a reader that comes meanwhile
    // faults as it did before.
    if ((word.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) continue;
    const uint64_t from = w << kMapWindowShift;
    cache::MapResident(m.subspan(from, std::min<uint64_t>(uint64_t{1} << kMapWindowShift, m.size() - from)));
  }
}

base::Result<cache::BlockPtr> Reader::readBlock(const base::Context& ctx, const blockHandle& h) {
  readBuffer buf = pool().get(h.length);
  const std::span<char> span(buf.data.get(), h.length);
  auto n = src_->ReadAt(ctx, span, h.offset);
  if (!n.has_value() || *n != h.length) {
    pool().put(std::move(buf));
    if (!n.has_value()) return base::Err(n.error());
    return base::Err(ErrSSTCorruption);
  }
  // Decoded straight into the block's own buffer, the way a mapped frame is.
  if (cache::BlockPtr block = decodeFrame(span, false)) {
    pool().put(std::move(buf));
    return block;
  }
  auto decoded = readFramedBlock(std::string_view(span.data(), span.size()));
  if (!decoded.has_value()) {
    pool().put(std::move(buf));
    return base::Err(decoded.error());
  }
  // The payload of a raw frame lies in the pooled buffer: newBlock copies it
  // out before the buffer goes back.
  cache::BlockPtr block = newBlock(std::move(*decoded));
  pool().put(std::move(buf));
  return block;
}

cache::BlockPtr Reader::decodeFrame(std::span<const char> frame, bool mapped) {
  // A frame in a mapping is read only under a guard; one in memory of ours
  // needs none.
  auto read = [mapped](std::span<const char> region, auto&& fn) {
    if (mapped) return cache::GuardedRead(region, fn);
    fn();
    return true;
  };
  char header[kFrameHeaderSize];
  if (!read(frame, [&] { std::memcpy(header, frame.data(), kFrameHeaderSize); })) return nullptr;
  const frameHeader fh = decodeFrameHeader(header);
  // The checks of readFramedBlock; their errors come from the usual path.
  if (!compress::DecodesInto(fh.alg) || fh.storedLen > frame.size() - kFrameHeaderSize) return nullptr;
  if (fh.alg != compress::kNone && !rawLenPlausible(fh.storedLen, fh.rawLen)) return nullptr;
  const std::span<const char> stored = frame.subspan(kFrameHeaderSize, fh.storedLen);
  const size_t outLen = fh.alg == compress::kNone ? fh.storedLen : fh.rawLen;

  // One buffer for the payload and, after it, the key index.
  const size_t room = bytewise_ ? std::max<size_t>(indexRoom_.load(std::memory_order_relaxed), 64) : 0;
  cache::BlockBuffer buf = cache::Block::NewBuffer(outLen + room);
  bool crcOK = false;
  int64_t n = -1;
  const std::span<char> out(buf.data(), outLen);
  if (!read(stored, [&] {
        crcOK = encoding::Checksum(std::string_view(stored.data(), stored.size())) == fh.crc;
        if (crcOK) n = compress::DecompressInto(fh.alg, std::string_view(stored.data(), stored.size()), out);
      })) {
    return nullptr;
  }
  if (!crcOK || n < 0) return nullptr;
  // Under bytewise order the key index waits for a lookup that finds the
  // block cached; the room after the payload is kept for it.
  return cache::Block::Lazy(std::move(buf), static_cast<size_t>(n));
}

base::Result<Reader::run> Reader::readRun(const base::Context& ctx, size_t first, size_t last,
                                          std::shared_ptr<pageVector<char>> reuse) {
  const blockHandle a = index_.handle(first);
  const blockHandle b = index_.handle(last);
  if (!handleWithin(a, dataLimit_) || !handleWithin(b, dataLimit_) || b.offset < a.offset) {
    return base::Err(ErrSSTCorruption);
  }
  const uint64_t len = b.offset + b.length - a.offset;
  // Runs differ in length by parts of a block: one capacity for them all
  // lets an earlier run's buffer serve the next one as it is, with its
  // pages already in.
  constexpr uint64_t kRunGranule = 64 << 10;
  std::shared_ptr<pageVector<char>> bytes =
      reuse != nullptr && reuse.use_count() == 1 ? std::move(reuse) : std::make_shared<pageVector<char>>();
  bytes->reserve((len + kRunGranule - 1) / kRunGranule * kRunGranule);
  bytes->resizeForOverwrite(len);
  ASSIGN_OR_RETURN(size_t n, src_->ReadAt(ctx, std::span<char>(bytes->data(), len), a.offset));
  if (n != len) return base::Err(ErrSSTCorruption);
  count(gDiskReads);
  return run{std::move(bytes), a.offset};
}

// ---- Blob values ----

namespace {

// Blob frames in the persistent block cache: the frame version that tells
// them from table blocks (1), and the largest frame kept there (the disk
// cache's bound on one cached value).
constexpr uint32_t kBlobFrameVersion = 2;
constexpr uint64_t kMaxPersistentBlobFrame = 64 << 20;

}  // namespace

base::Result<Reader::openBlob*> Reader::blobHandle(uint64_t blobID) {
  std::lock_guard lock(blobMu_);
  if (auto it = blobF_.find(blobID); it != blobF_.end()) return it->second.get();
  auto ob = std::make_unique<openBlob>();
  if (blobSrc_ == nullptr) {
    if (dir_.empty()) {
      return base::Err(base::Errorf(
          "blob file %d of table %q: table is on a store-backed tier whose source cannot serve blob frames",
          blobID, klogPath_));
    }
    ASSIGN_OR_RETURN(cache::FileCache::Lease lease, fc_->Acquire(BlobPathStem(dir_, blobStem_, blobID)));
    ob->f.emplace(std::move(lease));
  }
  openBlob* p = ob.get();
  blobF_.emplace(blobID, std::move(ob));
  return p;
}

uint64_t Reader::blobFrameLength(uint64_t valLen) {
  // A frame is 9 bytes and at most valLen stored bytes, which its 32-bit
  // length field bounds too.
  return std::min<uint64_t>(valLen, UINT32_MAX) + kVlogHeaderSize;
}

namespace {

blobValue valueOf(compress::Decoded decoded, std::shared_ptr<std::string> buf) {
  blobValue v;
  if (decoded.borrowed()) {
    v.value = decoded.view();
    v.pin = std::move(buf);
  } else {
    auto owned = std::make_shared<std::string>(std::move(decoded).Release());
    v.value = *owned;
    v.pin = std::move(owned);
  }
  return v;
}

}  // namespace

bool Reader::persistsBlob(uint64_t valLen) const {
  return persistent_ != nullptr && blobSrc_ != nullptr && blobFrameLength(valLen) <= kMaxPersistentBlobFrame;
}

base::Result<std::optional<blobValue>> Reader::persistentBlob(const base::Context& ctx, uint64_t blobID, uint64_t off,
                                                              uint64_t valLen) {
  // A blob read from a store goes through the persistent block cache as a
  // table block does: the frame as read, under its blob object's key.
  if (!persistsBlob(valLen)) return std::optional<blobValue>();
  const blockcache::Key key{persistentNamespace_, blobSrc_->BlobObjectKey(blobID), off, blobFrameLength(valLen),
                            kBlobFrameVersion};
  ASSIGN_OR_RETURN(std::optional<blockcache::Value> v, persistent_->Lookup(ctx, key));
  if (!v.has_value()) return std::optional<blobValue>();
  if (base::Sha256Digest(v->Data) == v->SHA256) {
    auto cached = std::make_shared<std::string>(std::move(v->Data));
    if (auto d = decodeVlogValue(*cached, valLen, false); d.has_value()) {
      return std::optional<blobValue>(valueOf(std::move(*d), std::move(cached)));
    }
  }
  // A damaged cached copy: set it aside and read the frame afresh.
  (void)persistent_->Quarantine(ctx, key, blockcache::ErrCorruptCachedBlock);
  return std::optional<blobValue>();
}

base::Result<blobValue> Reader::keepBlobFrame(const base::Context& ctx, uint64_t blobID, uint64_t off,
                                              uint64_t valLen, std::shared_ptr<std::string> buf) {
  ASSIGN_OR_RETURN(openBlob * ob, blobHandle(blobID));
  // Frames of 64 KiB and more are checksummed once per reader and offset.
  const size_t slot = ((off * 0x9E3779B97F4A7C15ull) >> 32) & (verifiedFrames::kSlots - 1);
  verifiedFrames* memo = ob->crcMemo.load(std::memory_order_acquire);
  const bool verified = memo != nullptr && memo->slots[slot].load(std::memory_order_relaxed) == ~off;
  ASSIGN_OR_RETURN(compress::Decoded decoded, decodeVlogValue(*buf, valLen, verified));
  if (!verified && valLen >= 65536) {
    if (memo == nullptr) {
      auto* fresh = new verifiedFrames();
      if (ob->crcMemo.compare_exchange_strong(memo, fresh, std::memory_order_acq_rel)) {
        memo = fresh;
      } else {
        delete fresh;  // memo now holds the winner's table
      }
    }
    memo->slots[slot].store(~off, std::memory_order_relaxed);
  }
  if (persistsBlob(valLen)) {
    // Only a frame that decoded is kept; an Admit error fails the read.
    blockcache::Value v;
    v.Data = *buf;
    v.SHA256 = base::Sha256Digest(v.Data);
    RETURN_IF_ERROR(persistent_->Admit(
        ctx, blockcache::Key{persistentNamespace_, blobSrc_->BlobObjectKey(blobID), off, blobFrameLength(valLen),
                             kBlobFrameVersion},
        v));
  }
  return valueOf(std::move(decoded), std::move(buf));
}

base::Result<size_t> Reader::readBlobBytes(const base::Context& ctx, uint64_t blobID, std::span<char> buf,
                                           uint64_t off) {
  ASSIGN_OR_RETURN(openBlob * ob, blobHandle(blobID));
  if (blobSrc_ != nullptr) return blobSrc_->ReadBlobAt(ctx, blobID, buf, off);
  return ob->f->file().ReadAt(buf, static_cast<int64_t>(off));
}

base::Result<blobValue> Reader::readBlob(const base::Context& ctx, uint64_t blobID, uint64_t off,
                                         uint64_t valLen) {
  if (base::Error err = ctx.Err(); err) return base::Err(err);
  ASSIGN_OR_RETURN(std::optional<blobValue> kept, persistentBlob(ctx, blobID, off, valLen));
  if (kept.has_value()) {
    if (base::Error err = ctx.Err(); err) return base::Err(err);
    return std::move(*kept);
  }
  std::shared_ptr<std::string> buf = uninitString(blobFrameLength(valLen));
  ASSIGN_OR_RETURN(const size_t n, readBlobBytes(ctx, blobID, *buf, off));
  // A frame at the end of the file is shorter than the buffer.
  buf->resize(n);
  ASSIGN_OR_RETURN(blobValue v, keepBlobFrame(ctx, blobID, off, valLen, std::move(buf)));
  if (base::Error err = ctx.Err(); err) return base::Err(err);
  return v;
}

// ---- Misc ----

int64_t Reader::ResidentBytes() const {
  int64_t n = static_cast<int64_t>(index_.residentBytes() + minKey_.size() + maxKey_.size());
  if (bloom_) n += static_cast<int64_t>(8 * bloom_->bits().size());
  return n;
}

std::unique_ptr<Iterator> Reader::NewIterator() { return NewIteratorContext(base::Background()); }

std::unique_ptr<Iterator> Reader::NewIteratorContext(const base::Context& ctx, bool cacheAllReads, bool wholeTable) {
  return std::unique_ptr<Iterator>(new Iterator(this, ctx, cacheAllReads, wholeTable));
}

}  // namespace orbelkv::sst
