/*
 * Implements the object store on an S3 client, placing keys under an optional prefix of one
 * bucket. Bodies up to kPartSize are buffered and sent in one request, larger ones go through
 * multipartUpload, and in both cases the reader must yield exactly the announced size. Create and
 * CompareAndSwap share conditionalUpload, which reads the metadata back after the write and fails
 * if the object is no longer the one it stored. Lost conditions and missing objects are mapped to
 * the shared error classes. RangeGet sends nothing itself: its stream makes the request at the
 * first read, so service errors appear there.
 */
#include "orbelkv/objstore/s3.h"

#include <chrono>
#include <cstring>

#include "base/format.h"
#include "orbelkv/objstore/keys.h"
#include "orbelkv/objstore/s3_client.h"

namespace orbelkv::objstore {
namespace {

using base::Error;
using base::Result;
using s3client::HttpResponse;

// Time limit of the bucket check in NewS3 and of aborting a multipart upload.
constexpr auto kServiceTimeout = std::chrono::seconds(15);

// e must not be null; the mapping functions below test it first.
bool codeIs(const S3Error* e, std::initializer_list<std::string_view> codes) {
  for (std::string_view c : codes) {
    if (e->code() == c) return true;
  }
  return false;
}

// The precondition mapping: a lost condition of the service becomes
// ErrPreconditionFailed with the service's code; the S3Error stays a cause.
Error mapConditionalError(const Error& err) {
  const S3Error* e = TopS3Error(err);
  if (e == nullptr) return err;
  // Status and code are both tested because S3 sends ConditionalRequestConflict with status 409,
  // which a test for 412 alone would miss.
  if (e->status() != 412 && !codeIs(e, {"PreconditionFailed", "ConditionalRequestConflict"})) return err;
  return base::Wrapped(base::Sprintf("%s: %s", ErrPreconditionFailed.Message(), e->code()),
                       {ErrPreconditionFailed, err});
}

// The not-found mapping: a missing object or bucket becomes the not-exist
// class with the service's code; the S3Error stays a cause.
Error mapNotFound(const Error& err) {
  const S3Error* e = TopS3Error(err);
  if (e == nullptr) return err;
  // The status alone suffices, since the answer to a HEAD request has no body that could carry a
  // code.
  if (e->status() != 404 && !codeIs(e, {"NoSuchKey", "NoSuchBucket"})) return err;
  return base::Wrapped(base::Sprintf("%s: %s", base::ErrNotExist.Message(), e->code()), {base::ErrNotExist, err});
}

// Reads exactly buf.size() bytes of r; `done` bytes came before them.
Error readExactly(base::Reader& r, std::span<char> buf, std::string_view key, int64_t done, int64_t size) {
  size_t got = 0;
  // A reader may return fewer bytes than asked for, so reading goes on until buf is full. If it
  // ends after 7 of 10 bytes, the error says so and the caller sends nothing from this buffer.
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) {
        return base::Errorf("write %q: reader ended after %d of %d bytes", key, done + static_cast<int64_t>(got), size);
      }
      return n.error();
    }
    got += *n;
  }
  return Error();
}

// A reader that yields more than the size it was announced with would be
// stored truncated; refuse it instead.
Error expectEnd(base::Reader& r, std::string_view key, int64_t size) {
  char c;
  // To be called once the announced bytes are consumed. A read of zero bytes is not yet the end,
  // so the loop asks again until it gets a byte, EOF or an error.
  for (;;) {
    auto n = r.Read(std::span<char>(&c, 1));
    if (!n) return base::Is(n.error(), base::ErrEOF) ? Error() : n.error();
    if (*n > 0) return base::Errorf("write %q: reader yields more than %d bytes", key, size);
  }
}

// The condition headers carry an entity tag in double quotes, while the versions handed to callers
// have none; etag must therefore come without them.
std::string quoteETag(std::string_view etag) { return "\"" + std::string(etag) + "\""; }

std::string unquoteETag(std::string_view etag) {
  // Only a full pair of quotes is removed; a weak tag such as W/"x" or a lone quote stays as it
  // is.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

ObjectMetadata metadataOf(const s3client::ObjectInfo& info) {
  // The last field falls back to the ETag when the service reports no SHA-256, so it need not be a
  // checksum of the content.
  return ObjectMetadata{info.etag, info.size, info.lastModified,
                        info.checksumSha256.empty() ? info.etag : info.checksumSha256};
}

// "bytes 10-19/100" -> 10.
std::optional<int64_t> contentRangeStart(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  int64_t start = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) start = start * 10 + (v[i] - '0');
  if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
  return start;
}

