// Test support of the admin service: a gRPC server on 127.0.0.1:0, a
// collector that reports exactly the series a test gives it, and a stream
// writer whose sends a test can hold up.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "internal/admin/service.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/registry.h"
#include "internal/rpc/server.h"
#include "quorvantis/v1/admin.grpc.pb.h"
#include "test/testing.h"

namespace quorvantis::admin::testing {

using namespace std::chrono_literals;

// Bounds every wait; generous for sanitized runs.
inline constexpr base::Duration kBound = 60s;

// An AdminService (or any) server on 127.0.0.1:0 until destroyed.
class servedNode {
 public:
  explicit servedNode(std::shared_ptr<rpc::AdminServiceServer> admin) {
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(lis.has_value());
    listener_ = std::make_unique<rpc::Listener>(std::move(*lis));
    rpc::Services services;
    services.Admin = std::move(admin);
    std::tie(server_, health_) = rpc::NewServer(0, 0, 0s, services);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(*listener_); });
  }
  ~servedNode() {
    rpc::GracefulStop(*server_, *health_, 1s);
    (void)serving_.get();
  }
  const std::string& addr() const { return listener_->Addr(); }
  std::unique_ptr<v1::AdminService::Stub> stub() const {
    return v1::AdminService::NewStub(grpc::CreateChannel(addr(), grpc::InsecureChannelCredentials()));
  }

 private:
  std::unique_ptr<rpc::Listener> listener_;
  std::unique_ptr<rpc::Server> server_;
  std::shared_ptr<rpc::HealthServer> health_;
  std::future<base::Error> serving_;
};

// Reports the given families' series as they are (or fails with err).
class fixedCollector final : public metrics::Collector {
 public:
  struct Family {
    metrics::Desc desc;
    std::vector<metrics::Metric> series;
  };
  explicit fixedCollector(std::vector<Family> families, base::Error err = {})
      : families_(std::move(families)), err_(std::move(err)) {}
  std::vector<const metrics::Desc*> Describe() const override {
    std::vector<const metrics::Desc*> out;
    for (const Family& f : families_) out.push_back(&f.desc);
    return out;
  }
  base::Error Collect(std::vector<metrics::Collected>& out) const override {
    if (err_) return err_;
    for (const Family& f : families_) {
      for (const metrics::Metric& m : f.series) out.push_back({&f.desc, m});
    }
    return {};
  }

 private:
  std::vector<Family> families_;
  base::Error err_;
};

// A registry whose gatherer reports only c (no admin families).
inline metrics::Registry registryOf(std::shared_ptr<metrics::Collector> c) {
  auto reg = std::make_shared<metrics::CollectorRegistry>(false);
  EXPECT_FALSE(reg->Register(std::move(c)));
  metrics::Registry r;
  r.Gatherer = reg;
  return r;
}

// A server stream writer under the test's control: Send records the frame
// and, while held, waits until released or the context ends.
template <typename Frame>
class heldWriter final : public rpc::ServerWriter<Frame> {
 public:
  explicit heldWriter(const base::Context& parent) { std::tie(ctx_, cancel_) = base::WithCancel(parent); }
  using rpc::ServerWriter<Frame>::Send;
  base::Error Send(Frame&& f) override {
    std::unique_lock<std::mutex> l(mu_);
    frames_.push_back(std::move(f));
    ++entered_;
    cv_.notify_all();
    if (!cv_.wait(l, ctx_.Done().token(), [&] { return !held_; })) return ctx_.Err();
    return {};
  }
  const base::Context& Context() const override { return ctx_; }

  void hold(bool h) {
    std::lock_guard<std::mutex> l(mu_);
    held_ = h;
    cv_.notify_all();
  }
  void cancel() { cancel_(); }
  // Waits until n sends have begun, for at most d.
  bool waitEntered(size_t n, base::Duration d = kBound) {
    auto [bound, stop] = base::WithTimeout(base::Background(), d);
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait(l, bound.Done().token(), [&] { return entered_ >= n; });
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> l(mu_);
    return frames_;
  }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // a send began, or the hold changed
  std::vector<Frame> frames_;       // guarded by mu_
  size_t entered_ = 0;              // guarded by mu_
  bool held_ = false;               // guarded by mu_
};

}  // namespace quorvantis::admin::testing
