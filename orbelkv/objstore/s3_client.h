// The S3 client: the REST operations the S3 store needs, signed with SigV4
// and sent through the pooled HTTP layer. Every failed answer of the service
// is an S3Error (code, HTTP status, operation, object) at the top of the
// returned error; transport failures and cancellation are returned as they
// come from the HTTP layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "orbelkv/objstore/s3_http.h"
#include "orbelkv/objstore/s3_signer.h"
#include "orbelkv/objstore/s3_xml.h"

namespace orbelkv::objstore::s3client {

struct Config {
  std::string endpoint;  // host[:port], no scheme
  std::string accessKey;
  std::string secretKey;
  std::string region;      // empty: "us-east-1"
  bool secure = false;     // https, certificates verified
  bool pathStyle = false;  // else virtual-hosted where the endpoint supports it
};

struct ObjectInfo {
  std::string etag;  // without the surrounding quotes
  int64_t size = 0;
  base::WallTime lastModified{};
  std::string checksumSha256;  // base64 as the service reports it; empty when it reports none
};

// Request conditions; empty values are not sent.
struct Condition {
  std::string ifMatch;
  std::string ifNoneMatch;
};

// Bytes first through last (inclusive) of an object.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
};

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(Config cfg);

  base::Error HeadBucket(const base::Context& ctx, std::string_view bucket);
  // Creates the bucket in the configured region, without object locking.
  base::Error CreateBucket(const base::Context& ctx, std::string_view bucket);

  // One upload of body; returns the entity tag as reported (quotes kept).
  // The body's SHA-256 is sent for the service to check and keep.
  base::Result<std::string> PutObject(const base::Context& ctx, std::string_view bucket, std::string_view name,
                                      std::string_view body, const Condition& cond);
  base::Result<ObjectInfo> HeadObject(const base::Context& ctx, std::string_view bucket, std::string_view name,
                                      bool checksumMode, std::string_view ifMatch);
  // The response once a 2xx status and the headers are in; its body streams.
  base::Result<std::unique_ptr<HttpResponse>> GetObject(const base::Context& ctx, std::string_view bucket,
                                                        std::string_view name, std::optional<ByteRange> range);
  base::Error DeleteObject(const base::Context& ctx, std::string_view bucket, std::string_view name);
  // Every object name beginning with prefix, page by page, in the service's order.
  base::Result<std::vector<std::string>> ListObjects(const base::Context& ctx, std::string_view bucket,
                                                     std::string_view prefix, int pageSize = 1000);

  base::Result<std::string> CreateMultipartUpload(const base::Context& ctx, std::string_view bucket,
                                                  std::string_view name);
  // Returns the part's entity tag as reported.
  base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view bucket, std::string_view name,
                                       std::string_view uploadId, int number, std::string_view body);
  base::Result<std::string> CompleteMultipartUpload(const base::Context& ctx, std::string_view bucket,
                                                    std::string_view name, std::string_view uploadId,
                                                    const std::vector<CompletedPart>& parts, const Condition& cond);
  base::Error AbortMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view name,
                                   std::string_view uploadId);

  // A signed request to an object (name non-empty) or a bucket; the response
  // comes back whatever its status. The building block of every operation.
  base::Result<std::unique_ptr<HttpResponse>> Send(const base::Context& ctx, std::string_view method,
                                                   std::string_view bucket, std::string_view name, QueryParams query,
                                                   std::vector<HttpHeader> headers, std::string_view body);
  // The S3Error of a response with a failed status (its body is consumed).
  base::Error ResponseError(std::string_view op, std::string_view bucket, std::string_view name, HttpResponse& resp);

  // Host and path of an object (or bucket, when name is empty).
  std::pair<std::string, std::string> Address(std::string_view bucket, std::string_view name) const;

  HttpClient& http() { return http_; }

 private:
  explicit Client(Config cfg);

  // A finished 2xx answer: its headers and its whole body.
  struct Answer {
    std::unique_ptr<HttpResponse> resp;
    std::string body;
  };
  base::Result<Answer> call(const base::Context& ctx, std::string_view op, std::string_view method,
                            std::string_view bucket, std::string_view name, QueryParams query,
                            std::vector<HttpHeader> headers, std::string_view body);

  Config cfg_;
  Signer signer_;
  HttpClient http_;
};

// Parses an HTTP date ("Mon, 14 Dec 2026 09:03:48 GMT").
std::optional<base::WallTime> ParseHttpDate(std::string_view s);

}  // namespace orbelkv::objstore::s3client
