/*
 * Stores objects as files below a root and changes them by filling a temporary file, syncing it
 * and moving it into place. Put, Delete and the conditional writes first take the key's file lock
 * and keep it until the directory change is synced. Readers take no lock: they open the file and
 * go on reading that content even when a rename replaces the name. Create and CompareAndSwap meet
 * in conditionalWrite, which tests its condition under the lock that Put and Delete also take, so
 * no other writer of this class can slip in between test and publication.
 */
#include "orbelkv/objstore/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "orbelkv/objstore/fs_walk.h"
#include "orbelkv/objstore/keys.h"

namespace orbelkv::objstore {
namespace {

using base::Error;
using base::Result;

// Pause between two tries for a held lock: a waiter notices a release about this late at worst,
// and tries up to 500 times a second.
constexpr auto kLockPoll = std::chrono::milliseconds(2);

// Adds both parts before the cast, so precision is cut once. With a millisecond tick, 5 s and
// 250999999 ns would give 5250 ms.
base::WallTime modTimeOf(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Two hex digits per byte, so 64 characters. Versions are compared as text, so a change of format
// would make every version a caller still holds stale.
std::string hexDigest(const std::array<uint8_t, 32>& d) {
  return base::Sprintf("%x", base::Bytes{std::string_view(reinterpret_cast<const char*>(d.data()), d.size())});
}

// Feeds written bytes into a SHA-256 (and optionally a file) while counting.
class HashingWriter final : public base::Writer {
 public:
  // The file is borrowed and may be null; then bytes are only hashed and counted, as Stat needs.
  explicit HashingWriter(base::File* f) : f_(f) {}
  Result<size_t> Write(std::string_view data) override {
    // The file write comes first, so bytes that failed to reach the file are not hashed.
    if (f_ != nullptr) RETURN_IF_ERROR(f_->WriteAll(data));
    sha_.Update(data);
    return data.size();
  }
  // Finishes the hash, so call it once, after the last write.
  std::string Hex() { return hexDigest(sha_.Finish()); }

 private:
  base::File* f_;
  base::Sha256 sha_;
};

// A file stream that checks the context before every read and stops after
// `limit` bytes (or never, when limit is negative).
class ContextFileReader final : public base::ReadCloser {
 public:
  // Owns the file and copies the context, so the stream may outlive the FS that opened it.
  ContextFileReader(const base::Context& ctx, base::File f, int64_t limit)
      : ctx_(ctx), f_(std::move(f)), limit_(limit) {}
  ~ContextFileReader() override { (void)f_.Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (Error e = ctx_.Err()) return base::Err(e);
    // Zero means a range is used up; a negative limit is not counted down and so never gets here.
    // A range of 5 read with 4-byte buffers gives 4 bytes, then 1, then EOF.
    if (limit_ == 0) return base::Err(base::ErrEOF);
    if (limit_ > 0 && static_cast<int64_t>(buf.size()) > limit_) buf = buf.first(static_cast<size_t>(limit_));
    ASSIGN_OR_RETURN(size_t n, f_.Read(buf));
    // An empty buffer also reads 0 bytes, which is not the end. A range that runs past the end of
    // the file simply ends short here.
    if (n == 0 && !buf.empty()) return base::Err(base::ErrEOF);
    if (limit_ > 0) limit_ -= static_cast<int64_t>(n);
    return n;
  }
  Error Close() override { return f_.Close(); }

 private:
  base::Context ctx_;
  base::File f_;
  int64_t limit_;
};

// Makes a changed name durable. Syncing the file keeps its bytes, but after a crash the directory
// could still lack the name or hold the old one.
Error syncOpenDir(const base::File& dir) {
  if (::fsync(dir.fd()) != 0) return base::NewSysError("fsync", dir.path(), errno);
  return Error();
}

}  // namespace

// Existing directories are accepted, so several processes can open the same root. The move of root
// comes last because the joins before it still read it.
Result<std::unique_ptr<FS>> FS::NewFS(std::string root) {
  RETURN_IF_ERROR(base::MkdirAllDurable(root));
  RETURN_IF_ERROR(base::MkdirAllDurable(base::path::Join(root, kInternalDir, "locks")));
  RETURN_IF_ERROR(base::MkdirAllDurable(base::path::Join(root, kInternalDir, "tmp")));
  return std::unique_ptr<FS>(new FS(std::move(root)));
}

std::string FS::pathOf(std::string_view key) const { return base::path::Join(root_, key); }

// Hashing turns a key of any depth into one flat name of 69 characters, 64 hex digits and ".lock".
// Processes sharing a root must compute the same name, or their locks would not exclude each
// other.
std::string FS::lockPath(std::string_view key) const {
  std::string digest = hexDigest(base::Sha256Digest(FoldLockKey(key)));
  return base::path::Join(root_, kInternalDir, "locks", base::Sprintf("%s.lock", digest));
}

Result<FS::keyDir> FS::openKeyDir(std::string_view key, bool create) const {
  ASSIGN_OR_RETURN(base::File root, openRootDir(root_));
  return openKeyDirBelow(root, key, create);
}

Result<FS::keyDir> FS::openKeyDirBelow(const base::File& root, std::string_view key, bool create) const {
  // Splits at the last slash: "a/b/c" gives directory "a/b" and name "c", while "c" alone gives an
  // empty directory, the root itself.
  const size_t slash = key.rfind('/');
  const std::string_view rel = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
  keyDir out;
  out.path = pathOf(key);
  out.name = std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
  ASSIGN_OR_RETURN(out.dir, openDirNoFollow(root, rel, create, key, out.path));
  return out;
}

Result<base::File> FS::openInternalDir(std::string_view which, std::string_view key) const {
  ASSIGN_OR_RETURN(base::File root, openRootDir(root_));
  const std::string rel = base::Sprintf("%s/%s", kInternalDir, which);
  return openDirNoFollow(root, rel, true, key, base::path::Join(root_, rel));
}

// A regular file, a directory or nothing at the name passes. The check is needed before a rename,
// which would replace a link without complaint.
Error FS::refuseLinkAt(const keyDir& kd, std::string_view key) {
  auto st = statNoFollow(kd.dir, kd.name, key, kd.path);
  if (st || base::Is(st.error(), base::ErrNotExist)) return Error();
  return st.error();
}

Result<base::File> FS::openObject(std::string_view key) const {
  // Usually in one step; the walk a component at a time (a dozen calls for
  // a key a few directories deep) only to say why that did not open it.
  ASSIGN_OR_RETURN(base::File root, openRootDir(root_));
  if (std::optional<base::File> f = openBeneathNoLinks(root, key, pathOf(key))) return std::move(*f);
  // Does not create directories, so reading an absent key leaves no trace.
  ASSIGN_OR_RETURN(keyDir kd, openKeyDirBelow(root, key, false));
  return openFileNoFollow(kd.dir, kd.name, key, kd.path);
}

// A missing parent and a missing object both give ErrNotExist, which Exists and the create
// condition rely on. A directory at the key counts as present.
Result<struct stat> FS::statObject(std::string_view key) const {
  ASSIGN_OR_RETURN(keyDir kd, openKeyDir(key, false));
  return statNoFollow(kd.dir, kd.name, key, kd.path);
}

// Returns a function that releases the lock; the caller must run it once on every way out. An
// flock belongs to the open file description, and each call opens the file anew, so threads of one
// process exclude each other too. It is not reentrant: locking the same folded key again while
// holding it waits until the context ends.
Result<FS::Unlock> FS::lockObject(const base::Context& ctx, std::string_view key) {
  std::string lp = lockPath(key);
  ASSIGN_OR_RETURN(base::File locks, openInternalDir("locks", key));
  const std::string name(base::path::Base(lp));
  // The lock file stays after use. Removing it could leave one process locking the old file and
  // another locking a new file of the same name.
  ASSIGN_OR_RETURN(base::File f, base::File::OpenAt(locks, name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  (void)locks.Close();
  for (;;) {
    // Non-blocking, because a blocking flock would not notice that the context ended.
    if (::flock(f.fd(), LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return base::Err(base::NewSysError("flock", lp, err));
    // Held elsewhere: poll, but never past the caller's context.
    if (Error e = base::SystemClock().Sleep(ctx, kLockPoll)) return base::Err(e);
  }
  // std::function copies its callable, so the file sits behind a shared pointer and all copies
  // refer to one open file and one lock.
  auto held = std::make_shared<base::File>(std::move(f));
  return Unlock([held, lp]() -> Error {
    Error unlockErr;
    if (::flock(held->fd(), LOCK_UN) != 0) unlockErr = base::NewSysError("flock", lp, errno);
    return base::Join(unlockErr, held->Close());
  });
}

Error FS::Put(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  if (r == nullptr) return base::Errorf("put %q: nil reader", key);
  ASSIGN_OR_RETURN(Unlock unlock, lockObject(ctx, key));
  // Unlocks on every return below. Declared before the directory and temporary file handles, it is
  // destroyed after them, so the lock goes last.
  struct Release {
    Unlock& u;
    ~Release() { (void)u(); }
  } release{unlock};

  ASSIGN_OR_RETURN(keyDir dst, openKeyDir(key, true));
  RETURN_IF_ERROR(refuseLinkAt(dst, key));
  // A rename works only within one filesystem, hence a temporary directory below the root.
  ASSIGN_OR_RETURN(base::File tmpDir, openInternalDir("tmp", key));
  std::string tmpName;
  ASSIGN_OR_RETURN(base::File tmp, createTempAt(tmpDir, "put-", &tmpName));
  const std::string tmpPath = tmp.path();
  // Once the temporary file exists, failures must return through here or the file stays in tmp.
  // The error is built before the call, so errno is read before Close or unlinkat can change it.
  auto fail = [&](Error e) {
    (void)tmp.Close();
    (void)::unlinkat(tmpDir.fd(), tmpName.c_str(), 0);
    return e;
  };
  if (::fchmod(tmp.fd(), 0644) != 0) return fail(base::NewSysError("chmod", tmpPath, errno));
  base::FileWriter w(&tmp);
  if (auto n = base::CopyContext(ctx, w, *r); !n) return fail(n.error());
  // Must precede the rename, or a crash could keep the new name without its content.
  if (Error e = tmp.Sync()) return fail(e);
  if (Error e = tmp.Close()) return fail(e);
  // Between two open directories: nothing on either path is resolved again,
  // and a link at the object's name would be replaced, never followed.
  if (::renameat(tmpDir.fd(), tmpName.c_str(), dst.dir.fd(), dst.name.c_str()) != 0) {
    return fail(base::NewSysError2("rename", tmpPath, dst.path, errno));
  }
  // An error here comes after the rename: the new content is already visible, only its survival of
  // a crash is uncertain.
  return syncOpenDir(dst.dir);
}

Result<std::unique_ptr<base::ReadCloser>> FS::Get(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  ASSIGN_OR_RETURN(base::File f, openObject(key));
  return std::unique_ptr<base::ReadCloser>(new ContextFileReader(ctx, std::move(f), -1));
}

Result<std::unique_ptr<base::ReadCloser>> FS::RangeGet(const base::Context& ctx, std::string_view key,
                                                       int64_t off, int64_t n) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  // Callers pass off >= 0 and n >= 1; anything else is a caller bug that
  // must not silently read the wrong bytes.
  if (off < 0 || n < 1) return base::Err(base::Errorf("range get %q: invalid range offset %d length %d", key, off, n));
  ASSIGN_OR_RETURN(base::File f, openObject(key));
  // An offset past the end is no error; the first read then reports EOF.
  if (off > 0) {
    if (auto s = f.Seek(off, SEEK_SET); !s) return base::Err(s.error());
  }
  return std::unique_ptr<base::ReadCloser>(new ContextFileReader(ctx, std::move(f), n));
}

Error FS::Delete(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  ASSIGN_OR_RETURN(Unlock unlock, lockObject(ctx, key));
  struct Release {
    Unlock& u;
    ~Release() { (void)u(); }
  } release{unlock};
  // Absence is success at three points: no parent directory, no object, or an object that vanished
  // just before unlinkat.
  auto kd = openKeyDir(key, false);
  if (!kd) return base::Is(kd.error(), base::ErrNotExist) ? Error() : kd.error();
  // Turns a link at the name into an error; unlinkat alone would remove the link and report
  // success.
  if (auto st = statNoFollow(kd->dir, kd->name, key, kd->path); !st) {
    return base::Is(st.error(), base::ErrNotExist) ? Error() : st.error();
  }
  if (::unlinkat(kd->dir.fd(), kd->name.c_str(), 0) != 0) {
    return errno == ENOENT ? Error() : base::NewSysError("remove", kd->path, errno);
  }
  return syncOpenDir(kd->dir);
}

Result<bool> FS::Exists(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  auto st = statObject(key);
  if (st) return true;
  // Only proven absence is false. A link or a regular file in the middle of the path is an error,
  // so it cannot pass for a free key.
  if (base::Is(st.error(), base::ErrNotExist)) return false;
  return base::Err(st.error());
}

Result<int64_t> FS::Size(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  ASSIGN_OR_RETURN(struct stat st, statObject(key));
  return static_cast<int64_t>(st.st_size);
}

Result<base::WallTime> FS::ModTime(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  ASSIGN_OR_RETURN(struct stat st, statObject(key));
  return modTimeOf(st);
}

// Walks the whole tree whatever the prefix, which is compared as plain text: "to" matches "top"
// and "to/x". Full keys may come out of byte order: directory "a" is walked before file "a.b", so
// "a/x" precedes "a.b" although '.' sorts before '/'.
Result<std::vector<std::string>> FS::List(const base::Context& ctx, std::string_view prefix) {
  RETURN_IF_ERROR(ctx.Err());
  std::vector<std::string> keys;
  // Depth-first, each directory's entries in ascending byte order. Every
  // directory is entered through its open parent without following links,
  // so nothing outside the root is ever listed; a link is listed like a
  // file, and any operation on its key fails.
  std::function<Error(const base::File&, const std::string&)> walk = [&](const base::File& dir,
                                                                        const std::string& rel) -> Error {
    ASSIGN_OR_RETURN(std::vector<listedEntry> entries, listDirAt(dir));
    for (const listedEntry& e : entries) {
      RETURN_IF_ERROR(ctx.Err());
      std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      ASSIGN_OR_RETURN(base::File sub, openIfDirectory(dir, e));
      if (sub.valid()) {
        // Compares the path from the root, so only the top-level internal directory is hidden.
        if (childRel == kInternalDir) continue;
        RETURN_IF_ERROR(walk(sub, childRel));
      } else if (std::string_view(childRel).starts_with(prefix)) {
        keys.push_back(std::move(childRel));
      }
    }
    return Error();
  };
  ASSIGN_OR_RETURN(base::File root, openRootDir(root_));
  RETURN_IF_ERROR(walk(root, ""));
  return keys;
}

Result<ObjectMetadata> FS::Stat(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  // Content, size and time come from one open file, so a concurrent replacement cannot mix two
  // versions. The whole object is read to hash it, so the cost grows with its size.
  ASSIGN_OR_RETURN(base::File f, openObject(key));
  base::FileReader reader(std::move(f));
  HashingWriter hw(nullptr);
  ASSIGN_OR_RETURN(int64_t n, base::CopyContext(ctx, hw, reader));
  ASSIGN_OR_RETURN(struct stat st, reader.file().Stat());
  (void)reader.Close();
  if (n != static_cast<int64_t>(st.st_size)) {
    return base::Err(base::Errorf("stat %q: read %d bytes, file reports %d", key, n, static_cast<int64_t>(st.st_size)));
  }
  std::string hex = hw.Hex();
  return ObjectMetadata{hex, n, modTimeOf(st), hex};
}

Result<ObjectMetadata> FS::Create(const base::Context& ctx, std::string_view key, base::Reader* r,
                                  int64_t size) {
  return conditionalWrite(ctx, key, Mode::kCreate, {}, r, size);
}

Result<ObjectMetadata> FS::CompareAndSwap(const base::Context& ctx, std::string_view key,
                                          std::string_view expected, base::Reader* r, int64_t size) {
  // A caller's mistake, kept apart from a lost race: Stat gives 64-digit versions, so an empty one
  // can never match.
  if (expected.empty()) return base::Err(base::Errorf("compare-and-swap %q: empty expected version", key));
  return conditionalWrite(ctx, key, Mode::kSwap, expected, r, size);
}

Result<ObjectMetadata> FS::conditionalWrite(const base::Context& ctx, std::string_view key, Mode mode,
                                            std::string_view expected, base::Reader* r, int64_t size) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  if (r == nullptr || size < 0) return base::Err(base::Errorf("write %q: invalid reader or size %d", key, size));
  ASSIGN_OR_RETURN(Unlock unlock, lockObject(ctx, key));
  // The lambda brings every early return back to the single unlock below.
  auto result = [&]() -> Result<ObjectMetadata> {
    RETURN_IF_ERROR(ctx.Err());
    if (mode == Mode::kCreate) {
      auto st = statObject(key);
      if (st) return base::Err(ErrPreconditionFailed);
      if (!base::Is(st.error(), base::ErrNotExist)) return base::Err(st.error());
    } else {
      auto cur = Stat(ctx, key);
      if (!cur) {
        if (base::Is(cur.error(), base::ErrNotExist)) return base::Err(ErrPreconditionFailed);
        return base::Err(cur.error());
      }
      // A version names content, not a write: an object changed from A to B and back to A still
      // matches an expected A.
      if (cur->Version != expected) return base::Err(ErrPreconditionFailed);
    }
    ASSIGN_OR_RETURN(keyDir dst, openKeyDir(key, true));
    RETURN_IF_ERROR(refuseLinkAt(dst, key));
    ASSIGN_OR_RETURN(base::File tmpDir, openInternalDir("tmp", key));
    std::string tmpName;
    ASSIGN_OR_RETURN(base::File tmp, createTempAt(tmpDir, "conditional-", &tmpName));
    const std::string tmpPath = tmp.path();
    bool keepTmp = false;
    // Runs on every return while tmp and tmpDir still exist, since it is declared after them. It
    // holds keepTmp by reference and so sees the value set after the rename.
    struct Cleanup {
      base::File& f;
      const base::File& dir;
      const std::string& name;
      bool& keep;
      ~Cleanup() {
        (void)f.Close();
        if (!keep) (void)::unlinkat(dir.fd(), name.c_str(), 0);
      }
    } cleanup{tmp, tmpDir, tmpName, keepTmp};
    if (::fchmod(tmp.fd(), 0644) != 0) return base::Err(base::NewSysError("chmod", tmpPath, errno));
    HashingWriter hw(&tmp);
    ASSIGN_OR_RETURN(int64_t n, base::CopyContext(ctx, hw, *r));
    // Unlike in Put, size is binding, and a mismatch is caught before anything is published.
    if (n != size) return base::Err(base::Errorf("write %q: read %d bytes, want %d", key, n, size));
    RETURN_IF_ERROR(ctx.Err());
    RETURN_IF_ERROR(tmp.Sync());
    RETURN_IF_ERROR(tmp.Close());
    if (mode == Mode::kCreate) {
      int rc;
      do {
        // A hard link fails with EEXIST when the name is taken, so even a process that ignores the
        // lock cannot have its object overwritten, as a rename would do.
        rc = ::linkat(tmpDir.fd(), tmpName.c_str(), dst.dir.fd(), dst.name.c_str(), 0);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        if (errno == EEXIST) return base::Err(ErrPreconditionFailed);
        return base::Err(base::NewSysError2("link", tmpPath, dst.path, errno));
      }
      // The object now owns the content; the temporary name goes in Cleanup.
    } else {
      if (::renameat(tmpDir.fd(), tmpName.c_str(), dst.dir.fd(), dst.name.c_str()) != 0) {
        return base::Err(base::NewSysError2("rename", tmpPath, dst.path, errno));
      }
      keepTmp = true;  // renamed away: nothing left to remove
    }
    RETURN_IF_ERROR(syncOpenDir(dst.dir));
    ASSIGN_OR_RETURN(struct stat st, statNoFollow(dst.dir, dst.name, key, dst.path));
    std::string hex = hw.Hex();
    return ObjectMetadata{hex, n, modTimeOf(st), hex};
  }();
  Error unlockErr = unlock();
  // A failed unlock turns a finished write into an error although the object is in place; after a
  // failed write, the write's own error is returned.
  if (result && unlockErr) return base::Err(unlockErr);
  return result;
}

}  // namespace orbelkv::objstore
