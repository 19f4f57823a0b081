#include "base/hash.h"

// OpenSSL's plain SHA-256 functions: the same code as its EVP digest (the
// processor's SHA instructions where it has them), without the EVP layer's
// provider lookups and allocations, which cost more than hashing the few
// hundred bytes of a request's identity. Deprecated in OpenSSL 3, not gone.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <xxhash.h>

#include <utility>

#include "base/error.h"

namespace base {
namespace {

void Check(int ok, const char* what) {
  if (ok != 1) Panic(std::string("base: SHA-256 ") + what + " failed");
}

}  // namespace

Sha256::Sha256() : ctx_(new SHA256_CTX) { Check(SHA256_Init(ctx_), "init"); }

Sha256::~Sha256() { delete ctx_; }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    delete ctx_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::Update(std::string_view data) {
  if (data.empty()) return;
  Check(SHA256_Update(ctx_, data.data(), data.size()), "update");
}

Sha256Sum Sha256::Finish() {
  Sha256Sum out;
  Check(SHA256_Final(out.data(), ctx_), "final");
  Check(SHA256_Init(ctx_), "init");
  return out;
}

// Not the one-shot SHA256(): in OpenSSL 3 it goes through the EVP layer and
// fetches the algorithm on every call (about 1 us of a plan digest's 1.5).
Sha256Sum Sha256Digest(std::string_view data) {
  Sha256Sum out;
  SHA256_CTX ctx;
  Check(SHA256_Init(&ctx), "init");
  Check(SHA256_Update(&ctx, data.data(), data.size()), "update");
  Check(SHA256_Final(out.data(), &ctx), "final");
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Digest(data)); }

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

uint64_t Xxh3_64(std::string_view data) { return XXH3_64bits(data.data(), data.size()); }

}  // namespace base
