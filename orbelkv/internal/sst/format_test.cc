/*
 * Pins down the table format from both sides: values must survive encoding and decoding, and
 * chosen inputs must give exact bytes, so a change to the layout fails here even if encoder and
 * decoder change together. Damaged entries, frames and footers must be refused with the expected
 * result. Encode and Frame produce bytes through the real encoders, while RawFrame builds a frame
 * by hand so that its header can say things encodeFrame would not write.
 */
#include "orbelkv/internal/sst/format.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "orbelkv/internal/compress/compress.h"

namespace orbelkv::sst {
namespace {

std::string Encode(const entry& e) {
  std::string b;
  encodeEntry(&b, e);
  return b;
}

TEST(Entry, RoundTrip) {
  entry blob;
  blob.userKey = "bkey";
  blob.seq = 300;
  blob.hasVlog = true;
  blob.blobID = 0x0102030405060708ull;
  blob.blobOff = 99;
  blob.valLen = 5000;
  entry sd;
  sd.userKey = "sd";
  sd.seq = 1;
  sd.tombstone = true;
  sd.singleDelete = true;
  entry ttl;
  ttl.userKey = "ttl";
  ttl.value = "v";
  ttl.seq = 7;
  // Negative on purpose: the sign has to survive the zigzag step.
  ttl.ttl = -123456789;
  entry empty;  // empty key and value, sequence 0
  const std::string bigKey(300, 'k'), bigValue(70000, 'v');
  entry big;
  big.userKey = bigKey;
  big.value = bigValue;
  // The largest sequence fills all ten varint bytes, as does the TTL below, which zigzag turns
  // into 2^64 - 2; together they test the limit on the tenth byte.
  big.seq = ~uint64_t{0};
  big.ttl = INT64_MAX;
  const entry kCases[] = {blob, sd, ttl, empty, big};
  for (const entry& in : kCases) {
    const std::string b = Encode(in);
    entry out;
    ASSERT_EQ(decodeEntry(b, 0, &out), b.size()) << in.userKey;
    EXPECT_EQ(out.userKey, in.userKey);
    EXPECT_EQ(out.seq, in.seq);
    EXPECT_EQ(out.ttl, in.ttl);
    EXPECT_EQ(out.tombstone, in.tombstone);
    EXPECT_EQ(out.singleDelete, in.singleDelete);
    EXPECT_EQ(out.hasVlog, in.hasVlog);
    EXPECT_EQ(out.blobID, in.blobID);
    EXPECT_EQ(out.blobOff, in.blobOff);
    // The inline inputs leave valLen at 0, but the decoder sets it from the encoded length, so the
    // expected value is the size of value.
    EXPECT_EQ(out.valLen, in.hasVlog ? in.valLen : in.value.size());
    if (!in.hasVlog) {
      EXPECT_EQ(out.value, in.value);
      // Keys and values are views of the block, not copies.
      EXPECT_EQ(out.value.data(), b.data() + b.size() - in.value.size());
    }
  }
}

TEST(Entry, ExactBytes) {
  // A blob reference: flags, three varints, the key and 16 bytes; no TTL field.
  entry e;
  e.userKey = "ab";
  e.seq = 5;
  e.hasVlog = true;
  e.blobID = 3;
  e.blobOff = 0x100;
  e.valLen = 200;
  // The length is passed explicitly because the bytes contain zeros, which would end a C string
  // early. "ab" is a separate literal because a and b are hex digits and would be taken into the
  // \x05 escape.
  const std::string want("\x04\x02\xC8\x01\x05" "ab"
                         "\x03\0\0\0\0\0\0\0" "\x00\x01\0\0\0\0\0\0",
                         1 + 1 + 2 + 1 + 2 + 16);
  EXPECT_EQ(Encode(e), want);

  // A negative TTL is a zigzag varint after the sequence; tombstones and
  // single deletes set bits 0 and 4.
  entry t;
  t.userKey = "k";
  t.seq = 1;
  t.ttl = -1;
  t.tombstone = true;
  t.singleDelete = true;
  // Flags 0x13 are 1 + 2 + 16: tombstone, TTL and single delete. Then come key length 1, value
  // length 0, sequence 1, the TTL -1 as zigzag 1, and the key.
  EXPECT_EQ(Encode(t), std::string("\x13\x01\x00\x01\x01k", 6));
}

TEST(Entry, DecodeFailures) {
  entry e;
  e.userKey = "key";
  e.value = "value";
  e.seq = 1000;
  const std::string good = Encode(e);
  entry br;
  br.userKey = "key";
  br.hasVlog = true;
  const std::string blob = Encode(br);
  // Each input breaks one step of decodeEntry. For example, "key past the end" declares nine key
  // bytes with three left, "value past the end" keeps four of five value bytes, and "missing TTL"
  // sets the TTL flag but stops after the sequence.
  struct Case {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"empty", ""},
      {"truncated varint", std::string("\x00\x80", 2)},
      {"overflowing varint", std::string("\x00", 1) + std::string(10, '\xff') + "\x01"},
      {"tenth varint byte above 1", std::string("\x00", 1) + std::string(9, '\xff') + "\x02" + "\x00\x00"},
      {"key past the end", std::string("\x00\x09\x00\x01" "abc", 7)},
      {"value past the end", good.substr(0, good.size() - 1)},
      {"blob reference short", blob.substr(0, blob.size() - 1)},
      {"missing TTL", std::string("\x02\x01\x00\x01", 4)},
  };
  for (const Case& c : kCases) {
    entry out;
    EXPECT_EQ(decodeEntry(c.bytes, 0, &out), 0u) << c.name;
  }
  entry out;
  // Starting exactly at the end of a block also gives 0, not an empty entry.
  EXPECT_EQ(decodeEntry(good, good.size(), &out), 0u);
}

TEST(InternalOrder, KeyThenNewestFirst) {
  const Comparator cmp = [](std::string_view a, std::string_view b) { return a.compare(b); };
  // The key decides first, even though the other entry has the higher sequence.
  EXPECT_LT(cmpInternal(cmp, "a", 1, "b", 9), 0);
  EXPECT_LT(cmpInternal(cmp, "a", 9, "a", 1), 0);
  EXPECT_GT(cmpInternal(cmp, "a", 1, "a", 9), 0);
  EXPECT_EQ(cmpInternal(cmp, "a", 4, "a", 4), 0);
}

std::string Frame(compress::Algorithm alg, std::string_view payload) {
  std::string dst, scratch;
  auto n = frameBlock(&dst, alg, payload, &scratch);
  EXPECT_TRUE(n.has_value());
  // dst started empty, so the returned length must be the whole string, header included.
  EXPECT_EQ(*n, dst.size());
  return dst;
}

TEST(Frame, RoundTripEveryCodec) {
  std::string text;
  // The numbers repeat every 37 entries, so the text compresses well and each frame keeps the
  // requested code instead of falling back to 0.
  for (int i = 0; i < 500; ++i) text += "entry " + std::to_string(i % 37) + " ";
  for (compress::Algorithm alg : {0, 1, 3, 5, 6}) {
    const std::string f = Frame(alg, text);
    EXPECT_EQ(static_cast<uint8_t>(f[0]), alg);
    EXPECT_EQ(encoding::Uint32(f.substr(5)), text.size());
    auto d = readFramedBlock(f);
    ASSERT_TRUE(d.has_value()) << int(alg) << d.error().Message();
    EXPECT_EQ(d->view(), text);
  }
}

TEST(Frame, IncompressibleIsStoredRaw) {
  // The fixed seed gives the same noise on every run.
  std::mt19937_64 rng(1);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  // Code 9, which decompression refuses in ReadChecks, must also end up as a plain frame with
  // algorithm 0.
  for (compress::Algorithm alg : {1, 3, 5, 6, 9}) {
    const std::string f = Frame(alg, noise);
    EXPECT_EQ(f[0], 0) << int(alg);
    EXPECT_EQ(encoding::Uint32(f.substr(1)), noise.size());
    EXPECT_EQ(encoding::Uint32(f.substr(5)), noise.size());
    EXPECT_EQ(f.substr(kFrameHeaderSize), noise);
  }
}

// A frame with explicit header fields over stored bytes.
std::string RawFrame(uint8_t alg, std::string_view stored, uint32_t rawLen) {
  std::string f(1, static_cast<char>(alg));
  encoding::AppendUint32(&f, static_cast<uint32_t>(stored.size()));
  encoding::AppendUint32(&f, rawLen);
  // The checksum always matches the bytes passed in, so a bad header field is caught by its own
  // check and not by this one.
  encoding::AppendUint32(&f, encoding::Checksum(stored));
  f.append(stored);
  return f;
}

TEST(Frame, ReadChecks) {
  const std::string payload = "hello, frames";
  // Algorithm 0 ignores the raw length.
  const std::string frame = RawFrame(0, payload, 7);
  auto d = readFramedBlock(frame);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->view(), payload);
  EXPECT_TRUE(d->borrowed());

