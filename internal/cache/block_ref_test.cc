/*
 * Checks that locators and refs survive encoding and decoding, and that damaged or non-canonical
 * ones are refused with the expected message. The encoders accept invalid keys, which lets the
 * tests build bad locators directly; bad refs are made by patching a good one and recomputing its
 * checksum, so that the check under test is reached. Limits are tried on both sides, and a seeded
 * generator adds ordinary keys.
 */
#include "internal/cache/block_ref.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "base/hash.h"
#include "internal/cache/errors.h"
#include "internal/codec/bigendian.h"
#include "test/testing.h"

namespace quorvantis::cache {
namespace {

// The defaults give a key the decoder accepts, covering bytes 7 to 106, so a test changes just the
// field it is about.
orbelkv::blockcache::Key keyOf(std::string objectKey, uint64_t offset = 7, uint64_t length = 100) {
  return orbelkv::blockcache::Key{std::string(64, 'a'), std::move(objectKey), offset, length, 1};
}

// Recomputes a ref file's trailing checksum after an edit.
std::string resealed(std::string ref) {
  // Without a fresh sum, each edit would stop at the checksum test and the later checks would
  // never run.
  ref.resize(ref.size() - 32);
  base::Sha256Sum sum = base::Sha256Digest(ref);
  return ref + std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

TEST(BlockRef, Sizes) {
  Digest content{};
  content[0] = 1;
  const auto biggest = keyOf(std::string(4096, 'k'));
  // The longest object key gives 128 + 4096 = 4224 bytes of locator and 132 + 4224 = 4356 of ref;
  // a one-byte key gives 129 and 261. These are the bounds decodeBlockRef enforces.
  EXPECT_EQ(encodeBlockLocator(biggest).size(), 4224u);
  EXPECT_EQ(encodeBlockRef(biggest, 10, content).size(), 4356u);
  EXPECT_EQ(encodeBlockRef(keyOf("k"), 10, content).size(), 261u);
  auto decoded = decodeBlockRef(encodeBlockRef(biggest, 10, content));
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->key, biggest);
  EXPECT_EQ(decoded->content, content);
  EXPECT_EQ(decoded->size, 10);
}

TEST(BlockRef, DamageIsRefused) {
  const Digest content = base::Sha256Digest("content");
  const std::string good = encodeBlockRef(keyOf("cf_terms/1.klog"), 10, content);
  const std::string locator = encodeBlockLocator(keyOf("cf_terms/1.klog"));
  auto withLength = [&](uint32_t l) {
    std::string r = good;
    // The locator length sits right after the 24-byte header.
    codec::StoreUint32BE(r.data() + 24, l);
    return resealed(r);
  };
  auto withDigestText = [&](const std::string& hex) {
    std::string r = good;
    // The object key has 15 bytes, so the locator has 143 and the digest text starts at 171. The
    // replacement must be 64 characters long, or the size field moves.
    r.replace(28 + locator.size(), 64, hex);
    return resealed(r);
  };
  auto withSize = [&](uint64_t size) {
    std::string r = good;
    codec::StoreUint64BE(r.data() + 28 + locator.size() + 64, size);
    return resealed(r);
  };
  std::string flipped = good;
  // Byte 40 lies inside the locator, but the ref is not resealed, so the checksum refuses it
  // before the locator is parsed.
  flipped[40] ^= 1;
  std::string upper = digestHex(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string data;
    const char* message;
  };
  // The rows follow the decoder's order of checks. The longest valid ref plus one byte is 4357
  // long, and a length field of 144 asks for 276 bytes where there are 275.
  const Case kCases[] = {
      {"one byte longer", encodeBlockRef(keyOf(std::string(4096, 'k')), 10, content) + "x", "invalid block ref shape"},
      {"too short", good.substr(0, 260), "invalid block ref shape"},
      {"flipped byte", flipped, "invalid block ref checksum"},
      {"length field", withLength(static_cast<uint32_t>(locator.size() + 1)), "invalid block ref locator length"},
      {"upper-case digest", withDigestText(upper), "invalid block content filename"},
      {"size 0", withSize(0), "block size is not addressable"},
      {"size above 64 MiB", withSize(67108865), "block size is not addressable"},
  };
  for (const Case& tc : kCases) {
    auto r = decodeBlockRef(tc.data);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), ErrCorruptFullSegment)) << tc.name;
    // The whole message is compared, so a case that fails in a different check does not pass
    // unnoticed.
    EXPECT_EQ(r.error().Message(), std::string("cache: corrupt full-segment entry: ") + tc.message) << tc.name;
  }
  // Exactly 64 MiB is still allowed; one byte more is refused above.
  EXPECT_OK(decodeBlockRef(withSize(67108864)));
}

