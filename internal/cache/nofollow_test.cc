/*
 * Exercises the link-refusing file operations against real directories, links and named pipes in a
 * temporary tree. The fixture holds an open handle on "root" and keeps a sibling "outside" with
 * one known file; tests plant links from the first to the second, run an operation through the
 * handle and then check that the outside did not change. Set-up and inspection use ordinary path
 * calls, so they do not depend on the code under test, apart from the opening of the root itself.
 * Exact messages and errno values are compared where they show which check refused the input.
 */
#include "internal/cache/nofollow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "internal/cache/dirlist.h"
#include "internal/cache/errors.h"
#include "test/testing.h"

namespace quorvantis::cache {
namespace {

// A temporary tree with an open handle on its "root" directory and an
// "outside" directory that no operation below the root may touch.
class NoFollowTest : public ::testing::Test {
 protected:
  // The root is opened by the function under test, which refuses a link in any component, so the
  // temporary directory's own path must contain none.
  void SetUp() override {
    ASSERT_OK(base::MakeDir(tmp_.Join("root"), 0700));
    ASSERT_OK(base::MakeDir(tmp_.Join("outside"), 0700));
    ASSERT_OK(base::WriteFile(tmp_.Join("outside/secret"), "keep"));
    auto root = openAbsoluteDirectoryNoFollow(tmp_.Join("root"), false, 0700);
    ASSERT_TRUE(root) << root.error().Message();
    root_ = std::move(*root);
  }

  std::string at(std::string_view rel) const { return tmp_.Join("root/" + std::string(rel)); }
  void mkdir(std::string_view rel) { ASSERT_OK(base::MakeDir(at(rel), 0700)) << rel; }
  void write(std::string_view rel, std::string_view data) { ASSERT_OK(base::WriteFile(at(rel), data)) << rel; }
  // The target is stored as given, so a relative one such as "real" is resolved from the directory
  // that holds the link.
  void link(std::string_view target, std::string_view rel) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), at(rel).c_str()), 0) << rel;
  }
  void fifo(std::string_view rel) { ASSERT_EQ(::mkfifo(at(rel).c_str(), 0600), 0) << rel; }
  // Compares the whole listing as well as the contents, so a file created behind a link is noticed
  // just as a changed or deleted one is.
  void outsideIntact() {
    auto names = base::ListDir(tmp_.Join("outside"));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"secret"});
    EXPECT_EQ(*base::ReadFile(tmp_.Join("outside/secret")), "keep");
  }
  // Gives 0 when the error carries no system error, which equals none of the codes the tests
  // expect.
  static int errnoOf(const base::Error& err) {
    auto* sys = base::As<base::SysError>(err);
    return sys ? sys->errnum() : 0;
  }
  // A link opened with O_NOFOLLOW fails with ELOOP, or with ENOTDIR when
  // O_DIRECTORY is checked first.
  static bool linkRefused(const base::Error& err) { return errnoOf(err) == ELOOP || errnoOf(err) == ENOTDIR; }
  // Sorts the paths because a directory listing comes in no fixed order.
  std::vector<std::string> walk(std::string_view rel, int batch) {
    std::vector<std::string> seen;
    base::Error err = walkDirectoryNoFollow(root_, rel, batch, [&](const std::string& p) {
      seen.push_back(p);
      return base::Error();
    });
    EXPECT_OK(err);
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  // Members are destroyed in reverse order, so root_ is closed before tmp_ goes away; keep this
  // order.
  qvtest::TempDir tmp_;
  base::File root_;
};

