#include "internal/rpc/server.h"

#include <arpa/inet.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/sched.h"
#include "base/status.h"
#include "internal/rpc/admin_service.h"
#include "internal/rpc/client.h"
#include "internal/rpc/frame.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/rpc/catalog_service.h"
#include "internal/rpc/internal_services.h"
#include "internal/rpc/search_service.h"
#include "quorvantis/v1/admin.grpc.pb.h"
#include "quorvantis/v1/catalog.grpc.pb.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "quorvantis/v1/search.grpc.pb.h"
#include "test/h2_flood.h"
#include "test/testing.h"

namespace quorvantis::rpc {
namespace {

namespace hv1 = ::grpc::health::v1;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // a deadline for waits that must end much sooner

// A server on 127.0.0.1:0 served on a thread of the test, and a channel to it.
class TestServer {
 public:
  explicit TestServer(const Services& services, int64_t maxRecv = 0, int64_t maxSend = 0) {
    auto lis = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(lis.has_value()) << lis.error().Message();
    listener_ = std::make_unique<Listener>(std::move(*lis));
    std::tie(server_, health_) = NewServer(maxRecv, maxSend, 0s, services);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(*listener_); });
    channel_ = grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials());
  }
  ~TestServer() {
    // A test that cares about Serve's answer calls Stop itself.
    if (!stopped_) (void)Stop(1s);
  }
  // GracefulStop, and Serve's answer.
  base::Error Stop(base::Duration grace) {
    stopped_ = true;
    GracefulStop(*server_, *health_, grace);
    EXPECT_EQ(serving_.wait_for(kWait), std::future_status::ready);
    return serving_.get();
  }
  // Stop on a thread of its own, for a test that acts while the drain runs.
  std::future<base::Error> StopInBackground(base::Duration grace) {
    return std::async(std::launch::async, [this, grace] { return Stop(grace); });
  }

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  const std::string& address() const { return listener_->Addr(); }
  Server& server() { return *server_; }
  HealthServer& health() { return *health_; }

 private:
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<HealthServer> health_;
  std::future<base::Error> serving_;
  std::shared_ptr<grpc::Channel> channel_;
  bool stopped_ = false;
};

// A background stop returns in time with Serve's answer for a stopped
// server; what names the case.
void expectStopped(std::future<base::Error>& stop, const std::string& what = "") {
  ASSERT_EQ(stop.wait_for(kWait), std::future_status::ready) << what;
  EXPECT_EQ(stop.get(), ErrServerStopped) << what;
}

// Whether e is set within kWait.
bool setWithin(base::Event& e) {
  auto [wait, cancel] = base::WithTimeout(base::Background(), kWait);
  const bool set = !e.Wait(wait);
  cancel();
  return set;
}


// A call refused by a draining server: no message, then UNAVAILABLE
// "server is draining".
template <typename M>
void expectDrainingRefusal(grpc::ClientReader<M>& refused, const std::string& what = "") {
  M m;
  EXPECT_FALSE(refused.Read(&m)) << what;
  grpc::Status st = refused.Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << what;
  EXPECT_EQ(st.error_message(), "server is draining") << what;
}

// Lets a gated handler return, and reads the clean end of its stream.
template <typename M>
void releaseAndFinish(base::Event& release, grpc::ClientReader<M>& reader, const std::string& what = "") {
  release.Set();
  M m;
  EXPECT_FALSE(reader.Read(&m)) << what;
  EXPECT_TRUE(reader.Finish().ok()) << what;
}

hv1::HealthCheckResponse::ServingStatus checkHealth(const TestServer& s, const std::string& service,
                                                    grpc::Status* st = nullptr) {
  auto stub = hv1::Health::NewStub(s.channel());
  grpc::ClientContext ctx;
  hv1::HealthCheckRequest req;
  req.set_service(service);
  hv1::HealthCheckResponse resp;
  grpc::Status status = stub->Check(&ctx, req, &resp);
  if (st != nullptr) *st = status;
  return resp.status();
}

class BareCatalog final : public UnimplementedCatalogServiceServer {};

