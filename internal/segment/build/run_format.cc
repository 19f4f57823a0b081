/*
 * Holds what run writing and reading have in common: the error values, the LZ4 work memory, the
 * page size cap, the full write loop and the unpacking of a page body. The functions keep no state
 * between calls.
 */
#include "internal/segment/build/run_format.h"

#include <lz4.h>

#include "base/format.h"
#include "internal/codec/varint.h"

namespace quorvantis::segment {

const base::Error ErrCorruptSpillRun = base::NewError("segment: corrupt spill run");
const base::Error ErrSpillRecordTooLarge = base::NewError("segment: spill record exceeds limit");

runScratch::runScratch() : compressor(new char[LZ4_sizeofState()]) {}
runScratch::~runScratch() = default;

base::Result<int64_t> runPageHardCap(int64_t pageTarget, int64_t maxTermBytes) {
  if (pageTarget < kRunMinPageTarget) {
    return base::Err(base::Errorf("%w: page target %d is below %d", ErrSpillRecordTooLarge, pageTarget,
                                  kRunMinPageTarget));
  }
  if (maxTermBytes <= 0) return base::Err(base::Errorf("%w: maximum term bytes %d", ErrSpillRecordTooLarge, maxTermBytes));
  // Each value is bounded on its own before the addition, so the sum below cannot overflow. A page
  // of 65536 and a term of 1024 give 66624.
  if (pageTarget > kRunMaxPageTarget || maxTermBytes > kRunMaxPageTarget) {
    return base::Err(base::Errorf("%w: page %d or term %d above %d", ErrSpillRecordTooLarge, pageTarget, maxTermBytes,
                                  kRunMaxPageTarget));
  }
  const int64_t cap = pageTarget + maxTermBytes + 64;
  if (cap > kRunMaxPageTarget) {
    return base::Err(base::Errorf("%w: hard page cap %d above %d", ErrSpillRecordTooLarge, cap, kRunMaxPageTarget));
  }
  return cap;
}

base::Error writeFull(base::Writer& w, std::string_view data) {
  while (!data.empty()) {
    auto n = w.Write(data);
    if (!n) return base::Errorf("segment: write spill run: %w", n.error());
    // A writer that accepts nothing without an error would otherwise keep this loop going forever.
    if (*n == 0) return base::ErrShortWrite;
    // The count is clamped because remove_prefix past the end of a view is undefined.
    data.remove_prefix(std::min(*n, data.size()));
  }
  return {};
}

base::Error loadPage(std::string_view stored, std::string* payload, int64_t hardCap) {
  size_t pos = 0;
  uint64_t n = 0;
  if (!codec::ReadUvarint(stored, &pos, &n)) return base::Errorf("%w: page has no encoded length", ErrCorruptSpillRun);
  const std::string_view body = stored.substr(pos);
  if (n == 0) {
    payload->assign(body);
    return {};
  }
  // Checked before the resize, so a corrupt length cannot ask for a huge buffer. With a cap from
  // runPageHardCap, it also keeps n within the int that LZ4 takes.
  if (n > static_cast<uint64_t>(hardCap)) {
    return base::Errorf("%w: page payload %d above hard cap %d", ErrSpillRecordTooLarge, n, hardCap);
  }
  payload->resize(n);
  const int produced =
      LZ4_decompress_safe(body.data(), payload->data(), static_cast<int>(body.size()), static_cast<int>(n));
  if (produced < 0) {
    return base::Errorf("%w: page does not decompress: %v", ErrCorruptSpillRun,
                        base::Sprintf("lz4 error %d", produced));
  }
  // A shorter result would leave bytes at the end of the payload that did not come from the page.
  if (static_cast<uint64_t>(produced) != n) {
    return base::Errorf("%w: page decompressed to %d bytes, header claims %d", ErrCorruptSpillRun, produced, n);
  }
  return {};
}

}  // namespace quorvantis::segment
