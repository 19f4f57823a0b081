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
// Bytes written between two requests to start writeback.
inline constexpr uint64_t kWritebackBytes = 1 << 20;

class bufferedWriter {
 public:
  // f is written from offset 0 on.
  explicit bufferedWriter(base::File* f) : f_(f) { buf_.reserve(kWriteBufferSize); }

  // Buffers data, writing the buffer out whenever it fills. A write error
  // leaves the buffer in an unspecified state; the writer is then dead.
  base::Error Write(std::string_view data) {
    if (data.size() <= kWriteBufferSize - buf_.size()) {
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
  pageVector<char> buf_;
  uint64_t written_ = 0;    // bytes written to the file
  uint64_t writeback_ = 0;  // writeback was started for bytes before this offset
};

}  // namespace orbelkv::sst
