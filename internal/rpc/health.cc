/*
 * Keeps one serving status per service name under a single mutex and reports it once or as a
 * running watch. Setters change the map and wake the watchers, which reread it, so a watcher sees
 * the latest status and can miss short-lived ones between. Shutdown is final: later updates are
 * dropped.
 */
#include "internal/rpc/health.h"

#include "base/status.h"

namespace quorvantis::rpc {

void HealthServer::SetServingStatus(std::string_view service, ServingStatus status) {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  auto it = statuses_.find(service);
  if (it == statuses_.end()) {
    statuses_.emplace(std::string(service), status);
  } else if (it->second != status) {
    it->second = status;
  } else {
    return;
  }
  changed_.notify_all();
}

void HealthServer::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (auto& [name, status] : statuses_) status = ServingStatus::kNotServing;
  changed_.notify_all();
}

base::Result<ServingStatus> HealthServer::Check(const base::Context& ctx, std::string_view service) const {
  RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(mu_);
  auto it = statuses_.find(service);
  if (it == statuses_.end()) return base::Err(base::StatusErr(base::StatusCode::kNotFound, "unknown service"));
  return it->second;
}

base::Error HealthServer::Watch(const base::Context& ctx, std::string_view service,
                                const std::function<base::Error(ServingStatus)>& send) const {
  {
    std::lock_guard lock(mu_);
    if (watches_ >= kMaxWatches) {
      return base::StatusErr(base::StatusCode::kResourceExhausted, "too many health watches");
    }
    watches_++;
  }
  // Declared before the lock below, so on return that lock is let go before this destructor takes
  // the mutex again.
  struct release {
    const HealthServer* h;
    ~release() {
      std::lock_guard lock(h->mu_);
      h->watches_--;
    }
  } counted{this};
  base::Registration wake = ctx.OnDone([this] {
    // Without the lock, this wake-up could fall between a watcher's context check and its wait,
    // and be lost.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  // Empty at first, so the current status is sent at once, even for an unknown service.
  std::optional<ServingStatus> last;
  std::unique_lock lock(mu_);
  while (true) {
    if (base::Error e = ctx.Err(); e) return e;
    auto it = statuses_.find(service);
    ServingStatus now = it == statuses_.end() ? ServingStatus::kServiceUnknown : it->second;
    if (now != last) {
      last = now;
      lock.unlock();
      RETURN_IF_ERROR(send(now));
      lock.lock();
      // Back to the top: the context may have ended while the lock was let
      // go, and its wake-up then found nobody waiting.
      continue;
    }
    changed_.wait(lock);
  }
}

// An ended context or a missing entry counts as not serving.
bool isServing(const base::Context& ctx, const HealthServer& health) {
  auto s = health.Check(ctx, "");
  return s.has_value() && *s == ServingStatus::kServing;
}

}  // namespace quorvantis::rpc
