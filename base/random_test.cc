#include "base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "test/testing.h"

namespace base {
namespace {

TEST(RandomBytesTest, FillsTheWholeSpan) {
  EXPECT_OK(RandomBytes({}));
  // Two draws of 64 bytes agree, or one is all zeros, with probability 2^-511.
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_OK(RandomBytes(a));
  ASSERT_OK(RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 64>{}));
  EXPECT_NE(b, (std::array<uint8_t, 64>{}));
}

}  // namespace
}  // namespace base
