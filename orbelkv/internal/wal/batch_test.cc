/*
 * Checks batch frames byte by byte in both directions, and then the pool of encode buffers.
 * Records go through Encode to a frame; the tests cut off its header and pass the body to
 * decodeRecord or decodeBatch. Decoded keys and values point into the bytes they came from, so the
 * frame must outlive the records. Malformed bodies are spelled out by hand.
 */
#include "orbelkv/internal/wal/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbelkv/internal/encoding/encoding.h"

namespace orbelkv::wal {
namespace {

// Reads the bytes as unsigned char, since a negative char would give a negative index from 0x80
// upwards.
std::string Hex(std::string_view b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// The size must come from the same records, because encodeBatch sizes the buffer by it and writes
// without checking bounds.
std::string Encode(std::span<const Record> recs) {
  std::string buf;
  encodeBatch(&buf, recs, batchSize(recs));
  return buf;
}

TEST(BatchTest, RecordEncodingBytes) {
  struct Case {
    const char* name;
    Record rec;
    const char* body;  // hex
  };
  // A body holds flags, key length, value length, sequence, the TTL if it is not 0, then key and
  // value. Sequence 300 becomes ac 02: the low seven bits 0x2c with the continue bit, then 2. TTLs
  // are zigzag coded, so 64 is stored as 128 (80 01), -1 as 1, and INT64_MIN as the largest 64-bit
  // value, in ten bytes.
  const Case kCases[] = {
      {"put", {.Key = "k", .Value = "v", .Seq = 5}, "000101056b76"},
      {"empty key and value", {.Seq = 0}, "00000000"},
      {"tombstone", {.Key = "ab", .Seq = 300, .Tombstone = true}, "010200ac026162"},
      {"single delete", {.Key = "a", .Seq = 1, .Tombstone = true, .SingleDelete = true}, "1101000161"},
      {"positive ttl",
       {.Key = "a", .Value = "b", .Seq = 1, .TTL = 64},
       "020101018001"
       "6162"},
      {"negative ttl",
       {.Key = "a", .Seq = 2, .TTL = -1},
       "0201000201"
       "61"},
      {"min ttl",
       {.Key = "a", .Seq = 2, .TTL = INT64_MIN},
       "02010002ffffffffffffffffff01"
       "61"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string frame = Encode(std::span<const Record>(&c.rec, 1));
    ASSERT_EQ(frame.size(), batchSize(std::span<const Record>(&c.rec, 1)));
    const std::string_view body = std::string_view(frame).substr(kFrameHeaderSize);
    EXPECT_EQ(Hex(body), c.body);
    EXPECT_EQ(recordBodySize(c.rec), body.size());
    // The header stores the body's length without its own eight bytes, then a checksum over the
    // body alone.
    EXPECT_EQ(encoding::Uint32(frame), body.size());
    EXPECT_EQ(encoding::Uint32(std::string_view(frame).substr(4)), base::Crc32c(body));

    Record got;
    ASSERT_EQ(decodeRecord(body, &got), body.size());
    EXPECT_EQ(got.Key, c.rec.Key);
    EXPECT_EQ(got.Value, c.rec.Value);
    EXPECT_EQ(got.Seq, c.rec.Seq);
    EXPECT_EQ(got.TTL, c.rec.TTL);
    EXPECT_EQ(got.Tombstone, c.rec.Tombstone);
    EXPECT_EQ(got.SingleDelete, c.rec.SingleDelete);
  }
}

TEST(BatchTest, EmptyBatchIsEightZeroBytes) {
  EXPECT_EQ(Encode({}), std::string(8, '\0'));
  // The old entry shows that decodeBatch clears its output even when there is nothing to decode.
  std::vector<Record> out{Record{.Key = "stale"}};
  EXPECT_TRUE(decodeBatch("", &out));
  EXPECT_TRUE(out.empty());
}

TEST(BatchTest, BatchRoundTripKeepsOrder) {
  const std::string big(70000, 'x');  // multi-byte length varints
  // Keys repeat and are unsorted, and three sequences are equal, so sorting or merging would show.
  // The length 70000 takes three varint bytes.
  const std::vector<Record> recs = {
      {.Key = "b", .Value = "1", .Seq = 9},
      {.Key = "a", .Value = big, .Seq = 9, .TTL = 1'700'000'000'000'000'000},
      {.Key = big, .Seq = 9, .Tombstone = true},
      {.Key = "a", .Value = "2", .Seq = UINT64_MAX},
  };
  const std::string frame = Encode(recs);
  std::vector<Record> out;
  ASSERT_TRUE(decodeBatch(std::string_view(frame).substr(kFrameHeaderSize), &out));
  ASSERT_EQ(out.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(out[i].Key, recs[i].Key) << i;
    EXPECT_EQ(out[i].Value, recs[i].Value) << i;
    EXPECT_EQ(out[i].Seq, recs[i].Seq) << i;
    EXPECT_EQ(out[i].TTL, recs[i].TTL) << i;
    EXPECT_EQ(out[i].Tombstone, recs[i].Tombstone) << i;
  }
}

TEST(BatchTest, DecodeRecordRejectsMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Explicit lengths keep the zero bytes, and splitting the literals stops \x01 from absorbing
  // "abc" as more hex digits. In the last case the lengths 2 and 2^64-1 add up to 1 after
  // wrapping, which would seem to fit; the decoder instead compares the value length with the 0
  // bytes left after the key.
  const Case kCases[] = {
      {"empty", ""},
      {"flags only", std::string("\x00", 1)},
      {"truncated key length varint", std::string("\x00\x80", 2)},
      {"overflowing key length", std::string("\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00\x00", 13)},
      {"missing sequence", std::string("\x00\x00\x00", 3)},
      {"ttl flag without ttl", std::string("\x02\x00\x00\x01", 4)},
      {"key past the end", std::string("\x00\x05\x00\x01"
                                       "abc",
                                       7)},
      {"value past the end", std::string("\x00\x01\x05\x01"
                                         "abc",
                                         7)},
      {"lengths that overflow when added", std::string("\x00\x02\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x01"
                                                       "ab",
                                                       15)},
  };
  for (const Case& c : kCases) {
    Record r;
    EXPECT_EQ(decodeRecord(c.bytes, &r), 0u) << c.name;
  }
  // A malformed record anywhere fails the whole body.
  std::vector<Record> out;
  // The first record is complete in six bytes; the second ends after its key length.
  std::string body = std::string(
                         "\x00\x01\x01\x01"
                         "ab",
                         6) +
                     std::string("\x00\x05", 2);
  EXPECT_FALSE(decodeBatch(body, &out));
}

TEST(BatchTest, UnknownFlagBitsAreIgnored) {
  Record r;
  // The TTL bit 0x02 is clear, so the byte after the sequence 7 is already the key.
  const std::string bytes("\xed\x01\x00\x07k", 5);  // 0x80|0x40|0x20|0x08|0x04|0x01
  ASSERT_EQ(decodeRecord(bytes, &r), bytes.size());
  EXPECT_TRUE(r.Tombstone);
  EXPECT_FALSE(r.SingleDelete);
  EXPECT_EQ(r.TTL, 0);
  EXPECT_EQ(r.Seq, 7u);
  EXPECT_EQ(r.Key, "k");
}

TEST(BatchTest, PoolKeepsOnlyModestBuffers) {
  std::string b = getBuf();
  EXPECT_GE(b.capacity(), kPoolBufSize);
  // One byte over the limit is enough for putBuf to free the buffer.
  b.reserve(kPoolMaxKeep + 1);
  putBuf(std::move(b));
  // The pool hands buffers back last in, first out: had the oversized one
  // been kept, the first of these would be it.
  std::vector<std::string> held;
  // The thread's own slot holds one buffer, so further calls reach the shared pool or allocate.
  for (int i = 0; i < 8; ++i) {
    held.push_back(getBuf());
    EXPECT_LE(held.back().capacity(), kPoolMaxKeep);
  }
  for (auto& h : held) putBuf(std::move(h));
}

}  // namespace
}  // namespace orbelkv::wal
