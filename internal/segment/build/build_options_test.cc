// Option normalisation: the default budgets and every refusal.
#include "internal/segment/build/build_options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "internal/segment/build/build_testing.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

// One indexed field makes a doc-value row 4 × 1 + 16 = 20 bytes, the factor behind the figures
// expected below.
Schema oneFieldSchema() {
  return buildtesting::decodeSchema(
      R"({"version":1,"fields":[{"id":1,"name":"body","indexed":true,"weight":1,"b":0.75}]})");
}

// Sets only the output path, so every budget below comes from the 64 MiB default and a changed
// formula shows up as a changed number.
TEST(BuilderOptions, DefaultsGiveTheDocumentedBudgets) {
  BuilderOptions o;
  o.OutputPath = "/tmp/x/segment";
  auto n = normalizeBuilderOptions(oneFieldSchema(), o);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(n->PublicIDBudget, 8388608);
  // 128 rows × 20 bytes + 31.
  EXPECT_EQ(n->DocValueRecordLimit, 2591);
  EXPECT_EQ(n->DocValueRecordLimit - 31, 2560);  // the raw block
  // 3 × 2560 + 93 + 68 × 128.
  EXPECT_EQ(n->DocValueReserve, 16477);
  // A 32nd of the sort memory, well below a quarter of the 58703779 bytes remaining after the two
  // reserves.
  EXPECT_EQ(n->Options.AnalysisMemoryBytes, 2097152);
  // 58703779 − 2097152.
  EXPECT_EQ(n->PartitionBudget, 56606627);
  // 56606627 / 512 is 110560, so the cap applies.
  EXPECT_EQ(n->Options.RunPageBytes, 65536);
  // An eighth of the partition budget would hold 107 runs of 66048 bytes; the cap makes it 64.
  EXPECT_EQ(n->Options.MergeFanIn, 64);
  EXPECT_EQ((n->Options.RunPageBytes + 512) * n->Options.MergeFanIn, 4227072);  // the merge reserve
  EXPECT_EQ(n->Options.MaxDocumentWorkingBytes, 16777216);
  EXPECT_EQ(n->Options.SortMemoryBytes, 67108864);
  EXPECT_EQ(n->Options.MaxTokenBytes, 1048576);
  EXPECT_EQ(n->Options.PostingBlockSize, 128u);
  EXPECT_EQ(n->Options.DocValueBlockSize, 128u);
  // The default depends on the machine running the test, so the expectation is computed the same
  // way.
  const int64_t workers = std::min<int64_t>(availableProcessors(), 8);
  EXPECT_EQ(n->Options.AnalysisWorkers, workers);
  EXPECT_EQ(n->Options.AnalysisBatchDocuments, 16 * workers);
  // A zero segment ID is drawn at random; a given one is kept.
  EXPECT_NE(n->Options.SegmentID, (std::array<uint8_t, 16>{}));
  // A single nonzero byte is enough for the ID to count as given.
  o.SegmentID[15] = 9;
  EXPECT_EQ(normalizeBuilderOptions(oneFieldSchema(), o)->Options.SegmentID, o.SegmentID);
}

TEST(BuilderOptions, ThirtyTwoProcessorsGiveEightWorkers) {
  BuilderOptions o;
  // Passing the processor count directly keeps the result independent of the test machine.
  ASSERT_OK(deriveAnalysisShape(&o, 32));
  EXPECT_EQ(o.AnalysisWorkers, 8);
  EXPECT_EQ(o.AnalysisBatchDocuments, 128);
}

// Pairs the highest accepted count with the next one up. At 512 processors four each would be
// 2048, so the ceiling of 1024 decides.
TEST(BuilderOptions, AnalysisWorkersAreBoundedByTheProcessors) {
  const struct {
    int64_t processors, workers;
    std::string message;  // empty: accepted
  } cases[] = {
      {1, 4, ""},
      {1, 5, "segment: analysis workers 5 above the limit of 4 (4 per processor, at most 1024)"},
      {8, 32, ""},
      {8, 33, "segment: analysis workers 33 above the limit of 32 (4 per processor, at most 1024)"},
      {512, 1024, ""},
      {512, 1025, "segment: analysis workers 1025 above the limit of 1024 (4 per processor, at most 1024)"},
      {8, 100000, "segment: analysis workers 100000 above the limit of 32 (4 per processor, at most 1024)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%d processors, %d workers", c.processors, c.workers));
    BuilderOptions o;
    o.AnalysisWorkers = c.workers;
    base::Error err = deriveAnalysisShape(&o, c.processors);
    EXPECT_EQ(err ? err.Message() : "", c.message);
  }
}

