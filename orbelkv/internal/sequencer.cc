#include "orbelkv/internal/sequencer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace orbelkv {

Sequencer::Sequencer(const base::Clock* clock)
    : clock_(clock ? *clock : base::SystemClock()) {}

void Sequencer::init(uint64_t globalSeq) {
  std::lock_guard lock(publishMu_);
  seq_.store(globalSeq, std::memory_order_release);
  nextSeq_.store(globalSeq, std::memory_order_release);
  maxApplied_.store(0, std::memory_order_release);
  published_.clear();
  seqJumps_.clear();
}

uint64_t Sequencer::reserveSeq() { return nextSeq_.fetch_add(1, std::memory_order_acq_rel) + 1; }

void Sequencer::drainPublishedLocked() {
  for (;;) {
    const uint64_t c = seq_.load(std::memory_order_relaxed);
    if (auto j = seqJumps_.find(c); j != seqJumps_.end()) {
      const uint64_t target = j->second;
      seqJumps_.erase(j);
      seq_.store(target, std::memory_order_release);
      continue;
    }
    if (auto p = published_.find(c + 1); p != published_.end()) {
      published_.erase(p);
      seq_.store(c + 1, std::memory_order_release);
      continue;
    }
    return;
  }
}

void Sequencer::publishSeq(uint64_t s) {
  std::lock_guard lock(publishMu_);
  const uint64_t c = seq_.load(std::memory_order_relaxed);
  if (s == c + 1 && (seqJumps_.empty() || !seqJumps_.contains(c))) {
    // The next sequence in line (a lone writer's every commit): what the
    // drain below would do with it, without parking it in the set first.
    seq_.store(s, std::memory_order_release);
    if (published_.empty() && seqJumps_.empty()) return;
  } else {
    published_.insert(s);
  }
  drainPublishedLocked();
}

void Sequencer::raiseMaxApplied(uint64_t s) {
  uint64_t cur = maxApplied_.load(std::memory_order_acquire);
  while (cur < s && !maxApplied_.compare_exchange_weak(cur, s, std::memory_order_acq_rel)) {
  }
}

uint64_t Sequencer::readFloor() const {
  return std::max(maxApplied_.load(std::memory_order_acquire), seq_.load(std::memory_order_acquire));
}

void Sequencer::observeSeq(uint64_t s) {
  // c: the reserved sequence this call saw last before raising it.
  uint64_t c = nextSeq_.load(std::memory_order_acquire);
  while (c < s && !nextSeq_.compare_exchange_weak(c, s, std::memory_order_acq_rel)) {
  }
  {
    std::lock_guard lock(publishMu_);
    const uint64_t d = seq_.load(std::memory_order_relaxed);
    if (d < s && c < s) {
      if (d < c) {
        // d+1 .. c are in flight: the visible sequence must pass them first.
        auto j = seqJumps_.find(c);
        if (j == seqJumps_.end() || j->second < s) seqJumps_[c] = s;
      } else {
        seq_.store(s, std::memory_order_release);
      }
      drainPublishedLocked();
    }
  }
  raiseMaxApplied(s);
}

uint64_t Sequencer::pinSnapshotSeq() const {
  const uint64_t a = maxApplied_.load(std::memory_order_acquire);
  uint64_t s = seq_.load(std::memory_order_acquire);
  if (s >= a) return s;
  const base::MonoTime deadline = clock_.Monotonic() + std::chrono::seconds(1);
  for (int i = 0;; ++i) {
    // Commits finish within microseconds: spin politely first, then sleep.
    if (i < 128) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    s = seq_.load(std::memory_order_acquire);
    if (s >= a) return s;
    if (clock_.Monotonic() > deadline) return s;
  }
}

uint64_t Sequencer::visibleSeqForManifest() const {
  std::lock_guard lock(publishMu_);
  uint64_t r = seq_.load(std::memory_order_relaxed);
  for (const auto& [from, to] : seqJumps_) r = std::max(r, to);
  return r;
}

void SnapshotRegistry::acquireSnapshot(uint64_t s) {
  std::lock_guard lock(snapMu_);
  ++snapshots_[s];
}

void SnapshotRegistry::releaseSnapshot(uint64_t s) {
  std::lock_guard lock(snapMu_);
  auto it = snapshots_.find(s);
  if (it == snapshots_.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    snapshots_.erase(it);
  }
}

uint64_t SnapshotRegistry::oldestSnapshot() const {
  uint64_t r = seqs_.visible();  // read before the lock: see pinAndAcquire
  std::lock_guard lock(snapMu_);
  for (const auto& [s, n] : snapshots_) r = std::min(r, s);
  return r;
}

uint64_t SnapshotRegistry::pinAndAcquire() {
  // Pinning and registering separately would leave a window in which a
  // compaction computes a floor above the new snapshot. The visible sequence
  // read under snapMu is at least the pinned one (it never decreases), and
  // any oldestSnapshot that does not see this registration read its visible
  // sequence before it, hence no higher.
  seqs_.pinSnapshotSeq();
  std::lock_guard lock(snapMu_);
  const uint64_t s = seqs_.visible();
  ++snapshots_[s];
  return s;
}

}  // namespace orbelkv