TEST(Server, AnUnimplementedMethodAnswersWithItsName) {
  TestServer s({.Catalog = std::make_shared<BareCatalog>()});
  auto stub = v1::CatalogService::NewStub(s.channel());
  grpc::ClientContext ctx;
  v1::CatalogGeneration resp;
  grpc::Status st = stub->Resolve(&ctx, v1::ResolveCatalogRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method Resolve not implemented");
  EXPECT_EQ(s.Stop(1s), ErrServerStopped);
}

TEST(Server, WithNoSlotFilledOnlyHealthAnswers) {
  TestServer s(Services{});
  grpc::Status st;
  EXPECT_EQ(checkHealth(s, "", &st), hv1::HealthCheckResponse::SERVING);
  EXPECT_TRUE(st.ok());
  // Only "" is known.
  checkHealth(s, "quorvantis.v1.CatalogService", &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);

  auto stub = v1::CatalogService::NewStub(s.channel());
  grpc::ClientContext ctx;
  v1::CatalogGeneration resp;
  st = stub->Resolve(&ctx, v1::ResolveCatalogRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(isServing(base::Background(), s.health()));
}

// A merge service whose streams send one frame, then wait for release (or
// for the call to end), counting the calls that entered.
class GatedMerge final : public UnimplementedMergeServiceServer {
 public:
  base::Error Merge(const v1::MergeRequest&, ServerWriter<v1::WorkFrame>& stream) override {
    entered.fetch_add(1);
    RETURN_IF_ERROR(stream.Send(v1::WorkFrame()));
    base::Error e = release.Wait(stream.Context());
    if (e) cancelled.Set();
    return e;
  }
  std::atomic<int> entered{0};
  base::Event release;
  base::Event cancelled;
};

// Waits until the stream's first frame has arrived.
std::unique_ptr<grpc::ClientReader<v1::WorkFrame>> openMerge(v1::MergeService::Stub& stub, grpc::ClientContext& ctx) {
  auto reader = stub.Merge(&ctx, v1::MergeRequest());
  v1::WorkFrame f;
  EXPECT_TRUE(reader->Read(&f));
  return reader;
}

// Through gRPC's callback API (every merge, search and worker call goes
// through the completion queues): a build stream that answers one ack and
// then, when gated, waits for release (or for the call to end), else ends.
class CallbackBuilder final : public UnimplementedBuilderServiceServer {
 public:
  explicit CallbackBuilder(bool gated) : gated_(gated) {}
  base::Error Append(ServerStream<v1::BuildBatch, v1::BuildAck>& stream) override {
    RETURN_IF_ERROR(stream.Send(v1::BuildAck()));
    return gated_ ? release.Wait(stream.Context()) : base::Error();
  }
  base::Event release;

 private:
  const bool gated_;
};

// Waits until the build stream's ack has arrived.
std::unique_ptr<grpc::ClientReaderWriter<v1::BuildBatch, v1::BuildAck>> openAppend(v1::BuilderService::Stub& stub,
                                                                                   grpc::ClientContext& ctx) {
  auto stream = stub.Append(&ctx);
  v1::BuildAck ack;
  EXPECT_TRUE(stream->Read(&ack));
  return stream;
}

// Reads a build stream to its end.
grpc::Status finishAppend(grpc::ClientReaderWriter<v1::BuildBatch, v1::BuildAck>& stream) {
  stream.WritesDone();
  v1::BuildAck ack;
  while (stream.Read(&ack)) {
  }
  return stream.Finish();
}

// Waits (on the health server's own notification) until the server drains.
void waitDraining(HealthServer& h) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  base::Error e = h.Watch(ctx, "", [&](ServingStatus s) -> base::Error {
    return s == ServingStatus::kNotServing ? base::ErrEOF : base::Error();
  });
  cancel();
  ASSERT_EQ(e, base::ErrEOF);
}

// A watch whose context ends while it sends (the server's end cancelling it
// as the status goes out) returns, rather than waiting for a change that
// will never come: the wake-up came while nobody waited.
TEST(Health, AWatchWhoseContextEndsWhileItSendsReturns) {
  // Shared with the watch's thread, which a failure leaves behind.
  auto h = std::make_shared<HealthServer>();
  h->SetServingStatus("", ServingStatus::kServing);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto result = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> ended = result->get_future();
  std::thread watch([h, ctx = ctx, cancel = cancel, result] {
    result->set_value(h->Watch(ctx, "", [&](ServingStatus) -> base::Error {
      cancel();
      return {};
    }));
  });
  if (ended.wait_for(kWait) != std::future_status::ready) {
    watch.detach();
    FAIL() << "the watch still waits after its context ended";
  }
  watch.join();
  EXPECT_EQ(ended.get(), base::ErrCanceled);
}

TEST(Server, DrainingRefusesNewCallsAndLetsRunningOnesFinish) {
  auto merge = std::make_shared<GatedMerge>();
  TestServer s({.Merge = merge});
  auto stub = v1::MergeService::NewStub(s.channel());
  grpc::ClientContext running;
  auto reader = openMerge(*stub, running);

  auto stop = s.StopInBackground(std::chrono::hours(1));
  waitDraining(s.health());

  // A new call on the open connection is refused before its handler.
  grpc::ClientContext late;
  auto refused = stub->Merge(&late, v1::MergeRequest());
  expectDrainingRefusal(*refused);
  EXPECT_EQ(merge->entered.load(), 1);
  // Health stays callable and says NOT_SERVING.
  EXPECT_EQ(checkHealth(s, ""), hv1::HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(isServing(base::Background(), s.health()));

  // The running stream goes on until it ends; then the stop returns.
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  releaseAndFinish(merge->release, *reader);
  expectStopped(stop);
  EXPECT_FALSE(merge->cancelled.IsSet());

  // Shut down for good: later changes are ignored.
  s.health().SetServingStatus("", ServingStatus::kServing);
  EXPECT_FALSE(isServing(base::Background(), s.health()));
}

// Whether a new TCP connection to address is refused.
bool connectionRefused(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  EXPECT_EQ(inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr), 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// While a drain runs, the listener and the connections stay up: a call on
// a connection open before the drain, or on one opened during it, is
// refused by the frame with the drain status (a client then knows to go
// elsewhere), not by a GOAWAY or a refused connection.
TEST(Server, DuringTheDrainEveryConnectionOldOrNewHearsThatTheServerIsDraining) {
  auto merge = std::make_shared<GatedMerge>();
  TestServer s({.Merge = merge});
  auto stub = v1::MergeService::NewStub(s.channel());
  grpc::ClientContext running;
  auto reader = openMerge(*stub, running);

  // A second connection, idle when the drain begins.
  grpc::ChannelArguments own;
  own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // not the running call's connection
  auto before = grpc::CreateCustomChannel(s.address(), grpc::InsecureChannelCredentials(), own);
  ASSERT_TRUE(before->WaitForConnected(std::chrono::system_clock::now() + kWait));

  auto stop = s.StopInBackground(std::chrono::hours(1));
  waitDraining(s.health());

  grpc::ChannelArguments fresh;
  fresh.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto during = grpc::CreateCustomChannel(s.address(), grpc::InsecureChannelCredentials(), fresh);
  const std::pair<const char*, std::shared_ptr<grpc::Channel>> channels[] = {
      {"the running call's connection", s.channel()},
      {"a connection opened before the drain", before},
      {"a connection opened during the drain", during},
  };
  for (const auto& [name, channel] : channels) {
    for (int i = 0; i < 3; ++i) {
      grpc::ClientContext late;
      late.set_deadline(std::chrono::system_clock::now() + kWait);
      auto refused = v1::MergeService::NewStub(channel)->Merge(&late, v1::MergeRequest());
      expectDrainingRefusal(*refused, name);
    }
  }
  EXPECT_FALSE(connectionRefused(s.address()));
  EXPECT_EQ(merge->entered.load(), 1);

  // The last call's end ends the drain; then no connection is taken.
  releaseAndFinish(merge->release, *reader);
  expectStopped(stop);
  EXPECT_TRUE(connectionRefused(s.address()));
}

TEST(Server, AStreamOutlivingTheGracePeriodIsCancelled) {
  auto merge = std::make_shared<GatedMerge>();
  TestServer s({.Merge = merge});
  auto stub = v1::MergeService::NewStub(s.channel());
  grpc::ClientContext running;
  auto reader = openMerge(*stub, running);

  auto stop = s.StopInBackground(100ms);
  expectStopped(stop);
  EXPECT_TRUE(merge->cancelled.IsSet());  // the handler saw its context end
  v1::WorkFrame f;
  EXPECT_FALSE(reader->Read(&f));
  EXPECT_FALSE(reader->Finish().ok());
}

// A client connection that says the HTTP/2 preface and an empty SETTINGS
// frame, then nothing more, as a peer between calls whose transport does
// not answer at once: it neither acknowledges nor closes. Closed by the
// caller.
int silentConnection(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  EXPECT_EQ(inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr), 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::write(fd, kPreface, sizeof kPreface - 1), static_cast<ssize_t>(sizeof kPreface - 1));
  return fd;
}

// With no call running the stop is over at once, whatever connections
// clients keep open: idle ones, ones that have called, one with a health
// watch, and silent ones.
TEST(Server, WithNoRunningCallTheStopDoesNotWaitForTheGracePeriodNorForIdleConnections) {
  TestServer s({.Merge = std::make_shared<GatedMerge>()});
  std::vector<int> silent;
  for (int i = 0; i < 3; i++) silent.push_back(silentConnection(s.address()));
  std::vector<std::shared_ptr<grpc::Channel>> open;
  for (int i = 0; i < 4; i++) {
    grpc::ChannelArguments own;
    own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    open.push_back(grpc::CreateCustomChannel(s.address(), grpc::InsecureChannelCredentials(), own));
    ASSERT_TRUE(open.back()->WaitForConnected(std::chrono::system_clock::now() + kWait));
  }
  EXPECT_EQ(checkHealth(s, ""), hv1::HealthCheckResponse::SERVING);  // the test's own connection, used
  grpc::ClientContext watching;
  auto watch = hv1::Health::NewStub(open[0])->Watch(&watching, hv1::HealthCheckRequest());
  hv1::HealthCheckResponse seen;
  ASSERT_TRUE(watch->Read(&seen));

  const auto started = std::chrono::steady_clock::now();
  auto stop = s.StopInBackground(std::chrono::hours(1));
  // Generous against the moment it takes, short of what a silent client
  // would hold a graceful close for (gRPC's 20 s).
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  expectStopped(stop);
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("stopped with idle connections open in %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  watching.TryCancel();
  while (watch->Read(&seen)) {
  }
  (void)watch->Finish();
  for (int fd : silent) ::close(fd);
}

TEST(Server, AClientThatLeavesCancelsTheHandlersContext) {
  auto merge = std::make_shared<GatedMerge>();
  TestServer s({.Merge = merge});
  auto stub = v1::MergeService::NewStub(s.channel());
  grpc::ClientContext ctx;
  auto reader = openMerge(*stub, ctx);
  ctx.TryCancel();
  EXPECT_TRUE(setWithin(merge->cancelled));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Sends result_limit frames numbered from 0, each carrying fan_in_limit
// bytes, as fast as Send returns; then ends with ABORTED query_id when one
// is given. Counts the Sends that succeeded and keeps the handler's result.
class StreamingMerge final : public UnimplementedMergeServiceServer {
 public:
  base::Error Merge(const v1::MergeRequest& req, ServerWriter<v1::WorkFrame>& stream) override {
    base::Error err;
    for (uint64_t i = 0; i < req.result_limit() && !err; i++) {
      v1::WorkFrame f;
      f.set_frame_sequence(i);
      f.set_segment_id(std::string(req.fan_in_limit(), 'x'));
      err = stream.Send(std::move(f));
      if (!err) sent.fetch_add(1);
    }
    if (!err && !req.query_id().empty()) err = base::StatusErr(base::StatusCode::kAborted, req.query_id());
    {
      std::lock_guard lock(mu);
      result = err;
    }
    done.Set();
    return err;
  }
  base::Error handlerResult() {
    std::lock_guard lock(mu);
    return result;
  }
  std::atomic<uint64_t> sent{0};
  base::Event done;

 private:
  std::mutex mu;
  base::Error result;  // guarded by mu
};

v1::MergeRequest frames(uint64_t count, uint32_t bytes, std::string status = "") {
  v1::MergeRequest req;
  req.set_result_limit(count);
  req.set_fan_in_limit(bytes);
  req.set_query_id(std::move(status));
  return req;
}

// A channel of its own whose stream window stays at 64 KiB (no bandwidth
// probing), so that a client that stops reading really holds the server.
std::shared_ptr<grpc::Channel> narrowChannel(const TestServer& s) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return grpc::CreateCustomChannel(s.address(), grpc::InsecureChannelCredentials(), args);
}

// Reads the whole stream; the sequence numbers must run from 0 in order.
grpc::Status readAll(grpc::ClientReader<v1::WorkFrame>& reader, uint64_t count, uint32_t bytes) {
  v1::WorkFrame f;
  uint64_t next = 0;
  while (reader.Read(&f)) {
    EXPECT_EQ(f.frame_sequence(), next) << "out of order";
    EXPECT_EQ(f.segment_id().size(), bytes);
    next++;
  }
  EXPECT_EQ(next, count);
  return reader.Finish();
}

TEST(Server, QueuedSendsArriveCompleteAndInOrderBeforeTheStatus) {
  auto merge = std::make_shared<StreamingMerge>();
  TestServer s({.Merge = merge});
  auto stub = v1::MergeService::NewStub(s.channel());
  struct Case {
    uint64_t count;
    uint32_t bytes;
    std::string status;  // "" for OK, else the ABORTED message sent after the frames
  };
  const Case cases[] = {
      {0, 0, ""},            // no message: the status alone
      {1, 10, ""},           // one message
      {3, 100, "give up"},   // the status waits for the messages before it
      {2000, 1000, ""},      // far more than the queue holds
      {500, 20000, "late"},  // larger than the stream window
  };
  for (const Case& c : cases) {
    grpc::ClientContext ctx;
    auto reader = stub->Merge(&ctx, frames(c.count, c.bytes, c.status));
    grpc::Status st = readAll(*reader, c.count, c.bytes);
    if (c.status.empty()) {
      EXPECT_TRUE(st.ok()) << c.count << ": " << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED) << c.count;
      EXPECT_EQ(st.error_message(), c.status);
    }
  }
  EXPECT_LE(SendQueueFiguresOf(s.server()).MostQueued, static_cast<int64_t>(kSendQueueDepth));
}

TEST(Server, ASlowReaderBoundsTheSendQueue) {
  auto merge = std::make_shared<StreamingMerge>();
  TestServer s({.Merge = merge});
  auto stub = v1::MergeService::NewStub(narrowChannel(s));
  constexpr uint64_t kCount = 400;
  constexpr uint32_t kBytes = 16384;  // 6.4 MB in all, a hundred times the window
  grpc::ClientContext ctx;
  auto reader = stub->Merge(&ctx, frames(kCount, kBytes));

  // The client reads nothing: the handler runs into a full queue and waits.
  ASSERT_TRUE(qvtest::Eventually([&] { return SendQueueFiguresOf(s.server()).Waits >= 1; }));
  EXPECT_EQ(SendQueueFiguresOf(s.server()).MostQueued, static_cast<int64_t>(kSendQueueDepth));
  EXPECT_LT(merge->sent.load(), kCount);
  EXPECT_FALSE(merge->done.IsSet());

  // Reading lets it finish; nothing was lost or reordered on the way.
  EXPECT_TRUE(readAll(*reader, kCount, kBytes).ok());
  EXPECT_EQ(merge->sent.load(), kCount);
  EXPECT_TRUE(setWithin(merge->done));
  EXPECT_OK(merge->handlerResult());
  EXPECT_EQ(SendQueueFiguresOf(s.server()).MostQueued, static_cast<int64_t>(kSendQueueDepth));
}

TEST(Server, AClientCancellingMidStreamReleasesAHandlerWaitingForRoom) {
  auto merge = std::make_shared<StreamingMerge>();
  TestServer s({.Merge = merge});
  auto stub = v1::MergeService::NewStub(narrowChannel(s));
  grpc::ClientContext ctx;
  auto reader = stub->Merge(&ctx, frames(400, 16384));
  ASSERT_TRUE(qvtest::Eventually([&] { return SendQueueFiguresOf(s.server()).Waits >= 1; }));
  v1::WorkFrame f;
  ASSERT_TRUE(reader->Read(&f));  // mid-stream
  EXPECT_EQ(f.frame_sequence(), 0u);

  ctx.TryCancel();
  EXPECT_TRUE(setWithin(merge->done));
  // The waiting Send failed with the call's own end.
  EXPECT_TRUE(base::Is(merge->handlerResult(), base::ErrCanceled)) << merge->handlerResult().Message();
  EXPECT_LT(merge->sent.load(), 400u);
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The call is over for the frame too: the drain finds nothing running.
  auto stop = s.StopInBackground(std::chrono::hours(1));
  expectStopped(stop);
}

// Sends top_k headers numbered from 0 in segments_total; vouches for an
// inline run when the index is "inline".
class CountingSearch final : public UnimplementedSearchServiceServer {
 public:
  base::Error Search(const v1::SearchRequest& req, ServerWriter<v1::SearchResponse>& stream) override {
    for (uint32_t i = 0; i < req.top_k(); i++) {
      v1::SearchResponse r;
      r.mutable_header()->set_segments_total(i);
      RETURN_IF_ERROR(stream.Send(std::move(r)));
    }
    return {};
  }
  bool AnswersInline(const v1::SearchRequest& req) const override { return req.index() == "inline"; }
};

// An inline handler runs before its call is set up, so nothing it sends can
// be written before it returns: it may send what the queue holds, and a
// Send beyond fails instead of waiting for ever.
TEST(Server, AHandlerRunInlineSendsWhatTheQueueHoldsAndNoMore) {
  TestServer s({.Search = std::make_shared<CountingSearch>()});
  auto stub = v1::SearchService::NewStub(s.channel());
  constexpr uint32_t kHeld = kSendQueueDepth + 1;
  struct Case {
    std::string index;
    uint32_t sent;
    uint32_t received;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"inline", 0, 0, grpc::StatusCode::OK},
      {"inline", kHeld, kHeld, grpc::StatusCode::OK},
      {"inline", kHeld + 1, kHeld, grpc::StatusCode::UNKNOWN},
      {"pool", 50, 50, grpc::StatusCode::OK},  // a handler thread may wait for room
  };
  for (const Case& c : cases) {
    grpc::ClientContext ctx;
    v1::SearchRequest req;
    req.set_index(c.index);
    req.set_top_k(c.sent);
    auto reader = stub->Search(&ctx, req);
    v1::SearchResponse r;
    uint32_t n = 0;
    while (reader->Read(&r)) {
      EXPECT_EQ(r.header().segments_total(), n) << c.index << " " << c.sent;
      n++;
    }
    EXPECT_EQ(n, c.received) << c.index << " " << c.sent;
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.code) << c.index << " " << c.sent;
    if (c.code == grpc::StatusCode::UNKNOWN) {
      EXPECT_EQ(st.error_message(), "rpc: a handler run inline outran its send queue");
    }
  }
}

