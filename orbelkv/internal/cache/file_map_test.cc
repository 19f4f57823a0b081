#include "orbelkv/internal/cache/file_map.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/testing.h"

namespace orbelkv::cache {
namespace {

constexpr size_t kPage = 4096;

// A file of three pages (page i filled with 'a' + i), mapped, then
// shortened to its first page: the mapping's last two pages are lost.
class ShortenedMapTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("1.klog");
    std::string content;
    for (int i = 0; i < 3; ++i) content.append(kPage, static_cast<char>('a' + i));
    std::ofstream(path_) << content;
    auto f = base::File::Open(path_, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(f.has_value());
    file_ = std::move(*f);
    auto m = FileMap::Map(file_);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    map_ = std::move(*m);
    ASSERT_EQ(map_->bytes().size(), 3 * kPage);
    ASSERT_EQ(::truncate(path_.c_str(), kPage), 0);
  }

  // Copies n bytes at off under a guard; false when the read faulted.
  bool copy(size_t off, size_t n, char* out) const {
    const std::span<const char> region = map_->bytes().subspan(off, n);
    return GuardedRead(region, [&] { std::memcpy(out, region.data(), n); });
  }

  qvtest::TempDir dir_;
  std::string path_;
  base::File file_;
  std::unique_ptr<FileMap> map_;
};

TEST_F(ShortenedMapTest, ReadsOfLostPagesFailAndKeptPagesRead) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "faults on purpose: not passed to the handler under ThreadSanitizer";
  char buf[64];
  // Again and again: the handler stays in place, and a thread that faulted
  // can fault again.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(copy(100, sizeof buf, buf));
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'a'));
    EXPECT_FALSE(copy(kPage + 10, sizeof buf, buf));
    EXPECT_FALSE(copy(2 * kPage, sizeof buf, buf));
    // A read that starts on the kept page and runs into a lost one.
    EXPECT_FALSE(copy(kPage - 8, sizeof buf, buf));
  }
}

TEST_F(ShortenedMapTest, ThreadsFaultAtOnce) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "faults on purpose: not passed to the handler under ThreadSanitizer";
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      char buf[16];
      for (int i = 0; i < 500; ++i) {
        const bool lost = (i + t) % 2 == 0;
        const bool ok = copy(lost ? kPage + static_cast<size_t>(i) : static_cast<size_t>(i), sizeof buf, buf);
        if (ok == lost || (ok && buf[0] != 'a')) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Mapping in the resident pages of a region that runs past the file's end
// maps the pages the file still has and leaves the lost ones lost.
TEST_F(ShortenedMapTest, MappingInResidentPagesKeepsLostPagesLost) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "faults on purpose: not passed to the handler under ThreadSanitizer";
  // Touching what it maps in stops at the lost pages instead of faulting.
  for (const bool touch : {false, true}) {
    MapResident(map_->bytes(), touch);
    MapResident(map_->bytes().subspan(kPage + 100, 50), touch);
  }
  char buf[64];
  ASSERT_TRUE(copy(100, sizeof buf, buf));
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'a'));
  EXPECT_FALSE(copy(kPage + 10, sizeof buf, buf));
  EXPECT_FALSE(copy(2 * kPage, sizeof buf, buf));
}

using ShortenedMapDeathTest = ShortenedMapTest;

TEST_F(ShortenedMapDeathTest, FaultsOutsideAGuardedRegionAreNotCaught) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "faults on purpose: not passed to the handler under ThreadSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char buf[16];
  // Make sure the handler is installed before the faults below.
  ASSERT_TRUE(copy(0, sizeof buf, buf));
  const volatile char* lost = map_->bytes().data() + 2 * kPage;
  // No guard at all: the fault takes its default course.
  EXPECT_DEATH((void)*lost, "");
  // A guard over another region does not cover it either.
  EXPECT_DEATH(
      {
        const std::span<const char> kept = map_->bytes().subspan(0, 16);
        (void)GuardedRead(kept, [&] { (void)*lost; });
      },
      "");
}

long minorFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// The pages of a file the page cache holds are mapped in by one call: the
// reads that follow fault no more; without it they do.
TEST(FileMap, ResidentPagesAreMappedInAtOnce) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "its shadow memory faults on every page the test reads";
  qvtest::TempDir dir;
  constexpr size_t kPages = 256;
  std::string content;
  for (size_t i = 0; i < kPages; ++i) content.append(kPage, static_cast<char>('a' + i % 26));
  for (const bool mapIn : {false, true}) {
    SCOPED_TRACE(mapIn);
    const std::string p = dir.Join(mapIn ? "in" : "out");
    std::ofstream(p) << content;  // its pages stay in the page cache
    auto f = base::File::Open(p, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(f.has_value());
    auto m = FileMap::Map(*f);
    ASSERT_TRUE(m.has_value());
    const std::span<const char> bytes = (*m)->bytes();
    ASSERT_EQ(bytes.size(), content.size());
    if (mapIn) MapResident(bytes);
    const long before = minorFaults();
    size_t wrong = 0;
    ASSERT_TRUE(GuardedRead(bytes, [&] {
      for (size_t i = 0; i < kPages; ++i) wrong += bytes[i * kPage] != static_cast<char>('a' + i % 26);
    }));
    EXPECT_EQ(wrong, 0u);
    if (mapIn) {
      EXPECT_EQ(minorFaults() - before, 0);
    } else {
      EXPECT_GT(minorFaults() - before, 0);
    }
  }
}

TEST(FileMap, EmptyFileGivesEmptyMap) {
  qvtest::TempDir dir;
  const std::string p = dir.Join("empty");
  std::ofstream(p).flush();
  auto f = base::File::Open(p, O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(f.has_value());
  auto m = FileMap::Map(*f);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE((*m)->bytes().empty());
}

}  // namespace
}  // namespace orbelkv::cache
