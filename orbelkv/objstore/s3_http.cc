/*
 * Runs HTTP requests on libcurl and hands each answer back as a stream the caller pulls.
 * HttpClient::Send takes a slot from the shared pool and returns once the headers are in; after
 * that the transfer advances only while the caller is inside Read. curl's callbacks fill the
 * header list and a bounded buffer, which Read empties. The end of the body, a failure, Close or
 * destruction, whichever comes first, gives the slot back. The encoding helpers below produce the
 * path and query of the URL.
 */
#include "orbelkv/objstore/s3_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace orbelkv::objstore::s3client {
namespace {

using base::Error;
using base::Result;

// Body bytes held before the transfer is paused until the reader catches up.
constexpr size_t kHighWater = 1 << 20;
// The longest wait in one poll; curl's own timers shorten it.
constexpr int kPollMillis = 1000;
// Idle connection slots kept for reuse.
constexpr size_t kMaxIdle = 64;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void globalInit() {
  // curl_global_init has to run before the first handle is made; call_once covers clients being
  // built on several threads.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) base::Panic("orbelkv: curl_global_init failed");
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines reach onHeader with their line ending, so the blank line that closes a header
  // block trims to nothing.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One reusable transfer slot: a multi handle (which owns the connection
// cache) driving one easy handle.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Conn() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi == nullptr || easy == nullptr) base::Panic("orbelkv: curl handle allocation failed");
  }
  ~Conn() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

}  // namespace

// Shared by the client and its responses, so a response may outlive its HttpClient and still have
// a pool to return its slot to.
struct HttpClient::Pool {
  std::mutex mu;  // leaf lock
  std::vector<std::unique_ptr<Conn>> idle;
  std::atomic<int64_t> connects{0};

  std::unique_ptr<Conn> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Each slot's multi handle owns its connections, so reuse depends on getting a used slot
        // back; the latest one returned is the likeliest to have a live connection.
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return std::make_unique<Conn>();
  }
  void Give(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
  }
};

namespace {

// One request and its response, holding one slot from construction until release. curl keeps raw
// pointers to this object, its error buffer and its header list, so it must not move while
// attached; Send creates it on the heap before calling Start.
class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(std::shared_ptr<HttpClient::Pool> pool, const base::Context& ctx)
      : pool_(std::move(pool)), conn_(pool_->Take()), ctx_(ctx) {}
  ~CurlResponse() override { release(); }

  Error Start(const HttpRequest& req, const HttpClient::Options& opts) {
    RETURN_IF_ERROR(ctx_.Err());
    method_ = req.method;
    body_ = req.body;
    std::string scheme = opts.secure ? "https" : "http";
    target_ = scheme + "://" + req.host + UriEncode(req.path, true);
    url_ = target_;
    if (!req.query.empty()) url_ += "?" + CanonicalQuery(req.query);

    headers_ = curl_slist_append(headers_, ("Host: " + req.host).c_str());
    // No 100-continue round trip, no Accept header curl would add on its own.
    headers_ = curl_slist_append(headers_, "Expect:");
    headers_ = curl_slist_append(headers_, "Accept:");
    for (const HttpHeader& h : req.headers) {
      headers_ = curl_slist_append(headers_, (h.name + ": " + h.value).c_str());
    }

    CURL* e = conn_->easy;
    curl_easy_reset(e);
    errbuf_[0] = '\0';
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Without this curl would fold dot segments: an object named a/../b would be requested as b,
    // and the path sent would differ from the one signed.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (opts.secure) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // curl calls the progress callback only with NOPROGRESS off, and onProgress is what aborts a
    // running transfer once the context has ended.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlResponse::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);

    if (method_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method_ == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "PUT" || method_ == "POST") {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlResponse::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      if (method_ == "PUT") {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      } else {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      }
    } else {
      // DELETE lands here; req.body is not sent for it.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    if (curl_multi_add_handle(conn_->multi, e) != CURLM_OK) {
      return base::Errorf("%s %s: cannot start the transfer", method_, target_);
    }
    added_ = true;
    CURLM* multi = conn_->multi;
    // curl_multi_wakeup may be called from another thread. It ends the current poll, or the next
    // one if none is running, so a cancellation that falls between drive's context check and its
    // poll is not missed.
    wake_ = ctx_.OnDone([multi] { curl_multi_wakeup(multi); });
    return drive([this] { return headersDone_; });
  }

