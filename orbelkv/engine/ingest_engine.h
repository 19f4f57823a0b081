// The engine of a bulk ingestion (the public face is orbelkv/ingest.h): the
// table and blob writers, the tables finished so far and their install
// through the family's table-set door.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orbelkv/engine/iterator_internal.h"
#include "orbelkv/ingest.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

class ColumnFamilyEngine;
class DBEngine;
namespace sst {
class BlobWriter;
class Reader;
class Writer;
}  // namespace sst

// Blob files of an ingestion roll over at this size.
inline constexpr int64_t kIngestBlobFileSize = int64_t{128} << 20;
// Tables roll at the family's write buffer size, but never below this.
inline constexpr int64_t kIngestMinRollBytes = int64_t{1} << 20;
// What each entry adds to a table's size estimate besides its key and value.
inline constexpr int64_t kIngestEntryOverhead = 24;
// The expected entry count table writers size their bloom hash list for.
inline constexpr int64_t kIngestExpectedEntries = 65536;

// Opens the reader of a finished table.
using tableOpener = std::function<base::Result<std::unique_ptr<sst::Reader>>(const std::string& path, uint64_t id)>;

class IngestionEngine {
 public:
  IngestionEngine(DBEngine* db, std::shared_ptr<ColumnFamilyEngine> cf, uint64_t seq, int64_t rollBytes);
  // Aborts an ingestion that was neither finished nor aborted.
  ~IngestionEngine();
  IngestionEngine(const IngestionEngine&) = delete;
  IngestionEngine& operator=(const IngestionEngine&) = delete;

  // The operations of Ingestion (ingest.h).
  base::Error Write(std::string_view key, std::string_view value, base::Duration ttl);
  base::Error WriteTombstone(std::string_view key);
  base::Result<uint64_t> Finish();
  void Abort();
  uint64_t Seq() const { return seq_; }

 private:
  friend class seams;

  struct pendingSST {
    tableRef th;  // one reference, owned until installation
    std::string klog;
  };

  base::Error add(std::string_view key, std::string_view value, int64_t ttl, bool deletion);
  base::Error startWriter();
  // Finishes the open table (if any) and adds it to pending_.
  base::Error roll();
  // Removes the open writer, the pending tables and the blob files.
  void discard();
  // Takes the ingestion off the family's open ingestions (once): its
  // tables are installed, or there will be none.
  void unregister();

  DBEngine* const db_;
  const std::shared_ptr<ColumnFamilyEngine> cf_;
  const keyOrder cmp_;  // the family's key order
  const uint64_t seq_;
  bool registered_ = true;  // in the family's open ingestions, put there by StartIngestion
  std::unique_ptr<sst::Writer> writer_;
  std::unique_ptr<sst::BlobWriter> sink_;  // shared by all tables
  uint64_t curID_ = 0;
  std::string curPath_;
  int64_t curBytes_ = 0;
  const int64_t rollBytes_;
  std::string lastKey_;
  bool hasLast_ = false;
  std::vector<pendingSST> pending_;
  uint64_t written_ = 0;
  bool finished_ = false;
  // Opens the reader of a finished table with the database's caches; a test
  // seam replaces it to make the open fail.
  tableOpener openReader_;
};

}  // namespace orbelkv