// The stream of RangeGet: the request goes out at the first read.
class RangeStream final : public base::ReadCloser {
 public:
  // The stream keeps its own copies of the names and a share of the client, so it may outlive the
  // S3 object that made it.
  RangeStream(std::shared_ptr<s3client::Client> cli, const base::Context& ctx, std::string bucket, std::string name,
              int64_t off, int64_t n)
      : cli_(std::move(cli)), ctx_(ctx), bucket_(std::move(bucket)), name_(std::move(name)), off_(off), remaining_(n) {}

  Result<size_t> Read(std::span<char> buf) override {
    // A failure is final: later reads return the same error and send no second request.
    if (failed_) return base::Err(failed_);
    if (!started_) {
      // Set before the request goes out, so that a failed start is not tried again.
      started_ = true;
      if (Error e = start()) {
        failed_ = e;
        return base::Err(e);
      }
    }
    // Reached when the range is fully delivered, and also after a 416, which leaves remaining_ at
    // 0 and resp_ null.
    if (remaining_ == 0 || resp_ == nullptr) return base::Err(base::ErrEOF);
    // A service that ignored the range sent the whole object: skip to off.
    while (skip_ > 0) {
      char scratch[16 * 1024];
      // With off at 40000 and full reads, this discards 16384, 16384 and 7232 bytes. If the object
      // ends before off, the EOF is kept in failed_ and the range reads as empty.
      auto n = resp_->Read(std::span<char>(scratch, static_cast<size_t>(std::min<int64_t>(skip_, sizeof scratch))));
      if (!n) {
        failed_ = n.error();
        return base::Err(failed_);
      }
      skip_ -= static_cast<int64_t>(*n);
    }
    // The answer may be the whole object, so the buffer is cut to what the range still allows;
    // otherwise bytes past its end would reach the caller.
    if (static_cast<int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
    auto n = resp_->Read(buf);
    if (!n) {
      // EOF before remaining_ reaches 0 means that the object is shorter than the range; it passes
      // on as a normal end.
      if (!base::Is(n.error(), base::ErrEOF)) failed_ = n.error();
      return base::Err(n.error());
    }
    remaining_ -= static_cast<int64_t>(*n);
    if (remaining_ == 0) {
      // Reading on to the end of the answer hands its connection back for
      // the next request instead of dropping it.
      char c;
      (void)resp_->Read(std::span<char>(&c, 1));
    }
    return *n;
  }

  Error Close() override {
    // A stream closed before its first read has sent no request and holds nothing to release.
    if (resp_ != nullptr) return resp_->Close();
    return Error();
  }

 private:
  Error start() {
    // Both ends of the range are inclusive: off 10 with 10 bytes remaining asks for bytes 10 to
    // 19. This relies on remaining_ still being the full length.
    auto resp = cli_->GetObject(ctx_, bucket_, name_, s3client::ByteRange{off_, off_ + remaining_ - 1});
    if (!resp) {
      // A range that starts at or past the end reads as empty, as on FS.
      if (const S3Error* e = TopS3Error(resp.error()); e != nullptr && e->status() == 416) {
        remaining_ = 0;
        return Error();
      }
      return resp.error();
    }
    resp_ = std::move(*resp);
    if (resp_->status() == 206) {
      auto start = contentRangeStart(resp_->header("content-range"));
      // Without this check, an answer starting elsewhere would be delivered as if it were the
      // requested bytes.
      if (!start || *start != off_) {
        return base::Errorf("s3 GetObject %q: asked for bytes from %d, answered %q", bucket_ + "/" + name_, off_,
                            resp_->header("content-range"));
      }
    } else {
      // Any other successful status is taken as the whole object, so Read first discards the off_
      // bytes before the range.
      skip_ = off_;
    }
    return Error();
  }

  std::shared_ptr<s3client::Client> cli_;
  base::Context ctx_;
  std::string bucket_;
  std::string name_;
  int64_t off_;
  // Bytes of the range not yet delivered; start() sets it to 0 when the range lies past the end.
  int64_t remaining_;
  // Bytes still to be discarded before the range; non-zero only after an answer other than 206.
  int64_t skip_ = 0;
  bool started_ = false;
  Error failed_;
  std::unique_ptr<HttpResponse> resp_;
};

}  // namespace

