// The object-store interface of the whole system and its optional abilities.
//
// A key is a string of components joined by "/". A missing object is an error
// of the not-exist class (base::Is(err, base::ErrNotExist)); a lost condition
// is ErrPreconditionFailed. Optional abilities are discovered at run time:
//   if (auto* rg = dynamic_cast<orbelkv::RangeGetter*>(store)) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "orbelkv/objstore/contract/contract.h"

namespace orbelkv {

// The same error value as contract::ErrPreconditionFailed, so a test against
// either succeeds.
inline const base::Error& ErrPreconditionFailed = contract::ErrPreconditionFailed;

using ObjectMetadata = contract::ObjectMetadata;

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual base::Error Delete(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, std::string_view key) = 0;
  // A stream of the whole object; the caller closes it exactly once.
  virtual base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx,
                                                              std::string_view key) = 0;
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx,
                                                      std::string_view prefix) = 0;
  // r may be null (refused with an error); size is the number of bytes r yields.
  virtual base::Error Put(const base::Context& ctx, std::string_view key, base::Reader* r,
                          int64_t size) = 0;
};

class RangeGetter {
 public:
  virtual ~RangeGetter() = default;
  // A stream of at most n bytes starting at byte off.
  virtual base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx,
                                                                   std::string_view key, int64_t off,
                                                                   int64_t n) = 0;
};

class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) = 0;
};

}  // namespace orbelkv
