/*
 * Builds a table file front to back: entries gather in a block, a full block is written as one
 * frame, and Finish appends the optional bloom filter, the index and the footer. A block's index
 * entry waits in pending_ until the next key is known, because that key may allow a shorter
 * separator. offset_ tracks where the next frame starts and supplies the handles. Callers add
 * entries in internal order, which is not checked here, then call Finish, and only then
 * TakeWritten, which moves the results out.
 */
#include "orbelkv/internal/sst/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "orbelkv/internal/format/format.h"
#include "orbelkv/internal/fsutil/fsutil.h"
#include "orbelkv/internal/sst/bloom.h"
#include "orbelkv/internal/sst/buffered_writer.h"
#include "orbelkv/internal/sst/index.h"

namespace orbelkv::sst {

namespace {
constexpr int64_t kDefaultValueThreshold = 512;
constexpr int64_t kDefaultBlockSize = 4096;
constexpr int64_t kMaxExpectedEntries = 4194304;
}  // namespace

base::Result<std::unique_ptr<Writer>> NewWriter(const std::string& path, WriterOptions opts) {
  // Checked before the open, so a missing comparator does not truncate an existing file.
  if (!opts.Cmp) base::Panic("sst: WriterOptions.Cmp is required");
  ASSIGN_OR_RETURN(base::File f, base::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return std::unique_ptr<Writer>(new Writer(path, std::move(f), std::move(opts)));
}

Writer::Writer(std::string path, base::File f, WriterOptions opts)
    : path_(std::move(path)), f_(std::move(f)), opts_(std::move(opts)) {
  bw_ = std::make_unique<bufferedWriter>(&f_, opts_.HugeWrites ? kTableWriteBufferSize : kWriteBufferSize);
  threshold_ = opts_.KlogValueThreshold > 0 ? opts_.KlogValueThreshold : kDefaultValueThreshold;
  // Entry offsets inside a block are 32-bit signed; a block closes before
  // an entry could start beyond that.
  const int64_t bs = opts_.BlockSize > 0 ? opts_.BlockSize : kDefaultBlockSize;
  blockSize_ = static_cast<size_t>(std::min<int64_t>(bs, std::numeric_limits<int32_t>::max()));
  // Fullness is tested only after an entry is appended, so a block can overshoot its target. The
  // default 4096 reserves 4096 + 1024 + 64 = 5184 bytes to absorb that without regrowing.
  block_.reserve(blockSize_ + blockSize_ / 4 + 64);
  // An estimate above the cap gets no reservation at all; the vector then grows as hashes arrive.
  if (opts_.EnableBloom && opts_.ExpectedEntries >= 1 && opts_.ExpectedEntries <= kMaxExpectedEntries) {
    hashes_.reserve(static_cast<size_t>(opts_.ExpectedEntries));
  }
}

Writer::~Writer() = default;

compress::Algorithm Writer::valueCodec(std::string_view userKey) const {
  compress::Algorithm alg = opts_.VlogCompression;
  size_t best = 0;
  // Needed for a rule with an empty prefix, whose size 0 would not beat the initial best of 0.
  bool matched = false;
  for (const CompressionRule& r : opts_.CompressionRules) {
    if (!userKey.starts_with(r.Prefix)) continue;
    // Longest prefix wins; the earliest of equally long ones.
    if (!matched || r.Prefix.size() > best) {
      alg = r.Alg;
      best = r.Prefix.size();
      matched = true;
    }
  }
  return alg;
}

base::Error Writer::Add(std::string_view userKey, std::string_view value, uint64_t seq, int64_t ttl,
                        bool tombstone, bool singleDelete) {
  entry e;
  e.userKey = userKey;
  e.seq = seq;
  e.ttl = ttl;
  e.singleDelete = singleDelete;
  // Tombstones stay in the table whatever their size. With the default threshold a 511-byte value
  // is stored inline and a 512-byte one goes to a blob file, provided there is a blob writer.
  if (tombstone || static_cast<int64_t>(value.size()) < threshold_ || opts_.Blobs == nullptr) {
    e.tombstone = tombstone;
    e.value = value;
    e.valLen = value.size();
    return addEntry(e);
  }
  // The blob is appended before the entry that points to it, so a failure here adds no entry.
  ASSIGN_OR_RETURN(BlobLocation loc, opts_.Blobs->AppendBlob(userKey, value, valueCodec(userKey)));
  e.hasVlog = true;
  e.blobID = loc.ID;
  e.blobOff = loc.Offset;
  e.valLen = value.size();
  return addEntry(e);
}

// Points an entry at a value already in a blob file; no value bytes are written, but valLen still
// counts towards that file's total.
base::Error Writer::AddBlobRef(std::string_view userKey, uint64_t blobID, uint64_t blobOff,
                               uint64_t valLen, uint64_t seq, int64_t ttl, bool singleDelete) {
  entry e;
  e.userKey = userKey;
  e.seq = seq;
  e.ttl = ttl;
  e.singleDelete = singleDelete;
  e.hasVlog = true;
  e.blobID = blobID;
  e.blobOff = blobOff;
  e.valLen = valLen;
  return addEntry(e);
}

base::Error Writer::addEntry(const entry& e) {
  if (!hasSmallest_) {
    smallest_.assign(e.userKey);
    hasSmallest_ = true;
  }
  // Must run before this entry can fill its block, since flushBlock overwrites pending_.
  if (hasPending_) settlePending(&e.userKey);
  if (opts_.EnableBloom) {
    const uint64_t h = format::BloomHash(e.userKey);
    // Consecutive versions of one key count once.
    if (hashes_.empty() || hashes_.back() != h) hashes_.push_back(h);
  }
  if (e.hasVlog) blobBytes_[e.blobID] += static_cast<int64_t>(e.valLen);
  encodeEntry(&block_, e);
  ++numEntries_;
  if (e.tombstone) ++numTombstones_;
  maxSeq_ = std::max(maxSeq_, e.seq);
  // The last key is not copied per entry: it stays in the block until the
  // block is flushed, which copies it into the pending index entry.
  lastSeq_ = e.seq;
  // The key sits just before the value, or before the 16 bytes that end a blob entry. If the block
  // is 300 bytes long after a 5-byte key and a 100-byte value, the key ends at 200 and starts at
  // 195.
  lastKeyEnd_ = block_.size() - (e.hasVlog ? 16 : e.value.size());
  lastKeyLen_ = e.userKey.size();
  blockHasEntries_ = true;
  if (block_.size() >= blockSize_) return flushBlock();
  return {};
}

base::Error Writer::flushBlock() {
  if (block_.empty()) return {};
  ASSIGN_OR_RETURN(frameParts fp, encodeFrame(opts_.Compression, block_, &scratch_));
  RETURN_IF_ERROR(bw_->Write(std::string_view(fp.header, kFrameHeaderSize)));
  RETURN_IF_ERROR(bw_->Write(fp.stored));
  const uint64_t framed = kFrameHeaderSize + fp.stored.size();
  // Copies the last key out of block_, so it has to happen before the clear below.
  pending_.userKey.assign(block_, lastKeyEnd_ - lastKeyLen_, lastKeyLen_);
  pending_.seq = lastSeq_;
  // The handle covers header and stored bytes, and starts at the header.
  pending_.handle = {offset_, framed};
  hasPending_ = true;
  offset_ += framed;
  block_.clear();
  blockHasEntries_ = false;
  return {};
}

// Moves the waiting index entry into index_. A null nextKey means no entry follows, so the full
// last key is kept, and Finish relies on that for MaxKey.
void Writer::settlePending(const std::string_view* nextKey) {
  hasPending_ = false;
  if (opts_.BytewiseSeparators && nextKey != nullptr) {
    std::string sep = shortestSeparator(pending_.userKey, *nextKey);
    if (sep.size() < pending_.userKey.size()) {
      pending_.userKey = std::move(sep);
      // The separator is not a real entry. Sequences sort in descending order, so 0 places it
      // after the versions of an equal key.
      pending_.seq = 0;
    }
  }
  index_.push_back(std::move(pending_));
  pending_ = indexEntry();
}

// Stores the payload uncompressed whatever opts_.Compression says, and returns the handle taken
// before offset_ advances.
base::Result<blockHandle> Writer::writeMetaFrame(std::string_view payload) {
  ASSIGN_OR_RETURN(frameParts fp, encodeFrame(compress::kNone, payload, nullptr));
  RETURN_IF_ERROR(bw_->Write(std::string_view(fp.header, kFrameHeaderSize)));
  RETURN_IF_ERROR(bw_->Write(fp.stored));
  const blockHandle h{offset_, kFrameHeaderSize + fp.stored.size()};
  offset_ += h.length;
  return h;
}

base::Result<FileMeta> Writer::Finish() {
  // The flush creates the last pending entry, so it comes before settling.
  if (blockHasEntries_) RETURN_IF_ERROR(flushBlock());
  if (hasPending_) settlePending(nullptr);

  tableFooter footer;
  footer.numEntries = numEntries_;
  footer.maxSeq = maxSeq_;
  if (opts_.EnableBloom && !hashes_.empty()) {
    encodeBloomOf(std::span<const uint64_t>(hashes_.data(), hashes_.size()), opts_.BloomFPR, &bloomPayload_);
    hashes_.release();
    ASSIGN_OR_RETURN(footer.bloom, writeMetaFrame(bytesOf(bloomPayload_)));
    footer.flags |= kFooterBloom;
  }
  if (opts_.UseBTree) {
    ASSIGN_OR_RETURN(footer.index,
                     writeBTree(smallest_, index_, [this](std::string_view p) { return writeMetaFrame(p); }));
    footer.flags |= kFooterBTree;
  } else {
    pageVector<char> payload;
    encodeFlatIndex(&payload, smallest_, index_);
    ASSIGN_OR_RETURN(footer.index, writeMetaFrame(bytesOf(payload)));
  }
  // Written last because it carries the handles of the filter and the index.
  std::string tail;
  encodeFooter(&tail, footer);
  RETURN_IF_ERROR(bw_->Write(tail));
  RETURN_IF_ERROR(bw_->Flush());
  // Its 2 MiB are not held through the sync.
  bw_.reset();
  RETURN_IF_ERROR(f_.Sync());
  // Writing began at 0 in a truncated file, so the current position is the file size.
  ASSIGN_OR_RETURN(int64_t size, f_.Seek(0, SEEK_CUR));
  RETURN_IF_ERROR(f_.Close());
  // Syncing the directory makes the file's name durable, not just its contents.
  RETURN_IF_ERROR(fsutil::SyncDirOf(path_));
  fileSize_ = size;

  FileMeta m;
  m.MinKey = smallest_;
  if (!index_.empty()) m.MaxKey = index_.back().userKey;
  m.NumEntries = numEntries_;
  m.NumTombstones = numTombstones_;
  m.MaxSeq = maxSeq_;
  m.KlogSize = size;
  // Sums the value lengths passed in, not compressed sizes: references of 600 and 900 bytes add
  // 1500.
  for (const auto& [id, n] : blobBytes_) m.VlogSize += n;
  m.BlobBytes = blobBytes_;
  return m;
}

writtenTable Writer::TakeWritten() {
  writtenTable t;
  t.size = fileSize_;
  t.numEntries = numEntries_;
  t.maxSeq = maxSeq_;
  t.minKey = std::move(smallest_);
  t.bloom = std::move(bloomPayload_);
  t.index = std::move(index_);
  // A moved-from container has an unspecified value, so each is reset explicitly.
  smallest_.clear();
  bloomPayload_ = pageVector<char>();
  index_.clear();
  return t;
}

base::Error Writer::Abort() {
  (void)f_.Close();
  // A file that is already gone counts as success. Blobs appended earlier are left alone.
  base::Error err = base::RemoveFile(path_);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

}  // namespace orbelkv::sst
