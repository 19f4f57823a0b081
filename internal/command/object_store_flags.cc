/*
 * Turns the object-store flags into an open store. A command binds the group to its flag set,
 * parses, and then calls open, or openNamespace when it also needs an index's key base; before
 * parsing, the values are only defaults. open picks the backend by name and passes on to the
 * filesystem or the S3 opener, and each of these checks its own flags before it touches the store.
 * Failures come back as errors, with the cause attached where S3 gives one.
 */
#include "internal/command/object_store_flags.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "internal/command/plumbing.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/objstore/s3.h"

namespace quorvantis::command {

// The pointers lead to values the flag set fills in, so a later Parse shows through them without
// binding again.
objectStoreFlags bindObjectStoreFlags(FlagSet& fs) {
  objectStoreFlags f;
  f.backend = fs.String("object-backend", "fs", "object backend: fs or s3");
  f.root = fs.String("object-root", "indexes", "object key root");
  f.directory = fs.String("object-dir", "", "filesystem object-store directory");
  f.endpoint = fs.String("s3-endpoint", "", "S3 endpoint host:port");
  f.bucket = fs.String("s3-bucket", "", "S3 bucket");
  f.prefix = fs.String("s3-prefix", "", "S3 key prefix");
  f.region = fs.String("s3-region", "", "S3 region");
  f.useSSL = fs.Bool("s3-use-ssl", true, "use TLS for S3");
  f.pathStyle = fs.Bool("s3-path-style", false, "use path-style S3 addressing");
  return f;
}

namespace {

// Makes " S3 " and "s3" the same backend name.
std::string trimLower(std::string_view s) {
  // The cast is needed because isspace, like tolower below, is undefined for negative values, and
  // a char above 127 may be negative.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

}  // namespace

bool objectStoreFlags::isFilesystem() const { return trimLower(*backend) == "fs"; }

base::Result<std::shared_ptr<orbelkv::ObjectStore>> objectStoreFlags::open(missingBucket onMissing) const {
  std::string backend = trimLower(*this->backend);
  if (backend == "fs") return openFilesystem();
  if (backend == "s3") return openS3(onMissing);
  // Quotes the value as it was typed, blanks and capitals included, and not the trimmed form that
  // was compared.
  return base::Err(base::Errorf("object backend %q is not fs or s3", *this->backend));
}

base::Result<std::shared_ptr<orbelkv::ObjectStore>> objectStoreFlags::openFilesystem() const {
  if (directory->empty()) return base::Err(base::NewError("filesystem object backend requires --object-dir"));
  // Comes before the store is built, so a mistyped path is reported and not created.
  RETURN_IF_ERROR(checkObjectDirectory(*directory));
  auto store = orbelkv::objstore::FS::NewFS(*directory);
  if (!store) return base::Err(base::NewError("open filesystem object store"));
  return std::shared_ptr<orbelkv::ObjectStore>(std::move(*store));
}

base::Result<std::shared_ptr<orbelkv::ObjectStore>> objectStoreFlags::openS3(missingBucket onMissing) const {
  // The names come back sorted, so with both missing the message says "--s3-bucket,
  // --s3-endpoint".
  auto missing = requiredFlags({{"--s3-endpoint", *endpoint}, {"--s3-bucket", *bucket}});
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return base::Err(base::Errorf("s3 object backend requires: %s", list));
  }
  // An empty variable counts as unset, and one credential without the other is refused. This
  // happens before any connection, and the message names the two variables but not their values.
  const char* access = std::getenv(kS3AccessKeyEnv);
  const char* secret = std::getenv(kS3SecretKeyEnv);
  if (access == nullptr || *access == '\0' || secret == nullptr || *secret == '\0') {
    return base::Err(base::Errorf("s3 object backend requires %s and %s in the environment", kS3AccessKeyEnv,
                                  kS3SecretKeyEnv));
  }
  using orbelkv::objstore::S3;
  // kRefuse becomes kFail; otherwise a missing bucket is created.
  auto store = S3::NewS3(*endpoint, *bucket, *prefix, access, secret, *region, *useSSL, *pathStyle,
                         onMissing == missingBucket::kRefuse ? S3::MissingBucket::kFail : S3::MissingBucket::kCreate);
  // Without the cause an operator cannot tell a wrong --s3-use-ssl from a
  // wrong port or a refused key.
  if (!store) return base::Err(base::Errorf("open s3 object store: %w", store.error()));
  return std::shared_ptr<orbelkv::ObjectStore>(std::move(*store));
}

base::Error checkNameLength(std::string_view flag, std::string_view value) {
  // Counts bytes, not characters: 255 pass, 256 fail, and a two-byte UTF-8 letter counts as two.
  if (value.size() <= kMaxNameBytes) return {};
  return base::Errorf("%s is %d bytes long; it names a directory of the object store and takes at most %d bytes", flag,
                      value.size(), kMaxNameBytes);
}

base::Result<openedNamespace> openNamespace(const objectStoreFlags& flags, std::string_view index) {
  // The names first: opening an S3 store may create its bucket, and a name
  // the store cannot hold would fail only at the first object written.
  RETURN_IF_ERROR(checkNameLength("--index", index));
  RETURN_IF_ERROR(checkNameLength("--object-root", *flags.root));
  // Refuses names of allowed length but wrong form, such as the index "a/b" or the root "..",
  // still before the store is opened.
  ASSIGN_OR_RETURN(publication::Namespace ns, publication::NewNamespace(*flags.root, index));
  // Uses open's default, so an S3 bucket that does not exist is created.
  ASSIGN_OR_RETURN(std::shared_ptr<orbelkv::ObjectStore> store, flags.open());
  return openedNamespace{std::move(store), std::move(ns)};
}

}  // namespace quorvantis::command
