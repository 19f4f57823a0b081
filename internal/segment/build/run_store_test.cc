/*
 * Drives the run store against a real temporary directory and compares three views of the same
 * state: the files on disk, the ledger's counters and the store's own inventory. The fixture owns
 * the ledger, the directory and a filesystem that can be told to fail, and the stores opened on it
 * borrow the ledger and filesystem by pointer. A typical test writes runs from a generated
 * producer, disturbs something, then checks the error and what is left behind. Tests that loop
 * over cases share one ledger, so a pass has to bring its temporary bytes back to zero before the
 * next begins.
 */
#include "internal/segment/build/run_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "internal/segment/build/run_testing.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using ::testing::HasSubstr;

using runtesting::faultyFilesystem;
using runtesting::kInjected;

// The stores made by newStore hold raw pointers to ledger_ and fs_. The tests keep them in local
// variables, so they are destroyed before the fixture's members.
class RunStoreTest : public ::testing::Test {
 protected:
  // The ledger is given the temporary directory as its root, while runs go to a "runs" directory
  // below it that is not created here. Opening a store has to create it.
  void SetUp() override {
    auto l = resourceLedger::newResourceLedger(1 << 30, 0);
    ASSERT_TRUE(l.has_value());
    ledger_ = std::move(*l);
    ASSERT_OK(ledger_->ownRoots({dir_.path()}));
    root_ = dir_.Join("runs");
  }

  // The small limits keep the tests cheap: 256-byte pages split modest runs, and a pool of four
  // pages can be overfilled with a few calls. Failures armed on fs_ after the store is opened
  // still reach it, because it holds the address.
  std::unique_ptr<runStore> newStore(bool retain = false, bool durable = false) {
    runStoreOptions o;
    o.Root = root_;
    o.Ledger = ledger_.get();
    o.RetainOnError = retain;
    o.PageBytes = 256;
    o.MaxTermBytes = 64;
    o.MaxPooledPages = 4;
    o.Filesystem = &fs_;
    o.Durable = durable;
    auto s = runStore::newRunStore(o);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return std::move(*s);
  }

  // A run of n aggregates of the partition "ab" in field 1.
  static runProducer producer(int n) {
    // Terms are padded to four digits so that byte order matches counting order, as a run needs:
    // "ab0009" sorts before "ab0010", where "ab9" would sort after "ab10". This holds for n up to
    // 10000. An error from emit stops the producer and is handed back to the store.
    return [n](const aggregateSink& emit) -> base::Error {
      for (int i = 0; i < n; ++i) RETURN_IF_ERROR(emit(1, base::Sprintf("ab%04d", i), 1, 2, 1));
      return {};
    };
  }

  // Lists partial files as well as published runs, so a count of two can mean one run and one
  // leftover. The directory must exist, since the result is dereferenced unchecked.
  std::vector<std::string> entries() { return *base::ListDir(root_); }

  qvtest::TempDir dir_;
  std::string root_;
  std::unique_ptr<resourceLedger> ledger_;
  faultyFilesystem fs_;
  const partitionKey key_ = *partitionKeyFor(1, "ab");
};