TEST(ValidateSingleComponent, RefusesOnlyUnsafeNames) {
  for (std::string_view bad : {"", ".", "..", "a/b", "/a", "a/", "a\\b", "\\"}) {
    base::Error err = validateSingleComponent(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(base::Is(err, ErrInvalidManagerOptions));
    EXPECT_EQ(err.Message(), base::Sprintf("cache: invalid manager options: unsafe path component %q", bad));
  }
  // Dots inside a longer name are harmless: only the exact names "." and ".." are refused, so
  // "a..b" and "..." must pass.
  for (std::string_view good : {".hidden", "a..b", "...", "segment-01", "CACHE-RECEIPT"}) {
    EXPECT_OK(validateSingleComponent(good)) << good;
  }
}

TEST_F(NoFollowTest, RefusesPathsThatAreNotCleanAndRelative) {
  mkdir("a");
  // The file exists, and several of the spellings below would reach it if the system resolved
  // them. A refusal therefore comes from the check on the text and not from a missing file.
  write("a/b", "x");
  struct Case {
    std::string_view rel;
    std::string_view message;
  };
  const Case kCases[] = {
      {"", "unsafe descriptor-relative path \"\""},
      {"./a/b", "unsafe descriptor-relative path \"./a/b\""},
      {"a/./b", "unsafe descriptor-relative path \"a/./b\""},
      {"a/b/", "unsafe descriptor-relative path \"a/b/\""},
      {"/a/b", "unsafe descriptor-relative path \"/a/b\""},
      {"../root/a/b", "unsafe descriptor-relative path \"../root/a/b\""},
      {"..", "unsafe descriptor-relative path \"..\""},
      {"a//b", "unsafe descriptor-relative path \"a//b\""},
      {"x/../a/b", "unsafe descriptor-relative path \"x/../a/b\""},
      {".", "invalid descriptor-relative path \".\""},
  };
  // "." has a different message because it is already clean: it passes the first check in
  // openParentNoFollow and is stopped by the one on the last element.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    // Both kinds of open are tried because a name without a slash can take the short way in
    // openReadNoFollow, and a bad one must not.
    for (bool directory : {false, true}) {
      auto f = openReadNoFollow(root_, c.rel, directory);
      ASSERT_FALSE(f);
      EXPECT_TRUE(base::Is(f.error(), ErrInvalidManagerOptions));
      EXPECT_EQ(f.error().Message(), "cache: invalid manager options: " + std::string(c.message));
    }
    EXPECT_FALSE(createWriteNoFollow(root_, c.rel, 0600));
    EXPECT_FALSE(openAppendNoFollow(root_, c.rel, 0600));
  }
  auto ok = openReadNoFollow(root_, "a/b", false);
  ASSERT_TRUE(ok) << ok.error().Message();
  // A default-constructed File holds no descriptor, and openParentNoFollow refuses it before
  // looking at the path.
  EXPECT_FALSE(openParentNoFollow(base::File(), "a/b"));
}

