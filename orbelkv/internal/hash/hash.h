// The store's hashes: 64-bit XXH3 (bloom filters, memtable shards and
// filters) and 32-bit FNV-1a (commit conflict stripes).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/hash.h"

namespace orbelkv::hash {

// XXH3 64-bit of data, seed 0, default secret.
inline uint64_t Xxh3_64(std::string_view data) { return base::Xxh3_64(data); }

// 32-bit FNV-1a of data; pass a previous result as h to hash a concatenation
// without building it.
constexpr uint32_t Fnv1a32(std::string_view data, uint32_t h = base::kFnv1a32Offset) {
  return base::Fnv1a32(data, h);
}

}  // namespace orbelkv::hash
