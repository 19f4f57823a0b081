#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "test/testing.h"

namespace base {
namespace {

// Sets TMPDIR (or unsets it for nullopt) for the life of the value.
class tmpdirAs {
 public:
  explicit tmpdirAs(const std::optional<std::string>& v) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (v) {
      EXPECT_EQ(::setenv("TMPDIR", v->c_str(), 1), 0);
    } else {
      EXPECT_EQ(::unsetenv("TMPDIR"), 0);
    }
  }
  ~tmpdirAs() {
    if (old_) {
      EXPECT_EQ(::setenv("TMPDIR", old_->c_str(), 1), 0);
    } else {
      EXPECT_EQ(::unsetenv("TMPDIR"), 0);
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TempRoot, TmpdirWhenSetAndNotEmptyElseTmp) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  };
  const Case kCases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/var/scratch", "/var/scratch"},
  };
  for (const Case& c : kCases) {
    tmpdirAs env(c.tmpdir);
    EXPECT_EQ(TempRoot(), c.want) << c.tmpdir.value_or("<unset>");
  }
}

TEST(MakeTempDir, NewOwnerOnlyDirectoriesUnderTheRoot) {
  qvtest::TempDir root;
  tmpdirAs env(root.path());
  auto a = MakeTempDir("made-");
  auto b = MakeTempDir("made-");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  for (const std::string& dir : {*a, *b}) {
    EXPECT_EQ(path::Dir(dir), root.path());
    EXPECT_TRUE(path::Base(dir).starts_with("made-")) << dir;
    EXPECT_EQ(path::Base(dir).size(), std::string("made-XXXXXX").size()) << dir;
    auto st = StatPath(dir);
    ASSERT_OK(st);
    EXPECT_TRUE(S_ISDIR(st->st_mode)) << dir;
    EXPECT_EQ(st->st_mode & 0777, 0700u) << dir;
  }
}

TEST(MakeTempDir, MissingRootIsAnErrorNamingThePath) {
  qvtest::TempDir root;
  tmpdirAs env(root.Join("missing"));
  auto made = MakeTempDir("made-");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().Message().starts_with("mkdtemp " + root.Join("missing/made-"))) << made.error().Message();
}

// A descriptor number made on one thread and ended unseen by a sanitizer
// (as gRPC's library closes the connections the server hands it) is then
// taken by a listing on another thread: the listing, which makes and ends
// its own descriptor, draws no report.
TEST(ListDir, TakesADescriptorNumberEndedUnseen) {
  qvtest::TempDir dir;
  ASSERT_OK(WriteFile(dir.Join("a"), "x"));
  const int before = qvtest::SanitizerReports();
  std::atomic<int> made{-1};
  std::atomic<bool> done{false};
  std::thread maker([&] {
    made.store(::open("/dev/null", O_RDONLY | O_CLOEXEC), std::memory_order_relaxed);
    while (!done.load(std::memory_order_relaxed)) std::this_thread::yield();
  });
  int fd;
  while ((fd = made.load(std::memory_order_relaxed)) == -1) std::this_thread::yield();
  ASSERT_GE(fd, 0);
  ::syscall(SYS_close, fd);  // past the sanitizer's interceptor
  auto names = ListDir(dir.path());
  done.store(true, std::memory_order_relaxed);
  maker.join();
  ASSERT_OK(names);
  EXPECT_EQ(*names, std::vector<std::string>{"a"});
  EXPECT_EQ(qvtest::SanitizerReports(), before);
}

}  // namespace
}  // namespace base