// Search is served through gRPC's completion queues, beside services
// served through its callback API in one server. Per request index:
// "gate" sends top_k headers (at least one) and then waits for release or
// for the end of its context; "inline" runs on the queue's thread; "burst"
// sends with more to follow (on a handler thread); any other sends top_k
// headers numbered from 0, each carrying exact_prefix bytes of
// plan_digest, and ends with ABORTED catalog_generation when that is set.
class ScriptedSearch final : public UnimplementedSearchServiceServer {
 public:
  base::Error Search(const v1::SearchRequest& req, ServerWriter<v1::SearchResponse>& stream) override {
    if (req.index() == "gate") {
      entered.fetch_add(1);
      for (uint32_t i = 0; i < std::max<uint32_t>(req.top_k(), 1); i++) {
        v1::SearchResponse r;
        r.mutable_header()->set_query_id("gate");
        r.mutable_header()->set_segments_total(i);
        RETURN_IF_ERROR(stream.Send(std::move(r)));
      }
      base::Error e = release.Wait(stream.Context());
      if (e) {
        std::lock_guard lock(mu);
        ended = e;
      }
      if (e) cancelled.Set();
      return e;
    }
    base::Error err;
    for (uint32_t i = 0; i < req.top_k() && !err; i++) {
      v1::SearchResponse r;
      r.mutable_header()->set_segments_total(i);
      r.mutable_header()->set_plan_digest(std::string(req.exact_prefix(), 'x'));
      err = req.index() == "burst" ? stream.SendMore(std::move(r)) : stream.Send(std::move(r));
      if (!err) sent.fetch_add(1);
    }
    if (!err && !req.catalog_generation().empty()) {
      err = base::StatusErr(base::StatusCode::kAborted, req.catalog_generation());
    }
    return err;
  }
  bool AnswersInline(const v1::SearchRequest& req) const override { return req.index() == "inline"; }

  base::Error contextEnd() {
    std::lock_guard lock(mu);
    return ended;
  }
  std::atomic<int> entered{0};
  std::atomic<uint64_t> sent{0};
  base::Event release;
  base::Event cancelled;

 private:
  std::mutex mu;
  base::Error ended;  // guarded by mu
};

v1::SearchRequest searchFor(std::string index, uint32_t count = 0, uint32_t bytes = 0, std::string status = "") {
  v1::SearchRequest req;
  req.set_index(std::move(index));
  req.set_top_k(count);
  req.set_exact_prefix(bytes);
  req.set_catalog_generation(std::move(status));
  return req;
}

// Waits until the gated search's first message has arrived.
std::unique_ptr<grpc::ClientReader<v1::SearchResponse>> openGate(v1::SearchService::Stub& stub,
                                                                grpc::ClientContext& ctx) {
  auto reader = stub.Search(&ctx, searchFor("gate"));
  v1::SearchResponse r;
  EXPECT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.header().query_id(), "gate");
  return reader;
}

// Reads the whole stream: headers numbered from 0 in order, count of them.
grpc::Status readSearch(grpc::ClientReader<v1::SearchResponse>& reader, uint32_t count, uint32_t bytes) {
  v1::SearchResponse r;
  uint32_t next = 0;
  while (reader.Read(&r)) {
    EXPECT_EQ(r.header().segments_total(), next) << "out of order";
    EXPECT_EQ(r.header().plan_digest().size(), bytes);
    next++;
  }
  EXPECT_EQ(next, count);
  return reader.Finish();
}

