/*
 * Checks a sorted run of posting records from end to end before handing out the first one, then
 * yields them one by one. openRunDecoder drives the first pass, which covers header, pages, record
 * order, footer totals and a SHA-256 digest. It then rewinds to the first page, and next() decodes
 * the current page and calls readPage whenever that is used up. A run of one page is not read
 * again, because its payload is still in the buffer both passes share. close() gives up the
 * buffers and closes what the decoder owns.
 */
#include "internal/segment/build/run_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/crc32c.h"
#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/codec/varint.h"

namespace quorvantis::segment {

namespace {

// The page-local state record decoding works against.
struct pageState {
  // Pointers let the same decoding work on validate's local variables and on the decoder's fields.
  // At the start of a page the caller supplies an empty term, a false flag and ordinal 0.
  std::string* term;
  bool* havePageTerm;
  uint32_t* previousOrdinal;
};

// Decodes the record at *pos of payload.
base::Error decodeRecord(std::string_view payload, size_t* pos, int64_t maxTerm, uint32_t fieldID, pageState st,
                         postingAggregate* out) {
  // A record is two varints, the suffix bytes, then three more varints. The term reuses the start
  // of the one before it: after "apple", a shared length of 3 and the suffix "ly" give "apply".
  uint64_t shared = 0, suffix = 0;
  if (!codec::ReadUvarint(payload, pos, &shared)) return base::Errorf("%w: malformed common prefix varint", ErrCorruptSpillRun);
  if (!codec::ReadUvarint(payload, pos, &suffix)) return base::Errorf("%w: malformed suffix varint", ErrCorruptSpillRun);
  // Terms are never continued from an earlier page, so a page can be decoded without the one
  // before it.
  if (!*st.havePageTerm && shared != 0) {
    return base::Errorf("%w: first page record must carry a full term", ErrCorruptSpillRun);
  }
  if (shared > st.term->size()) {
    return base::Errorf("%w: common prefix %d exceeds previous term %d", ErrCorruptSpillRun, shared, st.term->size());
  }
  const size_t remaining = payload.size() - *pos;
  if (suffix > remaining) {
    return base::Errorf("%w: suffix %d exceeds remaining %d", ErrCorruptSpillRun, suffix, remaining);
  }
  // Both lengths are bounded by data already in memory at this point, so their sum cannot wrap.
  if (shared + suffix > static_cast<uint64_t>(maxTerm)) {
    return base::Errorf("%w: term %d exceeds maximum %d", ErrSpillRecordTooLarge, shared + suffix, maxTerm);
  }
  // This must be settled before the term is resized, because afterwards its size always equals
  // shared.
  const bool repeated = *st.havePageTerm && shared == st.term->size() && suffix == 0;
  st.term->resize(shared);
  st.term->append(payload.substr(*pos, suffix));
  *pos += suffix;
  uint64_t ordinal = 0, fieldLength = 0, frequency = 0;
  if (!codec::ReadUvarint(payload, pos, &ordinal)) return base::Errorf("%w: malformed ordinal varint", ErrCorruptSpillRun);
  if (!codec::ReadUvarint(payload, pos, &fieldLength)) {
    return base::Errorf("%w: malformed field length varint", ErrCorruptSpillRun);
  }
  if (!codec::ReadUvarint(payload, pos, &frequency)) return base::Errorf("%w: malformed frequency varint", ErrCorruptSpillRun);
  // For a repeated term the stored ordinal is the distance from the previous one: 3 after ordinal
  // 7 means 10. A distance of zero would list the same ordinal twice.
  if (repeated) {
    if (ordinal == 0) return base::Errorf("%w: repeated ordinal for one term", ErrCorruptSpillRun);
    const uint64_t prev = *st.previousOrdinal;
    // The sum saturates so that the range check below rejects it. With a previous ordinal of 7, a
    // stored value of 2^64 - 1 would otherwise wrap to 6 and look valid.
    ordinal = ordinal > std::numeric_limits<uint64_t>::max() - prev ? std::numeric_limits<uint64_t>::max()
                                                                    : ordinal + prev;
  }
  if (ordinal == 0 || ordinal > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("%w: ordinal %d out of range", ErrCorruptSpillRun, ordinal);
  }
  // A term cannot occur more often than the field has positions, and both numbers must fit the
  // 32-bit fields they are narrowed to. The term has already been rewritten here, so after an
  // error the page state is not fit for decoding another record.
  if (fieldLength == 0 || fieldLength > std::numeric_limits<uint32_t>::max() || frequency == 0 ||
      frequency > fieldLength) {
    return base::Errorf("%w: field length %d frequency %d", ErrCorruptSpillRun, fieldLength, frequency);
  }
  *st.previousOrdinal = static_cast<uint32_t>(ordinal);
  *st.havePageTerm = true;
  *out = postingAggregate{fieldID, *st.term, static_cast<uint32_t>(ordinal), static_cast<uint32_t>(fieldLength),
                          static_cast<uint32_t>(frequency)};
  return {};
}

// Decodes the record at *pos of a page the validation pass has decoded
// already, to the same aggregate as decodeRecord: the checks it passed are
// not repeated, and a repeated term is left as it stands. It still never
// reads past the payload.
void decodeProvenRecord(std::string_view payload, size_t* pos, uint32_t fieldID, pageState st,
                        postingAggregate* out) {
  const auto* begin = reinterpret_cast<const uint8_t*>(payload.data());
  const uint8_t* const end = begin + payload.size();
  const uint8_t* p = begin + *pos;
  uint64_t shared = 0, suffix = 0, ordinal = 0, fieldLength = 0, frequency = 0;
  (void)codec::ReadUvarint(p, end, &shared);
  (void)codec::ReadUvarint(p, end, &suffix);
  // The suffix is clamped to the bytes left, and the shared length below to the current term, so
  // neither the payload nor the term can be overrun even though the varint results are ignored.
  suffix = std::min<uint64_t>(suffix, static_cast<uint64_t>(end - p));
  const bool repeated = *st.havePageTerm && shared == st.term->size() && suffix == 0;
  if (!repeated) {
    st.term->resize(std::min<uint64_t>(shared, st.term->size()));
    st.term->append(reinterpret_cast<const char*>(p), suffix);
  }
  p += suffix;
  (void)codec::ReadUvarint(p, end, &ordinal);
  (void)codec::ReadUvarint(p, end, &fieldLength);
  (void)codec::ReadUvarint(p, end, &frequency);
  // No saturation is needed here, as validation has already shown that this sum fits in 32 bits.
  if (repeated) ordinal += *st.previousOrdinal;
  *pos = static_cast<size_t>(p - begin);
  *st.previousOrdinal = static_cast<uint32_t>(ordinal);
  *st.havePageTerm = true;
  *out = postingAggregate{fieldID, *st.term, static_cast<uint32_t>(ordinal), static_cast<uint32_t>(fieldLength),
                          static_cast<uint32_t>(frequency)};
}

// Reads exactly n bytes into *buf without initialising it first.
base::Error readInto(runSource* r, std::string* buf, size_t n) {
  buf->resize(n);
  return base::ReadFull(*r, std::span<char>(buf->data(), n));
}

}  // namespace

// An error from closing is dropped here; a caller who wants it calls close() first.
runDecoder::~runDecoder() { (void)close(); }

// The reader must be seekable and stay valid while next() still has pages to fetch. The two
// strings are taken over as buffers for reuse, and their contents are overwritten by the first
// page. No decoder is returned unless the whole run has passed validation.
base::Result<std::unique_ptr<runDecoder>> runDecoder::openRunDecoder(runSource* reader, int64_t pageTarget,
                                                                     int64_t maxTermBytes, std::string payload,
                                                                     std::string stored) {
  if (reader == nullptr) return base::Err(base::Errorf("%w: run decoder requires a reader", ErrCorruptSpillRun));
  ASSIGN_OR_RETURN(int64_t hardCap, runPageHardCap(pageTarget, maxTermBytes));
  std::unique_ptr<runDecoder> d(new runDecoder(reader, hardCap, maxTermBytes));
  d->page_ = std::move(payload);
  d->stored_ = std::move(stored);
  uint64_t pages = 0;
  RETURN_IF_ERROR(d->validate(pageTarget, &pages));
  // next() counts this down, so a second read that yields fewer records than validation saw is
  // noticed at the end.
  d->recordsLeft_ = d->summary_.Records;
  d->term_.clear();
  if (pages == 1) {
    // The one page is the payload validation just proved: streamed from
    // there, it is neither read nor decompressed a second time. Small
    // budgets write many runs of one page.
    d->pageRecords_ = static_cast<uint32_t>(d->summary_.Records);
    // With no pages left, next() ends after the records already in the buffer and never touches
    // the reader.
    d->pagesLeft_ = 0;
    d->proven_ = true;
    return d;
  }
  // Validation left the reader at the end of the run, so streaming restarts at the first page
  // header.
  if (auto pos = reader->Seek(static_cast<int64_t>(kRunHeaderBytes), SEEK_SET); !pos) {
    return base::Err(base::Errorf("%w: rewind run: %v", ErrCorruptSpillRun, pos.error()));
  }
  // A run without pages passes validation too and arrives here with a count of 0.
  d->pagesLeft_ = pages;
  return d;
}

// Walks the run from byte 0 to its end. On success summary_ is filled, *pages holds the page count
// and page_ still holds the payload of the last page, which openRunDecoder relies on for runs of
// one page.
base::Error runDecoder::validate(int64_t configured, uint64_t* pages) {
  if (auto pos = reader_->Seek(0, SEEK_SET); !pos) {
    return base::Errorf("%w: seek run start: %v", ErrCorruptSpillRun, pos.error());
  }
  // After four magic bytes come the version at offset 4, the prefix length at 6, the field id at
  // 7, two prefix bytes at 11, a 64-bit value at 13 that goes to the summary unchecked, and the
  // page target at 21. Numbers are big-endian.
  char h[kRunHeaderBytes];
  if (base::ReadFull(*reader_, h)) return base::Errorf("%w: truncated run header", ErrCorruptSpillRun);
  if (std::memcmp(h, "QVAH", 4) != 0) return base::Errorf("%w: invalid run magic", ErrCorruptSpillRun);
  const uint16_t version = codec::LoadUint16BE(h + 4);
  if (version != kRunVersion) return base::Errorf("%w: unsupported run version %d", ErrCorruptSpillRun, version);
  const auto prefixLen = static_cast<uint8_t>(h[6]);
  if (prefixLen == 0 || prefixLen > 2) {
    return base::Errorf("%w: invalid run prefix length %d", ErrCorruptSpillRun, prefixLen);
  }
  partitionKey key;
  key.FieldID = codec::LoadUint32BE(h + 7);
  key.Prefix = {static_cast<uint8_t>(h[11]), static_cast<uint8_t>(h[12])};
  key.PrefixLen = prefixLen;
  if (key.FieldID == 0) return base::Errorf("%w: run field id is zero", ErrCorruptSpillRun);
  const int64_t headerPage = codec::LoadUint32BE(h + 21);
  // The size cap was derived from the configured target, so a run written for larger pages is
  // reported as too large and not as corrupt.
  if (headerPage > configured) {
    return base::Errorf("%w: run page target %d above configured %d", ErrSpillRecordTooLarge, headerPage, configured);
  }
  if (headerPage < kRunMinPageTarget) return base::Errorf("%w: run page target %d", ErrCorruptSpillRun, headerPage);

  base::Sha256 digest;
  // The digest takes in header, page headers, stored page bytes and footer in file order, so the
  // updates must keep that order.
  digest.Update(std::string_view(h, sizeof h));
  uint64_t records = 0, logical = 0, payload = 0;
  // Unlike the page-local term, these outlive a page, so ordering is also enforced between the
  // last record of one page and the first of the next.
  std::string prevTerm;
  uint32_t prevOrdinal = 0;
  bool havePrev = false;
  *pages = 0;
  for (;;) {
    char ph[kRunPageHeaderBytes];
    if (base::Error err = base::ReadFull(*reader_, ph); err) {
      // Ending exactly between pages means that the footer is absent; ending inside these bytes
      // means that the run was cut short.
      if (err == base::ErrEOF) return base::Errorf("%w: run has no footer", ErrCorruptSpillRun);
      return base::Errorf("%w: truncated page or footer header", ErrCorruptSpillRun);
    }
    // Pages and footer are told apart by their first four bytes, so both are read into the same
    // buffer.
    if (std::memcmp(ph, "DONE", 4) == 0) {
      // The file size stays 0 until validateFooter has reached the end and measured it.
      summary_ = runSummary{key, codec::LoadUint64BE(h + 13), records, logical, 0, payload};
      return validateFooter(ph, records, logical, &digest);
    }
    if (std::memcmp(ph, "PAGE", 4) != 0) return base::Errorf("%w: invalid page magic", ErrCorruptSpillRun);
    const uint32_t storedLen = codec::LoadUint32BE(ph + 4);
    const uint32_t pageLogical = codec::LoadUint32BE(ph + 8);
    const uint32_t pageRecords = codec::LoadUint32BE(ph + 12);
    const uint32_t crc = codec::LoadUint32BE(ph + 16);
    if (storedLen == 0 || pageRecords == 0) return base::Errorf("%w: empty page", ErrCorruptSpillRun);
    // This comes before the read because the buffer is sized from the claimed length, which could
    // otherwise ask for up to 4 GiB.
    if (storedLen > hardCap_ + 10) {
      return base::Errorf("%w: stored page %d above hard cap %d", ErrSpillRecordTooLarge, storedLen, hardCap_);
    }
    if (readInto(reader_, &stored_, storedLen)) return base::Errorf("%w: truncated page payload", ErrCorruptSpillRun);
    RETURN_IF_ERROR(loadPage(stored_, &page_, hardCap_));
    // A record takes at least five bytes, one for each varint, so a count above the payload size
    // is impossible. The exact count is compared after decoding.
    if (page_.size() < pageRecords) {
      return base::Errorf("%w: page claims %d records in %d bytes", ErrCorruptSpillRun, pageRecords, page_.size());
    }
    // The checksum covers the payload as loaded, whereas the digest covers the bytes as stored.
    if (const uint32_t got = base::Crc32c(page_); got != crc) {
      return base::Errorf("%w: page checksum %08x want %08x", ErrCorruptSpillRun, got, crc);
    }
    std::string term;
    bool havePageTerm = false;
    uint32_t previousOrdinal = 0;
    uint64_t decoded = 0, decodedLogical = 0;
    size_t pos = 0;
    while (pos < page_.size()) {
      postingAggregate a;
      RETURN_IF_ERROR(decodeRecord(page_, &pos, maxTerm_, key.FieldID, {&term, &havePageTerm, &previousOrdinal}, &a));
      if (!inPartition(key, a.FieldID, a.Term)) {
        auto k = partitionKeyFor(a.FieldID, a.Term);
        if (!k) return base::Errorf("%w: %v", ErrCorruptSpillRun, k.error());
        return base::Errorf("%w: term %q does not belong to run partition %s", ErrCorruptSpillRun, a.Term,
                            key.String());
      }
      if (havePrev) {
        const int c = a.Term.compare(prevTerm);
        if (c < 0) return base::Errorf("%w: run term moved backward at %q", ErrCorruptSpillRun, a.Term);
        // Equal terms may follow each other, also across a page boundary, as long as the ordinal
        // rises: 7 then 10 passes, 7 then 7 does not.
        if (c == 0 && a.Ordinal <= prevOrdinal) {
          return base::Errorf("%w: run ordinal %d does not advance past %d", ErrCorruptSpillRun, a.Ordinal,
                              prevOrdinal);
        }
      }
      prevTerm.assign(a.Term);
      prevOrdinal = a.Ordinal;
      havePrev = true;
      ++decoded;
      // Two records with terms of 3 and 5 bytes count as 8 plus twice the fixed overhead, whatever
      // the shared prefixes saved on disk.
      decodedLogical += a.Term.size() + kRunRecordOverhead;
    }
    if (decoded != pageRecords) {
      return base::Errorf("%w: page holds %d records, header claims %d", ErrCorruptSpillRun, decoded, pageRecords);
    }
    if (decodedLogical != pageLogical) {
      return base::Errorf("%w: page logical %d, header claims %d", ErrCorruptSpillRun, decodedLogical, pageLogical);
    }
    digest.Update(std::string_view(ph, sizeof ph));
    digest.Update(stored_);
    // Tested before the additions, since unsigned sums would wrap without notice.
    if (records > std::numeric_limits<uint64_t>::max() - decoded ||
        logical > std::numeric_limits<uint64_t>::max() - decodedLogical) {
      return base::Errorf("%w: run counter overflow", ErrCorruptSpillRun);
    }
    records += decoded;
    logical += decodedLogical;
    payload += page_.size();
    ++*pages;
  }
}

// The caller has already read the fixed footer fields, so only the stored digest is left in the
// reader.
base::Error runDecoder::validateFooter(const char* footer, uint64_t records, uint64_t logical, base::Sha256* digest) {
  char stored[kRunDigestBytes];
  if (base::ReadFull(*reader_, stored)) return base::Errorf("%w: truncated run footer", ErrCorruptSpillRun);
  const uint64_t footerRecords = codec::LoadUint64BE(footer + 4);
  const uint64_t footerLogical = codec::LoadUint64BE(footer + 12);
  if (footerRecords != records) {
    return base::Errorf("%w: footer claims %d records, pages hold %d", ErrCorruptSpillRun, footerRecords, records);
  }
  if (footerLogical != logical) {
    return base::Errorf("%w: footer claims %d logical bytes, pages hold %d", ErrCorruptSpillRun, footerLogical,
                        logical);
  }
  // The footer's own counts are hashed as well, but the stored digest after them is not.
  digest->Update(std::string_view(footer, kRunFooterBytes));
  const base::Sha256Sum sum = digest->Finish();
  const std::string_view computed(reinterpret_cast<const char*>(sum.data()), sum.size());
  const std::string_view want(stored, sizeof stored);
  if (computed != want) {
    return base::Errorf("%w: run digest %x want %x", ErrCorruptSpillRun, computed, want);
  }
  char extra[1];
  // A further read has to fail with end of file; a success or a different error is treated as
  // trailing data.
  if (auto n = reader_->Read(extra); n || n.error() != base::ErrEOF) {
    return base::Errorf("%w: trailing bytes after run footer", ErrCorruptSpillRun);
  }
  // The reader stands at the end of the file now, so its offset is the file size.
  auto size = reader_->Seek(0, SEEK_CUR);
  if (!size) return base::Errorf("%w: measure run: %v", ErrCorruptSpillRun, size.error());
  summary_.FileBytes = *size;
  return {};
}

// Loads the next page for the second pass. Checksum and digest are not computed again, but the
// bytes do come from the reader anew, so the size cap is applied again and next() decodes them
// with the full record checks. The caller makes sure a page is left.
base::Error runDecoder::readPage() {
  char ph[kRunPageHeaderBytes];
  if (base::ReadFull(*reader_, ph)) return base::Errorf("%w: truncated page header", ErrCorruptSpillRun);
  if (std::memcmp(ph, "PAGE", 4) != 0) return base::Errorf("%w: invalid page magic", ErrCorruptSpillRun);
  const uint32_t storedLen = codec::LoadUint32BE(ph + 4);
  if (storedLen > hardCap_ + 10) {
    return base::Errorf("%w: stored page %d above hard cap %d", ErrSpillRecordTooLarge, storedLen, hardCap_);
  }
  if (readInto(reader_, &stored_, storedLen)) return base::Errorf("%w: truncated page payload", ErrCorruptSpillRun);
  RETURN_IF_ERROR(loadPage(stored_, &page_, hardCap_));
  pageRecords_ = codec::LoadUint32BE(ph + 12);
  pageRead_ = 0;
  cursor_ = 0;
  // The first record of a page carries a full term and an absolute ordinal, so nothing may be
  // carried over from the previous page.
  previousOrdinal_ = 0;
  term_.clear();
  havePageTerm_ = false;
  --pagesLeft_;
  return {};
}

// Returns one record per call and ErrEOF after the last. The loop lets a call that finds the page
// used up load another and decode from it.
base::Result<postingAggregate> runDecoder::next() {
  if (closed_) return base::Err(base::Errorf("%w: run decoder is closed", ErrCorruptSpillRun));
  for (;;) {
    if (pageRead_ < pageRecords_) {
      postingAggregate a;
      // Only the page that validation left in memory takes the path with fewer checks.
      if (proven_) {
        decodeProvenRecord(page_, &cursor_, summary_.Partition.FieldID, {&term_, &havePageTerm_, &previousOrdinal_},
                           &a);
      } else {
        RETURN_IF_ERROR(decodeRecord(page_, &cursor_, maxTerm_, summary_.Partition.FieldID,
                                     {&term_, &havePageTerm_, &previousOrdinal_}, &a));
      }
      ++pageRead_;
      --recordsLeft_;
      return a;
    }
    if (pagesLeft_ == 0) {
      if (recordsLeft_ != 0) return base::Err(base::Errorf("%w: %d records missing", ErrCorruptSpillRun, recordsLeft_));
      return base::Err(base::ErrEOF);
    }
    RETURN_IF_ERROR(readPage());
  }
}

base::Error runDecoder::close() {
  // Repeated calls do nothing and report success, even if the first one returned an error. This
  // also lets the destructor run after an explicit close.
  if (closed_) return {};
  closed_ = true;
  // Both buffers go to the recycler for reuse if one is set, and it is then cleared so that
  // nothing is handed over twice.
  if (recycle_) {
    recycle_(std::move(page_));
    recycle_(std::move(stored_));
    recycle_ = nullptr;
  }
  // Without a recycler this drops the page contents; with one it puts the moved-from strings into
  // a known empty state.
  page_ = std::string();
  stored_ = std::string();
  base::Error err;
  if (closer_) {
    err = closer_->Close();
    closer_.reset();
  }
  return err;
}

}  // namespace quorvantis::segment
