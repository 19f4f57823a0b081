/*
 * Packs large values into checksummed frames and appends them to numbered files. An append builds
 * its frame in scratch memory, sends it through a buffered writer and, once the file is long
 * enough, rolls: flush, sync, close, directory sync, then an entry in the finished list. The first
 * I/O error is kept and fails later appends and Finish, while Abort still removes files. Decoding
 * keeps no state and needs the value length from the caller.
 */
#include "orbelkv/internal/sst/blob.h"

#include <fcntl.h>

#include <limits>

#include "base/path.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/fsutil/fsutil.h"
#include "orbelkv/internal/sst/buffered_writer.h"

namespace orbelkv::sst {

BlobSink::~BlobSink() = default;

std::string BlobPathStem(std::string_view dir, std::string_view stem, uint64_t id) {
  return filename::BlobFilePath(dir, stem, id);
}

std::string BlobPath(std::string_view dir, uint64_t id) { return BlobPathStem(dir, "", id); }

base::Error frameVlogValue(std::string* buf, std::string_view value, compress::Algorithm alg) {
  const size_t start = buf->size();
  // The header space is reserved now and filled last, because the checksum, algorithm and length
  // are known only once the stored bytes are settled.
  buf->append(kVlogHeaderSize, '\0');
  if (alg != compress::kNone) {
    // Compress straight behind the header; fall back to the raw bytes when
    // that is not smaller.
    *buf = compress::Compress(alg, std::move(*buf), value);
    // On a tie the raw form wins: 100 bytes compressed to 100 are cut off again and the value is
    // appended as is. An empty value ends up raw the same way.
    if (buf->size() - start - kVlogHeaderSize >= value.size()) {
      buf->resize(start + kVlogHeaderSize);
      alg = compress::kNone;
    }
  }
  if (alg == compress::kNone) buf->append(value);
  // Taken after the last append, since growing the string may move its bytes.
  const std::string_view stored = std::string_view(*buf).substr(start + kVlogHeaderSize);
  if (stored.size() > std::numeric_limits<uint32_t>::max()) return ErrValueTooLarge;
  char* h = buf->data() + start;
  encoding::PutUint32(h, encoding::Checksum(stored));
  h[4] = static_cast<char>(alg);
  encoding::PutUint32(h + 5, static_cast<uint32_t>(stored.size()));
  return {};
}

base::Result<compress::Decoded> decodeVlogValue(std::string_view frame, uint64_t valLen,
                                                bool skipChecksum) {
  if (frame.size() <= 8) return base::Err(ErrSSTCorruption);
  const uint32_t crc = encoding::Uint32(frame);
  const auto alg = static_cast<compress::Algorithm>(frame[4]);
  const uint64_t storedLen = encoding::Uint32(frame.substr(5));
  if (storedLen > valLen || frame.size() < kVlogHeaderSize + storedLen) {
    return base::Err(ErrSSTCorruption);
  }
  const std::string_view stored = frame.substr(kVlogHeaderSize, storedLen);
  if (!skipChecksum && encoding::Checksum(stored) != crc) return base::Err(ErrSSTCorruption);
  if (alg != compress::kNone) {
    if (storedLen == 0) return base::Err(ErrSSTCorruption);
    auto out = compress::Decompress(alg, stored, valLen);
    if (!out.has_value() || out->size() != valLen) return base::Err(ErrSSTCorruption);
    return out;
  }
  if (storedLen != valLen) return base::Err(ErrSSTCorruption);
  return compress::Decoded::Borrow(stored);
}

BlobWriter::BlobWriter(std::string dir, std::function<uint64_t()> nextID, int64_t targetSize)
    : dir_(std::move(dir)), nextID_(std::move(nextID)), targetSize_(targetSize) {}

// Defined here, where bufferedWriter is a complete type, as unique_ptr needs to delete it.
BlobWriter::~BlobWriter() = default;

std::unique_ptr<BlobWriter> NewBlobWriter(std::string dir, std::function<uint64_t()> nextID,
                                          int64_t targetSize) {
  return std::make_unique<BlobWriter>(std::move(dir), std::move(nextID), targetSize);
}

base::Result<BlobLocation> BlobWriter::AppendBlob(std::string_view, std::string_view value,
                                                  compress::Algorithm alg) {
  if (err_) return base::Err(err_);
  if (!cur_.valid()) {
    const uint64_t id = nextID_();
    auto f = base::File::Open(BlobPath(dir_, id), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!f.has_value()) {
      err_ = f.error();
      return base::Err(err_);
    }
    cur_ = std::move(*f);
    bw_ = std::make_unique<bufferedWriter>(&cur_);
    curID_ = id;
    curOff_ = 0;
  }
  // Taken before curOff_ moves on: raw values of 1000 bytes land at 0, 1009, 2018.
  const BlobLocation loc{curID_, static_cast<uint64_t>(curOff_)};
  scratch_.clear();
  // An oversized value fails this append only.
  RETURN_IF_ERROR(frameVlogValue(&scratch_, value, alg));
  base::Error werr = bw_->Write(scratch_);
  curOff_ += static_cast<int64_t>(scratch_.size());
  if (werr) {
    err_ = werr;
    return base::Err(err_);
  }
  // The check follows the write, so a frame is never split between files and a file may pass the
  // target by part of its last frame.
  if (curOff_ >= targetSize_) RETURN_IF_ERROR(rollCurrent());
  return loc;
}

base::Error BlobWriter::rollCurrent() {
  if (!cur_.valid()) return {};
  if (!err_) {
    err_ = bw_->Flush();
    if (!err_) err_ = cur_.Sync();
  }
  if (base::Error cerr = cur_.Close(); cerr && !err_) err_ = cerr;
  // A failed file stays the current one (closed) so that Abort deletes it.
  if (err_) return err_;
  // The directory entry must be durable too, or a crash could lose the name of a synced file.
  if (base::Error derr = fsutil::SyncDir(dir_); derr) {
    err_ = derr;
    return err_;
  }
  done_.push_back({curID_, curOff_});
  cur_ = base::File();
  bw_.reset();
  return {};
}

base::Result<std::vector<BlobFileMeta>> BlobWriter::Finish() {
  RETURN_IF_ERROR(rollCurrent());
  // rollCurrent reports success when no file is open, even after a failed open, so the sticky
  // error is checked here.
  if (err_) return base::Err(err_);
  return done_;
}

base::Error BlobWriter::Abort() {
  base::Error first;
  auto remove = [&](uint64_t id) {
    base::Error err = base::RemoveFile(BlobPath(dir_, id));
    if (err && !base::Is(err, base::ErrNotExist) && !first) first = err;
  };
  // bw_ marks a file not yet in done_, even one that a failed roll has already closed. Its
  // buffered bytes are dropped, as the bufferedWriter destructor does not flush.
  if (bw_ != nullptr) {
    (void)cur_.Close();
    remove(curID_);
    cur_ = base::File();
    bw_.reset();
  }
  for (const BlobFileMeta& m : done_) remove(m.ID);
  done_.clear();
  return first;
}

}  // namespace orbelkv::sst
