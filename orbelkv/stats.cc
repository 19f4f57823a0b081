// Statistics and tuning operations.
#include "orbelkv/stats.h"

#include <algorithm>

#include "base/format.h"

#include "orbelkv/columnfamily_engine.h"
#include "orbelkv/db_engine.h"
#include "orbelkv/deletions.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/sst/reader.h"

namespace orbelkv {

// The level, memtable and frozen-memtable walks share one hold of mu_, so no table is counted
// twice or missed when an edit moves it between levels. The atomic counters are loaded one by one
// and can be slightly ahead of or behind those figures.
CFStats ColumnFamilyEngine::Stats() const {
  CFStats s;
  s.Name = cfName();
  std::shared_lock lk(mu_);
  s.NumLevels = static_cast<int>(levels_.size());
  for (const auto& level : levels_) {
    int64_t bytes = 0;
    uint64_t tombs = 0;
    for (const tableRef& t : level) {
      const manifest::SSTMeta& m = t->meta();
      bytes += m.KlogSize + m.VlogSize;
      tombs += m.NumTombstones;
      s.TotalKeys += m.NumEntries;
      // A table without entries has no density, and the check keeps 0/0 out of the maximum. One
      // tombstone among 101 entries gives 1/101.
      if (m.NumEntries > 0) {
        s.MaxSSTDensity = std::max(s.MaxSSTDensity,
                                   static_cast<double>(m.NumTombstones) / static_cast<double>(m.NumEntries));
      }
    }
    // Pushed for empty levels too, so index i means level i in all three vectors.
    s.LevelFileCounts.push_back(static_cast<int>(level.size()));
    s.LevelBytes.push_back(bytes);
    s.LevelTombstoneCounts.push_back(tombs);
    s.TotalSSTables += static_cast<int>(level.size());
    s.TotalDataBytes += bytes;
    s.TotalTombstones += tombs;
  }
  // Frozen memtables add nothing to this size; they show up in NumImmutable and in the entry count
  // below.
  s.MemtableSize = mem_ ? mem_->ApproxSize() : 0;
  s.NumImmutable = static_cast<int>(imm_.size());
  s.MemtableEntries = mem_ ? static_cast<uint64_t>(mem_->NumEntries()) : 0;
  for (const auto& imm : imm_) s.MemtableEntries += static_cast<uint64_t>(imm->mem->NumEntries());
  // Counts stored entries, not distinct live keys: 100 puts and a delete in a table plus one put
  // in the memtable give 102, though the delete hid one of those keys.
  s.ApproxLen = s.MemtableEntries + s.TotalKeys;
  s.FlushCount = flushCount_.load(std::memory_order_relaxed);
  s.CompactionCount = compactionCount_.load(std::memory_order_relaxed);
  s.WALBytes = walBytes_.load(std::memory_order_relaxed);
  s.UserBytes = userBytes_.load(std::memory_order_relaxed);
  s.FlushBytes = flushBytes_.load(std::memory_order_relaxed);
  s.CompactionBytes = compactionBytes_.load(std::memory_order_relaxed);
  s.CompactionDebt = compactionDebt_.load(std::memory_order_relaxed);
  s.PointReads = stats_.pointReads.load(std::memory_order_relaxed);
  s.SSTProbes = stats_.sstProbes.load(std::memory_order_relaxed);
  s.BloomSkips = stats_.bloomSkips.load(std::memory_order_relaxed);
  // Read counters are spread over stats_ and the view slots, so a total needs both. Leaving the
  // slots out would under-report reads.
  for (int i = 0; i < kViewSlots; ++i) {
    const viewSlots::slot& t = slots_.at(i);
    s.PointReads += t.pointReads.load(std::memory_order_relaxed);
    s.SSTProbes += t.sstProbes.load(std::memory_order_relaxed);
    s.BloomSkips += t.bloomSkips.load(std::memory_order_relaxed);
  }
  return s;
}

// The same sum as ApproxLen in Stats, without gathering the other figures.
uint64_t ColumnFamilyEngine::ApproximateLen() const {
  std::shared_lock lk(mu_);
  uint64_t n = mem_ ? static_cast<uint64_t>(mem_->NumEntries()) : 0;
  for (const auto& imm : imm_) n += static_cast<uint64_t>(imm->mem->NumEntries());
  for (const auto& level : levels_) {
    for (const tableRef& t : level) n += t->meta().NumEntries;
  }
  return n;
}

// Works from table metadata alone, so it reads no data blocks. An absent bound leaves that side of
// the range open.
orbelkv::RangeCost ColumnFamilyEngine::RangeCost(keyBound lower, keyBound upper) const {
  orbelkv::RangeCost rc;
  std::shared_lock lk(mu_);
  for (const auto& level : levels_) {
    for (const tableRef& t : level) {
      const manifest::SSTMeta& m = t->meta();
      if (!inRange(m, lower, upper)) continue;
      // Assumes keys are spread evenly over the table's span. For a span from "a" to "z" and a
      // range from "m" upwards, f is 1 - 12/25 = 0.52, so 1000 entries count as 520.
      const double f = overlapFraction(m.MinKey, m.MaxKey, lower, upper);
      // The cast drops the fraction for each table separately, so a narrow overlap can add 0 keys
      // while the table still counts in TablesTouched.
      rc.EstimatedKeys += static_cast<uint64_t>(static_cast<double>(m.NumEntries) * f);
      rc.EstimatedBytes += static_cast<int64_t>(static_cast<double>(m.KlogSize + m.VlogSize) * f);
      ++rc.TablesTouched;
    }
  }
  return rc;
}

// Each part is read from its own source in turn, so the figures can come from slightly different
// moments.
DBStats DBEngine::Stats() const {
  DBStats s;
  // Without a block cache its four figures stay at zero.
  if (bc_) {
    const cache::BlockCacheStats b = bc_->Stats();
    s.BlockCacheHits = b.Hits;
    s.BlockCacheMisses = b.Misses;
    s.BlockCacheEntries = b.Entries;
    s.BlockCacheBytes = b.Bytes;
  }
  s.NumOpenSSTables = fc_->NumOpen();
  s.GlobalSeq = seqs_.visible();
  s.PartMoverPasses = partMover_.partMoverPasses.load(std::memory_order_relaxed);
  s.PartMoverMoved = partMover_.partMoverMoved.load(std::memory_order_relaxed);
  s.PartMoverErrors = partMover_.partMoverErrors.load(std::memory_order_relaxed);
  {
    // mu_ covers just the family count and is dropped before the deletion state is asked for.
    std::shared_lock lk(mu_);
    s.NumColumnFamilies = static_cast<int>(cfs_.size());
  }
  const deletionStatus d = dels_->deletionsPaused();
  s.DeletionsPaused = d.paused;
  s.DeletionsQueued = d.queued;
  return s;
}

// Turning profiling on also restarts every counter from zero, even if it was already on; turning
// it off keeps the figures for a later ReadStats. The sst switch and counters are process-wide, so
// this affects other databases open in the same process.
void DBEngine::EnableReadProfiling(bool on) {
  readProfiling_.store(on, std::memory_order_release);
  sst::SetProfiling(on);
  if (on) {
    sst::ResetProfile();
    profMemHits_.store(0, std::memory_order_relaxed);
    profSSTHits_.store(0, std::memory_order_relaxed);
  }
}

// Joins this database's own hit counters with the process-wide table profile, so the two halves
// need not describe the same reads when several databases are open.
orbelkv::ReadStats DBEngine::ReadStats() const {
  orbelkv::ReadStats r;
  r.MemtableHits = profMemHits_.load(std::memory_order_relaxed);
  r.SSTableHits = profSSTHits_.load(std::memory_order_relaxed);
  const sst::ReadProfile p = sst::ProfileSnapshot();
  r.BloomChecks = p.BloomChecks;
  r.BloomNegatives = p.BloomNegatives;
  r.BlockCacheHits = p.BlockCacheHits;
  r.DiskReads = p.DiskReads;
  return r;
}

orbelkv::TableCacheStats DBEngine::TableCacheStats() const { return tc_->stats(); }

void DBEngine::SetMaxOpenReaders(int n) { tc_->setMaxOpen(n); }  // normalised there

void DBEngine::SetMaxReaderBytes(int64_t n) { tc_->setMaxBytes(n); }

}  // namespace orbelkv
