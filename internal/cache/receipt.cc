/*
 * Turns a SegmentCommit into a checksummed frame and back, and moves that frame to and from a
 * single file in an entry's directory. writeReceipt encodes before it creates the file, and
 * readReceipt bounds the file before it hands the bytes to decodeReceipt. Both directions share
 * the commit validation and the canonical encoding, so a frame that decodes is one encodeReceipt
 * could have produced. Failures on the read side carry ErrCorruptFullSegment, whether the file is
 * absent, oversized or damaged.
 */
#include "internal/cache/receipt.h"

#include <sys/stat.h>

#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"
#include "internal/codec/bigendian.h"
#include "internal/publication/encoding.h"
#include "internal/publication/segment_records.h"

namespace quorvantis::cache {

namespace {

// An entryRel of "." means dir is itself the entry, so the result is the bare file name; "a/b"
// gives "a/b/CACHE-RECEIPT".
std::string receiptPath(std::string_view entryRel) {
  return entryRel == "." ? std::string(kReceiptName) : base::path::Join(entryRel, kReceiptName);
}

}  // namespace

base::Result<std::string> encodeReceipt(const v1::SegmentCommit& commit) {
  if (base::Error err = publication::ValidateSegmentCommit(&commit)) {
    return base::Err(base::Errorf("%w: %v", ErrInvalidOrUnauthoritativeCommit, err));
  }
  ASSIGN_OR_RETURN(std::string payload, publication::EncodeCanonical(commit));
  if (payload.size() > kMaxReceiptPayload) {
    return base::Err(base::Errorf("%w: receipt payload too large", ErrInvalidOrUnauthoritativeCommit));
  }
  std::string out;
  // 61 is the fixed overhead: 25 header bytes, 4 length bytes and 32 digest bytes.
  out.reserve(payload.size() + 61);
  out.append(kReceiptHeader);
  codec::AppendUint32BE(&out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  // Hashed before the digest is appended, so the sum covers header, length and payload but not
  // itself.
  base::Sha256Sum sum = base::Sha256Digest(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

base::Result<v1::SegmentCommit> decodeReceipt(std::string_view data) {
  // The size test comes first because the length field at offsets 25 to 28 is read next without a
  // further bounds check.
  if (data.size() < 61 || data.substr(0, kReceiptHeader.size()) != kReceiptHeader) {
    return base::Err(base::Errorf("%w: invalid receipt header", ErrCorruptFullSegment));
  }
  const uint32_t length = codec::LoadUint32BE(data.data() + kReceiptHeader.size());
  // The total must match exactly, so truncated and extended files both fail. A length of 100 needs
  // 161 bytes: the digest covers the first 129 and fills the last 32. The cap also keeps 29 +
  // length from wrapping and lets the size fit an int below.
  if (length > kMaxReceiptPayload || data.size() != 61 + uint64_t{length}) {
    return base::Err(base::Errorf("%w: invalid receipt length", ErrCorruptFullSegment));
  }
  const std::string_view framed = data.substr(0, 29 + length);
  base::Sha256Sum sum = base::Sha256Digest(framed);
  if (data.substr(29 + length) != std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size())) {
    return base::Err(base::Errorf("%w: receipt checksum mismatch", ErrCorruptFullSegment));
  }
  const std::string_view payload = data.substr(29, length);
  v1::SegmentCommit commit;
  if (!commit.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return base::Err(base::Errorf("%w: decode receipt: %v", ErrCorruptFullSegment, "malformed protobuf"));
  }
  if (base::Error err = publication::ValidateSegmentCommit(&commit)) {
    return base::Err(base::Errorf("%w: validate receipt: %v", ErrCorruptFullSegment, err));
  }
  // Protobuf parsing accepts the same fields in more than one byte order. Encoding again and
  // comparing leaves a single accepted form for each commit.
  base::Result<std::string> again = publication::EncodeCanonical(commit);
  if (!again.has_value() || *again != payload) {
    return base::Err(base::Errorf("%w: non-canonical receipt", ErrCorruptFullSegment));
  }
  return commit;
}

base::Result<receiptRead> readReceipt(const base::File& dir, std::string_view entryRel, int64_t* bytesRead) {
  // Cleared first so that a failed open or a refused file reports 0 bytes.
  if (bytesRead != nullptr) *bytesRead = 0;
  auto f = openReadNoFollow(dir, receiptPath(entryRel), false);
  if (!f) return base::Err(base::Errorf("%w: open anchored receipt: %v", ErrCorruptFullSegment, f.error()));
  auto st = f->Stat();
  if (!st) {
    (void)f->Close();
    return base::Err(base::Errorf("%w: stat opened receipt: %v", ErrCorruptFullSegment, st.error()));
  }
  if (!S_ISREG(st->st_mode) || st->st_size > kMaxReceiptBytes) {
    (void)f->Close();
    return base::Err(base::Errorf("%w: receipt is not a bounded regular file", ErrCorruptFullSegment));
  }
  // Read through a limit one byte past the largest valid receipt, so a file
  // that grew since its status was read is still bounded.
  std::string data;
  // The spare byte lets a file of unchanged size reach end of file without growing the buffer: 100
  // bytes go into a buffer of 101, and the next read returns 0.
  data.resize(static_cast<size_t>(st->st_size) + 1);
  size_t got = 0;
  base::Error readErr;
  for (;;) {
    if (got == data.size()) {
      // A file that fills even the largest buffer is over the limit; decodeReceipt then refuses it
      // by its length.
      if (data.size() >= static_cast<size_t>(kMaxReceiptBytes) + 1) break;
      data.resize(std::min(data.size() * 2, static_cast<size_t>(kMaxReceiptBytes) + 1));
    }
    auto n = f->Read(std::span<char>(data.data() + got, data.size() - got));
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  base::Error closeErr = f->Close();
  // Set before the errors are looked at, so a caller can account for bytes that a failed read
  // still cost.
  if (bytesRead != nullptr) *bytesRead = static_cast<int64_t>(got);
  if (readErr || closeErr) {
    return base::Err(base::Errorf("%w: read receipt: %v", ErrCorruptFullSegment, errorsJoin({readErr, closeErr})));
  }
  ASSIGN_OR_RETURN(v1::SegmentCommit commit, decodeReceipt(data));
  return receiptRead{std::move(commit), static_cast<int64_t>(got)};
}

base::Error writeReceipt(const base::File& dir, std::string_view entryRel, const v1::SegmentCommit& commit) {
  // Encoding first means an invalid commit leaves no file behind.
  ASSIGN_OR_RETURN(std::string bytes, encodeReceipt(commit));
  ASSIGN_OR_RETURN(base::File f, createWriteNoFollow(dir, receiptPath(entryRel), 0600));
  base::Error writeErr = f.WriteAll(bytes);
  // A sync is pointless after a failed write, but the close below still runs on both paths.
  base::Error syncErr = writeErr ? base::Error() : f.Sync();
  base::Error closeErr = f.Close();
  return errorsJoin({writeErr, syncErr, closeErr});
}

}  // namespace quorvantis::cache
