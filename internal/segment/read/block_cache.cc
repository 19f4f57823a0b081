/*
 * Gates each cache call on one flag, read afresh every time, so the delegate is not touched until
 * enable() has run.
 */
#include "internal/segment/read/block_cache.h"

namespace quorvantis::segment {

base::Error namespaceVerifiedBlockCache::Admit(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                                               const orbelkv::blockcache::Value& value) {
  // The empty error means success: a value dropped here looks admitted to the caller.
  if (!enabled()) return {};
  return delegate_->Admit(ctx, key, value);
}

base::Result<std::optional<orbelkv::blockcache::Value>> namespaceVerifiedBlockCache::Lookup(
    const base::Context& ctx, const orbelkv::blockcache::Key& key) {
  // A successful result around an empty optional, which is a miss and not an error.
  if (!enabled()) return std::optional<orbelkv::blockcache::Value>();
  return delegate_->Lookup(ctx, key);
}

base::Error namespaceVerifiedBlockCache::Quarantine(const base::Context& ctx, const orbelkv::blockcache::Key& key,
                                                    const base::Error& cause) {
  if (!enabled()) return {};
  return delegate_->Quarantine(ctx, key, cause);
}

}  // namespace quorvantis::segment
