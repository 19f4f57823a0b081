// The HTTP layer of the S3 client, over libcurl.
//
// Connections are pooled and reused across requests; every request honours
// its context (a cancelled context wakes the transfer at once). Response
// bodies stream: Send returns when the status line and headers are in, and
// the body is pulled by Read with at most about 1 MiB buffered. No curl
// header is included here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace orbelkv::objstore::s3client {

struct HttpHeader {
  std::string name;  // lower-case
  std::string value;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT", "POST" or "DELETE"
  std::string host;    // host[:port], sent as the Host header
  std::string path;    // decoded, begins with "/"
  QueryParams query;   // decoded names and values
  std::vector<HttpHeader> headers;
  // Borrowed: must stay alive until the response is closed.
  std::string_view body;
};

// URI encoding of the signature scheme: every byte but A-Z a-z 0-9 - _ . ~
// becomes %XX (upper-case hex); '/' is kept when keepSlash is set.
std::string UriEncode(std::string_view s, bool keepSlash);
// Undoes the encoding of keys in listings ("%XX", and '+' for a space).
std::string UriDecode(std::string_view s);
// Encoded names and values, sorted by name then value, joined by '&'.
std::string CanonicalQuery(const QueryParams& query);

// A response whose status and headers have arrived; Read yields the body.
class HttpResponse : public base::ReadCloser {
 public:
  virtual int status() const = 0;
  // The value of the named header (lower-case name), or empty.
  virtual std::string_view header(std::string_view name) const = 0;
};

// Reads the rest of the body; fails when it is longer than limit bytes.
base::Result<std::string> ReadBody(HttpResponse& resp, size_t limit);

class HttpClient {
 public:
  struct Options {
    bool secure = false;  // https with peer and host verification
    std::chrono::milliseconds connectTimeout{30000};
  };

  explicit HttpClient(Options opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends req and waits for the response's status and headers. Transport
  // failures are errors; HTTP error statuses are responses.
  base::Result<std::unique_ptr<HttpResponse>> Send(const base::Context& ctx, const HttpRequest& req);

  // Connections opened so far (a reused connection is not counted again).
  int64_t ConnectionsOpened() const;

  struct Pool;

 private:
  Options opts_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace orbelkv::objstore::s3client
