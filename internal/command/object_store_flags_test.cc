/*
 * Checks the object-store flags from registration to a working store. openWith takes the path a
 * command takes: bind the group, parse the arguments, open the store. Tables of bad arguments fix
 * the error texts and the order of the checks, and the filesystem cases use a temporary directory.
 * The S3 cases talk to a shared local Moto server, with credentials placed in the environment by
 * CredentialEnv for the length of a test.
 */
#include "internal/command/object_store_flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "internal/command/credential_env_test.h"
#include "test/moto_server.h"
#include "test/testing.h"

namespace quorvantis::command {
namespace {

using qvtest::MotoServer;

// What a command would be left with: the store or its error, and whatever the flag set printed.
struct Opened {
  base::Result<std::shared_ptr<orbelkv::ObjectStore>> store;
  std::string stderrText;
};

// The flag set lives only inside this function; what it held is used up once open returns, and the
// caller keeps just the store. A parse failure is handed back in the same place as an open
// failure, so tests look at one result.
Opened openWith(const std::vector<std::string>& args, missingBucket missing = missingBucket::kCreate) {
  // A Result must hold something from the start; this error is replaced on both paths below.
  Opened o{base::Err(base::NewError("not parsed")), ""};
  base::StringWriter w(&o.stderrText);
  FlagSet fs("catalog resolve", &w);
  objectStoreFlags flags = bindObjectStoreFlags(fs);
  if (base::Error err = fs.Parse(args)) {
    o.store = base::Err(err);
    return o;
  }
  o.store = flags.open(missing);
  return o;
}

TEST(ObjectStoreFlags, RegistersTheGroupWithItsDefaults) {
  std::string out;
  base::StringWriter w(&out);
  FlagSet fs("segment publish", &w);
  objectStoreFlags f = bindObjectStoreFlags(fs);
  ASSERT_OK(fs.Parse(std::vector<std::string>{}));
  EXPECT_EQ(*f.backend, "fs");
  EXPECT_EQ(*f.root, "indexes");
  EXPECT_EQ(*f.directory, "");
  // Joined together, the four strings are empty only if each of them is.
  EXPECT_EQ(*f.endpoint + *f.bucket + *f.prefix + *f.region, "");
  EXPECT_TRUE(*f.useSSL);
  EXPECT_FALSE(*f.pathStyle);
  // Parses the same set a second time without binding again, which shows that the pointers in f
  // follow the set's current values. A bare --s3-path-style means true.
  ASSERT_OK(fs.Parse(std::vector<std::string>{"--s3-use-ssl=false", "--s3-path-style", "--object-root=r"}));
  EXPECT_FALSE(*f.useSSL);
  EXPECT_TRUE(*f.pathStyle);
  EXPECT_EQ(*f.root, "r");
  // No flag for the credentials.
  EXPECT_EQ(fs.Usage().find("access"), std::string::npos);
  EXPECT_EQ(fs.Usage().find("secret"), std::string::npos);
}

TEST(ObjectStoreFlags, OpenFailsWithFixedTexts) {
  qvtest::TempDir tmp;
  ASSERT_OK(base::WriteFile(tmp.Join("file"), "x"));
  // Sets the access key and leaves the secret unset for the whole table. Only the last row gets
  // far enough to notice: the rows before it fail on the backend name, the directory or the
  // missing S3 flags.
  CredentialEnv env("access-only", nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // " S4 " is quoted with its blanks, though they are ignored when the name is compared. With no
  // arguments at all the default backend fs applies, so --object-dir is what is missing. The last
  // row names port 1 on this host, but the credentials are checked first and no connection is
  // made.
  const Case kCases[] = {
      {{"--object-backend=gcs"}, "object backend \"gcs\" is not fs or s3"},
      {{"--object-backend", " S4 "}, "object backend \" S4 \" is not fs or s3"},
      {{}, "filesystem object backend requires --object-dir"},
      // The fixed text, then the path and what is wrong with it.
      {{"--object-dir", tmp.Join("missing")},
       "object directory must be an existing directory: --object-dir \"" + tmp.Join("missing") + "\" does not exist"},
      {{"--object-dir", tmp.Join("file")},
       "object directory must be an existing directory: --object-dir \"" + tmp.Join("file") + "\" is not a directory"},
      // Capitals and blanks around the value still select S3.
      {{"--object-backend", " S3 "}, "s3 object backend requires: --s3-bucket, --s3-endpoint"},
      {{"--object-backend=s3", "--s3-bucket=b"}, "s3 object backend requires: --s3-endpoint"},
      // One credential only: refused before any connection is tried.
      {{"--object-backend=s3", "--s3-bucket=b", "--s3-endpoint=127.0.0.1:1"},
       "s3 object backend requires QUORVANTIS_S3_ACCESS_KEY and QUORVANTIS_S3_SECRET_KEY in the environment"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    Opened o = openWith(c.args);
    ASSERT_FALSE(o.store);
    // Whole messages are compared, so these texts cannot change unnoticed.
    EXPECT_EQ(o.store.error().Message(), c.error);
  }
  // Nothing was created for the missing directory.
  EXPECT_FALSE(base::StatPath(tmp.Join("missing")));
}

TEST(ObjectStoreFlags, OpensTheFilesystemStore) {
  qvtest::TempDir tmp;
  Opened o = openWith({"--object-dir", tmp.path()});
  ASSERT_TRUE(o.store) << o.store.error().Message();
  base::StringReader r("hello");
  // The last argument is the length of the data, 5 bytes for "hello". The key's slashes become
  // directories below --object-dir, which the plain file read afterwards confirms.
  ASSERT_OK((*o.store)->Put(base::Background(), "indexes/indexes/a/x", &r, 5));
  EXPECT_EQ(*base::ReadFile(tmp.Join("indexes/indexes/a/x")), "hello");
}

TEST(ObjectStoreFlags, OpenNamespaceBuildsTheIndexBase) {
  qvtest::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string index;
    std::string base;   // empty: fails
    std::string error;
  };
  // The base is root, "indexes", index. The default root is itself "indexes", which is why the
  // word appears twice in "indexes/indexes/books", while --object-root=prod gives
  // "prod/indexes/books". In the row with both a missing directory and the index "a/b", the index
  // is reported, so names are checked before the store. The length limit is tried on both sides:
  // 255 bytes open, 256 are refused.
  const Case kCases[] = {
      {{"--object-dir", tmp.path()}, "books", "indexes/indexes/books", ""},
      {{"--object-dir", tmp.path(), "--object-root=prod"}, "books", "prod/indexes/books", ""},
      {{"--object-dir", tmp.path()}, "a/b", "", "publication: invalid envelope: invalid index \"a/b\""},
      {{"--object-dir", tmp.path(), "--object-root", ".."}, "books", "",
       "publication: invalid envelope: invalid root \"..\""},
      {{"--object-dir", tmp.path(), "--object-root="}, "books", "", "publication: invalid envelope: invalid root \"\""},
      // The names are checked first (opening a store may create an S3
      // bucket); the store's error comes back unchanged.
      {{"--object-dir", tmp.Join("missing")}, "a/b", "", "publication: invalid envelope: invalid index \"a/b\""},
      {{"--object-dir", tmp.Join("missing")}, "books", "",
       "object directory must be an existing directory: --object-dir \"" + tmp.Join("missing") + "\" does not exist"},
      {{"--object-dir", tmp.path()}, std::string(256, 'x'), "",
       "--index is 256 bytes long; it names a directory of the object store and takes at most 255 bytes"},
      {{"--object-dir", tmp.path(), "--object-root", std::string(300, 'r')}, "books", "",
       "--object-root is 300 bytes long; it names a directory of the object store and takes at most 255 bytes"},
      {{"--object-dir", tmp.path()}, std::string(255, 'x'), "indexes/indexes/" + std::string(255, 'x'), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.index + " " + c.error);
    std::string out;
    base::StringWriter w(&out);
    // Has to outlive the openNamespace call below, since flags only points into it.
    FlagSet fs("catalog resolve", &w);
    objectStoreFlags flags = bindObjectStoreFlags(fs);
    ASSERT_OK(fs.Parse(c.args));
    auto opened = openNamespace(flags, c.index);
    if (c.base.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_NE(opened->store, nullptr);
    EXPECT_EQ(opened->ns.Base(), c.base);
    EXPECT_EQ(opened->ns.Index(), c.index);
  }
}

TEST(ObjectStoreFlags, OpensS3WithCredentialsFromTheEnvironmentOnly) {
  auto moto = MotoServer::Shared();
  ASSERT_TRUE(moto) << moto.error().Message();
  CredentialEnv env(MotoServer::kAccessKey, MotoServer::kSecretKey);
  // The server is shared between tests, so a bucket of its own keeps other tests' keys out of the
  // listing below. It does not exist yet; opening with the default kCreate makes it.
  const std::string bucket = (*moto)->UniqueBucket();
  Opened o = openWith({"--object-backend=s3", "--s3-endpoint", (*moto)->endpoint(), "--s3-bucket", bucket,
                       "--s3-prefix=p", "--s3-region", MotoServer::kRegion, "--s3-use-ssl=false", "--s3-path-style"});
  ASSERT_TRUE(o.store) << o.store.error().Message();
  base::StringReader r("x");
  ASSERT_OK((*o.store)->Put(base::Background(), "k", &r, 1));
  auto keys = (*o.store)->List(base::Background(), "");
  ASSERT_TRUE(keys);
  // The store was opened with the prefix "p", yet the key comes back as "k": the prefix is applied
  // inside the store and callers do not see it.
  EXPECT_EQ(*keys, std::vector<std::string>{"k"});
}

// A store that cannot be opened says why, on one line, and never with a
// credential in it.
TEST(ObjectStoreFlags, S3OpenFailuresCarryTheirCause) {
  auto moto = MotoServer::Shared();
  ASSERT_TRUE(moto) << moto.error().Message();
  CredentialEnv env(MotoServer::kAccessKey, MotoServer::kSecretKey);
  const std::string endpoint = (*moto)->endpoint();
  // Used by two rows and must stay missing for the last one. The TLS row names it with kCreate but
  // fails in the handshake, before any bucket could be made.
  const std::string missing = (*moto)->UniqueBucket();
  struct Case {
    std::string label;
    std::vector<std::string> args;
    missingBucket onMissing;
    std::string prefix;  // the message starts with it and goes on past it
    std::string exact;   // or: the whole message
  };
  // "ab" is refused because S3 bucket names need at least three characters. The row for the
  // missing bucket can be compared in full, since its text is the store's own; the other two end
  // in words from the TLS library or the service, so only their beginnings are fixed.
  const Case kCases[] = {
      // --s3-use-ssl left at its default against a plain-HTTP service: the
      // TLS handshake's failure, after the request it was for.
      {"tls against http",
       {"--s3-endpoint", endpoint, "--s3-bucket", missing, "--s3-path-style"},
       missingBucket::kCreate,
       "open s3 object store: HEAD https://" + endpoint + "/" + missing + ": ",
       ""},
      // The service refuses the name.
      {"refused name",
       {"--s3-endpoint", endpoint, "--s3-bucket", "ab", "--s3-use-ssl=false", "--s3-path-style"},
       missingBucket::kCreate,
       "open s3 object store: s3 CreateBucket \"ab\": InvalidBucketName",
       ""},
      // A reader names a bucket that is not there instead of creating it.
      {"missing bucket",
       {"--s3-endpoint", endpoint, "--s3-bucket", missing, "--s3-use-ssl=false", "--s3-path-style"},
       missingBucket::kRefuse,
       "",
       "open s3 object store: s3 bucket \"" + missing + "\" does not exist"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{"--object-backend=s3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Opened o = openWith(args, c.onMissing);
    ASSERT_FALSE(o.store);
    const std::string m = o.store.error().Message();
    // An empty exact selects the prefix comparison, so a row fills in one of the two.
    if (c.exact.empty()) {
      EXPECT_TRUE(m.starts_with(c.prefix)) << m;
      // Longer than the prefix means that a cause follows it; the prefix alone would tell an
      // operator nothing.
      EXPECT_GT(m.size(), c.prefix.size()) << m;
    } else {
      EXPECT_EQ(m, c.exact);
    }
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    // "uthorization" without its first letter finds the header name in either case. The access key
    // is looked for as well as the secret one.
    for (std::string_view secret : {std::string_view(MotoServer::kSecretKey), std::string_view(MotoServer::kAccessKey),
                                    std::string_view("Signature"), std::string_view("uthorization")}) {
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
    // open reports through its result alone and prints nothing to the flag set's writer.
    EXPECT_EQ(o.stderrText, "");
  }
}

}  // namespace
}  // namespace quorvantis::command
