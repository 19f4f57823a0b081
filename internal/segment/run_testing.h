// Test support for run files: an in-memory source and a hand-built run.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "base/hash.h"
#include "internal/segment/run_format.h"

namespace quorvantis::segment::runtesting {

class stringRunSource final : public runSource {
 public:
  // data must outlive the source.
  explicit stringRunSource(std::string_view data) : data_(data) {}
  // Hands out data in pieces as large as buf allows: 10 bytes read through a 4-byte buffer come as
  // 4, 4 and 2, then ErrEOF. The end check also keeps the subtraction below from wrapping after a
  // seek past the end.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return base::Err(base::ErrEOF);
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // A negative offset wraps as size_t and the addition wraps back, so -3 from position 10 gives 7.
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (whence == SEEK_SET) pos_ = static_cast<size_t>(offset);
    if (whence == SEEK_CUR) pos_ += static_cast<size_t>(offset);
    if (whence == SEEK_END) pos_ = data_.size() + static_cast<size_t>(offset);
    return static_cast<int64_t>(pos_);
  }
  base::Error Close() override { return {}; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A run whose pages carry the given raw payloads, with correct checksums,
// totals and digest; record counts and logical bytes are given per page.
struct rawPage {
  // The counts are written as given, not derived from payload, so a test can make them disagree
  // with it.
  std::string payload;
  uint32_t records;
  uint32_t logical;
};

// Lays out header, pages, footer and then a SHA-256 digest of everything before it.
inline std::string buildRun(const partitionKey& key, uint64_t sequence, uint32_t pageTarget,
                            const std::vector<rawPage>& pages) {
  std::string out(kRunHeaderBytes, '\0');
  std::memcpy(out.data(), "QVAH", 4);
  putBig16(out.data() + 4, kRunVersion);
  out[6] = static_cast<char>(key.PrefixLen);
  putBig32(out.data() + 7, key.FieldID);
  out[11] = static_cast<char>(key.Prefix[0]);
  out[12] = static_cast<char>(key.Prefix[1]);
  putBig64(out.data() + 13, sequence);
  putBig32(out.data() + 21, pageTarget);
  uint64_t records = 0, logical = 0;
  for (const auto& p : pages) {
    // The leading zero byte counts towards the page's length but not its checksum: a 9-byte
    // payload is stored with length 10 and a CRC over 9 bytes.
    std::string body(1, '\0');
    body += p.payload;
    char h[kRunPageHeaderBytes];
    std::memcpy(h, "PAGE", 4);
    putBig32(h + 4, static_cast<uint32_t>(body.size()));
    putBig32(h + 8, p.logical);
    putBig32(h + 12, p.records);
    putBig32(h + 16, base::Crc32c(p.payload));
    out.append(h, sizeof h);
    out += body;
    records += p.records;
    logical += p.logical;
  }
  char f[kRunFooterBytes];
  std::memcpy(f, "DONE", 4);
  putBig64(f + 4, records);
  putBig64(f + 12, logical);
  out.append(f, sizeof f);
  const base::Sha256Sum sum = base::Sha256Digest(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

}  // namespace quorvantis::segment::runtesting
