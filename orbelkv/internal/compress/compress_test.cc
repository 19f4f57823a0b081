/*
 * Checks the block codecs from the caller's side: bytes must survive a round trip, damaged frames
 * must fail, and output must respect the length rule of its codec. Inputs come from two repeatable
 * generators, one that compresses well and one that does not, so the expected value is usually the
 * input itself. Direct calls to the LZ4 and zlib libraries check the stored format apart from the
 * wrappers. The tests have no fixture but share the process-wide codec pools, so the pool test
 * sets up its own state and needs no other thread compressing LZ4 meanwhile.
 */
#include "orbelkv/internal/compress/compress.h"

#include <lz4.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orbelkv::compress {
namespace {

// Takes the low byte of one generator draw per output byte. The fixed seed gives the same bytes on
// every run, so tests that expect failure or no shrinking cannot change outcome by chance.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Key/value-like records: repetitive enough for every codec to shrink.
std::string tableLike(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "user:" + std::to_string(100000 + i) + "\x01value-of-record-" + std::to_string(i % 97) + ";";
  }
  // The loop stops after a whole record, at n bytes or just past it, so the last record is usually
  // cut to make the size exactly n.
  s.resize(n);
  return s;
}

// Makes a DEFLATE stream with zlib alone, so that the decoder is not tested only against
// compressDeflate. The negative window bits leave out the zlib header and trailer, as
// decompressDeflate expects.
std::string rawDeflate(std::string_view in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // With deflateBound bytes of room, the single Z_FINISH call below can end the stream; total_out
  // then gives the real size.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Canonical, MapsLZ4AliasesOnly) {
  const struct {
    Algorithm in, want;
  } kCases[] = {{0, 0}, {1, 1}, {2, 6}, {3, 3}, {4, 6}, {5, 5}, {6, 6}, {7, 7}, {200, 200}, {255, 255}};
  for (const auto& c : kCases) EXPECT_EQ(Canonical(c.in), c.want) << int(c.in);
}

TEST(Compress, RoundTripsEveryCode) {
  const struct {
    const char* name;
    std::string data;
  } kInputs[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"small", "hello hello hello hello hello"},
      {"4 KiB table-like", tableLike(4096)},
      {"256 KiB table-like", tableLike(256 << 10)},
      {"zeros 100 KiB", std::string(100 << 10, '\0')},
  };
  // Running from 0 to 6 also covers 2 and 4, the LZ4 aliases.
  for (Algorithm code = 0; code <= 6; ++code) {
    for (const auto& in : kInputs) {
      SCOPED_TRACE(testing::Message() << "code " << int(code) << ", " << in.name);
      const std::string c = Compress(code, "", in.data);
      // Output equal to the input is not an LZ4 block and must not be decoded as one. The one-byte
      // input ends here: a token and a literal take 2 bytes, which is not less than 1. The 29-byte
      // input has to shrink, or the size check below fails. Empty input goes on to the round trip,
      // since LZ4 maps empty to empty both ways.
      if (Canonical(code) == kLZ4 && !in.data.empty() && c == in.data) {
        // LZ4 gave up on a tiny input; the caller stores such a block raw.
        EXPECT_LT(in.data.size(), 16u);
        continue;
      }
      auto d = Decompress(code, c, in.data.size());
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      EXPECT_EQ(d->view(), in.data);
      // Small inputs may grow, since codecs add headers, and code 0 only copies.
      if (code != 0 && in.data.size() >= 4096) {
        EXPECT_LT(c.size(), in.data.size());
      }
    }
  }
}

TEST(Compress, RandomInputRoundTripsOrStaysUnchanged) {
  const std::string in = randomBytes(64 << 10, 7);
  // LZ4 is left out because it would hand back the raw input. These three write a real frame even
  // when it is longer than the input, so the result must still decode.
  for (Algorithm code : {Algorithm{1}, Algorithm{3}, Algorithm{5}}) {
    const std::string c = Compress(code, "", in);
    auto d = Decompress(code, c, in.size());
    ASSERT_TRUE(d.has_value()) << int(code) << ": " << d.error().Message();
    EXPECT_EQ(d->view(), in) << int(code);
  }
}

TEST(Compress, LZ4AliasesWriteTheSameBytes) {
  const std::string in = tableLike(10000);
  const std::string want = Compress(6, "", in);
  EXPECT_EQ(Compress(2, "", in), want);
  EXPECT_EQ(Compress(4, "", in), want);
  // And the stored bytes are a plain LZ4 block.
  std::string out(in.size(), '\0');
  ASSERT_EQ(LZ4_decompress_safe(want.data(), out.data(), int(want.size()), int(out.size())), int(in.size()));
  EXPECT_EQ(out, in);
}

