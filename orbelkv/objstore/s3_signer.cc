#include "orbelkv/objstore/s3_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "base/format.h"
#include "base/hash.h"

namespace orbelkv::objstore::s3client {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";

using Mac = std::array<uint8_t, 32>;

Mac hmac(std::string_view key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

std::string_view view(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

// Trims the value and folds runs of spaces into one, as the scheme asks.
std::string trimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

struct Canonical {
  std::string headers;        // "name:value\n" lines
  std::string signedHeaders;  // "a;b;c"
};

Canonical canonicalHeaders(const HttpRequest& req) {
  std::vector<std::pair<std::string, std::string>> hs;
  hs.reserve(req.headers.size() + 1);
  hs.emplace_back("host", req.host);
  for (const HttpHeader& h : req.headers) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    hs.emplace_back(std::move(name), trimAll(h.value));
  }
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Canonical c;
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      // Repeated names are one line with comma-joined values.
      c.headers.pop_back();
      c.headers += "," + hs[i].second + "\n";
      continue;
    }
    if (!c.signedHeaders.empty()) c.signedHeaders.push_back(';');
    c.signedHeaders += hs[i].first;
    c.headers += hs[i].first + ":" + hs[i].second + "\n";
  }
  return c;
}

std::string canonicalRequest(const HttpRequest& req, const Canonical& c, std::string_view payloadHash) {
  std::string out;
  out.reserve(256 + c.headers.size());
  out += req.method;
  out += '\n';
  out += UriEncode(req.path, /*keepSlash=*/true);
  out += '\n';
  out += CanonicalQuery(req.query);
  out += '\n';
  out += c.headers;
  out += '\n';
  out += c.signedHeaders;
  out += '\n';
  out += payloadHash;
  return out;
}

}  // namespace

std::string AmzDate(base::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signer::Signer(std::string accessKey, std::string secretKey, std::string region)
    : accessKey_(std::move(accessKey)), secretKey_(std::move(secretKey)), region_(std::move(region)) {}

Signer::~Signer() { OPENSSL_cleanse(secretKey_.data(), secretKey_.size()); }

std::string Signer::CanonicalRequest(const HttpRequest& req, std::string_view payloadHash) {
  return canonicalRequest(req, canonicalHeaders(req), payloadHash);
}

std::string Signer::StringToSign(std::string_view amzDate, std::string_view canonical) const {
  std::string_view day = amzDate.substr(0, 8);
  return base::Sprintf("%s\n%s\n%s/%s/%s/aws4_request\n%s", kAlgorithm, amzDate, day, region_, kService,
                       base::Sha256Hex(canonical));
}

void Signer::Sign(HttpRequest& req, base::WallTime now, std::string_view payloadHash) const {
  const std::string amzDate = AmzDate(now);
  const std::string_view day = std::string_view(amzDate).substr(0, 8);
  std::erase_if(req.headers, [](const HttpHeader& h) {
    return h.name == "authorization" || h.name == "x-amz-date" || h.name == "x-amz-content-sha256";
  });
  req.headers.push_back({"x-amz-date", amzDate});
  req.headers.push_back({"x-amz-content-sha256", std::string(payloadHash)});

  const Canonical c = canonicalHeaders(req);
  const std::string toSign = StringToSign(amzDate, canonicalRequest(req, c, payloadHash));

  std::string secret = "AWS4" + secretKey_;
  Mac kDate = hmac(secret, day);
  OPENSSL_cleanse(secret.data(), secret.size());
  Mac kRegion = hmac(view(kDate), region_);
  Mac kService_ = hmac(view(kRegion), kService);
  Mac kSigning = hmac(view(kService_), "aws4_request");
  Mac sig = hmac(view(kSigning), toSign);
  OPENSSL_cleanse(kSigning.data(), kSigning.size());

  req.headers.push_back(
      {"authorization",
       base::Sprintf("%s Credential=%s/%s/%s/%s/aws4_request, SignedHeaders=%s, Signature=%s", kAlgorithm, accessKey_,
                     day, region_, kService, c.signedHeaders, base::HexEncode(view(sig)))});
}

}  // namespace orbelkv::objstore::s3client