TEST_F(NoFollowTest, NeverFollowsALink) {
  mkdir("real");
  write("real/f", "data");
  link(tmp_.Join("outside"), "escape");  // a link to a directory outside the root
  link("real", "inner");                 // a link to a directory inside it
  link("real/f", "flink");

  // A link as an intermediate directory: every operation through it fails
  // with the system's error, and nothing appears behind it.
  for (std::string_view via : {"escape", "inner"}) {
    SCOPED_TRACE(via);
    const std::string v(via);
    // Behind "inner" there is no "secret", so following that link would give a not-found error.
    // Requiring ELOOP or ENOTDIR shows that the walk stopped at the link itself.
    auto r = openReadNoFollow(root_, v + "/secret", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(linkRefused(r.error())) << r.error().Message();
    // Both forms below expect failure: a Result is false when it failed, while a base::Error is
    // true when it holds an error.
    EXPECT_FALSE(createWriteNoFollow(root_, v + "/new", 0600));
    EXPECT_FALSE(openAppendNoFollow(root_, v + "/log", 0600));
    EXPECT_TRUE(makeDirectoriesNoFollow(root_, v + "/d", 0700));
    EXPECT_TRUE(walkDirectoryNoFollow(root_, v, 1, [](const std::string&) { return base::Error(); }));
    EXPECT_TRUE(walkDirectoriesPostorder(root_, v));
    EXPECT_FALSE(treeBytesAtNoFollow(root_, v, 1));
  }
  // A link as the last element.
  for (bool directory : {false, true}) {
    auto r = openReadNoFollow(root_, directory ? "inner" : "flink", directory);
    ASSERT_FALSE(r);
    // O_DIRECTORY may report the link as "not a directory" first.
    EXPECT_TRUE(directory ? linkRefused(r.error()) : errnoOf(r.error()) == ELOOP) << r.error().Message();
  }
  // Creation over any existing name fails, a link or a dangling link included.
  link(tmp_.Join("outside/absent"), "dangling");
  // O_EXCL reports the existing name before the link matters, so the outcome is ErrExist and not
  // ELOOP, whatever the link points to.
  for (std::string_view name : {"flink", "dangling", "real/f", "escape"}) {
    auto c = createWriteNoFollow(root_, name, 0600);
    ASSERT_FALSE(c) << name;
    EXPECT_TRUE(base::Is(c.error(), base::ErrExist)) << c.error().Message();
  }
  // Appending creates a missing file without O_EXCL, so only O_NOFOLLOW keeps this call from
  // making "outside/absent" through the dangling link; the check on that path below confirms it
  // was not made.
  auto a = openAppendNoFollow(root_, "dangling", 0600);
  ASSERT_FALSE(a);
  EXPECT_EQ(errnoOf(a.error()), ELOOP);
  EXPECT_FALSE(base::StatPath(tmp_.Join("outside/absent")));
  outsideIntact();
}

TEST_F(NoFollowTest, ADirectorySwappedForALinkIsNotEntered) {
  mkdir("entry");
  write("entry/data", "abc");
  // This handle is taken before the swap and must go on naming the original directory afterwards.
  auto held = openReadNoFollow(root_, "entry", true);
  ASSERT_TRUE(held);
  // Swap the directory for a link to the outside after it was opened.
  ASSERT_OK(base::RenameFile(at("entry"), at("moved")));
  link(tmp_.Join("outside"), "entry");

  // Opening by name from the root meets the link as an intermediate component, while
  // treeBytesAtNoFollow meets it as the last one; both have to fail.
  EXPECT_FALSE(openReadNoFollow(root_, "entry/secret", false));
  EXPECT_FALSE(createWriteNoFollow(root_, "entry/planted", 0600));
  EXPECT_FALSE(treeBytesAtNoFollow(root_, "entry", 1));
  // The handle still names the directory it opened, wherever it went.
  auto viaHeld = openReadNoFollow(*held, "data", false);
  ASSERT_TRUE(viaHeld);
  // The /proc path leads to the open directory itself, so even an ordinary read by path finds the
  // data under its new name.
  auto proc = descriptorDirectoryPath(*held);
  ASSERT_TRUE(proc);
  EXPECT_EQ(*base::ReadFile(*proc + "/data"), "abc");
  // Removing the swapped name removes the link only.
  ASSERT_OK(removeAllNoFollow(root_, "entry"));
  // Looks at the name without following it, so a link left behind would still be seen.
  EXPECT_FALSE(base::LstatPath(at("entry")));
  outsideIntact();
  EXPECT_EQ(*base::ReadFile(at("moved/data")), "abc");
}

TEST_F(NoFollowTest, RemoveAllRemovesTreesAndLinksButNeverTargets) {
  mkdir("t");
  mkdir("t/a");
  mkdir("t/a/b");
  // With b this makes 151 entries in t/a, so removal has to read the listing at least three times
  // before the last, empty one.
  for (int i = 0; i < 150; i++) write("t/a/f" + std::to_string(i), "x");  // several 64-name batches
  write("t/a/b/g", "y");
  link(tmp_.Join("outside"), "t/a/b/escape");
  link(tmp_.Join("outside/secret"), "t/flink");
  link(tmp_.Join("outside"), "top");

  // "top" cannot be opened as a directory without following it, so removal falls back to unlinking
  // the name.
  ASSERT_OK(removeAllNoFollow(root_, "top"));
  ASSERT_OK(removeAllNoFollow(root_, "t"));
  ASSERT_OK(removeAllNoFollow(root_, "missing"));
  EXPECT_EQ(*base::ListDir(at("")), std::vector<std::string>{});
  outsideIntact();
  // Refused for the slash alone, before the system is asked whether the path exists.
  EXPECT_TRUE(base::Is(removeAllNoFollow(root_, "a/b"), ErrInvalidManagerOptions));
  EXPECT_TRUE(base::Is(removeAllNoFollow(root_, ".."), ErrInvalidManagerOptions));
}

TEST_F(NoFollowTest, ANamedPipeFailsTheTreeOperationsWithoutBlocking) {
  mkdir("entry");
  mkdir("entry/sub");
  write("entry/sub/data", "abc");
  // The pipe sits one level below the start, so its error also has to come up unchanged through
  // the recursion.
  fifo("entry/sub/receipt");

  auto bytes = treeBytesAtNoFollow(root_, "entry", 4);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(base::Is(bytes.error(), ErrCorruptFullSegment));
  EXPECT_EQ(bytes.error().Message(), "cache: corrupt full-segment entry: non-regular file in cache-owned tree");

  base::Error walked = walkDirectoryNoFollow(root_, "entry", 4, [](const std::string&) { return base::Error(); });
  ASSERT_TRUE(walked);
  EXPECT_TRUE(base::Is(walked, ErrCorruptFullSegment));
  // The message ends in "<nil>" because Stat and Close both succeeded; the file type alone caused
  // the refusal.
  EXPECT_EQ(walked.Message(), "cache: corrupt full-segment entry: non-regular cache entry \"entry/sub/receipt\": <nil>");

  // A read open returns at once.
  auto r = openReadNoFollow(root_, "entry/sub/receipt", false);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_OK(r->Close());
  // An append open without a reader fails at once; with one it is refused
  // as not a regular file.
  auto noReader = openAppendNoFollow(root_, "entry/sub/receipt", 0600);
  ASSERT_FALSE(noReader);
  EXPECT_EQ(errnoOf(noReader.error()), ENXIO);
  // This handle must stay open: it is the pipe's reader, and without it the next open would fail
  // with ENXIO before the file type is checked.
  auto reader = openReadNoFollow(root_, "entry/sub/receipt", false);
  ASSERT_TRUE(reader);
  auto withReader = openAppendNoFollow(root_, "entry/sub/receipt", 0600);
  ASSERT_FALSE(withReader);
  // Compares with the error value itself, since openAppendNoFollow returns it without wrapping.
  EXPECT_EQ(withReader.error(), ErrAccessLogUnavailable);
}

TEST_F(NoFollowTest, TreesHoldDirectoriesDownToEightLevels) {
  std::string deep = "t";
  mkdir(deep);
  // Directory t is depth 0 and d8 is depth 8, the last one that the limit of 9 lets through.
  for (int i = 1; i <= 8; i++) {
    deep += "/d" + std::to_string(i);
    mkdir(deep);
  }
  write(deep + "/leaf", "12345");
  write("t/top", "ab");
  auto bytes = treeBytesAtNoFollow(root_, "t", 1);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Five bytes in the deepest leaf plus two in t/top; directories add nothing.
  EXPECT_EQ(*bytes, 7);
  EXPECT_EQ(walk("t", 1), (std::vector<std::string>{"t/d1/d2/d3/d4/d5/d6/d7/d8/leaf", "t/top"}));

  // An empty directory is enough, because the depth is tested on entry and before the listing is
  // read.
  mkdir(deep + "/d9");  // nine levels below the start, empty
  bytes = treeBytesAtNoFollow(root_, "t", 1);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Message(), "cache: corrupt full-segment entry: cache-owned tree exceeds traversal depth");
  base::Error walked = walkDirectoryNoFollow(root_, "t", 1, [](const std::string&) { return base::Error(); });
  EXPECT_EQ(walked.Message(), "cache: corrupt full-segment entry: cache entry exceeds traversal depth");
  // Removal and syncing have no depth limit.
  EXPECT_OK(syncDirectoryTree(root_));
  EXPECT_OK(removeAllNoFollow(root_, "t"));
}