TEST(Compress, AppendsToDestination) {
  const std::string in = tableLike(4096);
  // Codes 7 to 9 take the default branch, which must also append rather than replace.
  for (Algorithm code = 0; code <= 9; ++code) {
    const std::string alone = Compress(code, "", in);
    EXPECT_EQ(Compress(code, "prefix", in), "prefix" + alone) << int(code);
  }
}

TEST(Compress, IncompressibleOrUnknownGivesInputUnchanged) {
  const std::string rnd = randomBytes(4096, 1);
  EXPECT_EQ(Compress(6, "", rnd), rnd);
  EXPECT_EQ(Compress(2, "", rnd), rnd);
  EXPECT_EQ(Compress(9, "", rnd), rnd);
  EXPECT_EQ(Compress(255, "", rnd), rnd);
  EXPECT_EQ(Compress(0, "", ""), "");
}

TEST(Decompress, NoneReturnsTheInputItself) {
  const std::string in = "stored bytes";
  // The raw length is ignored for code 0: even 1 << 40 allocates nothing, and the equal data
  // pointers prove that no copy was made.
  for (size_t raw : {size_t{0}, size_t{3}, in.size(), size_t{1} << 40}) {
    auto d = Decompress(0, in, raw);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->borrowed());
    EXPECT_EQ(d->view().data(), in.data());
    EXPECT_EQ(d->view().size(), in.size());
  }
}

TEST(Decompress, UnknownAlgorithm) {
  for (int code : {7, 9, 200, 255}) {
    auto d = Decompress(static_cast<Algorithm>(code), "abc", 3);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), "compress: unknown algorithm " + std::to_string(code));
  }
}

TEST(Decompress, CorruptInputFails) {
  const std::string in = tableLike(8192);
  for (Algorithm code : {Algorithm{1}, Algorithm{3}, Algorithm{5}, Algorithm{6}}) {
    SCOPED_TRACE(int(code));
    const std::string c = Compress(code, "", in);
    // Truncated to half.
    auto d = Decompress(code, std::string_view(c).substr(0, c.size() / 2), in.size());
    EXPECT_FALSE(d.has_value());
    // Garbage.
    d = Decompress(code, randomBytes(300, 3), in.size());
    EXPECT_FALSE(d.has_value());
  }
}

TEST(Decompress, LZ4OutputBoundedByRawLength) {
  const std::string in = tableLike(8192);
  const std::string c = Compress(6, "", in);
  // One byte too little room makes LZ4 fail outright instead of returning a shortened result.
  EXPECT_FALSE(Decompress(6, c, in.size() - 1).has_value());
  auto d = Decompress(6, c, in.size() + 100);  // room to spare: the bytes decoded
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->view(), in);
}

// Decoding into the caller's buffer gives what Decompress gives, and fails
// (-1) wherever Decompress fails or the output would not fit.
TEST(DecompressInto, MatchesDecompress) {
  const std::string in = tableLike(8192);
  struct Case {
    Algorithm code;
    std::string stored;
  };
  const Case kCases[] = {{kNone, in}, {kLZ4, Compress(kLZ4, "", in)}, {4, Compress(4, "", in)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ASSERT_TRUE(DecodesInto(c.code));
    std::string out(in.size() + 100, '\0');  // room to spare: the bytes decoded
    const int64_t n = DecompressInto(c.code, c.stored, out);
    ASSERT_EQ(n, static_cast<int64_t>(in.size()));
    EXPECT_EQ(out.substr(0, in.size()), in);
    // One byte short: code 0 is refused by the size comparison, LZ4 by its decoder.
    EXPECT_EQ(DecompressInto(c.code, c.stored, std::span<char>(out.data(), in.size() - 1)), -1);
  }
  // Larger than the 8192-byte input, so lack of room is not what causes the failures below.
  std::string out(9000, '\0');
  EXPECT_EQ(DecompressInto(kLZ4, randomBytes(300, 3), out), -1);
  EXPECT_EQ(DecompressInto(kLZ4, "", out), -1);
  for (Algorithm code : {kSnappy, kZstd, kDeflate, Algorithm{7}}) {
    EXPECT_FALSE(DecodesInto(code));
    // The code is rejected before the input is looked at, so even well-formed frames give -1.
    EXPECT_EQ(DecompressInto(code, Compress(code, "", in), out), -1);
  }
}

TEST(Decompress, ZstdConcatenatedFramesAndDeclaredLength) {
  const std::string a = tableLike(3000), b = randomBytes(500, 9);
  // The inner result is the outer call's destination, which puts two complete frames back to back.
  // One Decompress call must decode both, 3000 + 500 = 3500 bytes.
  const std::string two = Compress(3, Compress(3, "", a), b);
  auto d = Decompress(3, two, a.size() + b.size());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->view(), a + b);
  // More output than the frame declares is corrupt, not a growing buffer.
  auto short_raw = Decompress(3, two, a.size());
  // The first frame fills all 3000 bytes, leaving the second no room.
  ASSERT_FALSE(short_raw.has_value());
  EXPECT_EQ(short_raw.error().Message(), "zstd: decoded data exceeds the declared length");
}

