// A buffer whose capacity is exactly what was allocated.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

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
  explicit fixedBuffer(size_t capacity)
      : data_(capacity ? std::make_unique_for_overwrite<T[]>(capacity) : nullptr), cap_(capacity) {
    if (capacity * sizeof(T) >= kPrefaultBytes) prefaultForWrite(data_.get(), capacity * sizeof(T));
  }
  fixedBuffer(fixedBuffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_), cap_(o.cap_) {
    o.size_ = o.cap_ = 0;
  }
  fixedBuffer& operator=(fixedBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = o.size_;
    cap_ = o.cap_;
    o.size_ = o.cap_ = 0;
    return *this;
  }

  bool allocated() const { return data_ != nullptr; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool full() const { return size_ == cap_; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }

  // The caller guarantees the room.
  void push_back(const T& v) { data_[size_++] = v; }
  void append(const T* p, size_t n) {
    if (n) std::memcpy(data_.get() + size_, p, n * sizeof(T));
    size_ += n;
  }
  void resize(size_t n) { size_ = n; }
  // Moves the contents into a new allocation of newCap >= size() elements.
  void reallocate(size_t newCap) {
    fixedBuffer n(newCap);
    n.append(data(), size_);
    *this = std::move(n);
  }
  void clear() { size_ = 0; }
  void reset() {
    data_.reset();
    size_ = cap_ = 0;
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace quorvantis::segment