TEST(RunFileNameTest, Names) {
  // Field 42 prints as 0000002a and "ab" as 6162. A one-byte prefix is padded with a zero byte,
  // giving 6100, and the length before it tells the padding from a real byte.
  EXPECT_EQ(runFileName(7, *partitionKeyFor(42, "ab")), "p-0000002a-2-6162-s-0000000000000007.run");
  EXPECT_EQ(runFileName(0, *partitionKeyFor(1, "a")), "p-00000001-1-6100-s-0000000000000000.run");
  struct Case {
    const char* name;
    bool ok;
  };
  // The refused names differ from the good one in one respect apiece: upper-case digits, 15 digits
  // instead of 16, a letter outside a to f, and text before the dot.
  const Case kCases[] = {
      {".run-0123456789abcdef.partial", true}, {".run-0123456789ABCDEF.partial", false},
      {".run-0123456789abcde.partial", false}, {".run-0123456789abcdeg.partial", false},
      {"x.run-0123456789abcdef.partial", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(isRecognizedPartial(c.name), c.ok) << c.name;
}

TEST_F(RunStoreTest, WriteOpenRemove) {
  auto store = newStore();
  auto empty = store->write(base::Background(), 0, resourceKind::kMiniRun, producer(0), key_);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  // A run with no aggregates is still a complete file: a 25-byte header, a 20-byte footer and a
  // 32-byte SHA-256 digest, 77 bytes with no page between them.
  EXPECT_EQ(empty->Summary.FileBytes, 77);
  EXPECT_EQ(empty->Path, root_ + "/p-00000001-2-6162-s-0000000000000000.run");
  EXPECT_FALSE(empty->Compacted);

  auto run = store->write(base::Background(), 1, resourceKind::kCompaction, producer(100), key_);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_TRUE(run->Compacted);
  EXPECT_EQ(run->Summary.Records, 100u);
  EXPECT_EQ(entries().size(), 2u);
  ASSERT_OK(store->verifyInventory());
  ResourceStats s = ledger_->snapshot();
  // Both runs count towards temporary bytes, but the kind passed to write decides which write
  // counter and which run counter each one goes to.
  EXPECT_EQ(s.TemporaryBytes, 77 + run->Summary.FileBytes);
  EXPECT_EQ(s.FirstGenerationRunBytes, 77);
  EXPECT_EQ(s.CompactionWriteBytes, run->Summary.FileBytes);
  EXPECT_EQ(s.RunCount, 1u);
  EXPECT_EQ(s.CompactionRunCount, 1u);
  ASSERT_OK(ledger_->sampleTemporaryInventory({root_}));

  auto d = store->open(*run);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  int n = 0;
  // The loop ends as soon as next yields nothing, so the count checked afterwards is what shows
  // that all 100 aggregates came back.
  for (auto a = (*d)->next(); a; a = (*d)->next()) {
    EXPECT_EQ(a->Term, base::Sprintf("ab%04d", n));
    ++n;
  }
  EXPECT_EQ(n, 100);
  ASSERT_OK((*d)->close());
  EXPECT_EQ(store->pooledPages(), 2u);  // the decoder's buffers came back

  ASSERT_OK(store->remove(*empty));
  ASSERT_OK(store->remove(*run));
  EXPECT_TRUE(entries().empty());
  // Removal has to release the bytes in the ledger as well as delete the files.
  EXPECT_EQ(ledger_->snapshot().TemporaryBytes, 0);
  ASSERT_OK(store->verifyInventory());
}

TEST_F(RunStoreTest, SecondRunOfOneSequenceAlreadyExists) {
  for (bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    ASSERT_OK(base::RemoveAll(root_));
    auto store = newStore(retain);
    auto first = store->write(base::Background(), 3, resourceKind::kMiniRun, producer(5), key_);
    ASSERT_TRUE(first.has_value());
    // The same sequence and partition give the same final name. The second run has nine records
    // against five, so opening the first afterwards reveals whether it was overwritten.
    auto second = store->write(base::Background(), 3, resourceKind::kMiniRun, producer(9), key_);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(base::Is(second.error(), ErrResourceAccounting));
    EXPECT_THAT(second.error().Message(), HasSubstr("already exists"));
    // The failed write's bytes are off the ledger again, even when its partial file is kept on
    // disk.
    EXPECT_EQ(ledger_->snapshot().TemporaryBytes, first->Summary.FileBytes);
    // The first run is untouched; the partial file is gone or kept unregistered.
    auto d = store->open(*first);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ((*d)->summary().Records, 5u);
    ASSERT_OK((*d)->close());
    EXPECT_EQ(entries().size(), retain ? 2u : 1u);
    base::Error inv = store->verifyInventory();
    // An error converts to true, so a retained partial must make the inventory check fail: its
    // write is over and it is no longer registered.
    EXPECT_EQ(static_cast<bool>(inv), retain);
    if (retain) {
      EXPECT_THAT(inv.Message(), HasSubstr("unknown file"));
    }
    ASSERT_OK(store->abort());
    EXPECT_EQ(ledger_->snapshot().TemporaryBytes, 0);
  }
}

TEST_F(RunStoreTest, RefusesPathsItDidNotPublish) {
  auto store = newStore();
  auto run = store->write(base::Background(), 0, resourceKind::kMiniRun, producer(3), key_);
  ASSERT_TRUE(run.has_value());
  ASSERT_OK(base::MakeDir(root_ + "/sub"));
  ASSERT_OK(base::WriteFile(root_ + "/sub/x.run", "x"));
  ASSERT_OK(base::WriteFile(dir_.Join("outside.run"), "x"));
  struct Case {
    std::string path;
    const char* message;
  };
  // The cases cover a well-formed name that was never published, a file below the root but not
  // directly in it, a file beside the root, and a path that starts with the root's text but climbs
  // out of it through "..". The last shows that comparing prefixes is not enough.
  const Case kCases[] = {
      {root_ + "/p-00000001-2-6162-s-0000000000000009.run", "is not a published run"},
      {root_ + "/sub/x.run", "is outside run root"},
      {dir_.Join("outside.run"), "is outside run root"},
      {root_ + "/sub/../../outside.run", "is outside run root"},
  };
  for (const auto& c : kCases) {
    runFile f{c.path, {}, false};
    auto d = store->open(f);
    ASSERT_FALSE(d.has_value()) << c.path;
    EXPECT_THAT(d.error().Message(), HasSubstr(c.message));
    EXPECT_THAT(store->remove(f).Message(), HasSubstr(c.message));
  }
  // A refused remove must leave the file alone, so both still exist.
  EXPECT_TRUE(base::StatPath(root_ + "/sub/x.run").has_value());
  EXPECT_TRUE(base::StatPath(dir_.Join("outside.run")).has_value());

  // A published run replaced by a symbolic link is not opened.
  ASSERT_OK(base::RenameFile(run->Path, dir_.Join("moved")));
  // The link leads to the intact run, so its contents would pass validation; the file type is what
  // has to stop the open.
  ASSERT_EQ(::symlink(dir_.Join("moved").c_str(), run->Path.c_str()), 0);
  auto d = store->open(*run);
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().Message(), HasSubstr("is not a regular file"));
  // This deletes the link and not its target, leaving nothing under the run's published name.
  ASSERT_OK(base::RemoveFile(run->Path));
  // Removing a run whose file disappeared succeeds and unregisters it.
  ASSERT_OK(store->remove(*run));
  EXPECT_EQ(ledger_->snapshot().TemporaryBytes, 0);
}

TEST_F(RunStoreTest, InventoryFindsWhatDoesNotBelong) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const runFile& run)> damage;
    const char* message;
  };
  // The link's target does not exist, so the check has to examine the link itself. The resized run
  // keeps its name and differs from the inventory in length alone.
  const Case kCases[] = {
      {"directory", [](const std::string& r, const runFile&) { ASSERT_OK(base::MakeDir(r + "/d")); },
       "is not a regular file"},
      {"symlink", [](const std::string& r, const runFile&) { ASSERT_EQ(::symlink("x", (r + "/l").c_str()), 0); },
       "is not a regular file"},
      {"stray", [](const std::string& r, const runFile&) { ASSERT_OK(base::WriteFile(r + "/stray", "")); },
       "unknown file"},
      {"partial",
       [](const std::string& r, const runFile&) {
         // The name has the form of a partial file, but no write is in progress, so the form alone
         // must not excuse it.
         ASSERT_OK(base::WriteFile(r + "/.run-0123456789abcdef.partial", ""));
       },
       "unknown file"},
      {"resized", [](const std::string&, const runFile& f) { ASSERT_OK(base::WriteFile(f.Path, "short")); },
       "bytes, inventory claims"},
      {"missing", [](const std::string&, const runFile& f) { ASSERT_OK(base::RemoveFile(f.Path)); },
       "is missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's damage, which would otherwise trip the first inventory check of
    // this one.
    ASSERT_OK(base::RemoveAll(root_));
    auto store = newStore();
    auto run = store->write(base::Background(), 0, resourceKind::kMiniRun, producer(3), key_);
    ASSERT_TRUE(run.has_value());
    ASSERT_OK(store->verifyInventory());
    c.damage(root_, *run);
    base::Error err = store->verifyInventory();
    EXPECT_TRUE(base::Is(err, ErrResourceAccounting));
    EXPECT_THAT(err.Message(), HasSubstr(c.message));
    ASSERT_OK(store->abort());
  }
}

