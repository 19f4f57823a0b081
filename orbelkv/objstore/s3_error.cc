#include "orbelkv/objstore/s3_error.h"

#include <memory>

#include "base/format.h"

namespace orbelkv::objstore {

S3Error::S3Error(std::string op, std::string bucket, std::string object, int status, std::string code,
                 std::string message, std::string requestId)
    : op_(std::move(op)),
      bucket_(std::move(bucket)),
      object_(std::move(object)),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      requestId_(std::move(requestId)) {}

std::string S3Error::Message() const {
  std::string target = bucket_;
  if (!object_.empty()) target += "/" + object_;
  std::string out = base::Sprintf("s3 %s %q: %s", op_, target, code_);
  if (!message_.empty()) out += ": " + message_;
  out += base::Sprintf(" (status %d)", status_);
  return out;
}

bool S3Error::Matches(const base::Error& target) const {
  if (target == base::ErrNotExist) {
    return status_ == 404 || code_ == "NoSuchKey" || code_ == "NoSuchBucket";
  }
  return false;
}

base::Error NewS3Error(std::string op, std::string bucket, std::string object, int status, std::string code,
                       std::string message, std::string requestId) {
  return base::Error(std::make_shared<S3Error>(std::move(op), std::move(bucket), std::move(object), status,
                                               std::move(code), std::move(message), std::move(requestId)));
}

const S3Error* TopS3Error(const base::Error& err) { return dynamic_cast<const S3Error*>(err.node()); }

}  // namespace orbelkv::objstore
