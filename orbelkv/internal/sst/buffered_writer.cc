#include "orbelkv/internal/sst/buffered_writer.h"

#include <fcntl.h>

namespace orbelkv::sst {

base::Error bufferedWriter::writeOut(std::string_view data) {
  RETURN_IF_ERROR(f_->WriteAll(data));
  written_ += data.size();
  if (written_ - writeback_ >= kWritebackBytes) {
    // Not waited for, and its error is not the caller's: the final fsync
    // writes whatever this did not and reports any failure of the device.
    (void)::sync_file_range(f_->fd(), static_cast<off_t>(writeback_), static_cast<off_t>(written_ - writeback_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_ = written_;
  }
  return {};
}

base::Error bufferedWriter::Flush() {
  if (buf_.empty()) return {};
  base::Error err = writeOut(bytesOf(buf_));
  buf_.clear();
  return err;
}

base::Error bufferedWriter::writeSlow(std::string_view data) {
  // Fill the buffer, write it, then either write a large remainder directly
  // or start the next buffer with it.
  const size_t room = kWriteBufferSize - buf_.size();
  buf_.append(data.data(), room);
  data.remove_prefix(room);
  if (base::Error err = Flush(); err) return err;
  if (data.size() >= kWriteBufferSize) return writeOut(data);
  buf_.append(data.data(), data.size());
  return {};
}

}  // namespace orbelkv::sst
