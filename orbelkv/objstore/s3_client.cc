/*
 * Turns S3 operations into signed HTTP requests and their answers into plain values or S3Error.
 * Most operations build a query, headers and body for call(), which sends them through Send,
 * converts a non-2xx answer with ResponseError and reads the body to its end. GetObject goes to
 * Send directly and hands back the open response, so its body can be streamed. A multipart upload
 * is a sequence: the id from CreateMultipartUpload goes into every UploadPart, and the tags those
 * return go into CompleteMultipartUpload, or AbortMultipartUpload gives the upload up. The methods
 * themselves keep nothing between calls, so the caller holds the upload id and the tags.
 */
#include "orbelkv/objstore/s3_client.h"

#include <openssl/evp.h>

#include <ctime>

#include "base/format.h"
#include "base/hash.h"
#include "orbelkv/objstore/s3_error.h"

namespace orbelkv::objstore::s3client {
namespace {

using base::Error;
using base::Result;

// Bodies read whole: listing pages, multipart results, error documents.
constexpr size_t kMaxAnswerBody = 32 << 20;
constexpr size_t kMaxErrorBody = 1 << 20;

// A 32-byte digest encodes to 44 characters plus the terminating NUL that EVP_EncodeBlock writes,
// so 64 bytes suffice. The returned length leaves the NUL out.
std::string base64(const base::Sha256Sum& d) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, d.data(), static_cast<int>(d.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Strips one surrounding pair of quotes: "abc" in quotes becomes abc. A lone quote or a weak tag
// (W/ before the quotes) stays as it is.
std::string unquote(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// The code of an answer that carries no error document (HEAD, say).
std::string codeOfStatus(int status, std::string_view name) {
  switch (status) {
    case 301:
      return "PermanentRedirect";
    case 307:
      return "TemporaryRedirect";
    case 400:
      return "BadRequest";
    case 403:
      return "AccessDenied";
    case 404:
      // An empty name means the request was for the bucket itself. With a name, a bare 404 can't
      // tell a missing bucket from a missing object, and the object is assumed.
      return name.empty() ? "NoSuchBucket" : "NoSuchKey";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 500:
      return "InternalError";
    case 501:
      return "NotImplemented";
    case 503:
      return "ServiceUnavailable";
    default:
      return "UnexpectedStatus";
  }
}

// Tells whether the bucket name can become part of a host name. Names with uppercase letters or
// underscores return false, and Address then uses path style for them.
bool dnsCompatible(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return bucket.front() != '-' && bucket.front() != '.' && bucket.back() != '-' && bucket.back() != '.';
}

// A redirect status that gets this far counts as a failure, like any other status outside 200 to
// 299.
bool isSuccess(int status) { return status >= 200 && status < 300; }

}  // namespace

std::optional<base::WallTime> ParseHttpDate(std::string_view s) {
  // IMF-fixdate only, which is what S3 sends: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is checked first: it makes every fixed offset used below valid. The name of the
  // weekday is not looked at.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  // Reads len digits at pos, so "08" gives 8. Any other character gives -1, which the range check
  // below rejects together with real out-of-range values.
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  std::tm tm{};
  tm.tm_mday = num(5, 2);
  // Stays -1 for an unknown month name; 0 would mean January.
  tm.tm_mon = -1;
  for (int m = 0; m < 12; ++m) {
    if (s.substr(8, 3) == kMonths[m]) tm.tm_mon = m;
  }
  int year = num(12, 4);
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  if (tm.tm_mday < 1 || tm.tm_mon < 0 || year < 1970 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0 ||
      s[16] != ' ' || s[19] != ':' || s[22] != ':') {
    return std::nullopt;
  }
  // tm_year counts from 1900, so 1994 is stored as 94. timegm reads the fields as UTC, where
  // mktime would shift them by the local time zone.
  tm.tm_year = year - 1900;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// cfg has been moved from once cfg_ is set, so the signer and the HTTP client read cfg_; it must
// stay declared before them. The default region is settled here, which is why later code asks
// signer_.region() and not cfg_.region.
Client::Client(Config cfg)
    : cfg_(std::move(cfg)),
      signer_(cfg_.accessKey, cfg_.secretKey, cfg_.region.empty() ? "us-east-1" : cfg_.region),
      http_(HttpClient::Options{.secure = cfg_.secure}) {}

Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  const std::string& ep = cfg.endpoint;
  if (ep.empty() || ep.find_first_of("/?#@ \t\r\n\\") != std::string::npos) {
    return base::Err(base::Errorf("invalid S3 endpoint %q: want host or host:port", ep));
  }
  return std::unique_ptr<Client>(new Client(std::move(cfg)));
}

// Returns the host and the path of a request. For bucket data and name a/b on s3.amazonaws.com,
// virtual-hosted style gives data.s3.amazonaws.com and /a/b, path style gives s3.amazonaws.com and
// /data/a/b. An empty name addresses the bucket itself: / or /data.
std::pair<std::string, std::string> Client::Address(std::string_view bucket, std::string_view name) const {
  bool virtualHost = false;
  if (!cfg_.pathStyle && dnsCompatible(bucket)) {
    // Automatic choice: virtual-hosted buckets on AWS endpoints (dotted
    // names only without TLS, where the wildcard certificate cannot match),
    // path style anywhere else.
    std::string_view host = cfg_.endpoint;
    // The port is cut off only for the suffix test; the returned host keeps it.
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    virtualHost = host.ends_with(".amazonaws.com") && (!cfg_.secure || bucket.find('.') == std::string_view::npos);
  }
  if (virtualHost) return {std::string(bucket) + "." + cfg_.endpoint, "/" + std::string(name)};
  std::string path = "/" + std::string(bucket);
  if (!name.empty()) path += "/" + std::string(name);
  return {cfg_.endpoint, path};
}

Result<std::unique_ptr<HttpResponse>> Client::Send(const base::Context& ctx, std::string_view method,
                                                   std::string_view bucket, std::string_view name, QueryParams query,
                                                   std::vector<HttpHeader> headers, std::string_view body) {
  HttpRequest req;
  req.method = std::string(method);
  std::tie(req.host, req.path) = Address(bucket, name);
  req.query = std::move(query);
  req.headers = std::move(headers);
  req.body = body;
  // SigV4 signs a hash of the payload even when there is none, so an empty body uses the
  // precomputed constant.
  const std::string payloadHash = body.empty() ? std::string(kEmptyPayloadHash) : base::Sha256Hex(body);
  // Signing comes last because the signature covers the host, path, query and headers set above;
  // changing one of them afterwards would make the service refuse the request. The signature also
  // carries the time, so each request is signed afresh.
  signer_.Sign(req, base::SystemClock().Now(), payloadHash);
  return http_.Send(ctx, req);
}

// Consumes and closes resp. The code comes from the error document if there is one with a code,
// else from the status, as for HEAD, whose answers have no body.
Error Client::ResponseError(std::string_view op, std::string_view bucket, std::string_view name, HttpResponse& resp) {
  const int status = resp.status();
  // A failed read is not reported: doc stays empty, and the caller still gets the HTTP status,
  // which says more than the read error.
  auto body = ReadBody(resp, kMaxErrorBody);
  (void)resp.Close();
  std::optional<ErrorBody> doc;
  if (body) doc = ParseError(*body);
  std::string requestId(resp.header("x-amz-request-id"));
  if (doc && !doc->code.empty()) {
    // The service's message may quote parts of the request, so it passes through RedactServiceText
    // with both keys before it enters an error that may be logged. The request id of the document
    // wins over the one in the header.
    return NewS3Error(std::string(op), std::string(bucket), std::string(name), status, doc->code,
                      RedactServiceText(doc->message, {cfg_.accessKey, cfg_.secretKey}),
                      doc->requestId.empty() ? requestId : doc->requestId);
  }
  return NewS3Error(std::string(op), std::string(bucket), std::string(name), status, codeOfStatus(status, name), "",
                    requestId);
}

Result<Client::Answer> Client::call(const base::Context& ctx, std::string_view op, std::string_view method,
                                    std::string_view bucket, std::string_view name, QueryParams query,
                                    std::vector<HttpHeader> headers, std::string_view body) {
  // A request that got no answer returns the transport's error unchanged; only a received status
  // becomes an S3Error. op serves solely to label that error.
  ASSIGN_OR_RETURN(auto resp, Send(ctx, method, bucket, name, std::move(query), std::move(headers), body));
  if (!isSuccess(resp->status())) return base::Err(ResponseError(op, bucket, name, *resp));
  // Reading to the end lets the connection go back to the pool.
  ASSIGN_OR_RETURN(std::string data, ReadBody(*resp, kMaxAnswerBody));
  (void)resp->Close();
  // The body has been read out into data, so callers use resp just for its status and headers.
  return Answer{std::move(resp), std::move(data)};
}

// A missing bucket comes back as S3Error with status 404 and, as HEAD has no error document, the
// code NoSuchBucket from codeOfStatus.
Error Client::HeadBucket(const base::Context& ctx, std::string_view bucket) {
  return base::internal::ToError(call(ctx, "HeadBucket", "HEAD", bucket, "", {}, {}, ""));
}

Error Client::CreateBucket(const base::Context& ctx, std::string_view bucket) {
  // us-east-1 is the default location and must not be named.
  std::string body;
  std::vector<HttpHeader> headers;
  // The signer's region is already defaulted, so an empty configured region takes the us-east-1
  // path too and sends an empty body.
  if (signer_.region() != "us-east-1") {
    body = BuildCreateBucketConfiguration(signer_.region());
    headers.push_back({"content-type", "application/xml"});
  }
  return base::internal::ToError(call(ctx, "CreateBucket", "PUT", bucket, "", {}, std::move(headers), body));
}

// Returns the entity tag as the service sent it, quotes included, unlike HeadObject. The service
// checks the body against the SHA-256 header and refuses a mismatch. A lost condition arrives as
// an S3Error with status 412.
Result<std::string> Client::PutObject(const base::Context& ctx, std::string_view bucket, std::string_view name,
                                      std::string_view body, const Condition& cond) {
  const base::Sha256Sum digest = base::Sha256Digest(body);
  std::vector<HttpHeader> headers{
      {"content-type", "application/octet-stream"},
      {"x-amz-checksum-sha256", base64(digest)},
      {"x-amz-sdk-checksum-algorithm", "SHA256"},
  };
  // An empty string means no condition. The value goes out verbatim, so the caller supplies any
  // quotes the tag needs.
  if (!cond.ifMatch.empty()) headers.push_back({"if-match", cond.ifMatch});
  if (!cond.ifNoneMatch.empty()) headers.push_back({"if-none-match", cond.ifNoneMatch});
  ASSIGN_OR_RETURN(Answer a, call(ctx, "PutObject", "PUT", bucket, name, {}, std::move(headers), body));
  return std::string(a.resp->header("etag"));
}

Result<ObjectInfo> Client::HeadObject(const base::Context& ctx, std::string_view bucket, std::string_view name,
                                      bool checksumMode, std::string_view ifMatch) {
  std::vector<HttpHeader> headers;
  if (checksumMode) headers.push_back({"x-amz-checksum-mode", "ENABLED"});
  if (!ifMatch.empty()) headers.push_back({"if-match", std::string(ifMatch)});
  ASSIGN_OR_RETURN(Answer a, call(ctx, "HeadObject", "HEAD", bucket, name, {}, std::move(headers), ""));
  ObjectInfo info;
  info.etag = unquote(a.resp->header("etag"));
  std::string_view len = a.resp->header("content-length");
  int64_t size = 0;
  // An absent length is an error and must not pass for an empty object, whose length is "0".
  // Digits accumulate from the left: "120" runs through 1, 12 and 120.
  bool ok = !len.empty();
  for (char c : len) {
    if (c < '0' || c > '9') ok = false;
    size = size * 10 + (c - '0');
  }
  if (!ok)
    return base::Err(
        base::Errorf("s3 HeadObject %q: bad Content-Length %q", std::string(bucket) + "/" + std::string(name), len));
  info.size = size;
  // A date that doesn't parse is not an error; lastModified just keeps its initial value.
  if (auto t = ParseHttpDate(a.resp->header("last-modified"))) info.lastModified = *t;
  info.checksumSha256 = std::string(a.resp->header("x-amz-checksum-sha256"));
  return info;
}

// On success the body is still unread, and the caller owns the response and has to read and close
// it. On failure ResponseError has already consumed it.
Result<std::unique_ptr<HttpResponse>> Client::GetObject(const base::Context& ctx, std::string_view bucket,
                                                        std::string_view name, std::optional<ByteRange> range) {
  std::vector<HttpHeader> headers;
  // Both ends are inclusive: 5 bytes from offset 10 are first 10, last 14. A range starting past
  // the end is answered with 416 and so fails here as an S3Error.
  if (range) headers.push_back({"range", base::Sprintf("bytes=%d-%d", range->first, range->last)});
  ASSIGN_OR_RETURN(auto resp, Send(ctx, "GET", bucket, name, {}, std::move(headers), ""));
  if (!isSuccess(resp->status())) return base::Err(ResponseError("GetObject", bucket, name, *resp));
  return resp;
}

// S3 reports success for a name that doesn't exist, so deleting twice is no error there.
Error Client::DeleteObject(const base::Context& ctx, std::string_view bucket, std::string_view name) {
  return base::internal::ToError(call(ctx, "DeleteObject", "DELETE", bucket, name, {}, {}, ""));
}

// Collects the names of all pages in memory; with 2,500 matches and a pageSize of 1,000 that takes
// three requests. An error on a later page discards the names gathered so far.
Result<std::vector<std::string>> Client::ListObjects(const base::Context& ctx, std::string_view bucket,
                                                     std::string_view prefix, int pageSize) {
  std::vector<std::string> names;
  std::string token;
  for (;;) {
    // No delimiter is sent, so names below nested slashes are listed too. URL encoding lets names
    // through that XML can't carry; this loop does no decoding and takes the keys as
    // ParseListObjectsV2 returns them.
    QueryParams q{{"list-type", "2"},
                  {"encoding-type", "url"},
                  {"max-keys", base::Sprintf("%d", pageSize)},
                  {"prefix", std::string(prefix)}};
    if (!token.empty()) q.emplace_back("continuation-token", token);
    ASSIGN_OR_RETURN(Answer a, call(ctx, "ListObjectsV2", "GET", bucket, "", std::move(q), {}, ""));
    ASSIGN_OR_RETURN(ListPage page, ParseListObjectsV2(a.body));
    for (std::string& k : page.keys) names.push_back(std::move(k));
    if (!page.truncated) return names;
    // Without this check a repeated token would fetch the same page forever, and an empty one
    // would restart from the first page.
    if (page.nextToken.empty() || page.nextToken == token) {
      return base::Err(base::Errorf("s3 ListObjectsV2 %q: truncated page without a new continuation token", bucket));
    }
    token = std::move(page.nextToken);
  }
}

Result<std::string> Client::CreateMultipartUpload(const base::Context& ctx, std::string_view bucket,
                                                  std::string_view name) {
  // The bare uploads parameter is what makes this POST start an upload. No condition is sent at
  // this point; it goes with the completion.
  ASSIGN_OR_RETURN(Answer a, call(ctx, "CreateMultipartUpload", "POST", bucket, name, {{"uploads", ""}},
                                  {{"content-type", "application/octet-stream"}}, ""));
  return ParseInitiateMultipartUpload(a.body);
}

// S3 numbers parts from 1 to 10,000, and sending a number again replaces that part. The range is
// left to the caller.
Result<std::string> Client::UploadPart(const base::Context& ctx, std::string_view bucket, std::string_view name,
                                       std::string_view uploadId, int number, std::string_view body) {
  ASSIGN_OR_RETURN(Answer a, call(ctx, "UploadPart", "PUT", bucket, name,
                                  {{"partNumber", base::Sprintf("%d", number)}, {"uploadId", std::string(uploadId)}},
                                  {{"content-type", "application/octet-stream"}}, body));
  std::string etag(a.resp->header("etag"));
  // The completion has to list the tag of each part, so a missing one fails here, before more
  // parts are sent.
  if (etag.empty()) {
    return base::Err(base::Errorf("s3 UploadPart %q: part %d answered without an ETag",
                                  std::string(bucket) + "/" + std::string(name), number));
  }
  return etag;
}

// S3 wants parts in ascending order of number. The object becomes visible only with this call, so
// the condition is tested here against the state at the end of the upload.
Result<std::string> Client::CompleteMultipartUpload(const base::Context& ctx, std::string_view bucket,
                                                    std::string_view name, std::string_view uploadId,
                                                    const std::vector<CompletedPart>& parts, const Condition& cond) {
  const std::string body = BuildCompleteMultipartUpload(parts);
  std::vector<HttpHeader> headers{{"content-type", "application/xml"}};
  if (!cond.ifMatch.empty()) headers.push_back({"if-match", cond.ifMatch});
  if (!cond.ifNoneMatch.empty()) headers.push_back({"if-none-match", cond.ifNoneMatch});
  ASSIGN_OR_RETURN(Answer a, call(ctx, "CompleteMultipartUpload", "POST", bucket, name,
                                  {{"uploadId", std::string(uploadId)}}, std::move(headers), body));
  ASSIGN_OR_RETURN(CompleteResult r, ParseCompleteMultipartUpload(a.body));
  // The S3Error built here carries the success status of the answer, so callers must go by its
  // code and not by the status.
  if (r.error) {
    // The service may fail a completion after it has answered 200.
    return base::Err(NewS3Error("CompleteMultipartUpload", std::string(bucket), std::string(name), a.resp->status(),
                                r.error->code, RedactServiceText(r.error->message, {cfg_.accessKey, cfg_.secretKey}),
                                r.error->requestId));
  }
  return r.etag;
}

// Lets the service drop the parts already stored, which otherwise stay in the bucket unseen by
// ListObjects.
Error Client::AbortMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view name,
                                   std::string_view uploadId) {
  return base::internal::ToError(
      call(ctx, "AbortMultipartUpload", "DELETE", bucket, name, {{"uploadId", std::string(uploadId)}}, {}, ""));
}

}  // namespace orbelkv::objstore::s3client
