#include "orbelkv/internal/wal/batch.h"

#include <cstring>
#include <mutex>

#include "orbelkv/internal/encoding/encoding.h"

namespace orbelkv::wal {

namespace {

inline char* putUvarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

inline uint8_t recordFlags(const Record& r) {
  uint8_t f = 0;
  if (r.Tombstone) f |= kFlagTombstone;
  if (r.TTL != 0) f |= kFlagTTL;
  if (r.SingleDelete) f |= kFlagSingleDelete;
  return f;
}

// Enough buffers for every thread of a busy store to hold one while the
// others wait; the rest are freed.
constexpr size_t kPoolMaxBuffers = 64;

struct BufPool {
  std::mutex mu;
  std::vector<std::string> free;
};

BufPool& pool() {
  // Never destroyed: logs may be closed during static destruction.
  static BufPool* p = new BufPool;
  return *p;
}

}  // namespace

size_t recordBodySize(const Record& r) {
  size_t n = 1 + encoding::UvarintLen(r.Key.size()) + encoding::UvarintLen(r.Value.size()) +
             encoding::UvarintLen(r.Seq);
  if (r.TTL != 0) n += encoding::VarintLen(r.TTL);
  return n + r.Key.size() + r.Value.size();
}

uint64_t batchSize(std::span<const Record> records) {
  uint64_t n = kFrameHeaderSize;
  for (const Record& r : records) n += recordBodySize(r);
  return n;
}

char* appendRecordBody(char* p, const Record& r) {
  *p++ = static_cast<char>(recordFlags(r));
  p = putUvarint(p, r.Key.size());
  p = putUvarint(p, r.Value.size());
  p = putUvarint(p, r.Seq);
  if (r.TTL != 0) p = putUvarint(p, encoding::ZigZag(r.TTL));
  if (!r.Key.empty()) {
    std::memcpy(p, r.Key.data(), r.Key.size());
    p += r.Key.size();
  }
  if (!r.Value.empty()) {
    std::memcpy(p, r.Value.data(), r.Value.size());
    p += r.Value.size();
  }
  return p;
}

void encodeBatch(std::string* buf, std::span<const Record> records, uint64_t size) {
  // Not resize_and_overwrite: this standard library hands the callback a
  // size other than the one asked for.
  buf->resize(static_cast<size_t>(size));
  char* base = buf->data();
  char* p = base + kFrameHeaderSize;
  for (const Record& r : records) p = appendRecordBody(p, r);
  const std::string_view body(base + kFrameHeaderSize, static_cast<size_t>(size) - kFrameHeaderSize);
  encoding::PutUint32(base, static_cast<uint32_t>(body.size()));
  encoding::PutUint32(base + 4, encoding::Checksum(body));
}

size_t decodeRecord(std::string_view b, Record* r) {
  if (b.empty()) return 0;
  const uint8_t flags = static_cast<uint8_t>(b[0]);
  size_t pos = 1;
  uint64_t v[3];
  for (uint64_t& x : v) {
    auto [val, n] = encoding::Uvarint(b.substr(pos));
    if (n <= 0) return 0;
    x = val;
    pos += static_cast<size_t>(n);
  }
  int64_t ttl = 0;
  if (flags & kFlagTTL) {
    auto [val, n] = encoding::Varint(b.substr(pos));
    if (n <= 0) return 0;
    ttl = val;
    pos += static_cast<size_t>(n);
  }
  const uint64_t klen = v[0], vlen = v[1];
  const uint64_t rest = b.size() - pos;
  if (klen > rest || vlen > rest - klen) return 0;
  r->Key = b.substr(pos, klen);
  r->Value = b.substr(pos + klen, vlen);
  r->Seq = v[2];
  r->TTL = ttl;
  r->Tombstone = (flags & kFlagTombstone) != 0;
  r->SingleDelete = (flags & kFlagSingleDelete) != 0;
  return pos + klen + vlen;
}

bool decodeBatch(std::string_view body, std::vector<Record>* out) {
  out->clear();
  while (!body.empty()) {
    Record r;
    const size_t n = decodeRecord(body, &r);
    if (n == 0) return false;
    out->push_back(r);
    body.remove_prefix(n);
  }
  return true;
}

namespace {

// The last buffer this thread returned: a lone writer takes and returns the
// same buffer on every commit without touching the shared pool's lock. The
// slot is freed with its thread.
thread_local std::string tlsBuf;
thread_local bool tlsBufHeld = false;

}  // namespace

std::string getBuf() {
  if (tlsBufHeld) {
    tlsBufHeld = false;
    return std::move(tlsBuf);
  }
  BufPool& p = pool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.free.empty()) {
      std::string b = std::move(p.free.back());
      p.free.pop_back();
      return b;
    }
  }
  std::string b;
  b.reserve(kPoolBufSize);
  return b;
}

void putBuf(std::string&& buf) {
  if (buf.capacity() > kPoolMaxKeep) return;
  buf.clear();
  if (!tlsBufHeld) {
    tlsBuf = std::move(buf);
    tlsBufHeld = true;
    return;
  }
  BufPool& p = pool();
  std::lock_guard<std::mutex> l(p.mu);
  if (p.free.size() < kPoolMaxBuffers) p.free.push_back(std::move(buf));
}

}  // namespace orbelkv::wal
