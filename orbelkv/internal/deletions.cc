/*
 * Removes files at once, or queues them while a pause is in force. Each pause object adds one to a
 * shared count and gives it back through endPause; the call that brings the count to zero takes
 * the queue and runs it. The mutex guards count and queue, not the removals.
 */
#include "orbelkv/internal/deletions.h"

#include <sys/stat.h>

#include <utility>

#include "base/file.h"

namespace orbelkv {

base::Result<fileIdent> statFileIdent(const std::string& path) {
  ASSIGN_OR_RETURN(struct stat st, base::LstatPath(path));
  // Linux always reports both numbers.
  return fileIdent{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void pendingUnlink::run() const {
  if (ident.known) {
    base::Result<fileIdent> now = statFileIdent(path);
    // Gone, or the path names another file now: that file is not ours.
    if (!now.has_value() || *now != ident) return;
  }
  (void)base::RemoveFile(path);
}

deletionPause& deletionPause::operator=(deletionPause&& o) noexcept {
  if (this != &o) {
    // Ends the pause held so far, whose count would otherwise never be given back.
    resume();
    dels_ = o.dels_;
    o.dels_ = nullptr;
  }
  return *this;
}

void deletionPause::resume() {
  deletionState* d = dels_;
  if (d == nullptr) return;
  dels_ = nullptr;
  d->endPause();
}

void deletionState::removeFileDeferred(const std::string& path) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (count_ > 0) {
      // Taken now, so a file created later under this path will not match.
      base::Result<fileIdent> id = statFileIdent(path);
      if (!id.has_value()) return;  // already gone or unreadable: nothing to do later
      queue_.push_back(pendingUnlink{path, *id});
      ++deferred_;
      return;
    }
  }
  (void)base::RemoveFile(path);
}

deletionPause deletionState::pauseDeletions() {
  std::lock_guard<std::mutex> l(mu_);
  ++count_;
  return deletionPause(this);
}

void deletionState::endPause() {
  std::vector<pendingUnlink> todo;
  {
    std::lock_guard<std::mutex> l(mu_);
    --count_;
    // Swapping under the lock hands each entry to exactly one thread.
    if (count_ == 0) todo.swap(queue_);
  }
  for (const pendingUnlink& p : todo) p.run();
}

deletionStatus deletionState::deletionsPaused() const {
  std::lock_guard<std::mutex> l(mu_);
  return deletionStatus{count_ > 0, static_cast<int>(queue_.size())};
}

int64_t deletionState::deferred() const {
  std::lock_guard<std::mutex> l(mu_);
  return deferred_;
}

}  // namespace orbelkv
