/*
 * Exercises the deletion queue against real files in a temporary directory. While a pause is in
 * force, a requested deletion is held back and counted; when the last pause ends, by resume, a
 * call, destruction or assignment, the held files go from disk. Each fixture test makes files,
 * requests removals through the one shared deletionState, and then compares what exists on disk
 * with the queued and deferred counts. The last test checks the file identity used to tell one
 * file from another at a path.
 */
#include "orbelkv/internal/deletions.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

class DeletionsTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name, std::string_view data = "x") {
    std::string p = dir_.Join(name);
    EXPECT_OK(base::WriteFile(p, data));
    return p;
  }
  // Looks at the path itself without following a link. A failure of the lookup for another reason
  // than absence also reads as false.
  static bool Exists(const std::string& p) { return base::LstatPath(p).has_value(); }

  // Declared before dels_, so it is destroyed after it; the directory outlives the deletion state.
  // Pauses are locals of the test bodies and end before both.
  qvtest::TempDir dir_;
  deletionState dels_;
};

TEST_F(DeletionsTest, WithoutPauseRemovesAtOnce) {
  std::string p = File("1.klog");
  dels_.removeFileDeferred(p);
  EXPECT_FALSE(Exists(p));
  // The file was removed directly, and deferred() counts only deletions that had to wait.
  EXPECT_EQ(dels_.deferred(), 0);
  // A missing file is not an error and queues nothing.
  dels_.removeFileDeferred(p);
  EXPECT_FALSE(dels_.deletionsPaused().paused);
}

TEST_F(DeletionsTest, PausedDeletionRunsOnResume) {
  std::string a = File("1.klog");
  std::string b = File("2.blob");
  deletionPause pause = dels_.pauseDeletions();
  dels_.removeFileDeferred(a);
  dels_.removeFileDeferred(b);
  EXPECT_TRUE(Exists(a));
  EXPECT_TRUE(Exists(b));
  deletionStatus st = dels_.deletionsPaused();
  EXPECT_TRUE(st.paused);
  EXPECT_EQ(st.queued, 2);
  // Both counts are 2 here but part ways after the resume: queued falls back to 0 as the files go,
  // while deferred is a running total.
  EXPECT_EQ(dels_.deferred(), 2);

  pause.resume();
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  st = dels_.deletionsPaused();
  EXPECT_FALSE(st.paused);
  EXPECT_EQ(st.queued, 0);
  EXPECT_EQ(dels_.deferred(), 2);  // never decreases
}

TEST_F(DeletionsTest, NestedPausesWaitForTheLast) {
  std::string p = File("3.klog");
  deletionPause first = dels_.pauseDeletions();
  deletionPause second = dels_.pauseDeletions();
  dels_.removeFileDeferred(p);
  // Calling the pause is the same as calling resume() on it. One of two pauses is still in force,
  // so the file stays.
  first();
  EXPECT_TRUE(Exists(p));
  EXPECT_TRUE(dels_.deletionsPaused().paused);
  // Resuming the same pause again does not end the other one.
  first();
  EXPECT_TRUE(Exists(p));
  EXPECT_TRUE(dels_.deletionsPaused().paused);
  second.resume();
  EXPECT_FALSE(Exists(p));
  second.resume();
  first.resume();
  EXPECT_FALSE(dels_.deletionsPaused().paused);
  // The count did not go below zero: a new deletion happens at once.
  std::string q = File("4.klog");
  dels_.removeFileDeferred(q);
  EXPECT_FALSE(Exists(q));
}

TEST_F(DeletionsTest, ReplacedFileIsKept) {
  std::string p = File("5.klog", "old");
  deletionPause pause = dels_.pauseDeletions();
  dels_.removeFileDeferred(p);
  // A new file (made while the old one exists, so a new inode) takes the path.
  std::string fresh = File("5.klog.tmp", "new");
  // The rename puts a different file at the queued path. Deleting by name alone on resume would
  // lose the new contents.
  ASSERT_OK(base::RenameFile(fresh, p));
  pause.resume();
  ASSERT_TRUE(Exists(p));
  EXPECT_EQ(*base::ReadFile(p), "new");
}