S3::S3(std::shared_ptr<s3client::Client> cli, std::string bucket, std::string prefix)
    : cli_(std::move(cli)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

S3::~S3() = default;

Result<std::unique_ptr<S3>> S3::NewS3(std::string_view endpoint, std::string_view bucket, std::string_view prefix,
                                      std::string_view accessKey, std::string_view secretKey, std::string_view region,
                                      bool secure, bool pathStyle, MissingBucket missing) {
  // A slash would push part of the name into the object path of a path-style request.
  if (bucket.empty() || bucket.find('/') != std::string_view::npos) {
    return base::Err(base::Errorf("invalid S3 bucket name %q", bucket));
  }
  ASSIGN_OR_RETURN(auto cli, s3client::Client::New(s3client::Config{
                                 .endpoint = std::string(endpoint),
                                 .accessKey = std::string(accessKey),
                                 .secretKey = std::string(secretKey),
                                 .region = std::string(region),
                                 .secure = secure,
                                 .pathStyle = pathStyle,
                             }));
  // One time limit covers the check and the creation together, and cancel runs on each way out
  // after this point.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kServiceTimeout);
  Error err = cli->HeadBucket(ctx, bucket);
  if (err) {
    const S3Error* e = TopS3Error(err);
    // Only a 404 counts as a missing bucket. Refused access or an unreachable service is returned
    // as it came, with no attempt to create anything.
    if (e == nullptr || e->status() != 404) {
      cancel();
      return base::Err(err);
    }
    if (missing == MissingBucket::kFail) {
      cancel();
      return base::Err(base::Wrapped(base::Sprintf("s3 bucket %q does not exist", bucket), {base::ErrNotExist, err}));
    }
    err = cli->CreateBucket(ctx, bucket);
    // Another process creating the bucket at the same moment is no failure.
    if (const S3Error* ce = TopS3Error(err); ce != nullptr && ce->code() == "BucketAlreadyOwnedByYou") err = Error();
  }
  cancel();
  if (err) return base::Err(err);
  return std::unique_ptr<S3>(new S3(std::move(cli), std::string(bucket), std::string(prefix)));
}

std::string S3::objectName(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  // The slash is added here, so prefix_ is held without one: "data" and "a/b" give "data/a/b".
  // List removes the same "data/" again.
  return prefix_ + "/" + std::string(key);
}

Error S3::Put(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  if (r == nullptr) return base::Errorf("put %q: nil reader", key);
  if (size < 0) return base::Errorf("put %q: invalid size %d", key, size);
  if (size > kMaxUpload) return base::Errorf("put %q: size %d exceeds multipart limit", key, size);
  // A body of exactly kPartSize still goes in one request. The two empty strings are the
  // conditions, so this upload replaces whatever is there.
  if (size > kPartSize) return base::internal::ToError(multipartUpload(ctx, key, "", "", r, size));
  std::string body(static_cast<size_t>(size), '\0');
  RETURN_IF_ERROR(readExactly(*r, body, key, 0, size));
  // Checked before the request is sent, so a reader that is too long leaves the stored object
  // untouched.
  RETURN_IF_ERROR(expectEnd(*r, key, size));
  return base::internal::ToError(cli_->PutObject(ctx, bucket_, objectName(key), body, {}));
}

Result<std::unique_ptr<base::ReadCloser>> S3::Get(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  auto resp = cli_->GetObject(ctx, bucket_, objectName(key), std::nullopt);
  if (!resp) return base::Err(mapNotFound(resp.error()));
  return std::unique_ptr<base::ReadCloser>(std::move(*resp));
}

Result<std::unique_ptr<base::ReadCloser>> S3::RangeGet(const base::Context& ctx, std::string_view key, int64_t off,
                                                       int64_t n) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  // Callers pass off >= 0 and n >= 1; anything else is a caller bug that
  // must not silently read the wrong bytes.
  if (off < 0 || n < 1) {
    return base::Err(base::Errorf("range get %q: invalid range offset %d length %d", key, off, n));
  }
  // No request has been made yet; a missing object shows up at the first Read, not here.
  return std::unique_ptr<base::ReadCloser>(new RangeStream(cli_, ctx, bucket_, objectName(key), off, n));
}