TEST_F(NoFollowTest, WalkVisitsRegularFilesAndRefusesLinks) {
  mkdir("e");
  mkdir("e/orbelkv");
  write("e/CACHE-RECEIPT", "r");
  write("e/orbelkv/MANIFEST", "m");
  write("e/orbelkv/000001.sst", "s");
  // A batch of 0 is raised to 1; the batch size must not change which files are found.
  for (int batch : {0, 1, 2, 100}) {
    EXPECT_EQ(walk("e", batch),
              (std::vector<std::string>{"e/CACHE-RECEIPT", "e/orbelkv/000001.sst", "e/orbelkv/MANIFEST"}));
  }
  // Walking from this handle with an empty rel gives paths relative to the handle, so "e/orbelkv/"
  // no longer stands in front of them.
  auto orbelkv = openReadNoFollow(root_, "e/orbelkv", true);
  ASSERT_TRUE(orbelkv);
  std::vector<std::string> inner;
  ASSERT_OK(walkDirectoryNoFollow(*orbelkv, "", 1, [&](const std::string& p) {
    inner.push_back(p);
    return base::Error();
  }));
  std::sort(inner.begin(), inner.end());
  EXPECT_EQ(inner, (std::vector<std::string>{"000001.sst", "MANIFEST"}));

  // A visit error stops the walk unchanged.
  const base::Error stop = base::NewError("stop");
  // The visit error is joined with the results of closing the directories on the way up, and
  // base::Is must still find it.
  EXPECT_TRUE(base::Is(walkDirectoryNoFollow(root_, "e", 1, [&](const std::string&) { return stop; }), stop));

  link(tmp_.Join("outside/secret"), "e/orbelkv/000002.sst");
  base::Error walked = walkDirectoryNoFollow(root_, "e", 1, [](const std::string&) { return base::Error(); });
  ASSERT_TRUE(walked);
  EXPECT_TRUE(base::Is(walked, ErrCorruptFullSegment));
  // Compares only the start of the message, because what follows "openat " is produced with the
  // system error and is not fixed here.
  EXPECT_EQ(walked.Message().rfind(
                "cache: corrupt full-segment entry: unsafe cache entry \"e/orbelkv/000002.sst\": openat ", 0),
            0u)
      << walked.Message();
  auto bytes = treeBytesAtNoFollow(root_, "e", 1);
  ASSERT_FALSE(bytes);
  // The entry is tried as a directory first, but the error returned is that of the second open.
  // That one has no O_DIRECTORY, so the code is exactly ELOOP and not ENOTDIR.
  EXPECT_EQ(errnoOf(bytes.error()), ELOOP);
  outsideIntact();
}