TEST_F(DeletionsTest, MissingFileIsNotQueued) {
  deletionPause pause = dels_.pauseDeletions();
  dels_.removeFileDeferred(dir_.Join("missing.klog"));
  EXPECT_EQ(dels_.deletionsPaused().queued, 0);
  EXPECT_EQ(dels_.deferred(), 0);
}

TEST_F(DeletionsTest, PauseResumesOnEveryExit) {
  std::string p = File("6.klog");
  {
    deletionPause pause = dels_.pauseDeletions();
    // The move hands the pause over: pause becomes inactive, and its destruction must not end what
    // moved now holds. The deletion therefore runs when moved leaves the scope.
    deletionPause moved = std::move(pause);
    EXPECT_FALSE(pause.active());
    EXPECT_TRUE(moved.active());
    dels_.removeFileDeferred(p);
    EXPECT_TRUE(Exists(p));
  }
  EXPECT_FALSE(Exists(p));
  EXPECT_FALSE(dels_.deletionsPaused().paused);

  // Assigning over a pause in force ends it.
  std::string q = File("7.klog");
  deletionPause a = dels_.pauseDeletions();
  dels_.removeFileDeferred(q);
  // The assigned value holds no pause, so the assignment leaves a inactive after ending its old
  // one.
  a = deletionPause();
  EXPECT_FALSE(Exists(q));
}

TEST_F(DeletionsTest, QueueRunsOutsideLaterPauses) {
  std::string p = File("8.klog");
  deletionPause pause = dels_.pauseDeletions();
  dels_.removeFileDeferred(p);
  pause.resume();
  // A deletion requested under a pause that began after the resume waits
  // for that pause only.
  std::string q = File("9.klog");
  deletionPause later = dels_.pauseDeletions();
  dels_.removeFileDeferred(q);
  EXPECT_FALSE(Exists(p));
  EXPECT_TRUE(Exists(q));
  later.resume();
  EXPECT_FALSE(Exists(q));
}

TEST_F(DeletionsTest, ConcurrentRequestsDuringPause) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads * kPerThread; ++i) paths.push_back(File(std::to_string(i) + ".blob"));
  deletionPause pause = dels_.pauseDeletions();
  {
    // The jthreads join when this block closes, so all 100 requests are finished before the queue
    // is counted.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread takes its own stretch of paths, for example 50 to 74 for t = 2, so no path
        // is requested twice. t is captured by value because the loop goes on changing it.
        for (int i = 0; i < kPerThread; ++i) dels_.removeFileDeferred(paths[t * kPerThread + i]);
      });
    }
  }
  EXPECT_EQ(dels_.deletionsPaused().queued, kThreads * kPerThread);
  for (const std::string& p : paths) EXPECT_TRUE(Exists(p));
  pause.resume();
  for (const std::string& p : paths) EXPECT_FALSE(Exists(p)) << p;
}

TEST(StatFileIdent, IdentifiesFilesNotLinks) {
  qvtest::TempDir dir;
  std::string a = dir.Join("a");
  ASSERT_OK(base::WriteFile(a, "a"));
  auto ia = statFileIdent(a);
  ASSERT_TRUE(ia.has_value());
  EXPECT_TRUE(ia->known);
  // A symbolic link has an identity of its own.
  std::string l = dir.Join("l");
  ASSERT_EQ(::symlink(a.c_str(), l.c_str()), 0);
  auto il = statFileIdent(l);
  ASSERT_TRUE(il.has_value());
  // If links were followed, both identities would be the same.
  EXPECT_NE(*ia, *il);
  EXPECT_TRUE(base::Is(statFileIdent(dir.Join("none")).error(), base::ErrNotExist));
}

}  // namespace
}  // namespace orbelkv
