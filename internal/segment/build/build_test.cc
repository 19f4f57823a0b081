// The build driver: the model check against the test fixture writer, and
// the clean-up of every failure.
#include "internal/segment/build/build.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "internal/segment/build/build_testing.h"
#include "internal/segment/build/public_id_sorter.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/txn.h"
#include "test/segment_fixture.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using buildtesting::vectorSource;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Given to the fixture writer and to the builds alike, so that their metadata can be compared for
// equality.
const std::array<uint8_t, 16> kSegmentID = {0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// Reads one column family through a transaction of its own and copies keys and values into
// strings, so the result outlives the iterator. A read error ends the loop just as the last key
// does, hence the Err() check after it. The iterator is closed before its transaction is rolled
// back.
Entries scan(orbelkv::DB& db, orbelkv::ColumnFamily& cf) {
  Entries out;
  auto txn = db.Begin();
  EXPECT_TRUE(txn.has_value());
  auto it = (*txn)->NewIterator(cf);
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(it->Key(), it->Value());
  EXPECT_OK(it->Err());
  it->Close();
  EXPECT_OK((*txn)->Rollback());
  return out;
}

// Gives one list per column family in the order of All(), so that two databases can be compared
// position by position. A null family is recorded as a test failure and still takes an empty
// place, which keeps the later positions aligned.
std::vector<Entries> scanAll(orbelkv::DB& db) {
  storage::ColumnFamilies cfs = storage::ColumnFamiliesFromDB(db);
  std::vector<Entries> out;
  for (auto* cf : cfs.All()) {
    EXPECT_NE(*cf, nullptr);
    out.push_back(*cf ? scan(db, **cf) : Entries());
  }
  return out;
}

// Documents of four fields (title and body indexed), with Unicode words,
// absent and empty fields, and repeated terms.
std::vector<Document> generate(size_t n) {
  // A fixed seed, so a failing run can be repeated with the same random sequence.
  std::mt19937_64 rng(19);
  const std::vector<std::string> special = {"Straße", "ÉCOLE", "naïve", "日本語", "Ωmega", "2024", "café", "ĲSSEL"};
  auto word = [&] {
    // About one word in ten comes from the Unicode list; the others are one to seven letters from
    // a to h, short enough that terms repeat within and across documents.
    if (rng() % 10 == 0) return special[rng() % special.size()];
    std::string w;
    const size_t len = 1 + rng() % 7;
    for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng() % 8));  // few partitions
    return w;
  };
  auto text = [&](size_t words) {
    std::string t;
    for (size_t i = 0; i < words; ++i) t += word() + (rng() % 5 == 0 ? ", " : " ");
    return t;
  };
  std::vector<Document> docs;
  for (size_t i = 0; i < n; ++i) {
    Document d;
    // The IDs are distinct but not in input order, which gives the ID sorting real work. Documents
    // 0 to 3 get {0, 11}, {1, 7930}, {2, 15849} and {0, 23768}, so document 3 sorts ahead of
    // document 1.
    d.ID = {i % 3, i * 7919 + 11};
    d.Line = i + 1;
    // About one document in six has no title and one in six has a title that is present but empty;
    // the rest have one to six words.
    switch (rng() % 6) {
      case 0: break;  // no title
      case 1: d.Fields.push_back({"title", ""}); break;
      default: d.Fields.push_back({"title", text(1 + rng() % 6)});
    }
    // The word count can be 0, so a body may be absent, present but empty, or up to 119 words
    // long.
    if (rng() % 8 != 0) d.Fields.push_back({"body", text(rng() % 120)});
    // Neither tag nor note is indexed by the schema, so their words must not turn up as postings.
    if (rng() % 2) d.Fields.push_back({"tag", text(2)});
    if (rng() % 3 == 0) d.Fields.push_back({"note", "ignored"});
    docs.push_back(std::move(d));
  }
  return docs;
}

class BuildTest : public ::testing::Test {
 protected:
  // The hook is a global that outlives the test, while the lambdas stored in it capture the test's
  // locals by reference. Left in place, it would be called by the next test's build with dangling
  // references.
  void TearDown() override { buildFaultForTest = nullptr; }

