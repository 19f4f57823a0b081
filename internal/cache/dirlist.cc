/*
 * Lists a directory by issuing getdents64 on an open descriptor, so no path is resolved again.
 * Start rewinds, Next parses records out of one reused buffer and calls fill when it is used up,
 * and listBatches loops until Next returns nothing. The descriptor's offset is shared state, so
 * two readers on one descriptor would take names from each other.
 */
#include "internal/cache/dirlist.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvantis::cache {

namespace {

constexpr size_t kBufferBytes = 32 * 1024;

// The kernel's record for getdents64.
struct linuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

}  // namespace

directoryReader::directoryReader(const base::File* dir) : dir_(dir), buf_(new char[kBufferBytes]) {}

base::Result<directoryReader> directoryReader::Start(const base::File& dir) {
  if (::lseek(dir.fd(), 0, SEEK_SET) < 0) return base::Err(base::NewSysError("seek", dir.path(), errno));
  return directoryReader(&dir);
}

base::Error directoryReader::fill() {
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir_->fd(), buf_.get(), kBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::NewSysError("readdirent", dir_->path(), errno);
    }
    len_ = static_cast<size_t>(n);
    pos_ = 0;
    if (n == 0) eof_ = true;
    return {};
  }
}

base::Result<std::vector<dirEntry>> directoryReader::Next(size_t max) {
  if (max < 1) max = 1;
  std::vector<dirEntry> out;
  while (out.size() < max && !eof_) {
    if (pos_ >= len_) {
      RETURN_IF_ERROR(fill());
      continue;
    }
    linuxDirent64 d;
    std::memcpy(&d, buf_.get() + pos_, offsetof(linuxDirent64, name));
    const char* name = buf_.get() + pos_ + offsetof(linuxDirent64, name);
    // Moving on before the test below keeps a skipped "." from being read again.
    pos_ += d.reclen;
    // reclen counts padding too, so the name ends at its NUL and not at the record's end.
    std::string n(name, ::strnlen(name, d.reclen - offsetof(linuxDirent64, name)));
    if (n == "." || n == "..") continue;
    out.push_back(dirEntry{std::move(n), d.type});
  }
  return out;
}

base::Error listBatches(const base::File& dir, int batch, const std::function<base::Error(const dirEntry&)>& fn) {
  ASSIGN_OR_RETURN(directoryReader reader, directoryReader::Start(dir));
  for (;;) {
    ASSIGN_OR_RETURN(std::vector<dirEntry> names, reader.Next(static_cast<size_t>(std::max(batch, 1))));
    // Next returns fewer than it was asked for only at the end, so an empty batch means done.
    if (names.empty()) return {};
    for (const dirEntry& e : names) RETURN_IF_ERROR(fn(e));
  }
}

}  // namespace quorvantis::cache
