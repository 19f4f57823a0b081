/*
 * These tests bring a cache directory into a half-finished or damaged state, then check what
 * opening a manager on it, or scrubbing it, leaves behind. Two tests get there by killing a forked
 * child at a named test point. The parent then looks at the raw directories before it opens its
 * own manager on the same root. The other tests alter files under the root directly, or cancel a
 * context in the middle of a scrub.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/cache_testing.h"
#include "internal/cache/manager_seams.h"
#include "internal/cache/full_verify.h"

namespace quorvantis::cache {
namespace {

using seams = testing::managerSeams;

using testing::cacheTest;
using testing::names;

class RecoveryTest : public cacheTest {
 protected:
  // An entry's directory is named by the hex of its commit's metadata digest. The digest is
  // dereferenced unchecked, so the commit for id must have one.
  std::string finalPath(Manager& m, uint8_t id) {
    return base::path::Join(seams::fullRoot(m), digestHex(*metadataDigest(&commit(id))));
  }
  // Runs body in a forked child that is killed at the named point.
  void crashAt(const std::string& point, ManagerOptions o, const std::function<void(Manager&)>& body) {
    // A fork carries over only the calling thread, so the callers have no manager open in the
    // parent here and the child opens its own.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must work on the directory the parent inspects afterwards.
      if (o.Root.empty()) o.Root = root_;
      auto m = OpenManager(o);
      // _exit skips the exit handlers and test reporting the child inherited. Codes 3 and 4 tell a
      // failed open from a point that was not reached.
      if (!m.has_value()) ::_exit(3);
      seams::testPoint(**m) = [point](std::string_view at) {
        // SIGKILL cannot be caught, so no destructor runs and the disk stays as it was at that
        // point.
        if (at == point) ::raise(SIGKILL);
      };
      body(**m);
      ::_exit(4);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A fatal assertion returns from this helper only; the calling test goes on to its own checks.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }
};

TEST_F(RecoveryTest, CrashDuringHydrationLeavesNothingAfterReopen) {
  const v1::SegmentCommit& c = commit(1);
  crashAt("restored", {}, [&](Manager& m) { (void)m.AcquireFull(base::Background(), store_, &c); });
  auto fullRoot = base::path::Join(root_, "segments/sha256");
  std::vector<std::string> left = names(fullRoot);
  ASSERT_EQ(left.size(), 1u);  // the partial directory
  EXPECT_NE(left[0].find(".partial."), std::string::npos);
  // A temporary restore directory beside it, and a name that is not ours.
  ASSERT_OK(base::MakeDir(base::path::Join(fullRoot, "." + left[0] + ".partial-12"), 0700));
  ASSERT_OK(base::MakeDir(base::path::Join(fullRoot, "not-ours"), 0700));
  auto m = open();
  // Opening removes both partial directories but keeps a name it does not recognise.
  EXPECT_EQ(names(seams::fullRoot(*m)), std::vector<std::string>{"not-ours"});
  EXPECT_FALSE(m->FullCached(&c));
  // The interrupted attempt must not stand in the way of a new one.
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &c));
}

TEST_F(RecoveryTest, CrashDuringEvictionLeavesNothingAfterReopen) {
  const v1::SegmentCommit& a = commit(1);
  const v1::SegmentCommit& b = commit(2);
  {
    // This scope closes the first manager before the child opens the same root.
    auto m = open();
    ASSERT_OK(m->AcquireFull(base::Background(), store_, &a));
  }
  // With room for one entry, admitting b forces a out. The child dies once a has been moved to the
  // recovery directory but not yet deleted.
  crashAt("detached", ManagerOptions{.Full = {.MaxEntries = 1}},
          [&](Manager& m) { (void)m.AcquireFull(base::Background(), store_, &b); });
  std::vector<std::string> detached = names(base::path::Join(root_, "recovery"));
  ASSERT_EQ(detached.size(), 1u);
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(detached[0].rfind("evict.", 0), 0u);
  ASSERT_OK(base::MakeDir(base::path::Join(root_, "recovery/keep-me"), 0700));
  auto m = open(ManagerOptions{.Full = {.MaxEntries = 1}});
  EXPECT_EQ(names(seams::recoveryRoot(*m)), std::vector<std::string>{"keep-me"});
  // Neither entry survives: a had already been detached and b was not yet in place.
  EXPECT_TRUE(names(seams::fullRoot(*m)).empty());
  EXPECT_FALSE(m->FullCached(&a));
  EXPECT_FALSE(m->FullCached(&b));
}

TEST_F(RecoveryTest, DamagedFinalsAreQuarantinedAtOpen) {
  const std::string target = dir_.Join("elsewhere");
  ASSERT_OK(base::MakeDir(target, 0700));
  ASSERT_OK(base::WriteFile(base::path::Join(target, "keep"), "k", 0600));
  std::string noReceipt, linked, misnamed;
  {
    auto m = open();
    for (uint8_t id : {1, 2, 3}) ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(id)));
    // Entry 1 loses its receipt, entry 2 gets a wrong name and a symlink poses as an entry. Entry
    // 3 stays intact as the control.
    noReceipt = finalPath(*m, 1);
    ASSERT_OK(base::RemoveFile(base::path::Join(noReceipt, "CACHE-RECEIPT")));
    // A valid entry under another digest's name.
    misnamed = base::path::Join(seams::fullRoot(*m), std::string(64, 'a'));
    ASSERT_OK(base::RenameFile(finalPath(*m, 2), misnamed));
    linked = base::path::Join(seams::fullRoot(*m), std::string(64, 'b'));
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
  }
  auto m = open();
  EXPECT_EQ(names(seams::fullRoot(*m)), std::vector<std::string>{base::path::Base(finalPath(*m, 3))});
  EXPECT_TRUE(m->FullCached(&commit(3)));
  std::vector<std::string> quarantined = names(seams::quarantineRoot(*m));
  ASSERT_EQ(quarantined.size(), 3u);
  int links = 0;
  for (const std::string& n : quarantined) {
    // Lstat looks at the link itself; following it would report the target directory and leave
    // links at 0.
    auto st = base::LstatPath(base::path::Join(seams::quarantineRoot(*m), n));
    ASSERT_OK(st);
    if (S_ISLNK(st->st_mode)) links++;
  }
  EXPECT_EQ(links, 1);
  EXPECT_EQ(names(target), std::vector<std::string>{"keep"});  // the link's target is untouched
  Stats s = m->GetStats();
  EXPECT_EQ(s.QuarantinedEntries, 3);
  EXPECT_GT(s.QuarantinedBytes, 0);
  // Counted again after another restart.
  auto again = open();
  EXPECT_EQ(again->GetStats().QuarantinedEntries, 3);
}

TEST_F(RecoveryTest, ScrubQuarantinesModifiedIdleEntriesOnly) {
  auto m = open();
  std::unique_ptr<FullHandle> pinned;
  for (uint8_t id : {1, 2, 3}) {
    auto h = m->AcquireFull(base::Background(), store_, &commit(id));
    ASSERT_OK(h);
    // Keeping this handle pins entry 3, while the other two handles are dropped at the end of each
    // pass.
    if (id == 3) pinned = std::move(*h);
  }
  ScrubStats stats;
  // A limit of 0 examines nothing, although three entries are resident.
  ASSERT_OK(m->ScrubFull(base::Background(), 0, &stats));
  EXPECT_EQ(stats.Examined, 0);
  // A data file of 1 changed; a named pipe planted in 2 must not block.
  const std::string manifest = base::path::Join(finalPath(*m, 1), "MANIFEST");
  auto bytes = base::ReadFile(manifest);
  ASSERT_OK(bytes);
  std::string changed = *bytes;
  // Flipping one bit keeps the file's size, so only its content can give the change away.
  changed[0] ^= 1;
  ASSERT_OK(base::WriteFile(manifest, changed, 0600));
  ASSERT_EQ(::mkfifo(base::path::Join(finalPath(*m, 2), "cf_meta/fifo").c_str(), 0600), 0);
  ASSERT_OK(m->ScrubFull(base::Background(), 100, &stats));
  // Examined includes the pinned, unchanged entry 3; only 1 and 2 are quarantined.
  EXPECT_EQ(stats.Examined, 3);
  EXPECT_EQ(stats.Quarantined, 2);
  EXPECT_GT(stats.BytesRead, 0);
  EXPECT_FALSE(m->FullCached(&commit(1)));
  EXPECT_FALSE(m->FullCached(&commit(2)));
  EXPECT_TRUE(m->FullCached(&commit(3)));
  // The next acquisition hydrates it again.
  const int before = store_->objectGets;
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(1)));
  // More object reads prove that the entry came from the store again and not from a leftover on
  // disk.
  EXPECT_GT(store_->objectGets, before);
}

TEST_F(RecoveryTest, CancelledScrubQuarantinesNothing) {
  auto m = open();
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(1)));
  const std::string manifest = base::path::Join(finalPath(*m, 1), "MANIFEST");
  auto bytes = base::ReadFile(manifest);
  ASSERT_OK(bytes);
  // The extra byte gives the scrub a real reason to quarantine, so the zero below is due to the
  // cancellation.
  ASSERT_OK(base::WriteFile(manifest, *bytes + "x", 0600));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init capture gives the hook its own copy of cancel.
  seams::testPoint(*m) = [cancel = cancel](std::string_view at) {
    if (at == "scrub-verify") cancel();
  };
  ScrubStats stats;
  base::Error err = m->ScrubFull(ctx, 10, &stats);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(stats.Examined, 1);
  EXPECT_EQ(stats.Quarantined, 0);
  EXPECT_TRUE(m->FullCached(&commit(1)));
  EXPECT_TRUE(names(seams::quarantineRoot(*m)).empty());
  base::UniqueLock l(seams::mu(*m));
  // A flag left set would keep the entry from ever counting as evictable.
  EXPECT_FALSE(seams::entries(*m).begin()->second->scrubbing);
}

}  // namespace
}  // namespace quorvantis::cache