  // The output's parent directory is not created here, so a build that succeeds with these options
  // has had to create it.
  BuilderOptions options() const {
    BuilderOptions o;
    o.OutputPath = base::path::Join(dir.path(), "out", "segment");
    o.BuildDirectory = dir.Join("spill");
    o.SegmentID = kSegmentID;
    return o;
  }
  // Wraps the documents in a fresh source for each call, since a source can be read through just
  // once. The copy also lets a test pass the same documents to several builds.
  base::Error build(std::vector<Document> docs, const BuilderOptions& o, BuildResult* r) {
    vectorSource src(std::move(docs));
    return Build(base::Background(), &src, schema, o, r);
  }
  // A directory that cannot be listed gives an empty list, so a check for emptiness also passes
  // when the directory was never created.
  std::vector<std::string> list(const std::string& sub) {
    auto names = base::ListDir(dir.Join(sub));
    return names ? *names : std::vector<std::string>{};
  }
  bool exists(const std::string& path) { return base::LstatPath(path).has_value(); }

  qvtest::TempDir dir;
  Schema schema = buildtesting::fourFieldSchema();
};

// Runs four builds, with 4 MiB and 1 GiB of sort memory and with 1 and 8 workers, and expects the
// same column family contents and metadata from each. The posting block size has to be 16 on both
// sides, as in the fixture options.
TEST_F(BuildTest, MatchesTheFixtureWriterWhateverTheBudgetAndWorkers) {
  const std::vector<Document> docs = generate(1500);
  qvtest::SegmentFixtureOptions fo;
  fo.PostingBlockSize = 16;
  fo.SegmentID = kSegmentID;
  auto want = qvtest::WriteSegmentFixture(dir.Join("fixture"), schema, docs, fo);
  ASSERT_TRUE(want.has_value()) << want.error().Message();
  std::vector<Entries> wantFamilies;
  {
    auto db = orbelkv::Open(storage::ReadOnlySegmentOptions(dir.Join("fixture")));
    ASSERT_TRUE(db.has_value());
    wantFamilies = scanAll(**db);
    ASSERT_OK((*db)->Close());
  }
  // Keeps the comparison from passing on a nearly empty fixture.
  ASSERT_GT(wantFamilies[1].size(), 500u);

  int n = 0;
  for (int64_t memory : {int64_t{4} << 20, int64_t{1} << 30}) {
    for (int64_t workers : {1, 8}) {
      SCOPED_TRACE(base::Sprintf("memory %d workers %d", memory, workers));
      BuilderOptions o = options();
      // Each build gets an output of its own, segment-0 to segment-3. After the increment n is
      // also the number of outputs that should exist, which the listing of out is checked against
      // below.
      o.OutputPath = base::path::Join(dir.path(), "out", base::Sprintf("segment-%d", n++));
      o.SortMemoryBytes = memory;
      o.AnalysisWorkers = workers;
      o.PostingBlockSize = 16;
      BuildResult r;
      base::Error err = build(docs, o, &r);
      ASSERT_OK(err);
      EXPECT_EQ(r.Metadata, *want);
      EXPECT_EQ(r.Metadata.MetadataDigest, want->MetadataDigest);
      EXPECT_EQ(scanAll(*r.DB), wantFamilies);
      EXPECT_EQ(r.Stats.AcceptedDocuments, docs.size());
      EXPECT_EQ(r.Stats.RejectedDocuments, 0u);
      EXPECT_GT(r.Stats.UniqueDocumentTerms, 0u);
      EXPECT_GT(r.Stats.FinalLocalBytes, 0);
      // The small budget must force at least one spill, or the merging of runs would go untested.
      // With 1 GiB the number of runs is left open.
      if (memory == int64_t{4} << 20) {
        EXPECT_GT(r.Stats.MiniRuns, 0u);
      }
      EXPECT_EQ(r.Stats.Options.AnalysisWorkers, workers);
      // Whatever was charged for buffers and temporary files must have been given back by the time
      // a build succeeds.
      EXPECT_EQ(r.Stats.Resources.BufferedBytes, 0);
      EXPECT_EQ(r.Stats.Resources.TemporaryBytes, 0);
      EXPECT_TRUE(list("spill").empty());  // the workspace is gone
      EXPECT_EQ(list("out").size(), static_cast<size_t>(n));  // no partial directory
      // The family handles belong to the database, so they are dropped before it is closed.
      r.Families = storage::ColumnFamilies();
      EXPECT_OK(r.DB->Close());
    }
  }
}

