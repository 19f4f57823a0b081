/*
 * Writes the field lengths and public ID of each document to a temporary spill file, one key/value
 * record per block of consecutive ordinals, and later loads that file into a column family. Rows
 * go in by rising ordinal; finishWriting() then writes the last block and closes the file, after
 * which it can be ingested and finally removed. On failure abort() takes the place of the
 * remaining steps. Buffered rows and the file's size are charged to the resource handle
 * throughout, so each path out has to give those charges back.
 */
#include "internal/segment/build/docvalues_spool.h"

#include "base/format.h"
#include "internal/codec/keys.h"
#include "internal/segment/build/key_value_record.h"
#include "internal/segment/build/run_format.h"
#include "internal/segment/errors.h"
#include "orbelkv/db.h"
#include "orbelkv/ingest.h"

namespace quorvantis::segment {

docValuesSpool::docValuesSpool(std::string path, spillRunWriter writer, resourceHandle handle, int64_t fieldCount,
                               int64_t blockSize, int64_t maxRecordBytes)
    : path_(std::move(path)),
      writer_(std::move(writer)),
      handle_(std::move(handle)),
      fieldCount_(fieldCount),
      blockSize_(blockSize),
      maxRecordBytes_(maxRecordBytes) {}

// Returns the charge for rows that were never written. flush() and abort() set blockBytes_ to 0
// when they return it, so it is not given back twice.
docValuesSpool::~docValuesSpool() {
  if (blockBytes_ > 0) handle_.removeBuffered(blockBytes_);
}

base::Result<std::unique_ptr<docValuesSpool>> docValuesSpool::newDocValuesSpool(const std::string& path,
                                                                                 resourceHandle handle,
                                                                                 int64_t fieldCount, int64_t blockSize,
                                                                                 int64_t maxRecordBytes) {
  if (fieldCount <= 0 || blockSize <= 0 || maxRecordBytes <= 0) {
    return base::Err(base::NewError("segment: invalid docvalue spool options"));
  }
  if (handle.ledger() == nullptr) return base::Err(base::NewError("segment: docvalue spool requires a resource handle"));
  ASSIGN_OR_RETURN(spillRunWriter writer, spillRunWriter::createSpillRun(path));
  base::Error err = handle.createdTemporary(path, kSpillRunMagicBytes);
  if (!err) err = handle.addWritten(kSpillRunMagicBytes);
  // No spool owns the writer yet, so it has to be aborted here.
  if (err) {
    (void)writer.abort();
    return base::Err(err);
  }
  std::unique_ptr<docValuesSpool> s(
      new docValuesSpool(path, std::move(writer), std::move(handle), fieldCount, blockSize, maxRecordBytes));
  s->block_.Width = static_cast<uint32_t>(fieldCount);
  // Reserved for a full block, so adding rows does not reallocate.
  s->block_.PublicIDs.reserve(static_cast<size_t>(blockSize));
  s->block_.FieldLengths.reserve(static_cast<size_t>(blockSize * fieldCount));
  // The file already starts with its magic bytes, and the later totals reported to the handle must
  // include them.
  s->size_ = kSpillRunMagicBytes;
  return s;
}

base::Error docValuesSpool::add(const base::Context& ctx, uint32_t ordinal, std::span<const uint32_t> fieldLengths,
                                uint64_t high, uint64_t low) {
  if (closed_) return base::NewError("segment: docvalue spool is closed");
  RETURN_IF_ERROR(ctx.Err());
  if (static_cast<int64_t>(fieldLengths.size()) != fieldCount_ || ordinal == 0) return ErrCorruptBuildRecord;
  const size_t rows = block_.Rows();
  // An empty block takes any nonzero ordinal as its first. After that rows must follow without a
  // gap: with FirstOrdinal 129 and 3 rows, only 132 is accepted. The position in the block thus
  // gives the ordinal, and the key needs just the first one.
  if (rows == 0) {
    block_.FirstOrdinal = ordinal;
  } else if (ordinal != static_cast<uint32_t>(block_.FirstOrdinal + rows)) {
    return base::Errorf("%w: non-dense docvalue ordinal %d", ErrCorruptBuildRecord, ordinal);
  }
  // Four bytes per field length and a flat 64 for the rest of the row; with four fields that is
  // 80.
  const int64_t rowBytes = 4 * fieldCount_ + 64;
  // Charged before the row is stored, so a refusal leaves the block as it was.
  RETURN_IF_ERROR(handle_.addBuffered(rowBytes));
  block_.FieldLengths.insert(block_.FieldLengths.end(), fieldLengths.begin(), fieldLengths.end());
  block_.PublicIDs.push_back(codec::DocumentID{high, low});
  blockBytes_ += rowBytes;
  // A full block is written at once; a shorter last one waits for finishWriting().
  if (static_cast<int64_t>(block_.Rows()) == blockSize_) return flush(ctx);
  return {};
}

base::Error docValuesSpool::flush(const base::Context& ctx) {
  if (block_.Rows() == 0) return {};
  RETURN_IF_ERROR(ctx.Err());
  key_.clear();
  value_.clear();
  record_.clear();
  RETURN_IF_ERROR(codec::AppendDocValuesBlockKey(&key_, block_.FirstOrdinal));
  RETURN_IF_ERROR(codec::EncodeOrdinalDocValues(&value_, block_));
  RETURN_IF_ERROR(encodeKeyValue(&record_, key_, value_));
  const auto recordBytes = static_cast<int64_t>(record_.size());
  // Checked before writing, because ingestDocValues() opens the reader with this same limit.
  if (recordBytes > maxRecordBytes_) {
    return base::Errorf("%w: docvalue record %d exceeds %d", ErrSpillRecordTooLarge, recordBytes, maxRecordBytes_);
  }
  // Key and value are held twice during the write, in their own buffers and inside the record. The
  // charge is returned before the result is looked at, so a failed write does not keep it.
  const int64_t scratch = static_cast<int64_t>(key_.size() + value_.size()) + recordBytes;
  RETURN_IF_ERROR(handle_.addBuffered(scratch));
  auto wrote = writer_.writeRecord(record_);
  handle_.removeBuffered(scratch);
  if (!wrote) return wrote.error();
  size_ += *wrote;
  // This takes the file's new total size, while addWritten() takes just the bytes added.
  RETURN_IF_ERROR(handle_.resizedTemporary(path_, size_));
  RETURN_IF_ERROR(handle_.addWritten(*wrote));
  handle_.addRecord();
  // The rows' charge is returned only after the record is written and accounted for. On an earlier
  // error it stays in blockBytes_ for abort() or the destructor to return.
  handle_.removeBuffered(blockBytes_);
  blockBytes_ = 0;
  block_.FirstOrdinal = 0;
  block_.PublicIDs.clear();
  block_.FieldLengths.clear();
  return {};
}

base::Error docValuesSpool::finishWriting(const base::Context& ctx) {
  if (closed_) return {};
  RETURN_IF_ERROR(flush(ctx));
  RETURN_IF_ERROR(writer_.close());
  // Set only once the last block is written and the file closed, so after a failure abort() still
  // aborts the writer.
  closed_ = true;
  return {};
}

base::Error docValuesSpool::remove() {
  if (removed_) return {};
  if (!closed_) return base::NewError("segment: cannot remove open docvalue spool");
  // A file that is already gone counts as removed, so its temporary charge is still released.
  if (base::Error err = base::RemoveFile(path_); err && !base::Is(err, base::ErrNotExist)) {
    return base::Errorf("segment: remove docvalue spool: %w", err);
  }
  removed_ = true;
  return handle_.removedTemporary(path_);
}

// Can be called while the spool is open or after it was closed, and does nothing after remove().
// With retain set, the file stays on disk and its temporary charge is kept.
void docValuesSpool::abort(bool retain) {
  if (removed_) return;
  if (blockBytes_ > 0) {
    handle_.removeBuffered(blockBytes_);
    blockBytes_ = 0;
  }
  if (!closed_) {
    (void)writer_.abort();
    closed_ = true;
  }
  if (retain) return;
  (void)base::RemoveFile(path_);
  removed_ = true;
  (void)handle_.releaseTemporaries();
}

// Needs a spool whose finishWriting() has succeeded, since the last short block is not in the file
// before that.
base::Error ingestDocValues(const base::Context& ctx, orbelkv::DB& db, orbelkv::ColumnFamily* family,
                            const docValuesSpool& spool) {
  ASSIGN_OR_RETURN(spillRunReader reader, spillRunReader::openSpillRun(spool.path(), spool.maxRecordBytes()));
  auto started = db.StartIngestion(family);
  if (!started) {
    (void)reader.close();
    return started.error();
  }
  std::unique_ptr<orbelkv::Ingestion> in = std::move(*started);
  base::Error result;
  for (;;) {
    if (result = ctx.Err(); result) break;
    auto record = reader.next();
    if (!record) {
      // End of file is the one way to success. The ingestion is dropped even when Finish() fails,
      // so the code after the loop does not abort one that has already been finished.
      if (base::Is(record.error(), base::ErrEOF)) {
        if (auto finished = in->Finish(); !finished) result = finished.error();
        in.reset();
      } else {
        result = record.error();
      }
      break;
    }
    std::string_view key, value;
    if (result = decodeKeyValue(*record, &key, &value); result) break;
    if (result = in->Write(key, value); result) break;
  }
  // Reached with an open ingestion after cancellation, a read or decoding error, or a failed
  // write.
  if (result && in) in->Abort();
  (void)reader.close();
  return result;
}

}  // namespace quorvantis::segment
