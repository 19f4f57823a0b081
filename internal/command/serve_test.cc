/*
 * Runs RunServe inside the test process, in both of its modes, and judges it by the error it
 * returns and by what reaches its two writers. The tests of refused starts call it on their own
 * thread and expect it to come back before any address is announced. The tests that do serve give
 * it a thread, wait for the start-up line, then cancel the context and join before judging the
 * result. They need build(dir) to have run first, since the catalog mode refuses an index with
 * nothing published.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include "base/event.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "internal/catalog/errors.h"
#include "internal/command/commands.h"
#include "internal/command/credential_env_test.h"
#include "internal/command/serving_test.h"
#include "internal/segment/read/reader.h"
#include "internal/storage/segment_schema.h"
#include "quorvantis/v1/search.grpc.pb.h"
#include "test/moto_server.h"
#include "test/testing.h"

namespace quorvantis::command {
namespace {

using namespace std::chrono_literals;

// Each case is refused by the first check it fails, so the later flags need not make sense:
// --object-dir=/x can stand in a case about the mode, because the mode is checked before the
// directory is looked at.
TEST(ServeCommand, FailuresBeforeServing) {
  qvtest::TempDir dir;
  ASSERT_OK(base::WriteFile(dir.Join("file"), "x"));
  // The path is only named here. No case gets as far as taking the directory, which the end of the
  // test relies on.
  const std::string c = "--cache-dir=" + dir.Join("cache");
  struct Case {
    std::vector<std::string> args;
    // Compared as a prefix, so a case may leave off the tail of a long message.
    std::string error;
  };
  // Some values sit where a mistake would pass unseen. 4294967496 is 2^32 + 200, so cutting it to
  // 32 bits would give 200, the flag's default, and the start would go on. A hysteresis numerator
  // of 3 alone meets the default denominator 4, and 3/4 is not greater than one. In "--index
  // --checkpoint" the second word is the value of --index, which is why --index is absent from the
  // missing flags.
  const Case kCases[] = {
      // Any --checkpoint selects the checkpoint mode, even as a value.
      {{"--checkpoint="}, "serve: required flags missing: --cache-dir, --checkpoint, --index, --listen, --mode, "
                          "--object-dir"},
      {{"--index", "--checkpoint"},
       "serve: required flags missing: --cache-dir, --checkpoint, --listen, --mode, --object-dir"},
      {{"--index=i", "--checkpoint=c", "--mode=AUTO", "--listen=127.0.0.1:0", c, "--object-dir=/x"},
       "serve: AUTO storage mode is forbidden in Milestone 1 (serving one checkpoint takes --mode HYDRATE_FULL or "
       "REMOTE_BLOCKS; AUTO is served over a catalog generation, without --checkpoint)"},
      {{"--index=i", "--checkpoint=c", "--mode=hydrate_full", "--listen=127.0.0.1:0", c, "--object-dir=/x"},
       "serve: unsupported storage mode \"hydrate_full\" (serving one checkpoint takes --mode HYDRATE_FULL or "
       "REMOTE_BLOCKS, in capitals)"},
      {{"--index=i", "--checkpoint=c", "--mode=HYDRATE_FULL", "--listen=127.0.0.1:0", c, "--object-dir",
        dir.Join("file")},
       "serve: object directory must be an existing directory: --object-dir \"" + dir.Join("file") +
           "\" is not a directory"},
      {{"--index=i", "--checkpoint=c", "--mode=HYDRATE_FULL", "--listen=127.0.0.1", c, "--object-dir=/x"},
       "serve: invalid listen address: address 127.0.0.1: missing port in address"},
      {{"--index=i", "--checkpoint=c", "--mode=HYDRATE_FULL", "--listen=127.0.0.1:0", c, "--object-dir=/x",
        "--reader-docvalues-bytes=-1"},
       "serve: reader budgets must not be negative"},
      {{"--index=i", "--checkpoint=c", "--mode=HYDRATE_FULL", "--listen=127.0.0.1:0", c, "--object-dir=/x",
        "--store-block-cache-bytes=-1"},
       "serve: reader budgets must not be negative"},
      // The catalog mode.
      {{}, "serve: required flags missing: --cache-dir, --index, --listen"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--mode=fast"},
       "serve: mode \"fast\" is not HYDRATE_FULL, REMOTE_BLOCKS, or AUTO"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--max-send-bytes=65535"},
       "serve: message limits and grace period are invalid"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--max-receive-bytes=0"},
       "serve: message limits and grace period are invalid"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--grace-period=0"},
       "serve: message limits and grace period are invalid"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--scan-threshold-permille=4294967496"},
       "invalid value \"4294967496\" for flag --scan-threshold-permille: value out of range"},
      // Every storage policy value that each AUTO query would refuse, before
      // the store is opened (no --object-dir is given).
      {{"--index=i", "--listen=127.0.0.1:0", c, "--hysteresis-denominator=0"},
       "serve: storagepolicy: invalid policy input: hysteresis must be greater than one"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--hysteresis-numerator=4", "--hysteresis-denominator=4"},
       "serve: storagepolicy: invalid policy input: hysteresis must be greater than one"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--hysteresis-numerator=3"},
       "serve: storagepolicy: invalid policy input: hysteresis must be greater than one"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--remote-throughput-floor=0"},
       "serve: storagepolicy: invalid policy input: cost floors must be nonzero"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--remote-latency-floor=0s"},
       "serve: storagepolicy: invalid policy input: cost floors must be nonzero"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--hydrate-throughput-floor=0"},
       "serve: storagepolicy: invalid policy input: cost floors must be nonzero"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--reader-impacts-bytes=-1"},
       "serve: reader budgets must not be negative"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--reader-postings-bytes=-65536"},
       "serve: reader budgets must not be negative"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--scan-threshold-permille=1001"},
       "serve: storagepolicy: invalid policy input: scan permille exceeds 1000"},
      // Negative floors are refused as such, not turned into 0.
      {{"--index=i", "--listen=127.0.0.1:0", c, "--remote-latency-floor=-1ns"},
       "serve: --remote-latency-floor -1ns is negative"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--remote-throughput-floor=-67108864"},
       "serve: --remote-throughput-floor -67108864 is negative"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "--hydrate-throughput-floor=-1"},
       "serve: --hydrate-throughput-floor -1 is negative"},
      // The extremes the policy accepts pass on to the store.
      {{"--index=i", "--listen=127.0.0.1:0", c, "--scan-threshold-permille=1000", "--hysteresis-numerator=2",
        "--hysteresis-denominator=1", "--remote-latency-floor=1ns", "--remote-throughput-floor=1",
        "--hydrate-throughput-floor=1"},
       "filesystem object backend requires --object-dir"},
      {{"--index=i", "--listen=127.0.0.1:0", c}, "filesystem object backend requires --object-dir"},
      {{"--index=i", "--listen=127.0.0.1:0", c, "stray"}, "serve: unexpected arguments: stray"},
      // The cache is the process's to delete and rewrite: never inside the
      // object store, in either mode, checked before anything is opened.
      {{"--index=i", "--listen=127.0.0.1:0", "--cache-dir=" + dir.Join("objects/c"), "--object-dir=" + dir.Join("objects")},
       "serve: --cache-dir \"" + dir.Join("objects/c") + "\" is inside --object-dir \"" + dir.Join("objects") +
           "\"; give the cache a directory of its own"},
      {{"--index=i", "--listen=127.0.0.1:0", "--cache-dir=" + dir.Join("objects"), "--object-dir=" + dir.Join("objects"),
        "--object-backend= FS"},
       "serve: --cache-dir \"" + dir.Join("objects") + "\" is inside --object-dir"},
      {{"--index=i", "--checkpoint=c", "--mode=HYDRATE_FULL", "--listen=127.0.0.1:0", c, "--object-dir", dir.path()},
       "serve: --cache-dir \"" + dir.Join("cache") + "\" is inside --object-dir \"" + dir.path() +
           "\"; give the cache a directory of its own"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    std::string out, err;
    base::StringWriter o(&out), e(&err);
    // The background context does not end, so a case that wrongly got as far as serving would
    // block here instead of failing an expectation.
    base::Error got = RunServe(base::Background(), k.args, o, e);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got.Message().starts_with(k.error)) << got.Message();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");  // the failure line is the caller's
  }
  // Both modes make these refusals before they lock the cache directory, so neither path may have
  // appeared on disk.
  EXPECT_FALSE(base::StatPath(dir.Join("cache")).has_value());
  EXPECT_FALSE(base::StatPath(dir.Join("objects")).has_value());
}

// The reader budgets given are those of the readers opened afterwards;
// without the flags, the readers' own.
TEST(ServeCommand, SetsReaderBudgets) {
  // No --object-dir is given, so each run stops at opening the store. That step comes after the
  // budgets are applied, and since they are settings of the whole process they can be read back
  // here without serving anything.
  qvtest::TempDir dir;
  const std::string c = "--cache-dir=" + dir.Join("cache");
  struct Case {
    std::vector<std::string> args;
    segment::ReaderBudgets want;
    int64_t storeBlockCache;  // as the store is opened with it; -1: none
  };
  // 64 << 20 is 67108864 bytes. It has to agree with the default that bindReaderBudgetFlags gives
  // --store-block-cache-bytes.
  const int64_t kStoreDefault = int64_t{64} << 20;
  // The first case uses four different numbers, so two flags swapped on the way would show. The
  // second shows that 0 is a valid budget, that flags left out keep their defaults beside it, and
  // that a block cache of 0 bytes reads back as -1, no cache.
  const Case kCases[] = {
      {{"--reader-postings-bytes=1000", "--reader-impacts-bytes=2000", "--reader-docvalues-bytes=3000",
        "--store-block-cache-bytes=4000"},
       {1000, 2000, 3000},
       4000},
      {{"--reader-impacts-bytes=0", "--store-block-cache-bytes=0"},
       {segment::ReaderBudgets{}.PostingsBytes, 0, segment::ReaderBudgets{}.DocValuesBytes},
       -1},
      {{}, segment::ReaderBudgets{}, kStoreDefault},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    // Each run starts from 1 everywhere, which no case asks for, so a value left by the case
    // before cannot pass as this one's. The case without flags thus also proves that the defaults
    // are written, not merely left alone.
    segment::SetReaderBudgets({1, 1, 1});
    storage::SetSegmentBlockCacheBytes(1);
    std::vector<std::string> args = {"--index=i", "--listen=127.0.0.1:0", c};
    args.insert(args.end(), k.args.begin(), k.args.end());
    std::string out, err;
    base::StringWriter o(&out), e(&err);
    base::Error got = RunServe(base::Background(), args, o, e);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Message(), "filesystem object backend requires --object-dir");  // after the budgets are set
    EXPECT_EQ(segment::CurrentReaderBudgets(), k.want);
    // The block cache size is seen through the options built for opening a segment's store.
    EXPECT_EQ(storage::ReadOnlySegmentOptions("x").BlockCacheSize, k.storeBlockCache);
  }
  // The settings outlive the test, so the defaults are put back for whatever runs later in the
  // same process.
  segment::SetReaderBudgets({});
  storage::SetSegmentBlockCacheBytes(kStoreDefault);
}

// A reader does not create the bucket it was asked to serve: a wrong name is
// reported as a missing bucket, not as a missing catalog inside a new one.
TEST(ServeCommand, NamesAMissingBucket) {
  auto moto = qvtest::MotoServer::Shared();
  ASSERT_TRUE(moto) << moto.error().Message();
  // The arguments below carry no keys. They are given here, and env stays in scope for both runs.
  CredentialEnv env(qvtest::MotoServer::kAccessKey, qvtest::MotoServer::kSecretKey);
  qvtest::TempDir dir;
  // The name is made up but no bucket is created under it.
  const std::string bucket = (*moto)->UniqueBucket();
  const std::vector<std::string> args{"--index=i", "--listen=127.0.0.1:0", "--cache-dir=" + dir.Join("cache"),
                                      "--object-backend=s3", "--s3-endpoint", (*moto)->endpoint(), "--s3-bucket",
                                      bucket, "--s3-use-ssl=false", "--s3-path-style"};
  for (int attempt = 0; attempt < 2; attempt++) {  // the first start created nothing
    std::string out, err;
    base::StringWriter o(&out), e(&err);
    base::Error got = RunServe(base::Background(), args, o, e);
    ASSERT_TRUE(got);
    // Had the first run created the bucket, the second would get past this point and fail on the
    // missing catalog instead. The text has no "serve:" in front because the catalog mode returns
    // the store's error as it is.
    EXPECT_EQ(got.Message(), "open s3 object store: s3 bucket \"" + bucket + "\" does not exist");
    EXPECT_EQ(out + err, "");
  }
}

TEST(ServeCommand, CatalogModeServesUntilTheContextEnds) {
  qvtest::TempDir dir;
  // The index has to be published under dir's objects directory before the server starts, since
  // the catalog is resolved once at the start.
  build(dir);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  lineWriter out;
  std::string errText;
  base::StringWriter err(&errText);
  base::Error result;
  // RunServe returns only when the context ends or serving fails, so it needs a thread of its own.
  // The mode is given in small letters with blanks around it on purpose: the catalog mode trims
  // and capitalizes it, and the start-up line below must show HYDRATE_FULL.
  std::thread server([&, ctx = ctx] {
    result = RunServe(ctx,
                      std::vector<std::string>{"--index", "cranfield", "--listen", "127.0.0.1:0", "--cache-dir",
                                               dir.Join("cache"), "--object-dir", dir.Join("objects"), "--mode",
                                               " hydrate_full "},
                      out, err);
    out.written_.Set();  // a failure before the line ends the wait too
  });
  // Bounds the wait for the start-up line only; the server runs under ctx and is not stopped by
  // this timeout.
  auto [waitCtx, stop] = base::WithTimeout(base::Background(), 60s);
  ASSERT_OK(out.written_.Wait(waitCtx));
  const std::string line = out.text();
  // Port 0 leaves the choice of port to the system, so the line is the one place to learn it.
  ASSERT_TRUE(line.starts_with("listening=127.0.0.1:")) << line << result.Message();
  EXPECT_NE(line.find(" index=cranfield generation="), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" mode=HYDRATE_FULL\n")) << line;
  const std::string address = line.substr(10, line.find(' ') - 10);

  auto stub = v1::SearchService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  v1::SearchRequest req;
  req.set_index("cranfield");
  req.set_top_k(3);
  req.mutable_scoring()->set_lexical_weight(1);
  auto* t = req.mutable_query()->mutable_term();
  t->set_field("title");
  t->set_term("slipstream");
  grpc::ClientContext cc;
  // Without a deadline, a stream the server never ended would hold the read loop below for good.
  cc.set_deadline(std::chrono::system_clock::now() + 60s);
  auto stream = stub->Search(&cc, req);
  v1::SearchResponse resp;
  // Reading goes on until the stream ends, because Finish gives the final status only once the
  // messages are drained. Responses without a result frame may come between and are not counted.
  int frames = 0;
  while (stream->Read(&resp)) frames += resp.has_result_frame() ? 1 : 0;
  grpc::Status st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(frames, 1);

  // Cancelling makes the server drain and stop. The run then returns no error, because being
  // stopped on request is not counted as a failure.
  cancel();
  server.join();
  EXPECT_OK(result);
}

// An index with nothing published is named as such, with what to do, and
// the catalog's own error still follows.
TEST(ServeCommand, SaysWhenNothingIsPublished) {
  qvtest::TempDir dir;
  // An empty directory is enough to open as a store, so the run gets as far as looking up the
  // latest generation and fails there.
  ASSERT_OK(base::MakeDir(dir.Join("objects")));
  std::string out, err;
  base::StringWriter o(&out), e(&err);
  base::Error got = RunServe(base::Background(),
                             std::vector<std::string>{"--index=recipes", "--listen=127.0.0.1:0",
                                                      "--cache-dir=" + dir.Join("cache"),
                                                      "--object-dir=" + dir.Join("objects")},
                             o, e);
  ASSERT_TRUE(got);
  // The friendlier message wraps the catalog's error, so a caller can still test for it.
  EXPECT_TRUE(base::Is(got, catalog::ErrLatestPointerNotFound)) << got.Message();
  EXPECT_TRUE(got.Message().starts_with("serve: no generation of index \"recipes\" is published under --object-dir " +
                                        dir.Join("objects") +
                                        " with --object-root \"indexes\"; publish one with quorvantis segment "
                                        "publish (serving: resolve catalog: catalog: latest pointer not found"))
      << got.Message();
  // Only the output is checked: err is also the log that the catalog mode hands to the opening
  // step.
  EXPECT_EQ(out, "");
}

// A cache directory belongs to one process: while a serve holds it, a
// second serve on it (either mode) is refused at start, naming the
// directory and the holder; once the first has stopped, it starts.
TEST(ServeCommand, ACacheDirectoryServesOneProcess) {
  qvtest::TempDir dir;
  build(dir);
  // Used for all three catalog starts. Port 0 gives each its own port, so a second start cannot
  // fail on a taken address instead of the cache directory.
  const std::vector<std::string> args{"--index",      "cranfield",       "--listen",     "127.0.0.1:0",
                                      "--cache-dir",  dir.Join("cache"), "--object-dir", dir.Join("objects")};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  lineWriter out;
  std::string errText;
  base::StringWriter err(&errText);
  base::Error result;
  std::thread server([&, ctx = ctx] {
    result = RunServe(ctx, args, out, err);
    out.written_.Set();
  });
  auto [waitCtx, stop] = base::WithTimeout(base::Background(), 60s);
  // The lock is taken before the start-up line is written, so once this wait is over the first
  // server surely holds the directory.
  ASSERT_OK(out.written_.Wait(waitCtx));
  ASSERT_TRUE(out.text().starts_with("listening=")) << out.text() << result.Message();

  // All runs share this process, so the holder named is the test's own pid. The lock must
  // therefore also refuse a second holder within one process.
  const std::string inUse = base::Sprintf(
      "serve: cache directory %q is in use by process %d; give each serving process a --cache-dir of its own",
      dir.Join("cache"), static_cast<int64_t>(::getpid()));
  // These flags have to pass every check made before the lock, including that build-objects is a
  // directory. The checkpoint itself is opened after the lock, so this run does not reach it.
  std::vector<std::string> checkpoint{"--index=cranfield", "--checkpoint=b",   "--mode=HYDRATE_FULL",
                                      "--listen=127.0.0.1:0", "--cache-dir=" + dir.Join("cache"),
                                      "--object-dir=" + dir.Join("build-objects")};
  for (const std::vector<std::string>& second : {args, checkpoint}) {
    SCOPED_TRACE(testing::PrintToString(second));
    std::string o2, e2;
    base::StringWriter ow(&o2), ew(&e2);
    base::Error got = RunServe(base::Background(), second, ow, ew);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Message(), inUse);
    EXPECT_EQ(o2 + e2, "");
  }
  cancel();
  // The lock lives until RunServe returns, so the directory is free only after this join, not
  // right after cancel.
  server.join();
  EXPECT_OK(result);

  // The first has let go: the same directory serves again.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  // A new writer, since out already holds the first server's line and its event has been set.
  lineWriter again;
  std::thread next([&, ctx2 = ctx2] {
    result = RunServe(ctx2, args, again, err);
    again.written_.Set();
  });
  auto [waitCtx2, stop2] = base::WithTimeout(base::Background(), 60s);
  ASSERT_OK(again.written_.Wait(waitCtx2));
  EXPECT_TRUE(again.text().starts_with("listening=")) << again.text() << result.Message();
  cancel2();
  next.join();
  EXPECT_OK(result);
}

}  // namespace
}  // namespace quorvantis::command
