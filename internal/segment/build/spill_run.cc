/*
 * Writes and reads files of length-prefixed, checksummed records. The writer creates the file with
 * its magic, appends records in call order, and ends in one of two ways: close, which syncs and
 * keeps the file, or abort, which deletes it. A single closed flag covers both endings, so
 * whichever comes first decides the file's fate. The reader checks the magic on opening, then
 * walks the records front to back with one reused buffer, verifying length and checksum before it
 * hands out a payload.
 */
#include "internal/segment/build/spill_run.h"

#include <fcntl.h>

#include "base/crc32c.h"
#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/segment/build/key_value_record.h"
#include "internal/segment/build/run_format.h"

namespace quorvantis::segment {

const base::Error errFileClosed = base::NewError("file already closed");

namespace {

constexpr char kMagic[kSpillRunMagicBytes] = {'Q', 'V', 'R', 0x01};

// Reads exactly buf.size() bytes: true when all came, false at a short read;
// read errors are returned.
base::Result<size_t> readUpTo(base::File& f, std::span<char> buf) {
  // The result is the number of bytes read, which callers compare with the size they asked for.
  // Zero means the file ended before the first byte, a smaller count that it ended inside the
  // field. The loop is needed because one Read may return fewer bytes than requested.
  size_t got = 0;
  while (got < buf.size()) {
    ASSIGN_OR_RETURN(const size_t n, f.Read(buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

base::Result<spillRunWriter> spillRunWriter::createSpillRun(const std::string& path) {
  auto f = base::File::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f) return base::Err(base::Errorf("segment: create spill run: %w", f.error()));
  spillRunWriter w(std::move(*f));
  base::FileWriter fw(&w.file_);
  // writeFull names the run in its errors.
  if (base::Error err = writeFull(fw, std::string_view(kMagic, sizeof kMagic)); err) {
    (void)w.abort();
    // The error leaves here unwrapped, because a second prefix would name the run twice.
    return base::Err(err);
  }
  return w;
}

base::Result<int64_t> spillRunWriter::writeRecord(std::string_view payload) {
  if (closed_) return base::Err(errFileClosed);
  // Checked before anything is written, so a refused record leaves the file unchanged and the
  // writer usable. It also keeps the cast to uint32_t below from cutting the length.
  if (payload.size() > static_cast<uint64_t>(kMaxSpillRecordBytes)) return base::Err(ErrSpillRecordTooLarge);
  char length[4], crc[4];
  codec::StoreUint32BE(length, static_cast<uint32_t>(payload.size()));
  codec::StoreUint32BE(crc, base::Crc32c(payload));
  base::FileWriter fw(&file_);
  if (payload.size() <= kFramedRecordBytes) {
    // One write for the record: the doc-value spool writes one per block
    // of documents on the build's calling thread.
    framed_.assign(length, 4);
    framed_.append(payload);
    framed_.append(crc, 4);
    RETURN_IF_ERROR(writeFull(fw, framed_));
  } else {
    for (std::string_view part : {std::string_view(length, 4), payload, std::string_view(crc, 4)}) {
      RETURN_IF_ERROR(writeFull(fw, part));
    }
  }
  // The 8 covers the length and checksum fields: "hello" adds 4 + 5 + 4 = 13 bytes.
  return static_cast<int64_t>(payload.size()) + 8;
}

base::Error spillRunWriter::close() {
  if (closed_) return {};
  // Set before the sync, so a close that fails is not attempted again.
  closed_ = true;
  if (base::Error err = file_.Sync(); err) {
    (void)file_.Close();
    return base::Errorf("segment: sync spill run: %w", err);
  }
  if (base::Error err = file_.Close(); err) return base::Errorf("segment: close spill run: %w", err);
  return {};
}

base::Error spillRunWriter::abort() {
  if (closed_) return {};
  closed_ = true;
  const std::string path = file_.path();
  if (base::Error err = file_.Close(); err) return err;
  if (base::Error err = base::RemoveFile(path); err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

base::Result<spillRunReader> spillRunReader::openSpillRun(const std::string& path, int64_t maxRecordBytes) {
  if (maxRecordBytes < 1 || maxRecordBytes > kMaxSpillRecordBytes) {
    return base::Err(base::Errorf("%w: max record bytes %d", ErrSpillRecordTooLarge, maxRecordBytes));
  }
  auto f = base::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!f) return base::Err(base::Errorf("segment: open spill run: %w", f.error()));
  char magic[kSpillRunMagicBytes];
  auto n = readUpTo(*f, magic);
  if (!n || *n != sizeof magic || std::string_view(magic, sizeof magic) != std::string_view(kMagic, sizeof kMagic)) {
    (void)f->Close();
    return base::Err(base::Errorf("%w: invalid run header", ErrCorruptSpillRun));
  }
  return spillRunReader(std::move(*f), maxRecordBytes);
}

base::Result<std::string_view> spillRunReader::next() {
  char length[4];
  auto n = readUpTo(file_, length);
  // End of file counts as the normal end only on a record boundary. One to three length bytes mean
  // the file was cut.
  if (n && *n == 0) return base::Err(base::ErrEOF);
  if (!n || *n != sizeof length) return base::Err(base::Errorf("%w: truncated record length", ErrCorruptSpillRun));
  const uint32_t size = codec::LoadUint32BE(length);
  // Comes before the resize, so a damaged length field cannot cause an allocation beyond the
  // caller's maximum.
  if (size > maxRecordBytes_) {
    return base::Err(base::Errorf("%w: record length %d exceeds %d", ErrCorruptSpillRun, size, maxRecordBytes_));
  }
  buffer_.resize(size);
  n = readUpTo(file_, std::span<char>(buffer_.data(), size));
  if (!n || *n != size) return base::Err(base::Errorf("%w: truncated record payload", ErrCorruptSpillRun));
  char crc[4];
  n = readUpTo(file_, crc);
  if (!n || *n != sizeof crc) return base::Err(base::Errorf("%w: truncated record checksum", ErrCorruptSpillRun));
  const uint32_t got = base::Crc32c(buffer_);
  const uint32_t want = codec::LoadUint32BE(crc);
  if (got != want) return base::Err(base::Errorf("%w: checksum got %08x want %08x", ErrCorruptSpillRun, got, want));
  // The view points into buffer_, which the following call resizes and overwrites.
  return std::string_view(buffer_);
}

}  // namespace quorvantis::segment
