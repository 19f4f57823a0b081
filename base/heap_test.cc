#include "base/heap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/tsan.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace base {
namespace {

// Under a sanitizer its own allocator stands in for glibc's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = !kUnderTsan;
#endif
#else
constexpr bool kGlibcMalloc = !kUnderTsan;
#endif

// Restores GLIBC_TUNABLES as it was.
class tunables {
 public:
  tunables() {
    if (const char* t = ::getenv("GLIBC_TUNABLES"); t != nullptr) was_ = std::make_unique<std::string>(t);
  }
  ~tunables() {
    if (was_) {
      ::setenv("GLIBC_TUNABLES", was_->c_str(), 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
  }
  tunables(const tunables&) = delete;
  tunables& operator=(const tunables&) = delete;

 private:
  std::unique_ptr<std::string> was_;
};

TEST(KeepFreedHeap, ThresholdsSetInTunablesAreLeftAlone) {
  tunables restore;
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1048576", 1);
  EXPECT_FALSE(KeepFreedHeap());
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1048576", 1);
  EXPECT_FALSE(KeepFreedHeap());
}

#ifdef __GLIBC__
// Megabytes freed at the top of the main arena stay there for the next
// allocations, where the default threshold (128 KiB) would hand them back.
TEST(KeepFreedHeap, FreedMemoryStaysInTheArena) {
  if (!kGlibcMalloc) GTEST_SKIP() << "not glibc's allocator";
  tunables restore;
  ::unsetenv("GLIBC_TUNABLES");
  ASSERT_TRUE(KeepFreedHeap());
  constexpr size_t kBlock = 64 << 10, kBlocks = 128;  // 8 MiB, each block below the mapping threshold
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocks; i++) {
    blocks.push_back(::malloc(kBlock));
    ASSERT_NE(blocks.back(), nullptr);
    static_cast<char*>(blocks.back())[0] = 1;
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) ::free(*it);
  // What the main arena could hand back from its top: kept, not trimmed.
  EXPECT_GE(::mallinfo2().keepcost, kBlock * kBlocks / 2);
}
#endif

}  // namespace
}  // namespace base
