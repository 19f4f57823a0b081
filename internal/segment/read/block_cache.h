// The persistent block cache as a remote segment sees it: a wrapper around
// the caller's cache that stays switched off until the segment has proven
// which cache namespace it owns (the hex of its own metadata digest). While
// off, nothing is read from or admitted into the caller's cache; once on,
// every call passes through unchanged.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "orbelkv/blockcache/blockcache.h"

namespace quorvantis::segment {

// Whether cache counts as absent.
inline bool nilBlockCache(const std::shared_ptr<orbelkv::blockcache::Cache>& cache) { return cache == nullptr; }

class namespaceVerifiedBlockCache final : public orbelkv::blockcache::Cache {
 public:
  explicit namespaceVerifiedBlockCache(std::shared_ptr<orbelkv::blockcache::Cache> delegate)
      : delegate_(std::move(delegate)) {}

  // Disabled: no effect (Lookup finds nothing). Enabled: the delegate's
  // answer, with keys, values and causes passed as they are.
  base::Error Admit(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                    const orbelkv::blockcache::Value& value) override;
  base::Result<std::optional<orbelkv::blockcache::Value>> Lookup(const base::Context& ctx,
                                                                 const orbelkv::blockcache::Key& key) override;
  base::Error Quarantine(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                         const base::Error& cause) override;

  // Switches the wrapper on, once the namespace is proven; never off again.
  // Table readers of concurrent queries read the flag on every call.
  void enable() { enabled_.store(true, std::memory_order_release); }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

 private:
  const std::shared_ptr<orbelkv::blockcache::Cache> delegate_;
  std::atomic<bool> enabled_{false};
};

}  // namespace quorvantis::segment
