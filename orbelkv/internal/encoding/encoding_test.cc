/*
 * Checks the byte codecs against hand-written encodings, then by round trips at the values where
 * an encoded length changes. Decoding cases compare both the value and the signed byte count,
 * since the count alone tells a short buffer from an overflow. The inline fast path is also
 * compared with the general loop, so the two must be changed together.
 */
#include "orbelkv/internal/encoding/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orbelkv::encoding {
namespace {

// Builds a string from byte values, zeros included, which a C string literal would cut short when
// converted.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Gives n copies of byte followed by tail; Repeat(0xFF, 9, {0x01}) is the ten-byte varint of the
// largest uint64_t.
std::string Repeat(int byte, int n, std::initializer_list<int> tail = {}) {
  std::string s(n, static_cast<char>(byte));
  return s + Bytes(tail);
}

TEST(FixedTest, LittleEndian) {
  std::string buf(8, '\0');
  PutUint32(buf.data(), 0x01020304u);
  EXPECT_EQ(buf.substr(0, 4), Bytes({4, 3, 2, 1}));
  EXPECT_EQ(buf.substr(4), Bytes({0, 0, 0, 0})) << "PutUint32 wrote past 4 bytes";
  EXPECT_EQ(Uint32(buf), 0x01020304u);

  PutUint64(buf.data(), 0x0102030405060708ull);
  EXPECT_EQ(buf, Bytes({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Uint64(buf), 0x0102030405060708ull);

  // The leading "x" shows that appending keeps what is there, and it puts the two integers at the
  // odd offsets 1 and 5, so the reads cannot depend on alignment.
  std::string out = "x";
  AppendUint32(&out, 0xDEADBEEFu);
  AppendUint64(&out, 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(out, "x" + Bytes({0xEF, 0xBE, 0xAD, 0xDE}) + Repeat(0xFE, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Uint32(std::string_view(out).substr(1)), 0xDEADBEEFu);
  EXPECT_EQ(Uint64(std::string_view(out).substr(5)), 0xFFFFFFFFFFFFFFFEull);
}

TEST(FixedDeathTest, ShortBufferStops) {
  // Each buffer is one byte short: 3 bytes for a 4-byte read, then 7 for an 8-byte read. The
  // pattern matches the start of the message from ShortBuffer.
  EXPECT_DEATH(Uint32(std::string("abc")), "orbelkv: encoding");
  EXPECT_DEATH(Uint64(std::string("abcdefg")), "orbelkv: encoding");
}

TEST(UvarintTest, Decode) {
  struct Case {
    const char* name;
    std::string in;
    uint64_t value;
    int n;
  };
  // In 0x96 0x01 the first byte gives 0x16 = 22 and the second 1 << 7 = 128, together 150. A tenth
  // byte may only be 0 or 1, because nine bytes already carry 63 bits.
  const Case kCases[] = {
      {"single byte", Bytes({0x05}), 5, 1},
      {"single byte with trailing", Bytes({0x05, 0xFF}), 5, 1},
      {"two bytes", Bytes({0x96, 0x01}), 150, 2},
      {"two bytes with trailing", Bytes({0x96, 0x01, 0x80}), 150, 2},
      {"non-minimal zero", Bytes({0x80, 0x00}), 0, 2},
      {"three bytes", Bytes({0x80, 0x80, 0x01}), 1 << 14, 3},
      {"max uint64", Repeat(0xFF, 9, {0x01}), std::numeric_limits<uint64_t>::max(), 10},
      {"2^63", Repeat(0x80, 9, {0x01}), uint64_t{1} << 63, 10},
      {"empty", "", 0, 0},
      {"lone continuation", Bytes({0x80}), 0, 0},
      {"short two bytes", Bytes({0x80, 0x80}), 0, 0},
      {"nine continuation bytes", Repeat(0xFF, 9), 0, 0},
      {"tenth byte too big", Repeat(0xFF, 9, {0x02}), 0, -10},
      {"tenth byte too big, more follows", Repeat(0xFF, 9, {0x7F, 0x00}), 0, -10},
      {"ten continuation bytes", Repeat(0xFF, 10), 0, -11},
      {"ten continuation bytes, terminator follows", Repeat(0xFF, 10, {0x01}), 0, -11},
      {"ten zero-valued continuation bytes", Repeat(0x80, 10, {0x00}), 0, -11},
  };
  for (const Case& c : kCases) {
    auto [v, n] = Uvarint(c.in);
    EXPECT_EQ(v, c.value) << c.name;
    EXPECT_EQ(n, c.n) << c.name;
  }
}

TEST(UvarintTest, FastPathAgreesWithLoop) {
  // Every one- and two-byte prefix, with and without a third byte.
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      // With two bytes, a pair that both continue is short and gives n = 0. The third byte ends
      // such a pair: 0x80 0x80 0x01 decodes to 16384 with n = 3, through the handover from the
      // fast path to the loop.
      for (const std::string& in : {Bytes({b0, b1}), Bytes({b0, b1, 0x01})}) {
        UvarintResult fast = Uvarint(in);
        UvarintResult slow = UvarintSlow(in);
        ASSERT_EQ(fast.value, slow.value) << b0 << " " << b1;
        ASSERT_EQ(fast.n, slow.n) << b0 << " " << b1;
      }
    }
  }
}

TEST(UvarintTest, RoundTripAndLength) {
  std::vector<uint64_t> values = {0, 1, 127, 128, 255, 256, 16383, 16384,
                                  std::numeric_limits<uint64_t>::max()};
  for (int bit = 0; bit < 64; ++bit) {
    uint64_t p = uint64_t{1} << bit;
    // A length can change only at a power of two, so the neighbours of each are tried. At bit 63,
    // p + 1 still fits in 64 bits.
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  for (uint64_t v : values) {
    std::string buf = "pre";
    AppendUvarint(&buf, v);
    std::string_view enc = std::string_view(buf).substr(3);
    EXPECT_EQ(static_cast<int>(enc.size()), UvarintLen(v)) << v;
    // The trailing text must not be counted in n. The temporary string may die after this
    // statement because the result holds numbers, not views.
    auto [got, n] = Uvarint(std::string(enc) + "trailing");
    EXPECT_EQ(got, v);
    EXPECT_EQ(n, static_cast<int>(enc.size())) << v;
    // Every strict prefix is short.
    for (size_t k = 0; k < enc.size(); ++k) {
      // Every byte before the last has its high bit set, so a cut varint always reads as
      // unfinished, including the empty prefix at k = 0.
      EXPECT_EQ(Uvarint(enc.substr(0, k)).n, 0) << v << " " << k;
    }
  }
  struct LenCase {
    uint64_t v;
    int len;
  };
  // The length is the bit width rounded up to groups of seven: 127 has 7 bits and takes 1 byte,
  // 128 has 8 and takes 2, and 2^63 has 64 and takes 10. Zero counts as one bit, so it still takes
  // a byte.
  const LenCase kLens[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3},
                           {(uint64_t{1} << 63) - 1, 9}, {uint64_t{1} << 63, 10},
                           {std::numeric_limits<uint64_t>::max(), 10}};
  for (const LenCase& c : kLens) EXPECT_EQ(UvarintLen(c.v), c.len) << c.v;
}

TEST(VarintTest, ZigZagEncoding) {
  struct Case {
    int64_t v;
    std::string enc;
  };
  // Zigzag interleaves the signs so that small magnitudes stay short: -64 maps to 127 and fits in
  // one byte, while 64 maps to 128 and needs two. The smallest int64_t maps to the largest
  // uint64_t.
  const Case kCases[] = {
      {0, Bytes({0x00})},
      {-1, Bytes({0x01})},
      {1, Bytes({0x02})},
      {-2, Bytes({0x03})},
      {-64, Bytes({0x7F})},
      {64, Bytes({0x80, 0x01})},
      {std::numeric_limits<int64_t>::max(), Repeat(0xFE, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0xFF, 0x01})},
      {std::numeric_limits<int64_t>::min(), Repeat(0xFF, 9, {0x01})},
  };
  for (const Case& c : kCases) {
    std::string buf;
    AppendVarint(&buf, c.v);
    EXPECT_EQ(buf, c.enc) << c.v;
    EXPECT_EQ(VarintLen(c.v), static_cast<int>(c.enc.size())) << c.v;
    auto [got, n] = Varint(c.enc);
    EXPECT_EQ(got, c.v);
    EXPECT_EQ(n, static_cast<int>(c.enc.size()));
  }
  EXPECT_EQ(VarintLen(-64), 1);
  EXPECT_EQ(VarintLen(64), 2);
}

TEST(VarintTest, ErrorsGiveZeroAndTheUvarintCount) {
  struct Case {
    std::string in;
    int n;
  };
  const Case kCases[] = {
      {"", 0}, {Bytes({0x81}), 0}, {Repeat(0xFF, 9, {0x02}), -10}, {Repeat(0xFF, 10), -11}};
  for (const Case& c : kCases) {
    auto [v, n] = Varint(c.in);
    // Uvarint gives value 0 on failure, and zigzag decoding keeps 0 as 0, so only n reveals the
    // error.
    EXPECT_EQ(v, 0);
    EXPECT_EQ(n, c.n);
  }
}

TEST(ChecksumTest, Crc32c) {
  EXPECT_EQ(Checksum(""), 0u);
  // The customary check input for CRC algorithms, with the published CRC-32C result for it.
  EXPECT_EQ(Checksum("123456789"), 0xE3069283u);
}

}  // namespace
}  // namespace orbelkv::encoding
