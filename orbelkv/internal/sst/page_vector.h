// A growable array for the large transient buffers of table and blob
// writers (key hashes, filter bytes, index and file write buffers) and of
// table readers (frames read at open, the readahead runs of scans and
// compactions): from kMappedBytes up its storage is mapped from the kernel
// and grows by remapping (no copy). Freed, a mapping is kept for the next
// buffer of any thread while the process keeps at most a few megabytes so,
// and is unmapped otherwise.
//
// Malloc would keep such buffers in the heap of the thread that freed them
// once the first large free has raised its mapping threshold, between the
// table readers' long-lived allocations: the flush and compaction threads'
// heaps then grew to hold tens of megabytes of holes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace orbelkv::sst {

namespace internal {
// Storage of n bytes; mapped storage starts zeroed. Stops the process when
// memory runs out, as operator new would throw.
void* pageAlloc(size_t n);
// Storage of n bytes holding the first min(old, n) bytes of p (of old
// bytes); p is gone afterwards.
void* pageRealloc(void* p, size_t old, size_t n);
// Frees storage of n bytes (kept for reuse by any thread, within a
// cap, when mapped).
void pageFree(void* p, size_t n);
// Maps in the pages of [p, p + n) now, in one call, instead of one fault
// per page; a hint.
void pagePopulate(void* p, size_t n);
inline constexpr size_t kMappedBytes = 128 << 10;
}  // namespace internal

template <class T>
class pageVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  pageVector() = default;
  ~pageVector() { release(); }
  pageVector(pageVector&& o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  pageVector& operator=(pageVector&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.p_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  pageVector(const pageVector&) = delete;
  pageVector& operator=(const pageVector&) = delete;

  T* data() { return p_; }
  const T* data() const { return p_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T& back() { return p_[size_ - 1]; }
  const T& back() const { return p_[size_ - 1]; }
  T* begin() { return p_; }
  T* end() { return p_ + size_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + size_; }

  // Room for n elements, mapped in at once.
  void reserve(size_t n) {
    if (n <= cap_) return;
    grow(n);
    if (n * sizeof(T) >= internal::kMappedBytes) internal::pagePopulate(p_, n * sizeof(T));
  }
  void push_back(const T& v) {
    if (size_ == cap_) [[unlikely]]
      grow(cap_ == 0 ? 16 : 2 * cap_);
    p_[size_++] = v;
  }
  void append(const T* v, size_t n) {
    if (n > cap_ - size_) grow(std::max(size_ + n, 2 * cap_));
    if (n > 0) std::memcpy(p_ + size_, v, n * sizeof(T));
    size_ += n;
  }
  // Grows to n elements whose new ones the caller overwrites (mapped in at
  // once when they are new).
  void resizeForOverwrite(size_t n) {
    reserve(n);
    size_ = n;
  }
  // Grows to n elements, the new ones zero.
  void resizeZeroed(size_t n) {
    if (n > cap_) grow(n);
    if (n > size_) std::memset(static_cast<void*>(p_ + size_), 0, (n - size_) * sizeof(T));
    size_ = n;
  }
  void clear() { size_ = 0; }
  // Gives back the room beyond size().
  void shrinkToFit() {
    if (size_ == 0) {
      release();
    } else if (cap_ > size_) {
      grow(size_);
    }
  }
  // Gives the storage back.
  void release() {
    if (p_ != nullptr) internal::pageFree(p_, cap_ * sizeof(T));
    p_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  void grow(size_t n) {
    p_ = static_cast<T*>(p_ == nullptr ? internal::pageAlloc(n * sizeof(T))
                                       : internal::pageRealloc(p_, cap_ * sizeof(T), n * sizeof(T)));
    cap_ = n;
  }

  T* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A standard allocator over pageVector's storage, for the large arrays of
// table writers and readers that are standard containers (index entries,
// whose keys are strings, and filter words): from kMappedBytes up they are
// mapped, kept for reuse or unmapped, and never land in malloc's heaps
// between small long-lived allocations.
template <class T>
struct pageAllocator {
  using value_type = T;
  pageAllocator() = default;
  template <class U>
  pageAllocator(const pageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(internal::pageAlloc(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { internal::pageFree(p, n * sizeof(T)); }
  friend bool operator==(const pageAllocator&, const pageAllocator&) { return true; }
};

// The bytes of a character buffer.
inline std::string_view bytesOf(const pageVector<char>& v) { return {v.data(), v.size()}; }

}  // namespace orbelkv::sst