TEST(Server, AHandlersErrorBecomesItsCallsStatus) {
  struct Case {
    base::Error err;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {base::Error(), grpc::StatusCode::OK, ""},
      {base::StatusErr(base::StatusCode::kAborted, "stop"), grpc::StatusCode::ABORTED, "stop"},
      {base::ErrCanceled, grpc::StatusCode::CANCELLED, "context canceled"},
      {base::Errorf("open: %w", base::ErrDeadlineExceeded), grpc::StatusCode::DEADLINE_EXCEEDED,
       "open: context deadline exceeded"},
      {base::NewError("boom"), grpc::StatusCode::UNKNOWN, "boom"},
  };
  for (const Case& c : cases) {
    grpc::Status st = internal::toStatus(c.err);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST(Server, SearchStreamsArriveCompleteAndInOrderBeforeTheStatus) {
  auto search = std::make_shared<ScriptedSearch>();
  TestServer s({.Search = search});
  auto stub = v1::SearchService::NewStub(s.channel());
  struct Case {
    std::string index;
    uint32_t count;
    uint32_t bytes;
    std::string status;
  };
  const Case cases[] = {
      {"pool", 0, 0, ""},
      {"pool", 1, 10, ""},
      {"pool", 3, 100000, ""},  // header, frame and trailer sized answers
      {"pool", 2000, 1000, ""},  // beyond the stream window
      {"pool", 7, 10, "stopped early"},
      {"inline", 0, 0, ""},
      {"inline", 3, 1000, ""},
      {"inline", 2, 10, "stopped early"},
      {"inline", 0, 0, "stopped early"},
      {"inline", 3, 100000, ""},  // beyond what the transport buffers
      // Small messages before the last go ahead of the headers, which come
      // with the last one and the status; larger ones go after them.
      {"inline", 5, 6000, ""},
      {"inline", 5, 100, "stopped early"},
      {"inline", 5, 9000, ""},  // past what may go ahead
      {"inline", 2, 40000, "stopped early"},
      // Held while more follows, then written as an inline answer is; past
      // what the queue holds, written as they come.
      {"burst", 0, 0, ""},
      {"burst", 1, 10, ""},
      {"burst", 3, 100, ""},
      {"burst", 5, 6000, "stopped early"},
      {"burst", 3, 100000, ""},
      {"burst", static_cast<uint32_t>(kSendQueueDepth + 1), 10, ""},
      {"burst", 2000, 1000, ""},
  };
  for (const Case& c : cases) {
    grpc::ClientContext ctx;
    auto reader = stub->Search(&ctx, searchFor(c.index, c.count, c.bytes, c.status));
    grpc::Status st = readSearch(*reader, c.count, c.bytes);
    if (c.status.empty()) {
      EXPECT_TRUE(st.ok()) << c.index << " " << c.count << ": " << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED) << c.index << " " << c.count;
      EXPECT_EQ(st.error_message(), c.status);
    }
  }
}

// Requests and answers beyond what the frame handles in one slice (large
// ones arrive in several; answers past 1 MiB are written piecewise) pass
// whole.
TEST(Server, LargeRequestsAndAnswersPassWhole) {
  auto search = std::make_shared<ScriptedSearch>();
  TestServer s({.Search = search});
  auto stub = v1::SearchService::NewStub(s.channel());
  for (uint32_t bytes : {1000u, 1500000u}) {
    grpc::ClientContext ctx;
    v1::SearchRequest req = searchFor("pool", 2, bytes);
    req.mutable_query()->mutable_term()->set_term(std::string(2000000, 'a'));
    auto reader = stub->Search(&ctx, req);
    grpc::Status st = readSearch(*reader, 2, bytes);
    EXPECT_TRUE(st.ok()) << bytes << ": " << st.error_message();
  }
}

// The server runs without gRPC's message compression filter, yet takes
// compressed requests and answers them, inline or on the pool.
TEST(Server, ACompressedRequestIsAnswered) {
  auto search = std::make_shared<ScriptedSearch>();
  TestServer s({.Search = search});
  grpc::ChannelArguments args;
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  auto stub = v1::SearchService::NewStub(
      grpc::CreateCustomChannel(s.address(), grpc::InsecureChannelCredentials(), args));
  for (const char* index : {"inline", "pool"}) {
    grpc::ClientContext ctx;
    v1::SearchRequest req = searchFor(index, 3, 1000);
    req.mutable_query()->mutable_term()->set_term(std::string(10000, 'a'));  // worth compressing
    auto reader = stub->Search(&ctx, req);
    grpc::Status st = readSearch(*reader, 3, 1000);
    EXPECT_TRUE(st.ok()) << index << ": " << st.error_message();
  }
}

TEST(Server, SearchBesideCallbackServicesInOneServer) {
  auto search = std::make_shared<ScriptedSearch>();
  Services services;
  services.Search = search;
  services.Catalog = std::make_shared<BareCatalog>();
  services.Builder = std::make_shared<CallbackBuilder>(false);  // gRPC's callback API
  TestServer s(services);
  auto stub = v1::SearchService::NewStub(s.channel());
  auto catalog = v1::CatalogService::NewStub(s.channel());
  auto builder = v1::BuilderService::NewStub(s.channel());
  // Many at once on one connection, with calls of the other API between
  // them.
  std::vector<std::future<grpc::Status>> searches;
  for (int i = 0; i < 16; i++) {
    searches.push_back(std::async(std::launch::async, [&, i] {
      grpc::ClientContext ctx;
      auto reader = stub->Search(&ctx, searchFor(i % 2 == 0 ? "inline" : "pool", 5, 100));
      return readSearch(*reader, 5, 100);
    }));
  }
  for (int i = 0; i < 4; i++) {
    grpc::ClientContext ctx;
    v1::CatalogGeneration g;
    EXPECT_EQ(catalog->Resolve(&ctx, v1::ResolveCatalogRequest(), &g).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(checkHealth(s, ""), hv1::HealthCheckResponse::SERVING);
    grpc::ClientContext bctx;
    auto stream = openAppend(*builder, bctx);
    EXPECT_TRUE(finishAppend(*stream).ok());
  }
  for (auto& f : searches) EXPECT_TRUE(f.get().ok());
}

// What a handler sent reaches the client while the handler goes on working:
// the send queue holds nothing back for a message that may come late.
TEST(Server, MessagesSentBeforeAHandlerWaitsArriveWhileItWaits) {
  for (uint32_t sent : {1u, 2u, 3u, static_cast<uint32_t>(kSendQueueDepth + 1)}) {
    auto search = std::make_shared<ScriptedSearch>();
    TestServer s({.Search = search});
    auto stub = v1::SearchService::NewStub(s.channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    auto reader = stub->Search(&ctx, searchFor("gate", sent));
    v1::SearchResponse r;
    for (uint32_t i = 0; i < sent; i++) {
      ASSERT_TRUE(reader->Read(&r)) << sent << ": message " << i << " held back";
      EXPECT_EQ(r.header().segments_total(), i);
    }
    EXPECT_EQ(search->entered.load(), 1);
    EXPECT_FALSE(search->cancelled.IsSet()) << sent;  // still waiting, not ended
    releaseAndFinish(search->release, *reader, std::to_string(sent));
  }
}

// A search that would run inline goes to a handler thread while another
// call runs, so there it may send more than the queue holds.
TEST(Server, BesideARunningCallAShortSearchGoesToThePool) {
  auto search = std::make_shared<ScriptedSearch>();
  TestServer s({.Search = search});
  auto stub = v1::SearchService::NewStub(s.channel());
  grpc::ClientContext running;
  auto gate = openGate(*stub, running);
  constexpr uint32_t kMore = kSendQueueDepth + 10;
  {
    grpc::ClientContext ctx;
    auto reader = stub->Search(&ctx, searchFor("inline", kMore, 10));
    EXPECT_TRUE(readSearch(*reader, kMore, 10).ok());
  }
  releaseAndFinish(search->release, *gate);
  // Alone again: inline, and held to what the queue holds.
  ASSERT_TRUE(qvtest::Eventually([&] {
    grpc::ClientContext ctx;
    auto reader = stub->Search(&ctx, searchFor("inline", kMore, 10));
    v1::SearchResponse r;
    while (reader->Read(&r)) {
    }
    return reader->Finish().error_code() == grpc::StatusCode::UNKNOWN;
  }));
}

// Runs fn with the calling thread bound to one core of those it may use,
// and the threads it starts with it: a server built in fn polls one queue.
void onOneCore(const std::function<void()>& fn) {
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(internal::Frame::queueCount(), 1u);
  fn();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

// Beside calls that hold no stream of the completion queue on the pool (the
// callback API's streams here), a short search still runs inline, where it
// is held to what the send queue holds; past kInlineBacklog running calls
// per queue polled it goes to the pool, where it may send more.
TEST(Server, BesideOtherCallsAShortSearchRunsInlineUpToTheBacklog) {
  constexpr uint32_t kMore = kSendQueueDepth + 10;
  struct Case {
    int running;  // build streams open beside the search
    bool inlined;
  };
  // One queue, so that the backlog stays below the pool's bound, which
  // the build streams' handlers would otherwise fill.
  const int backlog = static_cast<int>(internal::Frame::kInlineBacklog);
  const Case cases[] = {
      {1, true},
      {backlog - 1, true},  // with the search itself, the backlog
      {backlog, false},
  };
  for (const Case& c : cases) {
    auto search = std::make_shared<ScriptedSearch>();
    auto builder = std::make_shared<CallbackBuilder>(true);
    std::optional<TestServer> built;
    onOneCore([&] { built.emplace(Services{.Search = search, .Builder = builder}); });
    TestServer& s = *built;
    auto stub = v1::SearchService::NewStub(s.channel());
    auto builderStub = v1::BuilderService::NewStub(s.channel());
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReaderWriter<v1::BuildBatch, v1::BuildAck>>> open;
    for (int i = 0; i < c.running; i++) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      open.push_back(openAppend(*builderStub, *contexts.back()));
    }
    grpc::ClientContext ctx;
    auto reader = stub->Search(&ctx, searchFor("inline", kMore, 10));
    v1::SearchResponse r;
    while (reader->Read(&r)) {
    }
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.inlined ? grpc::StatusCode::UNKNOWN : grpc::StatusCode::OK) << c.running;
    builder->release.Set();
    for (auto& b : open) EXPECT_TRUE(finishAppend(*b).ok()) << c.running;
  }
}

// A statistics stream lasts as long as its client reads: it runs apart,
// so beside it a short search still runs inline (held to what the send
// queue holds), and the stream still ends with its handler's status.
TEST(Server, BesideAStatisticsStreamAShortSearchStillRunsInline) {
  struct gatedStats final : UnimplementedAdminServiceServer {
    base::Error StreamNodeStats(const v1::NodeStatsRequest&, ServerWriter<v1::NodeStatsFrame>& stream) override {
      RETURN_IF_ERROR(stream.Send(v1::NodeStatsFrame()));
      return release.Wait(stream.Context());
    }
    base::Event release;
  };
  auto search = std::make_shared<ScriptedSearch>();
  auto stats = std::make_shared<gatedStats>();
  TestServer s({.Search = search, .Admin = stats});
  auto admin = v1::AdminService::NewStub(s.channel());
  grpc::ClientContext running;
  auto stream = admin->StreamNodeStats(&running, v1::NodeStatsRequest());
  v1::NodeStatsFrame frame;
  ASSERT_TRUE(stream->Read(&frame));

  constexpr uint32_t kMore = kSendQueueDepth + 10;
  auto stub = v1::SearchService::NewStub(s.channel());
  grpc::ClientContext ctx;
  auto reader = stub->Search(&ctx, searchFor("inline", kMore, 10));
  v1::SearchResponse r;
  while (reader->Read(&r)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNKNOWN);  // inline, and outran the queue

  stats->release.Set();
  EXPECT_FALSE(stream->Read(&frame));
  EXPECT_TRUE(stream->Finish().ok());
}

// n searches started at once from one client thread, each read to its end.
class concurrentSearches {
 public:
  concurrentSearches(v1::SearchService::Stub& stub, int n, const v1::SearchRequest& req) : calls_(n) {
    for (call& c : calls_) {
      c.ctx.set_deadline(std::chrono::system_clock::now() + kWait);
      c.reader = stub.AsyncSearch(&c.ctx, req, &cq_, &c);
    }
    reaper_ = std::thread([this] { reap(); });
  }
  ~concurrentSearches() { (void)statuses(); }
  // Once every call has ended: their statuses.
  std::vector<grpc::Status> statuses() {
    if (reaper_.joinable()) reaper_.join();
    std::vector<grpc::Status> out;
    for (const call& c : calls_) out.push_back(c.st);
    return out;
  }

 private:
  struct call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReader<v1::SearchResponse>> reader;
    v1::SearchResponse msg;
    grpc::Status st;
    bool finishing = false;
  };
  void reap() {
    size_t open = calls_.size();
    void* tag = nullptr;
    bool ok = false;
    while (open > 0 && cq_.Next(&tag, &ok)) {
      call& c = *static_cast<call*>(tag);
      if (c.finishing) {
        open--;
      } else if (ok) {
        c.reader->Read(&c.msg, &c);  // the start, or a message: the next one
      } else {
        c.finishing = true;
        c.reader->Finish(&c.st, &c);
      }
    }
    cq_.Shutdown();
    while (cq_.Next(&tag, &ok)) {
    }
  }

  std::vector<call> calls_;
  grpc::CompletionQueue cq_;
  std::thread reaper_;
};

// A health check, known service or not, is answered on the queue's thread:
// no handler thread is started for it (one would stay a while once idle).
TEST(Server, AHealthCheckTakesNoHandlerThread) {
  TestServer s(Services{});
  ASSERT_TRUE(qvtest::Eventually([&] { return qvtest::ProcessThreads(internal::Frame::kHandlerThreadName) == 0; }));
  for (int i = 0; i < 3; i++) {
    grpc::Status st;
    EXPECT_EQ(checkHealth(s, "", &st), hv1::HealthCheckResponse::SERVING);
    EXPECT_TRUE(st.ok()) << st.error_message();
    checkHealth(s, "quorvantis.v1.SearchService", &st);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "unknown service");
  }
  EXPECT_EQ(qvtest::ProcessThreads(internal::Frame::kHandlerThreadName), 0u);
  EXPECT_EQ(s.Stop(1s), ErrServerStopped);
}

