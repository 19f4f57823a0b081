// Read-only mappings of table files, and the guard that makes reading one
// safe.
//
// A page of a mapping that cannot be read (the file was shortened under the
// store, the disk failed) raises SIGBUS on touch, where a positional read
// would have returned an error. GuardedRead turns such a fault into a false
// return: one process-wide SIGBUS handler, installed on first use, jumps back
// to a recovery point the faulting thread set for the region it reads; faults
// anywhere else go on to the handler installed before it (or the default
// action). Inside a guarded call run only plain reads and writes of memory
// the caller owns: no allocation, no lock, nothing with a destructor, since a
// fault leaves the call without unwinding it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/file.h"
#include "base/result.h"

namespace orbelkv::cache {

class FileMap {
 public:
  // Maps the whole of f (its size now) read-only and shared. An empty file
  // gives an empty map.
  static base::Result<std::unique_ptr<FileMap>> Map(const base::File& f);
  ~FileMap();
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  // The file's bytes. Read them only inside GuardedRead.
  std::span<const char> bytes() const { return {data_, size_}; }

 private:
  FileMap(const char* data, size_t size) : data_(data), size_(size) {}

  const char* data_;
  size_t size_;
};

// Maps in now the pages of region (a part of a FileMap's bytes) that the
// page cache holds, in one call per run of them; pages it does not hold are
// left to fault (nothing is read from disk here). A hint: the first touch
// of a page of the mapping otherwise faults, and a fault maps only the few
// pages around it, at a cost that on a virtual machine dwarfs that of the
// read itself. touch: each page mapped in is also read once (under a
// guard; a page that faults ends the touch of its run), for a caller that
// maps in ahead of the reads: on a virtual machine the first read of a
// page mapped in may still cost many times a positional read of it.
void MapResident(std::span<const char> region, bool touch = false);

namespace internal {
bool guardedCall(const char* lo, size_t n, void (*fn)(void*), void* arg);
}  // namespace internal

// Runs fn(), which reads region (a part of a FileMap's bytes). True when it
// ran to its end; false when reading region faulted, fn then stopped at the
// fault. A fault outside region is not caught.
template <class F>
bool GuardedRead(std::span<const char> region, F&& fn) {
  return internal::guardedCall(
      region.data(), region.size(), [](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); },
      static_cast<void*>(&fn));
}

}  // namespace orbelkv::cache
