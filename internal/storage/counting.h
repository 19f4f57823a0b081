// Counting object stores and per-request I/O counters.
//
// NewCountingStore wraps an object store so that every call and every byte
// through it is counted store-wide, and also on the per-request IOCounter
// that the call's context carries (WithIOCounter). The wrapper offers exactly
// the optional abilities of the store it wraps (RangeGetter, Sizer,
// ConditionalObjectStore), so a dynamic_cast sees through it the same answer
// as on the store itself.
//
// Calls are counted before the wrapped store runs, so failed and cancelled
// calls count too. Bytes are counted as they pass through a body: a download
// closed early counts what was read; a ranged read counts what was delivered.
// A download keeps its request's counter alive, so bytes read after the
// request ended still land on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/context.h"
#include "orbelkv/objstore/object_store.h"

namespace quorvantis::storage {

struct IOCounters {
  int64_t Puts = 0;
  int64_t Creates = 0;
  int64_t CompareAndSwaps = 0;
  int64_t Stats = 0;
  int64_t FullGets = 0;
  int64_t RangeGets = 0;
  int64_t Deletes = 0;
  int64_t Lists = 0;
  int64_t Exists = 0;
  int64_t Sizes = 0;
  int64_t BytesRead = 0;
  int64_t BytesWritten = 0;
  friend bool operator==(const IOCounters&, const IOCounters&) = default;
};

// The twelve counters as atomics; every count is one relaxed addition.
struct ioCounterValues {
  std::atomic<int64_t> puts{0};
  std::atomic<int64_t> creates{0};
  std::atomic<int64_t> compareAndSwaps{0};
  std::atomic<int64_t> stats{0};
  std::atomic<int64_t> fullGets{0};
  std::atomic<int64_t> rangeGets{0};
  std::atomic<int64_t> deletes{0};
  std::atomic<int64_t> lists{0};
  std::atomic<int64_t> exists{0};
  std::atomic<int64_t> sizes{0};
  std::atomic<int64_t> bytesRead{0};
  std::atomic<int64_t> bytesWritten{0};

  // Each counter read atomically, one after the other: not one cut.
  IOCounters snapshot() const;
  void reset();
};

// One request's counters, shared through the request's context.
class IOCounter {
 public:
  IOCounters Snapshot() const { return values.snapshot(); }
  ioCounterValues values;
};

// The counts of c; twelve zeros for no counter.
IOCounters Snapshot(const IOCounter* c);

// A fresh counter and a context derived from ctx that carries it.
std::pair<base::Context, std::shared_ptr<IOCounter>> WithIOCounter(const base::Context& ctx);
// The counter ctx carries, or null.
std::shared_ptr<IOCounter> IOCounterFromContext(const base::Context& ctx);

class CountedObjectStore : public orbelkv::ObjectStore {
 public:
  // Sets every store-wide count to 0; per-request counters are untouched.
  virtual void Reset() = 0;
  // The store-wide counts.
  virtual IOCounters Snapshot() const = 0;
};

// Null for a null store.
std::shared_ptr<CountedObjectStore> NewCountingStore(std::shared_ptr<orbelkv::ObjectStore> store);

}  // namespace quorvantis::storage
