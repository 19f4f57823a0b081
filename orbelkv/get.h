// Point reads: the newest visible value of one key in one column family
// (ColumnFamily::getIntoContext, the one implementation behind the
// database's and the transactions' reads). The read pins the family's read
// view and consults every layer: the active memtable, the frozen memtables
// newest first, the level-0 tables whose range holds the key, and at most
// one table per deeper level. The version with the highest sequence at or
// below the read sequence wins; a delete, a single delete or an expired
// version answers ErrNotFound. The key is hashed once; the memtable filters
// and the tables' bloom filters reuse the hash.
#pragma once

#include <span>
#include <string_view>

#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/iterator_internal.h"
#include "orbelkv/tablecache.h"

namespace orbelkv {

// MinKey <= key <= MaxKey under the family's order.
inline bool keyInRange(const keyOrder& cmp, const manifest::SSTMeta& m, std::string_view key) {
  return cmp(m.MinKey, key) <= 0 && cmp(key, m.MaxKey) <= 0;
}

// The one table of a level (sorted by MinKey, key-disjoint) whose range
// holds key, or null.
const tableRef* findOverlapping(const keyOrder& cmp, std::span<const tableRef> tables, std::string_view key);

}  // namespace orbelkv