  std::string flipped = RawFrame(0, payload, 13);
  // Changed after the checksum was computed, so only the checksum test can notice.
  flipped.back() ^= 1;
  std::string shortStored = RawFrame(0, payload, 13);
  // The header still declares 13 stored bytes, but 12 remain.
  shortStored.pop_back();
  struct Case {
    const char* name;
    std::string frame;
  } kCorrupt[] = {
      {"shorter than a header", std::string(12, '\0')},
      {"stored length beyond the bytes", shortStored},
      {"checksum mismatch", flipped},
      // The bound on the raw length comes before any codec: an unassigned
      // code fails as corruption, not as an unknown algorithm.
      {"raw length beyond the bound", RawFrame(9, "abc", 3 * 1000 + 1048576 + 1)},
      {"compressed and empty", RawFrame(1, "", 0)},
  };
  for (const Case& c : kCorrupt) {
    auto r = readFramedBlock(c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrSSTCorruption) << c.name << ": " << r.error().Message();
  }
  // At the bound the codec is asked (and this unassigned one refuses).
  auto r = readFramedBlock(RawFrame(9, "abc", 3 * 1000 + 1048576));
  ASSERT_FALSE(r.has_value());
  // The codec's own message arrives unchanged, not replaced by ErrSSTCorruption.
  EXPECT_EQ(r.error().Message(), "compress: unknown algorithm 9");
  EXPECT_EQ(ErrSSTCorruption.Message(), "sst: corruption detected");
}

