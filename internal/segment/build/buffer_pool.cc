/*
 * Keeps emptied byte and reference buffers in power-of-two free lists so that later requests can
 * skip an allocation. A get rounds the request up to a class and a put rounds the capacity down,
 * so whatever a list holds fits a request of its class. Both kinds of list share one held total
 * and one limit: a put first evicts cheaper buffers until its charge fits, and a hit gives its
 * charge back.
 */
#include "internal/segment/build/buffer_pool.h"

#include <algorithm>
#include <bit>

namespace quorvantis::segment {

int bufferPool::requestClass(int64_t n) {
  if (n <= 256) return kSmallestClass;
  if (n > kLargestPooled) return -1;
  return static_cast<int>(std::bit_width(static_cast<uint64_t>(n - 1)));  // ceiling of log2 n
}

int bufferPool::returnClass(int64_t capacity) {
  // Rounds down: 300 has bit width 9 and goes to class 8, which promises only 256. Capacities past
  // the top class share class 26.
  if (capacity < 256) return -1;
  return std::min(kClasses - 1, static_cast<int>(std::bit_width(static_cast<uint64_t>(capacity))) - 1);
}

template <typename B>
B bufferPool::get(std::vector<B>* lists, int64_t n, int64_t unit) {
  const int c = requestClass(n);
  if (c < 0) return B(static_cast<size_t>(n), arena_);
  auto& list = lists[c];
  if (!list.empty()) {
    B b = std::move(list.back());
    list.pop_back();
    release(static_cast<int64_t>(b.capacity()) * unit);
    ++hits_;
    b.clear();
    return b;
  }
  ++misses_;
  return B(size_t{1} << c, arena_);
}

template <typename B>
void bufferPool::put(std::vector<B>* lists, B&& b, int64_t unit) {
  if (!b.allocated()) return;
  const int c = returnClass(static_cast<int64_t>(b.capacity()));
  // Taken before the move below, while b still has its capacity.
  const int64_t charge = static_cast<int64_t>(b.capacity()) * unit;
  if (c < 0 || !makeRoom(charge)) {
    ++drops_;
    b.reset();
    return;
  }
  b.clear();
  lists[c].push_back(std::move(b));
  acquire(charge);
}

byteBuffer bufferPool::getBytes(int64_t n) { return get(bytes_, n, 1); }
refArray bufferPool::getRefs(int64_t n) { return get(refs_, n, kAggregateRefBytes); }
void bufferPool::putBytes(byteBuffer&& b) { put(bytes_, std::move(b), 1); }
void bufferPool::putRefs(refArray&& r) { put(refs_, std::move(r), kAggregateRefBytes); }

bool bufferPool::makeRoom(int64_t bytes) {
  // Refused up front, so a hopeless request evicts nothing.
  if (bytes > limit_) return false;
  while (held_ + bytes > limit_) {
    // Evictions made before a failure stand: with limit 1000 and 256 and 700 held, a request for
    // 600 loses the 256, then fails on the 700.
    if (!evictSmallest(bytes)) return false;
  }
  return true;
}

bool bufferPool::evictSmallest(int64_t bound) {
  // Only the top of each list is a candidate; ties go to the first seen.
  int bestClass = -1;
  bool bestIsRefs = false;
  int64_t bestCharge = 0;
  for (int c = kSmallestClass; c < kClasses; ++c) {
    if (!bytes_[c].empty()) {
      const int64_t charge = static_cast<int64_t>(bytes_[c].back().capacity());
      if (bestClass < 0 || charge < bestCharge) {
        bestClass = c;
        bestIsRefs = false;
        bestCharge = charge;
      }
    }
    if (!refs_[c].empty()) {
      // Charges are compared, not classes: 256 references cost 5120, more than a 4096-byte buffer
      // four classes up.
      const int64_t charge = static_cast<int64_t>(refs_[c].back().capacity()) * kAggregateRefBytes;
      if (bestClass < 0 || charge < bestCharge) {
        bestClass = c;
        bestIsRefs = true;
        bestCharge = charge;
      }
    }
  }
  if (bestClass < 0 || bestCharge >= bound) return false;
  if (bestIsRefs) {
    refs_[bestClass].pop_back();
  } else {
    bytes_[bestClass].pop_back();
  }
  release(bestCharge);
  return true;
}

void bufferPool::acquire(int64_t bytes) {
  if (handle_ != nullptr && handle_->addBuffered(bytes)) return;  // stays uncounted
  held_ += bytes;
  peakHeld_ = std::max(peakHeld_, held_);
}

void bufferPool::release(int64_t bytes) {
  // Buffers the ledger refused were never added to held_, so the clamp keeps it from going
  // negative.
  const int64_t amount = std::min(bytes, held_);
  if (handle_ != nullptr) handle_->removeBuffered(amount);
  held_ -= amount;
}

void bufferPool::drain() {
  for (int c = 0; c < kClasses; ++c) {
    bytes_[c].clear();
    refs_[c].clear();
  }
  release(held_);
}

void bufferPool::close() {
  drain();
  limit_ = 0;
  peakHeld_ = 0;
}

}  // namespace quorvantis::segment
