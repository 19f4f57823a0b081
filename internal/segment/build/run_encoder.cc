/*
 * Packs records into pages and wraps them as one run: header, pages, footer, digest. append checks
 * a record against the one before and adds it to the scratch payload; when the payload would pass
 * the page target, flushPage compresses and writes it. finish flushes the last page and closes the
 * run with the totals. What goes to the sink passes through emit, which also feeds the hash and
 * the byte count; the digest itself is the exception. The header is out before a caller gets the
 * encoder, so appends and one finish are what remains.
 */
#include "internal/segment/build/run_encoder.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/crc32c.h"
#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/varint.h"
#include "internal/segment/build/run_record.h"

namespace quorvantis::segment {

runEncoder::runEncoder(base::Writer* writer, uint64_t sequence, int64_t pageTarget, runScratch* scratch,
                       const partitionKey& key)
    : writer_(writer), key_(key), sequence_(sequence), page_(pageTarget) {
  // A lent scratch is held by pointer only, so it must outlive the encoder.
  if (scratch == nullptr) {
    ownScratch_ = std::make_unique<runScratch>();
    scratch = ownScratch_.get();
  }
  scratch_ = scratch;
  // A lent scratch may still hold payload bytes of an earlier run; left in place they would land
  // in front of this run's first record.
  scratch_->payload.clear();
  if (scratch_->payload.capacity() < static_cast<size_t>(pageTarget)) {
    scratch_->payload.reserve(static_cast<size_t>(pageTarget));
  }
}

base::Result<std::unique_ptr<runEncoder>> runEncoder::newRunEncoder(base::Writer* writer, uint64_t sequence,
                                                                    int64_t pageTarget, runScratch* scratch,
                                                                    const partitionKey& key) {
  if (writer == nullptr) return base::Err(base::Errorf("%w: run encoder requires a writer", ErrCorruptSpillRun));
  if (key.FieldID == 0 || (key.PrefixLen != 1 && key.PrefixLen != 2)) {
    partitionKey shown = key;  // String reads PrefixLen bytes of the prefix
    shown.PrefixLen = std::min<uint8_t>(key.PrefixLen, 2);
    return base::Err(base::Errorf("%w: invalid run partition key %s", ErrCorruptSpillRun, shown.String()));
  }
  if (pageTarget < kRunMinPageTarget || pageTarget > kRunMaxPageTarget) {
    return base::Err(base::Errorf("%w: run page target %d", ErrSpillRecordTooLarge, pageTarget));
  }
  std::unique_ptr<runEncoder> e(new runEncoder(writer, sequence, pageTarget, scratch, key));
  char h[kRunHeaderBytes];
  std::memcpy(h, "QVAH", 4);
  codec::StoreUint16BE(h + 4, kRunVersion);
  h[6] = static_cast<char>(key.PrefixLen);
  codec::StoreUint32BE(h + 7, key.FieldID);
  h[11] = static_cast<char>(key.Prefix[0]);
  // A one-byte prefix leaves the second byte without meaning; writing 0 keeps the header the same
  // for equal partitions.
  h[12] = static_cast<char>(key.PrefixLen == 1 ? 0 : key.Prefix[1]);
  codec::StoreUint64BE(h + 13, sequence);
  codec::StoreUint32BE(h + 21, static_cast<uint32_t>(pageTarget));
  RETURN_IF_ERROR(e->emit(std::string_view(h, sizeof h)));
  return e;
}

// The hash and the count move only after the whole write succeeded. The footer's bytes pass
// through here too, so the digest covers them.
base::Error runEncoder::emit(std::string_view bytes) {
  RETURN_IF_ERROR(writeFull(*writer_, bytes));
  digest_.Update(bytes);
  fileBytes_ += static_cast<int64_t>(bytes.size());
  return {};
}

base::Error runEncoder::append(const postingAggregate& a) {
  if (finished_) return base::Errorf("%w: run encoder is finished", ErrCorruptSpillRun);
  // The checks from here to the ordinal one change no state, so a caller may go on with a good
  // record after a refused one.
  RETURN_IF_ERROR(a.validate());
  if (!inPartition(key_, a.FieldID, a.Term)) {
    return base::Errorf("%w: term %q does not belong to partition %s", ErrCorruptSpillRun, a.Term, key_.String());
  }
  if (a.Term.size() > static_cast<size_t>(kRunMaxPageTarget)) {
    return base::Errorf("%w: term %d bytes", ErrSpillRecordTooLarge, a.Term.size());
  }
  // One pass over the term finds both its order against the previous one
  // and the prefix it shares with it (the page's previous term, unless the
  // page is new).
  size_t shared = 0;
  bool repeated = false;
  if (havePrevious_) {
    shared = sharedPrefix(previousTerm_, a.Term);
    // With "abc" before, "abb" shares 2 bytes and 'b' is below 'c', so it is backward; "ab" is
    // used up after 2 bytes while "abc" is not, so it is backward too. After "ab", "abc" is
    // forward, as the previous term ends first. The casts matter where char is signed: 0xff would
    // otherwise sort below 'c'.
    const bool backward = shared < a.Term.size()
                              ? shared < previousTerm_.size() &&
                                    static_cast<uint8_t>(a.Term[shared]) < static_cast<uint8_t>(previousTerm_[shared])
                              : shared < previousTerm_.size();
    if (backward) return base::Errorf("%w: run term moved backward at %q", ErrCorruptSpillRun, a.Term);
    repeated = shared == a.Term.size() && shared == previousTerm_.size();
    if (repeated && a.Ordinal <= previousOrdinal_) {
      return base::Errorf("%w: run ordinal %d does not advance past %d", ErrCorruptSpillRun, a.Ordinal,
                          previousOrdinal_);
    }
  }
  std::string& payload = scratch_->payload;
  // The record against the current page; a page that it would take past
  // the target is written first, and the record starts the next one.
  auto recordBytes = [&](size_t s, bool r) {
    return runRecordLength(a.Term, s, r ? a.Ordinal - previousOrdinal_ : a.Ordinal, a.FieldLength, a.Frequency);
  };
  // The first record of a page carries its full term and ordinal, so that a page can be decoded
  // without the one before. The order check above has already used the previous term across the
  // page border.
  if (!pageHaveTerm_) {
    shared = 0;
    repeated = false;
  }
  size_t length = recordBytes(shared, repeated);
  // With a target of 64, a payload of 50 and a record of 20, the 70 bytes cause a flush first. An
  // empty page takes the record whatever its size, so a record longer than the target ends up
  // alone in a page.
  if (pageRecords_ > 0 && payload.size() + length > static_cast<size_t>(page_)) {
    RETURN_IF_ERROR(flushPage());
    shared = 0;
    repeated = false;
    // The length is worked out again because the record now repeats the bytes it would have shared
    // and holds the ordinal itself, not the delta.
    length = recordBytes(shared, repeated);
  }
  const uint64_t logical = a.Term.size() + kRunRecordOverhead;
  // The page header stores both counters in 32 bits, so they are checked before they grow.
  if (pageLogical_ + logical > std::numeric_limits<uint32_t>::max() ||
      pageRecords_ == std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("%w: page counter overflow", ErrCorruptSpillRun);
  }
  // The limit is tested by subtraction, since adding first could wrap around and pass.
  if (totalRecords_ == std::numeric_limits<uint64_t>::max() ||
      logicalBytes_ > std::numeric_limits<uint64_t>::max() - logical) {
    return base::Errorf("%w: run counter overflow", ErrCorruptSpillRun);
  }
  const size_t at = payload.size();
  // The payload grows by exactly the computed length, so runRecordLength and putRunRecord must
  // agree on the encoding of the same arguments.
  payload.resize(at + length);
  putRunRecord(payload.data() + at, a.Term, shared, repeated ? a.Ordinal - previousOrdinal_ : a.Ordinal,
               a.FieldLength, a.Frequency);
  pageHaveTerm_ = true;
  ++pageRecords_;
  ++totalRecords_;
  pageLogical_ += logical;
  logicalBytes_ += logical;
  if (!repeated) previousTerm_.assign(a.Term);
  previousOrdinal_ = a.Ordinal;
  havePrevious_ = true;
  return {};
}

base::Error runEncoder::flushPage() {
  // An empty page is not written; a run without records is header, footer and digest only.
  if (pageRecords_ == 0) return {};
  const std::string& payload = scratch_->payload;
  if (payload.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("%w: page payload %d", ErrSpillRecordTooLarge, payload.size());
  }
  // The stored body: the varint of the payload length and one LZ4 block, or
  // a 0 byte and the raw payload when compression does not pay.
  std::string& stored = scratch_->stored;
  // Room for LZ4's worst case (the size, a 255th of it and 16 bytes) and 10 more for the longest
  // 64-bit varint. A payload of 1000 bytes gives 1000 + 3 + 26 = 1029.
  const size_t bound = payload.size() + payload.size() / 255 + 26;
  stored.clear();
  codec::AppendUvarint(&stored, payload.size());
  const size_t head = stored.size();
  stored.resize(bound);
  const int n = LZ4_compress_fast_extState(scratch_->compressor.get(), payload.data(), stored.data() + head,
                                           static_cast<int>(payload.size()), static_cast<int>(bound - head), 1);
  stored.resize(n > 0 ? head + static_cast<size_t>(n) : head);
  // The leading 0 cannot be mistaken for a compressed page, whose varint is the length of a
  // payload that is not empty here. A compressed body of just the payload's size is kept, as the
  // raw form would be one byte longer.
  if (n <= 0 || stored.size() > payload.size()) {
    stored.assign(1, '\0');
    stored.append(payload);
  }
  if (stored.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("%w: stored page %d", ErrSpillRecordTooLarge, stored.size());
  }
  char h[kRunPageHeaderBytes];
  std::memcpy(h, "PAGE", 4);
  codec::StoreUint32BE(h + 4, static_cast<uint32_t>(stored.size()));
  codec::StoreUint32BE(h + 8, static_cast<uint32_t>(pageLogical_));
  codec::StoreUint32BE(h + 12, pageRecords_);
  codec::StoreUint32BE(h + 16, base::Crc32c(payload));
  RETURN_IF_ERROR(emit(std::string_view(h, sizeof h)));
  RETURN_IF_ERROR(emit(stored));
  payloadBytes_ += payload.size();
  // Only the page's state starts over. The previous term and ordinal stay, so the order is still
  // enforced from page to page.
  scratch_->payload.clear();
  pageRecords_ = 0;
  pageLogical_ = 0;
  pageHaveTerm_ = false;
  return {};
}

base::Result<runSummary> runEncoder::finish() {
  if (finished_) return base::Err(base::Errorf("%w: run encoder is finished", ErrCorruptSpillRun));
  // Set before the first write, so that a failed flush or footer also bars further appends and a
  // second finish.
  finished_ = true;
  RETURN_IF_ERROR(flushPage());
  char f[kRunFooterBytes];
  std::memcpy(f, "DONE", 4);
  codec::StoreUint64BE(f + 4, totalRecords_);
  codec::StoreUint64BE(f + 12, logicalBytes_);
  RETURN_IF_ERROR(emit(std::string_view(f, sizeof f)));
  const base::Sha256Sum sum = digest_.Finish();
  const std::string_view digest(reinterpret_cast<const char*>(sum.data()), sum.size());
  // Written past emit, because the hash is already closed and cannot cover itself; its 32 bytes
  // are therefore added to the file size by hand.
  RETURN_IF_ERROR(writeFull(*writer_, digest));
  fileBytes_ += static_cast<int64_t>(digest.size());
  return runSummary{key_, sequence_, totalRecords_, logicalBytes_, fileBytes_, payloadBytes_};
}

}  // namespace quorvantis::segment
