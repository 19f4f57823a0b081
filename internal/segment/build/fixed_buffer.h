// A buffer whose capacity is exactly what was allocated.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include "internal/segment/build/page_arena.h"

namespace quorvantis::segment {

// A buffer with an explicit capacity: the capacity is exactly what was
// allocated, so the charge of a buffer never depends on a library's growth
// policy. Elements are left uninitialised until written.
// Maps in the pages of a fresh allocation of at least kPrefaultBytes with one
// call, where the system offers it, instead of one page fault per page at
// first write: a build fills tens of megabytes of such buffers on its
// calling thread, and each fault costs far more than its share of the call.
inline constexpr size_t kPrefaultBytes = size_t{64} << 10;
void prefaultForWrite(void* data, size_t bytes);

template <typename T>
class fixedBuffer {
 public:
  fixedBuffer() = default;
  // arena may be null: the buffer then comes from new.
  explicit fixedBuffer(size_t capacity, pageArena* arena = nullptr) : cap_(capacity) {
    if (capacity == 0) return;
    const size_t bytes = capacity * sizeof(T);
    if (arena != nullptr) {
      static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
      data_ = static_cast<T*>(arena->allocate(bytes));
      arena_ = arena;
    } else {
      data_ = new T[capacity];
    }
    if (bytes >= kPrefaultBytes) prefaultForWrite(data_, bytes);
  }
  ~fixedBuffer() { free(); }
  fixedBuffer(const fixedBuffer&) = delete;
  fixedBuffer& operator=(const fixedBuffer&) = delete;
  fixedBuffer(fixedBuffer&& o) noexcept : data_(o.data_), arena_(o.arena_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.arena_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  fixedBuffer& operator=(fixedBuffer&& o) noexcept {
    if (this == &o) return *this;
    free();
    data_ = o.data_;
    arena_ = o.arena_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.arena_ = nullptr;
    o.size_ = o.cap_ = 0;
    return *this;
  }

  bool allocated() const { return data_ != nullptr; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool full() const { return size_ == cap_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

  // The caller guarantees the room.
  void push_back(const T& v) { data_[size_++] = v; }
  void append(const T* p, size_t n) {
    if (n) std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
  }
  void resize(size_t n) { size_ = n; }
  // Moves the contents into a new allocation of newCap >= size() elements
  // from the same place.
  void reallocate(size_t newCap) {
    fixedBuffer n(newCap, arena_);
    n.append(data(), size_);
    *this = std::move(n);
  }
  void clear() { size_ = 0; }
  void reset() {
    free();
    size_ = cap_ = 0;
  }

 private:
  void free() {
    if (data_ == nullptr) return;
    if (arena_ != nullptr) {
      arena_->deallocate(data_, cap_ * sizeof(T));
    } else {
      delete[] data_;
    }
    data_ = nullptr;
    arena_ = nullptr;
  }

  T* data_ = nullptr;
  pageArena* arena_ = nullptr;  // where data_ came from; null: new
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace quorvantis::segment