// Each case changes one field of otherwise valid options, so the refusal comes from that field.
// The expected texts are exact, which also shows which step refused.
TEST(BuilderOptions, Refusals) {
  const struct {
    const char* name;
    std::function<void(BuilderOptions*)> set;
    // Empty: only the refusal is checked, not its text.
    std::string message;
  } cases[] = {
      {"no output", [](BuilderOptions* o) { o->OutputPath.clear(); }, "segment: output path is required"},
      {"posting block", [](BuilderOptions* o) { o->PostingBlockSize = 1048577; }, "segment: invalid builder limits"},
      {"negative memory", [](BuilderOptions* o) { o->SortMemoryBytes = -1; }, "segment: invalid builder limits"},
      {"tiny memory", [](BuilderOptions* o) { o->SortMemoryBytes = 3; }, "segment: maximum document working bytes 0"},
      {"workers", [](BuilderOptions* o) { o->AnalysisWorkers = -1; }, "segment: analysis workers -1"},
      {"batch", [](BuilderOptions* o) { o->AnalysisBatchDocuments = -2; }, "segment: analysis batch documents -2"},
      {"docvalue block", [](BuilderOptions* o) { o->DocValueBlockSize = 1048576; }, ""},
      {"analysis memory", [](BuilderOptions* o) { o->AnalysisMemoryBytes = 67108865; },
       "segment: analysis memory 67108865 does not fit sort memory 67108864"},
      {"allowance", [](BuilderOptions* o) { o->AnalysisMemoryBytes = 67108864 - 8388608 - 16477; },
       "segment: sort memory 67108864 leaves 0 partition bytes, below one maximum term (1048724)"},
      {"fan-in", [](BuilderOptions* o) { o->MergeFanIn = 1; }, "segment: merge fan-in 1 is below two"},
      {"page", [](BuilderOptions* o) { o->RunPageBytes = 31; },
       "segment: run page bytes 31 does not fit partition budget 56606627"},
      {"reserve", [](BuilderOptions* o) { o->MergeFanIn = 1000; },
       "segment: merge fan-in 1000 at page 65536 reserves 66048000 bytes, above half of the 56606627 partition "
       "budget"},
  };
  // The allowance case hands all remaining memory to analysis. That leaves exactly 0 partition
  // bytes, refused even though the 16 MiB document allowance alone would cover the term of 1048576
  // + 148 bytes. The reserve case needs 1000 × 66048 bytes, against a half budget of 28303313.
  for (const auto& c : cases) {
    BuilderOptions o;
    o.OutputPath = "/tmp/x/segment";
    c.set(&o);
    auto n = normalizeBuilderOptions(oneFieldSchema(), o);
    // Stops the test on an accepted case, since the error read below exists only after a refusal.
    ASSERT_FALSE(n.has_value()) << c.name;
    // The doc-value block case ends here. With one field its record of 20971551 bytes is within
    // the spill limit, but its reserve of 134217821 exceeds the sort memory, so the derived
    // analysis memory turns negative and is refused.
    if (c.message.empty()) continue;
    EXPECT_EQ(n.error().Message(), c.message) << c.name;
  }
  // A doc-value block beyond the spill limit names its exact size.
  Schema wide = buildtesting::decodeSchema(
      R"({"version":1,"fields":[{"id":1,"name":"a","indexed":true,"weight":1,"b":0.75},)"
      R"({"id":2,"name":"b","indexed":true,"weight":1,"b":0.75},{"id":3,"name":"c","indexed":true,"weight":1,"b":0.75},)"
      R"({"id":4,"name":"d","indexed":true,"weight":1,"b":0.75},{"id":5,"name":"e","indexed":true,"weight":1,"b":0.75},)"
      R"({"id":6,"name":"f","indexed":true,"weight":1,"b":0.75},{"id":7,"name":"g","indexed":true,"weight":1,"b":0.75},)"
      R"({"id":8,"name":"h","indexed":true,"weight":1,"b":0.75},{"id":9,"name":"i","indexed":true,"weight":1,"b":0.75},)"
      R"({"id":10,"name":"j","indexed":true,"weight":1,"b":0.75},{"id":11,"name":"k","indexed":true,"weight":1,"b":0.75},)"
      R"({"id":12,"name":"l","indexed":true,"weight":1,"b":0.75}]})");
  BuilderOptions o;
  o.OutputPath = "/tmp/x/segment";
  o.DocValueBlockSize = 1048576;  // 1,048,576 × 64 + 31 bytes
  // Twelve fields make a row 4 × 12 + 16 = 64 bytes, so the raw block equals the limit exactly and
  // the 31 extra bytes push it over.
  EXPECT_EQ(normalizeBuilderOptions(wide, o).error().Message(),
            "segment: docvalue block exceeds spill limit: 67108895");
  o.DocValueBlockSize = 128;
  // The largest posting block allowed; one more is refused above. It enters no budget, so the wide
  // schema still normalises.
  o.PostingBlockSize = 1048576;
  EXPECT_TRUE(normalizeBuilderOptions(wide, o).has_value());
}

}  // namespace
}  // namespace quorvantis::segment
