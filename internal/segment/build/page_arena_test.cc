#include "internal/segment/build/page_arena.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "internal/segment/build/fixed_buffer.h"

namespace quorvantis::segment {
namespace {

// Buffers are aligned, disjoint and writable; a freed buffer serves the next
// request of its size; past the reservation the ordinary allocator serves,
// and such buffers are freed back to it.
TEST(PageArenaTest, ServesFromTheReservationThenTheAllocator) {
  pageArena arena(1 << 20);
  ASSERT_GE(arena.reservedBytes(), size_t{1} << 20);
  std::vector<std::pair<char*, size_t>> held;
  for (size_t size : {size_t{1}, size_t{64}, size_t{65}, size_t{320}, size_t{81920}, size_t{4096}}) {
    auto* p = static_cast<char*>(arena.allocate(size));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % pageArena::kAlignment, 0u) << size;
    EXPECT_TRUE(arena.owns(p));
    std::memset(p, static_cast<int>(size), size);
    held.emplace_back(p, size);
  }
  for (size_t i = 0; i < held.size(); ++i) {
    for (size_t j = 0; j < held[i].second; ++j) ASSERT_EQ(held[i].first[j], static_cast<char>(held[i].second));
  }
  const size_t used = arena.usedBytes();
  arena.deallocate(held[4].first, held[4].second);
  EXPECT_EQ(arena.allocate(81920), held[4].first);
  EXPECT_EQ(arena.usedBytes(), used);
  // 65 and 100 bytes round to the same size.
  arena.deallocate(held[2].first, 65);
  EXPECT_EQ(arena.allocate(100), held[2].first);

  // Use up the reservation: the next request is not the arena's.
  std::vector<void*> more;
  while (arena.reservedBytes() - arena.usedBytes() >= 4096) more.push_back(arena.allocate(4096));
  void* outside = arena.allocate(4096);
  EXPECT_FALSE(arena.owns(outside));
  std::memset(outside, 1, 4096);
  arena.deallocate(outside, 4096);
  for (void* p : more) arena.deallocate(p, 4096);
  EXPECT_EQ(arena.allocate(4096), more.back());
}

// An arena populating ahead hands out the same memory; its helper maps
// pages in while the caller writes them, and stops with the arena. Without
// the helper (its thread cannot start) the pages fault in as they are used.
TEST(PageArenaTest, PopulatingAheadServesTheSameWay) {
  struct Clear {
    ~Clear() { base::FailThreadStarts(0); }
  } clear;
  for (const bool noThread : {false, true}) {
    for (size_t total : {size_t{1} << 20, size_t{12} << 20}) {
      SCOPED_TRACE(noThread);
      base::FailThreadStarts(noThread ? 1 : 0, "page populator");
      pageArena arena(total, true);
      std::vector<char*> held;
      for (size_t done = 0; done + 81920 <= total; done += 81920) {
        auto* p = static_cast<char*>(arena.allocate(81920));
        ASSERT_TRUE(arena.owns(p));
        std::memset(p, static_cast<int>(held.size()), 81920);
        held.push_back(p);
      }
      for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(held[i][0], static_cast<char>(i));
        ASSERT_EQ(held[i][81919], static_cast<char>(i));
      }
    }
  }
  { pageArena idle(size_t{64} << 20, true); }
}

// The lead a populating arena keeps: an eighth of what it handed out,
// within 4 and 32 MiB.
TEST(PageArenaTest, PopulateLeadGrowsWithUse) {
  constexpr size_t MiB = size_t{1} << 20;
  const struct {
    size_t used, lead;
  } cases[] = {{0, 4 * MiB},           {32 * MiB, 4 * MiB},   {80 * MiB, 10 * MiB},
               {200 * MiB, 25 * MiB}, {512 * MiB, 32 * MiB}, {4096 * MiB, 32 * MiB}};
  for (const auto& c : cases) EXPECT_EQ(pageArena::populateLead(c.used), c.lead) << c.used;
}

