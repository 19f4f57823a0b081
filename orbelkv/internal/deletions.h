// Deferred file deletion. Table and blob files whose last reference goes
// are removed at once, except while an operation that copies or links the
// database's files (local checkpoint and backup, family clone, the
// object-store checkpoint and part operations) holds deletions paused: a
// deletion requested then is queued with the file's identity (device and
// inode) and carried out when the last pause ends, and only if the path
// still names that same file.
//
// Ownership: the database record owns one deletionState (field `dels`),
// made at open, and shares it (std::shared_ptr) with every family's table
// services (tablecache.h) so that a table released after its family is gone
// still finds it. Callers:
//   removeFileDeferred  the last release of a local table (tablecache.h),
//                       releaseBlobs for local blob files (blob.h), part
//                       relocation;
//   pauseDeletions      checkpoint, backup, clone and part operations, for
//                       their whole duration;
//   deletionsPaused     Stats (DeletionsPaused, DeletionsQueued).
//
// Locking: `mu` is a leaf lock; it may be taken under the database lock, a
// family's lock or a table-cache shard lock, and nothing is taken under it.
// File removal runs after it is released (only the identity query of a
// queued deletion runs under it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace orbelkv {

// The identity of a file: known is set when the platform reported a device
// and inode number.
struct fileIdent {
  bool known = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const fileIdent&, const fileIdent&) = default;
};

// The identity of path, not following a final symbolic link; the status
// query's error otherwise.
base::Result<fileIdent> statFileIdent(const std::string& path);

// One deletion queued while deletions were paused.
struct pendingUnlink {
  std::string path;
  fileIdent ident;
  // Removes path, unless the identity was known and the path now names
  // another file or nothing. Errors are ignored.
  void run() const;
};

class deletionState;

// A pause of deletions, returned by pauseDeletions. Resuming acts once:
// call resume() (or operator()) when the copying is over; a pause that is
// destroyed still in force resumes then, so every exit resumes. Later calls
// do nothing. The deletionState must outlive the pause.
class deletionPause {
 public:
  deletionPause() = default;
  ~deletionPause() { resume(); }
  deletionPause(deletionPause&& o) noexcept : dels_(o.dels_) { o.dels_ = nullptr; }
  deletionPause& operator=(deletionPause&& o) noexcept;
  deletionPause(const deletionPause&) = delete;
  deletionPause& operator=(const deletionPause&) = delete;

  // Ends this pause; when it was the last one, runs the queued deletions
  // on the calling thread, in request order.
  void resume();
  void operator()() { resume(); }
  // Whether this pause is still in force.
  bool active() const { return dels_ != nullptr; }

 private:
  friend class deletionState;
  explicit deletionPause(deletionState* d) : dels_(d) {}
  deletionState* dels_ = nullptr;
};

// What deletionsPaused reports.
struct deletionStatus {
  bool paused = false;  // any pause in force
  int queued = 0;       // deletions waiting for the last resume
};

class deletionState {
 public:
  deletionState() = default;
  // Deletions still queued (a pause that was never resumed) are dropped, not
  // performed: their files stay on disk, which loses nothing.
  ~deletionState() = default;
  deletionState(const deletionState&) = delete;
  deletionState& operator=(const deletionState&) = delete;

  // Without a pause in force: removes path before returning. Paused: queues
  // the deletion with the file's identity; a path that cannot be queried
  // (already gone) is neither queued nor removed. Never reports an error.
  void removeFileDeferred(const std::string& path);
  // Starts a pause; pauses nest.
  [[nodiscard]] deletionPause pauseDeletions();
  // Whether a pause is in force, and how many deletions are queued.
  deletionStatus deletionsPaused() const;
  // Deletions queued since the state was made; never decreases.
  int64_t deferred() const;

 private:
  friend class deletionPause;
  void endPause();

  mutable std::mutex mu_;             // leaf lock; guards the fields below
  int count_ = 0;                     // pauses in force
  std::vector<pendingUnlink> queue_;  // in request order
  int64_t deferred_ = 0;
};

}  // namespace orbelkv
