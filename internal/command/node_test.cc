/*
 * Runs the node command from flag text to a serving process. The first three tests feed the role,
 * lane-slot and endpoint parsers alone; FailuresBeforeListening then calls RunNode on the test's
 * own thread with flag sets it must refuse. The remaining tests start nodes on threads of this
 * process through runningNode, read the bound address out of the start-up line and hand it to the
 * next node as a peer. A node serves until its context is cancelled, so each started node has to
 * be stopped, and its full error text is read only after that.
 */
#include "internal/command/node.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/format.h"
#include "internal/command/commands.h"
#include "internal/command/serving_test.h"
#include "internal/rpc/listener.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "test/testing.h"

namespace quorvantis::command {
namespace {

using namespace std::chrono_literals;

// The label does not follow the order of the text: roles come out as coordinator, merge,
// aggregator, worker, joined by dashes, so " worker , merger " gives "merge-worker". Blanks around
// a name are dropped, but case counts, and the label's "merge" is not itself accepted as a role.
TEST(NodeRoles, ParseAndLabel) {
  struct Case {
    std::string text;
    std::string label;  // empty: fails with error
    std::string error;
  };
  // A trailing comma leaves an empty last entry, which is refused as unknown role "" and not
  // skipped. Text of blanks alone counts as no roles given and gets the "required" message
  // instead.
  const Case kCases[] = {
      {"worker", "worker", ""},
      {" worker , merger ", "merge-worker", ""},
      {"aggregator,worker,merger,coordinator", "coordinator-merge-aggregator-worker", ""},
      {"coordinator,aggregator", "coordinator-aggregator", ""},
      {"  ", "", "node: --roles is required (coordinator, worker, merger, aggregator)"},
      {"worker,worker", "", "node: role \"worker\" is repeated"},
      {"Worker", "", "node: unknown role \"Worker\" (roles are coordinator, worker, merger, aggregator)"},
      {"worker,", "", "node: unknown role \"\" (roles are coordinator, worker, merger, aggregator)"},
      {"merge", "", "node: unknown role \"merge\" (roles are coordinator, worker, merger, aggregator)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parseNodeRoles(c.text);
    if (c.label.empty()) {
      ASSERT_FALSE(r);
      // The whole message is compared, so a reworded error or a changed list of role names has to
      // be changed here too.
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(r->label(), c.label);
    }
  }
}

// Both lanes must be named once each, in either order, with a count from 1 to 4096. The two limits
// are tried on both sides: 4096 passes and 4097 fails, while 0 and -1 fail as not positive.
TEST(NodeLaneSlots, Parse) {
  struct Case {
    std::string text;
    // Compared only in rows without an error; failing rows leave them at 0.
    int interactive, streaming;
    std::string error;
  };
  // 99999999999 does not fit in 32 bits and is reported as not a positive count, not as above
  // 4096. An entry without "=" is quoted as it was written, so " streaming" keeps its leading
  // blank in the message.
  const Case kCases[] = {
      {"interactive=4,streaming=2", 4, 2, ""},
      {" streaming=1 , interactive=7 ", 7, 1, ""},
      {"interactive=4", 0, 0, "node: --lane-slots must name both interactive and streaming"},
      {"interactive=0,streaming=2", 0, 0, "node: --lane-slots interactive=\"0\" is not a positive count"},
      {"interactive=-1,streaming=2", 0, 0, "node: --lane-slots interactive=\"-1\" is not a positive count"},
      {"interactive=4,streaming=99999999999", 0, 0,
       "node: --lane-slots streaming=\"99999999999\" is not a positive count"},
      // Aggregators believe at most 4096 free slots of a lane.
      {"interactive=4096,streaming=1", 4096, 1, ""},
      {"interactive=4097,streaming=1", 0, 0,
       "node: --lane-slots interactive=\"4097\" is above the 4096 slots a lane may have"},
      // The count is checked before the lane's name.
      {"batch=x", 0, 0, "node: --lane-slots batch=\"x\" is not a positive count"},
      {"batch=1", 0, 0, "node: --lane-slots names unknown lane \"batch\" (lanes are interactive and streaming)"},
      {"interactive=1, interactive=2", 0, 0, "node: --lane-slots names lane \"interactive\" twice"},
      {"interactive=1, streaming", 0, 0, "node: --lane-slots entry \" streaming\" is not lane=count"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parseLaneSlots(c.text);
    // The error text picks the branch here, since a lane count has no value that could mark
    // failure the way an empty label does.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(r->interactive, c.interactive);
      EXPECT_EQ(r->streaming, c.streaming);
    }
  }
}

TEST(NodeEndpoints, Parse) {
  // Blank text is a valid empty list, unlike an empty entry between commas, which fails below.
  EXPECT_EQ(*parseEndpointList("--mergers", " "), std::vector<std::string>{});
  // Order and repeats survive parsing: "a:1" stays in the list twice. Only the blanks around each
  // entry go.
  EXPECT_EQ(*parseEndpointList("--mergers", " a:1 , b:2,a:1"), (std::vector<std::string>{"a:1", "b:2", "a:1"}));
  auto r = parseEndpointList("--admin-fleet", "a:1,,b:2");
  ASSERT_FALSE(r);
  // The flag name passed in ends up in the message, so one parser can serve several flags.
  EXPECT_EQ(r.error().Message(), "node: --admin-fleet holds an empty endpoint");
}

// Each row must make RunNode return an error without printing a start-up line. Some rows lack more
// than one thing, and these also fix the order of the checks.
TEST(NodeCommand, FailuresBeforeListening) {
  qvtest::TempDir dir;
  build(dir);
  const std::string objects = "--object-dir=" + dir.Join("objects");
  const std::string cache = "--cache-dir=" + dir.Join("cache");
  // Port 0 lets the system choose a free port, so tests running side by side do not compete for
  // one.
  const std::string l = "--listen=127.0.0.1:0";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The negative reader budget is reported although --cache-dir and --index are missing too, so
  // limits are checked before a role's required flags. 4294967496 is 2^32 + 200: cut to 32 bits it
  // would pass as 200, hence the row that wants it refused. The generation of 64 times 'a' has the
  // right form but cannot be resolved; reaching "resolve catalog" in the "objects2" row shows that
  // the check for a cache inside the store let that directory through.
  const Case kCases[] = {
      {{"--roles=worker", l, "extra"}, "node: unexpected arguments: extra"},
      {{l}, "node: --roles is required (coordinator, worker, merger, aggregator)"},
      {{"--roles=worker"}, "node: required flags missing: --listen"},
      {{"--roles=worker", "--listen=127.0.0.1"},
       "node: invalid listen address: address 127.0.0.1: missing port in address"},
      {{"--roles=aggregator", l, "--max-send-bytes=65535"}, "node: message limits and grace period are invalid"},
      {{"--roles=aggregator", l, "--grace-period=0"}, "node: message limits and grace period are invalid"},
      {{"--roles=worker", l, "--reader-postings-bytes=-1"}, "node: reader budgets must not be negative"},
      {{"--roles=aggregator", l, "--lane-slots=interactive=4"},
       "node: --lane-slots must name both interactive and streaming"},
      {{"--roles=aggregator", l, "--mode=fast"}, "node: mode \"fast\" is not HYDRATE_FULL, REMOTE_BLOCKS, or AUTO"},
      {{"--roles=aggregator", l, "--admin-fleet=a:1,,b:2"}, "node: --admin-fleet holds an empty endpoint"},
      {{"--roles=worker", l}, "node: the worker role requires: --cache-dir, --index"},
      {{"--roles=coordinator", l}, "node: the coordinator role requires: --index"},
      {{"--roles=coordinator", l, "--index=cranfield", "--aggregators=a:1"},
       "node: the coordinator role requires --fallback-workers (aggregators only choose among them)"},
      {{"--roles=merger", l}, "node: the merger role requires --fallback-workers"},
      // What every advertisement carries: text, and short.
      {{"--roles=aggregator", l, "--node-id=n\xff"}, "node: --node-id \"n\\xff\" is not valid UTF-8"},
      {{"--roles=worker", l, "--zone=z\xc3"}, "node: --zone \"z\\xc3\" is not valid UTF-8"},
      {{"--roles=aggregator", l, "--node-id=" + std::string(100 * 1024, 'n')},
       "node: --node-id is 102400 bytes long; it takes at most 256"},
      {{"--roles=merger", l, "--zone=" + std::string(257, 'z')}, "node: --zone is 257 bytes long; it takes at most 256"},
      // 32-bit policy values: a larger one is refused, not cut.
      {{"--roles=worker", l, "--scan-threshold-permille=4294967496"},
       "invalid value \"4294967496\" for flag --scan-threshold-permille: value out of range"},
      {{"--roles=worker", l, "--index=cranfield", cache, objects, "--generation=" + std::string(64, 'a')},
       "node: resolve catalog: "},
      // The cache inside the object store would delete or shadow its objects.
      {{"--roles=worker", l, "--index=cranfield", objects, "--cache-dir=" + dir.Join("objects")},
       "node: --cache-dir \"" + dir.Join("objects") + "\" is inside --object-dir"},
      {{"--roles=worker", l, "--index=cranfield", objects, "--cache-dir=" + dir.Join("objects/cache")},
       "node: --cache-dir \"" + dir.Join("objects/cache") + "\" is inside --object-dir"},
      {{"--roles=worker", l, "--index=cranfield", objects + "/", "--cache-dir=" + dir.Join("objects") + "/./x/../c"},
       "node: --cache-dir \"" + dir.Join("objects") + "/./x/../c\" is inside --object-dir"},
      // A sibling whose name merely begins with the store's is not inside it.
      {{"--roles=worker", l, "--index=cranfield", objects, "--cache-dir=" + dir.Join("objects2"),
        "--generation=" + std::string(64, 'a')},
       "node: resolve catalog: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string out, err;
    base::StringWriter o(&out), e(&err);
    // Runs on this thread under a context nobody cancels, so a row that got as far as serving
    // would not return from here.
    base::Error got = RunNode(base::Background(), c.args, o, e);
    ASSERT_TRUE(got);
    // Only the start is compared, because the "resolve catalog: " rows end where the cause begins.
    // The message is printed on failure to show the rest.
    EXPECT_TRUE(got.Message().starts_with(c.error)) << got.Message();
    // Standard output carries the start-up line, so an empty one shows that the node never
    // announced an address.
    EXPECT_EQ(out, "");
  }
}

// A node run in process until its context ends; its start-up line.
struct runningNode {
  // Its function uses this object through a captured this, so the object must stay where it is
  // until stop has joined the thread. Destroying a thread that is still joinable ends the process.
  std::thread thread;
  lineWriter out;
  lineWriter err;
  std::string errText;  // all of err, once stopped
  // Written by the thread before it sets out.written_, so a test woken by a start that failed can
  // already print the cause.
  base::Error result;
  base::CancelFunc cancel;

  // Call once, before line or stop. The arguments are moved into the thread's function and so do
  // not depend on the caller's vector.
  void start(std::vector<std::string> args) {
    auto [ctx, c] = base::WithCancel(base::Background());
    cancel = c;
    thread = std::thread([this, ctx = ctx, args = std::move(args)] {
      result = RunNode(ctx, args, out, err);
      // Set when RunNode returns, whatever it wrote: a node that fails at start would otherwise
      // leave line waiting its full 60 seconds. The error writer gets the same for tests that wait
      // on it.
      out.written_.Set();
      err.written_.Set();
    });
  }
  // Waits at most 60 seconds for the first output and returns what there is. The text is empty
  // when the node ended without a start-up line, so callers check its beginning and print result
  // beside it.
  std::string line() {
    auto [waitCtx, stop] = base::WithTimeout(base::Background(), 60s);
    EXPECT_OK(out.written_.Wait(waitCtx));
    return out.text();
  }
  // The order matters: cancelling lets RunNode return, joining waits for that, and only then is
  // the error text complete and result safe from a concurrent write. Call once, as a thread cannot
  // be joined twice.
  base::Error stop() {
    cancel();
    thread.join();
    errText = err.text();
    return result;
  }
};

// An address where nothing listens.
std::string deadAddress() {
  // The system picks a port that was free, and the listener lives only as long as this function,
  // so the address is well formed but has no one behind it when the caller uses it.
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(lis.has_value());
  return lis.has_value() ? lis->Addr() : "127.0.0.1:1";
}

// A merger none of whose peers answers says so in one line at start, naming
// them; one with a peer that answers says nothing (the next test).
TEST(NodeCommand, WarnsWhenNoPeerAnswers) {
  const std::string a = deadAddress(), b = deadAddress();
  runningNode merger;
  merger.start({"--roles=merger", "--listen=127.0.0.1:0", "--fallback-workers=" + a, "--mergers=" + b});
  const std::string line = merger.line();
  ASSERT_TRUE(line.starts_with("listening=127.0.0.1:")) << line << merger.result.Message();
  // The warning has to arrive before stop is called; cancelling at once could end the node before
  // it has finished asking its peers.
  auto [bound, stop] = base::WithTimeout(base::Background(), 60s);
  EXPECT_OK(merger.err.written_.Wait(bound));
  EXPECT_OK(merger.stop());
  const std::string want = "node: warning: none of the configured peers answers: " + std::min(a, b) + ", " +
                           std::max(a, b) + "\n";
  // Equality on the whole text shows that there is one warning and nothing else.
  EXPECT_EQ(merger.errText, want);
}

// The worker starts first, because the merger needs its address. Reading the worker's start-up
// line is what makes it certain that the address is bound by then.
TEST(NodeCommand, WorkerAndMergerServeUntilTheContextEnds) {
  qvtest::TempDir dir;
  build(dir);
  runningNode worker;
  worker.start({"--roles= worker", "--listen=127.0.0.1:0", "--index=cranfield", "--cache-dir=" + dir.Join("cache"),
                "--object-dir=" + dir.Join("objects")});
  const std::string line = worker.line();
  ASSERT_TRUE(line.starts_with("listening=127.0.0.1:")) << line << worker.result.Message();
  const std::string address = line.substr(10, line.find(' ') - 10);
  // Without --node-id the node goes by its bound address, port included.
  EXPECT_NE(line.find(" roles=worker node=" + address + " generation="), std::string::npos) << line;
  // After "generation=" (11 characters) come the 64 of the generation ID and a newline, and the
  // line must end there.
  EXPECT_EQ(line.find("generation=") + 11 + 64 + 1, line.size()) << line;

  runningNode merger;
  merger.start({"--roles=merger", "--listen=127.0.0.1:0", "--node-id=m1", "--fallback-workers=" + address});
  const std::string mergerLine = merger.line();
  EXPECT_TRUE(mergerLine.starts_with("listening=127.0.0.1:")) << mergerLine << merger.result.Message();
  // A merger pins no generation, so the field is printed but empty. --node-id replaces the address
  // as the node's name.
  EXPECT_TRUE(mergerLine.ends_with(" roles=merge node=m1 generation=\n")) << mergerLine;

  // The worker answers for its generation's segments.
  auto stub = v1::QueryWorkerService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 30s);
  v1::CacheStateRequest req;
  v1::CacheStateResponse resp;
  // The request is empty, so the worker may well refuse it; what matters is that a handler
  // answered. UNIMPLEMENTED would mean the service was not registered, UNAVAILABLE that the
  // connection failed.
  grpc::Status st = stub->CacheState(&cc, req, &resp);
  EXPECT_NE(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();

  // A second worker on the same cache directory is refused at start.
  {
    std::string out, err;
    base::StringWriter o(&out), e(&err);
    // Shares index, store and cache directory with the running worker; the refusal makes it
    // return, so it needs no thread of its own.
    base::Error second = RunNode(base::Background(),
                                 std::vector<std::string>{"--roles=worker", "--listen=127.0.0.1:0", "--index=cranfield",
                                                          "--cache-dir=" + dir.Join("cache"),
                                                          "--object-dir=" + dir.Join("objects")},
                                 o, e);
    ASSERT_TRUE(second);
    // Both workers live in this process, so the holder named in the message is the test's own
    // process ID.
    EXPECT_EQ(second.Message(),
              base::Sprintf("node: cache directory %q is in use by process %d; give each serving process a "
                            "--cache-dir of its own",
                            dir.Join("cache"), static_cast<int64_t>(::getpid())));
    EXPECT_EQ(out, "");
  }

  // The merger goes first, so its only peer is there for as long as it runs.
  EXPECT_OK(merger.stop());
  EXPECT_OK(worker.stop());
  EXPECT_EQ(worker.errText, "");
  EXPECT_EQ(merger.errText, "");  // its one peer answers: no warning
}

// The aggregator needs no index or store and pins nothing; a coordinator
// pins the same generation as a worker and dials its peers lazily, so it
// starts before they exist. A fan-in of 1 fails its assembly, after the
// listener was opened (and closed again).
TEST(NodeCommand, AggregatorAndCoordinatorStart) {
  qvtest::TempDir dir;
  build(dir);
  runningNode aggregator;
  // Listen address and role are all an aggregator is given here: no --index, --object-dir or
  // --cache-dir.
  aggregator.start({"--roles=aggregator", "--listen=127.0.0.1:0"});
  const std::string line = aggregator.line();
  ASSERT_TRUE(line.starts_with("listening=127.0.0.1:")) << line << aggregator.result.Message();
  const std::string address = line.substr(10, line.find(' ') - 10);
  EXPECT_TRUE(line.ends_with(" roles=aggregator node=" + address + " generation=\n")) << line;

  // Kept in a variable to be used again below with one flag more. There is no --cache-dir, which
  // only the worker role asks for, and the fallback worker's address need not answer for the node
  // to start.
  const std::vector<std::string> coordinator = {"--roles=coordinator",     "--listen=127.0.0.1:0",
                                                "--index=cranfield",       "--aggregators=" + address,
                                                "--fallback-workers=127.0.0.1:1", "--object-dir=" + dir.Join("objects")};
  runningNode c;
  c.start(coordinator);
  const std::string cline = c.line();
  ASSERT_TRUE(cline.starts_with("listening=127.0.0.1:")) << cline << c.result.Message();
  EXPECT_NE(cline.find(" roles=coordinator node="), std::string::npos) << cline;
  EXPECT_EQ(cline.find("generation=") + 11 + 64 + 1, cline.size()) << cline;
  EXPECT_OK(c.stop());

  // The same flags started a coordinator a moment ago, so --fan-in=1 is the only thing that can
  // make this run fail.
  std::vector<std::string> fanIn1 = coordinator;
  fanIn1.push_back("--fan-in=1");
  std::string out, err;
  base::StringWriter o(&out), e(&err);
  base::Error got = RunNode(base::Background(), fanIn1, o, e);
  ASSERT_TRUE(got);
  // The role in the prefix tells a failed assembly from a refused flag, whose message has no
  // "coordinator: " part.
  EXPECT_TRUE(got.Message().starts_with("node: coordinator: ")) << got.Message();
  // The start-up line is printed only once assembly has succeeded, so no caller learns an address
  // that is about to close.
  EXPECT_EQ(out, "");
  EXPECT_OK(aggregator.stop());
}

}  // namespace
}  // namespace quorvantis::command
