// Term reduction: term IDs, block cuts, order checks, and the key-value
// spill record framing.
#include "internal/segment/build/term_reducer.h"

#include <gtest/gtest.h>

#include "internal/codec/keys.h"
#include "internal/codec/postings.h"
#include "internal/codec/term_metadata.h"
#include "internal/segment/build/key_value_record.h"
#include "internal/segment/build/run_format.h"
#include "internal/segment/errors.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

// Keeps written records in memory and checks the writer's contract on each call: zero ttl and
// strictly ascending keys. It stores owned strings, because the reducer overwrites its key and
// value buffers for the next record.
class recordingIngestion final : public recordIngestion {
 public:
  base::Error Write(std::string_view key, std::string_view value, base::Duration ttl) override {
    EXPECT_EQ(ttl, base::Duration::zero());
    if (!records.empty()) {
      EXPECT_LT(records.back().first, key) << "keys must ascend";
    }
    records.emplace_back(key, value);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> records;
};

// One argument list for acceptAggregate, so that a test can give its stream as a table.
struct agg {
  uint32_t field;
  std::string term;
  uint32_t ordinal, length, frequency;
};

// What a run leaves behind: the records of both writers, the first error, and the term count,
// which stays 0 when the run fails before finish.
struct reduced {
  recordingIngestion terms, postings;
  base::Error err;
  uint64_t termCount = 0;
};

// Feeds the stream in order and stops at the first refused aggregate, without calling finish, so
// err belongs to the aggregate that caused it. Errors that show up when the last document closes
// come from finish instead.
void reduce(uint32_t blockSize, const std::vector<agg>& in, reduced* out) {
  occurrenceReducer r(&out->terms, &out->postings, blockSize);
  for (const agg& a : in) {
    out->err = r.acceptAggregate(a.field, a.term, a.ordinal, a.length, a.frequency);
    if (out->err) return;
  }
  out->err = r.finish();
  out->termCount = r.termCount();
}

TEST(TermReducer, BlocksAndTermMetadata) {
  reduced out;
  // Block size 2 splits the three documents of (1, "a") into two blocks. The step from (1, "ab")
  // to (2, "a") checks that a smaller term is accepted in a higher field.
  reduce(2, {{1, "a", 1, 3, 1}, {1, "a", 4, 5, 2}, {1, "a", 9, 2, 1}, {1, "ab", 2, 2, 2}, {2, "a", 3, 1, 1}}, &out);
  ASSERT_OK(out.err);
  EXPECT_EQ(out.termCount, 3u);
  ASSERT_EQ(out.terms.records.size(), 3u);
  const std::pair<uint32_t, std::string> keys[] = {{1, "a"}, {1, "ab"}, {2, "a"}};
  // Term ID, document frequency, total term frequency, block count. For the first term that is ID
  // 1, 3 documents, 1 + 2 + 1 = 4 occurrences and 2 blocks.
  const codec::TermMetadata metas[] = {{1, 3, 4, 2}, {2, 1, 2, 1}, {3, 1, 1, 1}};
  for (size_t i = 0; i < 3; ++i) {
    auto k = codec::DecodeTermKey(out.terms.records[i].first);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->FieldID, keys[i].first);
    EXPECT_EQ(k->Term, keys[i].second);
    EXPECT_EQ(codec::DecodeTermMetadata(out.terms.records[i].second).value(), metas[i]);
  }
  // Term 1: blocks {1, 4} and {9}; then one block each for terms 2 and 3.
  ASSERT_EQ(out.postings.records.size(), 4u);
  const struct {
    uint64_t term;
    uint32_t block;
    std::vector<uint32_t> ordinals, freqs;
    uint32_t maxTF, minLen;
  } want[] = {{1, 0, {1, 4}, {1, 2}, 2, 3}, {1, 1, {9}, {1}, 1, 2}, {2, 0, {2}, {2}, 2, 2}, {3, 0, {3}, {1}, 1, 1}};
  for (size_t i = 0; i < 4; ++i) {
    auto k = codec::DecodePostingBlockKey(out.postings.records[i].first);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->TermID, want[i].term);
    EXPECT_EQ(k->BlockIndex, want[i].block);
    auto b = codec::DecodeSegmentPostings(out.postings.records[i].second);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    EXPECT_EQ(b->Ordinals, want[i].ordinals);
    EXPECT_EQ(b->Frequencies, want[i].freqs);
    EXPECT_EQ(b->FirstOrdinal, want[i].ordinals.front());
    EXPECT_EQ(b->LastOrdinal, want[i].ordinals.back());
    EXPECT_EQ(b->MaxTF, want[i].maxTF);
    EXPECT_EQ(b->MinFieldLength, want[i].minLen);
  }
}

