/*
 * Compares the hash functions with fixed known results, then checks properties that a table of
 * vectors does not show. Splitting the input, reusing a finished hasher, moving it or continuing
 * an FNV hash must give the same result as hashing the whole message at once. Each test builds its
 * own objects, so the tests share no state and can run in any order.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string data;
    const char* hex;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Three routes must agree: one-shot hex, one-shot digest with separate encoding, and the
  // streaming class.
  for (const Case& c : kCases) {
    EXPECT_EQ(Sha256Hex(c.data), c.hex) << "size " << c.data.size();
    EXPECT_EQ(HexEncode(Sha256Digest(c.data)), c.hex);
    Sha256 h;
    h.Update(c.data);
    EXPECT_EQ(HexEncode(h.Finish()), c.hex);
  }
}

TEST(Sha256Test, StreamingInChunksMatchesOneShot) {
  std::string msg;
  // Multiplying by the odd number 7 makes the first 256 bytes all different, so zero bytes and
  // bytes above 0x7f are covered.
  for (int i = 0; i < 300; ++i) msg.push_back(static_cast<char>(i * 7 + 3));
  const Sha256Sum want = Sha256Digest(msg);
  // SHA-256 works on 64-byte blocks and needs at least 9 bytes for its padding, so 55 and 56 lie
  // on either side of the point where padding spills into another block. 0 makes the first Update
  // empty.
  for (size_t split : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{64}, size_t{299}}) {
    Sha256 h;
    h.Update(std::string_view(msg).substr(0, split));
    h.Update(std::string_view(msg).substr(split));
    EXPECT_EQ(h.Finish(), want) << "split " << split;
  }
  // Byte by byte.
  Sha256 h;
  for (char c : msg) h.Update(std::string_view(&c, 1));
  EXPECT_EQ(h.Finish(), want);
}

TEST(Sha256Test, FinishStartsANewMessage) {
  Sha256 h;
  h.Update("first message");
  (void)h.Finish();
  h.Update("abc");
  EXPECT_EQ(HexEncode(h.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, MoveKeepsState) {
  Sha256 a;
  a.Update("ab");
  Sha256 b(std::move(a));
  b.Update("c");
  Sha256 c;
  c = std::move(b);
  EXPECT_EQ(c.Finish(), Sha256Digest("abc"));
}

TEST(HexEncodeTest, Bytes) {
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "00017f80abff");
  // The explicit length keeps the leading zero byte, at which a C string would end.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xfe", 2)), "00fe");
  EXPECT_EQ(HexEncode(std::string_view()), "");
}

TEST(Xxh3Test, KnownVectors) {
  EXPECT_EQ(Xxh3_64(""), 0x2D06800538D394C2ull);
  // A default string_view has a null data pointer, unlike the empty literal.
  EXPECT_EQ(Xxh3_64(std::string_view()), 0x2D06800538D394C2ull);
  // Different inputs give different values, equal inputs equal ones.
  EXPECT_NE(Xxh3_64("a"), Xxh3_64("b"));
  EXPECT_EQ(Xxh3_64(std::string("key")), Xxh3_64("key"));
}

TEST(FnvTest, KnownVectors) {
  struct Case {
    const char* data;
    uint32_t want32;
    uint64_t want64;
  };
  const Case kCases[] = {
      {"", 0x811C9DC5u, 0xCBF29CE484222325ull},
      {"a", 0xE40C292Cu, 0xAF63DC4C8601EC8Cull},
      {"foobar", 0xBF9CF968u, 0x85944171F73967E8ull},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Fnv1a32(c.data), c.want32) << c.data;
    EXPECT_EQ(Fnv1a64(c.data), c.want64) << c.data;
  }
  // Bytes above 0x7f are hashed as unsigned values.
  EXPECT_EQ(Fnv1a32("\xff"), (kFnv1a32Offset ^ 0xFFu) * kFnv1a32Prime);
  // Evaluated by the compiler, so it also proves the function usable in constant expressions.
  static_assert(Fnv1a64("a") == 0xAF63DC4C8601EC8Cull);
}

TEST(FnvTest, ContinuationEqualsConcatenation) {
  EXPECT_EQ(Fnv1a32("bar", Fnv1a32("foo")), Fnv1a32("foobar"));
  EXPECT_EQ(Fnv1a64("bar", Fnv1a64("foo")), Fnv1a64("foobar"));
}

}  // namespace
}  // namespace base
