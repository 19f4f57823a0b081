// A write buffer over a file: the table and blob writers write many small
// frames and want few system calls.
//
// The writer also starts the kernel writing the file's pages to the device
// as it goes, a megabyte at a time, instead of leaving all of it to the
// fsync at the end: a flush's table is durable sooner after its last byte,
// so its memtable is freed sooner. Durability still comes only from that
// fsync; starting writeback early is a hint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "orbelkv/internal/sst/page_vector.h"

namespace orbelkv::sst {

inline constexpr size_t kWriteBufferSize = 256 * 1024;
// A table file's buffer: the page cache keeps what one write(2) of a whole
// huge page's worth at a huge-page offset brings in as one huge folio, which
// a reader's mapping then maps with one entry. Point reads touch frames all
// over a table; with 4 KiB entries nearly each first touch of a frame walked
// the page tables.
inline constexpr size_t kTableWriteBufferSize = 2 << 20;
// Writers that may hold a table buffer at once in the process; the others
// use kWriteBufferSize. Compaction workers each write a table at a time,
// and a fill's memory peak has them at work. (Flushes keep the small
// buffer: with it for flushes too, 10M fills peaked 9-27 MiB higher.)
inline constexpr int kMaxTableWriteBuffers = 2;
// Bytes written between two requests to start writeback.
inline constexpr uint64_t kWritebackBytes = 1 << 20;

class bufferedWriter {
 public:
  // f is written from offset 0 on, in writes of bufferSize() bytes at
  // multiples of it (the last one shorter). Asked for kTableWriteBufferSize,
  // it is that while fewer than kMaxTableWriteBuffers writers hold one, and
  // kWriteBufferSize otherwise.
  explicit bufferedWriter(base::File* f, size_t bufferSize = kWriteBufferSize);
  ~bufferedWriter();
  size_t bufferSize() const { return cap_; }
  bufferedWriter(const bufferedWriter&) = delete;
  bufferedWriter& operator=(const bufferedWriter&) = delete;

  // Buffers data, writing the buffer out whenever it fills. A write error
  // leaves the buffer in an unspecified state; the writer is then dead.
  base::Error Write(std::string_view data) {
    if (data.size() <= cap_ - buf_.size()) {
      buf_.append(data.data(), data.size());
      return {};
    }
    return writeSlow(data);
  }
  // Writes out what is buffered.
  base::Error Flush();

 private:
  base::Error writeSlow(std::string_view data);
  // Writes data to the file and starts writeback of what was written since
  // the last start, once that is kWritebackBytes or more.
  base::Error writeOut(std::string_view data);

  base::File* f_;
  size_t cap_;
  pageVector<char> buf_;
  uint64_t written_ = 0;    // bytes written to the file
  uint64_t writeback_ = 0;  // writeback was started for bytes before this offset
};

}  // namespace orbelkv::sst
