// The byte layout of a table file: versioned entries, block frames, block
// handles, index entries and the footer, and the internal order of entries.
//
// A table is, front to back: data block frames, an optional bloom frame, the
// index (one flat index frame or the frames of a B-tree index), and a 64-byte
// footer. Integers are little-endian; varints are LEB128.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orbelkv/internal/compress/compress.h"
#include "orbelkv/internal/encoding/encoding.h"
#include "orbelkv/internal/sst/page_vector.h"

namespace orbelkv::sst {

// Every structural fault of a table: "sst: corruption detected".
extern const base::Error ErrSSTCorruption;
// A blob value or block whose stored length does not fit a frame's 32-bit
// length field: "sst: value exceeds the 4 GiB frame length limit".
extern const base::Error ErrValueTooLarge;

// A user-key order: negative when a sorts before b, zero when equal, positive
// when after.
using Comparator = std::function<int(std::string_view a, std::string_view b)>;

inline constexpr size_t kFooterSize = 64;
inline constexpr size_t kFrameHeaderSize = 13;
// "DUVAZAZ2" read as a big-endian number, stored little-endian.
inline constexpr uint64_t kTableMagic = 0x445556415A415A32ull;

// Entry flag bits.
inline constexpr uint8_t kFlagTombstone = 1;
inline constexpr uint8_t kFlagTTL = 2;
inline constexpr uint8_t kFlagVlog = 4;
inline constexpr uint8_t kFlagSingleDelete = 16;

// Footer flag bits.
inline constexpr uint8_t kFooterBloom = 1;
inline constexpr uint8_t kFooterBTree = 2;

// One versioned entry. Decoded keys and inline values are views of the
// block's bytes.
struct entry {
  std::string_view userKey;
  std::string_view value;  // inline values only
  uint64_t seq = 0;
  int64_t ttl = 0;  // absolute expiry, Unix nanoseconds; 0 = never
  bool tombstone = false;
  bool singleDelete = false;
  bool hasVlog = false;
  uint64_t blobID = 0;
  uint64_t blobOff = 0;
  uint64_t valLen = 0;  // inline length, or the uncompressed blob value length
};

// Appends the encoding of e to dst. For an inline entry valLen is taken from
// e.value.
void encodeEntry(std::string* dst, const entry& e);

namespace internal {
// Decodes a uvarint at p (not reading at or past limit) and returns the
// position past it, or nullptr when it is truncated or overflows 64 bits (a
// tenth byte above 1, or ten bytes with the high bit set).
inline const char* uvarint(const char* p, const char* limit, uint64_t* v) {
  uint64_t result = 0;
  for (int i = 0; i < encoding::kMaxVarintLen64; ++i) {
    if (p >= limit) return nullptr;
    const uint8_t b = static_cast<uint8_t>(*p++);
    if (b < 0x80) {
      if (i == encoding::kMaxVarintLen64 - 1 && b > 1) return nullptr;
      *v = result | (uint64_t{b} << (7 * i));
      return p;
    }
    result |= uint64_t{b & 0x7fu} << (7 * i);
  }
  return nullptr;
}
}  // namespace internal

// Decodes the entry that starts at pos of block into *e and returns the
// position just past it, or 0 when the bytes do not hold a whole entry (every
// entry takes at least four bytes, so 0 is never a valid end).
inline size_t decodeEntry(std::string_view block, size_t pos, entry* e) {
  const char* const base = block.data();
  const char* const limit = base + block.size();
  if (pos >= block.size()) return 0;
  const char* p = base + pos;
  const uint8_t flags = static_cast<uint8_t>(*p++);
  uint64_t klen, vlen, seq;
  if ((p = internal::uvarint(p, limit, &klen)) == nullptr) return 0;
  if ((p = internal::uvarint(p, limit, &vlen)) == nullptr) return 0;
  if ((p = internal::uvarint(p, limit, &seq)) == nullptr) return 0;
  int64_t ttl = 0;
  if (flags & kFlagTTL) {
    uint64_t z;
    if ((p = internal::uvarint(p, limit, &z)) == nullptr) return 0;
    ttl = encoding::UnZigZag(z);
  }
  if (klen > static_cast<uint64_t>(limit - p)) return 0;
  e->userKey = std::string_view(p, klen);
  p += klen;
  e->seq = seq;
  e->ttl = ttl;
  e->valLen = vlen;
  e->tombstone = flags & kFlagTombstone;
  e->singleDelete = flags & kFlagSingleDelete;
  if (flags & kFlagVlog) {
    if (limit - p < 16) return 0;
    e->hasVlog = true;
    e->blobID = encoding::Uint64(std::string_view(p, 8));
    e->blobOff = encoding::Uint64(std::string_view(p + 8, 8));
    e->value = {};
    p += 16;
  } else {
    if (vlen > static_cast<uint64_t>(limit - p)) return 0;
    e->hasVlog = false;
    e->blobID = 0;
    e->blobOff = 0;
    e->value = std::string_view(p, vlen);
    p += vlen;
  }
  return static_cast<size_t>(p - base);
}

// Plain bytewise order (a proper prefix sorts first), exactly -1, 0 or 1.
// Readers recognise it as their comparator and then search by key prefixes
// (keyPrefix) before comparing whole keys.
int BytewiseOrder(std::string_view a, std::string_view b);

// BytewiseOrder, inline.
inline int compareBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return (c > 0) - (c < 0);
  }
  return (a.size() > b.size()) - (a.size() < b.size());
}

