/*
 * Checks the CRC-32C implementations against known vectors, a bit-at-a-time reference and one
 * another. Most tests loop over the list from Impls, so an implementation added there is covered
 * by them. Sizes and offsets fall on both sides of the points where the code under test switches
 * between single bytes, 8-byte words and three streams.
 */
#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

using crc32c_internal::Hardware;
using crc32c_internal::HasHardware;
using crc32c_internal::Portable;

// The standard fixes mt19937's output, so a seed gives the same bytes on each run and a failure
// can be reproduced.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Bit-at-a-time reference, independent of both implementations.
uint32_t Reference(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

struct Impl {
  const char* name;
  uint32_t (*fn)(uint32_t, std::string_view);
};

// Where the instructions exist, dispatch takes the hardware path, so portable is listed separately
// to be exercised there too.
std::vector<Impl> Impls() {
  std::vector<Impl> impls = {{"portable", Portable}, {"dispatch", Crc32cExtend}};
  if (HasHardware()) impls.push_back({"hardware", Hardware});
  return impls;
}

TEST(Crc32cTest, KnownVectors) {
  struct Case {
    std::string data;
    uint32_t want;
  };
  const Case kCases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {"a", 0xC1D04330u},
      // iSCSI test patterns (RFC 3720, B.4).
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const Impl& impl : Impls()) {
    for (const Case& c : kCases) {
      EXPECT_EQ(impl.fn(0, c.data), c.want) << impl.name << " size " << c.data.size();
    }
  }
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(std::string_view()), 0u);
}

TEST(Crc32cTest, AscendingBytes) {
  // Unlike a constant pattern, bytes that differ reveal a word loaded in the wrong byte order.
  std::string inc(32, '\0');
  for (int i = 0; i < 32; ++i) inc[i] = static_cast<char>(i);
  std::string dec(32, '\0');
  for (int i = 0; i < 32; ++i) dec[i] = static_cast<char>(31 - i);
  for (const Impl& impl : Impls()) {
    EXPECT_EQ(impl.fn(0, inc), 0x46DD794Eu) << impl.name;
    EXPECT_EQ(impl.fn(0, dec), 0x113FDB5Cu) << impl.name;
  }
}

// Every length up to past the three-stream thresholds, from every start
// offset within a word, against the bit-at-a-time reference.
TEST(Crc32cTest, AllShortLengthsAndOffsets) {
  const std::string buf = RandomBytes(1024 + 16, 1);
  for (size_t off = 0; off < 8; ++off) {
    for (size_t n = 0; n <= 300; ++n) {
      std::string_view d(buf.data() + off, n);
      uint32_t want = Reference(d);
      for (const Impl& impl : Impls()) {
        ASSERT_EQ(impl.fn(0, d), want) << impl.name << " off " << off << " n " << n;
      }
    }
  }
  // Around the medium threshold (3 chunks of 256 bytes).
  for (size_t n = 760; n <= 1024; n += 1) {
    // With an 8-byte aligned buffer, offset 3 spends five bytes on alignment, so the 256-byte
    // streams first run at n = 773 (773 - 5 = 768).
    std::string_view d(buf.data() + 3, n);
    uint32_t want = Reference(d);
    for (const Impl& impl : Impls()) ASSERT_EQ(impl.fn(0, d), want) << impl.name << " n " << n;
  }
}

TEST(Crc32cTest, LargeBuffersAgree) {
  // Sizes around and well past the large threshold (3 chunks of 4 KiB),
  // unaligned starts included.
  const std::string buf = RandomBytes((1 << 20) + 64, 2);
  // From an aligned start, 3 * 4096 + 768 + 7 bytes take one round of 4 KiB streams, one of
  // 256-byte streams and seven single bytes.
  const size_t kSizes[] = {3 * 4096 - 1, 3 * 4096, 3 * 4096 + 1, 3 * 4096 + 768 + 7,
                           2 * 3 * 4096 + 5, 100003, 1 << 20};
  for (size_t n : kSizes) {
    for (size_t off : {size_t{0}, size_t{1}, size_t{5}}) {
      std::string_view d(buf.data() + off, n);
      uint32_t p = Portable(0, d);
      EXPECT_EQ(Crc32c(d), p) << "n " << n << " off " << off;
      if (HasHardware()) {
        EXPECT_EQ(Hardware(0, d), p) << "n " << n << " off " << off;
      }
    }
  }
  // Portable is the yardstick above, so it is itself tied to the reference at a large size.
  EXPECT_EQ(Portable(0, std::string_view(buf.data(), 3 * 4096 + 11)),
            Reference(std::string_view(buf.data(), 3 * 4096 + 11)));
}

TEST(Crc32cTest, ExtendEqualsWhole) {
  const std::string buf = RandomBytes(40000, 3);
  const uint32_t whole = Portable(0, buf);
  const size_t kSplits[] = {0, 1, 7, 8, 255, 769, 12288, 12289, 39999, 40000};
  for (size_t split : kSplits) {
    std::string_view a(buf.data(), split);
    std::string_view b(buf.data() + split, buf.size() - split);
    for (const Impl& impl : Impls()) {
      // The second call's opening inversion undoes the first call's final one, so the raw state
      // carries over the split.
      EXPECT_EQ(impl.fn(impl.fn(0, a), b), whole) << impl.name << " split " << split;
    }
  }
}

}  // namespace
}  // namespace base