// A burst of calls queues for a bounded number of handler threads instead
// of making a thread each, loses none, and the threads end once idle.
TEST(Server, ABurstOfCallsQueuesForBoundedHandlerThreadsThatEndWhenIdle) {
  auto search = std::make_shared<ScriptedSearch>();
  TestServer s({.Search = search});
  auto stub = v1::SearchService::NewStub(s.channel());
  {
    grpc::ClientContext ctx;  // the connection and gRPC's own threads
    auto reader = stub->Search(&ctx, searchFor("pool", 1));
    ASSERT_TRUE(readSearch(*reader, 1, 0).ok());
  }
  const size_t floor = qvtest::ProcessThreads();
  const int bound = static_cast<int>(internal::Frame::poolBound());

  constexpr int kCalls = 1024;
  concurrentSearches burst(*stub, kCalls, searchFor("gate"));
  // Every pool thread holds a gated search, and the rest wait in the queue.
  ASSERT_TRUE(qvtest::Eventually([&] { return search->entered.load() >= bound; }));
  EXPECT_EQ(search->entered.load(), bound);
  EXPECT_EQ(qvtest::ProcessThreads(internal::Frame::kHandlerThreadName), static_cast<size_t>(bound));
  // + the client's reaper, and a few that gRPC's own pools may start under load: far below a thread per call.
  EXPECT_LE(qvtest::ProcessThreads(), floor + bound + 8) << "a thread per call";
  search->release.Set();
  const std::vector<grpc::Status> statuses = burst.statuses();
  for (const grpc::Status& st : statuses) ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(search->entered.load(), kCalls);

  // Idle, the pool's threads end, and the process is back to its floor (give
  // or take a thread of gRPC's own pools, which grow by themselves).
  EXPECT_TRUE(qvtest::Eventually([&] { return qvtest::ProcessThreads(internal::Frame::kHandlerThreadName) == 0; }));
  EXPECT_LE(qvtest::ProcessThreads(), floor + 2);
}

// Clients that keep calling, on connections of their own, while the server
// drains: every call is answered in full (it came before the drain) or
// refused with "server is draining"; none is cut off, through either of the
// frame's APIs.
TEST(Server, CallsArrivingWhileTheServerDrainsHearThatItIsDraining) {
  for (const bool search : {true, false}) {
    SCOPED_TRACE(search ? "search, through the completion queue" : "build stream, through callbacks");
    auto scripted = std::make_shared<ScriptedSearch>();
    TestServer s({.Search = scripted, .Builder = std::make_shared<CallbackBuilder>(false)});
    // The drain lasts while this search runs.
    auto stub = v1::SearchService::NewStub(s.channel());
    grpc::ClientContext running;
    auto gate = openGate(*stub, running);

    constexpr int kClients = 8;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, refused{0};
    // Clients whose connection is up: the drain stops accepting connections,
    // so a client still connecting when it starts would be refused by the
    // kernel, not by the frame.
    std::atomic<int> connected{0};
    std::mutex mu;
    std::vector<std::string> wrong;  // guarded by mu
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([&, i] {
        auto channel = i % 2 == 0 ? s.channel() : narrowChannel(s);  // one shared connection, and own ones
        auto searches = v1::SearchService::NewStub(channel);
        auto builds = v1::BuilderService::NewStub(channel);
        bool up = false;
        while (!done.load()) {
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + kWait);
          grpc::Status st;
          if (search) {
            auto r = searches->Search(&ctx, searchFor("pool", 1));
            v1::SearchResponse m;
            while (r->Read(&m)) {
            }
            st = r->Finish();
          } else {
            auto r = builds->Append(&ctx);
            st = finishAppend(*r);
          }
          if (st.ok()) {
            if (!up) connected++;
            up = true;
            answered++;
          } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE && st.error_message() == "server is draining") {
            refused++;
          } else {
            std::lock_guard lock(mu);
            wrong.push_back(std::to_string(st.error_code()) + " " + st.error_message());
          }
        }
      });
    }
    ASSERT_TRUE(qvtest::Eventually([&] { return answered.load() >= 100 && connected.load() == kClients; }));
    auto stop = s.StopInBackground(std::chrono::hours(1));
    waitDraining(s.health());
    const int before = refused.load();
    ASSERT_TRUE(qvtest::Eventually([&] { return refused.load() >= before + 500; }));
    done = true;
    for (auto& t : clients) t.join();
    releaseAndFinish(scripted->release, *gate);
    expectStopped(stop);
    std::lock_guard lock(mu);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " calls cut off, the first " << wrong.front();
  }
}

// The drain's end under load: the last running call ends while clients
// keep calling, and the server closes its connections. A call taken before
// that is answered, or refused with the drain status; one that comes as the
// connections close learns it from the transport (UNAVAILABLE). None is
// dropped with CANCELLED, whichever of the frame's APIs it came through.
TEST(Server, ADrainUnderLoadAnswersOrRefusesEveryCallAndCancelsNone) {
  for (const char* kind : {"inline", "pool"}) {
    SCOPED_TRACE(kind);
    TestServer s({.Search = std::make_shared<ScriptedSearch>()});
    constexpr int kClients = 8;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, refused{0}, gone{0};
    std::mutex mu;
    std::vector<std::string> wrong;  // guarded by mu
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([&, i] {
        auto searches = v1::SearchService::NewStub(i % 2 == 0 ? s.channel() : narrowChannel(s));
        while (!done.load()) {
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + kWait);
          auto r = searches->Search(&ctx, searchFor(kind, 2));
          v1::SearchResponse m;
          while (r->Read(&m)) {
          }
          const grpc::Status st = r->Finish();
          if (st.ok()) {
            answered++;
          } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE && st.error_message() == "server is draining") {
            refused++;
          } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
            gone++;
          } else {
            std::lock_guard lock(mu);
            wrong.push_back(std::to_string(st.error_code()) + " " + st.error_message());
          }
        }
      });
    }
    ASSERT_TRUE(qvtest::Eventually([&] { return answered.load() >= 2000; }));
    auto stop = s.StopInBackground(std::chrono::hours(1));
    expectStopped(stop);
    done = true;
    for (auto& t : clients) t.join();
    std::printf("%s: %d answered, %d refused while draining, %d found the server gone\n", kind, answered.load(),
                refused.load(), gone.load());
    std::lock_guard lock(mu);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " calls cut off, the first " << wrong.front();
  }
}

TEST(Server, HealthWatchFollowsTheDrainOverTheWire) {
  auto search = std::make_shared<ScriptedSearch>();
  TestServer s({.Search = search});
  auto stub = hv1::Health::NewStub(s.channel());
  grpc::ClientContext ctx;
  auto watch = stub->Watch(&ctx, hv1::HealthCheckRequest());
  hv1::HealthCheckResponse r;
  ASSERT_TRUE(watch->Read(&r));
  EXPECT_EQ(r.status(), hv1::HealthCheckResponse::SERVING);
  // A running search holds the drain open; the watch hears of it.
  auto searches = v1::SearchService::NewStub(s.channel());
  grpc::ClientContext running;
  auto gate = openGate(*searches, running);
  auto stop = s.StopInBackground(std::chrono::hours(1));
  ASSERT_TRUE(watch->Read(&r));
  EXPECT_EQ(r.status(), hv1::HealthCheckResponse::NOT_SERVING);
  // A watch is no running call: once the search ends the drain is over, and
  // the transport's end cancels the watch.
  releaseAndFinish(search->release, *gate);
  expectStopped(stop);
  EXPECT_FALSE(watch->Read(&r));
  EXPECT_FALSE(watch->Finish().ok());
}

// Each watch holds a thread: past the bound a watch is refused at once,
// the server keeps answering, and an ended watch makes room again.
TEST(Server, HealthWatchesAreBounded) {
  TestServer s({});
  auto stub = hv1::Health::NewStub(s.channel());
  struct watch {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<hv1::HealthCheckResponse>> reader;
  };
  std::vector<std::unique_ptr<watch>> watches;
  for (int i = 0; i < HealthServer::kMaxWatches; i++) {
    auto w = std::make_unique<watch>();
    w->reader = stub->Watch(&w->ctx, hv1::HealthCheckRequest());
    hv1::HealthCheckResponse r;
    ASSERT_TRUE(w->reader->Read(&r)) << i;
    watches.push_back(std::move(w));
  }
  auto refused = [&] {
    grpc::ClientContext ctx;
    auto reader = stub->Watch(&ctx, hv1::HealthCheckRequest());
    hv1::HealthCheckResponse r;
    const bool read = reader->Read(&r);
    if (read) ctx.TryCancel();
    while (reader->Read(&r)) {
    }
    const grpc::Status st = reader->Finish();
    return !read && st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
           st.error_message() == "too many health watches";
  };
  EXPECT_TRUE(refused());
  EXPECT_EQ(checkHealth(s, ""), hv1::HealthCheckResponse::SERVING);
  watches.back()->ctx.TryCancel();
  EXPECT_FALSE(watches.back()->reader->Finish().ok());
  watches.pop_back();
  // The ended watch's thread gives its place back once it has noticed.
  ASSERT_TRUE(qvtest::Eventually([&] { return !refused(); }, kWait));
  for (auto& w : watches) w->ctx.TryCancel();
  for (auto& w : watches) (void)w->reader->Finish();
}

TEST(Server, DrainingRefusesNewSearchesAndLetsRunningOnesFinish) {
  auto search = std::make_shared<ScriptedSearch>();
  TestServer s({.Search = search});
  auto stub = v1::SearchService::NewStub(s.channel());
  grpc::ClientContext running;
  auto reader = openGate(*stub, running);

  auto stop = s.StopInBackground(std::chrono::hours(1));
  waitDraining(s.health());
  for (const char* index : {"gate", "inline", "pool"}) {
    grpc::ClientContext late;
    auto refused = stub->Search(&late, searchFor(index, 1));
    expectDrainingRefusal(*refused, index);
  }
  EXPECT_EQ(search->entered.load(), 1);
  EXPECT_EQ(search->sent.load(), 0u);

  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  releaseAndFinish(search->release, *reader);
  expectStopped(stop);
  EXPECT_FALSE(search->cancelled.IsSet());
}

TEST(Server, ASearchOutlivingTheGracePeriodIsCancelled) {
  auto search = std::make_shared<ScriptedSearch>();
  TestServer s({.Search = search});
  auto stub = v1::SearchService::NewStub(s.channel());
  grpc::ClientContext running;
  auto reader = openGate(*stub, running);
  auto stop = s.StopInBackground(100ms);
  expectStopped(stop);
  EXPECT_TRUE(search->cancelled.IsSet());
  v1::SearchResponse r;
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_FALSE(reader->Finish().ok());
}

