// HealthServer: the serving status of the server by service name, served
// through the standard grpc.health.v1 protocol and read in process by the
// draining guard. This system uses the name "" (the whole server) only.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace quorvantis::rpc {

// The statuses of the protocol, with its numbers.
enum class ServingStatus { kUnknown = 0, kServing = 1, kNotServing = 2, kServiceUnknown = 3 };

class HealthServer {
 public:
  // Ignored after Shutdown.
  void SetServingStatus(std::string_view service, ServingStatus status);
  // Sets every known status to NOT_SERVING, for good: later changes are
  // ignored.
  void Shutdown();

  // The status of service; a NOT_FOUND status error "unknown service" for a
  // name never set.
  base::Result<ServingStatus> Check(const base::Context& ctx, std::string_view service) const;
  // Calls send with the current status of service (SERVICE_UNKNOWN for a name
  // never set), then with each change, until ctx ends (its error) or send
  // fails (that error). Each watch holds a thread while it lasts, so at most
  // kMaxWatches run at once; beyond, a watch is refused at once with a
  // RESOURCE_EXHAUSTED status error "too many health watches" (a watcher
  // then polls with Check).
  static constexpr int kMaxWatches = 64;
  base::Error Watch(const base::Context& ctx, std::string_view service,
                    const std::function<base::Error(ServingStatus)>& send) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;  // a status changed
  std::map<std::string, ServingStatus, std::less<>> statuses_;  // guarded by mu_
  bool shutdown_ = false;                                       // guarded by mu_
  mutable int watches_ = 0;                                     // running; guarded by mu_
};

// Whether the whole server ("") is SERVING; any error counts as not.
bool isServing(const base::Context& ctx, const HealthServer& health);

}  // namespace quorvantis::rpc
