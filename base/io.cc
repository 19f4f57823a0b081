/*
 * Implements in-memory streams, helpers that drain a Reader, and a copy loop with pooled buffers.
 * The helpers loop because a Read may return fewer bytes than asked for, and they tell ErrEOF from
 * other errors to decide whether the stream simply ended. CopyContext borrows a CopyBuffer, whose
 * mutex-guarded pool is shared by the whole process.
 */
#include "base/io.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace base {

Reader::~Reader() = default;
Writer::~Writer() = default;

Result<size_t> StringReader::Read(std::span<char> buf) {
  // At the end even an empty buf gets ErrEOF; before it, an empty buf gets 0.
  if (pos_ >= data_.size()) return Err(ErrEOF);
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> StringWriter::Write(std::string_view data) {
  out_->append(data);
  return data.size();
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t cap = 4096;
  for (;;) {
    size_t old = out.size();
    // Keeps at least 512 bytes free for each Read: with 3600 bytes held, 4112 exceeds 4096 and cap
    // becomes 8192.
    if (out.size() + 512 > cap) cap *= 2;
    out.resize(std::max(cap, old + 512));
    auto n = r.Read(std::span<char>(out.data() + old, out.size() - old));
    if (!n) {
      // Drops the tail that was added for this Read and never filled.
      out.resize(old);
      if (Is(n.error(), ErrEOF)) return out;
      return Err(n.error());
    }
    out.resize(old + *n);
  }
}

Error ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return Error();
}

namespace {

struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<char[]>> free;
};

BufferPool& pool() {
  static auto* p = new BufferPool();  // never destroyed: buffers may return during exit
  return *p;
}

}  // namespace

CopyBuffer::CopyBuffer() {
  {
    std::lock_guard lock(pool().mu);
    if (!pool().free.empty()) {
      buf_ = std::move(pool().free.back());
      pool().free.pop_back();
    }
  }
  // Allocates after the lock is released, so other copies do not wait for it.
  if (!buf_) buf_ = std::make_unique<char[]>(kSize);
}

CopyBuffer::~CopyBuffer() {
  std::lock_guard lock(pool().mu);
  // Keep the pool small; a burst of copies should not pin memory forever.
  if (pool().free.size() < 64) pool().free.push_back(std::move(buf_));
}

Result<int64_t> CopyContext(const Context& ctx, Writer& w, Reader& r) {
  CopyBuffer buf;
  int64_t written = 0;
  for (;;) {
    if (Error e = ctx.Err()) return Err(e);
    auto n = r.Read(buf.span());
    if (!n) {
      if (Is(n.error(), ErrEOF)) return written;
      return Err(n.error());
    }
    if (*n == 0) continue;
    auto m = w.Write(std::string_view(buf.span().data(), *n));
    if (!m) return Err(m.error());
    written += static_cast<int64_t>(*m);
    if (*m != *n) return Err(ErrShortWrite);
  }
}

}  // namespace base
