// The gRPC binding of HealthServer (grpc.health.v1.Health).
#pragma once

#include <memory>

namespace quorvantis::rpc {

class HealthServer;
class ServiceRegistrar;

void registerHealthServer(ServiceRegistrar& registrar, std::shared_ptr<HealthServer> health);

}  // namespace quorvantis::rpc
