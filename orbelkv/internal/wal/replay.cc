#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "orbelkv/internal/encoding/encoding.h"
#include "orbelkv/internal/wal/batch.h"
#include "orbelkv/internal/wal/wal.h"

namespace orbelkv::wal {

namespace {

constexpr size_t kReplayBufSize = 64 << 10;

// A buffered reader of exact-length chunks.
class chunkReader {
 public:
  explicit chunkReader(base::File* f) : f_(f), buf_(kReplayBufSize, '\0') {}

  // Fills dst completely. Returns false when the file ends first (*err
  // empty) or a read fails (*err set).
  bool readFull(char* dst, size_t n, base::Error* err) {
    const size_t have = end_ - pos_;
    const size_t take = std::min(have, n);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
    while (n > 0) {
      if (n >= buf_.size()) {
        // Large bodies go straight to their destination.
        auto r = f_->Read(std::span<char>(dst, n));
        if (!r) {
          *err = r.error();
          return false;
        }
        if (*r == 0) return false;
        dst += *r;
        n -= *r;
        continue;
      }
      auto r = f_->Read(std::span<char>(buf_.data(), buf_.size()));
      if (!r) {
        *err = r.error();
        return false;
      }
      if (*r == 0) return false;
      pos_ = 0;
      end_ = *r;
      const size_t t = std::min(end_, n);
      std::memcpy(dst, buf_.data(), t);
      pos_ = t;
      dst += t;
      n -= t;
    }
    return true;
  }

 private:
  base::File* f_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace

ReplayResult Replay(const std::string& path, const ReplayFunc& fn) {
  ReplayResult res;
  auto f = base::File::Open(path, O_RDONLY);
  if (!f) {
    if (!base::Is(f.error(), base::ErrNotExist)) res.err = f.error();
    return res;
  }
  auto st = f->Stat();
  if (!st) {
    res.err = st.error();
    return res;
  }
  // Bytes left of the file as it was at open: a frame that claims more is
  // the torn tail of an interrupted append.
  uint64_t left = static_cast<uint64_t>(st->st_size);
  chunkReader r(&*f);
  std::string body;
  std::vector<Record> records;
  while (true) {
    char hdr[kFrameHeaderSize];
    if (left < kFrameHeaderSize || !r.readFull(hdr, kFrameHeaderSize, &res.err)) break;
    const uint32_t len = encoding::Uint32(std::string_view(hdr, 4));
    const uint32_t crc = encoding::Uint32(std::string_view(hdr + 4, 4));
    if (len > left - kFrameHeaderSize) break;
    body.resize(len);
    if (!r.readFull(body.data(), len, &res.err)) break;
    if (encoding::Checksum(body) != crc) break;
    if (!decodeBatch(body, &records)) break;
    for (const Record& rec : records) {
      if (rec.Seq > res.max_seq) res.max_seq = rec.Seq;
      if (base::Error err = fn(rec)) {
        res.err = std::move(err);
        return res;
      }
    }
    left -= kFrameHeaderSize + len;
  }
  // A read error is not damage: the rest of the log may be intact, so it is
  // reported rather than taken for the end.
  return res;
}

}  // namespace orbelkv::wal
