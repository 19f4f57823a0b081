// The build buffer pool: discarded term arenas and reference chunks of the
// resident partitions, kept for reuse in power-of-two size classes.
//
// Pooled buffers are real memory, so their charge is reserved in the build's
// ledger while they sit here, and the pool's total is bounded by a limit. The
// pool reports nothing: a refused reservation only leaves a buffer
// uncounted. Not locked; used from the build's calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/segment/build/fixed_buffer.h"
#include "internal/segment/build/resource_ledger.h"

namespace quorvantis::segment {

// One resident aggregate: its term lies in the partition's arena.
struct aggregateRef {
  uint32_t termOffset;
  uint32_t termLength;
  uint32_t ordinal;
  uint32_t fieldLength;
  uint32_t frequency;
};
// Charged bytes per reference.
inline constexpr int64_t kAggregateRefBytes = 20;
static_assert(sizeof(aggregateRef) == kAggregateRefBytes);

using byteBuffer = fixedBuffer<char>;
using refArray = fixedBuffer<aggregateRef>;

struct bufferPoolStats {
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t drops = 0;
};

class bufferPool {
 public:
  static constexpr int kClasses = 27;
  static constexpr int kSmallestClass = 8;       // capacity 256
  static constexpr int64_t kLargestPooled = int64_t{1} << 26;

  // handle may be null: then nothing is charged. arena (may be null: new)
  // is where the pool's fresh buffers come from.
  bufferPool(resourceHandle* handle, int64_t limit, pageArena* arena = nullptr)
      : handle_(handle), limit_(limit), arena_(arena) {}
  ~bufferPool() { drain(); }
  bufferPool(const bufferPool&) = delete;
  bufferPool& operator=(const bufferPool&) = delete;

  // An empty buffer whose capacity is at least n elements.
  byteBuffer getBytes(int64_t n);
  refArray getRefs(int64_t n);
  // Takes a buffer back; an unallocated one is ignored.
  void putBytes(byteBuffer&& b);
  void putRefs(refArray&& r);

  // Whether a buffer of that charge can be admitted, evicting smaller ones.
  bool makeRoom(int64_t bytes);
  // Evicts at most one free buffer whose charge is below bound.
  bool evictSmallest(int64_t bound);
  bool evictAny() { return evictSmallest(int64_t{1} << 62); }

  void acquire(int64_t bytes);
  void release(int64_t bytes);
  void drain();
  // Drains and sets limit and peak to 0: every later return is a drop.
  void close();

  int64_t heldBytes() const { return held_; }
  int64_t peakHeldBytes() const { return peakHeld_; }
  int64_t limit() const { return limit_; }
  pageArena* arena() const { return arena_; }
  bufferPoolStats stats() const { return {hits_, misses_, drops_}; }

  // The class of a request of n elements, or -1 when it is not pooled.
  static int requestClass(int64_t n);
  // The class of a returned capacity, or -1 when it is dropped.
  static int returnClass(int64_t capacity);

 private:
  template <typename B>
  B get(std::vector<B>* lists, int64_t n, int64_t unit);
  template <typename B>
  void put(std::vector<B>* lists, B&& b, int64_t unit);

  resourceHandle* handle_;
  int64_t limit_;
  pageArena* arena_;
  int64_t held_ = 0;
  int64_t peakHeld_ = 0;
  std::vector<byteBuffer> bytes_[kClasses];
  std::vector<refArray> refs_[kClasses];
  int64_t hits_ = 0;
  int64_t misses_ = 0;
  int64_t drops_ = 0;
};

}  // namespace quorvantis::segment
