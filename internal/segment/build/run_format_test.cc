/*
 * Tests the run format from both ends: encoded runs must decode to the same records, and damaged
 * or inconsistent ones must be refused. encode and decodeAll drive a whole run through the encoder
 * and the decoder in memory. Bytes the encoder would not produce come from buildRun, which takes
 * hand-written page payloads. Error messages are mostly compared in full, so that a case fails if
 * a different check from the intended one fires.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/codec/bigendian.h"
#include "internal/segment/build/run_decoder.h"
#include "internal/segment/build/run_encoder.h"
#include "internal/segment/build/run_record.h"
#include "internal/segment/build/run_testing.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using runtesting::buildRun;
using runtesting::rawPage;
using runtesting::stringRunSource;
using ::testing::HasSubstr;

// Owns its term, unlike the aggregate that next returns, whose term is valid only until the
// following call.
struct record {
  std::string term;
  uint32_t ordinal, length, frequency;
  bool operator==(const record&) const = default;
};

// The result is dereferenced unchecked, so tests must pass a field and term that have a key.
partitionKey keyOf(uint32_t field, std::string_view term) { return *partitionKeyFor(field, term); }

// Stops at the first refused record and returns its error; out then holds an unfinished run.
base::Result<runSummary> encode(std::string* out, const partitionKey& key, int64_t page,
                                const std::vector<record>& records, uint64_t sequence = 0) {
  base::StringWriter w(out);
  ASSIGN_OR_RETURN(auto e, runEncoder::newRunEncoder(&w, sequence, page, nullptr, key));
  for (const auto& r : records) {
    RETURN_IF_ERROR(e->append(postingAggregate{key.FieldID, r.term, r.ordinal, r.length, r.frequency}));
  }
  return e->finish();
}

base::Result<std::vector<record>> decodeAll(const std::string& run, int64_t page, int64_t maxTerm = 1024) {
  // Declared before the decoder, which borrows it, and so destroyed after it.
  stringRunSource src(run);
  ASSIGN_OR_RETURN(auto d, runDecoder::openRunDecoder(&src, page, maxTerm, {}, {}));
  std::vector<record> out;
  for (;;) {
    auto a = d->next();
    if (!a) {
      // ErrEOF is the normal end of the loop; any other error is handed to the test.
      if (a.error() == base::ErrEOF) break;
      return base::Err(a.error());
    }
    out.push_back({std::string(a->Term), a->Ordinal, a->FieldLength, a->Frequency});
  }
  RETURN_IF_ERROR(d->close());
  return out;
}

TEST(RunFormatTest, EmptyRunIs77Bytes) {
  std::string run;
  auto s = encode(&run, keyOf(3, "ab"), 64, {}, 9);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // 25 bytes of header, 20 of footer and 32 of digest, with no page between them.
  EXPECT_EQ(run.size(), 77u);
  EXPECT_EQ(s->FileBytes, 77);
  stringRunSource src(run);
  auto d = runDecoder::openRunDecoder(&src, 64, 16, {}, {});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ((*d)->summary().Sequence, 9u);
  EXPECT_EQ((*d)->summary().Records, 0u);
  EXPECT_EQ((*d)->summary().FileBytes, 77);
  EXPECT_EQ((*d)->summary().Partition, keyOf(3, "ab"));
  auto a = (*d)->next();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), base::ErrEOF);
}

TEST(RunFormatTest, PageLayout) {
  std::string run;
  const std::vector<record> records = {{"apple", 5, 10, 2}, {"apple", 9, 4, 1}, {"apply", 3, 7, 7}};
  auto s = encode(&run, keyOf(1, "ap"), 4096, records);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Records, 3u);
  // Each of the three terms has 5 bytes and each record adds 12: 3 * 17 = 51.
  EXPECT_EQ(s->LogicalBytes, 51u);
  // The first record is full: shared 0, suffix length 5, "apple", then 5, 10 and 2, which makes 10
  // bytes. The second shares all 5 bytes, has no suffix and stores the ordinal delta 9 - 5 = 4, in
  // 5 bytes. The third shares "appl", adds "y" and stores its ordinal 3 in full, as the term is
  // new, in 6 bytes. Together 21.
  const std::string payload("\x00\x05" "apple" "\x05\x0a\x02" "\x05\x00\x04\x04\x01" "\x04\x01y\x03\x07\x07", 21);
  // Header, then the page: 21 payload bytes do not shrink, so the body is a
  // 0 byte and the raw payload.
  const char* page = run.data() + kRunHeaderBytes;
  EXPECT_EQ(std::string_view(page, 4), "PAGE");
  EXPECT_EQ(codec::LoadUint32BE(page + 4), 22u);
  EXPECT_EQ(codec::LoadUint32BE(page + 8), 51u);
  EXPECT_EQ(codec::LoadUint32BE(page + 12), 3u);
  EXPECT_EQ(codec::LoadUint32BE(page + 16), base::Crc32c(payload));
  EXPECT_EQ(std::string_view(page + kRunPageHeaderBytes, 22), std::string(1, '\0') + payload);
  EXPECT_EQ(run.size(), 77u + 20 + 22);
  EXPECT_EQ(s->PayloadBytes, payload.size());
  {
    // The validating reader counts the same payload.
    stringRunSource src(run);
    auto d = runDecoder::openRunDecoder(&src, 4096, 64, {}, {});
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ((*d)->summary().PayloadBytes, payload.size());
  }
  auto back = decodeAll(run, 4096);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, records);
}

TEST(RunFormatTest, RoundTripAcrossPages) {
  // A fixed seed gives the same records on every run of the test.
  std::mt19937 rng(7);
  std::vector<record> records;
  std::string term = "ab";
  uint32_t ordinal = 0;
  for (int i = 0; i < 5000; ++i) {
    if (rng() % 4 == 0) {
      // The loop index at the end makes each generated term new, so the ordinal may start over
      // without colliding with an earlier record.
      term = "ab" + std::string(rng() % 40, 'x') + base::Sprintf("%d", i);
      ordinal = 0;
    }
    ordinal += 1 + rng() % 1000;
    const uint32_t length = 1 + rng() % 50;
    records.push_back({term, ordinal, length, 1 + static_cast<uint32_t>(rng() % length)});
  }
  // The terms come up in random order, while the encoder takes records only in ascending (term,
  // ordinal) order.
  std::sort(records.begin(), records.end(), [](const record& a, const record& b) {
    return std::tie(a.term, a.ordinal) < std::tie(b.term, b.ordinal);
  });
  // A long term larger than the page target makes a page of its own.
  records.insert(records.begin(), {"aa", 1, 1, 1});
  records.front().term = "ab";
  records.erase(records.begin());
  records.push_back({"ac" + std::string(300, 'z'), 1, 1, 1});
  // The long term keeps the list sorted, as 'z' is above the 'x' and the digits that follow "ab"
  // in the others. At 302 bytes it exceeds the two smallest targets, 64 and 256.
  records.back().term = "ab" + std::string(300, 'z');
  // The largest page holds the whole run: streamed from the page the
  // validation decoded.
  for (int64_t page : {64, 256, 4096, 65536, 4 << 20}) {
    std::string run;
    auto s = encode(&run, keyOf(2, "ab"), page, records);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    auto back = decodeAll(run, page);
    ASSERT_TRUE(back.has_value()) << page << ": " << back.error().Message();
    EXPECT_EQ(*back, records) << page;
  }
}

// The prefix two terms share, where they part at every place around the
// eight bytes compared at once, and where one ends first.
TEST(RunFormatTest, SharedPrefixAtEveryPlace) {
  // 24 letters, three groups of eight, so that the lengths below end inside and exactly at the end
  // of a group.
  const std::string base = "abcdefghijklmnopqrstuvwx";
  EXPECT_EQ(sharedPrefix("", ""), 0u);
  EXPECT_EQ(sharedPrefix("", base), 0u);
  for (size_t n = 1; n <= base.size(); ++n) {
    const std::string a = base.substr(0, n);
    EXPECT_EQ(sharedPrefix(a, a), n);
    EXPECT_EQ(sharedPrefix(a, base), n);
    EXPECT_EQ(sharedPrefix(base, a), n);
    for (size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = static_cast<char>(b[at] ^ 0x80);  // a high bit alone differs too
      EXPECT_EQ(sharedPrefix(a, b), at) << n << " " << at;
      // The longer first term must not change the result, since the terms part before its extra
      // bytes.
      EXPECT_EQ(sharedPrefix(b + "zz", a), at) << n << " " << at;
    }
  }
}

TEST(RunFormatTest, EncoderRefusals) {
  std::string run;
  base::StringWriter w(&run);
  auto e = runEncoder::newRunEncoder(&w, 0, 64, nullptr, keyOf(1, "ab"));
  ASSERT_TRUE(e.has_value());
  // The baseline for the next refusals: a refused record does not replace it, so each is still
  // compared with "abc" and ordinal 5.
  ASSERT_OK((*e)->append({1, "abc", 5, 2, 1}));
  EXPECT_EQ((*e)->append({1, "abc", 5, 2, 2}).Message(),
            "segment: corrupt spill run: run ordinal 5 does not advance past 5");
  EXPECT_EQ((*e)->append({1, "abb", 9, 2, 1}).Message(), "segment: corrupt spill run: run term moved backward at \"abb\"");
  // A prefix of the previous term comes before it.
  EXPECT_EQ((*e)->append({1, "ab", 9, 2, 1}).Message(), "segment: corrupt spill run: run term moved backward at \"ab\"");
  // Bytes compare unsigned: 0xff comes after 'c'.
  ASSERT_OK((*e)->append({1, "ab\xff", 9, 2, 1}));
  // The partition prints as the field and the prefix in hex, 61 62 being "ab".
  EXPECT_EQ((*e)->append({1, "b", 9, 2, 1}).Message(),
            "segment: corrupt spill run: term \"b\" does not belong to partition f1/6162");
  // "abd" also sorts below the last accepted term, but the partition is checked before the order,
  // so that message wins.
  EXPECT_EQ((*e)->append({2, "abd", 9, 2, 1}).Message(),
            "segment: corrupt spill run: term \"abd\" does not belong to partition f1/6162");
  // Frequency 3 exceeds field length 2. The aggregate's own validation finds this before the
  // encoder looks at the partition or order, hence the different error.
  EXPECT_TRUE(base::Is((*e)->append({1, "abd", 9, 2, 3}), ErrCorruptBuildRecord));
  ASSERT_TRUE((*e)->finish().has_value());
  EXPECT_TRUE(base::Is((*e)->append({1, "abz", 1, 1, 1}), ErrCorruptSpillRun));
  // A second finish must fail too, or it would write a second footer behind the digest.
  EXPECT_FALSE((*e)->finish().has_value());

  EXPECT_TRUE(base::Is(runEncoder::newRunEncoder(nullptr, 0, 64, nullptr, keyOf(1, "a")).error(), ErrCorruptSpillRun));
  // 31 is one below the smallest page target.
  EXPECT_TRUE(base::Is(runEncoder::newRunEncoder(&w, 0, 31, nullptr, keyOf(1, "a")).error(), ErrSpillRecordTooLarge));
  EXPECT_TRUE(base::Is(runEncoder::newRunEncoder(&w, 0, 64, nullptr, partitionKey{}).error(), ErrCorruptSpillRun));
}

TEST(RunFormatTest, PageTargetChecks) {
  std::string run;
  ASSERT_TRUE(encode(&run, keyOf(1, "a"), 128, {{"a", 1, 1, 1}}).has_value());
  // A header target below the configured one is accepted, above it refused.
  EXPECT_TRUE(decodeAll(run, 256).has_value());
  // The target in the file's header is 128, so a reader configured for 64 must turn it down.
  auto r = decodeAll(run, 64);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrSpillRecordTooLarge));
  EXPECT_EQ(r.error().Message(), "segment: spill record exceeds limit: run page target 128 above configured 64");

  struct Case {
    int64_t page, term;
    const char* message;
  };
  // In the third case page and term are each within the limit, and only the sum 67108864 + 1 + 64
  // = 67108929 exceeds it. In the fourth the page alone is too large, so the earlier check answers
  // with its own message.
  const Case kCases[] = {
      {31, 1, "segment: spill record exceeds limit: page target 31 is below 32"},
      {32, 0, "segment: spill record exceeds limit: maximum term bytes 0"},
      {int64_t{64} << 20, 1, "segment: spill record exceeds limit: hard page cap 67108929 above 67108864"},
      {(int64_t{64} << 20) + 1, 1, "segment: spill record exceeds limit: page 67108865 or term 1 above 67108864"},
  };
  for (const auto& c : kCases) EXPECT_EQ(runPageHardCap(c.page, c.term).error().Message(), c.message);
  EXPECT_EQ(*runPageHardCap(65536, 1024), 65536 + 1024 + 64);
}

TEST(RunFormatTest, AnyFlippedByteIsCaughtBeforeTheFirstRecord) {
  // About 1 MB of records with long, poorly compressible terms.
  std::mt19937 rng(11);
  std::vector<record> records;
  for (uint32_t i = 0; i < 8000; ++i) {
    // The zero-padded number makes the terms ascend with i, so no sort is needed. With 120 random
    // letters each term has 127 bytes, about 1 MB over 8000 records.
    std::string term = base::Sprintf("ab%05d", i);
    for (int k = 0; k < 120; ++k) term += static_cast<char>('a' + rng() % 26);
    // Frequencies run from 1 to 9 and so stay within the field length of 9.
    records.push_back({term, i + 1, 9, 1 + i % 9});
  }
  std::string run;
  ASSERT_TRUE(encode(&run, keyOf(1, "ab"), 65536, records).has_value());
  ASSERT_GT(run.size(), 900000u);
  // The undamaged run must decode first; otherwise the failures below would prove nothing about
  // the flips.
  ASSERT_TRUE(decodeAll(run, 65536).has_value());
  // Every byte of the header, the first page header and the tail, and a
  // spread of bytes in between, each flipped in one of three ways.
  std::vector<size_t> positions;
  for (size_t i = 0; i < kRunHeaderBytes + kRunPageHeaderBytes + 8; ++i) positions.push_back(i);
  // The last 60 bytes are the 20 of the footer, the 32 of the digest and 8 from the end of the
  // last page.
  for (size_t i = run.size() - 60; i < run.size(); ++i) positions.push_back(i);
  for (size_t i = 50; i < run.size() - 60; i += run.size() / 200) positions.push_back(i);
  // The lowest bit, the highest bit and all eight bits, taken in turn by position.
  const uint8_t kMasks[] = {0x01, 0x80, 0xff};
  for (size_t n = 0; n < positions.size(); ++n) {
    const size_t pos = positions[n];
    run[pos] = static_cast<char>(run[pos] ^ kMasks[n % 3]);
    stringRunSource src(run);
    auto d = runDecoder::openRunDecoder(&src, 65536, 1024, {}, {});
    // The same mask applied again restores the byte, so that each round tests a single damaged
    // position. It comes before the assertion, which may leave the test.
    run[pos] = static_cast<char>(run[pos] ^ kMasks[n % 3]);
    ASSERT_FALSE(d.has_value()) << "flip at " << pos;
    // Both errors count, because a flipped size or length can break a limit before a checksum is
    // compared.
    EXPECT_TRUE(base::Is(d.error(), ErrCorruptSpillRun) || base::Is(d.error(), ErrSpillRecordTooLarge))
        << d.error().Message();
  }
  std::string trailing = run + "x";
  stringRunSource src(trailing);
  auto d = runDecoder::openRunDecoder(&src, 65536, 1024, {}, {});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "segment: corrupt spill run: trailing bytes after run footer");
  // One byte short, so the cut falls in the digest.
  stringRunSource cut(std::string_view(run).substr(0, run.size() - 1));
  EXPECT_THAT(runDecoder::openRunDecoder(&cut, 65536, 1024, {}, {}).error().Message(),
              HasSubstr("truncated run footer"));
}

// The checksums match these pages, so only the checks on the records themselves can refuse them.
TEST(RunFormatTest, MalformedRecordsWithValidChecksums) {
  const partitionKey key = keyOf(1, "ab");
  struct Case {
    std::vector<rawPage> pages;
    const char* message;
  };
  // Each page gives its payload, the record count and the logical bytes its header claims. In the
  // first case these are 2 records and 2 * (2 + 12) = 28 bytes; the second record shares all of
  // "ab" and adds a delta of 0, which would repeat ordinal 3.
  const Case kCases[] = {
      // "ab" ordinal 3, then the same term with an ordinal delta of 0.
      {{{std::string("\x00\x02" "ab\x03\x01\x01" "\x02\x00\x00\x01\x01", 12), 2, 28}},
       "segment: corrupt spill run: repeated ordinal for one term"},
      {{{std::string("\x01\x01" "b\x03\x01\x01", 6), 1, 14}},
       "segment: corrupt spill run: first page record must carry a full term"},
      {{{std::string("\x00\x02" "ac\x03\x01\x01", 7), 1, 14}},
       "segment: corrupt spill run: term \"ac\" does not belong to run partition f1/6162"},
      {{{std::string("\x00\x02" "ab\x03\x02\x03", 7), 1, 14}},
       "segment: corrupt spill run: field length 2 frequency 3"},
      {{{std::string("\x00\x02" "ab\x03\x01\x01", 7), 2, 14}},
       "segment: corrupt spill run: page holds 1 records, header claims 2"},
      // Two pages, the second going back in ordinal for the same term.
      {{{std::string("\x00\x02" "ab\x05\x01\x01", 7), 1, 14}, {std::string("\x00\x02" "ab\x04\x01\x01", 7), 1, 14}},
       "segment: corrupt spill run: run ordinal 4 does not advance past 5"},
      {{{std::string("\x00\x09" "ab", 4), 1, 14}}, "segment: corrupt spill run: suffix 9 exceeds remaining 2"},
  };
  for (const auto& c : kCases) {
    auto r = decodeAll(buildRun(key, 0, 64, c.pages), 64);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // The fixture itself builds valid runs.
  auto ok = decodeAll(buildRun(key, 0, 64, {{std::string("\x00\x02" "ab\x05\x01\x01", 7), 1, 14}}), 64);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, (std::vector<record>{{"ab", 5, 1, 1}}));
}

TEST(RunFormatTest, OneBytePrefixKeepsItsSecondByteAsWritten) {
  partitionKey key = keyOf(1, "a");
  key.Prefix[1] = 0x7a;  // written by another writer; only the first byte counts
  // The payload is one record for "a" with ordinal 5; its logical size is 1 + 12 = 13. The stray
  // second prefix byte must not make the decoder refuse it.
  auto r = decodeAll(buildRun(key, 0, 64, {{std::string("\x00\x01" "a\x05\x01\x01", 6), 1, 13}}), 64);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::string run;
  ASSERT_TRUE(encode(&run, keyOf(1, "a"), 64, {{"a", 1, 1, 1}}).has_value());
  // Byte 12 follows the magic, version, prefix length, field and first prefix byte: 4 + 2 + 1 + 4
  // + 1. The encoder writes 0 there for a one-byte prefix.
  EXPECT_EQ(run[12], '\0');
}

}  // namespace
}  // namespace quorvantis::segment
