// S3: the object store over one bucket of an S3-compatible service.
//
// Every key lives under the object name prefix + "/" + key (the key alone
// with an empty prefix); List strips the prefix again, so callers see the
// same keys as on FS. Conditional writes use the service's If-None-Match and
// If-Match, switch to a multipart upload above 16 MiB with the condition on
// the completion, and are verified by reading the metadata back. A failed
// answer of the service carries an S3Error (base::As<S3Error>) with its code
// and HTTP status. The client (libcurl, pugixml) stays behind this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "orbelkv/objstore/contract/contract.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/objstore/s3_error.h"

namespace orbelkv::objstore {

namespace s3client {
class Client;
}  // namespace s3client

class S3 final : public ObjectStore, public RangeGetter, public Sizer, public contract::ConditionalObjectStore {
 public:
  // Largest single conditional upload, and the part size above it.
  static constexpr int64_t kPartSize = 16 << 20;
  // Largest conditional upload: 10,000 parts.
  static constexpr int64_t kMaxUpload = 10'000 * kPartSize;

  // What NewS3 does about a bucket that does not exist: create it (a writer
  // starting on a fresh bucket), or fail (a reader, for which a missing
  // bucket is a wrong name and creating it would only hide that).
  enum class MissingBucket { kCreate, kFail };

  // Opens the store with static credentials and SigV4 in region (empty:
  // "us-east-1"), TLS with certificate verification when secure, path-style
  // addressing when pathStyle (else chosen by the endpoint). Within 15 s it
  // checks that the bucket exists and creates it in region when it does not;
  // with MissingBucket::kFail it fails instead with `s3 bucket "b" does not
  // exist` (the not-exist class). endpoint is host or host:port.
  static base::Result<std::unique_ptr<S3>> NewS3(std::string_view endpoint, std::string_view bucket,
                                                 std::string_view prefix, std::string_view accessKey,
                                                 std::string_view secretKey, std::string_view region, bool secure,
                                                 bool pathStyle, MissingBucket missing = MissingBucket::kCreate);
  ~S3() override;

  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }
  // The object name of key in the bucket.
  std::string objectName(std::string_view key) const;
  s3client::Client& client() { return *cli_; }

  base::Error Delete(const base::Context& ctx, std::string_view key) override;
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override;
  // Starts the download and waits for the service's first answer, so a
  // missing object fails here (not-exist class), before any byte is read.
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view prefix) override;
  // Exactly size bytes of r: one request up to 16 MiB, a multipart upload
  // above. A reader that yields fewer or more bytes fails the upload.
  base::Error Put(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) override;

  // The download starts at the first read, which reports a failed answer (a
  // missing object included). A range starting at or past the end reads as
  // empty. A negative offset or a length below 1 is refused.
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key, int64_t off,
                                                           int64_t n) override;
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override;
  base::Result<base::WallTime> ModTime(const base::Context& ctx, std::string_view key);

  // A lost condition, including a missing object, is ErrPreconditionFailed.
  base::Result<ObjectMetadata> CompareAndSwap(const base::Context& ctx, std::string_view key, std::string_view expected,
                                              base::Reader* r, int64_t size) override;
  base::Result<ObjectMetadata> Create(const base::Context& ctx, std::string_view key, base::Reader* r,
                                      int64_t size) override;
  base::Result<ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) override;

 private:
  S3(std::shared_ptr<s3client::Client> cli, std::string bucket, std::string prefix);

  enum class Mode { kCreate, kSwap };
  base::Result<ObjectMetadata> conditionalUpload(const base::Context& ctx, std::string_view key, Mode mode,
                                                 std::string_view expected, base::Reader* r, int64_t size);
  // A multipart upload of size bytes of r in kPartSize parts, with the
  // condition headers on the completion; aborted on every failure. Returns
  // the entity tag as the service reported it.
  base::Result<std::string> multipartUpload(const base::Context& ctx, std::string_view key, std::string_view ifMatch,
                                            std::string_view ifNoneMatch, base::Reader* r, int64_t size);

  // Shared with the streams, which may outlive the store.
  std::shared_ptr<s3client::Client> cli_;
  std::string bucket_;
  std::string prefix_;
};

}  // namespace orbelkv::objstore
