/*
 * Holds one transaction and up to two iterators over it, so that whatever is read through one
 * object comes from the same snapshot. Begin supplies the transaction, NewIterator fills the free
 * slots, and Close empties them before the rollback; the destructor and move assignment go through
 * Close too.
 */
#include "internal/segment/snapshot_read.h"

#include <utility>

#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/txn.h"

namespace quorvantis::segment {

base::Result<snapshotRead> snapshotRead::Begin(orbelkv::DB& db) {
  ASSIGN_OR_RETURN(auto txn, db.BeginWithIsolation(orbelkv::SnapshotIsolation));
  return snapshotRead(std::move(txn));
}

snapshotRead::snapshotRead() = default;

snapshotRead::snapshotRead(std::unique_ptr<orbelkv::Txn> txn) : txn_(std::move(txn)) {}

snapshotRead::snapshotRead(snapshotRead&& other) noexcept
    : txn_(std::move(other.txn_)), its_(std::move(other.its_)) {}

snapshotRead& snapshotRead::operator=(snapshotRead&& other) noexcept {
  if (this != &other) {
    (void)Close();
    txn_ = std::move(other.txn_);
    its_ = std::move(other.its_);
  }
  return *this;
}

snapshotRead::~snapshotRead() { (void)Close(); }

orbelkv::Iterator& snapshotRead::NewIterator(orbelkv::ColumnFamily& cf, const orbelkv::IteratorOptions& opts) {
  for (auto& slot : its_) {
    if (slot == nullptr) {
      slot = txn_->NewIteratorOpts(cf, opts);
      return *slot;
    }
  }
  base::Panic("segment: a snapshot read holds at most two iterators");
}

base::Error snapshotRead::Close() {
  for (auto& it : its_) {
    if (it != nullptr) {
      it->Close();
      it.reset();
    }
  }
  // Null after an earlier Close, after a move and in a default-constructed read, which makes Close
  // repeatable.
  if (txn_ == nullptr) return {};
  base::Error err = txn_->Rollback();
  txn_.reset();
  return err;
}

}  // namespace quorvantis::segment
