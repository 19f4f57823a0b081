/*
 * Runs the directory syncs against a real temporary directory that the fixture makes for each
 * test. Files made through MakeFile are recorded and unlinked before the directory goes, because
 * rmdir refuses a directory that is not empty. The tests cover plain directories, the error for a
 * missing one, and how a file path is reduced to its directory.
 */
#include "orbelkv/internal/fsutil/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"

namespace orbelkv::fsutil {
namespace {

// A fresh directory, removed (with the files the tests make) afterwards.
class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("fsutil-");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    dir_ = *dir;
  }
  void TearDown() override {
    for (const std::string& f : files_) ::unlink(f.c_str());
    // dir_ is still empty if SetUp failed, and TearDown runs even then.
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  std::string MakeFile(const std::string& name) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) ::close(fd);
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(FsutilTest, SyncDirOfExistingDirectory) {
  EXPECT_TRUE(SyncDir(dir_).ok());
  EXPECT_TRUE(SyncDir(dir_ + "/").ok());
}

TEST_F(FsutilTest, MissingDirectoryGivesTheOpenError) {
  const std::string missing = dir_ + "/missing";
  // Both calls open the same missing directory, since SyncDirOf first strips /file.log, so one set
  // of checks fits both.
  for (const base::Error& err : {SyncDir(missing), SyncDirOf(missing + "/file.log")}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
    const auto* sys = base::As<base::SysError>(err);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->op(), "open");
    EXPECT_EQ(sys->path(), missing);
    EXPECT_EQ(sys->errnum(), ENOENT);
    EXPECT_EQ(err.Message(), "open " + missing + ": no such file or directory");
  }
}

TEST_F(FsutilTest, SyncDirOfFilePath) {
  const std::string file = MakeFile("000001.klog");
  EXPECT_TRUE(SyncDirOf(file).ok());
  // A doubled separator still names the same directory.
  EXPECT_TRUE(SyncDirOf(dir_ + "//000001.klog").ok());
}

TEST_F(FsutilTest, SyncDirOfBareNameUsesCurrentDirectory) {
  // The file need not exist: only its directory is synced.
  EXPECT_TRUE(SyncDirOf("no-such-file").ok());
  // Nothing precedes the only slash, so the directory synced is the root.
  EXPECT_TRUE(SyncDirOf("/no-such-file").ok());
}

}  // namespace
}  // namespace orbelkv::fsutil
