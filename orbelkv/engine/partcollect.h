// Part collection: gathering the live tables of one part (the tables of a
// family stamped with one partition name) for the part operations, with the
// guarantees they need before touching any file: the part exists, every
// table lies inside the partition it claims (a part caught mid-rewrite is
// refused, not half-handled), and no blob file of the part is shared with a
// table outside it. The collectors themselves are DBEngine members
// (db_engine.h); this header holds what they share with their callers.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

// Attempts of collectPartExclusive while the part outgrows the span it
// locked; the number appears in its error.
inline constexpr int kPartCollectAttempts = 3;

// "%w: column family %q has no materialized partition %q" (ErrNotFound).
base::Error errNoSuchPart(std::string_view family, std::string_view name);

// Drops one reference of each table, in list order, and empties the list.
void decrefTables(std::vector<tableRef>& tables);

}  // namespace orbelkv
