// A column family's read view: an immutable snapshot of its memtables and
// levels that readers pin without locks, and the frozen memtables it holds.
// Below both the family's engine, which publishes views, and the per-thread
// slots (viewslots.h), which cache references to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orbelkv/internal/memtable/memtable.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

// The close (write-out and fsync) of a log a rotation took out of use. It
// runs after the rotation let go of the family's lock, while the frozen
// memtable is flushed already; the log's file may be deleted only once it
// is done.
class logClose {
 public:
  void finish() {
    done_.store(true, std::memory_order_release);
    done_.notify_all();
  }
  void wait() const {
    while (!done_.load(std::memory_order_acquire)) done_.wait(false, std::memory_order_acquire);
  }

 private:
  std::atomic<bool> done_{false};
};

// A frozen memtable and the log files that hold exactly its records.
struct immMemtable {
  std::shared_ptr<memtable::Memtable> mem;
  std::vector<std::string> walPaths;
  // The close of the last of those logs when it was still running at the
  // rotation's end (null: every log was closed before).
  std::shared_ptr<logClose> closing;
};

// An immutable snapshot of a family's memtables and levels. The family holds
// one reference to its current view; every reader that pinned it holds one
// more. While it lives it holds one table reference on every table of its
// levels and keeps its memtables alive.
struct readView {
  std::atomic<int64_t> refs{1};
  uint64_t gen = 0;  // set once when it becomes current; unique per family
  std::shared_ptr<memtable::Memtable> mem;
  std::vector<std::shared_ptr<immMemtable>> imms;  // oldest first
  std::vector<std::vector<tableRef>> levels;       // level 0 newest first
  // Readers kept for point reads: pins[l][i] for levels[l][i] (pinnedReader).
  // Declared after levels: released before the table references.
  std::vector<std::unique_ptr<pinnedReader[]>> pins;

  // The pin slot of levels[level][i], or null when the view has none.
  pinnedReader* pinOf(size_t level, size_t i) const {
    return level < pins.size() && pins[level] != nullptr ? &pins[level][i] : nullptr;
  }

  // Drops a reference; the last one drops the view's table references and
  // frees the view.
  void release();
};

// A pinned view released on scope exit.
class viewRef {
 public:
  viewRef() = default;
  explicit viewRef(readView* v) : v_(v) {}
  ~viewRef() {
    if (v_) v_->release();
  }
  viewRef(viewRef&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  viewRef& operator=(viewRef&& o) noexcept {
    if (this != &o) {
      if (v_) v_->release();
      v_ = std::exchange(o.v_, nullptr);
    }
    return *this;
  }
  readView* operator->() const { return v_; }
  readView* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] readView* take() { return std::exchange(v_, nullptr); }

 private:
  readView* v_ = nullptr;
};

}  // namespace orbelkv
