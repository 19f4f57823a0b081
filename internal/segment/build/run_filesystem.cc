/*
 * Carries the run store's file operations out on the real file system through base::File and the
 * path helpers. osFilesystem creates files as osFileHandle and opens them as osRunSource, each of
 * which owns its open file. osFilesystem itself has no fields, so callers of osRunFilesystem can
 * share the one instance.
 */
#include "internal/segment/build/run_filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/path.h"

namespace quorvantis::segment {

runFilesystem::~runFilesystem() = default;

namespace {

class osFileHandle final : public runFileHandle {
 public:
  explicit osFileHandle(base::File f) : f_(std::move(f)) {}
  base::Result<size_t> Write(std::string_view data) override {
    // Either all of data is written or an error comes back, so a partial count is not reported
    // from here.
    RETURN_IF_ERROR(f_.WriteAll(data));
    return data.size();
  }
  base::Error Close() override { return f_.Close(); }
  std::string Name() const override { return f_.path(); }
  base::Error Sync() override { return f_.Sync(); }

 private:
  base::File f_;
};

class osRunSource final : public runSource {
 public:
  explicit osRunSource(base::File f) : f_(std::move(f)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    ASSIGN_OR_RETURN(size_t n, f_.Read(buf));
    // Zero bytes for a buffer with room means the end of the file, which readers expect as ErrEOF.
    // An empty buffer also yields zero, but says nothing about the end.
    if (n == 0 && !buf.empty()) return base::Err(base::ErrEOF);
    return n;
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override { return f_.Seek(offset, whence); }
  base::Error Close() override { return f_.Close(); }

 private:
  base::File f_;
};

class osFilesystem final : public runFilesystem {
 public:
  base::Result<std::unique_ptr<runFileHandle>> Create(const std::string& path) override {
    // O_EXCL makes an existing name an error, a symbolic link included, so an existing run is not
    // overwritten.
    ASSIGN_OR_RETURN(base::File f, base::File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
    return std::unique_ptr<runFileHandle>(new osFileHandle(std::move(f)));
  }

  base::Result<runFileInfo> Lstat(const std::string& path) override {
    ASSIGN_OR_RETURN(struct stat st, base::LstatPath(path));
    // A symbolic link or a directory is no error here; it comes back with regular false, which the
    // caller has to check.
    return runFileInfo{S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size)};
  }

  base::Error MkdirAll(const std::string& path) override { return base::MkdirAll(path, 0700); }

  base::Result<std::unique_ptr<runSource>> Open(const std::string& path) override {
    // Refusing a symbolic link in the last element, so that a link swapped
    // in after the caller's Lstat is not followed. One open: a build opens
    // thousands of runs.
    ASSIGN_OR_RETURN(base::File f, base::File::Open(path, O_RDONLY | O_NOFOLLOW));
    return std::unique_ptr<runSource>(new osRunSource(std::move(f)));
  }

  base::Result<std::vector<std::string>> ReadDir(const std::string& path) override { return base::ListDir(path); }
  base::Error Remove(const std::string& path) override { return base::RemoveFile(path); }
  base::Error Rename(const std::string& from, const std::string& to) override { return base::RenameFile(from, to); }
  base::Error SyncDir(const std::string& path) override { return base::SyncDir(path); }
};

}  // namespace

runFilesystem& osRunFilesystem() {
  // Built on the first call, which the language makes safe from several threads at once.
  static osFilesystem fs;
  return fs;
}

}  // namespace quorvantis::segment
