#include "orbelkv/internal/sst/bloom.h"

#include <cmath>

#include "base/error.h"
#include "orbelkv/internal/encoding/encoding.h"
#include "orbelkv/internal/format/format.h"

namespace orbelkv::sst {

namespace {
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn2Squared = 0.4804530139182014;
constexpr uint64_t kMinBloomBits = 64;

uint64_t wordsFor(uint64_t m) { return (m + 63) / 64; }

// Calls set(b) for each of the k bits key hash h sets, b < m.
template <class F>
inline void forEachBit(uint64_t h, uint32_t k, const fastMod32& mod, F set) {
  const uint32_t h1 = static_cast<uint32_t>(h);
  const uint32_t h2 = static_cast<uint32_t>(h >> 32);
  for (uint32_t i = 0; i < k; ++i) set(mod(h1 + i * h2));
}
}  // namespace

bloomParamsResult bloomParams(int64_t n, double fpr) {
  if (!(fpr > 0 && fpr < 1)) fpr = 0.01;  // also catches NaN
  if (n < 1) n = 1;
  const double nd = static_cast<double>(n);
  double mf = -nd * std::log(fpr) / kLn2Squared;
  // Above the cap the filter is as large as readers accept; the probe count
  // then follows the bits actually available.
  if (mf >= static_cast<double>(kMaxBloomBits)) mf = static_cast<double>(kMaxBloomBits);
  uint64_t m = static_cast<uint64_t>(mf) + 1;
  if (m > kMaxBloomBits) m = kMaxBloomBits;
  if (m < kMinBloomBits) m = kMinBloomBits;
  // k comes from mf, not from m raised to 64.
  uint64_t k = static_cast<uint64_t>(mf / nd * kLn2 + 0.5);
  if (k == 0) k = 1;
  if (k > kMaxBloomProbes) k = kMaxBloomProbes;
  return {m, static_cast<uint32_t>(k)};
}

bloom::bloom(uint64_t m, uint32_t k) : bits_(wordsFor(m), 0), m_(m), k_(k), mod_(static_cast<uint32_t>(m)) {
  if (m == 0 || m >= (uint64_t{1} << 32) || k < 1 || k > kMaxBloomProbes) {
    base::Panic("orbelkv: bloom filter parameters out of range");
  }
}

bloom newBloom(int64_t n, double fpr) {
  const auto p = bloomParams(n, fpr);
  return bloom(p.m, p.k);
}

void bloom::add(std::string_view key) { addHash(format::BloomHash(key)); }

bool bloom::mayContain(std::string_view key) const { return mayContainHash(format::BloomHash(key)); }

void bloom::addHash(uint64_t h) {
  forEachBit(h, k_, mod_, [this](uint32_t b) { bits_[b >> 6] |= uint64_t{1} << (b & 63); });
}

void encodeBloomOf(std::span<const uint64_t> hashes, double fpr, pageVector<char>* out) {
  const bloomParamsResult p = bloomParams(static_cast<int64_t>(hashes.size()), fpr);
  std::string header;
  header.push_back(static_cast<char>(kBloomFormat));
  encoding::AppendUvarint(&header, p.m);
  encoding::AppendUvarint(&header, p.k);
  out->clear();
  out->append(header.data(), header.size());
  out->resizeZeroed(header.size() + 8 * wordsFor(p.m));
  // The words are stored little-endian, as encode writes them: bit b of
  // the filter (bit b % 64 of word b / 64) is bit b % 8 of byte b / 8.
  auto* bytes = reinterpret_cast<unsigned char*>(out->data() + header.size());
  const fastMod32 mod(static_cast<uint32_t>(p.m));
  for (const uint64_t h : hashes) {
    forEachBit(h, p.k, mod, [bytes](uint32_t b) { bytes[b >> 3] |= static_cast<unsigned char>(1u << (b & 7)); });
  }
}

bool bloom::mayContainHash(uint64_t h) const {
  const uint32_t h1 = static_cast<uint32_t>(h);
  const uint32_t h2 = static_cast<uint32_t>(h >> 32);
  // All k words are requested before any is tested: their cache misses
  // overlap instead of following one another.
  uint32_t pos[kMaxBloomProbes];
  const uint64_t* words = bits_.data();
  for (uint32_t i = 0; i < k_; ++i) {
    pos[i] = mod_(h1 + i * h2);
    __builtin_prefetch(words + (pos[i] >> 6));
  }
  for (uint32_t i = 0; i < k_; ++i) {
    if ((words[pos[i] >> 6] & (uint64_t{1} << (pos[i] & 63))) == 0) return false;
  }
  return true;
}

void bloom::prefetch(uint64_t h) const {
  const uint32_t h1 = static_cast<uint32_t>(h);
  const uint32_t h2 = static_cast<uint32_t>(h >> 32);
  const uint64_t* words = bits_.data();
  for (uint32_t i = 0; i < k_; ++i) __builtin_prefetch(words + (mod_(h1 + i * h2) >> 6));
}

std::string bloom::encode() const {
  std::string out;
  out.reserve(1 + 2 * encoding::kMaxVarintLen64 + 8 * bits_.size());
  out.push_back(static_cast<char>(kBloomFormat));
  encoding::AppendUvarint(&out, m_);
  encoding::AppendUvarint(&out, k_);
  for (uint64_t w : bits_) encoding::AppendUint64(&out, w);
  return out;
}

std::optional<bloom> decodeBloom(std::string_view payload) {
  if (payload.empty() || static_cast<uint8_t>(payload[0]) != kBloomFormat) return std::nullopt;
  payload.remove_prefix(1);
  const auto [m, mn] = encoding::Uvarint(payload);
  if (mn <= 0 || m == 0 || m >= (uint64_t{1} << 32)) return std::nullopt;
  payload.remove_prefix(static_cast<size_t>(mn));
  const auto [k, kn] = encoding::Uvarint(payload);
  if (kn <= 0 || k == 0 || k > kMaxBloomProbes) return std::nullopt;
  payload.remove_prefix(static_cast<size_t>(kn));
  const uint64_t words = wordsFor(m);
  if (payload.size() / 8 < words) return std::nullopt;
  bloom f(m, static_cast<uint32_t>(k));
  for (uint64_t i = 0; i < words; ++i) f.bits_[i] = encoding::Uint64(payload.substr(8 * i, 8));
  return f;
}

}  // namespace orbelkv::sst