TEST_F(NoFollowTest, ListingsStartFromTheBeginningThroughADuplicate) {
  for (int i = 0; i < 20; i++) write("f" + std::to_string(i), "xy");
  // Read the whole listing through a duplicate: the offset it shares with
  // the root handle is now at the end.
  auto dup = duplicateDirectory(root_);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->path(), root_.path());
  {
    auto reader = directoryReader::Start(*dup);
    ASSERT_TRUE(reader);
    auto all = reader->Next(1000);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 20u);
  }
  // Twenty files of two bytes each give 40. A listing that went on from the shared offset would
  // find nothing and give 0. A batch of 3 does not divide 20, so a batch that is not full is
  // covered too.
  auto bytes = treeBytesDirectoryNoFollow(root_, 3, 0);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, 40);
  EXPECT_EQ(walk("", 7).size(), 20u);
  // The calls before this one left the shared offset at the end again, this time through the root
  // handle.
  bytes = treeBytesDirectoryNoFollow(*dup, 3, 0);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, 40);
}

TEST_F(NoFollowTest, AbsoluteRootIsOpenedComponentByComponent) {
  // Missing components are created with the given mode; existing ones reused.
  const std::string made = tmp_.Join("made/x/y");
  // The trailing slash is removed by cleaning, so the display name compared below is made without
  // it.
  auto created = openAbsoluteDirectoryNoFollow(made + "/", true, 0700);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->path(), made);
  // The usual umask takes away only group and other bits, so 0700 survives it and can be compared
  // exactly.
  EXPECT_EQ(base::StatPath(tmp_.Join("made/x"))->st_mode & 0777, 0700u);
  EXPECT_TRUE(openAbsoluteDirectoryNoFollow(made, true, 0700));
  EXPECT_TRUE(openAbsoluteDirectoryNoFollow(made, false, 0700));
  EXPECT_FALSE(openAbsoluteDirectoryNoFollow(tmp_.Join("absent"), false, 0700));
  EXPECT_FALSE(base::StatPath(tmp_.Join("absent")));

  // A link as the root or as any parent of it is refused, also with create.
  ASSERT_EQ(::symlink(tmp_.Join("made").c_str(), tmp_.Join("alias").c_str()), 0);
  // Covers the link as the last component, as a parent of existing directories and as a parent of
  // a missing one. Following it in the last case would create "made/new", which is checked after
  // the loop.
  for (const std::string& p : {tmp_.Join("alias"), tmp_.Join("alias/x/y"), tmp_.Join("alias/new")}) {
    SCOPED_TRACE(p);
    auto r = openAbsoluteDirectoryNoFollow(p, true, 0700);
    ASSERT_FALSE(r);
    EXPECT_TRUE(linkRefused(r.error())) << r.error().Message();
  }
  EXPECT_FALSE(base::StatPath(tmp_.Join("made/new")));

  // Nothing is left after the leading slash, so the single empty component is skipped and the
  // handle on "/" itself is returned.
  auto slash = openAbsoluteDirectoryNoFollow("/", false, 0700);
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->path(), "/");
  // Passes create as true to show that a relative root is refused before anything is made.
  auto rel = openAbsoluteDirectoryNoFollow("relative/root", true, 0700);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "cache: invalid manager options: root is not absolute: \"relative/root\"");
}

