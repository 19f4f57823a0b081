// FileCache: keeps table files open across reads, shared by every holder, and
// closes idle ones beyond a limit. Holders read the shared file only with
// positional reads.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "base/file.h"
#include "base/result.h"

namespace orbelkv::cache {

class FileCache {
  struct fhandle;
  struct state;

 public:
  // One holder's use of an open file; releases it when destroyed or on
  // Release (exactly once either way). The file stays open and valid while
  // the lease is held, even after Evict or Close of the cache, and even if
  // the FileCache object itself is destroyed first.
  class Lease {
   public:
    Lease() = default;
    ~Lease() { Release(); }
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The open file (read-only). Only valid while the lease is held.
    const base::File& file() const;
    // The file's bytes through a read-only shared mapping, made on the
    // first call and kept with the open file (unmapped when it closes);
    // empty when the file is empty or cannot be mapped (callers read the
    // file instead). Valid while the lease is held; read it only inside
    // GuardedRead (file_map.h).
    std::span<const char> Map() const;
    bool held() const { return h_ != nullptr; }
    // Gives the file back to the cache; later calls do nothing.
    void Release();

   private:
    friend class FileCache;
    Lease(std::shared_ptr<state> st, std::shared_ptr<fhandle> h) : st_(std::move(st)), h_(std::move(h)) {}

    std::shared_ptr<state> st_;
    std::shared_ptr<fhandle> h_;
  };

  // Keeps at most max idle files open (a max below 1 counts as 1).
  explicit FileCache(int max);
  // Closes the idle files, like Close.
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The open file of path, opened read-only on first use; the open error
  // otherwise (and nothing is recorded).
  base::Result<Lease> Acquire(const std::string& path);
  // Forgets the path's file: closed now when idle, else by its last release.
  // A later Acquire opens the file anew. Unknown paths are ignored.
  void Evict(const std::string& path);
  // Closes every idle file and empties the cache. Files still held stay open;
  // their last release returns them to the (now empty) idle list.
  void Close();
  // Paths the cache holds, in use or idle.
  int NumOpen() const;

 private:
  std::shared_ptr<state> st_;
};

std::unique_ptr<FileCache> NewFileCache(int max);

}  // namespace orbelkv::cache