TEST(Server, ASearchsContextEndsWithItsCallerOrItsDeadline) {
  struct Case {
    const char* name;
    bool cancel;
    grpc::StatusCode code;
    base::Error ended;
  };
  const Case cases[] = {
      {"client cancels", true, grpc::StatusCode::CANCELLED, base::ErrCanceled},
      {"deadline passes", false, grpc::StatusCode::DEADLINE_EXCEEDED, base::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    auto search = std::make_shared<ScriptedSearch>();
    TestServer s({.Search = search});
    auto stub = v1::SearchService::NewStub(s.channel());
    grpc::ClientContext ctx;
    if (!c.cancel) ctx.set_deadline(std::chrono::system_clock::now() + 500ms);
    auto reader = openGate(*stub, ctx);
    if (c.cancel) ctx.TryCancel();
    EXPECT_TRUE(setWithin(search->cancelled)) << c.name;
    EXPECT_TRUE(base::Is(search->contextEnd(), c.ended)) << c.name << ": " << search->contextEnd().Message();
    EXPECT_EQ(reader->Finish().error_code(), c.code) << c.name;
    // Over for the frame too: the drain finds nothing running.
    auto stop = s.StopInBackground(std::chrono::hours(1));
    expectStopped(stop, c.name);
  }
}

TEST(Server, ASlowSearchReaderBoundsTheSendQueueAndCanLeave) {
  for (bool leave : {false, true}) {
    auto search = std::make_shared<ScriptedSearch>();
    TestServer s({.Search = search});
    auto stub = v1::SearchService::NewStub(narrowChannel(s));
    constexpr uint32_t kCount = 400, kBytes = 16384;
    grpc::ClientContext ctx;
    auto reader = stub->Search(&ctx, searchFor("pool", kCount, kBytes));
    ASSERT_TRUE(qvtest::Eventually([&] { return SendQueueFiguresOf(s.server()).Waits >= 1; }));
    EXPECT_EQ(SendQueueFiguresOf(s.server()).MostQueued, static_cast<int64_t>(kSendQueueDepth));
    EXPECT_LT(search->sent.load(), kCount);
    if (!leave) {
      EXPECT_TRUE(readSearch(*reader, kCount, kBytes).ok());
      EXPECT_EQ(search->sent.load(), kCount);
    } else {
      ctx.TryCancel();
      EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    auto stop = s.StopInBackground(std::chrono::hours(1));
    expectStopped(stop, std::to_string(leave));
  }
}

// Echoes every envelope of Exchange; Advertise is left to the base.
class EchoPlacement final : public UnimplementedPlacementServiceServer {
 public:
  base::Error Exchange(ServerStream<v1::SoftStateEnvelope, v1::SoftStateEnvelope>& stream) override {
    while (true) {
      auto msg = stream.Recv();
      if (!msg) return msg.error() == base::ErrEOF ? base::Error() : msg.error();
      msg->set_hop_count(msg->hop_count() + 1);
      RETURN_IF_ERROR(stream.Send(*msg));
    }
  }
};

TEST(Server, BidirectionalStreamsAndTheirUnimplementedAnswers) {
  TestServer s({.Placement = std::make_shared<EchoPlacement>()});
  auto stub = v1::PlacementService::NewStub(s.channel());
  {
    grpc::ClientContext ctx;
    auto stream = stub->Exchange(&ctx);
    for (uint64_t i = 1; i <= 3; ++i) {
      v1::SoftStateEnvelope out;
      out.set_sequence(i);
      ASSERT_TRUE(stream->Write(out));
      v1::SoftStateEnvelope in;
      ASSERT_TRUE(stream->Read(&in));
      EXPECT_EQ(in.sequence(), i);
      EXPECT_EQ(in.hop_count(), 1u);
    }
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  {
    grpc::ClientContext ctx;
    auto stream = stub->Advertise(&ctx);
    v1::PlacementDirective d;
    EXPECT_FALSE(stream->Read(&d));
    grpc::Status st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method Advertise not implemented");
  }
  {
    grpc::ClientContext ctx;
    v1::PlacementSnapshot snap;
    grpc::Status st = stub->Lookup(&ctx, v1::PlacementLookupRequest(), &snap);
    EXPECT_EQ(st.error_message(), "method Lookup not implemented");
  }
}

// Takes Advertise whole: answers each advertisement with a directive that
// names its node, and ends with the first error of a receive.
class WholeAdvertisePlacement final : public UnimplementedPlacementServiceServer {
 public:
  base::Error Advertise(ServerStream<v1::WorkerAdvertisement, v1::PlacementDirective>& stream) override {
    while (true) {
      auto ad = stream.Recv();
      if (!ad) return ad.error() == base::ErrEOF ? base::Error() : ad.error();
      v1::PlacementDirective d;
      d.add_prewarm_segment_ids(ad->node_id());
      RETURN_IF_ERROR(stream.Send(std::move(d)));
    }
  }
};

// Advertise is read as bytes and parsed by the frame: a handler that takes
// the stream whole gets each advertisement parsed and its directives sent,
// and bytes that are no advertisement fail its receive with
// INVALID_ARGUMENT, which ends the stream (gRPC would have reported them as
// the client's close, and the stream would have ended OK).
TEST(Server, AnAdvertiseStreamTakenWholeFailsOnBytesThatAreNoAdvertisement) {
  TestServer s({.Placement = std::make_shared<WholeAdvertisePlacement>()});
  auto channel = s.channel();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(),
          grpc::internal::RpcMethod("/quorvantis.v1.PlacementService/Advertise",
                                    grpc::internal::RpcMethod::BIDI_STREAMING),
          &ctx));
  auto write = [&](const std::string& bytes) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer b(&slice, 1);
    return stream->Write(b);
  };
  v1::WorkerAdvertisement ad;
  ad.set_node_id("w1");
  ASSERT_TRUE(write(ad.SerializeAsString()));
  grpc::ByteBuffer got;
  ASSERT_TRUE(stream->Read(&got));
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(got.Dump(&slices).ok());
  std::string bytes;
  for (const grpc::Slice& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  v1::PlacementDirective d;
  ASSERT_TRUE(d.ParseFromString(bytes));
  ASSERT_EQ(d.prewarm_segment_ids_size(), 1);
  EXPECT_EQ(d.prewarm_segment_ids(0), "w1");
  // Field 1 (node_id) said to be 127 bytes long, and nothing after it.
  (void)write(std::string("\x0a\x7f", 2));
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  EXPECT_EQ(st.error_message(), "rpc: undecodable stream message");
}

// Answers a lookup with as many candidates as segments asked for, refuses
// one that names none, and notes the thread that answered.
class NamingPlacement final : public UnimplementedPlacementServiceServer {
 public:
  explicit NamingPlacement(bool inlined) : inlined_(inlined) {}
  base::Result<v1::PlacementSnapshot> Lookup(const base::Context&, const v1::PlacementLookupRequest& req) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mu_);
      threads_.emplace_back(name);
      ids_.insert(std::this_thread::get_id());
    }
    if (req.segment_ids_size() == 0) return base::Err(base::StatusErr(base::StatusCode::kInvalidArgument, "no segments"));
    v1::PlacementSnapshot snap;
    for (const std::string& id : req.segment_ids()) snap.add_candidates()->set_segment_id(id);
    return snap;
  }
  bool LookupAnswersInline(const v1::PlacementLookupRequest&) const override { return inlined_; }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  size_t distinctThreads() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  const bool inlined_;
  mutable std::mutex mu_;
  std::vector<std::string> threads_;
  std::set<std::thread::id> ids_;
};