TEST(Decompress, SnappyLengthFromHeader) {
  const std::string in = tableLike(5000);
  const std::string c = Compress(1, "", in);
  auto d = Decompress(1, c, 10);  // raw length is a hint only
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->view(), in);
  // A header declaring far more than the input could hold is refused.
  const std::string bomb = "\xff\xff\xff\xff\x0f\x00";
  // The declared length divided by 22 is compared with the input size before the output buffer is
  // allocated.
  EXPECT_FALSE(Decompress(1, bomb, 16).has_value());
}

TEST(Decompress, DeflateShortStreamAndLimits) {
  const std::string ten = "0123456789";
  const std::string stream = rawDeflate(ten);
  // A stream that ends before the raw length gives what it holds.
  auto d = Decompress(5, stream, 16);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->view(), ten);
  // Bytes beyond the raw length are not read.
  d = Decompress(5, stream, 4);
  // The output fills up before the stream ends, and decompressDeflate treats that as success.
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->view(), "0123");
  // A stream cut inside its data is truncated, not short.
  const std::string big = tableLike(20000);
  const std::string bs = rawDeflate(big);
  // Here the input runs out while the output still has room, which is the case reported as an
  // error.
  d = Decompress(5, std::string_view(bs).substr(0, bs.size() / 2), big.size());
  EXPECT_FALSE(d.has_value());
  // A zlib-wrapped stream is not raw DEFLATE.
  d = Decompress(5, "\x78\x9c\x01\x02\x00\xfd\xff", 16);
  EXPECT_FALSE(d.has_value());
}

TEST(Decoded, ReleaseAndMove) {
  auto owned = Decompress(6, Compress(6, "", tableLike(2000)), 2000);
  ASSERT_TRUE(owned.has_value());
  Decoded moved = std::move(*owned);
  EXPECT_FALSE(moved.borrowed());
  EXPECT_EQ(moved.view(), tableLike(2000));
  // 2000 bytes are too many for a string's inline buffer, so moving hands over the heap block and
  // its address stays the same.
  const char* p = moved.view().data();
  std::string s = std::move(moved).Release();
  EXPECT_EQ(s.data(), p);  // moved out, not copied
  // Release also resets the view, so the object reads as empty rather than pointing at bytes it
  // gave away.
  EXPECT_EQ(moved.size(), 0u);

  // A small owned buffer still points at itself after a move.
  Decoded small = Decoded::Own("abc");
  Decoded small2 = std::move(small);
  // Such short text usually sits inside the string object, so a view copied from the source would
  // point into small. The move assignment rebuilds the view from its own string instead.
  EXPECT_EQ(small2.view(), "abc");

  const std::string in = "xyz";
  Decoded b = Decoded::Borrow(in);
  EXPECT_EQ(std::move(b).Release(), "xyz");
}

TEST(Compress, ConcurrentCallsAgree) {
  const std::string in = tableLike(16 << 10);
  std::vector<std::string> want;
  // Computed before any thread starts; pushing in code order lets want be indexed by code.
  for (Algorithm code = 0; code <= 6; ++code) want.push_back(Compress(code, "", in));
  std::vector<std::thread> threads;
  // Threads only count mismatches, and the main thread checks the total after joining them.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        for (Algorithm code = 0; code <= 6; ++code) {
          const std::string c = Compress(code, "", in);
          if (c != want[code]) ++bad;
          auto d = Decompress(code, c, in.size());
          if (!d.has_value() || d->view() != in) ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orbelkv::compress

namespace orbelkv::compress {
namespace {

TEST(Compress, LZ4PoolDropsLargeBuffers) {
  const std::string small = tableLike(8192);
  (void)Compress(6, "", small);
  // The pool is last in, first out, so this reads the scratch just returned. Its buffer holds at
  // least the worst case for 8192 bytes: 8192 + 32 + 16 = 8240.
  EXPECT_GE(internal::NextLZ4ScratchCapacity(), small.size());  // kept for reuse

  const std::string big = tableLike(2 << 20);
  const std::string c = Compress(6, "", big);
  auto d = Decompress(6, c, big.size());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->view(), big);
  // The 2 MiB input needs 2097152 + 8224 + 16 = 2105392 bytes, over the 1 << 20 limit, so the
  // scratch goes back without its buffer.
  EXPECT_EQ(internal::NextLZ4ScratchCapacity(), 0u);

  (void)Compress(6, "", small);
  // The small compression above put a buffer back in the pool, so the zero below shows a fresh
  // drop. Random data takes the incompressible branch, which must drop the buffer too.
  const std::string rnd = randomBytes(2 << 20, 5);
  EXPECT_EQ(Compress(6, "", rnd), rnd);
  EXPECT_EQ(internal::NextLZ4ScratchCapacity(), 0u);
}

}  // namespace
}  // namespace orbelkv::compress
