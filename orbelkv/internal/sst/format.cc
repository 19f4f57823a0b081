/*
 * Turns entries, block payloads and the footer into a table's bytes, and checks and reads back
 * frames and footers; entries are decoded inline in the header. encodeFrame picks between
 * compressed and plain bytes and fills in the header, and frameBlock appends its result to a
 * buffer. readFramedBlock goes the other way, testing lengths and checksum before any codec runs.
 * No state is kept between calls: callers own the output and scratch buffers, and results may be
 * views of them.
 */
#include "orbelkv/internal/sst/format.h"

#include <algorithm>
#include <limits>

namespace orbelkv::sst {

const base::Error ErrSSTCorruption = base::NewError("sst: corruption detected");
const base::Error ErrValueTooLarge = base::NewError("sst: value exceeds the 4 GiB frame length limit");

int BytewiseOrder(std::string_view a, std::string_view b) { return compareBytes(a, b); }

// std::function::target gives a pointer only when the wrapped callable has exactly this function
// pointer type, so a lambda that merely calls BytewiseOrder is not recognised, nor is an empty
// Comparator.
bool isBytewise(const Comparator& cmp) {
  using fn = int (*)(std::string_view, std::string_view);
  const fn* f = cmp.target<fn>();
  return f != nullptr && *f == &BytewiseOrder;
}

void encodeEntry(std::string* dst, const entry& e) {
  uint8_t flags = 0;
  if (e.tombstone) flags |= kFlagTombstone;
  if (e.ttl != 0) flags |= kFlagTTL;
  if (e.hasVlog) flags |= kFlagVlog;
  if (e.singleDelete) flags |= kFlagSingleDelete;
  const uint64_t vlen = e.hasVlog ? e.valLen : e.value.size();
  // Header: flags, three varints and the TTL, then key and value; one
  // buffer for the header keeps this to three appends.
  char hdr[1 + 4 * encoding::kMaxVarintLen64];
  size_t n = 0;
  hdr[n++] = static_cast<char>(flags);
  auto put = [&](uint64_t v) {
    while (v >= 0x80) {
      // The cast keeps the low eight bits: 200 goes out as 0xC8, then 0x01.
      hdr[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    hdr[n++] = static_cast<char>(v);
  };
  put(e.userKey.size());
  put(vlen);
  put(e.seq);
  // Written only under kFlagTTL, which tells the decoder to read a fourth varint. Zigzag keeps
  // small negative values short: -1 becomes 1.
  if (e.ttl != 0) put(encoding::ZigZag(e.ttl));
  dst->append(hdr, n);
  dst->append(e.userKey);
  if (e.hasVlog) {
    char ref[16];
    encoding::PutUint64(ref, e.blobID);
    encoding::PutUint64(ref + 8, e.blobOff);
    dst->append(ref, 16);
  } else {
    dst->append(e.value);
  }
}

base::Result<frameParts> encodeFrame(compress::Algorithm alg, std::string_view payload,
                                     std::string* scratch) {
  frameParts f;
  f.stored = payload;
  if (alg != compress::kNone) {
    scratch->clear();
    *scratch = compress::Compress(alg, std::move(*scratch), payload);
    // Equal length counts as no gain. When compression wins, stored views *scratch, which must
    // stay unchanged until the frame has been written out.
    if (scratch->size() < payload.size()) {
      f.stored = *scratch;
    } else {
      alg = compress::kNone;
    }
  }
  // Both lengths must fit their 32-bit fields: a truncated length would make
  // the frame unreadable.
  if (payload.size() > std::numeric_limits<uint32_t>::max()) return base::Err(ErrValueTooLarge);
  // stored is never longer than payload here, so the one check on payload covers both length
  // fields.
  f.header[0] = static_cast<char>(alg);
  encoding::PutUint32(f.header + 1, static_cast<uint32_t>(f.stored.size()));
  encoding::PutUint32(f.header + 5, static_cast<uint32_t>(payload.size()));
  // Covers the stored bytes, not the header, so a reader can verify them before decompressing.
  encoding::PutUint32(f.header + 9, encoding::Checksum(f.stored));
  return f;
}

base::Result<size_t> frameBlock(std::string* dst, compress::Algorithm alg, std::string_view payload,
                                std::string* scratch) {
  // A failure returns before dst is touched.
  ASSIGN_OR_RETURN(frameParts f, encodeFrame(alg, payload, scratch));
  dst->append(f.header, kFrameHeaderSize);
  dst->append(f.stored);
  return kFrameHeaderSize + f.stored.size();
}

frameHeader decodeFrameHeader(const char* h) {
  return frameHeader{static_cast<compress::Algorithm>(h[0]), encoding::Uint32(std::string_view(h + 1, 4)),
                     encoding::Uint32(std::string_view(h + 5, 4)), encoding::Uint32(std::string_view(h + 9, 4))};
}

base::Result<compress::Decoded> readFramedBlock(std::string_view framed) {
  if (framed.size() < kFrameHeaderSize) return base::Err(ErrSSTCorruption);
  const frameHeader fh = decodeFrameHeader(framed.data());
  // The size check above keeps this subtraction from wrapping.
  if (fh.storedLen > framed.size() - kFrameHeaderSize) return base::Err(ErrSSTCorruption);
  const std::string_view stored = framed.substr(kFrameHeaderSize, fh.storedLen);
  if (encoding::Checksum(stored) != fh.crc) return base::Err(ErrSSTCorruption);
  // The result views framed, which must outlive it; rawLen is not consulted.
  if (fh.alg == compress::kNone) return compress::Decoded::Borrow(stored);
  if (!rawLenPlausible(fh.storedLen, fh.rawLen)) return base::Err(ErrSSTCorruption);
  return compress::Decompress(fh.alg, stored, fh.rawLen);
}

void encodeFooter(std::string* dst, const tableFooter& f) {
  // Zeroed because no field fills bytes 49 to 55.
  char b[kFooterSize] = {};
  encoding::PutUint64(b + 0, f.index.offset);
  encoding::PutUint64(b + 8, f.index.length);
  encoding::PutUint64(b + 16, f.bloom.offset);
  encoding::PutUint64(b + 24, f.bloom.length);
  encoding::PutUint64(b + 32, f.numEntries);
  encoding::PutUint64(b + 40, f.maxSeq);
  b[48] = static_cast<char>(f.flags);
  encoding::PutUint64(b + 56, kTableMagic);
  dst->append(b, kFooterSize);
}

base::Result<tableFooter> decodeFooter(std::string_view b) {
  // The length is tested first, since substr throws when its start lies past the end.
  if (b.size() != kFooterSize || encoding::Uint64(b.substr(56)) != kTableMagic) {
    return base::Err(ErrSSTCorruption);
  }
  tableFooter f;
  f.index = {encoding::Uint64(b.substr(0)), encoding::Uint64(b.substr(8))};
  f.bloom = {encoding::Uint64(b.substr(16)), encoding::Uint64(b.substr(24))};
  f.numEntries = encoding::Uint64(b.substr(32));
  f.maxSeq = encoding::Uint64(b.substr(40));
  f.flags = static_cast<uint8_t>(b[48]);
  return f;
}

}  // namespace orbelkv::sst
