// The block locator and the block ref file, byte for byte (big-endian).
//
// Locator (128+K bytes, K the object key's length, 1..4096):
//   0     28  "quorvantis/block-locator/v1\n"
//   28    8   namespace length (64)
//   36    64  namespace, 64 lower-case hexadecimal digits
//   100   8   K
//   108   K   object key
//   108+K 8   offset
//   116+K 8   framed length
//   124+K 4   frame version
//
// Ref file (132+L bytes, L the locator's length):
//   0     24  "quorvantis/block-ref/v1\n"
//   24    4   L
//   28    L   locator
//   28+L  64  content digest, lower-case hexadecimal
//   92+L  8   content size, 1..64 MiB
//   100+L 32  SHA-256 of everything before it
//
// Bytes read back from disk are outside input: every length is checked before
// the bytes it covers are read, and every decoded key must be canonical.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/cache/manager.h"
#include "orbelkv/blockcache/blockcache.h"

namespace quorvantis::cache {

inline constexpr std::string_view kBlockLocatorHeader = "quorvantis/block-locator/v1\n";
inline constexpr std::string_view kBlockRefHeader = "quorvantis/block-ref/v1\n";
inline constexpr size_t kMaxBlockObjectKey = 4096;
inline constexpr int64_t kMinBlockRefBytes = 261;
inline constexpr int64_t kMaxBlockRefBytes = 4356;
inline constexpr int64_t kMaxBlockBytes = 67108864;

// The block's last byte lies within 64-bit offsets: offset + length - 1 does
// not overflow, so offset may be as large as 2^64 - length.
inline bool blockRangeAddressable(uint64_t offset, uint64_t length) {
  return length != 0 && offset <= ~length + 1;
}

std::string encodeBlockLocator(const orbelkv::blockcache::Key& key);
Digest locatorDigest(const orbelkv::blockcache::Key& key);
base::Result<orbelkv::blockcache::Key> decodeBlockLocator(std::string_view data);
std::string encodeBlockRef(const orbelkv::blockcache::Key& key, int64_t size, const Digest& content);
base::Result<blockRef> decodeBlockRef(std::string_view data);
// The key itself when it is a clean relative slash-separated path.
std::pair<std::string, bool> cleanBlockObjectKey(std::string_view key);

}  // namespace quorvantis::cache