// The smaps lines of the mapping holding p ("VmFlags:" lists "hg" where huge
// pages were asked for, "nh" where refused); empty where not listed.
std::vector<std::string> mappingLines(const void* p) {
  std::ifstream in("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    unsigned long start = 0, end = 0;
    // A mapping's first line starts with its range; its fields with a name.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
      if (inside) break;
      inside = at >= start && at < end;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

std::string mappingFlags(const void* p) {
  for (const std::string& line : mappingLines(p)) {
    if (line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return "";
}

// The mapping's resident kilobytes.
long mappingRssKB(const void* p) {
  for (const std::string& line : mappingLines(p)) {
    if (line.rfind("Rss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

// The arena maps its reservation in the page size it was made for, and says
// so to the kernel either way.
TEST(PageArenaTest, MapsThePageSizeItWasMadeFor) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) GTEST_SKIP() << "no transparent huge pages";
  for (const pageSize pages : {pageSize::kHuge, pageSize::kSmall, pageSize::kHugeWhileFast}) {
    const bool huge = pages != pageSize::kSmall;
    SCOPED_TRACE(huge);
    // Without a populating helper nothing is timed: huge pages stay.
    pageArena arena(size_t{4} << 20, false, pages);
    EXPECT_EQ(arena.pages(), pages);
    EXPECT_EQ(arena.hugePages(), huge);
    auto* p = static_cast<char*>(arena.allocate(64));
    ASSERT_TRUE(arena.owns(p));
    std::memset(p, 1, 64);
    const std::string flags = mappingFlags(p);
    EXPECT_NE(flags.find(huge ? " hg " : " nh "), std::string::npos) << flags;
    EXPECT_EQ(flags.find(huge ? " nh " : " hg "), std::string::npos) << flags;
    arena.deallocate(p, 64);
  }
}

// Huge pages while they come fast: once the populating helper has mapped
// kSlowHugePages slow ones (here every one is slow), what it has not mapped
// yet goes to small pages; what it mapped stays huge.
TEST(PageArenaTest, HugeWhileFastTurnsToSmallPagesAfterSlowOnes) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) GTEST_SKIP() << "no transparent huge pages";
  constexpr size_t MiB = size_t{1} << 20;
  pageArena arena(64 * MiB, true, pageSize::kHugeWhileFast, std::chrono::nanoseconds(0));
  EXPECT_TRUE(arena.hugePages());
  // Asks the helper for 16 MiB and a lead: more huge pages than it needs.
  auto* p = static_cast<char*>(arena.allocate(16 * MiB));
  ASSERT_TRUE(arena.owns(p));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (arena.hugePages() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(arena.hugePages());
  const std::string first = mappingFlags(p);
  EXPECT_NE(first.find(" hg "), std::string::npos) << first;
  const std::string rest = mappingFlags(p + 48 * MiB);
  EXPECT_NE(rest.find(" nh "), std::string::npos) << rest;
  std::memset(p, 1, 16 * MiB);
  arena.deallocate(p, 16 * MiB);
}

// Fast huge pages (every one is, against an hour): they stay, also once the
// helper has mapped more than kSlowHugePages of them.
TEST(PageArenaTest, HugeWhileFastKeepsFastHugePages) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) GTEST_SKIP() << "no transparent huge pages";
  constexpr size_t MiB = size_t{1} << 20;
  pageArena arena(64 * MiB, true, pageSize::kHugeWhileFast, std::chrono::hours(1));
  // Not written here: what becomes resident the helper mapped.
  auto* p = static_cast<char*>(arena.allocate(16 * MiB));
  const long want = static_cast<long>((pageArena::kSlowHugePages + 1) * 2 * MiB / 1024);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (mappingRssKB(p) < want && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(mappingRssKB(p), want);
  EXPECT_TRUE(arena.hugePages());
  EXPECT_NE(mappingFlags(p + 48 * MiB).find(" hg "), std::string::npos);
  arena.deallocate(p, 16 * MiB);
}

TEST(PageArenaTest, UnreservedArenaForwards) {
  pageArena arena(0);
  EXPECT_EQ(arena.reservedBytes(), 0u);
  void* p = arena.allocate(100);
  EXPECT_FALSE(arena.owns(p));
  arena.deallocate(p, 100);
}

// A fixed buffer keeps where its memory came from through moves and
// reallocation, and returns it there.
TEST(PageArenaTest, FixedBuffersReturnTheirMemory) {
  pageArena arena(1 << 20);
  fixedBuffer<int> a(1000, &arena);
  ASSERT_TRUE(arena.owns(a.data()));
  for (int i = 0; i < 10; ++i) a.push_back(i);
  a.reallocate(5000);
  EXPECT_TRUE(arena.owns(a.data()));
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a[9], 9);
  fixedBuffer<int> b = std::move(a);
  EXPECT_FALSE(a.allocated());
  const int* where = b.data();
  b.reset();
  fixedBuffer<int> c(5000, &arena);
  EXPECT_EQ(c.data(), where);
  fixedBuffer<int> plain(10);
  EXPECT_FALSE(arena.owns(plain.data()));
  plain = std::move(c);
  EXPECT_EQ(plain.data(), where);
}

}  // namespace
}  // namespace quorvantis::segment
