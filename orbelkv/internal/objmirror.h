// The mirror of the object-store mode: after a local change is durable, the
// store uploads new tables, blob files and the MANIFEST to Options::ObjectStore
// and deletes the objects of files that left it. Keys are relative to the
// object store: "MANIFEST" and each family's table and blob objects
// (filename::TableObjectKey, BlobObjectKey).
//
// Without an object store every operation succeeds and does nothing, which
// is all a local store needs. A local operation never fails because of the
// mirror: callers ignore its errors. The rule the mirror keeps is that every
// file a mirrored MANIFEST names is in the object store, so that a restore
// works at any moment:
// - An upload that failed is not lost: the mirror remembers it (in memory)
//   and tries it again, in order, before every later MANIFEST upload, which
//   it skips while a live file is still missing, since a mirrored MANIFEST
//   naming an absent table is worse than an older one. An entry is
//   forgotten once its file has left the store.
// - What a previous run failed to upload is found again: after a read-write
//   open, the first MANIFEST upload first checks the objects of the files the
//   loaded MANIFEST named (checkAtNextManifest) and remembers the missing
//   ones as failed uploads; until that check has succeeded, no MANIFEST goes.
// - A MANIFEST upload waits for the uploads still in flight that were
//   announced before it read the MANIFEST (another thread's flush or
//   compaction may have put its tables in that MANIFEST while their upload is
//   still going on).
// - The object of a file that left the store is deleted only after a
//   MANIFEST upload that no longer names it (objReleaseSSTable,
//   objReleaseBlob): until then the mirrored MANIFEST, older after a failed
//   upload, may still name it.
//
// Replicas (ObjectStoreConfig::ReplicaMode) follow a primary by reading
// its mirror (syncReplicaFiles, engine/replica.cc).
//
// This file also holds the transfer routines of the object-store features:
// uploadFile, downloadObject and copyObjectContext.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "orbelkv/internal/manifest/manifest.h"

namespace orbelkv {

class ObjectStore;
struct Options;

// Copies r into w through a pooled 128 KiB buffer, checking ctx before
// every read.
inline base::Result<int64_t> copyObjectContext(const base::Context& ctx, base::Writer& w,
                                               base::Reader& r) {
  return base::CopyContext(ctx, w, r);
}

// Puts the whole local file at path under key with one Put of its size.
// The first failure (open, size, Put) is returned unchanged; no retry.
base::Error uploadFile(const base::Context& ctx, ObjectStore& store, std::string_view key,
                       const std::string& path);

// Downloads the object at key into path: the object is written to a
// temporary file of this download's own beside path (path's name, ".tmp"
// and a random suffix), fsynced, closed and renamed onto path, and the
// directory is fsynced, so path only ever holds a whole file (the previous
// one or a new one), also while another download into path runs. A missing
// object is the store's not-exist error, and then nothing is created
// locally. A failed copy, sync, close or rename removes the temporary file.
base::Error downloadObject(const base::Context& ctx, ObjectStore& store, std::string_view key,
                           const std::string& path);

// The mirror operations of one database. Owned by the database record and
// shared with its table side; safe for concurrent use.
class objectMirror {
 public:
  // Whether a file still belongs to the store: table id (isBlob false) or
  // blob file id of the family named cf.
  using liveFunc = std::function<bool(std::string_view cf, uint64_t id, bool isBlob)>;

  // store may be null (no mirror). dir is the database directory; ctx the
  // database's object-store context (objectCtx), cancelled at close. live
  // tells which remembered failures still matter; empty: all of them.
  objectMirror(std::shared_ptr<ObjectStore> store, std::string dir, base::Context ctx,
               liveFunc live = {});

  // The uploads of one table-set change in flight: announced before the
  // change can reach a MANIFEST (before its splice), finished once its files
  // are uploaded or remembered as failed. Finishes on destruction at the
  // latest (an edit refused or rolled back uploads nothing).
  class inFlight {
   public:
    inFlight() = default;
    inFlight(inFlight&& o) noexcept : m_(std::exchange(o.m_, nullptr)), ticket_(o.ticket_) {}
    inFlight& operator=(inFlight&& o) noexcept;
    inFlight(const inFlight&) = delete;
    inFlight& operator=(const inFlight&) = delete;
    ~inFlight() { finish(); }
    void finish();

   private:
    friend class objectMirror;
    inFlight(objectMirror* m, uint64_t ticket) : m_(m), ticket_(ticket) {}
    objectMirror* m_ = nullptr;
    uint64_t ticket_ = 0;
  };
  // Announces uploads about to be made (nothing without a store).
  inFlight announceUploads();

