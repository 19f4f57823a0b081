// A forward walk over the doc-value rows (public document ID and field
// lengths) in ordinal order, so that a scorer can fetch both for each
// candidate. A block already decoded by the reader's cache is taken from
// there; otherwise a move to the next block steps to it and a move farther
// on seeks by key to the block that holds the target, so the blocks in
// between are not read. DecodedBlocks() counts the blocks this cursor
// decoded itself.
//
// Like PostingCursor: move-only, one thread at a time, owns its snapshot
// transaction and iterator (begun at the first store read) until Close; after an error every move returns
// false.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/docvalues.h"
#include "internal/segment/read/docvalues_cache.h"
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
  uint32_t Ordinal() const { return Valid() ? firstOrdinal() + static_cast<uint32_t>(index_) : 0; }
  bool SeekGE(uint32_t target);
  bool Valid() const { return valid_ && !err_ && !closed_; }

  // The current row's public ID; zeros when not valid.
  codec::DocumentID PublicID() const {
    if (!Valid()) return {};
    return cached_ != nullptr ? cached_->publicID(index_) : own_.PublicIDs[index_];
  }
  // The current row's field lengths, one per indexed field in ascending
  // field-ID order; empty when not valid. The view lasts until the cursor
  // leaves the block.
  std::span<const uint32_t> FieldLengths() const {
    if (!Valid()) return {};
    return cached_ != nullptr ? cached_->lengths(index_) : own_.Row(index_);
  }
  uint64_t DecodedBlocks() const { return decoded_; }

 private:
  friend base::Result<DocValuesCursor> newDocValuesCursor(const base::Context& ctx, orbelkv::DB& db,
                                                          orbelkv::ColumnFamily& docValues, docValuesCache* cache);
  DocValuesCursor() = default;

  // Of the current block: the cache's or own_.
  uint32_t firstOrdinal() const { return cached_ != nullptr ? cached_->FirstOrdinal : own_.FirstOrdinal; }
  uint64_t lastOrdinal() const { return cached_ != nullptr ? cached_->lastOrdinal() : lastOf(own_); }
  // The last ordinal of a block (blocks hold at least one row).
  static uint64_t lastOf(const codec::OrdinalDocValuesBlock& b) { return uint64_t{b.FirstOrdinal} + b.Rows() - 1; }
  // Positions the store iterator on the block for target and decodes it
  // into own_; false at the end or on an error.
  bool readFromStore(uint32_t target);
  bool stand(const cachedDocValues* cached, uint32_t target);

  orbelkv::DB* db_ = nullptr;
  snapshotRead read_;  // begun at the first store read
  orbelkv::ColumnFamily* family_ = nullptr;
  orbelkv::IteratorOptions iterOpts_;
  orbelkv::Iterator* it_ = nullptr;  // owned by read_; opened at the first store read
  docValuesCache* cache_ = nullptr;  // the reader's; may be null
  bool started_ = false;
  bool ended_ = false;  // the store has no block at or after a target
  bool valid_ = false;
  bool closed_ = false;
  base::Error err_;
  // The block the store iterator stands on, decoded into buffers reused from
  // block to block; valid when started_ and not ended_.
  codec::OrdinalDocValuesBlock own_;
  const cachedDocValues* cached_ = nullptr;  // current block when it is the cache's
  std::string seekKey_;
  size_t index_ = 0;
  uint64_t decoded_ = 0;
};

// A cursor over every doc-value block, reading through cache when given;
// the transaction begins as the posting cursor's does.
base::Result<DocValuesCursor> newDocValuesCursor(const base::Context& ctx, orbelkv::DB& db,
                                                 orbelkv::ColumnFamily& docValues, docValuesCache* cache = nullptr);

}  // namespace quorvantis::segment
