// Bulk ingestion: a stream of keys the caller already holds in strictly
// ascending order goes straight into table files (and blob files for large
// values) of one column family, without transactions, log or memtable.
// Finish installs every table at once at the head of level 0 and persists
// the manifest. All entries carry one sequence, reserved and published when
// the ingestion starts; they become readable when Finish installs them.
//
// A snapshot taken during an ingestion does not see its keys until Finish,
// and then sees them appear (their sequence is below the snapshot's). Before
// its manifest write, Finish writes out and fsyncs the family's log, so
// that after a crash the family is a prefix of its commits.
//
// Calling order: DB::StartIngestion, any number of Write/WriteTombstone with
// strictly ascending keys, then Finish or Abort. A caller that gets an error
// from Write ends with Abort (an ingestion destroyed unfinished aborts). An
// ingestion does not outlive its database.
//
// An ingestion is used by one thread at a time and has no lock of its own;
// several may run at once, also into one family. Finish takes the family's
// lock only to install level 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orbelkv/iterator_internal.h"
#include "orbelkv/tablecache.h"

namespace orbelkv {

class ColumnFamily;
class DB;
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

class Ingestion {
 public:
  // Aborts an ingestion that was neither finished nor aborted.
  ~Ingestion();
  Ingestion(const Ingestion&) = delete;
  Ingestion& operator=(const Ingestion&) = delete;

  // Adds one value. A positive ttl sets the expiry now + ttl (wall clock).
  base::Error Write(std::string_view key, std::string_view value,
                    base::Duration ttl = base::Duration::zero());
  // Adds one deletion marker.
  base::Error WriteTombstone(std::string_view key);
  // Installs the tables and persists the manifest; the number of entries
  // written (values and deletion markers). Any failure before the tables are
  // installed removes every file of the ingestion; so does a database that
  // is closing (ErrClosed). A failed log or manifest write after
  // installation trips the database's fail-stop latch, takes the tables out
  // of the family again (their files stay) and is returned.
  base::Result<uint64_t> Finish();
  // Abandons the ingestion and removes its files. Does nothing after Finish
  // or a first Abort.
  void Abort();

  // The sequence every entry carries.
  uint64_t Seq() const { return seq_; }

  // ---- Internal to the store package. ----

  Ingestion(DB* db, std::shared_ptr<ColumnFamily> cf, uint64_t seq, int64_t rollBytes);

  // Opens the reader of a finished table with the database's caches; the
  // tests replace it to make the open fail.
  std::function<base::Result<std::unique_ptr<sst::Reader>>(const std::string& path, uint64_t id)> openReader;

  struct pendingSST {
    tableRef th;  // one reference, owned until installation
    std::string klog;
  };

 private:
  base::Error add(std::string_view key, std::string_view value, int64_t ttl, bool deletion);
  base::Error startWriter();
  // Finishes the open table (if any) and adds it to pending_.
  base::Error roll();
  // Removes the open writer, the pending tables and the blob files.
  void discard();

  DB* const db_;
  const std::shared_ptr<ColumnFamily> cf_;
  const keyOrder cmp_;  // the family's key order
  const uint64_t seq_;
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
};

}  // namespace orbelkv
