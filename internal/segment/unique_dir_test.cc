// Locked working directories: a sweep removes what a dead process left and
// nothing else.
#include "internal/segment/unique_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

std::vector<std::string> names(const std::string& dir) { return base::ListDir(dir).value_or(std::vector<std::string>{}); }

TEST(LockedDir, SweepRemovesOnlyUnlockedDirectoriesOfThePrefix) {
  qvtest::TempDir tmp;
  const std::string parent = tmp.Join("parent");
  const std::string outside = tmp.Join("outside");
  ASSERT_OK(base::MakeDir(parent));
  ASSERT_OK(base::MakeDir(outside));
  ASSERT_OK(base::WriteFile(outside + "/keep", "k"));

  // A live directory of this process, a dead one (its lock gone with its
  // process, here simply never taken), and names the sweep must leave.
  auto live = lockedDir::create(parent, "work-", 0700);
  ASSERT_OK(live);
  EXPECT_TRUE(base::path::Base(live->path()).starts_with("work-"));
  EXPECT_EQ(base::StatPath(live->path()).value().st_mode & 0777, 0700u);
  ASSERT_OK(base::MakeDir(parent + "/work-dead"));
  ASSERT_OK(base::MakeDir(parent + "/work-dead/deeper"));
  ASSERT_OK(base::WriteFile(parent + "/work-dead/deeper/file", "x"));
  ASSERT_OK(base::WriteFile(parent + "/work-file", "a file, not a directory"));
  ASSERT_EQ(::symlink(outside.c_str(), (parent + "/work-link").c_str()), 0);
  ASSERT_OK(base::MakeDir(parent + "/other-dead"));

  ASSERT_OK(removeAbandonedDirs(parent, "work-"));
  std::vector<std::string> want = {"other-dead", base::path::Base(live->path()), "work-file", "work-link"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(parent), want);
  EXPECT_EQ(names(outside), std::vector<std::string>{"keep"});

  // Once its owner lets go, the directory is the next sweep's.
  live->release();
  ASSERT_OK(removeAbandonedDirs(parent, "work-"));
  EXPECT_EQ(names(parent), (std::vector<std::string>{"other-dead", "work-file", "work-link"}));

  // A missing parent has nothing to remove.
  EXPECT_OK(removeAbandonedDirs(tmp.Join("missing"), "work-"));
}

TEST(LockedDir, LockIsHeldOnTheDirectoryAndFollowsARename) {
  qvtest::TempDir tmp;
  auto d = lockedDir::create(tmp.path(), "p-", 0700);
  ASSERT_OK(d);
  ASSERT_OK(base::RenameFile(d->path(), tmp.Join("p-renamed")));
  auto other = base::File::Open(tmp.Join("p-renamed"), O_RDONLY | O_DIRECTORY);
  ASSERT_OK(other);
  EXPECT_NE(::flock(other->fd(), LOCK_EX | LOCK_NB), 0);
  d->release();
  EXPECT_EQ(::flock(other->fd(), LOCK_EX | LOCK_NB), 0);
}

TEST(LockedDir, ParentRemovedWhenFoundEmptyIsMadeAgain) {
  qvtest::TempDir tmp;
  const std::string parent = tmp.Join("spill");
  auto d = lockedDir::create(parent, "w-", 0700);
  ASSERT_OK(d);
  EXPECT_EQ(base::path::Dir(d->path()), parent);
}

}  // namespace
}  // namespace quorvantis::segment