TEST(BlockLocator, CanonicalForm) {
  const uint64_t length = 100;
  // The offset is 2^64 - 100, so the block's last byte is at 2^64 - 1, the highest there is. One
  // step further, as in past, must fail.
  auto edge = keyOf("a/b", std::numeric_limits<uint64_t>::max() - length + 1, length);
  ASSERT_OK(decodeBlockLocator(encodeBlockLocator(edge)));
  struct Case {
    const char* name;
    orbelkv::blockcache::Key key;
    std::string extra;
    const char* message;
  };
  auto past = edge;
  past.Offset++;
  auto noVersion = keyOf("a");
  noVersion.FrameVersion = 0;
  auto noLength = keyOf("a", 0, 0);
  auto upperNs = keyOf("a");
  upperNs.Namespace = std::string(64, 'A');
  auto shortNs = keyOf("a");
  shortNs.Namespace = std::string(63, 'a');
  // A namespace of 63 digits fails at its length field, while 64 upper-case ones get as far as the
  // final check. The trailing byte makes 130 bytes where a one-byte key needs 129.
  const Case kCases[] = {
      {"offset past the end", past, "", "invalid canonical block locator"},
      {"frame version 0", noVersion, "", "invalid canonical block locator"},
      {"framed length 0", noLength, "", "invalid canonical block locator"},
      {"upper-case namespace", upperNs, "", "invalid canonical block locator"},
      {"63-digit namespace", shortNs, "", "invalid block locator namespace"},
      {"unclean object key", keyOf("a//b"), "", "invalid canonical block locator"},
      {"trailing byte", keyOf("a"), "x", "trailing or truncated block locator"},
      {"object key too long", keyOf(std::string(4097, 'k')), "", "invalid block locator object key"},
  };
  for (const Case& tc : kCases) {
    auto r = decodeBlockLocator(encodeBlockLocator(tc.key) + tc.extra);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().Message(), std::string("cache: corrupt full-segment entry: ") + tc.message) << tc.name;
  }
}

TEST(BlockLocator, RandomKeysRoundTrip) {
  // The fixed seed makes each run try the same keys.
  std::mt19937_64 rng(42);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_.-";
  for (int i = 0; i < 200; i++) {
    std::string objectKey;
    const int parts = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < parts; p++) {
      if (p > 0) objectKey += '/';
      std::string elem;
      // The alphabet contains a dot, so "." and ".." can come up; they are drawn again because the
      // decoder refuses them.
      do {
        elem.clear();
        const int n = 1 + static_cast<int>(rng() % 20);
        for (int j = 0; j < n; j++) elem += alphabet[rng() % alphabet.size()];
      } while (elem == "." || elem == "..");
      objectKey += elem;
    }
    const uint64_t length = 1 + rng() % 100000;
    // The namespace is a digest in hex, which gives the 64 lower-case digits needed. The remainder
    // keeps the offset below 2^64 - 1 - length, so the range cannot overflow.
    orbelkv::blockcache::Key key{digestHex(base::Sha256Digest(std::to_string(i))), objectKey,
                                 rng() % (std::numeric_limits<uint64_t>::max() - length), length,
                                 static_cast<uint32_t>(1 + rng() % 5)};
    Digest content = base::Sha256Digest(objectKey);
    // The size starts at 1 because the decoder refuses 0.
    auto ref = decodeBlockRef(encodeBlockRef(key, 1 + static_cast<int64_t>(rng() % 1000), content));
    ASSERT_OK(ref);
    EXPECT_EQ(ref->key, key);
    EXPECT_EQ(locatorDigest(ref->key), locatorDigest(key));
  }
}

TEST(CleanBlockObjectKey, Cases) {
  struct Case {
    std::string key;
    bool clean;
  };
  // The last key is built with an explicit length of 3; from the bare literal the string would end
  // at the NUL and be a clean "a".
  const Case kCases[] = {
      {"a", true},        {"cf_terms/000001.klog", true}, {"a/b/c", true},   {"", false},
      {"/a", false},      {"a/", false},                   {"a//b", false},  {"a/./b", false},
      {"a/../b", false},  {"..", false},                   {".", false},     {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : kCases) {
    auto [out, ok] = cleanBlockObjectKey(c.key);
    EXPECT_EQ(ok, c.clean) << c.key;
    EXPECT_EQ(out, c.clean ? c.key : "") << c.key;
  }
}

}  // namespace
}  // namespace quorvantis::cache