TEST_F(BuildTest, DuplicatePublicIDLeavesNothing) {
  std::vector<Document> docs = generate(50);
  // The document at index 40 takes the ID of the one at index 7, so exactly one ID occurs twice.
  docs[40].ID = docs[7].ID;
  // Both rounds use the same output and build directories. The second relies on the first having
  // left them empty, or it would find an existing output or count two workspaces.
  for (bool retain : {false, true}) {
    BuilderOptions o = options();
    o.RetainSpillOnError = retain;
    BuildResult r;
    base::Error err = build(docs, o, &r);
    EXPECT_TRUE(base::Is(err, ErrDuplicateDocumentID)) << err.Message();
    EXPECT_EQ(r.Stats.RejectedDocuments, 1u);
    // All 50 documents still count as accepted, the repeated one among them, so accepted and
    // rejected do not add up to the size of the input.
    EXPECT_EQ(r.Stats.AcceptedDocuments, 50u);
    EXPECT_EQ(r.DB, nullptr);
    EXPECT_FALSE(exists(o.OutputPath));
    EXPECT_TRUE(list("out").empty()) << "partial directory left behind";
    if (!retain) {
      EXPECT_TRUE(list("spill").empty());
      EXPECT_TRUE(r.Stats.DiagnosticDirectory.empty());
    } else {
      // The workspace's name is not known beforehand, so it is taken from the listing and then
      // compared with the path reported in the statistics.
      ASSERT_EQ(list("spill").size(), 1u);
      EXPECT_EQ(r.Stats.DiagnosticDirectory, dir.Join("spill/" + list("spill")[0]));
      EXPECT_TRUE(list("spill")[0].starts_with("quorvantis-build-"));
    }
  }
}

TEST_F(BuildTest, FailuresAroundTheRenameRemoveTheOutput) {
  // The two points lie on either side of the rename: at "validated" the data is still in the
  // partial directory, at "renamed" it already stands at the output path. Both must be cleaned up.
  for (const char* point : {"validated", "renamed"}) {
    const base::Error injected = base::NewError("injected");
    // An empty base::Error lets the build go on. The injected error is expected back as it is,
    // with no text wrapped around it.
    buildFaultForTest = [&](std::string_view p) { return p == point ? injected : base::Error(); };
    BuilderOptions o = options();
    BuildResult r;
    EXPECT_EQ(build(generate(20), o, &r), injected) << point;
    EXPECT_FALSE(exists(o.OutputPath)) << point;
    EXPECT_TRUE(list("out").empty()) << point;
    EXPECT_TRUE(list("spill").empty()) << point;
    EXPECT_EQ(r.DB, nullptr);
  }
}

// Success is reported only once the rename into place is durable: the
// output's directory is synced after it. Here that directory is moved away
// right after the rename, so its sync is what fails (the output's own open
// comes later and would fail with another message).
TEST_F(BuildTest, TheRenameIntoPlaceIsSyncedBeforeSuccess) {
  BuilderOptions o = options();
  const std::string parent = base::path::Dir(o.OutputPath);
  // The hook returns the result of moving the directory, so a failed move would also stop the
  // build, but with a message other than the one expected below.
  buildFaultForTest = [&](std::string_view p) {
    return p == "renamed" ? base::RenameFile(parent, parent + ".moved") : base::Error();
  };
  BuildResult r;
  base::Error err = build(generate(5), o, &r);
  EXPECT_TRUE(err.Message().starts_with("segment: sync the output's directory: ")) << err.Message();
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_EQ(r.DB, nullptr);
}