Error S3::Delete(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  return cli_->DeleteObject(ctx, bucket_, objectName(key));
}

Result<bool> S3::Exists(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  auto info = cli_->HeadObject(ctx, bucket_, objectName(key), false, "");
  if (info) return true;
  // Absence is recognised by the code NoSuchKey alone. Other failures, NoSuchBucket among them,
  // are errors, so trouble with the bucket is not mistaken for a missing object.
  if (const S3Error* e = TopS3Error(info.error()); e != nullptr && e->code() == "NoSuchKey") return false;
  return base::Err(info.error());
}

Result<int64_t> S3::Size(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  auto info = cli_->HeadObject(ctx, bucket_, objectName(key), false, "");
  if (!info) return base::Err(mapNotFound(info.error()));
  return info->size;
}

Result<base::WallTime> S3::ModTime(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  ASSIGN_OR_RETURN(auto info, cli_->HeadObject(ctx, bucket_, objectName(key), false, ""));
  return info.lastModified;
}

Result<std::vector<std::string>> S3::List(const base::Context& ctx, std::string_view prefix) {
  RETURN_IF_ERROR(ctx.Err());
  const std::string strip = prefix_.empty() ? std::string() : prefix_ + "/";
  // With prefix_ "data" and prefix "lo" the service is asked for "data/lo", and "data/log/1" is
  // returned as "log/1". The slash keeps out neighbours such as "database/x". prefix is not a key
  // and may be empty or end inside a component, so ValidateKey is not applied.
  ASSIGN_OR_RETURN(auto names, cli_->ListObjects(ctx, bucket_, strip + std::string(prefix)));
  for (std::string& n : names) {
    if (std::string_view(n).starts_with(strip)) n.erase(0, strip.size());
  }
  return names;
}

Result<ObjectMetadata> S3::Stat(const base::Context& ctx, std::string_view key) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  auto info = cli_->HeadObject(ctx, bucket_, objectName(key), true, "");
  if (!info) return base::Err(mapNotFound(mapConditionalError(info.error())));
  return metadataOf(*info);
}

Result<ObjectMetadata> S3::Create(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) {
  return conditionalUpload(ctx, key, Mode::kCreate, {}, r, size);
}

Result<ObjectMetadata> S3::CompareAndSwap(const base::Context& ctx, std::string_view key, std::string_view expected,
                                          base::Reader* r, int64_t size) {
  // quoteETag would turn an empty version into a bare pair of quotes, so it is refused before
  // anything is sent.
  if (expected.empty()) return base::Err(base::Errorf("compare-and-swap %q: empty expected version", key));
  return conditionalUpload(ctx, key, Mode::kSwap, expected, r, size);
}

Result<ObjectMetadata> S3::conditionalUpload(const base::Context& ctx, std::string_view key, Mode mode,
                                             std::string_view expected, base::Reader* r, int64_t size) {
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(ValidateKey(key));
  if (r == nullptr || size < 0) return base::Err(base::Errorf("write %q: invalid reader or size %d", key, size));
  if (size > kMaxUpload) return base::Err(base::Errorf("write %q: size %d exceeds multipart limit", key, size));
  s3client::Condition cond;
  if (mode == Mode::kCreate) {
    // If-None-Match with "*" makes the service refuse the write when any object exists under the
    // name.
    cond.ifNoneMatch = "*";
  } else {
    // "*" is the wildcard for any existing object and must go unquoted; in quotes it would be an
    // ordinary tag.
    cond.ifMatch = expected == "*" ? std::string("*") : quoteETag(expected);
  }
  const std::string name = objectName(key);

  // The lambda keeps the early returns of the macros inside it, so that every upload failure
  // passes through the error mapping below.
  Result<std::string> uploaded = [&]() -> Result<std::string> {
    if (size > kPartSize) return multipartUpload(ctx, key, cond.ifMatch, cond.ifNoneMatch, r, size);
    std::string body(static_cast<size_t>(size), '\0');
    RETURN_IF_ERROR(readExactly(*r, body, key, 0, size));
    RETURN_IF_ERROR(expectEnd(*r, key, size));
    return cli_->PutObject(ctx, bucket_, name, body, cond);
  }();
  if (!uploaded) {
    Error err = mapConditionalError(uploaded.error());
    // The service answers a swap of a missing object with NoSuchKey; the
    // swap's condition is lost all the same, as on FS.
    if (const S3Error* e = TopS3Error(err); mode == Mode::kSwap && e != nullptr && e->Matches(base::ErrNotExist)) {
      err = base::Wrapped(base::Sprintf("%s: %s", ErrPreconditionFailed.Message(), e->code()),
                          {ErrPreconditionFailed, err});
    }
    return base::Err(err);
  }

  // The tag is compared with info->etag further down, which has no quotes.
  const std::string etag = unquoteETag(*uploaded);
  if (etag.empty()) return base::Err(base::Errorf("conditional upload %q returned an empty ETag", key));
  // By now the object has been written, so an error from here on does not mean that nothing was
  // stored. The condition makes the service refuse the request if another writer has replaced the
  // object since.
  auto info = cli_->HeadObject(ctx, bucket_, name, true, quoteETag(etag));
  if (!info) return base::Err(mapConditionalError(info.error()));
  // Compared once more on this side, so the metadata returned belongs to the bytes just written
  // even if the condition was not applied.
  if (info->etag != etag || info->size != size) {
    return base::Err(
        base::Errorf("%w: conditional upload %q metadata changed before verification", ErrPreconditionFailed, key));
  }
  return metadataOf(*info);
}

