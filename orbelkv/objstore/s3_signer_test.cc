// SigV4 vectors: fixed requests whose signatures were computed by an
// independent implementation (botocore's S3SigV4Auth) and committed here.
#include "orbelkv/objstore/s3_signer.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <ctime>

#include "base/hash.h"

namespace orbelkv::objstore::s3client {
namespace {

base::WallTime at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string headerOf(const HttpRequest& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

struct Vector {
  const char* name;
  const char* method;
  const char* host;
  const char* path;   // decoded
  QueryParams query;  // decoded
  std::vector<HttpHeader> headers;
  std::string body;
  const char* region;
  base::WallTime time;
  const char* accessKey;
  const char* secretKey;
  const char* authorization;
};

const char* kAk = "AKIDQV";
const char* kSk = "qv/secret+KEY==";

const Vector kVectors[] = {
    // The GET example of the service's documentation.
    {"AwsDocGetRange",
     "GET",
     "examplebucket.s3.amazonaws.com",
     "/test.txt",
     {},
     {{"range", "bytes=0-9"}},
     "",
     "us-east-1",
     at(2013, 5, 24, 0, 0, 0),
     "AKIAIOSFODNN7EXAMPLE",
     "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
     "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
     "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
     "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    // Characters that must be escaped in the path (space, +, =, %, UTF-8) and kept (~).
    {"ConditionalPutOddKey",
     "PUT",
     "127.0.0.1:9000",
     "/bkt/idx/a b+c~d=\xc3\xa9%.txt",
     {},
     {{"content-type", "application/octet-stream"},
      {"if-none-match", "*"},
      {"x-amz-checksum-sha256", "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ="},
      {"x-amz-sdk-checksum-algorithm", "SHA256"}},
     "hello",
     "us-east-1",
     at(2024, 11, 5, 13, 7, 9),
     kAk,
     kSk,
     "AWS4-HMAC-SHA256 Credential=AKIDQV/20241105/us-east-1/s3/aws4_request, "
     "SignedHeaders=content-type;host;if-none-match;x-amz-checksum-sha256;x-amz-content-sha256;x-amz-date;"
     "x-amz-sdk-checksum-algorithm, "
     "Signature=5500deb9ee049777283a9974777964089b2cb383c8479ae42681b15ba6df0f9d"},
    // A query parameter without a value.
    {"CreateMultipart",
     "POST",
     "127.0.0.1:9000",
     "/bkt/big/obj",
     {{"uploads", ""}},
     {{"content-type", "application/octet-stream"}},
     "",
     "us-east-1",
     at(2024, 11, 5, 13, 7, 10),
     kAk,
     kSk,
     "AWS4-HMAC-SHA256 Credential=AKIDQV/20241105/us-east-1/s3/aws4_request, "
     "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
     "Signature=468a9f8877ce1e6a9ae33601a1670ef87b6a644d31c354041cc53ed59a20ce1b"},
    // Query values with '/', '+' and '=' (encoded), given out of order.
    {"UploadPart",
     "PUT",
     "127.0.0.1:9000",
     "/bkt/big/obj",
     {{"uploadId", "abc/def+ghi=="}, {"partNumber", "2"}},
     {{"content-type", "application/octet-stream"}},
     "part-two-bytes",
     "us-east-1",
     at(2024, 11, 5, 13, 7, 11),
     kAk,
     kSk,
     "AWS4-HMAC-SHA256 Credential=AKIDQV/20241105/us-east-1/s3/aws4_request, "
     "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
     "Signature=e485547d24b06b11e55c9d7be75e609593b4e908d7a853593337f63a321ca7e2"},
    // Another region; a quoted entity tag in a condition; an XML body.
    {"CompleteMultipartIfMatch",
     "POST",
     "s3.eu-west-1.amazonaws.com",
     "/bkt/big/obj",
     {{"uploadId", "abc/def+ghi=="}},
     {{"content-type", "application/xml"}, {"if-match", "\"9b2cf535f27731c974343645a3985328-2\""}},
     "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part></CompleteMultipartUpload>",
     "eu-west-1",
     at(2025, 1, 31, 23, 59, 59),
     kAk,
     kSk,
     "AWS4-HMAC-SHA256 Credential=AKIDQV/20250131/eu-west-1/s3/aws4_request, "
     "SignedHeaders=content-type;host;if-match;x-amz-content-sha256;x-amz-date, "
     "Signature=5dc92960e86262294f3bb471442f110b8ba3a7a4a85c3aef8b950e8d7e712bdb"},
    // A listing page: several parameters, UTF-8 and '/' in values.
    {"ListPage",
     "GET",
     "bkt.s3.amazonaws.com",
     "/",
     {{"list-type", "2"},
      {"prefix", "idx/a b/\xc3\xbc"},
      {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="},
      {"encoding-type", "url"},
      {"max-keys", "1000"}},
     {},
     "",
     "us-east-1",
     at(2024, 2, 29, 12, 0, 0),
     kAk,
     kSk,
     "AWS4-HMAC-SHA256 Credential=AKIDQV/20240229/us-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=45da586f8c511f5c557fcc86b6e9a32a8fc2154a120fee41ff2fc99fb0c85306"},
    // A header value with outer and repeated inner spaces.
    {"HeadChecksumTrimmedHeader",
     "HEAD",
     "localhost:4566",
     "/bkt/k",
     {},
     {{"x-amz-checksum-mode", "ENABLED"}, {"if-match", "\"abc\""}, {"x-amz-meta-note", "  two   spaces  here "}},
     "",
     "ap-southeast-2",
     at(2024, 7, 1, 1, 2, 3),
     kAk,
     kSk,
     "AWS4-HMAC-SHA256 Credential=AKIDQV/20240701/ap-southeast-2/s3/aws4_request, "
     "SignedHeaders=host;if-match;x-amz-checksum-mode;x-amz-content-sha256;x-amz-date;x-amz-meta-note, "
     "Signature=bf9bfbd0d282c86f27348db757adcfbe0f6aa2786fbc72f1670d29b826f07db0"},
};

class SignerVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(SignerVectors, MatchesReference) {
  const Vector& v = GetParam();
  HttpRequest req{v.method, v.host, v.path, v.query, v.headers, v.body};
  Signer signer(v.accessKey, v.secretKey, v.region);
  const std::string payloadHash = base::Sha256Hex(v.body);
  signer.Sign(req, v.time, payloadHash);
  EXPECT_EQ(headerOf(req, "authorization"), v.authorization);
  EXPECT_EQ(headerOf(req, "x-amz-content-sha256"), payloadHash);
  EXPECT_EQ(headerOf(req, "x-amz-date"), AmzDate(v.time));

  // Signing again (a retry) replaces the headers instead of adding more.
  const size_t count = req.headers.size();
  signer.Sign(req, v.time, payloadHash);
  EXPECT_EQ(req.headers.size(), count);
  EXPECT_EQ(headerOf(req, "authorization"), v.authorization);
}

// Names the vector in test listings instead of dumping its bytes.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

INSTANTIATE_TEST_SUITE_P(Reference, SignerVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Signer, CanonicalRequestAndStringToSignCarryNoSecret) {
  const Vector& v = kVectors[1];
  HttpRequest req{v.method, v.host, v.path, v.query, v.headers, v.body};
  Signer signer(v.accessKey, v.secretKey, v.region);
  const std::string payloadHash = base::Sha256Hex(v.body);
  std::string canonical = Signer::CanonicalRequest(req, payloadHash);
  EXPECT_EQ(canonical,
            "PUT\n/bkt/idx/a%20b%2Bc~d%3D%C3%A9%25.txt\n\n"
            "content-type:application/octet-stream\nhost:127.0.0.1:9000\nif-none-match:*\n"
            "x-amz-checksum-sha256:LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=\n"
            "x-amz-sdk-checksum-algorithm:SHA256\n\n"
            "content-type;host;if-none-match;x-amz-checksum-sha256;x-amz-sdk-checksum-algorithm\n" +
                payloadHash);
  std::string sts = signer.StringToSign("20241105T130709Z", canonical);
  EXPECT_EQ(sts.substr(0, sts.rfind('\n')), "AWS4-HMAC-SHA256\n20241105T130709Z\n20241105/us-east-1/s3/aws4_request");
  for (const std::string& s : {canonical, sts}) EXPECT_EQ(s.find(v.secretKey), std::string::npos);
}

TEST(Signer, UriEncodeAndCanonicalQuery) {
  struct Case {
    std::string in;
    bool keepSlash;
    std::string want;
  };
  const Case kCases[] = {
      {"AZaz09-_.~", false, "AZaz09-_.~"},     {"a/b c", true, "a/b%20c"},           {"a/b c", false, "a%2Fb%20c"},
      {"+=&?#%", false, "%2B%3D%26%3F%23%25"}, {"\xc3\xbc\x01", false, "%C3%BC%01"},
  };
  for (const Case& c : kCases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.want) << c.in;
  EXPECT_EQ(UriDecode("a%2Bb/c%20d+e%zz%4"), "a+b/c d e%zz%4");
  EXPECT_EQ(CanonicalQuery({{"prefix", "a b"}, {"list-type", "2"}, {"uploads", ""}, {"a", "2"}, {"a", "1"}}),
            "a=1&a=2&list-type=2&prefix=a%20b&uploads=");
}

}  // namespace
}  // namespace orbelkv::objstore::s3client
