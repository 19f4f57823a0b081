#include "orbelkv/internal/sst/buffered_writer.h"

namespace orbelkv::sst {

base::Error bufferedWriter::Flush() {
  if (buf_.empty()) return {};
  base::Error err = f_->WriteAll(buf_);
  buf_.clear();
  return err;
}

base::Error bufferedWriter::writeSlow(std::string_view data) {
  // Fill the buffer, write it, then either write a large remainder directly
  // or start the next buffer with it.
  const size_t room = kWriteBufferSize - buf_.size();
  buf_.append(data.substr(0, room));
  data.remove_prefix(room);
  if (base::Error err = Flush(); err) return err;
  if (data.size() >= kWriteBufferSize) return f_->WriteAll(data);
  buf_.append(data);
  return {};
}

}  // namespace orbelkv::sst
