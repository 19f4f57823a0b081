// Where a table reader's bytes come from: a local file held through the
// store's open-file cache, a table object read by ranged requests, or any
// other implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace orbelkv {
class RangeGetter;
class Sizer;
}  // namespace orbelkv

namespace orbelkv::cache {
class FileCache;
}  // namespace orbelkv::cache

namespace orbelkv::sst {

// The bytes of one table. Safe for reads from many threads at once; Close
// runs when no read is in flight.
class Source {
 public:
  virtual ~Source();
  // Releases the source.
  virtual base::Error Close() = 0;
  // Fills buf from byte off and returns the count read. A count below
  // buf.size() means the data ended there (end of data); errors are read
  // failures (or the context's error).
  virtual base::Result<size_t> ReadAt(const base::Context& ctx, std::span<char> buf, uint64_t off) = 0;
  // The total size in bytes.
  virtual base::Result<int64_t> Size(const base::Context& ctx) = 0;
  // The bytes as a read-only mapping, when the source has one (a local
  // file); empty otherwise. A read of it may fault where ReadAt would fail:
  // read it only inside cache::GuardedRead, and after a fault ReadAt the
  // same bytes to get the error.
  virtual std::span<const char> Mapped() { return {}; }
};

// An optional ability of a Source (found with dynamic_cast): it also serves
// the table's blob files, under the same conventions as ReadAt (a short count
// when fewer bytes remain than buf holds).
class BlobSource {
 public:
  virtual ~BlobSource();
  virtual base::Result<size_t> ReadBlobAt(const base::Context& ctx, uint64_t blobID, std::span<char> buf,
                                          uint64_t off) = 0;
  // The object key ReadBlobAt reads blob file blobID from: what names its
  // frames in a persistent block cache.
  virtual std::string BlobObjectKey(uint64_t blobID) const = 0;
};

// A local table file, acquired from the file cache (which must outlive the
// source). Close releases the file and evicts the path from the cache.
base::Result<std::unique_ptr<Source>> OpenLocalSource(const std::string& path, cache::FileCache* fc);

// Whether src is a source made by OpenLocalSource.
bool isLocalSource(const Source* src);

// A table object in an object store, read by one ranged request per read;
// blob values are the objects named by the directory part of key and
// the blob file name of (blobStem, blob number). The object's size is asked for
// once, here; its failure is returned unchanged. rg (and the store behind
// it) must outlive the source.
base::Result<std::unique_ptr<Source>> NewObjectSource(const base::Context& ctx, RangeGetter* rg, Sizer* sizer,
                                                      std::string key, std::string blobStem);

}  // namespace orbelkv::sst
