/*
 * Checks the S3 helpers on fixed inputs, without sending any object request. The XML tests feed
 * literal documents to the parsers and compare built bodies byte for byte. The client tests cover
 * how endpoint and bucket become host and path, and how HTTP dates are read. The last group pins
 * the exact text of service errors, including what is quoted, cut or redacted.
 */
#include "orbelkv/objstore/s3_xml.h"

#include <gtest/gtest.h>

#include "orbelkv/objstore/s3_client.h"
#include "orbelkv/objstore/s3_error.h"

namespace orbelkv::objstore::s3client {
namespace {

TEST(S3Xml, ErrorDocuments) {
  auto e = ParseError(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>The specified key does not "
      "exist.</Message><Key>a/b</Key><RequestId>4442587FB7D0A2F9</RequestId></Error>");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "NoSuchKey");
  EXPECT_EQ(e->message, "The specified key does not exist.");
  EXPECT_EQ(e->requestId, "4442587FB7D0A2F9");
  // Three different ways to be no error document: no content at all, malformed XML, and
  // well-formed XML with another root.
  for (const char* notAnError : {"", "not xml <", "<ListBucketResult/>"}) {
    EXPECT_FALSE(ParseError(notAnError).has_value()) << notAnError;
  }
}

TEST(S3Xml, CompleteMultipartUploadAnswers) {
  auto ok = ParseCompleteMultipartUpload(
      "<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket>"
      "<Key>k</Key><ETag>&quot;3858f62230ac3c915f300c664312c11f-9&quot;</ETag></CompleteMultipartUploadResult>");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // The parser resolves the &quot; entities, but the quotes themselves stay part of the tag.
  EXPECT_EQ(ok->etag, "\"3858f62230ac3c915f300c664312c11f-9\"");
  EXPECT_FALSE(ok->error);

  // A failure the service reports after answering 200 (whitespace first).
  auto failed = ParseCompleteMultipartUpload(
      "\n \n<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>");
  // The Result itself holds a value here; the service's failure sits in the error field inside it.
  ASSERT_TRUE(failed.has_value()) << failed.error().Message();
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_EQ(failed->error->code, "InternalError");

  // In turn: a wrong root, the right root without an ETag, and text that does not parse.
  EXPECT_FALSE(ParseCompleteMultipartUpload("<Other/>"));
  EXPECT_FALSE(ParseCompleteMultipartUpload("<CompleteMultipartUploadResult/>"));
  EXPECT_FALSE(ParseCompleteMultipartUpload("garbage"));
}

TEST(S3Xml, ListPagesDecodeKeys) {
  auto page = ParseListObjectsV2(
      "<ListBucketResult><IsTruncated>true</IsTruncated><EncodingType>url</EncodingType>"
      "<Contents><Key>a+b/c%2Bd</Key></Contents><Contents><Key>%20lead%0A</Key></Contents>"
      "<NextContinuationToken>tok/1=</NextContinuationToken></ListBucketResult>");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  // Under URL encoding "+" means a space and "%2B" a plus sign. The second key shows that a
  // leading space and a trailing newline survive decoding.
  EXPECT_EQ(page->keys, (std::vector<std::string>{"a b/c+d", " lead\n"}));
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->nextToken, "tok/1=");

  // Without an EncodingType the plus sign stays literal, and a missing IsTruncated reads as false.
  auto plain = ParseListObjectsV2("<ListBucketResult><Contents><Key>a+b</Key></Contents></ListBucketResult>");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->keys, (std::vector<std::string>{"a+b"}));
  EXPECT_FALSE(plain->truncated);
  // Unlike the multipart completion parser, the listing parser gives an error document no field of
  // its own; it is simply an unexpected root.
  EXPECT_FALSE(ParseListObjectsV2("<Error/>"));
}

