#include "internal/cache/dir_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "test/testing.h"

namespace quorvantis::cache {
namespace {

// The first holder keeps the directory until it lets go; a second is
// refused with the directory and the holder's process ID, and the lock file
// is not the second's to rewrite.
TEST(DirLock, OneHolderAtATime) {
  qvtest::TempDir dir;
  const std::string root = dir.Join("a/cache");
  {
    auto first = DirLock::Acquire(root);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(first->path(), root);
    auto st = base::StatPath(root);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->st_mode & 0777, 0700u);

    auto second = DirLock::Acquire(root + "/./");
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(base::Is(second.error(), ErrDirectoryInUse));
    EXPECT_EQ(second.error().Message(),
              base::Sprintf("cache directory %q is in use by process %d", root, static_cast<int64_t>(::getpid())));
    auto text = base::ReadFile(base::path::Join(root, kDirLockName));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, base::Sprintf("%d\n", static_cast<int64_t>(::getpid())));
  }
  // Released with its holder; the file left behind is no obstacle.
  auto again = DirLock::Acquire(root);
  EXPECT_TRUE(again.has_value()) << again.error().Message();
}

// Another process is refused while this one holds the directory, and gets
// it once this one is gone, whatever it left behind.
TEST(DirLock, ExcludesOtherProcesses) {
  qvtest::TempDir dir;
  const std::string root = dir.Join("cache");
  auto acquired = DirLock::Acquire(root);
  ASSERT_TRUE(acquired.has_value());
  std::optional<DirLock> held(std::move(*acquired));
  auto childStatus = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto l = DirLock::Acquire(root);
      ::_exit(l.has_value() ? 0 : base::Is(l.error(), ErrDirectoryInUse) ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(childStatus(), 1);
  held.reset();
  EXPECT_EQ(childStatus(), 0);
}

// A lock file that is a link is refused, not followed.
TEST(DirLock, RefusesALinkedLockFile) {
  qvtest::TempDir dir;
  ASSERT_OK(base::MakeDir(dir.Join("cache"), 0700));
  ASSERT_OK(base::WriteFile(dir.Join("target"), "x"));
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join("cache/LOCK").c_str()), 0);
  auto l = DirLock::Acquire(dir.Join("cache"));
  ASSERT_FALSE(l.has_value());
  EXPECT_FALSE(base::Is(l.error(), ErrDirectoryInUse));
  EXPECT_EQ(*base::ReadFile(dir.Join("target")), "x");
}

}  // namespace
}  // namespace quorvantis::cache