// A server that may use several cores polls a queue per core, and the
// calls of different connections are carried on by different queues'
// threads: inline, with no hand-off to a handler thread.
TEST(Server, CallsOfDifferentConnectionsRunOnDifferentQueues) {
  const size_t queues = internal::Frame::queueCount();
  if (queues < 2) GTEST_SKIP() << "the process may use one core";
  auto placement = std::make_shared<NamingPlacement>(true);
  TestServer s({.Placement = placement});
  constexpr int kConnections = 16;  // all on one queue: a chance of 2^-15 at two queues
  for (int i = 0; i < kConnections; i++) {
    grpc::ChannelArguments args;
    args.SetInt("qv.test.connection", i);  // channel arguments of its own: a connection of its own
    auto stub = v1::PlacementService::NewStub(
        grpc::CreateCustomChannel(s.address(), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    v1::PlacementLookupRequest req;
    req.add_segment_ids("a");
    v1::PlacementSnapshot snap;
    ASSERT_TRUE(stub->Lookup(&ctx, req, &snap).ok());
  }
  for (const std::string& t : placement->threads()) EXPECT_EQ(t, internal::Frame::kQueueThreadName);
  EXPECT_GE(placement->distinctThreads(), 2u);
  EXPECT_LE(placement->distinctThreads(), queues);
  EXPECT_EQ(s.Stop(1s), ErrServerStopped);
}

// Answers a lookup with no candidates, noting the scheduler slice of the
// thread that answered.
class SlicePlacement final : public UnimplementedPlacementServiceServer {
 public:
  explicit SlicePlacement(bool inlined) : inlined_(inlined) {}
  base::Result<v1::PlacementSnapshot> Lookup(const base::Context&, const v1::PlacementLookupRequest&) override {
    std::lock_guard lock(mu_);
    slices_.push_back(base::ThreadSlice());
    return v1::PlacementSnapshot();
  }
  bool LookupAnswersInline(const v1::PlacementLookupRequest&) const override { return inlined_; }
  std::vector<base::Duration> slices() const {
    std::lock_guard lock(mu_);
    return slices_;
  }

 private:
  const bool inlined_;
  mutable std::mutex mu_;
  std::vector<base::Duration> slices_;
};

// The slices of the threads that answered lookups on a server of their
// own, one lookup per connection over a few connections (so over several
// queues).
std::vector<base::Duration> answeringSlices(bool inlined) {
  auto placement = std::make_shared<SlicePlacement>(inlined);
  TestServer s({.Placement = placement});
  for (int i = 0; i < 4; i++) {
    grpc::ChannelArguments args;
    args.SetInt("qv.test.connection", i);
    auto stub = v1::PlacementService::NewStub(
        grpc::CreateCustomChannel(s.address(), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    v1::PlacementSnapshot snap;
    EXPECT_TRUE(stub->Lookup(&ctx, v1::PlacementLookupRequest(), &snap).ok());
  }
  EXPECT_EQ(s.Stop(1s), ErrServerStopped);
  return placement->slices();
}

// The queues' threads ask for a short slice, so that one woken for a call
// takes a busy CPU at once; the handler threads keep the kernel's own.
TEST(Server, TheQueuesThreadsRunWithAShortSlice) {
  const base::Duration standard = base::ThreadSlice();
  if (standard == base::Duration::zero()) GTEST_SKIP() << "this kernel reports no slice";
  // Whether this kernel keeps a slice of a thread's own (Linux 6.12 on);
  // an older one keeps its default.
  bool keeps = false;
  std::thread([&] {
    keeps = base::SetThreadSlice(internal::Frame::kQueueSlice) && base::ThreadSlice() == internal::Frame::kQueueSlice;
  }).join();
  base::internal::RefuseThreadSlices(0);
  const std::vector<base::Duration> onQueues = answeringSlices(true);
  ASSERT_EQ(onQueues.size(), 4u);
  for (base::Duration d : onQueues) EXPECT_EQ(d, keeps ? internal::Frame::kQueueSlice : standard);
  const std::vector<base::Duration> onPool = answeringSlices(false);
  ASSERT_EQ(onPool.size(), 4u);
  for (base::Duration d : onPool) EXPECT_EQ(d, standard);
}

// A kernel that refuses the slice leaves the queues' threads as they were,
// and the server answers as ever.
TEST(Server, ARefusedSliceLeavesTheQueuesThreadsServing) {
  struct clear {
    ~clear() { base::internal::RefuseThreadSlices(0); }
  } clearAtEnd;
  base::internal::RefuseThreadSlices(EPERM);
  const std::vector<base::Duration> onQueues = answeringSlices(true);
  ASSERT_EQ(onQueues.size(), 4u);
  for (base::Duration d : onQueues) EXPECT_EQ(d, base::ThreadSlice());
}

// Every search runs inline; one of index "hold" holds its queue's thread
// until released (a long search), any other answers one message.
class HoldingInlineSearch final : public UnimplementedSearchServiceServer {
 public:
  base::Error Search(const v1::SearchRequest& req, ServerWriter<v1::SearchResponse>& stream) override {
    if (req.index() == "hold") {
      entered.Set();
      RETURN_IF_ERROR(release.Wait(stream.Context()));
    }
    return stream.Send(v1::SearchResponse());
  }
  bool AnswersInline(const v1::SearchRequest&) const override { return true; }

  base::Event entered, release;
};

// A search arriving while its connection's queue thread is held by another
// one is answered by another queue's thread, not after the first.
TEST(Server, ASearchBehindOneHoldingItsQueuesThreadIsAnsweredByAnother) {
  if (internal::Frame::queueCount() < 2) GTEST_SKIP() << "the process may use one core";
  auto search = std::make_shared<HoldingInlineSearch>();
  TestServer s({.Search = search});
  auto stub = v1::SearchService::NewStub(s.channel());  // one connection for both
  grpc::ClientContext holding;
  auto held = stub->Search(&holding, searchFor("hold"));
  ASSERT_TRUE(setWithin(search->entered));
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    auto reader = stub->Search(&ctx, searchFor("quick"));
    v1::SearchResponse r;
    EXPECT_TRUE(reader->Read(&r));
    EXPECT_TRUE(reader->Finish().ok());
  }
  EXPECT_FALSE(search->release.IsSet());
  search->release.Set();
  v1::SearchResponse r;
  EXPECT_TRUE(held->Read(&r));
  EXPECT_TRUE(held->Finish().ok());
  EXPECT_EQ(s.Stop(1s), ErrServerStopped);
}

// A lookup whose implementation never waits is answered on the queue's
// thread; any other goes to a handler thread. Both answer alike, errors too.
TEST(Server, ALookupThatNeverWaitsIsAnsweredOnTheQueuesThread) {
  for (bool inlined : {true, false}) {
    SCOPED_TRACE(inlined ? "inline" : "pooled");
    auto placement = std::make_shared<NamingPlacement>(inlined);
    TestServer s({.Placement = placement});
    auto stub = v1::PlacementService::NewStub(s.channel());
    {
      grpc::ClientContext ctx;
      v1::PlacementLookupRequest req;
      req.add_segment_ids("a");
      req.add_segment_ids("b");
      v1::PlacementSnapshot snap;
      grpc::Status st = stub->Lookup(&ctx, req, &snap);
      ASSERT_TRUE(st.ok()) << st.error_message();
      ASSERT_EQ(snap.candidates_size(), 2);
      EXPECT_EQ(snap.candidates(1).segment_id(), "b");
    }
    {
      grpc::ClientContext ctx;
      v1::PlacementSnapshot snap;
      grpc::Status st = stub->Lookup(&ctx, v1::PlacementLookupRequest(), &snap);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), "no segments");
    }
    const std::vector<std::string> threads = placement->threads();
    ASSERT_EQ(threads.size(), 2u);
    for (const std::string& t : threads) EXPECT_EQ(t == internal::Frame::kHandlerThreadName, !inlined) << t;
    EXPECT_EQ(s.Stop(1s), ErrServerStopped);
  }
}

// A search that waits only for client calls it makes through its queue's
// loop, for requests of index "loop": it asks its own server's health
// (index "self"; only a thread that runs the server's queue can answer
// it), or waits until a search of no such index has come (index "wait":
// on an alarm of its loop, which that search cancels). Any search may wait
// for release_ instead, wherever it runs ("park"). Each notes whether it
// was lent a loop, and on which thread it ran.
class LoopSearch final : public UnimplementedSearchServiceServer {
 public:
  base::Error Search(const v1::SearchRequest& req, ServerWriter<v1::SearchResponse>& stream) override {
    QueueLoop* loop = QueueLoop::Current();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::shared_ptr<grpc::Channel> self;
    {
      std::lock_guard lock(mu_);
      lent_.push_back(loop != nullptr);
      threads_.emplace_back(name);
      self = self_;
    }
    v1::SearchResponse r;
    if (req.catalog_generation() == "self") {
      if (loop == nullptr) return base::NewError("no loop");
      auto stub = hv1::Health::NewStub(self);
      grpc::ClientContext ctx;
      hv1::HealthCheckResponse resp;
      grpc::Status st;
      struct doneTag final : QueueTag {
        bool done = false;
        void complete(bool) override { done = true; }
      } tag;
      grpc::CompletionQueue* q = loop->Hold();
      auto call = stub->PrepareAsyncCheck(&ctx, hv1::HealthCheckRequest(), q);
      call->StartCall();
      call->Finish(&resp, &st, &tag);
      loop->RunUntil([&] { return tag.done; });
      call.reset();
      loop->Release();
      if (!st.ok()) return base::NewError(st.error_message());
      r.mutable_header()->set_query_id(hv1::HealthCheckResponse::ServingStatus_Name(resp.status()));
    } else if (req.catalog_generation() == "wait") {
      if (loop == nullptr) return base::NewError("no loop");
      CallQueue hold;  // outlives the alarm
      grpc::Alarm alarm;
      struct firedTag final : QueueTag {
        bool fired = false;
        void complete(bool) override { fired = true; }
      } tag;
      {
        std::lock_guard lock(mu_);
        base::HappensBefore(&tag);
        alarm.Set(hold.queue(), std::chrono::system_clock::now() + kWait, &tag);
        if (after_.load() > 0) alarm.Cancel();
        alarms_.insert(&alarm);
        waitingCount_.fetch_add(1);
      }
      waiting_.Set();
      hold.RunUntil([&] { return tag.fired; });
      {
        std::lock_guard lock(mu_);
        alarms_.erase(&alarm);
      }
      r.mutable_header()->set_query_id(after_.load() > 0 ? "waited" : "never woken");
    } else if (req.catalog_generation() == "park") {
      parked_.Set();
      RETURN_IF_ERROR(release_.Wait(stream.Context()));
      r.mutable_header()->set_query_id("parked");
    } else if (req.catalog_generation() == "hold") {
      if (loop == nullptr) return base::NewError("no loop");
      waiting_.Set();
      loop->RunUntil([&] { return static_cast<bool>(stream.Context().Err()); });
      held_.Set();
      return stream.Context().Err();
    } else {
      std::lock_guard lock(mu_);
      after_.fetch_add(1);
      for (grpc::Alarm* a : alarms_) a->Cancel();
      r.mutable_header()->set_query_id("after");
    }
    return stream.Send(std::move(r));
  }
  bool AnswersOnLoop(const v1::SearchRequest& req) const override { return req.index() == "loop"; }

  // The channel to the server this search runs on, before the first call.
  void setSelf(std::shared_ptr<grpc::Channel> self) {
    std::lock_guard lock(mu_);
    self_ = std::move(self);
  }
  // Per search, in the order they started: whether a loop was lent, and
  // the thread.
  std::vector<bool> lent() {
    std::lock_guard lock(mu_);
    return lent_;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  base::Event waiting_;  // a "wait" or "hold" search waits
  base::Event held_;     // a "hold" search saw its call end
  base::Event parked_, release_;  // a "park" search waits, until release_
  std::atomic<int> waitingCount_{0};  // "wait" searches that have waited

 private:
  std::atomic<int> after_{0};
  std::mutex mu_;
  std::set<grpc::Alarm*> alarms_;  // of the "wait" searches waiting; guarded by mu_
  std::shared_ptr<grpc::Channel> self_;  // guarded by mu_
  std::vector<bool> lent_;               // guarded by mu_
  std::vector<std::string> threads_;     // guarded by mu_
};

// The one reply of a search to req, or its failure.
std::string loopSearch(v1::SearchService::Stub& stub, const v1::SearchRequest& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  auto reader = stub.Search(&ctx, req);
  v1::SearchResponse r;
  std::string got;
  while (reader->Read(&r)) got = r.header().query_id();
  grpc::Status st = reader->Finish();
  return st.ok() ? got : "failed: " + st.error_message();
}

// A search that waits only on its queue's loop runs on the queue's thread,
// which serves the queue while the search waits: the search can even call
// its own server. A search arriving meanwhile, on the same connection, is
// lent the loop of another queue whose thread is free, and with one queue
// only, is served on a handler thread, never lent the loop already lent; a
// search that does not say so is not lent one either.
TEST(Server, ASearchWaitingOnItsQueuesLoopRunsOnTheQueuesThread) {
  auto search = std::make_shared<LoopSearch>();
  TestServer s({.Search = search});
  search->setSelf(s.channel());
  auto stub = v1::SearchService::NewStub(s.channel());
  const bool queuesFree = internal::Frame::queueCount() > 1;

  EXPECT_EQ(loopSearch(*stub, searchFor("loop", 0, 0, "self")), "SERVING");
  // The second "loop" search comes while the first waits for it.
  auto first = std::async(std::launch::async, [&] { return loopSearch(*stub, searchFor("loop", 0, 0, "wait")); });
  ASSERT_TRUE(setWithin(search->waiting_));
  EXPECT_EQ(loopSearch(*stub, searchFor("loop")), "after");
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(first.get(), "waited");
  EXPECT_EQ(loopSearch(*stub, searchFor("pool", 0, 0, "self")), "failed: no loop");

  EXPECT_EQ(search->lent(), (std::vector<bool>{true, true, queuesFree, false}));
  const std::vector<std::string> threads = search->threads();
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads[0], internal::Frame::kQueueThreadName);
  EXPECT_EQ(threads[1], internal::Frame::kQueueThreadName);
  EXPECT_EQ(threads[2], queuesFree ? internal::Frame::kQueueThreadName : internal::Frame::kHandlerThreadName);
  EXPECT_EQ(threads[3], internal::Frame::kHandlerThreadName);
  EXPECT_EQ(s.Stop(1s), ErrServerStopped);
}

// A search that waits only on its queue's loop is lent it beside a
// stream whose handler runs on the pool: the queue's thread completes that
// stream's writes whenever the search waits.
TEST(Server, ASearchIsLentItsQueuesLoopBesideAStreamOnThePool) {
  auto search = std::make_shared<LoopSearch>();
  TestServer s({.Search = search});
  search->setSelf(s.channel());
  auto stub = v1::SearchService::NewStub(s.channel());

  auto parked = std::async(std::launch::async, [&] { return loopSearch(*stub, searchFor("pool", 0, 0, "park")); });
  ASSERT_TRUE(setWithin(search->parked_));
  EXPECT_EQ(loopSearch(*stub, searchFor("loop", 0, 0, "self")), "SERVING");
  search->release_.Set();
  ASSERT_EQ(parked.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(parked.get(), "parked");
  EXPECT_EQ(search->lent(), (std::vector<bool>{false, true}));
  EXPECT_EQ(s.Stop(1s), ErrServerStopped);
}

// Searches waiting on their queues' loops, all on one connection, each
// take a queue thread of their own while one is free, not the pool; once
// every queue's thread holds one, the next is still answered at once, on
// the pool (it wakes the others: none could go on before it).
TEST(Server, SearchesWaitingOnLoopsSpreadOverTheFreeQueuesThenGoToThePool) {
  const int queues = static_cast<int>(internal::Frame::queueCount());
  if (queues < 2) GTEST_SKIP() << "the process may use one core";
  auto search = std::make_shared<LoopSearch>();
  TestServer s({.Search = search});
  auto stub = v1::SearchService::NewStub(s.channel());  // one connection for all

  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < queues; i++) {
    waiting.push_back(std::async(std::launch::async, [&] { return loopSearch(*stub, searchFor("loop", 0, 0, "wait")); }));
    // One at a time: each finds the others' queues busy.
    ASSERT_TRUE(qvtest::Eventually([&] { return search->waitingCount_.load() == i + 1; }, kWait)) << i;
  }
  EXPECT_EQ(loopSearch(*stub, searchFor("loop")), "after");
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(w.get(), "waited");
  }

  std::vector<bool> lent(static_cast<size_t>(queues), true);
  lent.push_back(false);
  EXPECT_EQ(search->lent(), lent);
  const std::vector<std::string> threads = search->threads();
  ASSERT_EQ(threads.size(), static_cast<size_t>(queues) + 1);
  for (int i = 0; i < queues; i++) EXPECT_EQ(threads[static_cast<size_t>(i)], internal::Frame::kQueueThreadName) << i;
  EXPECT_EQ(threads.back(), internal::Frame::kHandlerThreadName);
  EXPECT_EQ(s.Stop(1s), ErrServerStopped);
}