Result<std::string> S3::multipartUpload(const base::Context& ctx, std::string_view key, std::string_view ifMatch,
                                        std::string_view ifNoneMatch, base::Reader* r, int64_t size) {
  const std::string name = objectName(key);
  // If this fails there is no upload to abort, which is why the guard is set up only afterwards.
  ASSIGN_OR_RETURN(std::string uploadId, cli_->CreateMultipartUpload(ctx, bucket_, name));
  bool completed = false;
  // Aborts on every early return, since S3 keeps the parts of an unfinished upload. It holds
  // references, so it must be declared after the variables it refers to and is destroyed before
  // them.
  struct AbortUnlessCompleted {
    S3* self;
    const std::string& name;
    const std::string& uploadId;
    const bool& completed;
    ~AbortUnlessCompleted() {
      if (completed) return;
      // A fresh time limit: the caller's context may be what ended the upload.
      auto [actx, cancel] = base::WithTimeout(base::Background(), kServiceTimeout);
      (void)self->cli_->AbortMultipartUpload(actx, self->bucket_, name, uploadId);
      cancel();
    }
  } abort{this, name, uploadId, completed};

  std::vector<s3client::CompletedPart> parts;
  // Rounds up: with a part size of 8, a size of 20 gives (20 + 7) / 8 = 3 parts.
  parts.reserve(static_cast<size_t>((size + kPartSize - 1) / kPartSize));
  // One buffer serves all the parts, so memory stays at one part however large the object is.
  std::string buf(static_cast<size_t>(std::min(size, kPartSize)), '\0');
  int64_t done = 0;
  // S3 numbers parts from 1. A size of 0 would complete without any part; the callers only come
  // here with more than kPartSize.
  for (int number = 1; done < size; ++number) {
    RETURN_IF_ERROR(ctx.Err());
    // Only the last part can be shorter, as S3 requires of the parts before it.
    const int64_t n = std::min(size - done, kPartSize);
    std::span<char> part(buf.data(), static_cast<size_t>(n));
    RETURN_IF_ERROR(readExactly(*r, part, key, done, size));
    ASSIGN_OR_RETURN(std::string etag, cli_->UploadPart(ctx, bucket_, name, uploadId, number,
                                                        std::string_view(part.data(), part.size())));
    // Added in ascending order of number, the order in which S3 wants them listed on completion.
    parts.push_back({number, std::move(etag)});
    done += n;
  }
  // Has to come before completion, which is what makes the object visible; failing here leaves the
  // old one in place.
  RETURN_IF_ERROR(expectEnd(*r, key, size));
  s3client::Condition cond{std::string(ifMatch), std::string(ifNoneMatch)};
  // The conditions are first sent here, so a lost one is noticed only after all parts have been
  // uploaded.
  ASSIGN_OR_RETURN(std::string etag, cli_->CompleteMultipartUpload(ctx, bucket_, name, uploadId, parts, cond));
  // Set only after the service has confirmed, so a failed completion is still aborted.
  completed = true;
  return etag;
}

}  // namespace orbelkv::objstore
