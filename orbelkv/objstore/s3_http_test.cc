// The HTTP layer against a small HTTP/1.1 server on loopback that keeps
// connections alive (moto closes every connection, so reuse is shown here).
#include "orbelkv/objstore/s3_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/hash.h"
#include "orbelkv/objstore/s3.h"

namespace orbelkv::objstore::s3client {
namespace {

struct Received {
  std::string head;  // request line and headers
  std::string body;
};

// Serves each connection on a thread of its own until the client closes it.
// The handler gets every request and returns the raw response; an empty
// response leaves the client waiting until it goes away.
class TestServer {
 public:
  using Handler = std::function<std::string(const Received&)>;

  // Binds to port 0, so the system picks a free port, which getsockname then reads back. The
  // socket is listening before the constructor returns, so a client can connect at once even if
  // the acceptor thread has not run yet.
  explicit TestServer(Handler h, SSL_CTX* tls = nullptr) : handler_(std::move(h)), tls_(tls) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    // The eventfd is written once and never read, so it stays readable and wakes every thread
    // waiting in waitReadable. The acceptor is joined first; after that conns_ can no longer grow.
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_);
    ::close(stop_);
  }

  std::string host() const { return base::Sprintf("127.0.0.1:%d", port_); }
  int connections() const { return accepted_.load(); }
  std::vector<Received> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // Waits until fd is readable; false when the server stops first.
  bool waitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    // A stop wins even when fd has data as well. A connection closed by the peer also polls as
    // readable, and the recv in fill then reports the end.
    return ::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0;
  }

  void acceptLoop() {
    while (waitReadable(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before any byte is read, so a connection whose TLS handshake fails is counted too.
      accepted_.fetch_add(1);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    if (tls_ != nullptr) {
      // Only the handshake: a verifying client must refuse our certificate.
      SSL* ssl = SSL_new(tls_);
      // SSL_free does not close a descriptor set this way, so the socket is closed separately.
      // With TLS the handler never runs.
      SSL_set_fd(ssl, fd);
      (void)SSL_accept(ssl);
      SSL_free(ssl);
      ::close(fd);
      return;
    }
    // Received bytes not used yet. It lives across requests, since one recv may bring the end of
    // one request together with the start of the next.
    std::string in;
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(fd, in)) return finish(fd);
      }
      Received req{in.substr(0, end + 4), ""};
      in.erase(0, end + 4);
      size_t len = 0;
      // Offsets found in the lower-cased copy also fit the original. "content-length:" is 15
      // characters long; stoul skips the blank after it and stops at the line end. Without the
      // header the body is taken as empty, so chunked bodies are not understood.
      if (size_t p = lowerHead(req.head).find("content-length:"); p != std::string::npos) {
        len = std::stoul(req.head.substr(p + 15));
      }
      while (in.size() < len) {
        if (!fill(fd, in)) return finish(fd);
      }
      req.body = in.substr(0, len);
      in.erase(0, len);
      {
        std::lock_guard l(mu_);
        // Recorded before the handler runs, so the request is already visible to the test when its
        // answer, or a cancellation made by the handler, takes effect.
        requests_.push_back(req);
      }
      std::string out = handler_(req);
      if (out.empty()) {
        // Hang until the client closes the connection or the server stops.
        while (waitReadable(fd) && fill(fd, in)) {
        }
        return finish(fd);
      }
      // MSG_NOSIGNAL turns a write to a client that has gone away into an error here, instead of a
      // SIGPIPE that would end the test process.
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return finish(fd);
      if (out.find("Connection: close") != std::string::npos) return finish(fd);
    }
  }

  bool fill(int fd, std::string& in) {
    if (!waitReadable(fd)) return false;
    char buf[64 * 1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  static std::string lowerHead(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void finish(int fd) { ::close(fd); }

  Handler handler_;
  SSL_CTX* tls_;
  int listen_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, joined after it
  std::mutex mu_;
  std::vector<Received> requests_;
};

// extra holds whole header lines, each with its own CRLF; when it is empty, the CRLF after it in
// the format directly forms the blank line.
std::string ok(std::string_view body, std::string_view extra = "") {
  return base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s", static_cast<int64_t>(body.size()), extra,
                       body);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 256 bytes, and i / 251 shifts it: byte 256 is 1793 & 0xff = 1 while
  // byte 0 is 0. Data displaced by 256 bytes therefore shows.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

HttpRequest get(const TestServer& srv, std::string path) {
  return HttpRequest{"GET", srv.host(), std::move(path), {}, {}, {}};
}

TEST(HttpClient, ReusesOneConnectionAcrossRequests) {
  // Answers with the SHA-256 of the received body, which shows that an upload arrived unchanged.
  // In hex it is 64 characters, hence the content-length expected of each response.
  TestServer srv([](const Received& r) { return ok(base::Sha256Hex(r.body)); });
  HttpClient http({});
  base::Context ctx;
  const std::string upload = pattern(300 * 1024);
  const HttpRequest reqs[] = {
      get(srv, "/a"),
      {"HEAD", srv.host(), "/b", {}, {}, {}},
      {"PUT", srv.host(), "/c d", {{"partNumber", "1"}}, {{"content-type", "application/octet-stream"}}, upload},
      {"POST", srv.host(), "/e", {{"uploads", ""}}, {{"content-type", "application/xml"}}, "<x/>"},
      {"DELETE", srv.host(), "/f", {}, {}, {}},
  };
  for (const HttpRequest& req : reqs) {
    auto resp = http.Send(ctx, req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ((*resp)->status(), 200);
    EXPECT_EQ((*resp)->header("content-length"), "64");
    auto body = ReadBody(**resp, 1 << 20);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    if (req.method != "HEAD") { EXPECT_EQ(*body, base::Sha256Hex(req.body)) << req.method; }
    EXPECT_FALSE((*resp)->Close());
  }
  EXPECT_EQ(srv.connections(), 1);
  // The client's count is final by now, because each response was closed and so has given its slot
  // back.
  EXPECT_EQ(http.ConnectionsOpened(), 1);
  auto got = srv.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[2].head.starts_with("PUT /c%20d?partNumber=1 HTTP/1.1\r\n")) << got[2].head;
  EXPECT_NE(got[2].head.find("Host: " + srv.host() + "\r\n"), std::string::npos);
  EXPECT_EQ(got[2].body, upload);
  // A query name with an empty value still gets its '='.
  EXPECT_TRUE(got[3].head.starts_with("POST /e?uploads= HTTP/1.1\r\n")) << got[3].head;
  EXPECT_NE(got[3].head.find("content-type: application/xml"), std::string::npos) << got[3].head;
  EXPECT_EQ(got[3].head.find("Expect:"), std::string::npos);
  EXPECT_TRUE(got[4].head.starts_with("DELETE /f HTTP/1.1")) << got[4].head;
}

TEST(HttpClient, StreamsLargeBodiesAndDropsAbandonedConnections) {
  // Well over the 1 MiB the client buffers, so the body cannot be held whole and has to arrive
  // while it is being read.
  const std::string big = pattern(5 << 20);
  TestServer srv([&](const Received&) { return ok(big); });
  HttpClient http({});
  base::Context ctx;
  auto resp = http.Send(ctx, get(srv, "/big"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // Small reads across the client's pauses give back every byte in order.
  std::string got;
  char buf[7919];
  for (;;) {
    auto n = (*resp)->Read(buf);
    if (!n) {
      ASSERT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == big);
  EXPECT_FALSE((*resp)->Close());

  // A stream closed half way cannot leave its connection for the next request.
  auto half = http.Send(ctx, get(srv, "/big"));
  ASSERT_TRUE(half.has_value());
  ASSERT_TRUE((*half)->Read(buf).has_value());
  // At most 7919 bytes of 5 MiB were taken, so the transfer is unfinished, and detaching it closes
  // its connection.
  EXPECT_FALSE((*half)->Close());
  auto next = http.Send(ctx, get(srv, "/big"));
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  auto body = ReadBody(**next, 8 << 20);
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(*body == big);
  // The first connection served the full read and the abandoned one; the second was opened for the
  // request after them.
  EXPECT_EQ(srv.connections(), 2);
}

TEST(HttpClient, TruncatedBodyIsAnErrorNotTheEnd) {
  TestServer srv([](const Received&) {
    // Promises 100 bytes but sends 10 before closing.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten..");
  });
  HttpClient http({});
  base::Context ctx;
  // Whether the failure shows at the headers or at the body, it shows.
  auto resp = http.Send(ctx, get(srv, "/t"));
  base::Error err = resp ? ReadBody(**resp, 1 << 20).error() : resp.error();
  ASSERT_TRUE(err);
  // ReadBody takes ErrEOF as a complete body, so a truncated one has to carry a different error to
  // be noticed.
  EXPECT_FALSE(base::Is(err, base::ErrEOF));
  EXPECT_TRUE(err.Message().starts_with("GET http://" + srv.host() + "/t: ")) << err.Message();
}

TEST(HttpClient, CancellationWakesAWaitingRequest) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The server cancels the client's context once it holds the request, and
  // never answers.
  TestServer srv([cancel = cancel](const Received&) {
    // Runs on the server's thread, so the client is cancelled from outside the thread that drives
    // its transfer.
    cancel();
    return std::string();
  });
  HttpClient http({});
  auto resp = http.Send(ctx, get(srv, "/hang"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Message();

  // An already cancelled context sends nothing.
  auto again = http.Send(ctx, get(srv, "/never"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::ErrCanceled));
  // Start checks the context before it touches the curl handle, so the count stays at the one
  // request of the first call.
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(HttpClient, ErrorStatusesAreResponses) {
  TestServer srv([](const Received&) {
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nx-amz-request-id: R1\r\n\r\nmissing");
  });
  HttpClient http({});
  base::Context ctx;
  auto resp = http.Send(ctx, get(srv, "/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ((*resp)->status(), 404);
  EXPECT_EQ((*resp)->header("x-amz-request-id"), "R1");
  EXPECT_EQ(ReadBody(**resp, 100).value(), "missing");
  auto small = http.Send(ctx, get(srv, "/x"));
  ASSERT_TRUE(small.has_value());
  // The body "missing" is 7 bytes: within the limit of 100 used above, past the limit of 3 here.
  EXPECT_EQ(ReadBody(**small, 3).error().Message(), "response body exceeds 3 bytes");
}

// moto ignores If-Match on CompleteMultipartUpload, so the placement of a
// swap's condition (and the abort after a refused completion) is checked
// here, on the wire.
TEST(HttpClient, MultipartSwapSendsItsConditionOnCompletion) {
  // Plays the service: each branch matches one step of the upload by its request line. Anything
  // else gets a 500, so an unplanned request does not pass for a normal step.
  TestServer srv([](const Received& r) -> std::string {
    const std::string& h = r.head;
    if (h.starts_with("HEAD /bkt ")) return ok("");
    if (h.starts_with("POST /bkt/k?uploads= ")) {
      return ok("<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
    }
    // The tag is built from the part's size, so the two parts get different tags and the
    // completion can be checked for pairing the right one with part 2.
    if (h.starts_with("PUT /bkt/k?partNumber="))
      return ok("", base::Sprintf("ETag: \"p%d\"\r\n", static_cast<int64_t>(r.body.size())));
    if (h.starts_with("POST /bkt/k?uploadId=U1 ")) {
      std::string body =
          "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you "
          "specified did not hold</Message></Error>";
      return base::Sprintf("HTTP/1.1 412 Precondition Failed\r\nContent-Length: %d\r\n\r\n%s",
                           static_cast<int64_t>(body.size()), body);
    }
    // A 204 has no body by definition, so the client finds its end without a Content-Length.
    if (h.starts_with("DELETE /bkt/k?uploadId=U1 ")) return "HTTP/1.1 204 No Content\r\n\r\n";
    return "HTTP/1.1 500 Unexpected\r\nContent-Length: 0\r\n\r\n";
  });
  auto s3 = S3::NewS3(srv.host(), "bkt", "", "ak", "sk", "", false, true);
  ASSERT_TRUE(s3.has_value()) << s3.error().Message();
  // One byte more than a part makes two parts, the second holding a single byte.
  const std::string data(static_cast<size_t>(S3::kPartSize + 1), 'x');
  base::StringReader r(data);
  base::Context ctx;
  auto res = (*s3)->CompareAndSwap(ctx, "k", "v1", &r, static_cast<int64_t>(data.size()));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrPreconditionFailed)) << res.error().Message();

  auto reqs = srv.requests();
  // One request comes before the upload; indexes 1 to 5 are the start, the two parts, the
  // completion and the abort.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_TRUE(reqs[1].head.starts_with("POST /bkt/k?uploads= ")) << reqs[1].head;
  EXPECT_EQ(reqs[1].head.find("if-match"), std::string::npos);  // no condition on the start ...
  EXPECT_EQ(reqs[2].body.size(), static_cast<size_t>(S3::kPartSize));
  EXPECT_EQ(reqs[3].body.size(), 1u);
  for (int i : {2, 3}) EXPECT_EQ(reqs[i].head.find("if-match"), std::string::npos);  // ... nor on the parts
  // The swap was called with a bare v1; the header has to carry it in quotes.
  EXPECT_NE(reqs[4].head.find("if-match: \"v1\"\r\n"), std::string::npos) << reqs[4].head;
  EXPECT_NE(reqs[4].body.find("<Part><PartNumber>2</PartNumber><ETag>\"p1\"</ETag></Part>"), std::string::npos)
      << reqs[4].body;
  EXPECT_TRUE(reqs[5].head.starts_with("DELETE /bkt/k?uploadId=U1 ")) << reqs[5].head;
}

TEST(HttpClient, RangedReadsOfTheStoreShareAConnection) {
  // Ranges larger than the client buffers ahead, so that they end only when read.
  const std::string object = pattern(3 << 20);
  TestServer srv([&](const Received& r) -> std::string {
    if (r.head.starts_with("HEAD ")) return ok("");
    size_t at = r.head.find("range: bytes=");
    if (at == std::string::npos) return ok(object);
    int64_t first = 0, last = 0;
    std::sscanf(r.head.c_str() + at, "range: bytes=%ld-%ld", &first, &last);
    // Both ends of a range are inclusive: bytes=10-2097161 gives 2097161 - 10 + 1 = 2097152 bytes
    // from offset 10.
    std::string part = object.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    // The 3145728 in the format is the size of object, 3 << 20, and has to change with it.
    return base::Sprintf(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/3145728\r\nContent-Length: %d\r\n\r\n%s", first, last,
        static_cast<int64_t>(part.size()), part);
  });
  auto s3 = S3::NewS3(srv.host(), "bkt", "", "ak", "sk", "", false, true);
  ASSERT_TRUE(s3.has_value()) << s3.error().Message();
  base::Context ctx;
  constexpr size_t kLen = 2 << 20;
  std::string buf(kLen, '\0');
  // The last offset reads up to the exact end of the object: 1048576 + 2097152 = 3145728.
  for (int64_t off : {0, 10, 1 << 20}) {
    auto stream = (*s3)->RangeGet(ctx, "k", off, kLen);
    ASSERT_TRUE(stream.has_value());
    ASSERT_FALSE(base::ReadFull(**stream, buf));
    EXPECT_TRUE(buf == object.substr(static_cast<size_t>(off), kLen));
    EXPECT_FALSE((*stream)->Close());
  }
  // A transfer cut off by Close would lose its connection and force a new one, so a single
  // connection shows that each range was finished before its slot went back.
  EXPECT_EQ(srv.connections(), 1);
}

// A self-signed certificate for 127.0.0.1.
SSL_CTX* selfSignedServer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for an hour, so the client's refusal comes from missing trust and not from the
  // dates.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, so no authority known to the client vouches for the certificate.
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so signing has to come after them.
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The SSL_CTX keeps its own references to the certificate and key, so these can be dropped. The
  // caller frees the SSL_CTX.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

TEST(HttpClient, SecureConnectionsVerifyTheServerCertificate) {
  SSL_CTX* tls = selfSignedServer();
  ASSERT_NE(tls, nullptr);
  {
    // The inner scope destroys the server, joining its threads, before the SSL_CTX they use is
    // freed.
    TestServer srv([](const Received&) { return ok("x"); }, tls);
    HttpClient http({.secure = true});
    base::Context ctx;
    auto resp = http.Send(ctx, get(srv, "/"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Message().starts_with("GET https://" + srv.host() + "/: ")) << resp.error().Message();
    EXPECT_NE(resp.error().Message().find("certificate"), std::string::npos) << resp.error().Message();
    // The TCP connection was accepted, so the failure came from the handshake and not from an
    // unreachable server.
    EXPECT_EQ(srv.connections(), 1);
  }
  SSL_CTX_free(tls);
}

}  // namespace
}  // namespace orbelkv::objstore::s3client