  int status() const override { return status_; }

  std::string_view header(std::string_view name) const override {
    for (const auto& [n, v] : respHeaders_) {
      if (n == name) return v;
    }
    return {};
  }

  // The checks come in order: closed, stored failure, context, then data, so buffered bytes are
  // not handed out once the context has ended. After the end of the body each further call reports
  // ErrEOF again.
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (closed_) return base::Err(base::Errorf("%s %s: read after close", method_, target_));
    if (failed_) return base::Err(failed_);
    if (Error e = ctx_.Err()) {
      // As a file stream: once the context has ended, reads fail.
      release();
      failed_ = e;
      return base::Err(e);
    }
    if (bufOff_ == buf_.size()) {
      if (paused_ && !done_) {
        // The flag and buffer are reset before unpausing because curl may deliver the held-back
        // data through onWrite inside curl_easy_pause itself.
        paused_ = false;
        buf_.clear();
        bufOff_ = 0;
        curl_easy_pause(conn_->easy, CURLPAUSE_CONT);
      }
      RETURN_IF_ERROR(drive([this] { return bufOff_ < buf_.size(); }));
      // No error and no data means the body is complete. Releasing here makes the connection
      // reusable before the caller closes.
      if (bufOff_ == buf_.size()) {
        release();
        return base::Err(base::ErrEOF);
      }
    }
    size_t n = std::min(buf.size(), buf_.size() - bufOff_);
    std::memcpy(buf.data(), buf_.data() + bufOff_, n);
    bufOff_ += n;
    return n;
  }

  Error Close() override {
    release();
    closed_ = true;
    return Error();
  }

 private:
  // Runs the transfer until ready() holds or it ends; the transfer's
  // failure, or the context's error, is returned.
  template <typename Ready>
  Error drive(Ready ready) {
    if (failed_) return failed_;
    while (!ready() && !done_) {
      if (Error e = ctx_.Err()) {
        release();
        failed_ = e;
        return e;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(conn_->multi, &running);
      if (mc != CURLM_OK) return transportError(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(conn_->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // Tested again before polling, since the step just run may already have delivered what the
      // caller waits for.
      if (ready() || done_) break;
      mc = curl_multi_poll(conn_->multi, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) return transportError(curl_multi_strerror(mc));
    }
    // Applies even when ready() holds: a transfer that failed in the same step reports the
    // failure, not the bytes that came with it.
    if (done_ && result_ != CURLE_OK) {
      Error ctxErr = ctx_.Err();
      CURLcode rc = result_;
      std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
      // onProgress and onRead abort the transfer when the context ends; the caller then gets the
      // context's error instead of curl's report of the abort.
      if (ctxErr && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_READ_ERROR)) {
        release();
        failed_ = ctxErr;
        return ctxErr;
      }
      return transportError(detail);
    }
    if (done_ && !headersDone_) {
      // A finished transfer without a header terminator (HTTP/0.9 or a
      // closed connection): take the status curl saw.
      long code = 0;
      curl_easy_getinfo(conn_->easy, CURLINFO_RESPONSE_CODE, &code);
      status_ = static_cast<int>(code);
      headersDone_ = true;
    }
    return Error();
  }

  Error transportError(std::string_view detail) {
    release();
    failed_ = base::Errorf("%s %s: %s", method_, target_, detail);
    return failed_;
  }

  // Ends the transfer (closing its connection when it did not finish) and
  // gives the slot back to the pool.
  void release() {
    // Dropped first, because the callback holds the raw multi handle, which may serve another
    // request once the slot is pooled.
    wake_.Reset();
    if (conn_ != nullptr) {
      if (added_) {
        long connects = 0;
        // Zero when a cached connection was reused, so the total counts connections and not
        // requests.
        if (curl_easy_getinfo(conn_->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
          pool_->connects.fetch_add(connects);
        }
        curl_multi_remove_handle(conn_->multi, conn_->easy);
        added_ = false;
      }
      // Drop the pointers into this response; live connections stay with
      // the multi handle.
      curl_easy_reset(conn_->easy);
      pool_->Give(std::move(conn_));
    }
    if (headers_ != nullptr) {
      // curl refers to the list without copying it, so it is freed only after the handle has been
      // detached and reset.
      curl_slist_free_all(headers_);
      headers_ = nullptr;
    }
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* arg) {
    auto* self = static_cast<CurlResponse*>(arg);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line (after 100 Continue, say) starts a new header set.
      self->respHeaders_.clear();
      self->headersDone_ = false;
      size_t sp = line.find(' ');
      self->status_ = 0;
      // Reads the digits after the first space: "HTTP/1.1 404 Not Found" goes 4, 40, 404. Without
      // a space the status stays 0.
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          self->status_ = self->status_ * 10 + (line[i] - '0');
        }
      }
    } else if (trim(line).empty()) {
      // The blank line after a 1xx block does not count, so drive goes on waiting for the final
      // answer's headers.
      if (self->status_ >= 200) self->headersDone_ = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->respHeaders_.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* arg) {
    auto* self = static_cast<CurlResponse*>(arg);
    // Only unread bytes count, and they are tested before appending, so the buffer can pass
    // kHighWater by up to one delivery. On a pause curl keeps this data and offers it again after
    // Read unpauses.
    if (self->buf_.size() - self->bufOff_ >= kHighWater) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->bufOff_ == self->buf_.size()) {
      self->buf_.clear();
      self->bufOff_ = 0;
    }
    self->buf_.append(data, size * n);
    return size * n;
  }

  static size_t onRead(char* data, size_t size, size_t n, void* arg) {
    auto* self = static_cast<CurlResponse*>(arg);
    if (self->ctx_.Err()) return CURL_READFUNC_ABORT;
    size_t k = std::min(size * n, self->body_.size() - self->bodyOff_);
    std::memcpy(data, self->body_.data() + self->bodyOff_, k);
    self->bodyOff_ += k;
    return k;
  }

  static int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlResponse*>(arg);
    return self->ctx_.Err() ? 1 : 0;
  }

  // Declared before conn_, whose initializer takes the slot from pool_.
  std::shared_ptr<HttpClient::Pool> pool_;
  std::unique_ptr<Conn> conn_;
  base::Context ctx_;
  base::Registration wake_;
  std::string method_;
  std::string target_;  // scheme://host/path, for messages
  std::string url_;
  curl_slist* headers_ = nullptr;
  std::string_view body_;
  size_t bodyOff_ = 0;
  bool added_ = false;
  bool done_ = false;
  bool closed_ = false;
  bool paused_ = false;
  Error failed_;  // sticky: every later read reports it
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  bool headersDone_ = false;
  std::vector<std::pair<std::string, std::string>> respHeaders_;
  std::string buf_;
  size_t bufOff_ = 0;
  char errbuf_[CURL_ERROR_SIZE];
};

}  // namespace

