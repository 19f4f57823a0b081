/*
 * Tests the client bridge twice: against a server on a loopback port, where cancelling a context
 * must end a streaming call for client and handler alike, and without a server, where the deadline
 * and the status conversion are checked.
 */
#include "internal/rpc/client.h"

#include <gtest/gtest.h>

#include <future>

#include "base/status.h"
#include "internal/rpc/internal_services.h"
#include "internal/rpc/server.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "test/testing.h"

namespace quorvantis::rpc {
namespace {

using namespace std::chrono_literals;

// Streams frames until its call ends, then reports how it ended.
class EndlessMerge final : public UnimplementedMergeServiceServer {
 public:
  base::Error Merge(const v1::MergeRequest&, ServerWriter<v1::WorkFrame>& stream) override {
    while (true) {
      // A failed Send is the only way out of the loop, so the handler runs until its call ends.
      if (base::Error e = stream.Send(v1::WorkFrame()); e) {
        ended.set_value(stream.Context().Err());
        return e;
      }
    }
  }
  // Can be set only once, so one instance serves a single Merge call.
  std::promise<base::Error> ended;
};

TEST(ClientCall, EndingTheContextCancelsTheCallOnBothSides) {
  auto merge = std::make_shared<EndlessMerge>();
  auto ended = merge->ended.get_future();
  Services services;
  services.Merge = merge;
  auto lis = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis.has_value());
  auto [server, health] = NewServer(0, 0, 0s, services);
  auto serving = std::async(std::launch::async, [&] { return server->Serve(*lis); });
  {
    auto stub = v1::MergeService::NewStub(grpc::CreateChannel(lis->Addr(), grpc::InsecureChannelCredentials()));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ClientCall call(ctx);
    auto reader = stub->Merge(call.get(), v1::MergeRequest());
    v1::WorkFrame f;
    // A received frame proves that the handler is running; cancelling earlier could end the call
    // before Merge started, leaving ended unset.
    ASSERT_TRUE(reader->Read(&f));
    cancel();
    // Frames already received may still be read; Read returns false once the stream is over, and
    // Finish then gives the status.
    while (reader->Read(&f)) {
    }
    base::Error err = ErrorFromStatus(reader->Finish());
    EXPECT_EQ(base::CodeOf(err), base::StatusCode::kCanceled);
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ended.get(), base::ErrCanceled);
  }
  GracefulStop(*server, *health, 1s);
  EXPECT_EQ(serving.get(), ErrServerStopped);
}

TEST(ClientCall, CarriesTheContextDeadlineAndMapsStatuses) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  ClientCall call(ctx);
  // Part of the 30 s has passed by now: after 0.2 s, about 29.8 s is left, within both bounds.
  const auto left = call.get()->deadline() - std::chrono::system_clock::now();
  EXPECT_GT(left, 20s);
  EXPECT_LE(left, 30s);
  cancel();

  EXPECT_OK(ErrorFromStatus(grpc::Status::OK));
  base::Error e = ErrorFromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is draining", "det"));
  const auto* s = base::As<base::StatusError>(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code(), base::StatusCode::kUnavailable);
  EXPECT_EQ(s->message(), "server is draining");
  EXPECT_EQ(s->details(), "det");
}

}  // namespace
}  // namespace quorvantis::rpc
