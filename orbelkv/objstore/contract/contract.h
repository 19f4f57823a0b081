// The conditional object-store ability: create-if-absent, compare-and-swap on
// a content version, and metadata. What lets several processes publish
// immutable objects and move a pointer object without a coordinator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace orbelkv::contract {

// A lost condition: a create that found the key, or a compare-and-swap that
// found another version (or no object).
extern const base::Error ErrPreconditionFailed;  // "orbelkv: object precondition failed"

struct ObjectMetadata {
  // Opaque token naming one content of one object (FS: hex SHA-256 of the
  // content; S3: the entity tag).
  std::string Version;
  int64_t Size = 0;
  base::WallTime ModTime{};
  // FS: equal to Version; S3: the kept SHA-256 checksum, else the entity tag.
  std::string Checksum;
};

class ConditionalObjectStore {
 public:
  virtual ~ConditionalObjectStore();
  // Replaces the object only if its current Version equals expected.
  virtual base::Result<ObjectMetadata> CompareAndSwap(const base::Context& ctx, std::string_view key,
                                                      std::string_view expected, base::Reader* r,
                                                      int64_t size) = 0;
  // Stores the content only if no object exists at key.
  virtual base::Result<ObjectMetadata> Create(const base::Context& ctx, std::string_view key,
                                              base::Reader* r, int64_t size) = 0;
  virtual base::Result<ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) = 0;
};

}  // namespace orbelkv::contract
