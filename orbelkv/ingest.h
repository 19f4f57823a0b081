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
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace orbelkv {

class DBEngine;
class IngestionEngine;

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
  uint64_t Seq() const;

 private:
  friend class DBEngine;
  friend class seams;
  explicit Ingestion(std::unique_ptr<IngestionEngine> e);

  std::unique_ptr<IngestionEngine> e_;
};

}  // namespace orbelkv
