// A forward walk over the doc-value rows (public document ID and field
// lengths) in ordinal order, so that a scorer can fetch both for each
// candidate. It never seeks by key: reaching a far ordinal decodes every
// block in between, which DecodedBlocks() counts.
//
// Like PostingCursor: move-only, one thread at a time, owns its snapshot
// transaction and iterator until Close; after an error every move returns
// false.
#pragma once

#include <cstdint>
#include <span>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/docvalues.h"
#include "internal/segment/snapshot_read.h"

namespace orbelkv {
class ColumnFamily;
class DB;
}  // namespace orbelkv

namespace quorvantis::segment {

class DocValuesCursor {
 public:
  DocValuesCursor(DocValuesCursor&&) noexcept = default;
  DocValuesCursor& operator=(DocValuesCursor&&) noexcept = default;

  // As PostingCursor's.
  base::Error Close();
  const base::Error& Err() const { return err_; }
  bool Next();
  uint32_t Ordinal() const { return Valid() ? block_.FirstOrdinal + static_cast<uint32_t>(index_) : 0; }
  bool SeekGE(uint32_t target);
  bool Valid() const { return valid_ && !err_ && !closed_; }

  // The current row's public ID; zeros when not valid.
  codec::DocumentID PublicID() const { return Valid() ? block_.PublicIDs[index_] : codec::DocumentID{}; }
  // The current row's field lengths, one per indexed field in ascending
  // field-ID order; empty when not valid. The view lasts until the cursor
  // leaves the block.
  std::span<const uint32_t> FieldLengths() const {
    return Valid() ? block_.Row(index_) : std::span<const uint32_t>();
  }
  uint64_t DecodedBlocks() const { return decoded_; }

 private:
  friend base::Result<DocValuesCursor> newDocValuesCursor(const base::Context& ctx, orbelkv::DB& db,
                                                          orbelkv::ColumnFamily& docValues);
  DocValuesCursor() = default;

  // The block's last ordinal (blocks hold at least one row).
  uint64_t lastOrdinal() const { return uint64_t{block_.FirstOrdinal} + block_.Rows() - 1; }

  snapshotRead read_;
  orbelkv::Iterator* it_ = nullptr;  // owned by read_
  bool started_ = false;
  bool valid_ = false;
  bool closed_ = false;
  base::Error err_;
  codec::OrdinalDocValuesBlock block_;
  size_t index_ = 0;
  uint64_t decoded_ = 0;
};

// A cursor over every doc-value block; the store's error when no
// transaction can begin.
base::Result<DocValuesCursor> newDocValuesCursor(const base::Context& ctx, orbelkv::DB& db,
                                                 orbelkv::ColumnFamily& docValues);

}  // namespace quorvantis::segment
