// The persistent block cache contract: verified table blocks kept outside the
// process (on local disk, by the search service) and consulted by the store's
// table reader before it reads a block from the table's source.
//
// The store only calls this interface; implementations live outside it.
// Not to be confused with the in-memory cache of decoded blocks
// (orbelkv/internal/cache/block_cache.h, cache::BlockCache), which the store
// owns and consults first: this one holds verified raw blocks of remote
// tables across processes and restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/hash.h"
#include "base/result.h"

namespace orbelkv::blockcache {

// Names one block of a table file, or one value frame of a blob file.
struct Key {
  std::string Namespace;   // chosen by whoever turned the cache on
  std::string ObjectKey;   // the file's path or object key
  uint64_t Offset = 0;     // the frame's offset in the file
  uint64_t FramedLength = 0;
  // Layout of the frame: 1 a table block frame (the value holds its decoded
  // payload), 2 a blob value frame (the value holds the frame as read).
  uint32_t FrameVersion = 0;

  friend bool operator==(const Key&, const Key&) = default;
};

// A decoded block payload and the SHA-256 of it.
struct Value {
  std::string Data;
  base::Sha256Sum SHA256{};
};

// The cause the table reader passes to Quarantine for a value whose digest
// does not match its data. Admit may fail with it too.
extern const base::Error ErrCorruptCachedBlock;  // "orbelkv blockcache: corrupt value"

// Called from many reading threads at once; implementations must be safe for
// that.
class Cache {
 public:
  virtual ~Cache();
  virtual base::Error Admit(const base::Context& ctx, const Key& key, const Value& value) = 0;
  // The cached value, std::nullopt when absent, or an error (which fails the
  // block read).
  virtual base::Result<std::optional<Value>> Lookup(const base::Context& ctx, const Key& key) = 0;
  virtual base::Error Quarantine(const base::Context& ctx, const Key& key, const base::Error& cause) = 0;
};

}  // namespace orbelkv::blockcache