TEST_F(RunStoreTest, PagePool) {
  auto store = newStore();
  store->returnPage(std::string());
  EXPECT_EQ(store->pooledPages(), 0u);
  // Six pages are offered to a pool limited to four, so two are dropped.
  for (int i = 0; i < 6; ++i) store->returnPage(std::string(100, 'x'));
  EXPECT_EQ(store->pooledPages(), 4u);
  std::string p = store->takePage();
  // A page comes back with its contents cleared but its allocation kept, which is the point of
  // pooling it.
  EXPECT_TRUE(p.empty());
  EXPECT_GE(p.capacity(), 100u);
}

TEST_F(RunStoreTest, FailedWritesCleanUp) {
  struct Case {
    const char* name;
    std::function<void(faultyFilesystem*)> arm;
    bool durable;
  };
  // The write limit stops the 500-record run after at most 1000 bytes. The sync fault has an
  // effect only if the store calls Sync, so that case opens a durable store.
  const Case kCases[] = {
      {"write mid-run", [](faultyFilesystem* fs) { fs->failWriteAfter = 1000; }, false},
      {"rename", [](faultyFilesystem* fs) { fs->failRename = true; }, false},
      {"sync", [](faultyFilesystem* fs) { fs->failSync = true; }, true},
  };
  for (const auto& c : kCases) {
    for (bool retain : {false, true}) {
      SCOPED_TRACE(base::Sprintf("%s retain=%v", c.name, retain));
      ASSERT_OK(base::RemoveAll(root_));
      // Disarms the previous pass's fault, which would otherwise fail the first write too.
      // Assigning in place keeps the address that stores are given.
      fs_ = faultyFilesystem();
      auto store = newStore(retain, c.durable);
      // Written before the fault is armed, this run must survive the failure of the next, on disk
      // and in the ledger.
      auto kept = store->write(base::Background(), 0, resourceKind::kMiniRun, producer(2), key_);
      ASSERT_TRUE(kept.has_value());
      c.arm(&fs_);
      auto run = store->write(base::Background(), 1, resourceKind::kMiniRun, producer(500), key_);
      ASSERT_FALSE(run.has_value());
      EXPECT_TRUE(base::Is(run.error(), kInjected)) << run.error().Message();
      EXPECT_EQ(ledger_->snapshot().TemporaryBytes, kept->Summary.FileBytes);
      EXPECT_EQ(entries().size(), retain ? 2u : 1u);
      EXPECT_EQ(static_cast<bool>(store->verifyInventory()), retain);
      ASSERT_OK(store->abort());
      // With retention, abort leaves the good run and the partial file on disk yet still clears
      // the ledger; without it, both are gone.
      EXPECT_EQ(entries().size(), retain ? 2u : 0u);
      EXPECT_EQ(ledger_->snapshot().TemporaryBytes, 0);
    }
  }
}