// A drain whose grace period passes while a search holds its queue's loop
// ends that search's call; the search, still running the queue, sees the
// end and returns, and the server stops.
TEST(Server, ADrainEndsASearchHoldingItsQueuesLoop) {
  auto search = std::make_shared<LoopSearch>();
  TestServer s({.Search = search});
  search->setSelf(s.channel());
  auto stub = v1::SearchService::NewStub(s.channel());

  auto held = std::async(std::launch::async, [&] { return loopSearch(*stub, searchFor("loop", 0, 0, "hold")); });
  ASSERT_TRUE(setWithin(search->waiting_));
  std::future<base::Error> stopped = s.StopInBackground(50ms);
  EXPECT_TRUE(setWithin(search->held_));
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(stopped.get(), ErrServerStopped);
  ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(held.get().starts_with("failed: "));
  EXPECT_EQ(search->lent(), (std::vector<bool>{true}));
}

// Resolve answers with the index it was asked for, or the status it carries.
class EchoCatalog final : public UnimplementedCatalogServiceServer {
 public:
  base::Result<v1::CatalogGeneration> Resolve(const base::Context&, const v1::ResolveCatalogRequest& req) override {
    if (req.index() == "missing") return base::Err(base::StatusErr(base::StatusCode::kNotFound, "no such index"));
    if (req.index() == "plain") return base::Err(base::NewError("plain failure"));
    v1::CatalogGeneration g;
    g.set_index(req.index());
    return g;
  }
};

TEST(Server, UnaryResultsErrorsAndMessageLimits) {
  TestServer s({.Catalog = std::make_shared<EchoCatalog>()}, /*maxRecv=*/64, /*maxSend=*/-1);
  auto stub = v1::CatalogService::NewStub(s.channel());
  struct Case {
    std::string index;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"books", grpc::StatusCode::OK, ""},
      {"missing", grpc::StatusCode::NOT_FOUND, "no such index"},
      {"plain", grpc::StatusCode::UNKNOWN, "plain failure"},
      {std::string(100, 'x'), grpc::StatusCode::RESOURCE_EXHAUSTED, ""},  // over the 64-byte limit
  };
  for (const Case& c : cases) {
    grpc::ClientContext ctx;
    v1::ResolveCatalogRequest req;
    req.set_index(c.index);
    v1::CatalogGeneration resp;
    grpc::Status st = stub->Resolve(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.index;
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message);
    }
    if (st.ok()) {
      EXPECT_EQ(resp.index(), c.index);
    }
  }
}

TEST(Server, LimitsOfZeroOrBelowStandForFourMebibytes) {
  TestServer s({.Catalog = std::make_shared<EchoCatalog>()}, /*maxRecv=*/0, /*maxSend=*/-1);
  auto stub = v1::CatalogService::NewStub(s.channel());
  // The request is the index (tag, length, bytes) and nothing else; the
  // answer echoes it, so both directions see the same size.
  for (auto [size, code] : {std::pair{size_t{4194304 - 16}, grpc::StatusCode::OK},
                            std::pair{size_t{4194304 + 16}, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    grpc::ClientContext ctx;
    v1::ResolveCatalogRequest req;
    req.set_index(std::string(size, 'x'));
    v1::CatalogGeneration resp;
    EXPECT_EQ(stub->Resolve(&ctx, req, &resp).error_code(), code) << size;
  }
}

}  // namespace
}  // namespace quorvantis::rpc

namespace quorvantis::rpc {
namespace {

int64_t residentBytes() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  const size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoll(status->substr(at + 6)) * 1024;
}

// A hostile client floods the server with streams of one method over raw
// HTTP/2 for a bounded time: resetting each at once ("rapid reset"), or
// leaving each open after acknowledging the server's SETTINGS (so that the
// bound on concurrent streams holds for it). The process grows by less
// than a stated bound (generous: the sanitizers hold freed memory back for
// a while) and the server answers afterwards; under the flood of open
// streams another client's calls keep answering. Under rapid reset, and
// under open streams from a client that never acknowledges SETTINGS, the
// installed gRPC lets the flooding connection hold the server's one
// completion-queue thread (other calls wait for the flood to end) and does
// not bound the open streams: the README's operating notes say so.
TEST(Server, StreamFloodsStayWithinBounds) {
  constexpr int64_t kGrowthBound = int64_t{1} << 30;  // a release build grows by tens of MB
  auto search = std::make_shared<ScriptedSearch>();
  TestServer s({.Search = search});
  auto stub = hv1::Health::NewStub(s.channel());
  struct Case {
    const char* name;
    bool reset, ack, othersAnswer;
  };
  const Case kCases[] = {{"rapid reset", true, false, false}, {"left open", false, true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t before = residentBytes();
    auto flood = std::async(std::launch::async, [&] {
      return qvtest::Flood({.Address = s.address(),
                            .Path = "/quorvantis.v1.SearchService/Search",
                            .Reset = c.reset,
                            .AckSettings = c.ack,
                            .For = std::chrono::seconds(3)});
    });
    int answered = 0;
    std::chrono::steady_clock::duration slowest{};
    while (flood.wait_for(0s) != std::future_status::ready) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 30s);
      hv1::HealthCheckResponse resp;
      const auto start = std::chrono::steady_clock::now();
      const grpc::Status st = stub->Check(&ctx, hv1::HealthCheckRequest(), &resp);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      EXPECT_TRUE(st.ok()) << st.error_message();
      if (st.ok()) answered++;
    }
    const qvtest::FloodResult r = flood.get();
    const int64_t grown = residentBytes() - before;
    std::printf("%s: %lld streams on %lld connections; %d other calls answered, the slowest in %.1f ms; grown %lld MB\n",
                c.name, static_cast<long long>(r.Streams), static_cast<long long>(r.Connections), answered,
                std::chrono::duration<double, std::milli>(slowest).count(), static_cast<long long>(grown >> 20));
    EXPECT_GT(r.Streams, 1000) << r.Error;
    EXPECT_LT(grown, kGrowthBound);
    if (c.othersAnswer) {
      EXPECT_GT(answered, 1);
      EXPECT_LT(slowest, 2s);
    }
    EXPECT_EQ(checkHealth(s, ""), hv1::HealthCheckResponse::SERVING);
  }
}

}  // namespace
}  // namespace quorvantis::rpc