TEST(TermReducer, SameOrdinalSumsFrequencies) {
  reduced out;
  // Both aggregates name ordinal 7, so they merge into one posting with frequency 2 + 3 = 5. That
  // equals the field length, the highest value allowed.
  reduce(128, {{1, "x", 7, 5, 2}, {1, "x", 7, 5, 3}}, &out);
  ASSERT_OK(out.err);
  ASSERT_EQ(out.postings.records.size(), 1u);
  EXPECT_EQ(codec::DecodeSegmentPostings(out.postings.records[0].second)->Frequencies, std::vector<uint32_t>{5});
}

TEST(TermReducer, RefusesDisorderAndInconsistency) {
  // The two frequency cases share a message but fail at different points. The invalid aggregate, 4
  // in a length of 3, is refused on arrival; the summed one passes twice with 2 and is refused
  // when finish closes the document with 4. In the field case the term itself moves forward, from
  // "a" to "b", and the stream is still refused.
  const struct {
    const char* name;
    std::vector<agg> in;
    std::string message;
  } cases[] = {
      {"term backward", {{1, "ab", 1, 1, 1}, {1, "a", 1, 1, 1}}, "segment: corrupt build record: aggregate term moved backward"},
      {"field backward", {{2, "a", 1, 1, 1}, {1, "b", 1, 1, 1}}, "segment: corrupt build record: aggregate field id moved backward"},
      {"ordinal backward", {{1, "a", 5, 1, 1}, {1, "a", 4, 1, 1}}, "segment: corrupt build record: occurrence ordinal moved backward"},
      {"field length", {{1, "a", 5, 3, 1}, {1, "a", 5, 4, 1}}, "segment: corrupt build record: inconsistent field length 4 for ordinal 5"},
      {"summed frequency", {{1, "a", 5, 3, 2}, {1, "a", 5, 3, 2}}, "segment: corrupt build record: frequency 4 exceeds field length 3"},
      {"invalid aggregate", {{1, "a", 1, 3, 4}}, "segment: corrupt build record: frequency 4 exceeds field length 3"},
  };
  for (const auto& c : cases) {
    reduced out;
    reduce(2, c.in, &out);
    EXPECT_TRUE(base::Is(out.err, ErrCorruptBuildRecord)) << c.name;
    EXPECT_EQ(out.err.Message(), c.message) << c.name;
  }
}

// With no term ever opened, finish has nothing to close and must not write an empty term record.
TEST(TermReducer, NoAggregatesWriteNothing) {
  reduced out;
  reduce(128, {}, &out);
  EXPECT_OK(out.err);
  EXPECT_EQ(out.termCount, 0u);
  EXPECT_TRUE(out.terms.records.empty());
  EXPECT_TRUE(out.postings.records.empty());
}

TEST(KeyValueRecord, FramingAndLimits) {
  // The leading "x" shows that encoding appends to the buffer rather than replacing its content.
  std::string out = "x";
  ASSERT_OK(encodeKeyValue(&out, "abc", ""));
  // One byte of "x", key length 3, value length 0, then the key: 1 + 4 + 4 + 3 = 12 bytes. The
  // explicit size is needed because the literal contains zero bytes.
  EXPECT_EQ(out, std::string("x\0\0\0\x03\0\0\0\0abc", 12));
  std::string_view k, v;
  ASSERT_OK(decodeKeyValue(std::string_view(out).substr(1), &k, &v));
  EXPECT_EQ(k, "abc");
  EXPECT_EQ(v, "");

  std::string empty;
  // A key must not be empty, and a refused pair leaves the output buffer as it was.
  EXPECT_EQ(encodeKeyValue(&empty, "", "v"), ErrCorruptBuildRecord);
  EXPECT_TRUE(empty.empty());
  // The two length fields take 8 bytes and the key "k" one more, so this value makes the record
  // exactly one byte too large.
  const std::string big(kMaxSpillRecordBytes - 8, 'v');
  EXPECT_EQ(encodeKeyValue(&empty, "k", big), ErrSpillRecordTooLarge);
  EXPECT_TRUE(empty.empty());

  // Three malformed records: 6 bytes, too short for the two length fields; a key length of zero;
  // and a value length of 1 with no byte left after the key.
  for (std::string_view bad : {std::string_view("\0\0\0\x01\0\0", 6), std::string_view("\0\0\0\0\0\0\0\0", 8),
                               std::string_view("\0\0\0\x01\0\0\0\x01k", 9)}) {
    EXPECT_EQ(decodeKeyValue(bad, &k, &v), ErrCorruptBuildRecord);
  }
}

}  // namespace
}  // namespace quorvantis::segment
