// Hashes: SHA-256 (OpenSSL), 64-bit XXH3 (libxxhash) and FNV-1a of 32 and 64
// bits. The header includes neither library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct SHA256state_st;  // OpenSSL's SHA256_CTX

namespace base {

inline constexpr size_t kSha256Size = 32;
using Sha256Sum = std::array<uint8_t, kSha256Size>;

// Streaming SHA-256. Not copyable; a moved-from object may only be destroyed
// or assigned to.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything passed to Update since construction or the
  // previous Finish; the object then starts a new message.
  Sha256Sum Finish();

 private:
  SHA256state_st* ctx_;
};

Sha256Sum Sha256Digest(std::string_view data);
// The SHA-256 of data as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);

// XXH3 64-bit, seed 0, default secret.
uint64_t Xxh3_64(std::string_view data);

// FNV-1a with the published offset bases and primes. The second argument
// continues a hash: Fnv1a32(b, Fnv1a32(a)) == Fnv1a32(a + b).
inline constexpr uint32_t kFnv1a32Offset = 0x811C9DC5u;
inline constexpr uint32_t kFnv1a32Prime = 0x01000193u;
inline constexpr uint64_t kFnv1a64Offset = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001B3ull;

constexpr uint32_t Fnv1a32(std::string_view data, uint32_t h = kFnv1a32Offset) {
  for (char c : data) h = (h ^ static_cast<uint8_t>(c)) * kFnv1a32Prime;
  return h;
}

constexpr uint64_t Fnv1a64(std::string_view data, uint64_t h = kFnv1a64Offset) {
  for (char c : data) h = (h ^ static_cast<uint8_t>(c)) * kFnv1a64Prime;
  return h;
}

}  // namespace base
