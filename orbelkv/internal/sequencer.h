// Sequence numbers and the snapshot registry, engine parts of the database
// record (the public snapshot handle is orbelkv/snapshot.h). Every commit or
// bulk ingestion takes one sequence; readers at read sequence R see versions
// with sequence <= R. Commits may finish out of order: the visible sequence
// only moves across an unbroken run of finished sequences, so a reader never
// sees a commit that is still being applied, nor one above a gap. Live
// snapshots are registered so that compaction keeps the versions they can
// see.
//
// Held by the database as members:
//   Sequencer         seq, nextSeq, maxApplied, publishMu, published, seqJumps
//   SnapshotRegistry  snapMu, snapshots
// publishMu and snapMu are leaf locks and are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"

namespace orbelkv {

class Sequencer {
 public:
  // clock times the bounded wait of pinSnapshotSeq (null: the system clock).
  explicit Sequencer(const base::Clock* clock = nullptr);
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // At open: the visible and reserved sequences start at the manifest's
  // global sequence; maxApplied at 0. Not safe against concurrent use.
  void init(uint64_t globalSeq);

  // The visible sequence `seq`: every sequence at or below it is finished or
  // was skipped by a jump.
  uint64_t visible() const { return seq_.load(std::memory_order_acquire); }
  // The last sequence handed out (`nextSeq`).
  uint64_t lastReserved() const { return nextSeq_.load(std::memory_order_acquire); }
  // The highest sequence known to be fully applied (`maxApplied`).
  uint64_t maxApplied() const { return maxApplied_.load(std::memory_order_acquire); }

  // Hands out the next sequence. Lock-free.
  uint64_t reserveSeq();
  // Marks s finished (applied or abandoned) and advances the visible
  // sequence as far as it can. Every reserved sequence is published exactly
  // once, on success and failure alike.
  void publishSeq(uint64_t s);
  // Raises maxApplied to s; never lowers it.
  void raiseMaxApplied(uint64_t s);
  // The read sequence of single reads and the two lowest isolation levels:
  // the larger of maxApplied and the visible sequence.
  uint64_t readFloor() const;
  // Makes s (met in log replay, a mounted table or replica catch-up)
  // reserved, visible and applied without reserving anything in between.
  // Sequences still in flight below s stay invisible: the visible sequence
  // jumps to s only after passing through them.
  void observeSeq(uint64_t s);
  // A read sequence covering every commit applied so far, waiting up to one
  // second for lower commits still in flight; after that the current
  // visible sequence, even if below maxApplied.
  uint64_t pinSnapshotSeq() const;
  // The sequence to store in a manifest or checkpoint: the visible sequence
  // raised to every pending jump target.
  uint64_t visibleSeqForManifest() const;

 private:
  void drainPublishedLocked();

  const base::Clock& clock_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> nextSeq_{0};
  std::atomic<uint64_t> maxApplied_{0};
  mutable std::mutex publishMu_;  // leaf; guards published_, seqJumps_ and changes of seq_
  std::unordered_set<uint64_t> published_;
  std::unordered_map<uint64_t, uint64_t> seqJumps_;
};

// Live snapshot sequences with their number of holders. The smallest one
// is the floor below which compaction may drop old versions.
class SnapshotRegistry {
 public:
  explicit SnapshotRegistry(const Sequencer& seqs) : seqs_(seqs) {}
  SnapshotRegistry(const SnapshotRegistry&) = delete;
  SnapshotRegistry& operator=(const SnapshotRegistry&) = delete;

  // Registers one holder of s.
  void acquireSnapshot(uint64_t s);
  // Unregisters one holder of s.
  void releaseSnapshot(uint64_t s);
  // The smallest registered sequence, or the visible sequence when none is
  // registered. Never above the visible sequence at the time of the call.
  uint64_t oldestSnapshot() const;
  // Pins a snapshot sequence (as pinSnapshotSeq) and registers it in one
  // step: the sequence registered is the visible sequence read under snapMu,
  // so an oldestSnapshot that runs concurrently never returns a floor above
  // it. Snapshot handles and transactions that register take their
  // sequence here.
  uint64_t pinAndAcquire();

 private:
  const Sequencer& seqs_;
  mutable std::mutex snapMu_;  // leaf; guards snapshots_
  std::unordered_map<uint64_t, int64_t> snapshots_;
};

}  // namespace orbelkv
