// The XML bodies of the S3 protocol (pugixml behind this header).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orbelkv::objstore::s3client {

// An <Error> document of the service.
struct ErrorBody {
  std::string code;
  std::string message;
  std::string requestId;
};

// The error document in body, or nothing when body is not one.
std::optional<ErrorBody> ParseError(std::string_view body);

// InitiateMultipartUploadResult: the upload ID.
base::Result<std::string> ParseInitiateMultipartUpload(std::string_view body);

// CompleteMultipartUploadResult: the object's entity tag (quotes kept). A
// service error that arrives with status 200 is reported as an ErrorBody.
struct CompleteResult {
  std::string etag;
  std::optional<ErrorBody> error;
};
base::Result<CompleteResult> ParseCompleteMultipartUpload(std::string_view body);

// One page of ListObjectsV2. Keys are decoded when the page says it used
// URL encoding.
struct ListPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string nextToken;
};
base::Result<ListPage> ParseListObjectsV2(std::string_view body);

struct CompletedPart {
  int number = 0;
  std::string etag;  // as the service reported it, quotes kept
};
std::string BuildCompleteMultipartUpload(const std::vector<CompletedPart>& parts);
std::string BuildCreateBucketConfiguration(std::string_view region);

}  // namespace orbelkv::objstore::s3client
