/*
 * Runs the build, publish and catalog commands in process, by calling their entry functions with
 * argument lists and captured output. Each test starts from a freshly built segment and an empty
 * object directory, and feeds the segment ID from the build receipt into the later commands. The
 * tests then compare the receipts of different commands with each other, and compare the files in
 * the store before and after a refused command.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "internal/command/commands.h"
#include "test/testing.h"

namespace quorvantis::command {
namespace {

// The Cranfield sample built once per test into a work directory, then the
// publish and catalog commands run against a filesystem object store.
class PublishCommandTest : public ::testing::Test {
 protected:
  // What one command call left behind: both output texts and the returned error, which tests check
  // separately.
  struct Outcome {
    std::string out, err;
    base::Error error;
  };

  using Command = base::Error (*)(const base::Context&, std::span<const std::string>, base::Writer&, base::Writer&);
  // Calls the command directly, so a failure comes back as an error value whose message can be
  // compared, and not as a process exit code.
  Outcome run(Command c, const std::vector<std::string>& args) {
    Outcome o;
    base::StringWriter out(&o.out), err(&o.err);
    o.error = c(base::Background(), args, out, err);
    return o;
  }

  void SetUp() override {
    // The build writes its checkpoint to the separate "build-objects" directory, so "objects"
    // stays empty until a test publishes into it.
    ASSERT_OK(base::MakeDir(dir_.Join("objects")));
    Outcome built = run(RunBuild, {"--schema", "examples/cranfield/schema.json", "--input",
                                   "examples/cranfield/documents.jsonl", "--work-dir", dir_.Join("work"),
                                   "--object-dir", dir_.Join("build-objects"), "--checkpoint", "/segments/one/"});
    ASSERT_OK(built.error);
    buildReceipt_ = built.out;
    auto v = base::json::Parse(built.out);
    ASSERT_OK(v);
    // The ID comes from the receipt and is not hard-coded, so the tests do not depend on how the
    // build derives it.
    segmentID_ = v->Find("segment_id")->text();
  }

  // Gives the flags that each segment publish call here shares and appends the extra ones.
  // --segment-id is left to the caller because some tests pass a wrong one. Catalog calls build
  // their own list, since their first argument is the subcommand.
  std::vector<std::string> publishArgs(std::vector<std::string> extra) {
    std::vector<std::string> a = {"--index", "cranfield", "--segment-dir", dir_.Join("work/segment"),
                                  "--object-dir", dir_.Join("objects")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  qvtest::TempDir dir_;
  std::string buildReceipt_;
  std::string segmentID_;
};

TEST_F(PublishCommandTest, BuildReceiptIsOneLineWithTheNineteenKeys) {
  // A single newline in the whole text means compact output: the indented form would have one per
  // key.
  EXPECT_EQ(std::count(buildReceipt_.begin(), buildReceipt_.end(), '\n'), 1) << buildReceipt_;
  auto v = base::json::Parse(buildReceipt_);
  ASSERT_OK(v);
  std::vector<std::string> keys;
  // Members are collected in the order they were written, so the comparison below fails on a moved
  // key as well as on a missing or added one.
  for (const auto& m : v->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "segment_id", "accepted_documents", "rejected_documents", "term_count", "peak_buffered_bytes",
                      "peak_temporary_bytes", "spill_bytes", "analyzed_tokens", "unique_document_terms", "partitions",
                      "mini_runs", "compaction_runs", "max_merge_fan_in", "writable_bytes", "final_local_bytes",
                      "checkpoint_prefix", "object_count", "object_bytes", "elapsed_milliseconds"}));
  EXPECT_EQ(v->Find("accepted_documents")->text(), "300");
  // SetUp passed "/segments/one/"; the receipt shows the prefix without the outer slashes.
  EXPECT_EQ(v->Find("checkpoint_prefix")->text(), "segments/one");
  EXPECT_EQ(segmentID_.size(), 32u);
  EXPECT_TRUE(base::StatPath(dir_.Join("build-objects/segments/one/MANIFEST")).has_value());
}

TEST_F(PublishCommandTest, PublishThenAnnounceAgreeWithResolve) {
  // Thirty-two zeros pass the form check, so this reaches the comparison with the built segment's
  // identity and fails there.
  Outcome wrong = run(RunSegmentPublish, publishArgs({"--segment-id", std::string(32, '0')}));
  EXPECT_EQ(wrong.error.Message(), "segment publish: --segment-id " + std::string(32, '0') +
                                       " is not the built segment's identity " + segmentID_);
  // The flags are all well formed here, so the failure comes from opening the directory and
  // carries that step's prefix.
  Outcome notSegment = run(RunSegmentPublish, {"--index", "cranfield", "--segment-dir", dir_.Join("nowhere"),
                                               "--object-dir", dir_.Join("objects"), "--segment-id", segmentID_});
  EXPECT_TRUE(notSegment.error.Message().starts_with("segment publish: open segment: "))
      << notSegment.error.Message();
  // Nothing under the index (the store keeps only its own internal folder).
  EXPECT_FALSE(base::StatPath(dir_.Join("objects/indexes")).has_value());

  // Publishes without announcing, which leaves the segment stored but in no catalog generation for
  // the catalog command below to pick up.
  Outcome quiet = run(RunSegmentPublish, publishArgs({"--segment-id", segmentID_, "--announce=false"}));
  ASSERT_OK(quiet.error);
  auto q = base::json::Parse(quiet.out);
  ASSERT_OK(q);
  // The key is present with an empty value, while already_announced is missing altogether, hence
  // the nullptr check on the next line.
  EXPECT_EQ(q->Find("generation_id")->text(), "");
  EXPECT_EQ(q->Find("already_announced"), nullptr);
  EXPECT_EQ(q->Find("document_count")->text(), "300");
  // The digest is printed as hex, so 64 characters stand for 32 bytes.
  EXPECT_EQ(q->Find("commit_sha256")->text().size(), 64u);
  EXPECT_TRUE(q->Find("checkpoint_prefix")->text().ends_with("/orbelkv"));

  // Announces by ID alone: no segment directory is passed, so the command has to work from what
  // the publish above stored.
  Outcome announced = run(RunCatalog, {"publish", "--index", "cranfield", "--segment-id", segmentID_,
                                       "--object-dir", dir_.Join("objects")});
  ASSERT_OK(announced.error);
  // Repeats both steps for a segment that is already stored and announced. This must succeed and
  // not fail as a duplicate.
  Outcome again = run(RunSegmentPublish, publishArgs({"--segment-id", segmentID_}));
  ASSERT_OK(again.error);
  auto a = base::json::Parse(again.out);
  ASSERT_OK(a);
  // Checking for presence is enough, because the key is written only when the flag is true.
  ASSERT_NE(a->Find("already_announced"), nullptr);
  Outcome resolved = run(RunCatalog, {"resolve", "--index", "cranfield", "--object-dir", dir_.Join("objects")});
  ASSERT_OK(resolved.error);
  auto r = base::json::Parse(resolved.out);
  ASSERT_OK(r);
  EXPECT_EQ(a->Find("generation_id")->text(), r->Find("generation_id")->text());
  // One segment after two announcements shows that the repeat did not add a second entry.
  EXPECT_EQ(r->Find("segments")->elements().size(), 1u);
}

// Every file under root (the store's internal folders too) with its bytes.
std::map<std::string, std::string> storeContents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Directories are recorded too, so a command that creates just an empty folder still changes
    // the result. A file that cannot be read is entered as "?" and does not stop the walk.
    out[e.path().string()] = e.is_regular_file() ? base::ReadFile(e.path().string()).value_or("?") : "(dir)";
  }
  return out;
}

// A command refused for the form of a flag writes nothing: every flag is
// checked before the first object goes into the store, however far the
// command would have got.
TEST_F(PublishCommandTest, RefusedFlagsWriteNothing) {
  // A published and announced segment, so that a refused command has a
  // catalog it could have touched.
  ASSERT_OK(run(RunSegmentPublish, publishArgs({"--segment-id", segmentID_})).error);
  const std::string objects = "--object-dir=" + dir_.Join("objects");
  // Far above the 255-byte limit quoted in the expected message.
  const std::string longName(5000, 'n');
  struct Case {
    Command command;
    std::vector<std::string> args;
    // Only the start of the message is compared, so a row may stop before the explanatory tail.
    std::string error;
  };
  // "zz" fails on length, and 64 times 'A' fails on case alone. The text with the bad byte is
  // joined from two literals because a hex escape takes as many digits as follow: "\xff1" would be
  // read as one escape and not as a byte and a '1'. The zero durations and counts of the
  // gc-dry-run row only fill in its other flags, so that the index name is what gets refused.
  const Case kCases[] = {
      {RunSegmentPublish, publishArgs({"--segment-id", segmentID_, "--expected-parent", "zz"}),
       "segment publish: --expected-parent \"zz\" is not a generation ID (64 lowercase hex characters; catalog "
       "resolve prints the latest)"},
      {RunSegmentPublish, publishArgs({"--segment-id", segmentID_, "--expected-parent", std::string(64, 'A')}),
       "segment publish: --expected-parent \"" + std::string(64, 'A') + "\" is not a generation ID"},
      {RunSegmentPublish, publishArgs({"--segment-id", segmentID_, "--builder-version", std::string("v\xff") + "1"}),
       "segment publish: --builder-version \"v\\xff1\" is not valid UTF-8"},
      {RunSegmentPublish,
       {"--index", longName, "--segment-id", segmentID_, "--segment-dir", dir_.Join("work/segment"), objects},
       "--index is 5000 bytes long; it names a directory of the object store and takes at most 255 bytes"},
      {RunSegmentPublish,
       {"--index", "cranfield", "--object-root", longName, "--segment-id", segmentID_, "--segment-dir",
        dir_.Join("work/segment"), objects},
       "--object-root is 5000 bytes long"},
      {RunCatalog, {"publish", "--index", "cranfield", "--segment-id", segmentID_, "--expected-parent", "zz", objects},
       "catalog publish: --expected-parent \"zz\" is not a generation ID"},
      {RunCatalog, {"publish", "--index", longName, "--segment-id", segmentID_, objects}, "--index is 5000 bytes long"},
      {RunCatalog, {"reconcile", "--index", longName, objects}, "--index is 5000 bytes long"},
      {RunCatalog,
       {"gc-dry-run", "--index", longName, "--retained-generations=0", "--stream-lifetime=0s", "--grace=0s",
        "--minimum-upload-age=0s", objects},
       "--index is 5000 bytes long"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Taken anew for each case, so a change is blamed on the command that made it.
    const auto before = storeContents(dir_.Join("objects"));
    Outcome o = run(c.command, c.args);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error.Message().starts_with(c.error)) << o.error.Message();
    // A refused command must not print a receipt, not even a partial one.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(storeContents(dir_.Join("objects")), before);
  }
}

}  // namespace
}  // namespace quorvantis::command
