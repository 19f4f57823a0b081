// Test support of the store: whole-family contents and data sets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/iterator.h"
#include "test/testing.h"

namespace orbelkv::testutil {

using contentsMap = std::map<std::string, std::string>;

// Every live key and value of the family at its newest sequence.
inline contentsMap contents(DB& db, ColumnFamily& cf) {
  contentsMap out;
  std::unique_ptr<SnapshotHandle> snap = db.AcquireSnapshot();
  std::unique_ptr<Iterator> it = snap->NewIterator(cf);
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace(it->Key(), it->Value());
  EXPECT_OK(it->Err());
  return out;
}

// Keys [from, to) with values of len bytes that carry tag.
inline contentsMap dataSet(int from, int to, std::string_view tag, int len = 40) {
  contentsMap m;
  for (int i = from; i < to; ++i) m[keyOf(i)] = base::Sprintf("%s-", tag) + valueOf(i, len);
  return m;
}

// Commits every pair of m into cf as one batch (one sequence).
inline base::Error writeAll(DB& db, ColumnFamily* cf, const contentsMap& m) {
  batch b;
  for (const auto& [k, v] : m) b.Put(cf, k, v);
  base::Result<uint64_t> r = b.commit(db);
  return r ? base::Error() : r.error();
}

// a with b's pairs put over it.
inline contentsMap merged(contentsMap a, const contentsMap& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

}  // namespace orbelkv::testutil
