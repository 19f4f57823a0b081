/*
 * Tests for the file cache: leases are taken on small files in a temporary directory, then
 * evicted, released or outlived, and the outcome is read from the process itself. Descriptors are
 * probed with fcntl and mappings counted in /proc/self/maps, so a test sees real closes and
 * unmaps, while NumOpen shows what the cache still lists. The two can differ, as a held file stays
 * open after the cache has forgotten it. The order of steps matters: the kernel hands out the
 * lowest free descriptor number, so a check that a file is closed must come before the next open.
 */
#include "orbelkv/internal/cache/file_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "test/testing.h"

namespace orbelkv::cache {
namespace {

bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string readAll(const base::File& f) {
  // Reads at most 64 bytes, so longer test content would come back cut. A failed read fails the
  // test and gives an empty string.
  std::string buf(64, '\0');
  auto n = f.ReadAt(std::span<char>(buf.data(), buf.size()), 0);
  EXPECT_TRUE(n.has_value());
  buf.resize(n.value_or(0));
  return buf;
}

class FileCacheTest : public testing::Test {
 protected:
  std::string makeFile(const std::string& name, const std::string& content) {
    const std::string p = dir_.Join(name);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p) << content;
    return p;
  }
  qvtest::TempDir dir_;
};

TEST_F(FileCacheTest, SharedFileSurvivesEvictUntilLastRelease) {
  const std::string p = makeFile("1.klog", "table one");
  FileCache c(4);
  auto a = c.Acquire(p);
  auto b = c.Acquire(p);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const int fd = a->file().fd();
  EXPECT_EQ(b->file().fd(), fd);
  EXPECT_EQ(c.NumOpen(), 1);

  c.Evict(p);
  EXPECT_EQ(c.NumOpen(), 0);
  // Two holders share the evicted handle: this release takes its count from 2 to 1, and the one by
  // b takes it to 0 and closes the file.
  a->Release();
  EXPECT_TRUE(fdOpen(fd));
  EXPECT_EQ(readAll(b->file()), "table one");

  // A later Acquire opens the file anew.
  auto again = c.Acquire(p);
  ASSERT_TRUE(again.has_value());
  // The numbers must differ, since b still holds the old descriptor open.
  EXPECT_NE(again->file().fd(), fd);

  b->Release();
  EXPECT_FALSE(fdOpen(fd));
  b->Release();  // a second release does nothing
  EXPECT_EQ(c.NumOpen(), 1);
}

// The mappings of path the process holds (lines of /proc/self/maps).
int mappingsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    // The path ends its line in the maps file, so a suffix match finds it. The length check keeps
    // the subtraction from wrapping on shorter lines.
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++n;
  }
  return n;
}

TEST_F(FileCacheTest, MappingIsSharedAndGoesWithTheFile) {
  const std::string p = makeFile("1.klog", "table one");
  const std::string q = makeFile("2.klog", "table two");
  FileCache c(1);
  auto a = c.Acquire(p);
  auto b = c.Acquire(p);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(mappingsOf(p), 0);  // made on first use only
  const std::span<const char> m = a->Map();
  ASSERT_EQ(std::string(m.data(), m.size()), "table one");
  EXPECT_EQ(b->Map().data(), m.data());
  EXPECT_EQ(mappingsOf(p), 1);

  // Evicted while held: mapped until the last holder lets go.
  c.Evict(p);
  a->Release();
  EXPECT_EQ(mappingsOf(p), 1);
  b->Release();
  EXPECT_EQ(mappingsOf(p), 0);

  // An idle file closed beyond the limit takes its mapping with it.
  for (const std::string& path : {q, p}) {
    // The lease ends with each round. With a limit of 1, releasing p makes the idle list p, q, and
    // q closes.
    auto l = c.Acquire(path);
    ASSERT_TRUE(l.has_value());
    EXPECT_FALSE(l->Map().empty());
  }
  EXPECT_EQ(mappingsOf(q), 0);
  EXPECT_EQ(mappingsOf(p), 1);
  c.Close();
  EXPECT_EQ(mappingsOf(p), 0);

  // An empty file has nothing to map.
  auto e = c.Acquire(makeFile("3.klog", ""));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Map().empty());
}

TEST_F(FileCacheTest, IdleLimitClosesLeastRecentlyReleased) {
  FileCache c(2);
  std::vector<int> fds;
  std::vector<FileCache::Lease> leases;
  for (int i = 0; i < 3; ++i) {
    auto l = c.Acquire(makeFile(std::to_string(i) + ".klog", "x"));
    ASSERT_TRUE(l.has_value());
    fds.push_back(l->file().fd());
    // The move empties l, so its destructor releases nothing and all three files stay in use at
    // once, beyond the idle limit of 2.
    leases.push_back(std::move(*l));
  }
  for (auto& l : leases) l.Release();  // released in order 0, 1, 2
  EXPECT_EQ(c.NumOpen(), 2);
  // Checked before 0.klog is opened again below, as that open may be given this same number.
  EXPECT_FALSE(fdOpen(fds[0]));
  EXPECT_TRUE(fdOpen(fds[1]));
  EXPECT_TRUE(fdOpen(fds[2]));

  // Reusing file 1 makes it in use; releasing it makes it the most recent.
  auto l1 = c.Acquire(dir_.Join("1.klog"));
  ASSERT_TRUE(l1.has_value());
  EXPECT_EQ(l1->file().fd(), fds[1]);
  auto l0 = c.Acquire(dir_.Join("0.klog"));
  ASSERT_TRUE(l0.has_value());
  l0->Release();  // idle: 0, 2
  l1->Release();  // idle: 1, 0, 2 -> 2 closes
  EXPECT_FALSE(fdOpen(fds[2]));
  EXPECT_TRUE(fdOpen(fds[1]));
  EXPECT_EQ(c.NumOpen(), 2);
}

