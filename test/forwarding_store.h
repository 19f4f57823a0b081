// Object stores for tests that pass every call on to an inner store: a test
// store derives from one and overrides only the calls it bends, and shows
// only the abilities it derives (a plain store, or one with the conditional
// operations; ranged reads and sizes are added by the test store itself).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orbelkv/objstore/object_store.h"

namespace qvtest {

class ForwardingStore : public orbelkv::ObjectStore {
 public:
  // Keeps inner alive.
  explicit ForwardingStore(std::shared_ptr<orbelkv::ObjectStore> inner)
      : owned_(std::move(inner)), inner_(owned_.get()) {}
  // inner must outlive the store.
  explicit ForwardingStore(orbelkv::ObjectStore* inner) : inner_(inner) {}

  base::Error Delete(const base::Context& ctx, std::string_view key) override { return inner_->Delete(ctx, key); }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override {
    return inner_->Exists(ctx, key);
  }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override {
    return inner_->Get(ctx, key);
  }
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view prefix) override {
    return inner_->List(ctx, prefix);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) override {
    return inner_->Put(ctx, key, r, size);
  }

 protected:
  orbelkv::ObjectStore* inner() const { return inner_; }

 private:
  std::shared_ptr<orbelkv::ObjectStore> owned_;
  orbelkv::ObjectStore* inner_;
};

// The plain and the conditional operations; the inner store must have both.
class ForwardingConditionalStore : public ForwardingStore, public orbelkv::contract::ConditionalObjectStore {
 public:
  explicit ForwardingConditionalStore(std::shared_ptr<orbelkv::ObjectStore> inner)
      : ForwardingStore(std::move(inner)),
        cond_(dynamic_cast<orbelkv::contract::ConditionalObjectStore*>(this->inner())) {}
  explicit ForwardingConditionalStore(orbelkv::ObjectStore* inner)
      : ForwardingStore(inner), cond_(dynamic_cast<orbelkv::contract::ConditionalObjectStore*>(inner)) {}

  base::Result<orbelkv::ObjectMetadata> CompareAndSwap(const base::Context& ctx, std::string_view key,
                                                       std::string_view expected, base::Reader* r,
                                                       int64_t size) override {
    return cond_->CompareAndSwap(ctx, key, expected, r, size);
  }
  base::Result<orbelkv::ObjectMetadata> Create(const base::Context& ctx, std::string_view key, base::Reader* r,
                                               int64_t size) override {
    return cond_->Create(ctx, key, r, size);
  }
  base::Result<orbelkv::ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) override {
    return cond_->Stat(ctx, key);
  }

 private:
  orbelkv::contract::ConditionalObjectStore* cond_;
};

}  // namespace qvtest
