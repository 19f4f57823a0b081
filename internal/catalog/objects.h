// Size-bounded reading of stored records, creation of immutable objects with
// read-back, and the demand for a conditional object store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "orbelkv/objstore/object_store.h"

namespace quorvantis::catalog {

// Largest stored record the catalog reads into memory (inclusive).
inline constexpr int64_t kMaxRecordBytes = 4194304;

// The store's conditional view. A null store: "%w: nil object store"; a store
// without the operations: ErrConditionalPublicationUnsupported itself.
base::Result<orbelkv::contract::ConditionalObjectStore*> conditionalStore(orbelkv::ObjectStore* store);

// The bytes of the object at key, at most kMaxRecordBytes; a larger object
// fails with ErrCapacityRejected naming the key. A missing object gives the
// store's error unchanged.
base::Result<std::string> readObject(const base::Context& ctx, orbelkv::ObjectStore* store, std::string_view key);

// Makes key hold exactly bytes: creates it if absent and always reads it
// back, so a key that already holds the same bytes (or a create whose answer
// was lost) is success, and other bytes are ErrImmutableObjectCollision.
base::Error createImmutable(const base::Context& ctx, orbelkv::ObjectStore* store, std::string_view key,
                            std::string_view bytes);

// A store whose every Get stream is capped at kMaxRecordBytes: the segment
// loader reads through it so that a huge commit or metadata object fails
// instead of filling memory. Everything else passes through.
class boundedObjectStore final : public orbelkv::ObjectStore {
 public:
  explicit boundedObjectStore(orbelkv::ObjectStore* inner) : inner_(inner) {}

  base::Error Delete(const base::Context& ctx, std::string_view key) override { return inner_->Delete(ctx, key); }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override {
    return inner_->Exists(ctx, key);
  }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view prefix) override {
    return inner_->List(ctx, prefix);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) override {
    return inner_->Put(ctx, key, r, size);
  }

 private:
  orbelkv::ObjectStore* inner_;
};

// A read budget over one stream: past kMaxRecordBytes, one probe byte decides
// between the end of the stream and "segment envelope exceeds %d bytes".
class boundedReadCloser final : public base::ReadCloser {
 public:
  explicit boundedReadCloser(std::unique_ptr<base::ReadCloser> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  int64_t remaining_ = kMaxRecordBytes;
};

}  // namespace quorvantis::catalog