TEST_F(FileCacheTest, MaxBelowOneCountsAsOne) {
  FileCache c(0);
  for (int i = 0; i < 3; ++i) {
    auto l = c.Acquire(makeFile(std::to_string(i), "x"));
    ASSERT_TRUE(l.has_value());
  }
  // Each round's release pushes out the file of the round before, so file 2 alone remains.
  EXPECT_EQ(c.NumOpen(), 1);
}

TEST_F(FileCacheTest, MissingPathRecordsNothing) {
  FileCache c(2);
  auto l = c.Acquire(dir_.Join("missing.klog"));
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(base::Is(l.error(), base::ErrNotExist)) << l.error().Message();
  EXPECT_EQ(c.NumOpen(), 0);
  c.Evict(dir_.Join("missing.klog"));  // unknown paths are ignored
}

TEST_F(FileCacheTest, EvictIdleClosesNow) {
  FileCache c(2);
  const std::string p = makeFile("a", "x");
  auto l = c.Acquire(p);
  ASSERT_TRUE(l.has_value());
  const int fd = l->file().fd();
  l->Release();
  // One idle file is within the limit of 2, so the close seen next comes from Evict.
  EXPECT_TRUE(fdOpen(fd));
  c.Evict(p);
  EXPECT_FALSE(fdOpen(fd));
  EXPECT_EQ(c.NumOpen(), 0);
}

TEST_F(FileCacheTest, CloseKeepsHeldFilesOpen) {
  FileCache c(2);
  auto idle = c.Acquire(makeFile("idle", "i"));
  auto held = c.Acquire(makeFile("held", "h"));
  ASSERT_TRUE(idle.has_value() && held.has_value());
  const int idleFd = idle->file().fd(), heldFd = held->file().fd();
  idle->Release();
  c.Close();
  EXPECT_EQ(c.NumOpen(), 0);
  EXPECT_FALSE(fdOpen(idleFd));
  EXPECT_TRUE(fdOpen(heldFd));
  EXPECT_EQ(readAll(held->file()), "h");

  // The path opens anew; the old handle's release does not disturb it.
  auto fresh = c.Acquire(dir_.Join("held"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->file().fd(), heldFd);
  held->Release();
  // The stale handle is now on the idle list but not in the path map, which is what NumOpen
  // counts.
  EXPECT_EQ(c.NumOpen(), 1);
  // Push the stale handle out of the idle list: the fresh one stays known.
  std::vector<FileCache::Lease> others;
  for (int i = 0; i < 2; ++i) {
    auto l = c.Acquire(makeFile("z" + std::to_string(i), "z"));
    ASSERT_TRUE(l.has_value());
    others.push_back(std::move(*l));
  }
  // The idle list grows to z0, held and then z1, z0, held; at three entries the stale handle, at
  // the back, closes. Its path now maps to the fresh handle, so that entry is left alone.
  for (auto& l : others) l.Release();  // (no open between this and the check)
  EXPECT_FALSE(fdOpen(heldFd));
  auto same = c.Acquire(dir_.Join("held"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->file().fd(), fresh->file().fd());
}

TEST_F(FileCacheTest, LeaseOutlivesCache) {
  const std::string p = makeFile("a", "still here");
  FileCache::Lease lease;
  int fd;
  {
    FileCache c(1);
    auto l = c.Acquire(p);
    ASSERT_TRUE(l.has_value());
    lease = std::move(*l);
    fd = lease.file().fd();
  }
  EXPECT_TRUE(fdOpen(fd));
  EXPECT_EQ(readAll(lease.file()), "still here");
  // The release puts the handle on the idle list, within the limit of 1. The lease is by then the
  // last owner of the cache's state, so dropping that state destroys the list and closes the file
  // with it.
  lease.Release();
  EXPECT_FALSE(fdOpen(fd));
}

TEST_F(FileCacheTest, ConcurrentAcquireSharesOneFile) {
  const std::string p = makeFile("hot", "hot data");
  FileCache c(1);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto l = c.Acquire(p);
        if (!l.has_value() || readAll(l->file()) != "hot data") ++bad;
        // Evicts at rounds 0, 50, 100 and 150 while this thread still holds its lease, so later
        // calls race to open the path again.
        if (i % 50 == 0) c.Evict(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(c.NumOpen(), 1);
}

}  // namespace
}  // namespace orbelkv::cache