TEST(S3Xml, RequestBodies) {
  // In element text "<" and "&" are escaped while double quotes pass through, so entity tags go
  // back quoted as they came. The exact match also rules out an XML declaration and any
  // indentation.
  EXPECT_EQ(BuildCompleteMultipartUpload({{1, "\"a\""}, {2, "\"b<&\""}}),
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"b&lt;&amp;\"</ETag></Part></CompleteMultipartUpload>");
  EXPECT_EQ(BuildCreateBucketConfiguration("eu-west-1"),
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
  EXPECT_EQ(ParseInitiateMultipartUpload("<InitiateMultipartUploadResult><UploadId>u-1</UploadId>"
                                         "</InitiateMultipartUploadResult>")
                .value(),
            "u-1");
  // A missing ID has to be an error, not an empty string that later part uploads would carry.
  EXPECT_FALSE(ParseInitiateMultipartUpload("<InitiateMultipartUploadResult/>"));
}

TEST(S3Client, AddressingStyles) {
  struct Case {
    std::string endpoint;
    bool secure;
    // True forces path style. False leaves the choice to the client, which weighs the endpoint,
    // the bucket name and TLS.
    bool pathStyle;
    std::string bucket;
    std::string wantHost;
    std::string wantPath;
  };
  // The bucket "my.bkt" shows the effect of TLS: without it the bucket moves into the host, with
  // it the bucket stays in the path. A wildcard certificate covers only one label, so a dotted
  // bucket in front of the endpoint would not match it. An explicit port stays in the host either
  // way.
  const Case kCases[] = {
      {"127.0.0.1:9000", false, true, "bkt", "127.0.0.1:9000", "/bkt/a/b"},
      // Automatic: path style off AWS ...
      {"minio.local:9000", true, false, "bkt", "minio.local:9000", "/bkt/a/b"},
      // ... virtual-hosted on it ...
      {"s3.eu-west-1.amazonaws.com", true, false, "bkt", "bkt.s3.eu-west-1.amazonaws.com", "/a/b"},
      {"s3.amazonaws.com:443", true, false, "bkt", "bkt.s3.amazonaws.com:443", "/a/b"},
      {"s3.amazonaws.com", false, false, "my.bkt", "my.bkt.s3.amazonaws.com", "/a/b"},
      // ... unless the name cannot be a host name under TLS.
      {"s3.amazonaws.com", true, false, "my.bkt", "s3.amazonaws.com", "/my.bkt/a/b"},
      {"s3.amazonaws.com", true, false, "My_Bkt", "s3.amazonaws.com", "/My_Bkt/a/b"},
      {"s3.amazonaws.com", true, true, "bkt", "s3.amazonaws.com", "/bkt/a/b"},
  };
  for (const Case& c : kCases) {
    auto cli = Client::New(Config{.endpoint = c.endpoint, .secure = c.secure, .pathStyle = c.pathStyle});
    ASSERT_TRUE(cli.has_value());
    auto [host, path] = (*cli)->Address(c.bucket, "a/b");
    EXPECT_EQ(host, c.wantHost) << c.endpoint << " " << c.bucket;
    EXPECT_EQ(path, c.wantPath) << c.endpoint << " " << c.bucket;
  }
}

TEST(S3Client, HttpDates) {
  auto t = ParseHttpDate("Mon, 14 Dec 2026 09:03:48 GMT");
  ASSERT_TRUE(t.has_value());
  // 14 December 2026 is day 20801 after the epoch: 20801 * 86400 = 1797206400, plus 32628 seconds
  // for 09:03:48.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1797239028);
  // Refused in turn: empty input, an unknown month, a zone other than GMT, the older long-weekday
  // form with dashes, and a non-digit in the day.
  for (const char* bad : {"", "Mon, 14 Dex 2026 09:03:48 GMT", "Mon, 14 Dec 2026 09:03:48 UTC",
                          "Monday, 14-Dec-26 09:03:48 GMT", "Mon, 1x Dec 2026 09:03:48 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orbelkv::objstore::s3client

namespace orbelkv::objstore {
namespace {

// An endpoint's words reach the operator's error line quoted, bounded and
// without a request's credential or signature, whatever the endpoint sent.
TEST(S3ErrorText, EndpointWordsAreQuotedBoundedAndRedacted) {
  struct Case {
    std::string name, code, message, want;
  };
  // Redaction replaces just the value: it stops at the comma after Credential and at the "&" after
  // X-Amz-Signature, so the surrounding text stays readable. A plain code is printed bare, while
  // one with a control byte is quoted and escaped. An empty message drops its part entirely. Of
  // 300 characters 256 remain, and the dots stand outside the closing quote to show the cut.
  const Case kCases[] = {
      {"plain", "NoSuchKey", "The specified key does not exist.",
       "s3 GetObject \"b/k\": NoSuchKey: \"The specified key does not exist.\" (status 404)"},
      {"terminal escapes", "AccessDenied", "denied\x1b[2J\r\nforged line",
       "s3 GetObject \"b/k\": AccessDenied: \"denied\\x1b[2J\\r\\nforged line\" (status 404)"},
      {"authorization echoed", "SignatureDoesNotMatch",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261217/us-east-1/s3/aws4_request, SignedHeaders=host, "
       "Signature=fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326f1024 and X-Amz-Signature=abc&x=1",
       "s3 GetObject \"b/k\": SignatureDoesNotMatch: \"AWS4-HMAC-SHA256 Credential=[redacted], SignedHeaders=host, "
       "Signature=[redacted] and X-Amz-Signature=[redacted]&x=1\" (status 404)"},
      {"odd code", "No\x1bSuch", "", "s3 GetObject \"b/k\": \"No\\x1bSuch\" (status 404)"},
      {"long", "SlowDown", std::string(300, 'x'),
       "s3 GetObject \"b/k\": SlowDown: \"" + std::string(256, 'x') + "\"... (status 404)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request ID passed last does not appear in any expected message.
    EXPECT_EQ(NewS3Error("GetObject", "b", "k", 404, c.code, c.message, "req").Message(), c.want);
  }
  // Each occurrence of a listed secret is replaced, so the repeated one vanishes twice. The empty
  // entry must have no effect, although an empty string matches at every position.
  EXPECT_EQ(RedactServiceText("key AKIDEXAMPLE and secret wJalr/K7 and AKIDEXAMPLE", {"AKIDEXAMPLE", "wJalr/K7", ""}),
            "key [redacted] and secret [redacted] and [redacted]");
}

}  // namespace
}  // namespace orbelkv::objstore
