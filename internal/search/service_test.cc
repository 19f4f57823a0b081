/*
 * Checks the search service from both sides of the wire and reports any difference through gtest.
 * Most tests start a real gRPC server on a loopback port, send a request through a stub and
 * compare the status and the streamed messages; others call the service in process with a writer
 * that keeps what it is sent. Small executors stand in for the real one where a test needs a
 * blocked search, an empty answer or a chosen storage decision. A fixture segment is declared
 * before the service that reads it and the server after both, so that the server stops first.
 */
#include "internal/search/service.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/format.h"
#include "base/hash.h"
#include "base/status.h"
#include "internal/codec/lists.h"
#include "internal/execution/execution_testing.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/encoding.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/search/errors.h"
#include "internal/wire/frames.h"
#include "quorvantis/v1/search.grpc.pb.h"
#include "test/testing.h"

namespace quorvantis::search {
namespace {

using namespace execution::testing;  // NOLINT
using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // a deadline for waits that must end much sooner

// A server on 127.0.0.1:0 offering one search service, and a stub to it.
class TestServer {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side; the stub must
  // therefore take its address from the listener after Listen. Serve blocks until the server is
  // stopped, which is why it runs on a thread of its own.
  explicit TestServer(std::shared_ptr<rpc::SearchServiceServer> search) {
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(lis.has_value()) << lis.error().Message();
    listener_ = std::make_unique<rpc::Listener>(std::move(*lis));
    rpc::Services services;
    services.Search = std::move(search);
    std::tie(server_, health_) = rpc::NewServer(0, 0, 0s, services);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(*listener_); });
    stub_ = v1::SearchService::NewStub(grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials()));
  }
  // Stopping the server is what makes Serve return, and that has to happen before the members go
  // away, since the serving thread uses server_ and listener_ through this.
  ~TestServer() {
    rpc::GracefulStop(*server_, *health_, 1s);
    // The bounded wait turns a server that does not stop into a named failure. The future comes
    // from std::launch::async, so its state here is ready or timeout, never deferred.
    EXPECT_EQ(serving_.wait_for(kWait), std::future_status::ready);
    (void)serving_.get();
  }
  v1::SearchService::Stub& stub() { return *stub_; }
  const std::string& address() const { return listener_->Addr(); }

 private:
  std::unique_ptr<rpc::Listener> listener_;
  std::unique_ptr<rpc::Server> server_;
  std::shared_ptr<rpc::HealthServer> health_;
  // Holds what Serve returns. It is declared after listener_ and server_ and so destroyed before
  // them; the destructor of a std::async future also waits for its thread, so the thread cannot
  // outlive what it uses.
  std::future<base::Error> serving_;
  std::unique_ptr<v1::SearchService::Stub> stub_;
};

// One finished call as the client saw it. A failed call may still have delivered messages, so
// tests of refusals check both the status and that messages is empty.
struct Answer {
  std::vector<v1::SearchResponse> messages;
  grpc::Status status;
  // Looks at the first message alone: a header in any other place counts as absent. The pointer
  // leads into messages and is valid only while this Answer lives and the vector is unchanged.
  const v1::SearchHeader* header() const {
    return !messages.empty() && messages.front().has_header() ? &messages.front().header() : nullptr;
  }
  // The mirror of header(): only the last message counts, so a stream cut off after a result frame
  // gives null here.
  const v1::SearchTrailer* trailer() const {
    return !messages.empty() && messages.back().has_trailer() ? &messages.back().trailer() : nullptr;
  }
};

// Runs one call to its end. Read returns false both at a normal end and on failure, and only
// Finish, called after that, tells which. The deadline keeps a stuck server from hanging the test.
Answer Call(TestServer& s, const v1::SearchRequest& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  auto reader = s.stub().Search(&ctx, req);
  Answer a;
  v1::SearchResponse msg;
  while (reader->Read(&msg)) a.messages.push_back(msg);
  a.status = reader->Finish();
  return a;
}

// Sends bytes as the request of Search; the call's status once it ended,
// and how many messages came before it.
std::pair<grpc::Status, int> CallRaw(const TestServer& s, const std::string& bytes) {
  // The generic stub sends the bytes as they are, with no message object in between, which is the
  // way to put something on the wire that the generated stub could not serialize.
  grpc::GenericStub stub(grpc::CreateChannel(s.address(), grpc::InsecureChannelCredentials()));
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  auto call = stub.PrepareCall(&ctx, "/quorvantis.v1.SearchService/Search", &cq);
  void* tag = nullptr;
  bool ok = false;
  // Takes exactly one completion from the queue and returns whether its operation succeeded. Each
  // operation below is followed by one next() before another starts, so at most one is pending and
  // null tags are enough to match them.
  auto next = [&] {
    EXPECT_TRUE(cq.Next(&tag, &ok));
    return ok;
  };
  call->StartCall(nullptr);
  next();
  // The slice copies the string by its length, so zero bytes inside the request survive.
  grpc::Slice slice(bytes);
  // WriteLast sends the message and closes the client's side in one operation, so the server sees
  // exactly one request and no separate WritesDone is needed.
  call->WriteLast(grpc::ByteBuffer(&slice, 1), grpc::WriteOptions(), nullptr);
  next();
  int messages = 0;
  grpc::ByteBuffer in;
  // A Read that completes with ok false marks the end of the stream, not an empty message. That
  // last Read is not counted, and the status is asked for only afterwards.
  for (call->Read(&in, nullptr); next(); call->Read(&in, nullptr)) messages++;
  grpc::Status st;
  call->Finish(&st, nullptr);
  next();
  // A completion queue must be shut down and then drained until Next returns false before it is
  // destroyed; the empty loop below does the draining.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return {st, messages};
}

// A query tree depth levels deep: a term under depth - 1 Boolean nodes.
v1::QueryNode Nested(int depth) {
  // The bare term is level 1, so the loop adds depth - 1 nodes: Nested(1) is the term itself and
  // Nested(33) has 32 Boolean nodes above it.
  v1::QueryNode q = Term("body", "alpha");
  for (int i = 1; i < depth; i++) q = Or({q});
  return q;
}

