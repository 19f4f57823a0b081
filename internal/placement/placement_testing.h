// Test support: a PlacementService implementation served by the project's
// server frame on 127.0.0.1 port 0, with a client of it.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "internal/rpc/internal_services.h"
#include "internal/rpc/server.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "test/testing.h"

namespace quorvantis::placement {

// Listens, serves on a thread of its own and connects a stub to it, all in the constructor. Stop
// must end Serve before the members go, as the serving thread uses them; the destructor sees to
// that if the test has not.
class servedPlacement {
 public:
  static constexpr auto kWait = std::chrono::seconds(30);

  explicit servedPlacement(std::shared_ptr<rpc::PlacementServiceServer> service) {
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    EXPECT_OK(lis);
    // A failed listen leaves server_ and listener_ null: Stop then does nothing, and addr() must
    // not be called.
    if (!lis) return;
    listener_ = std::make_unique<rpc::Listener>(std::move(*lis));
    rpc::Services services;
    services.Placement = std::move(service);
    std::tie(server_, health_) = rpc::NewServer(0, 0, std::chrono::seconds(0), services);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(*listener_); });
    // Port 0 lets the system choose, so the address is asked of the listener.
    stub_ = v1::PlacementService::NewStub(grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials()));
  }
  ~servedPlacement() { Stop(std::chrono::seconds(1)); }
  // Drains the server with the grace period given and waits for Serve to end.
  void Stop(base::Duration grace) {
    // Makes the destructor harmless after an explicit Stop; the future's get() may be called only
    // once.
    if (!server_ || stopped_) return;
    stopped_ = true;
    rpc::GracefulStop(*server_, *health_, grace);
    // A slow stop fails the test here, then get() still waits for Serve.
    EXPECT_EQ(serving_.wait_for(kWait), std::future_status::ready);
    (void)serving_.get();
  }
  servedPlacement(const servedPlacement&) = delete;
  servedPlacement& operator=(const servedPlacement&) = delete;

  const std::shared_ptr<v1::PlacementService::Stub>& stub() const { return stub_; }
  const std::string& addr() const { return listener_->Addr(); }

 private:
  std::unique_ptr<rpc::Listener> listener_;
  std::unique_ptr<rpc::Server> server_;
  std::shared_ptr<rpc::HealthServer> health_;
  std::future<base::Error> serving_;
  std::shared_ptr<v1::PlacementService::Stub> stub_;
  bool stopped_ = false;
};

}  // namespace quorvantis::placement
