// Spill runs: append-only files of opaque records, written once from start
// to end and read back once in the same order. No index, no count, no
// footer: the records end where the file ends.
//
//   file    "QVR" 0x01 | record*
//   record  length u32 (<= 64 MiB) | payload | CRC-32C of the payload u32
//
// Writes are not buffered: one per record up to 1 MiB, three for a larger
// one, so records are meant to be large.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace quorvantis::segment {

// An operation on a writer that has already been closed or aborted.
extern const base::Error errFileClosed;  // "file already closed"

inline constexpr size_t kSpillRunMagicBytes = 4;

class spillRunWriter {
 public:
  // A new file at path (exclusive, 0600) holding the magic.
  static base::Result<spillRunWriter> createSpillRun(const std::string& path);

  spillRunWriter(spillRunWriter&&) = default;
  spillRunWriter& operator=(spillRunWriter&&) = default;

  // Appends one record; returns the bytes it added (payload + 8). On an
  // error the file may end in a partial record: abort it.
  base::Result<int64_t> writeRecord(std::string_view payload);
  // Syncs and closes the file. Once; afterwards close and abort do nothing.
  base::Error close();
  // Closes and deletes the file. Once; afterwards close and abort do nothing.
  base::Error abort();

 private:
  explicit spillRunWriter(base::File f) : file_(std::move(f)) {}

  // The records framed in one buffer, which one write takes, up to this size.
  static constexpr size_t kFramedRecordBytes = size_t{1} << 20;

  base::File file_;
  bool closed_ = false;
  std::string framed_;  // length, payload and checksum of the record being written
};

class spillRunReader {
 public:
  // Opens the run and checks its magic; maxRecordBytes within 1 … 64 MiB.
  static base::Result<spillRunReader> openSpillRun(const std::string& path, int64_t maxRecordBytes);

  spillRunReader(spillRunReader&&) = default;
  spillRunReader& operator=(spillRunReader&&) = default;

  // The next payload, valid until the next call; base::ErrEOF after the
  // last. Damage wraps ErrCorruptSpillRun.
  base::Result<std::string_view> next();
  base::Error close() { return file_.Close(); }

 private:
  spillRunReader(base::File f, int64_t maxRecordBytes) : file_(std::move(f)), maxRecordBytes_(maxRecordBytes) {}

  base::File file_;
  int64_t maxRecordBytes_;
  std::string buffer_;
};

}  // namespace quorvantis::segment
