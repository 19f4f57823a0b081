#include "orbelkv/internal/sst/buffered_writer.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>

namespace orbelkv::sst {

namespace {
std::atomic<int> gTableBuffers{0};
}  // namespace

bufferedWriter::bufferedWriter(base::File* f, size_t bufferSize) : f_(f), cap_(bufferSize) {
  if (cap_ == kTableWriteBufferSize && gTableBuffers.fetch_add(1, std::memory_order_relaxed) >= kMaxTableWriteBuffers) {
    gTableBuffers.fetch_sub(1, std::memory_order_relaxed);
    cap_ = kWriteBufferSize;
  }
  buf_.reserve(cap_);
}

bufferedWriter::~bufferedWriter() {
  if (cap_ != kTableWriteBufferSize) return;
  // Its pages go before the buffer goes back to the page allocator's keep,
  // which would otherwise hold 2 MiB resident for every such writer.
  if (buf_.capacity() >= cap_) (void)::madvise(buf_.data(), cap_, MADV_DONTNEED);
  gTableBuffers.fetch_sub(1, std::memory_order_relaxed);
}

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
  // Fill the buffer, write it, write whole buffers' worth of a large
  // remainder directly, and start the next buffer with the rest: every write
  // but the last is of whole buffers at a multiple of the buffer size.
  const size_t room = cap_ - buf_.size();
  buf_.append(data.data(), room);
  data.remove_prefix(room);
  if (base::Error err = Flush(); err) return err;
  if (const size_t whole = data.size() / cap_ * cap_; whole != 0) {
    RETURN_IF_ERROR(writeOut(data.substr(0, whole)));
    data.remove_prefix(whole);
  }
  buf_.append(data.data(), data.size());
  return {};
}

}  // namespace orbelkv::sst
