// Snapshots: a pinned read sequence that iterators read at. A live
// snapshot keeps compaction from dropping the versions it can see.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orbelkv {

class ColumnFamily;
class Iterator;
struct IteratorOptions;
class SnapshotRegistry;

// A pinned read sequence registered in a SnapshotRegistry. Release
// unregisters it, once; release it before the database closes (the
// registry is part of the database record).
class SnapshotHandle {
 public:
  SnapshotHandle(SnapshotRegistry* registry, uint64_t seq) : registry_(registry), seq_(seq) {}
  SnapshotHandle(const SnapshotHandle&) = delete;
  SnapshotHandle& operator=(const SnapshotHandle&) = delete;

  uint64_t Seq() const { return seq_; }
  // Unregisters the snapshot; later calls do nothing.
  void Release();

  // An unpositioned iterator over cf at the pinned sequence (iterator.h).
  // Iterators keep their data through the read view they hold, not through
  // the registration: they stay usable after Release.
  std::unique_ptr<Iterator> NewIterator(ColumnFamily& cf) const;
  std::unique_ptr<Iterator> NewIteratorOpts(ColumnFamily& cf, const IteratorOptions& opts) const;

 private:
  SnapshotRegistry* registry_;
  const uint64_t seq_;
  std::atomic<bool> released_{false};
};

}  // namespace orbelkv