TEST_F(BuildTest, ExistingOutputIsRefusedAndNeverReplaced) {
  BuilderOptions o = options();
  ASSERT_OK(base::MakeDir(dir.Join("out")));
  ASSERT_OK(base::MakeDir(o.OutputPath));
  BuildResult r;
  EXPECT_EQ(build(generate(5), o, &r).Message(), "segment: output path already exists: " + o.OutputPath);
  // The refusal comes before the build touches its build directory, so not even an empty one is
  // left.
  EXPECT_FALSE(exists(dir.Join("spill")));

  // An empty directory appearing at the output after the check is not
  // replaced by the rename.
  ASSERT_OK(base::RemoveAll(o.OutputPath));
  // Plays another process that creates the output path after the early existence check has passed
  // and just before the rename.
  buildFaultForTest = [&](std::string_view p) {
    return p == "validated" ? base::MakeDir(o.OutputPath) : base::Error();
  };
  base::Error err = build(generate(5), o, &r);
  EXPECT_TRUE(err.Message().starts_with("segment: publish immutable segment: ")) << err.Message();
  EXPECT_TRUE(base::Is(err, base::ErrExist)) << err.Message();
  EXPECT_TRUE(exists(o.OutputPath));  // what someone else made stays
  // The one remaining entry is the foreign directory, so the build's own partial directory has
  // been removed.
  EXPECT_EQ(list("out").size(), 1u);
}

TEST_F(BuildTest, EmptyInputAndSourceErrors) {
  BuildResult r;
  // A null source is reported as an error rather than dereferenced.
  EXPECT_EQ(Build(base::Background(), nullptr, schema, options(), &r).Message(),
            "segment: document source is required");
  // No documents: the outcome is validation's, and a failure leaves nothing.
  base::Error err = build({}, options(), &r);
  if (err) {
    EXPECT_FALSE(exists(options().OutputPath));
    EXPECT_TRUE(list("out").empty());
  } else {
    // If an empty segment is accepted, it must say so: no documents and nothing spilled.
    EXPECT_EQ(r.Metadata.DocumentCount, 0u);
    EXPECT_EQ(r.Stats.MiniRuns, 0u);
    r.Families = storage::ColumnFamilies();
    EXPECT_OK(r.DB->Close());
  }
  EXPECT_TRUE(list("spill").empty());
}

// A build killed at any moment never leaves a half-built output, and the
// next build removes what the killed ones left and builds the same segment.
TEST_F(BuildTest, KilledChildNeverLeavesAnOutput) {
  const std::vector<Document> docs = generate(400);
  // The kills fall in the middle of the input, after analysis, and just before the rename. The
  // rounds share their directories, so each later child starts with what the previous one left.
  for (const char* point : {"reading", "analysed", "validated"}) {
    // The child writes one byte once it has reached the chosen point. The parent blocks on that
    // byte, so the kill lands at a known place without depending on timing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    BuilderOptions o = options();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto signalAndWait = [&] {
        const char c = 1;
        (void)!::write(ready[1], &c, 1);
        // pause() returns after a handled signal, so it is called in a loop; the child stays at
        // this point until SIGKILL ends it.
        for (;;) ::pause();
      };
      buildFaultForTest = [&](std::string_view p) {
        if (p == point) signalAndWait();
        return base::Error();
      };
      vectorSource src(docs);
      if (std::string_view(point) == "reading") {
        // onRead runs before the document is handed out, so the child stops with documents 0 to
        // 299 of 400 delivered.
        src.onRead = [&](size_t i) {
          if (i == 300) signalAndWait();
        };
      }
      BuildResult r;
      (void)Build(base::Background(), &src, schema, o, &r);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end. If the child exits without reaching the point, read
    // returns 0 and the assertion fails instead of the test hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << point;
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Shows that the child died from the signal and had not already run to its normal exit.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(exists(o.OutputPath)) << point;
    // The killed build left its partial output and its workspace; it had
    // removed those of the build killed before it.
    EXPECT_EQ(list("out").size(), 1u) << point;
    EXPECT_EQ(list("spill").size(), 1u) << point;
  }

  // The reference is built in directories that no killed build has used, so nothing left behind
  // can affect it.
  BuilderOptions ref = options();
  ref.OutputPath = dir.Join("ref/segment");
  ref.BuildDirectory = dir.Join("ref-spill");
  BuildResult want;
  ASSERT_OK(build(docs, ref, &want));

  BuildResult r;
  ASSERT_OK(build(docs, options(), &r));
  // The partial directories of the killed builds are gone, and just the finished segment remains.
  EXPECT_EQ(list("out"), std::vector<std::string>{"segment"});
  EXPECT_EQ(list("spill"), std::vector<std::string>{});
  EXPECT_EQ(scanAll(*r.DB), scanAll(*want.DB));
  for (BuildResult* b : {&r, &want}) {
    b->Families = storage::ColumnFamilies();
    EXPECT_OK(b->DB->Close());
  }
}