TEST(Footer, LayoutAndMagic) {
  tableFooter f;
  f.index = {1000, 57};
  f.bloom = {900, 100};
  f.numEntries = 42;
  f.maxSeq = 77;
  f.flags = kFooterBloom | kFooterBTree;
  std::string b;
  encodeFooter(&b, f);
  ASSERT_EQ(b.size(), 64u);
  // The letters of the magic lie reversed on disk.
  EXPECT_EQ(b.substr(56), "2ZAZAVUD");
  // The bytes between the flags at 48 and the magic at 56 must be zero.
  EXPECT_EQ(b.substr(49, 7), std::string(7, '\0'));
  auto d = decodeFooter(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->index.offset, 1000u);
  EXPECT_EQ(d->index.length, 57u);
  EXPECT_EQ(d->bloom.offset, 900u);
  EXPECT_EQ(d->bloom.length, 100u);
  EXPECT_EQ(d->numEntries, 42u);
  EXPECT_EQ(d->maxSeq, 77u);
  EXPECT_EQ(d->flags, 3);
  for (size_t i = 56; i < 64; ++i) {
    // A fresh copy each round leaves just one magic byte wrong, which shows that all eight are
    // compared.
    std::string bad = b;
    bad[i] ^= 0x20;
    auto r = decodeFooter(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrSSTCorruption);
  }
}

}  // namespace
}  // namespace orbelkv::sst
