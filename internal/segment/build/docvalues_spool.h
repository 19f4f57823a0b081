// The doc-values spool: collects one row per committed document (public ID
// and indexed field lengths) in ordinal order, encodes each full block of
// rows as the key and value the "docvalues" family keeps, and spills each
// block as one framed key-value record of a spill run in the workspace.
// After the last document the records stream, already in key order, into
// one bulk ingestion of the family.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/docvalues.h"
#include "internal/segment/build/resource_ledger.h"
#include "internal/segment/build/spill_run.h"

namespace orbelkv {
class ColumnFamily;
class DB;
}  // namespace orbelkv

namespace quorvantis::segment {

class docValuesSpool {
 public:
  // handle: memory kind partitions, storage kind doc-value.
  static base::Result<std::unique_ptr<docValuesSpool>> newDocValuesSpool(const std::string& path,
                                                                         resourceHandle handle, int64_t fieldCount,
                                                                         int64_t blockSize, int64_t maxRecordBytes);
  ~docValuesSpool();
  docValuesSpool(const docValuesSpool&) = delete;
  docValuesSpool& operator=(const docValuesSpool&) = delete;

  // Takes the row of ordinal; ordinals are dense within a block.
  base::Error add(const base::Context& ctx, uint32_t ordinal, std::span<const uint32_t> fieldLengths, uint64_t high,
                  uint64_t low);
  // Spills the current block, if any.
  base::Error flush(const base::Context& ctx);
  // Spills the last block, then syncs and closes the file.
  base::Error finishWriting(const base::Context& ctx);
  // Deletes the finished file and unregisters it.
  base::Error remove();
  // Gives up after a failure; retain keeps a finished file.
  void abort(bool retain);

  const std::string& path() const { return path_; }
  int64_t maxRecordBytes() const { return maxRecordBytes_; }
  int64_t size() const { return size_; }
  const resourceHandle& handle() const { return handle_; }

 private:
  docValuesSpool(std::string path, spillRunWriter writer, resourceHandle handle, int64_t fieldCount,
                 int64_t blockSize, int64_t maxRecordBytes);

  std::string path_;
  spillRunWriter writer_;
  resourceHandle handle_;
  int64_t fieldCount_;
  int64_t blockSize_;
  int64_t maxRecordBytes_;
  int64_t size_ = 0;
  int64_t blockBytes_ = 0;
  codec::OrdinalDocValuesBlock block_;
  std::string key_, value_, record_;
  bool closed_ = false;
  bool removed_ = false;
};

// Streams the spool's records into one bulk ingestion of family; on failure
// the ingestion is aborted and nothing reaches the family.
base::Error ingestDocValues(const base::Context& ctx, orbelkv::DB& db, orbelkv::ColumnFamily* family,
                            const docValuesSpool& spool);

}  // namespace quorvantis::segment