// Builds the service most tests share. It gets only a pointer to the reader, so seg must outlive
// it, and the same goes for registry. The empty limits leave each limit at its default.
std::shared_ptr<Service> SingleSegment(const FixtureSegment& seg, const metrics::Registry* registry = nullptr) {
  auto s = NewSingleSegmentService("books", seg.reader(), TestAnalyzer(), {}, registry);
  if (!s) ADD_FAILURE() << s.error().Message();
  return *s;
}

// Each case edits a request with top_k 10 and a zero LimitConfig, then compares the resolved
// numbers or the full error text. Together the cases fix the rule for the cap: the lowest bound
// given wins, top_k stands in when there is none, and a cap below top_k is an error instead of a
// shorter answer.
TEST(ResolveLimits, CapsAndFrameBytes) {
  struct Case {
    std::string name;
    std::function<void(v1::SearchRequest&, LimitConfig&)> edit;
    // In a failing case cap and frame stay 0 and are not compared; a non-empty err selects the
    // other branch of the loop.
    uint64_t cap = 0;
    uint32_t frame = 0;
    std::string err;  // the whole message when the request fails
  };
  const Case kCases[] = {
      {"top_k alone", [](auto&, auto&) {}, 10, 262144, ""},
      {"maximum results", [](auto& r, auto&) { r.set_maximum_results(50); }, 50, 262144, ""},
      {"result cap", [](auto& r, auto&) { r.mutable_stream_shape()->set_result_cap(20); }, 20, 262144, ""},
      {"result cap under maximum results",
       [](auto& r, auto&) {
         // With both bounds set the lower one decides: 50 and 20 give 20.
         r.set_maximum_results(50);
         r.mutable_stream_shape()->set_result_cap(20);
       },
       20, 262144, ""},
      {"maximum results above the configured maximum",
       [](auto& r, auto& l) {
         // Asking for more than the configured maximum lowers the cap without an error: 500
         // against 100 gives 100, which is still at or above top_k 10.
         r.set_maximum_results(500);
         l.MaxResults = 100;
       },
       100, 262144, ""},
      {"maximum results below top_k", [](auto& r, auto&) { r.set_maximum_results(5); }, 0, 0,
       "search: invalid limits: effective result cap 5 is below top_k 10"},
      {"top_k zero", [](auto& r, auto&) { r.set_top_k(0); }, 0, 0, "search: invalid limits: top_k 0 is outside [1,100000]"},
      {"top_k above the maximum", [](auto& r, auto&) { r.set_top_k(100001); }, 0, 0,
       "search: invalid limits: top_k 100001 is outside [1,100000]"},
      {"exact prefix", [](auto& r, auto&) { r.set_exact_prefix(3); }, 0, 0,
       "search: invalid limits: exact_prefix 3 must equal top_k 10"},
      {"frame bytes 65535", [](auto& r, auto&) { r.mutable_stream_shape()->set_preferred_frame_bytes(65535); }, 0, 0,
       "search: invalid limits: preferred frame bytes 65535 is outside [65536,1048576]"},
      {"frame bytes 1048577", [](auto& r, auto&) { r.mutable_stream_shape()->set_preferred_frame_bytes(1048577); }, 0,
       0, "search: invalid limits: preferred frame bytes 1048577 is outside [65536,1048576]"},
      {"frame bytes 65536", [](auto& r, auto&) { r.mutable_stream_shape()->set_preferred_frame_bytes(65536); }, 10,
       65536, ""},
      {"frame bytes 1048576", [](auto& r, auto&) { r.mutable_stream_shape()->set_preferred_frame_bytes(1048576); }, 10,
       1048576, ""},
      {"configured default frame", [](auto&, auto& l) { l.DefaultFrameBytes = 131072; }, 10, 131072, ""},
      {"gRPC maximum below 65536", [](auto&, auto& l) { l.MaxGRPCMessageBytes = 65535; }, 0, 0,
       "search: invalid limits: frame bytes 262144 do not fit gRPC message maximum 65535"},
      {"gRPC maximum below the frame", [](auto&, auto& l) { l.MaxGRPCMessageBytes = 100000; }, 0, 0,
       "search: invalid limits: frame bytes 262144 do not fit gRPC message maximum 100000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request and the limits are made anew for each case, so an edit cannot leak into the next
    // one.
    v1::SearchRequest r = Request(MatchAll(), 10);
    LimitConfig l;
    c.edit(r, l);
    auto got = ResolveLimits(&r, l);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ResultCap, c.cap);
      EXPECT_EQ(got->FrameBytes, c.frame);
    } else {
      ASSERT_FALSE(got);
      // Callers recognise the kind of failure by the wrapped sentinel, not by its text, so the
      // wrapping is checked apart from the message.
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidLimits));
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // A null request has to come back as an error of the same kind, before any field of it is read.
  EXPECT_EQ(ResolveLimits(nullptr, {}).error().Message(), "search: invalid limits: request is required");
}

