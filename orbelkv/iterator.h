// The public iterator: one column family, as of one read sequence, as an
// ordered sequence of live key-value pairs, optionally limited by a lower
// and an upper bound. For each user key the version with the highest
// sequence not above the read sequence decides; a delete, a single delete
// or an expired version hides the key, even when an older version would be
// live. It is made by a transaction (Txn::NewIteratorOpts, which may add an
// overlay of the transaction's own writes) or by a snapshot
// (SnapshotHandle::NewIteratorOpts).
//
// It merges (iterator_internal.h) the overlay, the family's memtables,
// its level-0 tables and one source per deeper level, taken from the read
// view it pins for its whole life: flushes and compactions that replace
// memtables and tables meanwhile free nothing it still reads.
//
// Errors: Err is sticky. An already finished context at creation is
// recorded at once, and the iterator still works over the sources that need
// no context (memtables); callers check Err after the scan. A table whose
// reader cannot be opened at creation leaves the iterator invalid at every
// position with Err set: the table could hold deletions of keys that other
// sources would show as live. Once created, any failure of a source
// ends the scan where it happens (Valid turns false, Err reports it): a
// source that dropped out could hold a newer version or a deletion of the
// keys that would follow, so the iterator shows nothing it cannot vouch for.
//
// Threads: one thread at a time. Entries committed after the read sequence,
// even into a memtable the iterator reads, stay invisible.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orbelkv {

class ColumnFamily;
namespace memtable {
class Memtable;
}

struct IteratorOptions {
  // Used for every table read of the iterator.
  base::Context Context;
  // Smallest key of the scan; absent: unbounded. A bound is present when
  // given, even when empty.
  std::optional<std::string> LowerBound;
  // Largest key of the scan; absent: unbounded.
  std::optional<std::string> UpperBound;
  // The lower bound itself is excluded.
  bool LowerExclusive = false;
  // The upper bound itself is included.
  bool UpperInclusive = false;
  // Every block and blob value the scan reads is kept in the block cache:
  // also blocks decoded from readahead runs, which otherwise bypass it so
  // that long scans do not flood it, and values kept in blob files, which are
  // otherwise read from the file at every visit. For readers that walk the
  // same parts of a store again and again (query cursors over an immutable
  // store).
  bool CacheAllReads = false;
  // The tables the iterator opens as it is made (those of level 0, and of
  // each level where one table spans the bounds: all of them for bounds of
  // one key) have the pages of their local files that the page cache holds
  // mapped in first, once per open table, so that
  // later reads through the mappings do not fault (sst::Reader::MapIn:
  // about half a microsecond per page). For a reader of an immutable store
  // that opens its tables ahead of its queries, on a thread of its own.
  bool MapTablesIn = false;
};

// Keys From to To (inclusive) of a scan that is about to read them; Floor
// adds the last key at or before From (where SeekForPrev(From) lands).
struct PrefetchRange {
  std::string From;
  std::string To;
  bool Floor = false;
};

struct PrefetchStats {
  int64_t Requests = 0;  // ranged reads made
  int64_t Frames = 0;    // table blocks and blob values kept
};

class Iterator {
 public:
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // The first live key within the bounds.
  void SeekToFirst();
  // The last live key within the bounds.
  void SeekToLast();
  // The first live key >= target within the bounds.
  void Seek(std::string_view target);
  // The last live key <= target within the bounds.
  void SeekForPrev(std::string_view target);
  // After a backward move, Next from an invalid position does nothing; after
  // a forward move it stays invalid at the end.
  void Next();
  // The mirror of Next.
  void Prev();

  bool Valid() const { return valid_; }
  // Key and value are meaningful while Valid() and stay valid until the
  // next positioning call or Close.
  std::string_view Key() const { return key_; }
  std::string_view Value() const { return val_; }
  // The first error recorded; never cleared.
  const base::Error& Err() const { return err_; }

  // Fetches ahead, concurrently, what this iterator's reads of ranges
  // will need from tables: their data blocks and, with CacheAllReads, the
  // blob values of their entries. Neighbouring frames of one object are
  // read by one request, at most maxInFlight requests at once; each frame is
  // checked and kept in the block caches as the iterator's own read keeps
  // it, so that its moves then find them there. The position is left as it
  // is. Returns once every request it made has ended; the iterator's
  // context ending stops it from making more. Nothing here fails: what
  // could not be fetched is read by the moves, which report its failure.
  PrefetchStats Prefetch(std::span<const PrefetchRange> ranges, int maxInFlight);

  // Releases every source's reader pins and then the read view. The
  // iterator must not be used afterwards; a second Close does nothing.
  void Close();

 private:
  struct state;  // the merge, the read view and the scan's buffers
  friend std::unique_ptr<Iterator> newIteratorOpts(ColumnFamily& cf, uint64_t readSeq,
                                                   std::shared_ptr<memtable::Memtable> overlay,
                                                   const IteratorOptions& opts);
  Iterator();

  // The current entry of the merge may be shown at the read sequence.
  bool visible() const;
  void record(const base::Error& err) {
    if (!err_) err_ = err;
  }
  // Whether the merge has a current entry that can be used; otherwise the
  // iterator turns invalid (and records a failure or exhaustion error).
  bool settle();
  void stopAtBound();
  void seekLowerEdge();
  void seekUpperEdge();
  // Moves the merge forward past every version of k (copied first: k may
  // lie in a block the move releases).
  void skipKey(std::string_view k);
  void advanceForward();
  void advanceBackward();

  std::unique_ptr<state> s_;
  // Forward: key_ and val_ are views of the merge's current entry, which
  // stays on the shown version until the next move. Backward: the merge has
  // already passed the shown key, so they are views of copies the iterator
  // keeps.
  std::string_view key_;
  std::string_view val_;
  bool valid_ = false;
  int dir_ = 0;  // 1 forward, -1 backward, 0 before the first positioning
  base::Error err_;
};

// An unpositioned iterator over cf at read sequence readSeq.
//
// overlay (may be null) is a memtable of a transaction's own writes; its
// entries are visible whatever their sequence and, given a sequence above
// readSeq (readSeq + 1), sort before and so hide every committed version
// the iterator can see. A transaction passes its own read sequence
// unchanged: commits that take readSeq + 1 while the iterator runs then
// stay invisible, and never mix with the overlay.
std::unique_ptr<Iterator> newIteratorOpts(ColumnFamily& cf, uint64_t readSeq,
                                          std::shared_ptr<memtable::Memtable> overlay,
                                          const IteratorOptions& opts);

}  // namespace orbelkv