// Builds that share a build directory run side by side: the second one's
// clean-up of abandoned workspaces takes only the dead one, never the
// workspace of the build still running.
TEST_F(BuildTest, ConcurrentBuildsShareABuildDirectory) {
  const std::vector<Document> docs = generate(300);
  ASSERT_OK(base::MakeDir(dir.Join("spill")));
  // An abandoned workspace with the builder's name prefix and no process behind it. The file
  // inside means the clean-up has to remove a directory that is not empty.
  ASSERT_OK(base::MakeDir(dir.Join("spill/quorvantis-build-dead")));
  ASSERT_OK(base::WriteFile(dir.Join("spill/quorvantis-build-dead/docvalues.bin"), "left by a killed build"));

  std::promise<void> firstAnalysed, secondDone;
  std::shared_future<void> released = secondDone.get_future().share();
  // The signal can come from the hook and again from the end of the thread, and a promise throws
  // when it is set twice.
  std::once_flag analysedOnce;
  auto signalAnalysed = [&] { std::call_once(analysedOnce, [&] { firstAnalysed.set_value(); }); };
  // Both builds call the same global hook, so they are told apart by thread: the second runs on
  // the main thread and passes straight through, while the first is held at "analysed".
  const std::thread::id mainThread = std::this_thread::get_id();
  buildFaultForTest = [&](std::string_view p) {
    if (p == "analysed" && std::this_thread::get_id() != mainThread) {
      signalAnalysed();
      released.wait();
    }
    return base::Error();
  };
  BuilderOptions first = options(), second = options();
  first.OutputPath = dir.Join("out/first");
  second.OutputPath = dir.Join("out/second");
  BuildResult firstResult, secondResult;
  base::Error firstErr;
  std::thread t([&] {
    firstErr = build(docs, first, &firstResult);
    signalAnalysed();  // a build that failed early must not leave the test waiting
  });
  // Lets the first build go on and waits for it, once, on every way out.
  struct joinGuard {
    std::promise<void>& release;
    std::thread& t;
    bool done = false;
    void finish() {
      if (done) return;
      done = true;
      release.set_value();
      t.join();
    }
    // A failed assertion returns from the test early. Without this the first build would wait
    // forever, and destroying a thread that is still joinable would terminate the process.
    ~joinGuard() { finish(); }
  } guard{secondDone, t};

  // The time limit turns a first build that never gets this far into a failure rather than a hang.
  ASSERT_EQ(firstAnalysed.get_future().wait_for(std::chrono::minutes(5)), std::future_status::ready);
  std::vector<std::string> running = list("spill");
  // Whether the dead workspace is still there at this moment is left open. With its name taken
  // out, what remains must be the workspace of the build being held.
  running.erase(std::remove(running.begin(), running.end(), "quorvantis-build-dead"), running.end());
  ASSERT_EQ(running.size(), 1u);

  ASSERT_OK(build(docs, second, &secondResult));
  EXPECT_EQ(list("spill"), running);  // the dead workspace went, the running one stayed
  guard.finish();
  // Read after finish(), which joins the thread that writes firstErr and firstResult.
  ASSERT_OK(firstErr);
  EXPECT_EQ(list("spill"), std::vector<std::string>{});
  // Compared by position, so the listing has to be in name order.
  EXPECT_EQ(list("out"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(scanAll(*firstResult.DB), scanAll(*secondResult.DB));
  for (BuildResult* b : {&firstResult, &secondResult}) {
    b->Families = storage::ColumnFamilies();
    EXPECT_OK(b->DB->Close());
  }
}

}  // namespace
}  // namespace quorvantis::segment
