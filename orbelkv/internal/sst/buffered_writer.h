// A write buffer over a file: the table and blob writers write many small
// frames and want few system calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/file.h"

namespace orbelkv::sst {

inline constexpr size_t kWriteBufferSize = 256 * 1024;

class bufferedWriter {
 public:
  explicit bufferedWriter(base::File* f) : f_(f) { buf_.reserve(kWriteBufferSize); }

  // Buffers data, writing the buffer out whenever it fills. A write error
  // leaves the buffer in an unspecified state; the writer is then dead.
  base::Error Write(std::string_view data) {
    if (data.size() <= kWriteBufferSize - buf_.size()) {
      buf_.append(data);
      return {};
    }
    return writeSlow(data);
  }
  // Writes out what is buffered.
  base::Error Flush();

 private:
  base::Error writeSlow(std::string_view data);

  base::File* f_;
  std::string buf_;
};

}  // namespace orbelkv::sst
