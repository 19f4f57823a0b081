/*
 * Tests how a cache manager opens its root directory, and how it refuses to work once its
 * directories have been replaced, along with the path, random and copy helpers. The manager tests
 * use a fixture that supplies a directory, a store and commits; the helper tests need none of
 * these. Tests of replaced directories open the manager first and alter the disk afterwards, so
 * the failure comes from a later call and not from the open. They check the error and also that
 * nothing was written or fetched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/cache_testing.h"
#include "internal/cache/manager_seams.h"
#include "internal/cache/nofollow.h"

namespace quorvantis::cache {
namespace {

using seams = testing::managerSeams;

using testing::cacheTest;
using testing::names;

class ManagerTest : public cacheTest {};

TEST_F(ManagerTest, OptionsAreNormalised) {
  struct Case {
    const char* name;
    ManagerOptions options;
  };
  // Each negative row sets a non-empty Root, so the one bad number is the only reason left for
  // refusal.
  const Case kRefused[] = {
      {"empty root", ManagerOptions{}},
      {"negative full bytes", ManagerOptions{.Root = "x", .Full = {.MaxBytes = -1}}},
      {"negative full entries", ManagerOptions{.Root = "x", .Full = {.MaxEntries = -1}}},
      {"negative block bytes", ManagerOptions{.Root = "x", .Blocks = {.MaxBytes = -1}}},
      {"negative block entries", ManagerOptions{.Root = "x", .Blocks = {.MaxEntries = -1}}},
      {"negative recovery batch", ManagerOptions{.Root = "x", .RecoveryBatchEntries = -1}},
      {"negative scrub batch", ManagerOptions{.Root = "x", .ScrubBatchEntries = -1}},
  };
  for (const Case& c : kRefused) {
    auto m = OpenManager(c.options);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().Message(), "cache: invalid manager options: root, budgets, and batch sizes must be non-negative")
        << c.name;
  }
  // With only Root set, the batch sizes read back as 64 and 16, while a byte budget of 0 stays 0
  // and is accepted.
  auto m = open(ManagerOptions{.Root = dir_.Join("a/b/c")});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(seams::options(*m).RecoveryBatchEntries, 64);
  EXPECT_EQ(seams::options(*m).ScrubBatchEntries, 16);
  EXPECT_EQ(seams::options(*m).Full.MaxBytes, 0);
  // Missing components are made with mode 0700; so are the owned directories.
  for (const std::string& p :
       {dir_.Join("a"), dir_.Join("a/b"), seams::root(*m), seams::fullRoot(*m), seams::blockRecoveryRoot(*m)}) {
    // The mask drops the file type bits that st_mode also holds: a directory's 040700 compares as
    // 0700.
    auto st = base::StatPath(p);
    ASSERT_OK(st);
    EXPECT_EQ(st->st_mode & 0777, 0700u) << p;
  }
}

TEST_F(ManagerTest, RelativeRootIsResolvedAgainstTheWorkingDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto m = OpenManager(ManagerOptions{.Root = "rel/./cache"});
  // The working directory belongs to the whole process, so it is restored before the result is
  // asserted; a failed open then can't strand later tests. It also means Root() below must have
  // been made absolute during the open.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_OK(m);
  EXPECT_EQ((*m)->Root(), dir_.Join("rel/cache"));
}

TEST_F(ManagerTest, LinkedRootOrParentFailsTheOpen) {
  ASSERT_OK(base::MakeDir(dir_.Join("real"), 0700));
  ASSERT_OK(base::MakeDir(dir_.Join("real/cache"), 0700));
  ASSERT_EQ(::symlink(dir_.Join("real").c_str(), dir_.Join("parentlink").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("real/cache").c_str(), dir_.Join("rootlink").c_str()), 0);
  // The first path is itself a link; the second ends in a real directory but passes through a link
  // on the way. Checking just the last component would miss the second.
  for (const std::string& root : {dir_.Join("rootlink"), dir_.Join("parentlink/cache")}) {
    auto m = OpenManager(ManagerOptions{.Root = root});
    ASSERT_FALSE(m.has_value()) << root;
    EXPECT_TRUE(base::Is(m.error(), ErrInvalidManagerOptions));
    EXPECT_NE(m.error().Message().find("open root without following links"), std::string::npos);
  }
  EXPECT_TRUE(names(dir_.Join("real/cache")).empty());  // nothing made behind the link
}

TEST_F(ManagerTest, SwappedOwnedDirectoryStopsLaterOperations) {
  auto m = open();
  const v1::SegmentCommit& c = commit(1);
  struct Case {
    const char* name;
    bool link;
  };
  // Each case opens its own root, swap-dir or swap-link, so damage done by one can't affect the
  // other.
  for (const Case& tc : {Case{"new directory", false}, Case{"link", true}}) {
    auto fresh = open(ManagerOptions{.Root = dir_.Join(std::string("swap-") + (tc.link ? "link" : "dir"))});
    const std::string aside = seams::fullRoot(*fresh) + ".aside";
    // Renaming keeps the original directory alive, so its inode number can't be given to the
    // replacement made below.
    ASSERT_OK(base::RenameFile(seams::fullRoot(*fresh), aside));
    if (tc.link) {
      // The link leads back to the original directory, so a check that followed it would find the
      // right identity and miss the swap.
      ASSERT_EQ(::symlink(aside.c_str(), seams::fullRoot(*fresh).c_str()), 0);
    } else {
      ASSERT_OK(base::MakeDir(seams::fullRoot(*fresh), 0700));
    }
    auto r = fresh->AcquireFull(base::Background(), store_, &c);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidManagerOptions)) << tc.name;
    if (tc.link) {
      EXPECT_NE(r.error().Message().find("cache-owned directory was replaced"), std::string::npos)
          << r.error().Message();
    } else {
      EXPECT_NE(r.error().Message().find("cache-owned directory identity changed"), std::string::npos)
          << r.error().Message();
      EXPECT_TRUE(names(seams::fullRoot(*fresh)).empty()) << tc.name;
    }
    EXPECT_TRUE(names(aside).empty()) << tc.name;  // the link's target is untouched
    // The store is shared by both cases, so zero here shows that neither swap got as far as
    // fetching an object.
    EXPECT_EQ(store_->objectGets, 0);
  }
}

TEST_F(ManagerTest, ReplacedRootStopsMutations) {
  auto m = open();
  ASSERT_OK(base::RenameFile(root_, root_ + ".old"));
  ASSERT_OK(base::MakeDir(root_, 0700));
  // The new root has the same path and mode, leaving identity as the difference. The check is
  // called directly for its exact message, then reached through AcquireFull.
  base::Error err = m->configuredRootMatches();
  EXPECT_EQ(err.Message(), "cache: invalid manager options: configured root identity changed");
  auto r = m->AcquireFull(base::Background(), store_, &commit(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidManagerOptions));
}

TEST(PathWithin, Cases) {
  struct Case {
    const char* base;
    const char* target;
    bool within;
  };
  // "/rx" shares a string prefix with "/r" but not a component, and "..a" is an ordinary name, so
  // comparisons must be by whole component. Dots are resolved first: "/r/a/../b" becomes "/r/b",
  // inside, while "/r/../x" becomes "/x", outside.
  const Case kCases[] = {
      {"/r", "/r", true},         {"/r", "/r/a", true},     {"/r", "/r/..a", true},
      {"/r", "/r/../x", false},   {"/r", "/rx", false},     {"/r", "/", false},
      {"/", "/anything", true},   {"/r/s", "/r", false},    {"/r", "/r/a/../b", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(pathWithin(c.base, c.target), c.within) << c.base << " " << c.target;
}

TEST(RandomHex, SixteenBytes) {
  auto a = randomHex(16);
  auto b = randomHex(16);
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Each byte becomes two hex digits, so 16 bytes give 32 characters.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Accepts at most cap bytes per write.
class shortWriter final : public base::Writer {
 public:
  // Reports a short count without an error: five bytes offered gives 3. The caller has to compare
  // counts to notice.
  base::Result<size_t> Write(std::string_view data) override { return std::min<size_t>(data.size(), 3); }
};

TEST(CopyContext, CancelledAndShortWrites) {
  std::string out;
  base::StringWriter w(&out);
  base::StringReader r("hello world");
  // Smaller than the 11-byte input, so the copy needs at least three rounds.
  char buf[4];
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the copy starts, so the empty output shows that the context is checked before
  // the first write.
  cancel();
  auto cancelled = copyContext(ctx, w, r, buf);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  EXPECT_TRUE(out.empty());

  base::StringReader r2("hello world");
  auto copied = copyContext(base::Background(), w, r2, buf);
  ASSERT_OK(copied);
  EXPECT_EQ(*copied, 11);
  EXPECT_EQ(out, "hello world");

  shortWriter sw;
  base::StringReader r3("hello");
  // Starts at -1 so that the final check passes only if copyContext sets it. The first read can
  // fill the buffer with "hell"; the writer takes 3 of those 4 bytes, and the copy stops there.
  // The count comes back through the pointer because a failed result carries just the error.
  int64_t written = -1;
  auto shorted = copyContext(base::Background(), sw, r3, buf, &written);
  EXPECT_EQ(shorted.error(), base::ErrShortWrite);
  EXPECT_EQ(written, 3);
}

}  // namespace
}  // namespace quorvantis::cache
