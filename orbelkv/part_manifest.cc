/*
 * Computes a part's digest by feeding SHA-256 a stream in which each field has a fixed width or
 * its length in front, so two different table lists cannot yield the same bytes. The size total
 * and the hex form only read what the manifest holds; neither recomputes the digest.
 */
#include "orbelkv/part_manifest.h"

#include <algorithm>
#include <span>

#include "base/hash.h"

namespace orbelkv {
namespace {

// The digest's kind and version tag, hashed first, without length.
constexpr std::string_view kPartDigestTag = "orbelkv/part/v1";

void putU64(base::Sha256& h, uint64_t v) {
  char b[8];
  // Filled from the last byte back, so 0x0102 ends in 01 02 whatever the host's byte order.
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  h.Update(std::string_view(b, sizeof b));
}

void putBytes(base::Sha256& h, std::string_view s) {
  putU64(h, s.size());
  h.Update(s);
}

}  // namespace

int64_t PartManifest::SizeBytes() const {
  int64_t n = 0;
  for (const PartTable& t : Tables) n += t.KlogSize + t.BlobSize;
  return n;
}

std::string PartManifest::DigestHex() const { return base::HexEncode(std::span<const uint8_t>(Digest)); }

std::array<uint8_t, 32> partDigest(const std::vector<PartTable>& tables) {
  base::Sha256 h;
  h.Update(kPartDigestTag);
  putU64(h, tables.size());
  for (const PartTable& t : tables) {
    // Needs no length in front, as the array is always 32 bytes.
    h.Update(std::string_view(reinterpret_cast<const char*>(t.Content.data()), t.Content.size()));
    putU64(h, t.MaxSeq);
    putU64(h, t.NumEntries);
    putU64(h, static_cast<uint64_t>(t.KlogSize));
    putU64(h, static_cast<uint64_t>(t.BlobSize));
    putBytes(h, t.MinKey);
    putBytes(h, t.MaxKey);
  }
  base::Sha256Sum sum = h.Finish();
  std::array<uint8_t, 32> out;
  std::copy(sum.begin(), sum.end(), out.begin());
  return out;
}

}  // namespace orbelkv
