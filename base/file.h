// Files and directories: one RAII owner per descriptor, errors as SysError.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace base {

class File {
 public:
  File() = default;
  explicit File(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with EINTR retries; errors name "open" and the path.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0644);
  // openat(2) relative to a directory descriptor.
  static Result<File> OpenAt(const File& dir, const std::string& name, int flags, mode_t mode = 0644);
  // A new file in dir named pattern with its last "*" replaced by a random
  // suffix (like Go's os.CreateTemp), opened read-write with mode 0600.
  static Result<File> CreateTemp(const std::string& dir, std::string_view pattern);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to buf.size() bytes at the current offset; 0 at end of file.
  Result<size_t> Read(std::span<char> buf);
  // Reads up to buf.size() bytes at off, looping until full or end of file.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) const;
  // Writes everything at the current offset / at off.
  Error WriteAll(std::string_view data);
  Error WriteAt(std::string_view data, int64_t off);
  Result<int64_t> Seek(int64_t off, int whence);
  Error Sync();
  Error Truncate(int64_t size);
  Result<struct stat> Stat() const;
  // Closes and reports close's error; a second Close is a no-op.
  Error Close();
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// A File as a stream (for CopyContext and friends).
class FileReader final : public ReadCloser {
 public:
  explicit FileReader(File f) : f_(std::move(f)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() override { return f_.Close(); }
  File& file() { return f_; }

 private:
  File f_;
};

class FileWriter final : public Writer {
 public:
  explicit FileWriter(File* f) : f_(f) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  File* f_;
};

// fsync of a directory: open it read-only, fsync, close. The fsync's error
// when it failed, else the close's error.
Error SyncDir(const std::string& dir);
// SyncDir of the directory holding path.
Error SyncDirOf(const std::string& path);

// stat(2) / lstat(2) with SysError results.
Result<struct stat> StatPath(const std::string& path);
Result<struct stat> LstatPath(const std::string& path);
// Creates one directory (mkdir(2), EINTR retried).
Error MakeDir(const std::string& path, mode_t mode = 0755);
// Creates path and its missing ancestors with mode, from the top down. An
// existing directory is success, one made meanwhile by another process too;
// a file where a directory should be fails with an error that names it.
Error MkdirAll(const std::string& path, mode_t mode = 0755);
// MkdirAll that also fsyncs the parent of every directory it makes, so that
// the new directories outlive a crash.
Error MkdirAllDurable(const std::string& path, mode_t mode = 0755);
Error RemoveFile(const std::string& path);
Error RenameFile(const std::string& from, const std::string& to);
// Whole-file helpers for small files.
Result<std::string> ReadFile(const std::string& path);
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Names in a directory (not "." or ".."), sorted ascending by bytes.
Result<std::vector<std::string>> ListDir(const std::string& path);
// Removes path and everything below it; a missing path is success.
Error RemoveAll(const std::string& path);

// The directory temporary files go under: $TMPDIR when set and not empty,
// else /tmp.
std::string TempRoot();
// A new directory under TempRoot(), owner-only, named prefix followed by six
// characters that make it unique (mkdtemp(3)). Nothing removes it: that is
// the caller's to do.
Result<std::string> MakeTempDir(std::string_view prefix);

}  // namespace base