TEST_F(RunStoreTest, ProducerAndContextErrors) {
  auto store = newStore();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int emitted = 0;
  auto run = store->write(ctx, 0, resourceKind::kMiniRun,
                          [&](const aggregateSink& emit) -> base::Error {
                            for (int i = 0; i < 10; ++i) {
                              // Cancelling before the fourth emit means three aggregates are
                              // accepted and the fourth call returns the error, so cancellation is
                              // noticed between aggregates and not just when the write starts.
                              if (i == 3) cancel();
                              RETURN_IF_ERROR(emit(1, base::Sprintf("ab%d", i), 1, 1, 1));
                              ++emitted;
                            }
                            return {};
                          },
                          key_);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), base::ErrCanceled);
  EXPECT_EQ(emitted, 3);
  EXPECT_TRUE(entries().empty());
  // Kinds other than mini-run and compaction are refused as an accounting error, while a null
  // producer is reported as a corrupt run.
  EXPECT_TRUE(base::Is(store->write(base::Background(), 0, resourceKind::kDocValue, producer(1), key_).error(),
                       ErrResourceAccounting));
  EXPECT_TRUE(base::Is(store->write(base::Background(), 0, resourceKind::kMiniRun, nullptr, key_).error(),
                       ErrCorruptSpillRun));
  // An aggregate of another partition fails the write.
  auto bad = store->write(base::Background(), 0, resourceKind::kMiniRun,
                          [](const aggregateSink& emit) { return emit(1, "zz", 1, 1, 1); }, key_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrCorruptSpillRun));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(ledger_->snapshot().TemporaryBytes, 0);
}

TEST(RunStoreOptionsTest, Refusals) {
  auto l = resourceLedger::newResourceLedger(100, 0);
  ASSERT_TRUE(l.has_value());
  struct Case {
    runStoreOptions o;
    const char* message;
  };
  // Values are positional, in the order of the fields of runStoreOptions, so a field inserted
  // there shifts them. Each case spoils one option, and the whole message is compared, including
  // the rejected number.
  const Case kCases[] = {
      {{"", l->get(), false, 64, 8, 2, nullptr, false},
       "segment: builder resource accounting fault: run store requires a root"},
      {{"/tmp/x", nullptr, false, 64, 8, 2, nullptr, false},
       "segment: builder resource accounting fault: run store requires a ledger"},
      {{"/tmp/x", l->get(), false, 31, 8, 2, nullptr, false},
       "segment: spill record exceeds limit: run page target 31"},
      {{"/tmp/x", l->get(), false, 64, 0, 2, nullptr, false},
       "segment: spill record exceeds limit: run maximum term bytes 0"},
  };
  for (const auto& c : kCases) EXPECT_EQ(runStore::newRunStore(c.o).error().Message(), c.message);
}

}  // namespace
}  // namespace quorvantis::segment
