// The table writer: turns entries added in internal order into one table
// file, sending values at or above a threshold to a blob sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "orbelkv/internal/compress/compress.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/format.h"
#include "orbelkv/internal/sst/page_vector.h"

namespace orbelkv::sst {

class bufferedWriter;

// A value codec for keys that begin with Prefix (an empty prefix matches
// every key).
struct CompressionRule {
  std::string Prefix;
  compress::Algorithm Alg = compress::kNone;
};

struct WriterOptions {
  compress::Algorithm Compression = compress::kNone;  // codec of data blocks
  Comparator Cmp;                                     // required
  bool EnableBloom = false;
  double BloomFPR = 0;
  int64_t KlogValueThreshold = 0;  // <= 0: 512
  int64_t BlockSize = 0;           // <= 0: 4096
  int64_t ExpectedEntries = 0;     // bloom hash list capacity, honoured in 1..4194304
  bool UseBTree = false;
  bool BytewiseSeparators = false;  // only for byte-wise comparators
  compress::Algorithm VlogCompression = compress::kNone;
  std::vector<CompressionRule> CompressionRules;
  BlobSink* Blobs = nullptr;  // not owned; without one every value stays inline
  // Write the file in 2 MiB pieces, which the page cache keeps as huge folios
  // that readers' mappings map whole (see kTableWriteBufferSize).
  bool HugeWrites = false;
};

// What Finish reports about the table.
struct FileMeta {
  uint64_t ID = 0;  // left 0: the caller assigns the file number
  std::string MinKey;
  std::string MaxKey;
  uint64_t NumEntries = 0;
  uint64_t NumTombstones = 0;
  uint64_t MaxSeq = 0;
  int64_t KlogSize = 0;
  int64_t VlogSize = 0;
  // Blob file number to bytes of values referred to; empty when none.
  std::unordered_map<uint64_t, int64_t> BlobBytes;
};

// What a reader of a table loads at open, as the table's writer built it:
// a table just written can be opened without reading these back.
struct writtenTable {
  int64_t size = 0;  // of the file
  uint64_t numEntries = 0;
  uint64_t maxSeq = 0;
  std::string minKey;
  pageVector<char> bloom;  // the filter block's payload; empty without one
  indexList index;         // one entry per data block, in order
};

// Used by one thread at a time. Every key is copied where it is kept past
// the call, so callers may reuse their buffers.
class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  base::Error Add(std::string_view userKey, std::string_view value, uint64_t seq, int64_t ttl,
                  bool tombstone, bool singleDelete);
  // An entry whose value already lives in a blob file.
  base::Error AddBlobRef(std::string_view userKey, uint64_t blobID, uint64_t blobOff, uint64_t valLen,
                         uint64_t seq, int64_t ttl, bool singleDelete);
  // Writes the rest of the file, makes it and its directory entry durable.
  // On failure the file stays for Abort.
  base::Result<FileMeta> Finish();
  // Closes the file and deletes it (also after a successful Finish).
  base::Error Abort();
  // After a successful Finish: the table's filter and index, handed over
  // (the writer keeps neither; a second call gets empty parts).
  writtenTable TakeWritten();

 private:
  friend base::Result<std::unique_ptr<Writer>> NewWriter(const std::string& path, WriterOptions opts);
  Writer(std::string path, base::File f, WriterOptions opts);

  base::Error addEntry(const entry& e);
  base::Error flushBlock();
  void settlePending(const std::string_view* nextKey);
  base::Result<blockHandle> writeMetaFrame(std::string_view payload);
  compress::Algorithm valueCodec(std::string_view userKey) const;

  std::string path_;
  base::File f_;
  std::unique_ptr<bufferedWriter> bw_;
  WriterOptions opts_;
  size_t blockSize_;
  int64_t threshold_;
  std::string block_;
  indexList index_;
  indexEntry pending_;
  bool hasPending_ = false;
  uint64_t offset_ = 0;
  std::unordered_map<uint64_t, int64_t> blobBytes_;
  pageVector<uint64_t> hashes_;
  uint64_t numEntries_ = 0;
  uint64_t numTombstones_ = 0;
  uint64_t maxSeq_ = 0;
  std::string smallest_;
  bool hasSmallest_ = false;
  // The last key added lies in block_ at [lastKeyEnd_ - lastKeyLen_,
  // lastKeyEnd_) until the block is flushed.
  size_t lastKeyEnd_ = 0;
  size_t lastKeyLen_ = 0;
  uint64_t lastSeq_ = 0;
  bool blockHasEntries_ = false;
  std::string scratch_;  // compression output and meta payloads
  pageVector<char> bloomPayload_;  // written by Finish, kept for TakeWritten
  int64_t fileSize_ = 0;
};

// Creates (or truncates) the table file at path, write-only, mode 0644. A
// missing Cmp stops the process.
base::Result<std::unique_ptr<Writer>> NewWriter(const std::string& path, WriterOptions opts);

}  // namespace orbelkv::sst
