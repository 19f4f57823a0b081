/*
 * Wraps POSIX file calls so that a failure comes back as an Error with the operation, path and
 * errno. A File owns one descriptor, and an fd_ of -1 means none; moves, Close and Release keep to
 * that, so ownership sits in one place. The path functions further down either build on File or
 * call the system directly, for whole-file access, directory creation, listing and recursive
 * removal.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/format.h"
#include "base/path.h"

namespace base {

// An error from close is lost here, so a caller that must know of it calls Close first.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this check a self-move would close the very file it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(NewSysError("open", path, errno));
  return File(fd, path);
}

Result<File> File::OpenAt(const File& dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir.fd(), name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  std::string full = path::Join(dir.path(), name);
  if (fd < 0) return Err(NewSysError("open", full, errno));
  return File(fd, full);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view pattern) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string prefix(pattern), suffix;
  // Only the last star counts: "a*b*.txt" gives the prefix "a*b" and the suffix ".txt". With no
  // star the number goes at the end.
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = prefix + std::to_string(rng() % 1000000000000ULL) + suffix;
    std::string full = path::Join(dir, name);
    // O_EXCL makes the open fail when the name is taken, so two creators cannot end up with the
    // same file. That failure alone leads to another draw; a missing directory, say, is returned
    // at once.
    auto f = Open(full, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (f) return f;
    if (!Is(f.error(), ErrExist)) return f;
  }
  return Err(Errorf("createtemp %s: too many attempts", dir));
}

Result<size_t> File::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Err(NewSysError("read", path_, errno));
  }
}

// pread leaves the file offset alone, and a count below buf.size() means end of file. With a
// 10-byte file, off 6 and an 8-byte buffer, the first pass gets 4 bytes, the next gets 0, and 4 is
// returned.
Result<size_t> File::ReadAt(std::span<char> buf, int64_t off) const {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(NewSysError("read", path_, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// One write may take only part of the data, so the loop goes on from where it stopped. After an
// error the part already written stays, and its length is not reported.
Error File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewSysError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error File::WriteAt(std::string_view data, int64_t off) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewSysError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    off += n;
  }
  return Error();
}

Result<int64_t> File::Seek(int64_t off, int whence) {
  off_t r = ::lseek(fd_, off, whence);
  if (r < 0) return Err(NewSysError("seek", path_, errno));
  return static_cast<int64_t>(r);
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return NewSysError("sync", path_, errno);
  return Error();
}

Error File::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return NewSysError("truncate", path_, errno);
  return Error();
}

Result<struct stat> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Err(NewSysError("stat", path_, errno));
  return st;
}

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  // Cleared before the call, so that whatever close reports, neither a second Close nor the
  // destructor closes a number that may by then belong to another file.
  fd_ = -1;
  // Linux closes the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return NewSysError("close", path_, errno);
  return Error();
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<size_t> FileReader::Read(std::span<char> buf) {
  auto n = f_.Read(buf);
  if (!n) return n;
  // File reports end of file as 0 bytes, a stream as ErrEOF. A read into an empty buffer also
  // gives 0, which says nothing about the end, so it is passed on as it is.
  if (*n == 0 && !buf.empty()) return Err(ErrEOF);
  return n;
}

// f_ is borrowed and must outlive the writer. Success means all of data was written, not a part.
Result<size_t> FileWriter::Write(std::string_view data) {
  RETURN_IF_ERROR(f_->WriteAll(data));
  return data.size();
}

Error SyncDir(const std::string& dir) {
  auto f = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!f) return f.error();
  Error err = f->Sync();
  Error cerr = f->Close();
  return err ? err : cerr;
}

Error SyncDirOf(const std::string& path) { return SyncDir(path::Dir(path)); }

Result<struct stat> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err(NewSysError("stat", path, errno));
  return st;
}

Result<struct stat> LstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Err(NewSysError("lstat", path, errno));
  return st;
}

Error MakeDir(const std::string& path, mode_t mode) {
  int rc;
  do {
    rc = ::mkdir(path.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return NewSysError("mkdir", path, errno);
  return Error();
}

namespace {

Error mkdirAll(const std::string& pathIn, mode_t mode, bool syncParents) {
  const std::string dir = path::Clean(pathIn);
  auto notADirectory = [](const std::string& p) { return Errorf("%s exists and is not a directory", p); };
  // Walk up to the nearest ancestor that exists. ENOTDIR means a file stands
  // where a directory should: keep walking so that the error names that file.
  std::vector<std::string> missing;
  std::string cur = dir;
  struct stat st;
  for (;;) {
    Result<struct stat> s = StatPath(cur);
    if (s) {
      st = *s;
      break;
    }
    const auto* se = As<SysError>(s.error());
    if (!Is(s.error(), ErrNotExist) && (se == nullptr || se->errnum() != ENOTDIR)) return s.error();
    std::string parent = path::Dir(cur);
    if (parent == cur) return Errorf("no existing ancestor for %s", dir);
    missing.push_back(cur);
    cur = parent;
  }
  if (!S_ISDIR(st.st_mode)) return notADirectory(cur);
  // missing holds the deepest path first, so it is taken in reverse. For /a/b/c with only /a
  // present it is {/a/b/c, /a/b}, and /a/b is made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& d = *it;
    if (Error err = MakeDir(d, mode)) {
      if (!Is(err, ErrExist)) return err;
      // A concurrent creator may have won; accept a directory only.
      Result<struct stat> again = StatPath(d);
      if (!again || !S_ISDIR(again->st_mode)) return notADirectory(d);
    }
    // Runs also for a directory that a concurrent creator made, since its entry in the parent may
    // not be on disk yet.
    if (syncParents) RETURN_IF_ERROR(SyncDir(path::Dir(d)));
  }
  return Error();
}

}  // namespace

Error MkdirAll(const std::string& path, mode_t mode) { return mkdirAll(path, mode, false); }

Error MkdirAllDurable(const std::string& path, mode_t mode) { return mkdirAll(path, mode, true); }

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return NewSysError("remove", path, errno);
  return Error();
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return NewSysError2("rename", from, to, errno);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  ASSIGN_OR_RETURN(File f, File::Open(path, O_RDONLY));
  FileReader r(std::move(f));
  auto data = ReadAll(r);
  (void)r.Close();
  return data;
}

// The old contents go at open, so a failure part way leaves a partial file. mode matters only when
// the file is created.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  ASSIGN_OR_RETURN(File f, File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  RETURN_IF_ERROR(f.WriteAll(data));
  return f.Close();
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  // open and fdopendir rather than opendir: ThreadSanitizer sees open make
  // the descriptor but not opendir, so closedir would look like a race with
  // whoever last had the same number open (a socket that gRPC, whose close
  // it does not see, ended).
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(NewSysError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // close may change errno, so the reason for the failure is saved first.
    const int e = errno;
    ::close(fd);
    return Err(NewSysError("open", path, e));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart. It is
  // cleared before each call because success does not reset it and the loop body may change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which can overwrite it and which also closes fd.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Err(NewSysError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

Error RemoveAll(const std::string& path) {
  // lstat rather than stat, so that a symbolic link is itself removed and what it points to is
  // left alone.
  auto st = LstatPath(path);
  if (!st) return Is(st.error(), ErrNotExist) ? Error() : st.error();
  if (S_ISDIR(st->st_mode)) {
    ASSIGN_OR_RETURN(auto names, ListDir(path));
    // rmdir takes only an empty directory, so the entries go first. The first failure ends the
    // removal with the remaining entries still in place.
    for (const auto& n : names) RETURN_IF_ERROR(RemoveAll(path::Join(path, n)));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return NewSysError("remove", path, errno);
    return Error();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return NewSysError("remove", path, errno);
  return Error();
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so after the call tmpl holds the real name and
  // can be returned.
  std::string tmpl = path::Join(TempRoot(), std::string(prefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Err(NewSysError("mkdtemp", tmpl, errno));
  return tmpl;
}

}  // namespace base
