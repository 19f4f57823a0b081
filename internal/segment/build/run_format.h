// The run file format: one sorted run of posting aggregates of one partition.
//
// A run file is a 25-byte header, pages (a 20-byte page header and a stored
// body, raw or one LZ4 block), a 20-byte footer and the SHA-256 of every byte
// before it. Integers are big-endian, varints unsigned LEB128. Records are
// prefix-compressed against the previous term of the same page; ordinals of a
// repeated term are deltas.
//
//   header  "QVAH" | version u16 = 2 | prefix length u8 | field ID u32 |
//           prefix [2] | sequence u64 | page target u32
//   page    "PAGE" | stored length u32 | logical bytes u32 | records u32 |
//           CRC-32C of the payload u32 | varint N | N = 0: payload,
//           else an LZ4 block of N bytes
//   record  shared prefix | suffix length | suffix | ordinal | field length |
//           frequency
//   footer  "DONE" | records u64 | logical bytes u64 | SHA-256 [32]
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "internal/segment/build/partition_key.h"

namespace quorvantis::segment {

// Malformed or inconsistent run bytes; misuse of an encoder or decoder.
extern const base::Error ErrCorruptSpillRun;  // "segment: corrupt spill run"
// Sizes beyond the configured or absolute limits.
extern const base::Error ErrSpillRecordTooLarge;  // "segment: spill record exceeds limit"

inline constexpr int64_t kRunMinPageTarget = 32;
inline constexpr int64_t kRunMaxPageTarget = int64_t{64} << 20;  // also the largest term
inline constexpr size_t kRunHeaderBytes = 25;
inline constexpr size_t kRunPageHeaderBytes = 20;
inline constexpr size_t kRunFooterBytes = 20;
inline constexpr size_t kRunDigestBytes = 32;
inline constexpr uint16_t kRunVersion = 2;
// A record's logical size beyond its term: ordinal, field length and frequency.
inline constexpr uint64_t kRunRecordOverhead = 12;

struct runSummary {
  partitionKey Partition;
  uint64_t Sequence = 0;
  uint64_t Records = 0;
  uint64_t LogicalBytes = 0;
  int64_t FileBytes = 0;
  // The pages' payloads before compression, summed (known to the writer and
  // the validating reader; not a field of the file).
  uint64_t PayloadBytes = 0;
};

// Buffers and LZ4 match table reused from run to run; lent to one encoder at
// a time.
struct runScratch {
  runScratch();
  ~runScratch();
  runScratch(const runScratch&) = delete;
  runScratch& operator=(const runScratch&) = delete;

  std::string payload;
  std::string stored;
  std::unique_ptr<char[]> compressor;  // LZ4 compression state
};

// A run being read back: readable, seekable, closeable.
class runSource : public base::Reader {
 public:
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Error Close() = 0;
};

// The largest uncompressed page payload a decoder accepts for this page
// target and maximum term.
base::Result<int64_t> runPageHardCap(int64_t pageTarget, int64_t maxTermBytes);

// Writes all of data, repeating partial writes.
base::Error writeFull(base::Writer& w, std::string_view data);

// Turns a stored page body into its payload.
base::Error loadPage(std::string_view stored, std::string* payload, int64_t hardCap);

}  // namespace quorvantis::segment
