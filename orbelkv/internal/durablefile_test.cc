#include "orbelkv/internal/durablefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/io.h"
#include "orbelkv/objstore/fs.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

TEST(DurableFile, Copies) {
  qvtest::TempDir dir;
  const std::string src = dir.Join("src"), dst = dir.Join("dst");
  ASSERT_OK(base::WriteFile(src, std::string(300 << 10, 'a') + "end"));  // more than one buffer
  ASSERT_OK(copyFileDurableExcl(src, dst));
  EXPECT_EQ(base::ReadFile(dst).value_or(""), std::string(300 << 10, 'a') + "end");
  struct stat st = *base::StatPath(dst);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Create-only: an existing destination fails and stays as it was.
  ASSERT_OK(base::WriteFile(dst, "theirs"));
  base::Error err = copyFileDurableExcl(src, dst);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrExist)) << err.Message();
  EXPECT_EQ(base::ReadFile(dst).value_or(""), "theirs");

  // The replacing form truncates what was there.
  bool created = false;
  ASSERT_OK(base::WriteFile(src, "short"));
  ASSERT_OK(copyFileFlags(src, dst, O_WRONLY | O_CREAT | O_TRUNC, &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(base::ReadFile(dst).value_or(""), "short");

  // A source that cannot be opened creates nothing.
  EXPECT_TRUE(copyFileFlags(dir.Join("missing"), dir.Join("none"), O_WRONLY | O_CREAT | O_EXCL, &created));
  EXPECT_FALSE(created);
  EXPECT_FALSE(base::StatPath(dir.Join("none")).has_value());

  // A copy that fails after creating its destination (a directory opens
  // but cannot be read) leaves no destination behind.
  ASSERT_OK(base::MakeDir(dir.Join("adir")));
  EXPECT_TRUE(copyFileFlags(dir.Join("adir"), dir.Join("partial1"), O_WRONLY | O_CREAT | O_EXCL, &created));
  EXPECT_TRUE(created);
  EXPECT_TRUE(copyFileDurableExcl(dir.Join("adir"), dir.Join("partial2")));
  EXPECT_FALSE(base::StatPath(dir.Join("partial2")).has_value());

  EXPECT_OK(syncDir(dir.path()));
  EXPECT_TRUE(base::Is(syncDir(dir.Join("no-such-dir")), base::ErrNotExist));
}

TEST(DurableFile, PutObject) {
  qvtest::TempDir dir, objs;
  auto fs = objstore::FS::NewFS(objs.path());
  ASSERT_OK(fs);
  ASSERT_OK(base::WriteFile(dir.Join("f"), "contents"));
  ASSERT_OK(putObject(base::Background(), **fs, "cf_a/1.klog", dir.Join("f")));
  auto r = (*fs)->Get(base::Background(), "cf_a/1.klog");
  ASSERT_OK(r);
  EXPECT_EQ(base::ReadAll(**r).value_or(""), "contents");
  (void)(*r)->Close();
  EXPECT_TRUE(base::Is(putObject(base::Background(), **fs, "k", dir.Join("missing")), base::ErrNotExist));
}

}  // namespace
}  // namespace orbelkv
