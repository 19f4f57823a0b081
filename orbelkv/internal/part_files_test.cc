/*
 * Runs the file steps behind detach and freeze against real temporary directories and checks what
 * is left on disk. Carrying a file is judged by inode when a hard link is expected and by content
 * when a copy is. The marker tests call the steps in sequence on one directory, so each call
 * starts from the state the previous one left.
 */
#include "orbelkv/internal/part_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/parts.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

bool exists(const std::string& p) { return base::StatPath(p).has_value(); }

// Gives 0 when the path cannot be read, so two missing files compare equal: a match proves a link
// only if src is known to exist.
ino_t inode(const std::string& p) {
  auto st = base::StatPath(p);
  return st ? st->st_ino : 0;
}

TEST(PartFiles, SortedBlobIDs) {
  EXPECT_TRUE(sortedBlobIDs({}).empty());
  EXPECT_EQ(sortedBlobIDs({{30, 1}, {4, 2}, {12, 3}}), (std::vector<uint64_t>{4, 12, 30}));
}

TEST(PartFiles, LinkOrCopyDurable) {
  qvtest::TempDir dir;
  const std::string src = dir.Join("src"), dst = dir.Join("dst");
  ASSERT_OK(base::WriteFile(src, "payload"));
  ASSERT_OK(linkOrCopyDurable(src, dst));
  EXPECT_EQ(inode(dst), inode(src));
  // A leftover name from an earlier attempt is replaced by the link.
  ASSERT_OK(base::RemoveFile(dst));
  // The linked dst had to be removed first: it shares src's inode, so writing through it could
  // change src as well.
  ASSERT_OK(base::WriteFile(dst, "stale"));
  ASSERT_OK(linkOrCopyDurable(src, dst));
  EXPECT_EQ(inode(dst), inode(src));
  EXPECT_EQ(base::ReadFile(dst).value_or(""), "payload");

  // A leftover name that cannot be removed: nothing is linked.
  ASSERT_OK(base::MakeDir(dir.Join("busy")));
  // The entry keeps the directory non-empty, so clearing the name fails and the error returns
  // before a second link or a copy is tried.
  ASSERT_OK(base::WriteFile(dir.Join("busy/x"), ""));
  base::Error err = linkOrCopyDurable(src, dir.Join("busy"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("clearing the leftover name " + dir.Join("busy") + " from an earlier attempt: ", 0),
            0u)
      << err.Message();
}

TEST(PartFiles, LinkAcrossFilesystemsCopies) {
  // /dev/shm is another filesystem than the temporary root here: no link.
  qvtest::TempDir dir;
  std::string other = "/dev/shm/qv-parts-" + std::to_string(::getpid());
  if (base::MakeDir(other)) GTEST_SKIP() << "no /dev/shm";
  struct stat a{}, b{};
  ::stat(dir.path().c_str(), &a);
  ::stat(other.c_str(), &b);
  // On one device the link would succeed and the copy path would go untested.
  if (a.st_dev == b.st_dev) {
    (void)base::RemoveAll(other);
    GTEST_SKIP() << "/dev/shm is on the same filesystem";
  }
  const std::string src = dir.Join("src"), dst = other + "/dst";
  ASSERT_OK(base::WriteFile(src, "payload"));
  // The copy is exclusive, so this name must be cleared before it, whichever error the link gives.
  ASSERT_OK(base::WriteFile(dst, "stale leftover"));
  EXPECT_OK(linkOrCopyDurable(src, dst));
  EXPECT_EQ(base::ReadFile(dst).value_or(""), "payload");
  // Inode numbers are unique only within a filesystem, so comparing with src's would prove
  // nothing.
  EXPECT_NE(inode(dst), 0u);
  (void)base::RemoveAll(other);
}

TEST(PartFiles, PrepareDetachDir) {
  qvtest::TempDir root;
  const std::string dir = root.Join("cf_a/detached/p1");
  ASSERT_OK(prepareDetachDir(dir));
  EXPECT_TRUE(exists(dir + "/.detach-incomplete"));

  // The remains of an interrupted detach are replaced.
  ASSERT_OK(base::WriteFile(dir + "/7.klog", "partial"));
  // The marker from the first call is still there, which is what permits the removal of 7.klog.
  ASSERT_OK(prepareDetachDir(dir));
  EXPECT_FALSE(exists(dir + "/7.klog"));
  EXPECT_TRUE(exists(dir + "/.detach-incomplete"));

  // A finished detach is left alone.
  ASSERT_OK(base::WriteFile(dir + "/7.klog", "the only copy"));
  ASSERT_OK(removeDetachMarker(dir));
  EXPECT_OK(removeDetachMarker(dir));  // already gone: fine
  base::Error err = prepareDetachDir(dir);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrAlreadyExists));
  EXPECT_EQ(err.Message(),
            "orbelkv: already exists: " + dir +
                " already holds a finished detach's files; if \"p1\" is still listed in the catalog this is "
                "a stalled detach — move the directory aside and retry; if it is not, the detach completed "
                "and this may be the only copy — attach it back or archive it first");
  EXPECT_EQ(base::ReadFile(dir + "/7.klog").value_or(""), "the only copy");
}

TEST(PartFiles, FreezeMarker) {
  qvtest::TempDir dir;
  ASSERT_OK(writeFreezeMarker(dir.path()));
  EXPECT_TRUE(base::Is(checkNoIncompleteFreeze(dir.path()), ErrInvalidArguments));
  ASSERT_OK(writeFreezeMarker(dir.path()));  // again: truncates
  ASSERT_OK(removeFreezeMarker(dir.path()));
  EXPECT_OK(checkNoIncompleteFreeze(dir.path()));
  EXPECT_OK(removeFreezeMarker(dir.path()));  // a missing marker counts as removed
  // The marker's open creates the file but not its parent directory, so it fails.
  EXPECT_TRUE(writeFreezeMarker(dir.Join("missing")));
}

}  // namespace
}  // namespace orbelkv
