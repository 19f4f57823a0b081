#include "base/hash.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <utility>

#include "base/error.h"

namespace base {
namespace {

// Fetched once: an explicit fetch spares OpenSSL a provider lookup per digest.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

void Check(int ok, const char* what) {
  if (ok != 1) Panic(std::string("base: SHA-256 ") + what + " failed");
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) Panic("base: SHA-256 context allocation failed");
  Check(EVP_DigestInit_ex(ctx_, Sha256Md(), nullptr), "init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::Update(std::string_view data) {
  if (data.empty()) return;
  Check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "update");
}

Sha256Sum Sha256::Finish() {
  Sha256Sum out;
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx_, out.data(), &len), "final");
  if (len != out.size()) Panic("base: SHA-256 digest has the wrong length");
  Check(EVP_DigestInit_ex(ctx_, Sha256Md(), nullptr), "init");
  return out;
}

Sha256Sum Sha256Digest(std::string_view data) {
  Sha256Sum out;
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, Sha256Md(), nullptr), "digest");
  if (len != out.size()) Panic("base: SHA-256 digest has the wrong length");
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