// Whether cmp is BytewiseOrder itself.
bool isBytewise(const Comparator& cmp);

// The first 8 bytes of a key as a big-endian number, zero-padded. Under
// bytewise order, keys whose prefixes differ are ordered as their prefixes.
inline uint64_t keyPrefix(std::string_view k) {
  uint64_t v = 0;
  if (k.size() >= 8) {
    std::memcpy(&v, k.data(), 8);
  } else if (!k.empty()) {
    std::memcpy(&v, k.data(), k.size());
  }
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// Internal order: user key ascending under cmp, then sequence descending.
inline int cmpInternal(const Comparator& cmp, std::string_view ak, uint64_t aseq,
                       std::string_view bk, uint64_t bseq) {
  if (int c = cmp(ak, bk); c != 0) return c;
  if (aseq > bseq) return -1;
  if (aseq < bseq) return 1;
  return 0;
}

// Where a frame lies in the file: its first header byte and framed length.
struct blockHandle {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The upper bound (in internal order) of one data block and its handle.
struct indexEntry {
  std::string userKey;
  uint64_t seq = 0;
  blockHandle handle;
};

// A table's index entries, as its writer collects them.
using indexList = std::vector<indexEntry, pageAllocator<indexEntry>>;

// An index entry whose key lies in storage its holder keeps: the payload it
// was decoded from, or a table reader's one buffer of index keys.
struct indexRef {
  std::string_view userKey;
  uint64_t seq = 0;
  blockHandle handle;
};
using indexRefList = std::vector<indexRef, pageAllocator<indexRef>>;

// Appends one frame of payload to dst, compressed with alg when that makes it
// strictly shorter (else stored with algorithm 0), and returns the framed
// length. scratch is a reusable compression buffer. Fails with
// ErrValueTooLarge when a length does not fit the 32-bit header fields.
base::Result<size_t> frameBlock(std::string* dst, compress::Algorithm alg, std::string_view payload,
                                std::string* scratch);

// The 13-byte header and the stored bytes of a frame, without copying the
// stored bytes (they are payload or *scratch).
struct frameParts {
  char header[kFrameHeaderSize];
  std::string_view stored;
};
base::Result<frameParts> encodeFrame(compress::Algorithm alg, std::string_view payload,
                                     std::string* scratch);

// The fields of a frame's 13-byte header.
struct frameHeader {
  compress::Algorithm alg;
  uint64_t storedLen;
  uint64_t rawLen;
  uint32_t crc;
};
// Decodes the kFrameHeaderSize bytes at h.
frameHeader decodeFrameHeader(const char* h);
// Whether a compressed frame may declare rawLen payload bytes for storedLen
// stored ones: a guard against decompression bombs, so that no codec gets to
// allocate more than this for a frame of this size.
inline bool rawLenPlausible(uint64_t storedLen, uint64_t rawLen) {
  return storedLen != 0 && rawLen <= storedLen * 1000 + 1048576;
}

// Checks and decodes exactly the framed bytes of one block. For algorithm 0
// the payload is a view of framed; otherwise it is owned by the result.
// Format faults are ErrSSTCorruption; codec errors are returned as reported.
base::Result<compress::Decoded> readFramedBlock(std::string_view framed);

// The last 64 bytes of a table.
struct tableFooter {
  blockHandle index;
  blockHandle bloom;
  uint64_t numEntries = 0;
  uint64_t maxSeq = 0;
  uint8_t flags = 0;
};

void encodeFooter(std::string* dst, const tableFooter& f);
// Fails with ErrSSTCorruption unless b is 64 bytes ending in the magic.
base::Result<tableFooter> decodeFooter(std::string_view b);

}  // namespace orbelkv::sst
