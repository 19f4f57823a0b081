/*
 * Turns a block's key and its ref record into bytes and back, and refuses input that is not in the
 * one accepted form. A ref embeds the key's locator, so encodeBlockRef builds on
 * encodeBlockLocator and decodeBlockRef hands the embedded bytes to decodeBlockLocator. The
 * encoders check nothing; the rules sit in the decoders, whose errors wrap ErrCorruptFullSegment.
 * The functions share no state, so they can be called in any order.
 */
#include "internal/cache/block_ref.h"

#include <algorithm>

#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/codec/bigendian.h"

namespace quorvantis::cache {

namespace {

// True for an empty string too, so the caller settles the length first; decodeBlockLocator has
// taken exactly 64 bytes by then.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts both letter cases, so a caller that needs lower case must also compare the text. After a
// bad digit, out may be partly overwritten.
bool hexDecode(std::string_view s, Digest* out) {
  if (s.size() != 64) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; i++) {
    // Two digits make one byte: "4f" gives 4 << 4 | 15 = 79.
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::pair<std::string, bool> cleanBlockObjectKey(std::string_view key) {
  if (key.empty() || key.find('\\') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    return {"", false};
  }
  if (key.front() == '/' || key.back() == '/') return {"", false};
  if (base::path::Clean(key) != key) return {"", false};
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    std::string_view elem = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Dot elements are refused here whatever Clean makes of them, so ".." cannot pass. For "a/b"
    // start goes from 0 to 2, and the missing second slash ends the loop.
    if (elem.empty() || elem == "." || elem == "..") return {"", false};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {std::string(key), true};
}

// The length before each text keeps namespace "ab" with key "c" apart from "a" with "bc". The
// fixed fields add up to 28 + 8 + 8 + 8 + 8 + 4 = 64 bytes. An invalid key is encoded as it
// stands.
std::string encodeBlockLocator(const orbelkv::blockcache::Key& key) {
  std::string out;
  out.reserve(64 + key.Namespace.size() + key.ObjectKey.size());
  out.append(kBlockLocatorHeader);
  codec::AppendUint64BE(&out, key.Namespace.size());
  out.append(key.Namespace);
  codec::AppendUint64BE(&out, key.ObjectKey.size());
  out.append(key.ObjectKey);
  codec::AppendUint64BE(&out, key.Offset);
  codec::AppendUint64BE(&out, key.FramedLength);
  codec::AppendUint32BE(&out, key.FrameVersion);
  return out;
}

Digest locatorDigest(const orbelkv::blockcache::Key& key) { return base::Sha256Digest(encodeBlockLocator(key)); }

base::Result<orbelkv::blockcache::Key> decodeBlockLocator(std::string_view data) {
  // Header and namespace length end at byte 36, so 64 bytes cover the first load and keep the
  // subtraction below from wrapping.
  if (data.size() < 64 || data.substr(0, kBlockLocatorHeader.size()) != kBlockLocatorHeader) {
    return base::Err(base::Errorf("%w: invalid block locator shape", ErrCorruptFullSegment));
  }
  size_t pos = kBlockLocatorHeader.size();
  const uint64_t nsLen = codec::LoadUint64BE(data.data() + pos);
  pos += 8;
  if (nsLen != 64 || data.size() - pos < 64) {
    return base::Err(base::Errorf("%w: invalid block locator namespace", ErrCorruptFullSegment));
  }
  orbelkv::blockcache::Key key;
  key.Namespace = std::string(data.substr(pos, 64));
  pos += 64;
  if (data.size() - pos < 8) {
    return base::Err(base::Errorf("%w: truncated block locator object length", ErrCorruptFullSegment));
  }
  const uint64_t k = codec::LoadUint64BE(data.data() + pos);
  pos += 8;
  // The cap on k also keeps 128 + k from wrapping in the next check.
  if (k == 0 || k > kMaxBlockObjectKey || k > data.size() - pos) {
    return base::Err(base::Errorf("%w: invalid block locator object key", ErrCorruptFullSegment));
  }
  // An exact match leaves 20 bytes after the object key, just what the three loads below read.
  if (data.size() != 128 + k) {
    return base::Err(base::Errorf("%w: trailing or truncated block locator", ErrCorruptFullSegment));
  }
  key.ObjectKey = std::string(data.substr(pos, k));
  pos += k;
  key.Offset = codec::LoadUint64BE(data.data() + pos);
  key.FramedLength = codec::LoadUint64BE(data.data() + pos + 8);
  key.FrameVersion = codec::LoadUint32BE(data.data() + pos + 16);
  if (!isLowerHex(key.Namespace) || !cleanBlockObjectKey(key.ObjectKey).second || key.FramedLength == 0 ||
      key.FrameVersion == 0 || !blockRangeAddressable(key.Offset, key.FramedLength)) {
    return base::Err(base::Errorf("%w: invalid canonical block locator", ErrCorruptFullSegment));
  }
  return key;
}

std::string encodeBlockRef(const orbelkv::blockcache::Key& key, int64_t size, const Digest& content) {
  const std::string locator = encodeBlockLocator(key);
  std::string out;
  out.reserve(locator.size() + 132);
  out.append(kBlockRefHeader);
  codec::AppendUint32BE(&out, static_cast<uint32_t>(locator.size()));
  out.append(locator);
  out.append(digestHex(content));
  codec::AppendUint64BE(&out, static_cast<uint64_t>(size));
  // The sum covers all bytes appended so far, so nothing but the sum itself may follow.
  base::Sha256Sum sum = base::Sha256Digest(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

base::Result<blockRef> decodeBlockRef(std::string_view data) {
  // The bounds come before the hash: they keep size - 32 from wrapping and limit how much is
  // hashed.
  if (data.size() < static_cast<size_t>(kMinBlockRefBytes) || data.size() > static_cast<size_t>(kMaxBlockRefBytes) ||
      data.substr(0, kBlockRefHeader.size()) != kBlockRefHeader) {
    return base::Err(base::Errorf("%w: invalid block ref shape", ErrCorruptFullSegment));
  }
  base::Sha256Sum sum = base::Sha256Digest(data.substr(0, data.size() - 32));
  if (data.substr(data.size() - 32) != std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size())) {
    return base::Err(base::Errorf("%w: invalid block ref checksum", ErrCorruptFullSegment));
  }
  const uint32_t l = codec::LoadUint32BE(data.data() + kBlockRefHeader.size());
  // Added in 64 bits, so a huge l cannot wrap round. A 275-byte ref needs l = 143.
  if (l == 0 || data.size() != 132 + uint64_t{l}) {
    return base::Err(base::Errorf("%w: invalid block ref locator length", ErrCorruptFullSegment));
  }
  blockRef out;
  ASSIGN_OR_RETURN(out.key, decodeBlockLocator(data.substr(28, l)));
  const std::string_view hex = data.substr(28 + l, 64);
  // Encoding the digest again and comparing catches upper-case digits, which hexDecode lets
  // through.
  if (!hexDecode(hex, &out.content) || digestHex(out.content) != hex) {
    return base::Err(base::Errorf("%w: invalid block content filename", ErrCorruptFullSegment));
  }
  const uint64_t size = codec::LoadUint64BE(data.data() + 92 + l);
  // Compared while unsigned, so a value with the top bit set is refused instead of turning
  // negative in the cast.
  if (size == 0 || size > static_cast<uint64_t>(kMaxBlockBytes)) {
    return base::Err(base::Errorf("%w: block size is not addressable", ErrCorruptFullSegment));
  }
  out.size = static_cast<int64_t>(size);
  return out;
}

}  // namespace quorvantis::cache
