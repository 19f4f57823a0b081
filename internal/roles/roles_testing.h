// Test support for the packages below roles whose tests answer searches over
// an executor of their own (the coordinator's): the search service over it,
// as a node's coordinator role makes one.
#pragma once

#include <memory>
#include <string>

#include "internal/search/service.h"
#include "test/testing.h"

namespace quorvantis::roles::testing {

inline std::shared_ptr<rpc::SearchServiceServer> SearchService(std::shared_ptr<execution::Executor> e,
                                                               std::string index, std::string generation,
                                                               uint64_t segments, v1::StorageMode mode) {
  search::ServiceConfig c;
  c.Index = std::move(index);
  c.Generation = std::move(generation);
  c.StorageMode = mode;
  c.SegmentsTotal = segments;
  c.Executor = std::move(e);
  auto s = search::NewService(std::move(c));
  EXPECT_OK(s);
  return s ? *s : nullptr;
}

}  // namespace quorvantis::roles::testing
