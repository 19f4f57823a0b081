// The receipt of a full entry, "CACHE-RECEIPT": the SegmentCommit the entry
// was restored from, framed so that a restart can prove, without the object
// store, which segment a directory holds. Big-endian:
//
//   0     25  "quorvantis/full-cache/v1\n"
//   25    4   L, payload length, at most 16 MiB
//   29    L   the commit, deterministic protobuf encoding
//   29+L  32  SHA-256 of the first 29+L bytes
//
// Written once, last, when a restored entry has passed its checks; never
// rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::cache {

inline constexpr std::string_view kReceiptName = "CACHE-RECEIPT";
inline constexpr std::string_view kReceiptHeader = "quorvantis/full-cache/v1\n";
inline constexpr uint32_t kMaxReceiptPayload = 16777216;
inline constexpr int64_t kMaxReceiptBytes = 61 + int64_t{kMaxReceiptPayload};

base::Result<std::string> encodeReceipt(const v1::SegmentCommit& commit);
base::Result<v1::SegmentCommit> decodeReceipt(std::string_view data);

struct receiptRead {
  v1::SegmentCommit commit;
  int64_t bytes = 0;
};
// Opens, bounds, reads and decodes the receipt of the entry at entryRel
// below dir. *bytesRead (when given) has the bytes read also on failure.
base::Result<receiptRead> readReceipt(const base::File& dir, std::string_view entryRel, int64_t* bytesRead = nullptr);
// Creates the receipt exclusively, writes, fsyncs and closes it.
base::Error writeReceipt(const base::File& dir, std::string_view entryRel, const v1::SegmentCommit& commit);

}  // namespace quorvantis::cache
