// Point reads: the newest visible version of one key in one column family.
//
// One probe (probePoint) serves every point lookup of the store: it visits
// the layers of a pinned read view newest first (the active memtable, the
// frozen memtables newest first, the level-0 tables whose range holds the
// key, at most one table per deeper level) and hands each layer's newest
// version at or below the read sequence to a visitor. A table whose highest
// sequence is at or below the best version the visitor already holds cannot
// change the answer and is not opened. The key is hashed once; the memtable
// filters and the tables' bloom filters reuse the hash. Two visitors use it:
// the point read (ColumnFamily::getIntoContext: the highest sequence wins; a
// delete, a single delete or an expired version answers ErrNotFound) and
// the transaction's conflict check (TxnEngine::latestSeq: the highest sequence of
// any version).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "orbelkv/engine/iterator_internal.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

struct readView;

// MinKey <= key <= MaxKey under the family's order.
inline bool keyInRange(const keyOrder& cmp, const manifest::SSTMeta& m, std::string_view key) {
  return cmp(m.MinKey, key) <= 0 && cmp(key, m.MaxKey) <= 0;
}

// The one table of a level (sorted by MinKey, key-disjoint) whose range
// holds key, or null.
const tableRef* findOverlapping(const keyOrder& cmp, std::span<const tableRef> tables, std::string_view key);

// One layer's newest version of the key at or below the read sequence. A
// table's value stays valid while pin is held; a memtable's while the read
// view is pinned.
struct probeHit {
  uint64_t seq = 0;
  bool deleted = false;  // a tombstone, or an expired version
  bool fromTable = false;
  std::string_view value;
  std::shared_ptr<const void> pin;
};

// What one probe did, for the read statistics.
struct probeCounts {
  uint64_t sstProbes = 0;   // tables searched
  uint64_t bloomSkips = 0;  // tables their bloom filter ruled out
};

// Receives the hits of a probe. best() is the sequence of the best version
// held so far (0: none); tables at or below it are skipped.
class probeVisitor {
 public:
  virtual uint64_t best() const = 0;
  virtual void offer(probeHit&& hit) = 0;

 protected:
  ~probeVisitor() = default;
};

// The probe of one key: hash is format::BloomHash(key), now the coarse clock
// for expiry. Tables are opened and read with ctx. A table that cannot be
// opened or searched fails the probe (a missed version could hide a
// deletion or a conflict); its error matches ErrCorruption when it reports
// damage.
base::Error probePoint(const base::Context& ctx, const readView& v, const keyOrder& cmp, std::string_view key,
                       uint64_t hash, uint64_t readSeq, int64_t now, probeVisitor& vis, probeCounts* counts);

}  // namespace orbelkv
