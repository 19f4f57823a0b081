#include "orbelkv/objstore/s3_error.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/format.h"

namespace orbelkv::objstore {

namespace {

constexpr size_t kMaxServiceText = 256;
constexpr std::string_view kRedacted = "[redacted]";

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Replaces the value after each "credential=", "signature=" and
// "security-token=" (any case, with or without an "x-amz-" before it):
// what a request's authorization carries.
std::string redactAuthorization(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"credential=", "signature=", "security-token="};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view key;
    for (std::string_view k : kKeys) {
      if (startsWithFold(text.substr(i), k)) key = k;
    }
    if (key.empty()) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, key.size()));
    out += kRedacted;
    i += key.size();
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != ',' &&
           text[i] != '&' && text[i] != '<' && text[i] != '"') {
      i++;
    }
  }
  return out;
}

// A code as S3 spells them is a word; anything else is quoted.
bool plainCode(std::string_view code) {
  return !code.empty() && code.size() <= 64 &&
         std::all_of(code.begin(), code.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string RedactServiceText(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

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
  // The code and message are the endpoint's words: an odd or hostile one
  // could put terminal escapes or a request's authorization there, so they
  // are quoted, bounded and cleared of any credential or signature.
  std::string out = base::Sprintf("s3 %s %q: ", op_, target);
  out += plainCode(code_) ? code_ : base::Sprintf("%q", code_.substr(0, 64));
  if (!message_.empty()) {
    std::string text = redactAuthorization(message_);
    const bool cut = text.size() > kMaxServiceText;
    if (cut) text.resize(kMaxServiceText);
    out += base::Sprintf(": %q", text);
    if (cut) out += "...";
  }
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
