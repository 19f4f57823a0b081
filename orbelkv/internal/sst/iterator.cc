#include "orbelkv/internal/sst/iterator.h"

#include <cstring>
#include <optional>

#include "base/prefetch.h"
#include "orbelkv/internal/encoding/encoding.h"

namespace orbelkv::sst {

namespace {
constexpr uint64_t kReadaheadBytes = 256 * 1024;
}  // namespace

void Iterator::noteLoad(int64_t i) {
  if (i == prevIdx_ + 1) {
    streak_ = streak_ <= 0 ? 1 : streak_ + 1;
  } else if (i == prevIdx_ - 1) {
    streak_ = streak_ >= 0 ? -1 : streak_ - 1;
  } else {
    streak_ = 0;
  }
  prevIdx_ = i;
}

bool Iterator::decodeInto(std::string_view framed, scanBlock* out) {
  if (framed.size() < kFrameHeaderSize) return false;
  const frameHeader fh = decodeFrameHeader(framed.data());
  if (fh.alg == compress::kNone || !compress::DecodesInto(fh.alg) || fh.storedLen > framed.size() - kFrameHeaderSize ||
      !rawLenPlausible(fh.storedLen, fh.rawLen)) {
    return false;
  }
  const std::string_view stored = framed.substr(kFrameHeaderSize, fh.storedLen);
  if (encoding::Checksum(stored) != fh.crc) return false;
  pageVector<char>& buf = decoded_[nextDecoded_];
  buf.resizeForOverwrite(fh.rawLen);
  const int64_t n = compress::DecompressInto(fh.alg, stored, std::span<char>(buf.data(), fh.rawLen));
  if (n < 0) return false;
  nextDecoded_ ^= 1;
  out->block = nullptr;
  out->raw = std::string_view(buf.data(), static_cast<size_t>(n));
  out->run = nullptr;
  return true;
}

bool Iterator::runBlock(size_t i, scanBlock* out) {
  const blockHandle& h = r_->indexAt(i).handle;
  if (!run_.bytes || h.offset < run_.offset) return false;
  const uint64_t rel = h.offset - run_.offset;
  if (rel > run_.bytes->size() || h.length > run_.bytes->size() - rel) return false;
  const std::string_view framed = bytesOf(*run_.bytes).substr(rel, h.length);
  if (decodeInto(framed, out)) return true;
  // Raw payloads, and what decodeInto leaves (other codecs, damage, whose
  // errors come from here as always).
  auto decoded = readFramedBlock(framed);
  if (!decoded.has_value()) return false;
  if (decoded->borrowed()) {
    // A raw payload is used in place, inside the run.
    out->block = nullptr;
    out->raw = decoded->view();
    out->run = run_.bytes;
  } else {
    out->block = std::make_shared<const cache::Block>(std::move(*decoded).Release());
    out->raw = out->block->Data;
    out->run = nullptr;
  }
  return true;
}

void Iterator::keepRunBlock(size_t i, scanBlock* out) {
  cache::BlockCache* bc = r_->blockCache();
  if (!cacheAllReads_ || bc == nullptr) return;
  if (out->block == nullptr) out->block = std::make_shared<const cache::Block>(std::string(out->raw));
  out->raw = out->block->Data;
  out->run = nullptr;
  bc->Put(r_->FileID(), r_->indexAt(i).handle.offset, out->block);
}

base::Result<Iterator::scanBlock> Iterator::readBlockForScan(size_t i) {
  if (base::Error err = ctx_.Err(); err) return base::Err(err);
  noteLoad(static_cast<int64_t>(i));
  const blockHandle& h = r_->indexAt(i).handle;
  scanBlock out;
  if (cache::BlockCache* bc = r_->blockCache(); bc != nullptr) {
    // The next block in the direction of travel is looked up once this one
    // is walked: its bucket is on its way by then.
    if (streak_ > 0 && i + 1 < r_->IndexEntries()) {
      bc->Prefetch(r_->FileID(), r_->indexAt(i + 1).handle.offset);
    } else if (streak_ < 0 && i > 0) {
      bc->Prefetch(r_->FileID(), r_->indexAt(i - 1).handle.offset);
    }
    if (cache::BlockPtr b = bc->Get(r_->FileID(), h.offset)) {
      countBlockCacheHit();
      // A cached block lies wherever its buffer was taken, away from the
      // blocks before it: its lines are asked for all at once, not one
      // entry after the other as the walk reaches them.
      const uintptr_t d = reinterpret_cast<uintptr_t>(b->Data.data());
      base::PrefetchLines(d, d + b->Data.size());
      out.raw = b->Data;
      out.block = std::move(b);
      return out;
    }
  }
  if (runBlock(i, &out)) {
    keepRunBlock(i, &out);
    return out;
  }
  if (streak_ >= 2 || streak_ <= -2) {
    // Read ahead in the direction of travel: at least 256 KiB of frames, or
    // up to the table's end.
    size_t first = i, last = i;
    uint64_t sum = 0;
    if (streak_ > 0) {
      const size_t n = r_->IndexEntries();
      for (;; ++last) {
        sum += r_->indexAt(last).handle.length;
        if (sum >= kReadaheadBytes || last + 1 == n) break;
      }
    } else {
      for (;; --first) {
        sum += r_->indexAt(first).handle.length;
        if (sum >= kReadaheadBytes || first == 0) break;
      }
    }
    // A failed readahead is no error: the block is read alone below.
    // A spare buffer that nothing holds is read into again; the current
    // run becomes a spare, free once its last block is left.
    std::shared_ptr<pageVector<char>> reuse;
    for (auto& b : spares_.slot) {
      if (b != nullptr && b.use_count() == 1) {
        reuse = std::move(b);
        break;
      }
    }
    if (auto run = r_->readRun(ctx_, first, last, std::move(reuse)); run.has_value()) {
      keepSpare(std::move(run_.bytes));
      run_ = std::move(*run);
      if (runBlock(i, &out)) {
        keepRunBlock(i, &out);
        return out;
      }
    }
  }
  // One block alone: a local file's is copied out of its mapping, which
  // costs no system call.
  ASSIGN_OR_RETURN(out.block, r_->readDataBlock(ctx_, i, true));
  out.raw = out.block->Data;
  return out;
}

void Iterator::keepSpare(std::shared_ptr<pageVector<char>> b) {
  if (b == nullptr || !keepSpares_) return;
  for (auto& slot : spares_.slot) {
    if (slot == nullptr) {
      slot = std::move(b);
      return;
    }
  }
  // Both slots hold buffers: keep the one nothing else holds any more.
  for (auto& slot : spares_.slot) {
    if (slot.use_count() > 1) {
      slot = std::move(b);
      return;
    }
  }
}

Iterator::RunBuffers Iterator::TakeRunBuffers() {
  RunBuffers out = std::move(spares_);
  spares_ = {};
  // The current run's blocks are no longer looked up in it.
  if (out.slot[0] == nullptr) {
    out.slot[0] = std::move(run_.bytes);
  } else if (out.slot[1] == nullptr) {
    out.slot[1] = std::move(run_.bytes);
  }
  run_ = {};
  return out;
}

void Iterator::AdoptRunBuffers(RunBuffers b) {
  for (auto& x : b.slot) keepSpare(std::move(x));
}

void Iterator::dropBlock() {
  block_ = nullptr;
  rawRun_ = nullptr;
  raw_ = {};
  offsets_ = nullptr;
  sharedOffs_ = nullptr;
  loaded_ = false;
  valid_ = false;
}

bool Iterator::loadBlock(int64_t i, bool needFull) {
  if (i < 0 || static_cast<size_t>(i) >= r_->IndexEntries()) {
    dropBlock();
    return false;
  }
  auto sb = readBlockForScan(static_cast<size_t>(i));
  if (!sb.has_value()) {
    err_ = sb.error();
    dropBlock();
    return false;
  }
  block_ = std::move(sb->block);
  rawRun_ = std::move(sb->run);
  raw_ = sb->raw;
  blockIdx_ = i;
  loaded_ = true;
  pos_ = -1;
  sharedOffs_ = block_ ? block_->Offsets() : nullptr;
  if (sharedOffs_) {
    offsets_ = sharedOffs_.get();
    shared_ = true;
    return true;
  }
  scratch_.clear();
  offsets_ = &scratch_;
  shared_ = false;
  if (!needFull) return true;
  if (block_) {
    auto offs = r_->blockOffsets(*block_);
    if (!offs.has_value()) {
      err_ = offs.error();
      dropBlock();
      return false;
    }
    sharedOffs_ = std::move(*offs);
    offsets_ = sharedOffs_.get();
    shared_ = true;
    return true;
  }
  // A payload inside a run has no block to publish on: list it whole here.
  auto offs = entryOffsets(raw_);
  if (!offs.has_value()) {
    err_ = offs.error();
    dropBlock();
    return false;
  }
  scratch_ = std::move(*offs);
  offsets_ = &scratch_;
  return true;
}

void Iterator::startBlock() {
  if (!shared_) appendOffset(0);
  if (offsets_->empty()) {
    valid_ = false;
    return;
  }
  pos_ = 0;
  decodeAt(static_cast<size_t>((*offsets_)[0]));
}

void Iterator::SeekToFirst() {
  if (err_) return;
  if (!loadBlock(0, false)) return;
  startBlock();
}

void Iterator::SeekToLast() {
  if (err_) return;
  if (!loadBlock(static_cast<int64_t>(r_->IndexEntries()) - 1, true)) return;
  if (offsets_->empty()) {
    valid_ = false;
    return;
  }
  pos_ = static_cast<int64_t>(offsets_->size()) - 1;
  decodeAt(static_cast<size_t>((*offsets_)[pos_]));
}

void Iterator::Seek(std::string_view userKey, uint64_t seq) {
  if (err_) return;
  const size_t bi = r_->findBlock(userKey, seq);
  if (bi == r_->IndexEntries()) {
    valid_ = false;
    return;
  }
  if (!loadBlock(static_cast<int64_t>(bi), true)) return;
  const size_t j = r_->searchBlock(raw_, *offsets_, userKey, seq);
  if (j < offsets_->size()) {
    pos_ = static_cast<int64_t>(j);
    decodeAt(static_cast<size_t>((*offsets_)[j]));
    return;
  }
  // The target lies between the block's last entry and its index key.
  if (!loadBlock(static_cast<int64_t>(bi) + 1, false)) return;
  startBlock();
}

void Iterator::SeekForPrev(std::string_view userKey, uint64_t seq) {
  if (err_) return;
  Seek(userKey, seq);
  if (err_) return;
  if (!valid_) {
    SeekToLast();
    return;
  }
  if (r_->cmpInternal(cur_.userKey, cur_.seq, userKey, seq) > 0) Prev();
}

void Iterator::Next() {
  if (!valid_ || err_) return;
  const size_t np = static_cast<size_t>(pos_ + 1);
  if (np < offsets_->size()) {
    pos_ = static_cast<int64_t>(np);
    decodeAt(static_cast<size_t>((*offsets_)[np]));
    return;
  }
  if (!shared_ && curNext_ < raw_.size()) {
    // A forward scan walks the block front to back: fetch ahead of it.
    __builtin_prefetch(raw_.data() + std::min(curNext_ + 384, raw_.size() - 1));
    appendOffset(curNext_);
    pos_ = static_cast<int64_t>(np);
    decodeAt(curNext_);
    return;
  }
  if (!loadBlock(blockIdx_ + 1, false)) return;
  startBlock();
}

void Iterator::Prev() {
  if (err_ || !loaded_) return;
  if (pos_ >= 1) {
    --pos_;
    decodeAt(static_cast<size_t>((*offsets_)[pos_]));
    return;
  }
  if (blockIdx_ >= 1) {
    if (!loadBlock(blockIdx_ - 1, true)) return;
    if (offsets_->empty()) {
      valid_ = false;
      return;
    }
    pos_ = static_cast<int64_t>(offsets_->size()) - 1;
    decodeAt(static_cast<size_t>((*offsets_)[pos_]));
    return;
  }
  valid_ = false;
}

namespace {

constexpr size_t kBlobCacheHeader = 16;  // the table and blob numbers

}  // namespace

uint64_t blobCacheKey::file() const {
  // A 64-bit finalizer over both numbers; collisions only cost misses.
  uint64_t h = table * 0x9E3779B97F4A7C15ull ^ (blob + 0xD6E8FEB86659FD93ull);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h | kBlobCacheTag;
}

cache::BlockPtr blobCacheBlock(const blobCacheKey& key, std::string_view value) {
  std::string data;
  data.resize_and_overwrite(kBlobCacheHeader + value.size(), [&](char* p, size_t n) {
    encoding::PutUint64(p, key.table);
    encoding::PutUint64(p + 8, key.blob);
    std::memcpy(p + kBlobCacheHeader, value.data(), value.size());
    return n;
  });
  return std::make_shared<const cache::Block>(std::move(data));
}

std::optional<std::string_view> blobCacheValue(const blobCacheKey& key, const cache::Block& b) {
  const std::string_view d = b.Data;
  if (d.size() < kBlobCacheHeader || encoding::Uint64(d) != key.table ||
      encoding::Uint64(d.substr(8)) != key.blob) {
    return std::nullopt;
  }
  return d.substr(kBlobCacheHeader);
}

base::Result<std::string_view> Iterator::Value() {
  if (!cur_.hasVlog) return cur_.value;
  cache::BlockCache* bc = cacheAllReads_ ? r_->blockCache() : nullptr;
  const blobCacheKey key{r_->FileID(), cur_.blobID};
  if (bc != nullptr) {
    if (cache::BlockPtr b = bc->Get(key.file(), cur_.blobOff)) {
      if (std::optional<std::string_view> v = blobCacheValue(key, *b)) {
        blob_.value = *v;
        blob_.pin = std::move(b);
        return blob_.value;
      }
    }
  }
  ASSIGN_OR_RETURN(blob_, r_->readBlob(ctx_, cur_.blobID, cur_.blobOff, cur_.valLen));
  if (bc != nullptr) {
    cache::BlockPtr b = blobCacheBlock(key, blob_.value);
    bc->Put(key.file(), cur_.blobOff, b);
    blob_.value = *blobCacheValue(key, *b);
    blob_.pin = std::move(b);
  }
  return blob_.value;
}

BlobRefInfo Iterator::BlobRef() const {
  if (!cur_.hasVlog) return {};
  return {cur_.blobID, cur_.blobOff, cur_.valLen, true};
}

}  // namespace orbelkv::sst