// Sends a valid request with one edit per case, so the edit alone explains the refusal. A wrong
// index or generation gives NOT_FOUND; the other cases share one INVALID_ARGUMENT text, so a
// client cannot tell from the status which rule it broke. One server answers them all, which also
// shows that a refusal leaves it able to serve.
TEST(SearchService, RefusesBadRequestsWithFixedStatuses) {
  FixtureSegment seg(20, 1);
  TestServer server(SingleSegment(seg));
  const std::string kInvalid = "invalid or unsupported search request";
  const std::string kNotFound = "configured index or generation not found";
  struct Case {
    std::string name;
    std::function<void(v1::SearchRequest&)> edit;
    grpc::StatusCode code;
    std::string message;
  };
  const Case kCases[] = {
      {"other index", [](auto& r) { r.set_index("films"); }, grpc::NOT_FOUND, kNotFound},
      {"other generation", [](auto& r) { r.set_catalog_generation("g"); }, grpc::NOT_FOUND, kNotFound},
      {"top_k zero", [](auto& r) { r.set_top_k(0); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"top_k above maximum", [](auto& r) { r.set_top_k(100001); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"frame bytes", [](auto& r) { r.mutable_stream_shape()->set_preferred_frame_bytes(65535); },
       grpc::INVALID_ARGUMENT, kInvalid},
      {"phrase", [](auto& r) { r.mutable_query()->mutable_phrase()->set_field("body"); }, grpc::INVALID_ARGUMENT,
       kInvalid},
      {"filter", [](auto& r) { r.add_filters(); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"vector", [](auto& r) { r.mutable_vector(); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"explain", [](auto& r) { r.set_explain(true); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"progress", [](auto& r) { r.mutable_stream_shape()->set_include_progress(true); }, grpc::INVALID_ARGUMENT,
       kInvalid},
      {"projection", [](auto& r) { r.mutable_result_shape()->add_projected_fields("tag"); }, grpc::INVALID_ARGUMENT,
       kInvalid},
      {"execution control", [](auto& r) { r.mutable_execution()->set_work_budget(1); }, grpc::INVALID_ARGUMENT,
       kInvalid},
      {"minimum should match",
       [](auto& r) {
         *r.mutable_query() = Or({Term("body", "alpha")});
         // Asking for one match out of a single clause means the same as the plain disjunction,
         // which is accepted elsewhere in these tests; setting the field is enough to be refused.
         r.mutable_query()->mutable_boolean()->set_minimum_should_match(1);
       },
       grpc::INVALID_ARGUMENT, kInvalid},
      {"empty Boolean", [](auto& r) { *r.mutable_query() = Or({}); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"unset node", [](auto& r) { r.mutable_query()->Clear(); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"no query", [](auto& r) { r.clear_query(); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"empty term", [](auto& r) { *r.mutable_query() = Term("body", ""); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"disabled match-all", [](auto& r) { r.mutable_query()->mutable_match_all()->set_enabled(false); },
       grpc::INVALID_ARGUMENT, kInvalid},
      {"approximate tail", [](auto& r) { r.mutable_tail()->set_mode(v1::TAIL_MODE_APPROXIMATE_BANDED); },
       grpc::INVALID_ARGUMENT, kInvalid},
      {"tail error NaN", [](auto& r) { r.mutable_tail()->set_maximum_ordering_error(NAN); }, grpc::INVALID_ARGUMENT,
       kInvalid},
      {"scorer version", [](auto& r) { r.mutable_scoring()->set_scorer_version("bm25-v9"); }, grpc::INVALID_ARGUMENT,
       kInvalid},
      {"vector weight", [](auto& r) { r.mutable_scoring()->set_vector_weight(0.5); }, grpc::INVALID_ARGUMENT,
       kInvalid},
      {"negative lexical weight", [](auto& r) { r.mutable_scoring()->set_lexical_weight(-1); },
       grpc::INVALID_ARGUMENT, kInvalid},
      {"fusion", [](auto& r) { r.mutable_scoring()->set_fusion(v1::FUSION_METHOD_RECIPROCAL_RANK); },
       grpc::INVALID_ARGUMENT, kInvalid},
      {"duplicate field weight",
       [](auto& r) {
         // The two entries carry equal weights, so there is no conflict of values: the repeated
         // field name is what the case is about.
         for (int i = 0; i < 2; i++) {
           auto* w = r.mutable_scoring()->add_field_weights();
           w->set_field("body");
           w->set_weight(1);
         }
       },
       grpc::INVALID_ARGUMENT, kInvalid},
      {"unindexed field weight",
       [](auto& r) {
         auto* w = r.mutable_scoring()->add_field_weights();
         w->set_field("tag");
         w->set_weight(1);
       },
       grpc::INVALID_ARGUMENT, kInvalid},
      {"unknown field", [](auto& r) { *r.mutable_query() = Term("nothing", "alpha"); }, grpc::INVALID_ARGUMENT,
       kInvalid},
      {"mode AUTO under HYDRATE_FULL", [](auto& r) { r.set_storage_mode(v1::AUTO); }, grpc::INVALID_ARGUMENT,
       kInvalid},
      {"mode REMOTE_BLOCKS under HYDRATE_FULL", [](auto& r) { r.set_storage_mode(v1::REMOTE_BLOCKS); },
       grpc::INVALID_ARGUMENT, kInvalid},
      // Past the service's depth limit; past the default nesting of the
      // message parser; past the frame's own nesting limit.
      {"query 33 deep", [](auto& r) { *r.mutable_query() = Nested(33); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"query 51 deep", [](auto& r) { *r.mutable_query() = Nested(51); }, grpc::INVALID_ARGUMENT, kInvalid},
      {"query 150 deep", [](auto& r) { *r.mutable_query() = Nested(150); }, grpc::INVALID_ARGUMENT, kInvalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // This base request succeeds when it is sent unedited, as the tests below show, so it must
    // stay valid for the cases to mean anything.
    v1::SearchRequest r = Request(Term("body", "alpha"), 10);
    c.edit(r);
    Answer a = Call(server, r);
    EXPECT_EQ(a.status.error_code(), c.code) << a.status.error_message();
    EXPECT_EQ(a.status.error_message(), c.message);
    EXPECT_TRUE(a.messages.empty());
  }
}

// Covers requests that fail before there is a message for the service to check. The client must
// get the same status and text as for a parsed but invalid request, and no message before it.
TEST(SearchService, BytesThatAreNoSearchRequestAreAnInvalidRequest) {
  FixtureSegment seg(20, 1);
  TestServer server(SingleSegment(seg));
  // The spelling of the literals matters. In the third case the text is split in two because the
  // letters a and b would otherwise be read as further digits of the hex escape. The last case
  // passes its length of 2, since a string built from the bare literal would end at the zero byte.
  const std::pair<std::string, std::string> kCases[] = {
      {"a truncated varint", "\x08\xff"},
      {"an end-group tag with no group", "\x0c"},
      {"a length beyond the bytes", "\x12\x10" "ab"},
      {"field number 0", std::string("\x00\x01", 2)},
  };
  for (const auto& [name, bytes] : kCases) {
    auto [st, messages] = CallRaw(server, bytes);
    EXPECT_EQ(st.error_code(), grpc::INVALID_ARGUMENT) << name << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), "invalid or unsupported search request") << name;
    EXPECT_EQ(messages, 0) << name;
  }
  // The same road carries a valid request.
  auto [st, messages] = CallRaw(server, Request(Term("body", "alpha"), 10).SerializeAsString());
  EXPECT_TRUE(st.ok()) << st.error_message();
  // Header and trailer are sent even when nothing matches, so 2 is the least a successful call can
  // deliver.
  EXPECT_GE(messages, 2);
}

// Collects what is written.
class lines final : public base::Writer {
 public:
  // Server threads write here while the test thread reads, hence the lock in both methods. It
  // accepts the whole text each time and reports its full size, so a caller never sees a short
  // write.
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return data.size();
  }
  // Returns a copy of the lines so far, split at newlines; the text itself stays, so counts grow
  // over a test.
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (size_t at = 0; at < text_.size();) {
      // Without a further newline end is npos; substr then clamps to the rest of the text and the
      // step below ends the loop. A final newline adds no empty line: "a\nb\n" gives "a" and "b".
      const size_t end = text_.find('\n', at);
      out.push_back(text_.substr(at, end - at));
      at = end == std::string::npos ? text_.size() : end + 1;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(SearchService, FailedSearchesAreLoggedOneLineEachWithoutTheRequestsText) {
  FixtureSegment seg(20, 1);
  auto service = SingleSegment(seg);
  lines out;
  // The log has to be set before the server starts, because LogFailures may not run alongside
  // calls. The log keeps a pointer to out, which is declared before the server and so is still
  // there while calls finish.
  service->LogFailures(std::make_shared<FailureLog>(&out));
  TestServer server(service);

  // Refused before it ran: no query ID yet.
  v1::SearchRequest unknown = Request(Term("confidential", "whisper"), 10);
  // Neither "confidential" nor "whisper" belongs to the fixture: the first is a field the segment
  // does not index, which causes the refusal, and the second is the user's word that must stay out
  // of the log.
  EXPECT_EQ(Call(server, unknown).status.error_code(), grpc::INVALID_ARGUMENT);
  EXPECT_EQ(CallRaw(server, "\x08\xff").first.error_code(), grpc::INVALID_ARGUMENT);
  // Answered: nothing logged.
  EXPECT_TRUE(Call(server, Request(Term("body", "alpha"), 10)).status.ok());
  // Three calls, two of them failed, so two lines. Reading the log right after the calls relies on
  // a failure being written before the client sees its status.
  std::vector<std::string> got = out.all();
  ASSERT_EQ(got.size(), 2u);
  // The field the segment does not index is named; the words are not.
  EXPECT_EQ(got[0],
            "search failed: query_id=- status=InvalidArgument cause=lexical: invalid query; "
            "unknown or unindexed field \"confidential\"");
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(got[1].starts_with("search failed: query_id=- status=InvalidArgument cause=search: invalid request; rpc: "))
      << got[1];

  // The innermost causes only: the context around them may quote the
  // request. The query ID when the search got that far.
  FailureLog log(&out);
  // The error at the bottom of the chain. It is wrapped below in a message that quotes a search
  // term containing a newline, which would show up in the output if the wrapper's text were
  // logged.
  const base::Error store = base::NewError("orbelkv: block checksum mismatch");
  log.Failed("0123abcd", base::Errorf("lexical: lookup feature Term:%q: %w", "whisper\nsecret", store),
             base::StatusErr(base::StatusCode::kDataLoss, "corrupt search data"));
  got = out.all();
  // The second FailureLog writes to the same sink, so its line follows the two from the server.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "search failed: query_id=0123abcd status=DataLoss cause=orbelkv: block checksum mismatch");
  // Cancelled by the client: not a failure.
  log.Failed("", base::ErrCanceled, base::StatusErr(base::StatusCode::kCanceled, "search canceled"));
  // Still 3: the cancelled call added no line, though it had an error and a status like the
  // others.
  EXPECT_EQ(out.all().size(), 3u);
}

// Floods a log from one thread and checks the number of lines against the time taken, with no
// sleeping and no assumption about how fast the machine is.
TEST(SearchService, FailureLinesAreRateLimited) {
  lines out;
  FailureLog log(&out);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kFailures = 1000;
  for (int i = 0; i < kFailures; i++) log.Failed("", ErrUnavailable, base::StatusErr(base::StatusCode::kUnavailable, "x"));
  // The cast drops the fraction, and the upper bound below adds one second back: a loop of 0.4 s
  // may write one second's worth of lines, one of 1.4 s two.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::vector<std::string> got = out.all();
  // The limit must not swallow the first lines: a full second's allowance gets through at once.
  EXPECT_GE(got.size(), static_cast<size_t>(FailureLog::kLinesPerSecond));
  EXPECT_LE(got.size(), static_cast<size_t>(FailureLog::kLinesPerSecond * (seconds.count() + 1)));
  // A line after a skip says how many were left out.
  uint64_t skipped = 0;
  for (const std::string& l : got) {
    // The 9 is the length of " skipped=" with its leading space; stoull reads the digits from
    // there and stops at the first other character.
    if (size_t at = l.find(" skipped="); at != std::string::npos) skipped += std::stoull(l.substr(at + 9));
  }
  // At most, not equal: failures left out after the last written line have no later line to report
  // them, so the sum may fall short of 1000 but never exceed it.
  EXPECT_LE(skipped + got.size(), static_cast<size_t>(kFailures));
}

// Follows one successful search through the whole stream and recomputes what it can by other
// means: the plan digest from its parts and the ranking from a direct run of the executor. Later
// it repeats the request to show that its identity is stable, and it ends with the metrics of all
// three calls.
TEST(SearchService, StreamsHeaderFramesAndTrailer) {
  FixtureSegment seg(40, 1);
  // The service keeps only a pointer to the registry, so the registry is declared first and
  // outlives it.
  auto registry = metrics::New("search-test");
  ASSERT_TRUE(registry) << registry.error().Message();
  auto service = SingleSegment(seg, &*registry);
  TestServer server(service);

  v1::SearchRequest req = Request(Or({Term("body", "alpha"), Term("title", "bravo")}), 10);
  req.mutable_result_shape()->set_include_scores(true);
  req.set_storage_mode(v1::HYDRATE_FULL);
  Answer a = Call(server, req);
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  // Ten results fit in one frame: a header, one frame and a trailer.
  ASSERT_EQ(a.messages.size(), 3u);
  const v1::SearchHeader* h = a.header();
  ASSERT_NE(h, nullptr);
  // A single-segment service names its generation after the content of the segment, so the
  // expected value is computed from the reader instead of being written down.
  const std::string generation = base::HexEncode(std::span<const uint8_t>(seg.reader()->Metadata().MetadataDigest));
  EXPECT_EQ(h->catalog_generation(), generation);
  // 64 hex digits are the 32 bytes of a SHA-256; the query ID is the first half of them, so it
  // changes whenever the plan changes.
  EXPECT_EQ(h->plan_digest().size(), 64u);
  EXPECT_EQ(h->query_id(), h->plan_digest().substr(0, 32));
  EXPECT_EQ(h->scorer_version(), "bm25f-v1");
  EXPECT_EQ(h->exactness(), v1::GLOBAL_EXACT);
  EXPECT_EQ(h->segments_total(), 1u);
  EXPECT_FALSE(h->has_storage_decision());
  // The header carries the request as it was run, with the limits resolved: exact prefix, maximum
  // results and result cap all come out as top_k 10, and the frame size as the default 262,144.
  const v1::SearchRequest& e = h->effective_request();
  EXPECT_EQ(e.catalog_generation(), generation);
  EXPECT_EQ(e.exact_prefix(), 10u);
  EXPECT_EQ(e.maximum_results(), 10u);
  EXPECT_EQ(e.storage_mode(), v1::HYDRATE_FULL);
  EXPECT_EQ(e.tail().mode(), v1::TAIL_MODE_EXACT);
  EXPECT_EQ(e.scoring().profile(), "bm25f-v1");
  EXPECT_EQ(e.scoring().bound_version(), "tf-field-length-v1");
  EXPECT_TRUE(e.stream_shape().exact_prefix_first());
  EXPECT_EQ(e.stream_shape().result_cap(), 10u);
  EXPECT_EQ(e.stream_shape().preferred_frame_bytes(), 262144u);

  // The plan digest: the canonical effective request, no decision, then the
  // configured generation, analyzer, scorer and bound versions.
  auto canonical = publication::EncodeCanonical(e);
  ASSERT_TRUE(canonical) << canonical.error().Message();
  base::Sha256 digest;
  // The order of the parts belongs to the identity. A part added, dropped or moved on either side
  // gives another digest, so this list has to change together with the service.
  for (const std::string& part : {*canonical, std::string(), generation, seg.reader()->Metadata().AnalyzerVersion,
                                  std::string("bm25f-v1"), std::string("tf-field-length-v1")}) {
    wire::writeDigestPart(digest, part);
  }
  EXPECT_EQ(h->plan_digest(), base::HexEncode(std::span<const uint8_t>(digest.Finish())));

  // The one frame holds what the executor ranks, scores as floats.
  ASSERT_TRUE(a.messages[1].has_result_frame());
  const v1::ResultFrame& f = a.messages[1].result_frame();
  // Runs a second executor over the same segment with the effective request and limit 10. Its
  // candidates, in their order, are the reference for the IDs in the frame.
  auto direct = execution::NewReaderExecutor(seg.reader(), TestAnalyzer())->Execute(base::Background(), e, 10);
  ASSERT_TRUE(direct);
  ASSERT_EQ(f.result_count(), direct->Candidates.size());
  auto ids = codec::DecodeDocumentIDs(f.packed_ids());
  ASSERT_TRUE(ids);
  for (size_t i = 0; i < ids->size(); i++) {
    EXPECT_EQ((*ids)[i].High, direct->Candidates[i].ID[0]);
    EXPECT_EQ((*ids)[i].Low, direct->Candidates[i].ID[1]);
  }
  // The executor's score is a double but is sent with float precision. Narrowing it and widening
  // it back loses the same digits on the expected side, so an exact comparison holds. Candidate 0
  // has the highest score.
  EXPECT_EQ(f.score_range().maximum(), static_cast<double>(static_cast<float>(direct->Candidates[0].Score)));

  const v1::SearchTrailer* t = a.trailer();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->total_emitted(), 10u);
  EXPECT_EQ(t->segments_completed(), 1u);
  EXPECT_TRUE(t->complete());
  EXPECT_EQ(t->exactness(), v1::GLOBAL_EXACT);

  // The same request: the same identity; another top_k: another.
  Answer again = Call(server, req);
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(again.header()->query_id(), h->query_id());
  EXPECT_EQ(again.header()->plan_digest(), h->plan_digest());
  // One changed field is enough for a new identity; this call also returns 11 results, which the
  // totals below count on.
  req.set_top_k(11);
  Answer other = Call(server, req);
  ASSERT_TRUE(other.status.ok());
  EXPECT_NE(other.header()->query_id(), h->query_id());
  EXPECT_NE(other.header()->plan_digest(), h->plan_digest());

  // The three calls on this server all succeeded. They streamed 10, 10 and 11 results, hence 31
  // IDs in the next check.
  EXPECT_EQ(registry->Query.Completed.WithLabelValues({"interactive", "GLOBAL_EXACT", "success"}).Value(), 3);
  EXPECT_EQ(registry->Query.StreamedIDs.WithLabelValues({"interactive", "GLOBAL_EXACT"}).Value(), 31);
}

TEST(SearchService, NoCandidatesStillSendsHeaderAndTrailer) {
  FixtureSegment seg(20, 1);
  TestServer server(SingleSegment(seg));
  Answer a = Call(server, Request(Term("body", "zulu"), 10));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  // No empty result frame is sent between header and trailer; a client must expect that a frame
  // may never come.
  ASSERT_EQ(a.messages.size(), 2u);
  ASSERT_NE(a.header(), nullptr);
  ASSERT_NE(a.trailer(), nullptr);
  EXPECT_EQ(a.trailer()->total_emitted(), 0u);
}

// Waits inside Execute until the call's context ends, then runs its inner
// executor with that context.
class blockingExecutor final : public Executor {
 public:
  explicit blockingExecutor(std::shared_ptr<Executor> inner) : inner_(std::move(inner)) {}
  base::Result<Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                  int64_t limit) const override {
    // Tells the test that the search has really reached the executor, so that it cancels during
    // execution and not before.
    entered.Set();
    // A separate deadline bounds the wait. If the cancellation never reached ctx, Wait would
    // return an error when this one ends, and the test would fail instead of hanging.
    auto [wait, cancel] = base::WithTimeout(base::Background(), kWait);
    if (base::Error err = ctx.Done().Wait(wait)) return base::Err(err);
    // By now ctx has ended, so the inner executor is what has to notice this and report it, as it
    // would in a real search.
    return inner_->Execute(ctx, request, limit);
  }
  // Mutable because Execute is const yet has to signal; public so that the test can wait on it.
  mutable base::Event entered;

 private:
  std::shared_ptr<Executor> inner_;
};

// Records the error that the wrapped service returned to the server.
class recordingService final : public rpc::UnimplementedSearchServiceServer {
 public:
  explicit recordingService(std::shared_ptr<Service> inner) : inner_(std::move(inner)) {}
  base::Error Search(const v1::SearchRequest& request, rpc::ServerWriter<v1::SearchResponse>& stream) override {
    base::Error err = inner_->Search(request, stream);
    // A promise takes one value, and a second set_value throws, so one instance serves a single
    // call.
    result.set_value(err);
    return err;
  }
  std::promise<base::Error> result;

 private:
  std::shared_ptr<Service> inner_;
};

// Cancels a call that is held inside the executor and checks both ends: the client gets no
// message, and the service itself returns the fixed canceled status.
TEST(SearchService, CancelingDuringExecutionEndsWithCanceledAndNoHeader) {
  FixtureSegment seg(20, 1);
  auto blocking = std::make_shared<blockingExecutor>(execution::NewReaderExecutor(seg.reader(), TestAnalyzer()));
  ServiceConfig c;
  c.Index = "books";
  c.Generation = "g1";
  c.StorageMode = v1::HYDRATE_FULL;
  c.Executor = blocking;
  auto service = NewService(c);
  ASSERT_TRUE(service);
  auto recording = std::make_shared<recordingService>(*service);
  // The future is taken before the server can run the handler. The server shares ownership of
  // recording, and the result travels through this future.
  std::future<base::Error> handled = recording->result.get_future();
  TestServer server(recording);

  grpc::ClientContext ctx;
  auto reader = server.stub().Search(&ctx, Request(Term("body", "alpha"), 10));
  auto [wait, cancel] = base::WithTimeout(base::Background(), kWait);
  // Cancelling any earlier could end the call before it reached the service, and then handled
  // would never become ready.
  ASSERT_OK(blocking->entered.Wait(wait));
  ctx.TryCancel();
  v1::SearchResponse msg;
  EXPECT_FALSE(reader->Read(&msg));
  // The client reports CANCELLED on its own after TryCancel, whatever the server does. That is why
  // the handler's error is checked separately below.
  EXPECT_EQ(reader->Finish().error_code(), grpc::CANCELLED);

  // The client's call can end before the handler returns, so its result has to be waited for.
  ASSERT_EQ(handled.wait_for(kWait), std::future_status::ready);
  const base::Error err = handled.get();
  const base::StatusError* st = base::As<base::StatusError>(err);
  ASSERT_NE(st, nullptr) << err.Message();
  EXPECT_EQ(st->code(), base::StatusCode::kCanceled);
  EXPECT_EQ(st->message(), "search canceled");
}

// What a handler sent, in process.
class collectingWriter final : public rpc::ServerWriter<v1::SearchResponse> {
 public:
  using rpc::ServerWriter<v1::SearchResponse>::Send;
  // Never fails, so an error from the service in these tests comes from its own checks or its
  // executor. Overriding one overload hides the others of the base class, which the using
  // declaration brings back.
  base::Error Send(v1::SearchResponse&& msg) override {
    sent.push_back(std::move(msg));
    return {};
  }
  const base::Context& Context() const override { return ctx_; }
  std::vector<v1::SearchResponse> sent;

 private:
  // The background context never ends, so nothing is cancelled in these in-process calls.
  base::Context ctx_ = base::Background();
};

namespace pb = google::protobuf;

// A request on an arena (as the server parses one) gets its answers built on
// that arena: the same messages as for a request on the heap, and what the
// writer kept of them outlives the arena.
TEST(SearchService, AnswersBuiltOnTheRequestsArenaMatchThoseOfAHeapRequest) {
  FixtureSegment seg(40, 1);
  auto service = SingleSegment(seg, nullptr);
  // Both runs copy this prototype, because SearchOwned turns the request it is given into the
  // effective request.
  const v1::SearchRequest prototype = [] {
    v1::SearchRequest r = Request(Or({Term("body", "alpha"), Term("title", "bravo")}), 10);
    r.mutable_result_shape()->set_include_scores(true);
    return r;
  }();
  collectingWriter fromHeap;
  {
    v1::SearchRequest heap = prototype;
    ASSERT_OK(service->SearchOwned(heap, fromHeap));
  }
  collectingWriter fromArena;
  {
    auto arena = std::make_unique<google::protobuf::Arena>();
    // The arena owns this request and frees it when the block ends; it must not be deleted.
    auto* req = google::protobuf::Arena::CreateMessage<v1::SearchRequest>(arena.get());
    *req = prototype;
    ASSERT_OK(service->SearchOwned(*req, fromArena));
  }  // the arena is gone: what the writer holds must be its own
  ASSERT_EQ(fromHeap.sent.size(), 3u);
  ASSERT_EQ(fromArena.sent.size(), fromHeap.sent.size());
  for (size_t i = 0; i < fromHeap.sent.size(); i++) {
    // Comparing the serialized bytes covers each field of each message, including those no other
    // test looks at.
    EXPECT_EQ(fromArena.sent[i].SerializeAsString(), fromHeap.sent[i].SerializeAsString()) << "message " << i;
  }
  // Guards the comparison above: two equally empty frames would match as well.
  EXPECT_GT(fromArena.sent[1].result_frame().result_count(), 0u);
}


// The paths from a message to each of its string fields, through messages
// not already on the path.
void stringFieldPaths(const pb::Descriptor* d, std::vector<const pb::FieldDescriptor*>& path,
                      std::vector<std::vector<const pb::FieldDescriptor*>>& out) {
  // A depth-first walk that keeps the current path in path and copies it to out at each string
  // field. Fields of type bytes are not strings here and are passed over.
  for (int i = 0; i < d->field_count(); i++) {
    const pb::FieldDescriptor* f = d->field(i);
    path.push_back(f);
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      out.push_back(path);
    } else if (f->message_type() != nullptr) {
      // The schema is recursive, since a query node can hold others, so a type already on the path
      // is not entered again. The root has no field leading to it and is compared through the
      // first field's containing type. The loop stops one short of the end because the last entry
      // is f itself, which would always match.
      bool seen = f->message_type() == path.front()->containing_type();
      for (size_t j = 0; j + 1 < path.size(); j++) seen = seen || path[j]->message_type() == f->message_type();
      if (!seen) stringFieldPaths(f->message_type(), path, out);
    }
    // Undoes the push above, so path is back to its earlier state on return and empty after a
    // whole walk. The test below relies on that when it reuses it.
    path.pop_back();
  }
}

// Answers every request with no candidates and the given storage decision
// (none when null): only the service's own checks refuse one.
class emptyExecutor final : public Executor {
 public:
  explicit emptyExecutor(std::shared_ptr<const v1::StorageDecision> decision = nullptr)
      : decision_(std::move(decision)) {}
  base::Result<Execution> Execute(const base::Context&, const v1::SearchRequest&, int64_t) const override {
    Execution e;
    e.Decision = decision_;
    // Equals the default SegmentsTotal of 1, which the services built around this executor use.
    e.SegmentsCompleted = 1;
    return e;
  }

 private:
  std::shared_ptr<const v1::StorageDecision> decision_;
};

// Sets the string field at the end of path, under m, to invalid UTF-8 and
// the other strings of its message to valid ones, making the messages on
// the way; returns the path's field names.
std::string setInvalidText(pb::Message* m, const std::vector<const pb::FieldDescriptor*>& path) {
  std::string name;
  // m moves down one message per step, while the string field ends the path.
  for (const pb::FieldDescriptor* f : path) {
    name += "/" + f->name();
    const pb::Reflection* r = m->GetReflection();
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      // The siblings are set first because the loop also meets f itself; run the other way round,
      // it would replace the invalid text with a valid one. Repeated strings are left alone.
      for (int i = 0; i < m->GetDescriptor()->field_count(); i++) {
        const pb::FieldDescriptor* sibling = m->GetDescriptor()->field(i);
        if (sibling->type() == pb::FieldDescriptor::TYPE_STRING && !sibling->is_repeated()) {
          r->SetString(m, sibling, sibling->name() == "index" ? "books" : "body");
        }
      }
      if (f->is_repeated()) {
        r->AddString(m, f, "al\xffpha");
      } else {
        // The byte 0xff occurs nowhere in valid UTF-8, so the text is invalid wherever it is cut.
        r->SetString(m, f, "al\xffpha");
      }
    } else if (f->is_repeated()) {
      // Appends an element instead of changing an existing one, so a query clause made this way
      // stands after the valid ones already there.
      m = r->AddMessage(m, f);
    } else {
      // Creates the submessage when it is not set. For a member of a oneof this also clears the
      // member set before.
      m = r->MutableMessage(m, f);
    }
  }
  return name;
}

TEST(SearchService, AnyTextThatIsNotUTF8FailsTheCallBeforeItsHeader) {
  // Every string field a request can carry, set to invalid UTF-8 in an
  // otherwise valid request (the other strings of its message valid), in
  // process, since the parser refuses such a request on the wire. The
  // service checks the texts it lets through where it validates them and
  // leaves the rest to the canonical encoding: none may slip into an
  // answer, whether the executor would refuse it (a segment's) or not.
  FixtureSegment seg(20, 1);
  ServiceConfig c;
  c.Index = "books";
  c.Generation = "g1";
  c.StorageMode = v1::HYDRATE_FULL;
  // This executor accepts anything, so with it a bad text can be caught only by the service. The
  // segment's service covers the path on which the executor might refuse first.
  c.Executor = std::make_shared<emptyExecutor>();
  auto accepting = NewService(c);
  ASSERT_TRUE(accepting) << accepting.error().Message();
  const std::shared_ptr<Service> services[] = {SingleSegment(seg), *accepting};
  std::vector<const pb::FieldDescriptor*> path;
  std::vector<std::vector<const pb::FieldDescriptor*>> paths;
  stringFieldPaths(v1::SearchRequest::descriptor(), path, paths);
  // A floor on what the walk found: with an empty or nearly empty list the loop below would pass
  // without testing anything.
  ASSERT_GE(paths.size(), 10u);
  for (const auto& p : paths) {
    v1::SearchRequest req = Request(Or({Term("body", "alpha"), Term("title", "bravo")}), 10);
    SCOPED_TRACE(setInvalidText(&req, p));
    // Search takes the request as const, so both services get the same one.
    for (const auto& service : services) {
      collectingWriter out;
      const base::Error err = service->Search(req, out);
      EXPECT_TRUE(err);
      EXPECT_TRUE(out.sent.empty());
    }
  }

  // The same for the texts of the executor's storage decision, which enters
  // the identity too.
  paths.clear();
  stringFieldPaths(v1::StorageDecision::descriptor(), path, paths);
  ASSERT_FALSE(paths.empty());
  for (const auto& p : paths) {
    auto decision = std::make_shared<v1::StorageDecision>();
    decision->set_effective_mode(v1::HYDRATE_FULL);
    SCOPED_TRACE(setInvalidText(decision.get(), p));
    // NewService takes the config by value, so changing c here does not touch the services made
    // before. The request is valid this time; only the decision is at fault.
    c.Executor = std::make_shared<emptyExecutor>(decision);
    auto service = NewService(c);
    ASSERT_TRUE(service) << service.error().Message();
    collectingWriter out;
    EXPECT_TRUE((*service)->Search(Request(MatchAll(), 10), out));
    EXPECT_TRUE(out.sent.empty());
  }
  // And a valid decision passes.
  auto decision = std::make_shared<v1::StorageDecision>();
  decision->set_policy_version("cost-v1");
  c.Executor = std::make_shared<emptyExecutor>(decision);
  collectingWriter out;
  EXPECT_OK((*NewService(c))->Search(Request(MatchAll(), 10), out));
  // Header and trailer, as there are no candidates. This shows that the refusals above come from
  // the text and not from having a decision at all.
  EXPECT_EQ(out.sent.size(), 2u);
}

// A fixed list with a storage decision.
class decidingExecutor final : public Executor {
 public:
  explicit decidingExecutor(v1::StorageMode mode) : mode_(mode) {}
  base::Result<Execution> Execute(const base::Context&, const v1::SearchRequest&, int64_t) const override {
    Execution e;
    auto d = std::make_shared<v1::StorageDecision>();
    // The requested mode is fixed and the effective one is a parameter, so two instances differ in
    // a single field of their decision.
    d->set_requested_mode(v1::AUTO);
    d->set_effective_mode(mode_);
    e.Decision = d;
    e.SegmentsCompleted = 1;
    return e;
  }

 private:
  v1::StorageMode mode_;
};

TEST(SearchService, UnderAutoTheDecisionEntersTheIdentity) {
  // The two services agree in index, generation and configured mode, and get the same request;
  // whatever differs in their answers comes from the decision.
  auto serve = [](v1::StorageMode effectiveMode) {
    ServiceConfig c;
    c.Index = "books";
    c.Generation = "g1";
    c.StorageMode = v1::AUTO;
    c.Executor = std::make_shared<decidingExecutor>(effectiveMode);
    return *NewService(c);
  };
  TestServer remote(serve(v1::REMOTE_BLOCKS)), hydrated(serve(v1::HYDRATE_FULL));
  v1::SearchRequest req = Request(MatchAll(), 10);
  req.set_storage_mode(v1::AUTO);
  Answer a = Call(remote, req), b = Call(hydrated, req);
  ASSERT_TRUE(a.status.ok() && b.status.ok()) << a.status.error_message() << b.status.error_message();
  EXPECT_NE(a.header()->query_id(), b.header()->query_id());
  // The effective request names the mode that was decided, not the AUTO that the client sent.
  EXPECT_EQ(a.header()->effective_request().storage_mode(), v1::REMOTE_BLOCKS);
  EXPECT_EQ(a.header()->storage_decision().effective_mode(), v1::REMOTE_BLOCKS);
  EXPECT_EQ(a.trailer()->storage_decision().effective_mode(), v1::REMOTE_BLOCKS);
}

TEST(SearchService, OnlyShortAnswersFromLocalReadersRunInline) {
  FixtureSegment seg(20, 1);
  std::shared_ptr<Service> local = SingleSegment(seg);
  ServiceConfig c;
  c.Index = "books";
  c.Generation = "g1";
  c.StorageMode = v1::HYDRATE_FULL;
  c.Executor = std::make_shared<decidingExecutor>(v1::HYDRATE_FULL);  // vouches for nothing
  std::shared_ptr<Service> opaque = *NewService(c);

  v1::SearchRequest many = Request(MatchAll(), 10);
  many.set_maximum_results(wire::kMaxResults);  // a cap of many frames
  struct Case {
    const char* name;
    // A plain pointer; local and opaque above own the services for the whole test.
    const Service* service;
    v1::SearchRequest request;
    bool inlined;
  };
  // Each refusal to run inline has one cause: the second case changes only the executor, the third
  // only the cap. The last uses the executor that is not local on purpose, so that true can come
  // only from top_k 0 being refused at once.
  const Case cases[] = {
      {"one frame, local reader", local.get(), Request(MatchAll(), 10), true},
      {"one frame, executor not local", opaque.get(), Request(MatchAll(), 10), false},
      {"a cap beyond one frame", local.get(), many, false},
      {"refused for its limits", opaque.get(), Request(MatchAll(), 0), true},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.service->AnswersInline(tc.request), tc.inlined) << tc.name;

  // An inline answer is the whole answer.
  TestServer s(local);
  Answer a = Call(s, Request(MatchAll(), 10));
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ASSERT_NE(a.trailer(), nullptr);
  EXPECT_EQ(a.trailer()->total_emitted(), 10u);
}

TEST(SearchService, Construction) {
  ServiceConfig c;
  c.Index = "books";
  c.Generation = "g1";
  // The storage mode is unset here as well, yet the expected text speaks of the required parts:
  // they are checked first.
  auto noExecutor = NewService(c);
  ASSERT_FALSE(noExecutor);
  EXPECT_EQ(noExecutor.error().Message(),
            "search: incompatible configuration: index, generation, and executor are required");
  c.Executor = std::make_shared<decidingExecutor>(v1::HYDRATE_FULL);
  auto noMode = NewService(c);
  ASSERT_FALSE(noMode);
  EXPECT_EQ(noMode.error().Message(), "search: incompatible configuration: configured storage mode STORAGE_MODE_UNSPECIFIED");
  c.StorageMode = v1::REMOTE_BLOCKS;
  auto ok = NewService(c);
  ASSERT_TRUE(ok);
  // Unlike the limits, which are resolved per request, empty versions and a zero segment count are
  // filled in at construction and show in config().
  EXPECT_EQ((*ok)->config().ScorerVersion, "bm25f-v1");
  EXPECT_EQ((*ok)->config().BoundVersion, "tf-field-length-v1");
  EXPECT_EQ((*ok)->config().SegmentsTotal, 1u);

  // Everything but the reader is given. The null pointer has to be refused before the generation
  // is read from the segment's metadata.
  auto noReader = NewSingleSegmentService("books", nullptr, TestAnalyzer(), {}, nullptr);
  ASSERT_FALSE(noReader);
  EXPECT_EQ(noReader.error().Message(), "search: incompatible configuration: index, reader, and analyzer are required");
}

}  // namespace
}  // namespace quorvantis::search
