// Where the Register functions put a service, for the server being
// built. Included only by the binding sources: it pulls in gRPC.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <memory>
#include <utility>
#include <vector>

#include "internal/rpc/frame.h"

namespace quorvantis::rpc {

// Where the Register functions put a service: one per server being built.
class ServiceRegistrar {
 public:
  explicit ServiceRegistrar(internal::Frame* frame) : frame_(frame) {}
  internal::Frame* frame() const { return frame_; }
  void add(std::unique_ptr<grpc::Service> s) { services_.push_back(std::move(s)); }
  // A service with methods served through the completion queues: starter
  // asks a queue for their first calls once the server runs.
  void add(std::unique_ptr<grpc::Service> s, internal::queueStarter starter) {
    services_.push_back(std::move(s));
    starters_.push_back(std::move(starter));
  }
  std::vector<std::unique_ptr<grpc::Service>>& services() { return services_; }
  const std::vector<internal::queueStarter>& starters() const { return starters_; }

 private:
  internal::Frame* frame_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::vector<internal::queueStarter> starters_;
};

}  // namespace quorvantis::rpc
