// Byte streams.
//
// Read fills up to buf.size() bytes and returns how many, or an error;
// base::ErrEOF at the end. A reader that hits an error after producing some
// bytes returns the bytes first and the error on the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace base {

class Reader {
 public:
  virtual ~Reader();
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream; call exactly once. Reads after Close are undefined.
  virtual Error Close() = 0;
};

class Writer {
 public:
  virtual ~Writer();
  // Writes all of data or returns an error; returns the count written.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// A reader over borrowed bytes; the bytes must outlive it.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A writer that appends to a string it does not own.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  std::string* out_;
};

// Owns a ReadCloser and closes it when destroyed if Close was not called.
using ReadCloserPtr = std::unique_ptr<ReadCloser>;

// Reads everything until EOF.
Result<std::string> ReadAll(Reader& r);
// Reads exactly buf.size() bytes; ErrUnexpectedEOF when the stream ends early
// (ErrEOF when it was already at its end).
Error ReadFull(Reader& r, std::span<char> buf);

// Copies r into w through a 128 KiB buffer from a process-wide pool, checking
// ctx before every read. Returns the bytes written; a write that takes fewer
// bytes than offered fails with ErrShortWrite; the end of r is success.
Result<int64_t> CopyContext(const Context& ctx, Writer& w, Reader& r);

// A pooled 128 KiB copy buffer, returned to the pool when destroyed.
class CopyBuffer {
 public:
  static constexpr size_t kSize = 128 * 1024;
  CopyBuffer();
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  std::span<char> span() { return {buf_.get(), kSize}; }

 private:
  std::unique_ptr<char[]> buf_;
};

}  // namespace base
