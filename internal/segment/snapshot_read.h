// The one way the segment package reads its store: a read-only transaction
// at snapshot isolation and at most two iterators of it, released on every
// way out in a fixed order (iterators closed first, then the transaction
// rolled back). Nothing is ever committed.
#pragma once

#include <array>
#include <memory>

#include "base/result.h"
#include "orbelkv/iterator.h"

namespace orbelkv {
class ColumnFamily;
class DB;
class Txn;
}  // namespace orbelkv

namespace quorvantis::segment {

class snapshotRead {
 public:
  // Begins the transaction; the store's error (ErrClosed on a closed store)
  // is returned unchanged.
  static base::Result<snapshotRead> Begin(orbelkv::DB& db);

  snapshotRead();
  snapshotRead(snapshotRead&& other) noexcept;
  snapshotRead& operator=(snapshotRead&& other) noexcept;
  snapshotRead(const snapshotRead&) = delete;
  snapshotRead& operator=(const snapshotRead&) = delete;
  ~snapshotRead();

  // A new unpositioned iterator over cf at the transaction's snapshot, owned
  // by this read. At most two per read.
  orbelkv::Iterator& NewIterator(orbelkv::ColumnFamily& cf, const orbelkv::IteratorOptions& opts);

  // Closes the iterators, then rolls the transaction back and returns the
  // rollback's result. Later calls do nothing and return no error.
  base::Error Close();

 private:
  explicit snapshotRead(std::unique_ptr<orbelkv::Txn> txn);

  std::unique_ptr<orbelkv::Txn> txn_;
  std::array<std::unique_ptr<orbelkv::Iterator>, 2> its_;
};

}  // namespace quorvantis::segment
