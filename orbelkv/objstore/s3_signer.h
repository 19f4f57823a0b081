// Request signing with AWS Signature Version 4 (header form, service "s3").
//
// The signer holds the secret key and never renders it, a signing key or a
// signature anywhere but the Authorization header it adds to a request.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "orbelkv/objstore/s3_http.h"

namespace orbelkv::objstore::s3client {

// The SHA-256 of an empty payload, hex.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class Signer {
 public:
  Signer(std::string accessKey, std::string secretKey, std::string region);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Adds x-amz-date, x-amz-content-sha256 (payloadHash: the hex SHA-256 of
  // req.body) and authorization. Every header of req, and host, is signed.
  void Sign(HttpRequest& req, base::WallTime now, std::string_view payloadHash) const;

  const std::string& region() const { return region_; }

  // The canonical request and the string to sign (no secret in either).
  static std::string CanonicalRequest(const HttpRequest& req, std::string_view payloadHash);
  std::string StringToSign(std::string_view amzDate, std::string_view canonicalRequest) const;

 private:
  std::string accessKey_;
  std::string secretKey_;
  std::string region_;
};

// "20130524T000000Z".
std::string AmzDate(base::WallTime t);

}  // namespace orbelkv::objstore::s3client
