#include "orbelkv/internal/sst/bloom.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orbelkv/internal/encoding/encoding.h"
#include "orbelkv/internal/format/format.h"

namespace orbelkv::sst {
namespace {

TEST(BloomParams, PinnedValues) {
  const struct {
    int64_t n;
    double fpr;
    uint64_t m;
    uint32_t k;
  } kCases[] = {
      {0, 0.01, 64, 7},       // mf ~ 9.585: m raised to 64, k from mf
      {1, 0.01, 64, 7},
      {-5, 0.01, 64, 7},
      {1000, 0.01, 9586, 7},  // 150 words
      {1000, 0.001, 14378, 10},
      {1000, 0, 9586, 7},     // outside (0, 1): 0.01
      {1000, 1, 9586, 7},
      {1000, -0.5, 9586, 7},
      {1000, NAN, 9586, 7},
  };
  for (const auto& c : kCases) {
    const auto p = bloomParams(c.n, c.fpr);
    EXPECT_EQ(p.m, c.m) << c.n << " " << c.fpr;
    EXPECT_EQ(p.k, c.k) << c.n << " " << c.fpr;
  }
  EXPECT_EQ(newBloom(1000, 0.01).bits().size(), 150u);
  EXPECT_EQ(bloomParams(1000, 1e-10).k, 30u);
  EXPECT_EQ(bloomParams(1, 1e-300).k, 30u);
}

TEST(BloomParams, BitCountStaysBelow2To32) {
  // 500 million keys at 1% would need about 4.8e9 bits. The decoder accepts
  // any m below 2^32 (see DecodeRejectsMalformedPayloads), so a capped filter
  // is readable; building one here would take 512 MiB.
  const struct {
    int64_t n;
    double fpr;
  } kCases[] = {{500'000'000, 0.01}, {449'000'000, 0.01}, {10'000'000'000, 0.01}, {INT64_MAX, 1e-10}};
  for (const auto& c : kCases) {
    const auto p = bloomParams(c.n, c.fpr);
    EXPECT_EQ(p.m, kMaxBloomBits) << c.n;
    EXPECT_LT(p.m, uint64_t{1} << 32);
    EXPECT_EQ(p.m % 64, 0u);
    EXPECT_GE(p.k, 1u);
    EXPECT_LE(p.k, 30u);
  }
  // Probes follow the bits available: 2^32 bits over 500M keys give ~6 probes.
  EXPECT_EQ(bloomParams(500'000'000, 0.01).k, 6u);
  EXPECT_EQ(bloomParams(10'000'000'000, 0.01).k, 1u);
  // Just under the cap nothing changes.
  const int64_t n = 440'000'000;  // mf ~ 4.217e9
  const double mf = -double(n) * std::log(0.01) / 0.4804530139182014;
  ASSERT_LT(mf, double(kMaxBloomBits));
  EXPECT_EQ(bloomParams(n, 0.01).m, uint64_t(mf) + 1);
  EXPECT_EQ(bloomParams(n, 0.01).k, 7u);
}

TEST(Bloom, AddedKeysAreAlwaysFound) {
  bloom f = newBloom(2000, 0.01);
  for (int i = 0; i < 2000; i += 2) f.add("key-" + std::to_string(i));
  for (int i = 1; i < 2000; i += 2) f.addHash(format::BloomHash("key-" + std::to_string(i)));
  for (int i = 0; i < 2000; ++i) {
    const std::string k = "key-" + std::to_string(i);
    EXPECT_TRUE(f.mayContain(k)) << k;
    EXPECT_TRUE(f.mayContainHash(format::BloomHash(k))) << k;
  }
  // And the rate on absent keys is near the target.
  int fp = 0;
  for (int i = 0; i < 20000; ++i) fp += f.mayContain("absent-" + std::to_string(i));
  EXPECT_LT(fp, 20000 * 0.03);
  EXPECT_FALSE(newBloom(10, 0.01).mayContain("anything"));
}

TEST(Bloom, ProbeBitsFollowTheLayout) {
  // h1 = 5, h2 = 3, m = 64, k = 4: bits 5, 8, 11, 14.
  bloom f(64, 4);
  f.addHash((uint64_t{3} << 32) | 5);
  EXPECT_EQ(f.bits()[0], (1ull << 5) | (1ull << 8) | (1ull << 11) | (1ull << 14));
  // 32-bit wrap: h1 = 0xFFFFFFFF, h2 = 2, m = 100, k = 2 -> 4294967295 % 100 = 95, 1 % 100 = 1.
  bloom g(100, 2);
  g.addHash((uint64_t{2} << 32) | 0xFFFFFFFFull);
  EXPECT_EQ(g.bits()[0], 1ull << 1);
  EXPECT_EQ(g.bits()[1], 1ull << (95 - 64));
}

// Probe positions are (h1 + i*h2) mod m in the stored layout: the
// division-free remainder must equal % for every divisor a filter can have.
TEST(Bloom, FastRemainderMatchesDivision) {
  const uint32_t kDivisors[] = {1, 2, 3, 63, 64, 65, 1000, 9585, 65537, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFBFu,
                                0xFFFFFFFEu, 0xFFFFFFFFu};
  const uint32_t kEdges[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint32_t d : kDivisors) {
    const fastMod32 mod(d);
    for (uint32_t e : kEdges) ASSERT_EQ(mod(e), e % d) << e << " % " << d;
    for (uint32_t e : {d - 1, d, d + 1, 2 * d - 1, 2 * d}) ASSERT_EQ(mod(e), e % d) << e << " % " << d;
    for (int i = 0; i < 100000; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const auto v = static_cast<uint32_t>(x >> 32);
      ASSERT_EQ(mod(v), v % d) << v << " % " << d;
    }
  }
}

// The writer builds its filter payload in place from the key hashes: the
// bytes must be those of the filter built word by word and encoded.
TEST(Bloom, PayloadBuiltInPlaceMatchesTheEncodedFilter) {
  const struct {
    int n;
    double fpr;
    int repeats;  // each hash given this many times
  } kCases[] = {{0, 0.01, 1}, {1, 0.01, 1}, {7, 0.3, 2}, {1000, 0.01, 1}, {5000, 0.001, 1}, {40000, 0.01, 3}};
  for (const auto& c : kCases) {
    std::vector<uint64_t> hashes;
    for (int i = 0; i < c.n; ++i) {
      for (int r = 0; r < c.repeats; ++r) hashes.push_back(format::BloomHash("key" + std::to_string(i)));
    }
    bloom f = newBloom(static_cast<int64_t>(hashes.size()), c.fpr);
    for (uint64_t h : hashes) f.addHash(h);
    pageVector<char> payload;
    encodeBloomOf(hashes, c.fpr, &payload);
    ASSERT_EQ(std::string(bytesOf(payload)), f.encode()) << c.n << " keys at " << c.fpr;
    auto d = decodeBloom(bytesOf(payload));
    ASSERT_TRUE(d.has_value());
    for (int i = 0; i < c.n; ++i) ASSERT_TRUE(d->mayContain("key" + std::to_string(i)));
  }
}

TEST(Bloom, EncodeDecodeRoundTrip) {
  bloom f = newBloom(1000, 0.01);
  for (int i = 0; i < 1000; ++i) f.add("k" + std::to_string(i));
  const std::string enc = f.encode();
  ASSERT_EQ(enc.size(), 1u + 2 + 1 + 150 * 8);  // format, uvarint 9586, uvarint 7, words
  EXPECT_EQ(enc[0], 1);
  auto d = decodeBloom(enc);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->m(), 9586u);
  EXPECT_EQ(d->k(), 7u);
  EXPECT_EQ(d->bits(), f.bits());
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(d->mayContain("k" + std::to_string(i)));
  // Trailing bytes are ignored.
  auto t = decodeBloom(enc + "trailing");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->bits(), f.bits());
  // Words are little-endian.
  bloom one(64, 1);
  one.addHash(0);  // bit 0
  EXPECT_EQ(one.encode(), std::string("\x01\x40\x01\x01\0\0\0\0\0\0\0", 11));
}

TEST(Bloom, DecodeRejectsMalformedPayloads) {
  auto payload = [](uint64_t m, uint64_t k, size_t words) {
    std::string p(1, '\x01');
    encoding::AppendUvarint(&p, m);
    encoding::AppendUvarint(&p, k);
    p.append(8 * words, '\0');
    return p;
  };
  const struct {
    const char* name;
    std::string p;
    bool ok;
  } kCases[] = {
      {"empty", "", false},
      {"format 2", "\x02\x40\x01" + std::string(8, '\0'), false},
      {"m 0", payload(0, 1, 1), false},
      {"m 2^32", payload(uint64_t{1} << 32, 1, 1), false},
      {"k 0", payload(64, 0, 1), false},
      {"k 31", payload(64, 31, 1), false},
      {"k 30", payload(64, 30, 1), true},
      {"m 1, one word", payload(1, 1, 1), true},
      {"m 65 needs two words", payload(65, 1, 1), false},
      {"m 65, two words", payload(65, 1, 2), true},
      {"short word", payload(64, 1, 1).substr(0, 10), false},
      {"truncated m varint", std::string("\x01\x80", 2), false},
      {"overlong m varint", std::string("\x01") + std::string(10, '\xff') + "\x01", false},
      {"truncated k varint", std::string("\x01\x40\x80", 3), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(decodeBloom(c.p).has_value(), c.ok) << c.name;
}

TEST(BloomDeathTest, RejectsBadParameters) {
  EXPECT_DEATH(bloom(0, 1), "orbelkv: ");
  EXPECT_DEATH(bloom(64, 31), "orbelkv: ");
  EXPECT_DEATH(bloom(uint64_t{1} << 32, 1), "orbelkv: ");
}

}  // namespace
}  // namespace orbelkv::sst
