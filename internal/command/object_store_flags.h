// The object-store flag group shared by every command that reads or writes
// the object store, and the opening of the store it names.
//
// S3 credentials come only from QUORVANTIS_S3_ACCESS_KEY and
// QUORVANTIS_S3_SECRET_KEY; no flag, message or usage text carries them.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "internal/command/flags.h"
#include "internal/publication/namespace.h"
#include "orbelkv/objstore/object_store.h"

namespace quorvantis::command {

inline constexpr const char* kS3AccessKeyEnv = "QUORVANTIS_S3_ACCESS_KEY";
inline constexpr const char* kS3SecretKeyEnv = "QUORVANTIS_S3_SECRET_KEY";

// Whether opening an S3 store may create a bucket that does not exist: the
// commands that write create it; one that only reads refuses, naming the
// bucket, instead of creating an empty one and failing later on a missing
// object.
enum class missingBucket { kCreate, kRefuse };

// References into a flag set; valid while the set lives.
struct objectStoreFlags {
  std::string* backend;
  std::string* root;
  std::string* directory;
  std::string* endpoint;
  std::string* bucket;
  std::string* prefix;
  std::string* region;
  bool* useSSL;
  bool* pathStyle;

  // The filesystem or S3 store the flags name. A store that cannot be
  // opened fails with "open s3 object store: <cause>" (the service's answer
  // or the transport failure, say a TLS handshake against a plain-HTTP
  // endpoint; these carry the method, URL and code, never a credential,
  // signature or header) or "open filesystem object store"; the flag checks
  // before them have fixed texts.
  base::Result<std::shared_ptr<orbelkv::ObjectStore>> open(missingBucket onMissing = missingBucket::kCreate) const;

  // Whether --object-backend names the filesystem store (as open reads it).
  bool isFilesystem() const;

 private:
  base::Result<std::shared_ptr<orbelkv::ObjectStore>> openFilesystem() const;
  base::Result<std::shared_ptr<orbelkv::ObjectStore>> openS3(missingBucket onMissing) const;
};

// Registers --object-backend, --object-root, --object-dir, --s3-endpoint,
// --s3-bucket, --s3-prefix, --s3-region, --s3-use-ssl, --s3-path-style.
objectStoreFlags bindObjectStoreFlags(FlagSet& fs);

struct openedNamespace {
  std::shared_ptr<orbelkv::ObjectStore> store;
  publication::Namespace ns;
};

// The most bytes of an index name or object root: each is one directory
// name in a filesystem store (NAME_MAX), and one limit on every backend
// keeps an index movable between them.
inline constexpr size_t kMaxNameBytes = 255;

// "<flag> is %d bytes long; ..." for a name above kMaxNameBytes.
base::Error checkNameLength(std::string_view flag, std::string_view value);

// Builds the index namespace from --object-root and index (both at most
// kMaxNameBytes), then opens the store, so that a refused name touches no
// store. The first error comes back unchanged.
base::Result<openedNamespace> openNamespace(const objectStoreFlags& flags, std::string_view index);

}  // namespace quorvantis::command