std::string UriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  // unsigned char keeps c >> 4 within 0 to 15 for bytes from 0x80 up: 0xC3 becomes %C3.
  for (unsigned char c : s) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string UriDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "a%2Fb+c%" decodes to "a/b c%": 2 * 16 + 15 = 47 is the slash, and a '%' without two hex
    // digits after it stays as it is.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string CanonicalQuery(const QueryParams& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorted after encoding, because encoding can change the order: "{" sorts after "a", but "%7B"
  // sorts before it.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

Result<std::string> ReadBody(HttpResponse& resp, size_t limit) {
  std::string out;
  char chunk[16 * 1024];
  for (;;) {
    auto n = resp.Read(std::span<char>(chunk, sizeof chunk));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return out;
      return base::Err(n.error());
    }
    // Checked before appending, so out never grows past limit, while a body of exactly limit bytes
    // passes. The rest stays unread on this error, and resp still has to be closed or destroyed.
    if (out.size() + *n > limit) return base::Err(base::Errorf("response body exceeds %d bytes", limit));
    out.append(chunk, *n);
  }
}

// Creating the empty pool makes no curl handle, so globalInit in the body still runs before the
// first one.
HttpClient::HttpClient(Options opts) : opts_(opts), pool_(std::make_shared<Pool>()) { globalInit(); }

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpResponse>> HttpClient::Send(const base::Context& ctx, const HttpRequest& req) {
  auto resp = std::make_unique<CurlResponse>(pool_, ctx);
  RETURN_IF_ERROR(resp->Start(req, opts_));
  return std::unique_ptr<HttpResponse>(std::move(resp));
}

// A response adds its connections when it releases its slot, so one opened by a transfer still in
// progress is not included yet.
int64_t HttpClient::ConnectionsOpened() const { return pool_->connects.load(); }

}  // namespace orbelkv::objstore::s3client
