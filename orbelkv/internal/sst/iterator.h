// The table iterator: every stored entry of one table (all versions and
// deletions) in internal order, forwards and backwards, with seeks by (user
// key, sequence). Sequential scans read ahead once three consecutive block
// loads were adjacent in one direction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/sst/format.h"
#include "orbelkv/internal/sst/reader.h"

namespace orbelkv::sst {

// Where the current entry's value lives in a blob file; all zero and IsBlob
// false for an inline value.
struct BlobRefInfo {
  uint64_t ID = 0;
  uint64_t Offset = 0;
  uint64_t ValLen = 0;
  bool IsBlob = false;
};

// Belongs to one thread; holds no pin on its reader, which must outlive it.
// Keys and inline values stay valid until the iterator moves.
class Iterator {
 public:
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  void SeekToFirst();
  void SeekToLast();
  // The first entry at or after (userKey, seq) in internal order.
  void Seek(std::string_view userKey, uint64_t seq);
  // The last entry at or before (userKey, seq).
  void SeekForPrev(std::string_view userKey, uint64_t seq);
  void Next();
  void Prev();

  bool Valid() const { return valid_ && !err_; }
  // What stopped the iterator; an error is final.
  const base::Error& Err() const { return err_; }

  std::string_view UserKey() const { return cur_.userKey; }
  uint64_t Seq() const { return cur_.seq; }
  int64_t TTL() const { return cur_.ttl; }
  bool IsTombstone() const { return cur_.tombstone; }
  bool IsSingleDelete() const { return cur_.singleDelete; }
  // The inline value, or a blob value read and verified on every call (its
  // bytes stay valid until the next Value call or move). A failed blob read
  // leaves the iterator as it was.
  base::Result<std::string_view> Value();
  BlobRefInfo BlobRef() const;

  // The buffers of readahead runs: a scan cycles through two, so their
  // pages stay in and no run costs a mapping, a fault or a keep lookup.
  // An iterator that leaves its table hands them to the next table's.
  struct RunBuffers {
    std::shared_ptr<pageVector<char>> slot[2];
  };
  // This iterator's run buffers; it reads ahead into new ones afterwards.
  RunBuffers TakeRunBuffers();
  // Buffers for later runs, from an iterator done with its table. A buffer
  // is read into only once nothing else holds it.
  void AdoptRunBuffers(RunBuffers b);

 private:
  friend class Reader;
  // wholeTable: the first load already counts as the third of a forward
  // streak, so it reads ahead.
  Iterator(Reader* r, base::Context ctx, bool cacheAllReads, bool wholeTable)
      : r_(r), ctx_(std::move(ctx)), cacheAllReads_(cacheAllReads), keepSpares_(!wholeTable),
        prevIdx_(wholeTable ? -1 : -4), streak_(wholeTable ? 2 : 0) {}

  // A block to scan: a shared block, or a raw frame payload lying in a
  // readahead run.
  struct scanBlock {
    cache::BlockPtr block;
    std::string_view raw;
    std::shared_ptr<const pageVector<char>> run;
  };
  base::Result<scanBlock> readBlockForScan(size_t i);
  void noteLoad(int64_t i);
  bool runBlock(size_t i, scanBlock* out);
  // A compressed frame of a run decoded into the older of the iterator's
  // two decode buffers (the newer one may hold the block being left, which
  // the caller may still read until it moves); false when the frame is not
  // one that decodes so, or does not check or decode.
  bool decodeInto(std::string_view framed, scanBlock* out);
  // Keeps b as a spare run buffer, in place of one that something else
  // still holds when both slots are taken; else b goes.
  void keepSpare(std::shared_ptr<pageVector<char>> b);
  // With cacheAllReads_ and a block cache: gives a block from a run a
  // buffer of its own and puts it into the cache.
  void keepRunBlock(size_t i, scanBlock* out);
  bool loadBlock(int64_t i, bool needFull);
  void dropBlock();
  void startBlock();
  void appendOffset(size_t off) { scratch_.push_back(static_cast<int32_t>(off)); }
  void decodeAt(size_t off) {
    const size_t next = decodeEntry(raw_, off, &cur_);
    if (next == 0) {
      valid_ = false;
      err_ = ErrSSTCorruption;
      return;
    }
    curNext_ = next;
    valid_ = true;
  }

  Reader* r_;
  base::Context ctx_;
  bool cacheAllReads_ = false;
  // Whether a finished run's buffer is kept for the next run. Not for a
  // whole-table read: a merge holds an iterator on every input table at
  // once, and a spare each would double the merge's readahead memory; its
  // finished runs go back to the process-wide keep instead.
  bool keepSpares_ = true;
  int64_t blockIdx_ = -1;
  cache::BlockPtr block_;                    // null for a raw payload in a run
  std::shared_ptr<const pageVector<char>> rawRun_;  // the run raw_ lies in, if any
  std::string_view raw_;
  bool loaded_ = false;
  // Entry offsets of raw_: the block's complete shared list, or scratch_ (the
  // iterator's own list, filled as a forward scan passes entries, or computed
  // whole for a payload in a run).
  const std::vector<int32_t>* offsets_ = nullptr;
  cache::Block::OffsetsPtr sharedOffs_;
  bool shared_ = false;
  std::vector<int32_t> scratch_;
  int64_t pos_ = -1;
  Reader::run run_;
  // Buffers of earlier runs (or of an earlier table's iterator), read into
  // again once nothing else holds them.
  RunBuffers spares_;
  // The payloads of compressed run blocks, used in turn: a block decoded
  // for a scan needs no buffer of its own.
  pageVector<char> decoded_[2];
  int nextDecoded_ = 0;
  int64_t prevIdx_ = -4;
  int64_t streak_ = 0;
  entry cur_;
  size_t curNext_ = 0;
  bool valid_ = false;
  base::Error err_;
  blobValue blob_;  // the last blob value returned by Value
};

}  // namespace orbelkv::sst