TEST_F(NoFollowTest, MakeDirectories) {
  mkdir("a");
  // "." and the empty path mean the handle's own directory and succeed without any system call.
  ASSERT_OK(makeDirectoriesNoFollow(root_, ".", 0700));
  ASSERT_OK(makeDirectoriesNoFollow(root_, "", 0700));
  ASSERT_OK(makeDirectoriesNoFollow(root_, "a/b", 0700));
  EXPECT_TRUE(S_ISDIR(base::StatPath(at("a/b"))->st_mode));
  ASSERT_OK(makeDirectoriesNoFollow(root_, "a/b", 0700));  // existing is fine

  write("file", "x");
  link(tmp_.Join("outside"), "lnk");
  // mkdirat reports that "file" exists, which is accepted; opening it as a directory then gives
  // ENOTDIR.
  EXPECT_EQ(errnoOf(makeDirectoriesNoFollow(root_, "file/b", 0700)), ENOTDIR);
  EXPECT_TRUE(linkRefused(makeDirectoriesNoFollow(root_, "lnk/b", 0700)));
  for (std::string_view bad : {"/a", "a/../b", "../a", "a/"}) {
    base::Error err = makeDirectoriesNoFollow(root_, bad, 0700);
    EXPECT_EQ(err.Message(), base::Sprintf("cache: invalid manager options: unsafe directory path %q", bad));
  }
  outsideIntact();

  auto d = makeDirectoryNoFollow(root_, "fresh", 0700);
  ASSERT_TRUE(d);
  // The returned handle must work at once as the base for further operations.
  EXPECT_TRUE(createWriteNoFollow(*d, "inside", 0600));
  EXPECT_TRUE(base::StatPath(at("fresh/inside")));
  EXPECT_EQ(base::StatPath(at("fresh/inside"))->st_mode & 0777, 0600u);
  EXPECT_TRUE(base::Is(makeDirectoryNoFollow(root_, "fresh", 0700).error(), base::ErrExist));
  // mkdirat does not look behind a link, so the name counts as taken even though its target is a
  // directory.
  EXPECT_TRUE(base::Is(makeDirectoryNoFollow(root_, "lnk", 0700).error(), base::ErrExist));
  EXPECT_TRUE(base::Is(makeDirectoryNoFollow(root_, "x/y", 0700).error(), ErrInvalidManagerOptions));
}

TEST_F(NoFollowTest, AppendRenameAndSync) {
  mkdir("dir");
  auto log = openAppendNoFollow(root_, "access.full.log", 0600);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_OK(log->WriteAll("one"));
  ASSERT_OK(log->Close());
  // The second open must neither truncate the file nor write from its start, which "onetwo"
  // proves.
  log = openAppendNoFollow(root_, "access.full.log", 0600);
  ASSERT_TRUE(log);
  ASSERT_OK(log->WriteAll("two"));
  EXPECT_EQ(*base::ReadFile(at("access.full.log")), "onetwo");
  // The system refuses to open a directory for writing, so the error is EISDIR from the open and
  // the later check for a regular file is not reached.
  auto onDir = openAppendNoFollow(root_, "dir", 0600);
  ASSERT_FALSE(onDir);
  EXPECT_EQ(errnoOf(onDir.error()), EISDIR);

  write("a", "1");
  write("b", "2");
  ASSERT_OK(renameNoFollow(root_, "a", "b"));  // replaces
  EXPECT_EQ(*base::ReadFile(at("b")), "1");
  auto dir = openReadNoFollow(root_, "dir", true);
  ASSERT_TRUE(dir);
  ASSERT_OK(renameBetweenNoFollow(root_, "b", *dir, "c"));
  EXPECT_EQ(*base::ReadFile(at("dir/c")), "1");
  // Renaming takes single names only; moving between directories needs a handle on each, as with
  // renameBetweenNoFollow above.
  EXPECT_TRUE(base::Is(renameNoFollow(root_, "dir/c", "d"), ErrInvalidManagerOptions));
  EXPECT_TRUE(base::Is(renameNoFollow(root_, "dir", ".."), ErrInvalidManagerOptions));
  // Both names are valid, so the error comes from renameat itself.
  EXPECT_TRUE(base::Is(renameNoFollow(root_, "absent", "d"), base::ErrNotExist));

  // Syncing enters directories but not links, even dangling ones.
  mkdir("dir/sub");
  // Listed links do not count as directories and are passed over. Opening either one would fail
  // the whole sync, so success shows that they were skipped.
  link(tmp_.Join("outside/gone"), "dir/sub/dangling");
  link(tmp_.Join("outside"), "dir/out");
  EXPECT_OK(syncDirectoryTree(root_));
  EXPECT_OK(walkDirectoriesPostorder(root_, "dir"));
  EXPECT_TRUE(walkDirectoriesPostorder(root_, "dir/out"));  // a link as the start is refused
  EXPECT_FALSE(descriptorDirectoryPath(base::File()));
  outsideIntact();
}

}  // namespace
}  // namespace quorvantis::cache
