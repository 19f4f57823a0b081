// Blob files: values too large for a table, appended as checksummed frames
// to files of their own (filename.h) and found through the (file number,
// frame offset, value length) of a table entry.
//
// Value frame: CRC-32C of the stored bytes (4), algorithm (1), stored length
// (4), stored bytes. The uncompressed length lives in the table entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "orbelkv/internal/compress/compress.h"
#include "orbelkv/internal/sst/format.h"

namespace orbelkv::sst {

inline constexpr size_t kVlogHeaderSize = 9;

class bufferedWriter;

// Where AppendBlob put a value.
struct BlobLocation {
  uint64_t ID = 0;      // blob file number
  uint64_t Offset = 0;  // offset of the value's frame
};

// A receiver of large values for the table writer.
class BlobSink {
 public:
  virtual ~BlobSink();
  virtual base::Result<BlobLocation> AppendBlob(std::string_view userKey, std::string_view value,
                                                compress::Algorithm alg) = 0;
};

// One finished blob file.
struct BlobFileMeta {
  uint64_t ID = 0;
  int64_t Size = 0;
};

// dir joined with the blob file name of (stem, id).
std::string BlobPathStem(std::string_view dir, std::string_view stem, uint64_t id);
// The name the store writes: dir joined with the blob file name of id.
std::string BlobPath(std::string_view dir, uint64_t id);

// Appends one value frame to *buf. The value is stored compressed only when
// that is strictly shorter. ErrValueTooLarge when the stored length does not
// fit 32 bits (*buf is then unspecified).
base::Error frameVlogValue(std::string* buf, std::string_view value, compress::Algorithm alg);

// Decodes a frame as read (possibly longer than the frame) of a value of
// valLen bytes. A raw value is a view of frame; a decompressed one is owned by
// the result. Every fault is ErrSSTCorruption.
base::Result<compress::Decoded> decodeVlogValue(std::string_view frame, uint64_t valLen,
                                                bool skipChecksum);

// The store's blob sink: appends frames to the current blob file and starts
// a new file (numbered by nextID, shared with tables) once the current one
// reaches the target size. Belongs to one thread at a time. The first I/O
// error is sticky.
class BlobWriter final : public BlobSink {
 public:
  BlobWriter(std::string dir, std::function<uint64_t()> nextID, int64_t targetSize);
  ~BlobWriter() override;
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  // The user key is not used.
  base::Result<BlobLocation> AppendBlob(std::string_view userKey, std::string_view value,
                                        compress::Algorithm alg) override;
  // Makes the current file durable; returns every file written, in order.
  base::Result<std::vector<BlobFileMeta>> Finish();
  // Closes and deletes every file this writer made. Returns the first
  // removal error other than a missing file.
  base::Error Abort();

 private:
  base::Error rollCurrent();

  std::string dir_;
  std::function<uint64_t()> nextID_;
  int64_t targetSize_;
  base::File cur_;  // invalid when there is no current file
  std::unique_ptr<bufferedWriter> bw_;
  uint64_t curID_ = 0;
  int64_t curOff_ = 0;
  std::string scratch_;
  std::vector<BlobFileMeta> done_;
  base::Error err_;  // sticky
};

// NewBlobWriter as the store names it.
std::unique_ptr<BlobWriter> NewBlobWriter(std::string dir, std::function<uint64_t()> nextID,
                                          int64_t targetSize);

}  // namespace orbelkv::sst
