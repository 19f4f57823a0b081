// S3Error: a failed request of the S3 client, as a typed error detail.
//
// Callers find it anywhere in an error's tree with base::As<S3Error>(err) and
// read the service's error code and HTTP status from it. An answer that the
// object (or its bucket) does not exist matches base::ErrNotExist.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbelkv::objstore {

class S3Error final : public base::ErrorNode {
 public:
  // op is the service operation ("GetObject"); object is the object name the
  // request addressed (empty for bucket requests).
  S3Error(std::string op, std::string bucket, std::string object, int status, std::string code, std::string message,
          std::string requestId);

  // `s3 GetObject "bkt/idx/a": NoSuchKey: "The specified key does not exist." (status 404)`.
  // Carries no credential, signature or request header: the service's
  // message is quoted with control characters escaped, cut at 256 bytes,
  // and every credential=, signature= and security-token= value in it is
  // "[redacted]"; a code that is not one word is quoted too.
  std::string Message() const override;
  // ErrNotExist for HTTP 404 and the codes "NoSuchKey" and "NoSuchBucket".
  bool Matches(const base::Error& target) const override;

  const std::string& op() const { return op_; }
  const std::string& bucket() const { return bucket_; }
  const std::string& object() const { return object_; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& requestId() const { return requestId_; }

 private:
  std::string op_;
  std::string bucket_;
  std::string object_;
  int status_;
  std::string code_;
  std::string message_;
  std::string requestId_;
};

base::Error NewS3Error(std::string op, std::string bucket, std::string object, int status, std::string code,
                       std::string message, std::string requestId = {});

// text with every occurrence of each non-empty secret (the client's access
// key ID and secret key) replaced by "[redacted]": an endpoint's message
// may echo what the request carried.
std::string RedactServiceText(std::string_view text, std::initializer_list<std::string_view> secrets);

// The S3Error at the top of err (not one wrapped below it), or nullptr.
const S3Error* TopS3Error(const base::Error& err);

}  // namespace orbelkv::objstore
