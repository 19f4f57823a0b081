/*
 * Runs the catalog commands in process against a filesystem object store in a temporary directory
 * and checks their messages, usage text and JSON receipts. A test commits segments straight
 * through the store, then calls RunCatalog through catalogCommand, which captures both writers and
 * the returned error. The store object and the commands meet in the files on disk, so a segment
 * must be written before the command that reads it. Successful runs go through receipt, which
 * parses the output for checks on its members.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/command/commands.h"
#include "test/testing.h"

namespace quorvantis::command {
namespace {

using catalog::testing::segmentID;
using catalog::testing::writeSegment;

// A filesystem object store with committed segments of index "docs", and
// the catalog commands run against it in process.
class CatalogCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands open the objects directory below dir_ by path, so this store has to keep its
    // files there for them to see what the tests write.
    store_ = catalog::testing::newStore(catalog::testing::StoreKind::kFS, dir_);
    ASSERT_NE(store_, nullptr);
    ns_ = publication::NewNamespace("indexes", "docs").value();
  }

  struct Outcome {
    std::string out, err;
    base::Error error;
  };

  // Runs "catalog <word> --object-dir=<dir> <rest...>".
  Outcome catalogCommand(std::vector<std::string> args) {
    // Goes in right after the subcommand, so args must not be empty. Flag parsing stops at the
    // first positional argument, so at the end it would be left unread behind "stray word".
    args.insert(args.begin() + 1, "--object-dir=" + dir_.Join("objects"));
    Outcome o;
    base::StringWriter out(&o.out), err(&o.err);
    o.error = RunCatalog(base::Background(), args, out, err);
    return o;
  }

  base::json::Value receipt(const Outcome& o) {
    EXPECT_OK(o.error);
    auto v = base::json::Parse(o.out);
    EXPECT_TRUE(v.has_value()) << o.out;
    return v.value_or(base::json::Value());
  }

  // Keeps the order of the members, so comparing with a literal list checks the order of the
  // receipt's keys as well as their names.
  static std::vector<std::string> keys(const base::json::Value& v) {
    std::vector<std::string> k;
    for (const auto& m : v.members()) k.push_back(m.key);
    return k;
  }

  // Declared before store_, so it is destroyed after it and the directory outlives the store using
  // it.
  qvtest::TempDir dir_;
  std::unique_ptr<orbelkv::ObjectStore> store_;
  publication::Namespace ns_;
};

TEST_F(CatalogCommandTest, FailuresCarryTheCommandsMessages) {
  // Committed but not announced: the resolve at the end can then tell whether one of the failing
  // commands published something.
  writeSegment(store_.get(), ns_, {segmentID('a')});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each error is matched as a prefix. The capital letters fail the hex check, segment b is well
  // formed but has no commit, and --grace=-1s shows that a negative value gets the same message as
  // a flag left out.
  const Case kCases[] = {
      {{"publish"}, "catalog publish: required flags missing: --index, --segment-id"},
      {{"publish", "--index=docs", "--segment-id", std::string(32, 'A')},
       "segment id \"" + std::string(32, 'A') + "\" is not lowercase hex"},
      {{"publish", "--index=docs", "--segment-id", segmentID('b')},
       "catalog publish: load segment commit: "},  // prefix; the store's cause follows
      {{"resolve"}, "catalog resolve: required flags missing: --index"},
      {{"resolve", "--index=docs", "stray", "word"}, "catalog resolve: unexpected arguments: stray word"},
      {{"reconcile"}, "catalog reconcile: required flags missing: --index"},
      {{"gc-dry-run"}, "catalog gc-dry-run: required flags missing: --index"},
      {{"gc-dry-run", "--index=docs"},
       "catalog gc-dry-run: --retained-generations, --stream-lifetime, --grace, and --minimum-upload-age are all "
       "required"},
      {{"gc-dry-run", "--index=docs", "--retained-generations=0", "--stream-lifetime=0", "--grace=-1s",
        "--minimum-upload-age=0"},
       "catalog gc-dry-run: --retained-generations, --stream-lifetime, --grace, and --minimum-upload-age are all "
       "required"},
      {{"resolve", "--index=docs", "--object-backend", " GCS "}, "object backend \" GCS \" is not fs or s3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = catalogCommand(c.args);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error.Message().starts_with(c.error)) << o.error.Message();
    EXPECT_EQ(o.out, "");
  }
  // Nothing announced by any of them.
  Outcome resolved = catalogCommand({"resolve", "--index=docs"});
  EXPECT_TRUE(base::Is(resolved.error, catalog::ErrLatestPointerNotFound)) << resolved.error.Message();
}

TEST_F(CatalogCommandTest, HelpDoesNothingAndSucceeds) {
  writeSegment(store_.get(), ns_, {segmentID('a')});
  // The flags before --help would make a complete publish. They are parsed first, yet help has to
  // stop the command before it touches the catalog, which the resolve below confirms.
  Outcome o = catalogCommand({"publish", "--index=docs", "--segment-id", segmentID('a'), "--help"});
  EXPECT_OK(o.error);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("Usage of catalog publish")) << o.out;
  Outcome resolved = catalogCommand({"resolve", "--index=docs"});
  EXPECT_TRUE(base::Is(resolved.error, catalog::ErrLatestPointerNotFound));

  // The retention flags have no default: the usage says they are required,
  // not that they default to minus one.
  Outcome gc = catalogCommand({"gc-dry-run", "--help"});
  EXPECT_OK(gc.error);
  for (std::string_view flag : {"--retained-generations int\n", "--stream-lifetime duration\n", "--grace duration\n",
                                "--minimum-upload-age duration\n", "--index string\n"}) {
    const size_t at = gc.out.find(flag);
    ASSERT_NE(at, std::string::npos) << flag << gc.out;
    // Searching from behind the pattern skips the newline it contains, so line holds both the
    // flag's own line and its description, up to the next newline.
    const std::string line = gc.out.substr(at, gc.out.find('\n', at + flag.size()) - at);
    EXPECT_TRUE(line.ends_with(" (required)")) << line;
  }
  EXPECT_EQ(gc.out.find("(default -1"), std::string::npos) << gc.out;
}

// Follows one index through its generations: a first one with segment a, the same one found again
// on a repeated publish, a refused child, then a child with both segments. The first id is kept in
// generation for the later steps to compare with or pass as parent.
TEST_F(CatalogCommandTest, PublishResolveAndReconcileAgree) {
  writeSegment(store_.get(), ns_, {segmentID('a'), 7});
  Outcome published = catalogCommand({"publish", "--index", "docs", "--segment-id", segmentID('a')});
  base::json::Value p = receipt(published);
  EXPECT_EQ(keys(p), (std::vector<std::string>{"index", "generation_id", "latest_version", "segments"}));
  const std::string generation = p.Find("generation_id")->text();
  EXPECT_EQ(generation.size(), 64u);
  ASSERT_EQ(p.Find("segments")->elements().size(), 1u);
  const base::json::Value& seg = p.Find("segments")->elements()[0];
  EXPECT_EQ(keys(seg), (std::vector<std::string>{"segment_id", "commit_key", "commit_sha256", "document_count",
                                                  "checkpoint_bytes"}));
  EXPECT_EQ(seg.Find("segment_id")->text(), segmentID('a'));
  EXPECT_EQ(seg.Find("commit_key")->text(), ns_.SegmentCommitKey(segmentID('a')));
  EXPECT_EQ(seg.Find("commit_sha256")->text().size(), 64u);
  EXPECT_EQ(seg.Find("document_count")->text(), "7");
  // Indented by two blanks, one newline at the end.
  EXPECT_TRUE(published.out.starts_with("{\n  \"index\": \"docs\",\n")) << published.out;
  EXPECT_TRUE(published.out.ends_with("\n}\n")) << published.out;

  base::json::Value latest = receipt(catalogCommand({"resolve", "--index=docs"}));
  EXPECT_EQ(latest.Find("generation_id")->text(), generation);
  EXPECT_NE(latest.Find("latest_version"), nullptr);

  // Asked for by id, the generation comes without latest_version; the resolve above, which found
  // it as the latest, has one.
  base::json::Value exact = receipt(catalogCommand({"resolve", "--index=docs", "--generation", generation}));
  EXPECT_EQ(exact.Find("generation_id")->text(), generation);
  EXPECT_EQ(exact.Find("latest_version"), nullptr);

  // Announcing again finds the segment listed.
  base::json::Value again = receipt(catalogCommand({"publish", "--index=docs", "--segment-id", segmentID('a')}));
  EXPECT_EQ(again.Find("generation_id")->text(), generation);
  ASSERT_NE(again.Find("already_announced"), nullptr);
  EXPECT_TRUE(again.Find("already_announced")->boolean());

  // A second segment with the wrong expected parent fails after loading.
  writeSegment(store_.get(), ns_, {segmentID('b')});
  // The expected parent differs from the current generation, so the error comes from the announce
  // step.
  Outcome wrongParent = catalogCommand(
      {"publish", "--index=docs", "--segment-id", segmentID('b'), "--expected-parent", std::string(64, '0')});
  ASSERT_TRUE(wrongParent.error);
  EXPECT_TRUE(wrongParent.error.Message().starts_with("catalog publish: announce: ")) << wrongParent.error.Message();

  // Succeeds with the first generation as parent, which also shows that the refused attempt did
  // not move the latest one.
  base::json::Value child = receipt(catalogCommand(
      {"publish", "--index=docs", "--segment-id", segmentID('b'), "--expected-parent", generation}));
  EXPECT_EQ(child.Find("parent_generation_id")->text(), generation);
  EXPECT_EQ(child.Find("segments")->elements().size(), 2u);

  base::json::Value reconciled = receipt(catalogCommand({"reconcile", "--index=docs"}));
  EXPECT_EQ(reconciled.Find("generation_id")->text(), child.Find("generation_id")->text());
}

TEST_F(CatalogCommandTest, GCDryRunReceipt) {
  writeSegment(store_.get(), ns_, {segmentID('a')});
  ASSERT_OK(catalogCommand({"publish", "--index=docs", "--segment-id", segmentID('a')}).error);
  // Zero is a valid setting for all four and counts as given, unlike the negative grace in the
  // failure cases. ParseDuration takes a bare 0 without a unit.
  Outcome o = catalogCommand({"gc-dry-run", "--index=docs", "--retained-generations=0", "--stream-lifetime=0",
                              "--grace=0", "--minimum-upload-age=0"});
  base::json::Value r = receipt(o);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"index", "run_id", "latest_generation_id", "observed_unix_millis",
                                               "marked_prefixes", "proposed_orphans", "retention", "digest",
                                               "deleted"}));
  EXPECT_EQ(r.Find("index")->text(), "docs");
  EXPECT_EQ(r.Find("proposed_orphans")->kind(), base::json::Value::Kind::kArray);
  EXPECT_EQ(r.Find("deleted")->kind(), base::json::Value::Kind::kArray);
  // A dry run may propose orphans but must list no deletion, so deleted is present and empty.
  EXPECT_TRUE(r.Find("deleted")->elements().empty());
  EXPECT_EQ(keys(*r.Find("retention")), (std::vector<std::string>{"historical_generations",
                                                                  "maximum_stream_lifetime_millis", "grace_millis",
                                                                  "minimum_upload_age_millis"}));
  EXPECT_NE(o.out.find("\"deleted\": []"), std::string::npos) << o.out;
  EXPECT_EQ(r.Find("digest")->text().size(), 64u);
}

}  // namespace
}  // namespace quorvantis::command