  // Puts the local file at path under key.
  base::Error objUpload(std::string_view key, const std::string& path);
  // Uploads the table file to its table object, then each listed new blob
  // file (read beside the table) to its blob object, in order; stops at
  // and returns the first failure, and remembers what was not uploaded.
  base::Error objUploadSSTable(std::string_view cf, const std::string& tablePath,
                               const std::vector<uint64_t>& newBlobIDs,
                               const manifest::SSTMeta& table);
  // Opens the directory's MANIFEST, waits for the uploads announced before
  // (they may have put their files in it), runs the check of
  // checkAtNextManifest when one is due, tries the remembered failures
  // again, then uploads that MANIFEST to "MANIFEST" and deletes the released
  // objects it no longer names. While a live file is still missing from the
  // mirror (or the check fails), the MANIFEST is not uploaded and that error
  // is returned; the end of the object-store context ends the wait with its
  // error. Callers hold no lock of the store (the announced changes need
  // them to finish).
  base::Error objUploadManifest();
  // Immediate best-effort deletes; errors are ignored.
  void objDeleteSSTable(std::string_view cf, const manifest::SSTMeta& table);
  void objDeleteBlob(std::string_view cf, uint64_t blobID);
  void objDeleteCFPrefix(std::string_view cf);
  // The table (blob file) has left the store, and no MANIFEST written from
  // now on names it: its object is deleted after the first successful
  // MANIFEST upload that was read after this call and does not name it.
  // A failed delete is tried again after the next one.
  void objReleaseSSTable(std::string_view cf, uint64_t tableID);
  void objReleaseBlob(std::string_view cf, uint64_t blobID);

  // A table or blob file of the family directory dir.
  struct localFile {
    std::string cf;
    std::string dir;
    uint64_t id = 0;
    bool isBlob = false;
  };
  // At a read-write open: the files of the loaded MANIFEST, whose uploads
  // may have failed in an earlier run. Before the next MANIFEST upload, each
  // one still live and present in its directory is looked up in the object
  // store (its size, or a listing of the family's prefix when the store
  // cannot tell sizes); one that is missing or of another size than the
  // local file is remembered as a failed upload. A failed look-up keeps the
  // check due, and the MANIFEST is not uploaded until it succeeds.
  void checkAtNextManifest(std::vector<localFile> files);

  // Drops the liveness function (the database record is going away).
  void detach();
  // The number of remembered failed uploads.
  size_t pendingUploads() const;
  // The number of released objects not deleted yet.
  size_t pendingDeletes() const;
  // For tests: called when a MANIFEST upload starts waiting for uploads in
  // flight.
  void onManifestWait(std::function<void()> fn);

 private:
  // A table whose upload failed (uploadTable) and/or blob files of its
  // directory that were not uploaded.
  struct failedUpload {
    std::string cf;
    std::string dir;        // the family directory, where the blob files lie
    std::string tablePath;  // the table file
    uint64_t tableID = 0;
    bool uploadTable = false;
    std::vector<uint64_t> blobIDs;
  };
  // An object to delete once a MANIFEST read after its release (release
  // number up to the MANIFEST's mark) that does not name it is uploaded.
  struct releasedObject {
    std::string key;
    uint64_t release = 0;
  };
  // Uploads what f still lacks; on failure f keeps what remains.
  base::Error uploadTableFiles(failedUpload& f);
  // Forgets the files of f that have left the store.
  void dropGone(failedUpload& f);
  void finishUploads(uint64_t ticket);
  // Waits until no upload announced before ticket `before` is in flight.
  base::Error waitUploadsBefore(uint64_t before);
  // Runs the check of checkAtNextManifest when it is due.
  base::Error checkCarriedFiles();
  // After the upload of the MANIFEST body: deletes the objects released
  // up to mark that it does not name.
  void deleteReleased(std::string_view body, uint64_t mark);
  void release(std::string key);
  liveFunc liveness() const;

  std::shared_ptr<ObjectStore> store_;
  std::string dir_;
  base::Context ctx_;
  // Serialises retries and MANIFEST uploads (so that a later upload never
  // puts back an older MANIFEST); taken before mu_.
  std::mutex retryMu_;
  mutable std::mutex mu_;  // leaf; guards the fields below
  std::condition_variable_any uploadsDone_;  // an announcement finished, or ctx_ ended
  liveFunc live_;
  std::vector<failedUpload> failed_;  // in failure order
  uint64_t nextTicket_ = 1;
  std::set<uint64_t> inFlight_;  // tickets of announced, unfinished uploads
  std::optional<std::vector<localFile>> carried_;  // the files to check, while the check is due
  uint64_t releases_ = 0;                          // releases so far
  std::vector<releasedObject> released_;           // in release order
  std::function<void()> onManifestWait_;
};

// Downloads the mirrored MANIFEST over dbPath's ("replica: download
// manifest: %w"), checks every family name it lists (before any other
// download: the names become local directories), then downloads each
// table object and each blob file it references that is not
// present locally ("replica: download <local path>: %w"); returns the
// downloaded manifest. Present files are never fetched again, and files the
// manifest no longer names stay.
base::Result<manifest::Manifest> syncReplicaFiles(const base::Context& ctx,
                                                  const std::shared_ptr<ObjectStore>& store,
                                                  std::string_view dbPath);

}  // namespace orbelkv
