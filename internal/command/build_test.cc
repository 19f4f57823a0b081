/*
 * Runs the build command in process against a small schema and generated documents in a temporary
 * directory, then checks the returned error, the standard output and what remains on disk. The
 * fixture writes both input files before each of its tests. A test takes the default flags,
 * appends its own or rewrites a file, and goes through one helper that captures both writers
 * beside the error. Failures are matched by message prefix or fragment, so the wording of the
 * command's errors is held fixed here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "internal/command/commands.h"
#include "internal/command/plumbing.h"
#include "internal/command/receipts.h"
#include "test/testing.h"

namespace quorvantis::command {
namespace {

// The documents written by the tests use no field names but these two.
constexpr std::string_view kSchema =
    R"({"version":1,"fields":[{"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},)"
    R"({"id":2,"name":"body","indexed":true,"weight":1,"b":0.75}]})";

class BuildCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(base::WriteFile(dir_.Join("schema.json"), kSchema));
    std::string docs;
    // Identifiers run from low 1 to 20 with high 0, so no two lines clash. For i = 1 the line is
    // {"id":{"high":0,"low":1},"fields":{"title":"title 1","body":"the body of document number
    // 1"}}.
    for (int i = 1; i <= 20; i++) {
      docs += R"({"id":{"high":0,"low":)" + std::to_string(i) + R"(},"fields":{"title":"title )" +
              std::to_string(i) + R"(","body":"the body of document number )" + std::to_string(i) + "\"}}\n";
    }
    ASSERT_OK(base::WriteFile(dir_.Join("docs.jsonl"), docs));
  }

  struct Outcome {
    std::string out, err;
    base::Error error;
  };

  // Calls RunBuild directly, so args start at the first flag, with no program name or verb in
  // front.
  Outcome build(std::vector<std::string> args) {
    Outcome o;
    base::StringWriter out(&o.out), err(&o.err);
    o.error = RunBuild(base::Background(), args, out, err);
    return o;
  }

  // The five flags RunBuild insists on. Tests append to this list and rely on the later value
  // winning when a flag is repeated, as when a case adds a second --schema.
  std::vector<std::string> flags() {
    return {"--schema", dir_.Join("schema.json"), "--input", dir_.Join("docs.jsonl"), "--work-dir", dir_.Join("work"),
            "--object-dir", dir_.Join("objects"), "--checkpoint", "/segments/one/"};
  }

  qvtest::TempDir dir_;
};

TEST_F(BuildCommandTest, ChecksFlagsBeforeBuilding) {
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  // The 100000 workers pass the command's own sign check and are refused by the builder, after
  // both files were opened; hence the prefix "segment:" instead of "segment build:".
  const Case kCases[] = {
      {{"--max-line-bytes=0"}, "segment build: memory and line limits must be positive"},
      {{"--sort-memory-bytes=-1"}, "segment build: memory and line limits must be positive"},
      {{"--analysis-workers", "-1"}, "segment build: adaptive builder limits must not be negative"},
      {{"--merge-fan-in=-1"}, "segment build: adaptive builder limits must not be negative"},
      {{"--analysis-workers", "100000"}, "segment: analysis workers 100000 above the limit of "},
      {{"--schema", "/nonexistent/schema.json"}, "segment build: open schema: open /nonexistent/schema.json: "},
      {{"--input", "/nonexistent/docs.jsonl"}, "segment build: open input: open /nonexistent/docs.jsonl: "},
      {{"stray"}, "segment build: unexpected arguments: stray"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    std::vector<std::string> args = flags();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome o = build(args);
    ASSERT_TRUE(o.error);
    // Only the start is compared: the open errors go on with the system's reason, and the worker
    // message with the limit itself.
    EXPECT_TRUE(o.error.Message().starts_with(c.error)) << o.error.Message();
    EXPECT_EQ(o.out, "");
    // All cases share one work directory, so a segment left by one case would also fail those
    // after it.
    EXPECT_FALSE(base::StatPath(dir_.Join("work/segment")).has_value());
  }
  // The missing flags are expected in alphabetical order, not in the order RunBuild lists them.
  Outcome none = build({});
  EXPECT_EQ(none.error.Message(),
            "segment build: required flags missing: --checkpoint, --input, --object-dir, --schema, --work-dir");
}

// What a document source's limits and mistakes say: the flag that raises
// a limit, or that none does; an ID as the user wrote it, and what an ID is.
TEST_F(BuildCommandTest, InputFailuresSayWhatToChange) {
  struct Case {
    const char* name;
    std::string documents;
    std::vector<std::string> extra;
    std::string contains;
  };
  // Two words of 64 << 10 = 65536 bytes each, which equals the default --max-token-bytes. The line
  // is a little over 131072 bytes: far above the 4096-byte working set of its case, far below the
  // default line limit.
  const std::string big = R"({"id":{"high":0,"low":1},"fields":{"title":")" + std::string(64 << 10, 'a') + " " +
                          std::string(64 << 10, 'b') + "\"}}\n";
  const Case kCases[] = {
      {"duplicate id",
       R"({"id":{"high":3,"low":5},"fields":{"title":"a"}})" "\n" R"({"id":{"high":0,"low":1},"fields":{"title":"c"}})"
       "\n" R"({"ID":{"high":3,"low":5},"fields":{"title":"b"}})" "\n",
       {},
       "segment: duplicate document id: 00000000000000030000000000000005: lines 1 and 3 of --input have the id "
       "{\"high\": 3, \"low\": 5}"},
      {"a number for an id", R"({"id":1,"fields":{"title":"a"}})" "\n", {},
       "(a document's id is an object of two unsigned 64-bit words, such as {\"high\": 0, \"low\": 1})"},
      {"a document beyond its working set", big,
       {"--max-document-working-bytes=4096", "--analysis-memory-bytes=4096"},
       "(one document's working set is bounded by --max-document-working-bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(base::WriteFile(dir_.Join("docs.jsonl"), c.documents));
    std::vector<std::string> args = flags();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome o = build(args);
    ASSERT_TRUE(o.error);
    EXPECT_NE(o.error.Message().find(c.contains), std::string::npos) << o.error.Message();
  }
}

// A regular file stands where the object directory should be. RunBuild opens that directory only
// after segment::Build succeeds and prints its receipt last, so the segment exists while the
// output stays empty.
TEST_F(BuildCommandTest, ObjectDirectoryIsOpenedOnlyAfterTheBuild) {
  ASSERT_OK(base::WriteFile(dir_.Join("objects"), "a file"));
  Outcome o = build(flags());
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error.Message().starts_with("segment build: open object directory: ")) << o.error.Message();
  EXPECT_EQ(o.out, "");
  // The build ran and left its segment behind.
  EXPECT_TRUE(base::StatPath(dir_.Join("work/segment")).has_value());
}

// A build leaves its segment and nothing else in the work directory, and
// first removes what killed builds left there.
TEST_F(BuildCommandTest, LeavesOnlyTheSegmentAndRemovesAbandonedBuilds) {
  const std::string work = dir_.Join("work");
  // Parents come before children; the empty string makes the work directory itself.
  for (const char* d : {"", "/spill", "/spill/quorvantis-build-dead", "/spill/quorvantis-build-dead/runs",
                        "/.segment.partial-dead"}) {
    ASSERT_OK(base::MakeDir(work + d));
  }
  ASSERT_OK(base::WriteFile(work + "/spill/quorvantis-build-dead/runs/r1", "run"));
  ASSERT_OK(base::WriteFile(work + "/.segment.partial-dead/MANIFEST", "half"));
  ASSERT_OK(base::WriteFile(work + "/notes.txt", "the user's own file"));

  Outcome o = build(flags());
  ASSERT_OK(o.error);
  // RunBuild removes the spill directory only when it is empty, so its absence shows that the dead
  // workspace inside went first. The surviving notes.txt shows that the cleanup is selective.
  EXPECT_EQ(base::ListDir(work).value(), (std::vector<std::string>{"notes.txt", "segment"}));
}

TEST(BuildReceipt, OneCompactLineWithTheNineteenKeys) {
  BuildReceipt r{.SegmentID = "ab<&>", .CheckpointPrefix = "a/b"};
  std::string out;
  base::StringWriter w(&out);
  ASSERT_OK(writeCompactJSON(w, r));
  EXPECT_EQ(out,
            "{\"segment_id\":\"ab\\u003c\\u0026\\u003e\",\"accepted_documents\":0,\"rejected_documents\":0,"
            "\"term_count\":0,\"peak_buffered_bytes\":0,\"peak_temporary_bytes\":0,\"spill_bytes\":0,"
            "\"analyzed_tokens\":0,\"unique_document_terms\":0,\"partitions\":0,\"mini_runs\":0,"
            "\"compaction_runs\":0,\"max_merge_fan_in\":0,\"writable_bytes\":0,\"final_local_bytes\":0,"
            "\"checkpoint_prefix\":\"a/b\",\"object_count\":0,\"object_bytes\":0,\"elapsed_milliseconds\":0}\n");
}

}  // namespace
}  // namespace quorvantis::command
