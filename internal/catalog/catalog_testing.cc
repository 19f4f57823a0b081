/*
 * Builds the object stores, segments and hooks that catalog tests run on. The segment writer puts
 * checkpoint objects, then the metadata record, then the commit marker, so the result looks like a
 * finished publication. Tests then damage single objects through the put helper or bend answers
 * through the wrapping store. Failed setup steps are recorded as test failures here.
 */
#include "internal/catalog/catalog_testing.h"

#include "base/hash.h"
#include "base/io.h"
#include "internal/publication/segment_records.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/objstore/s3.h"
#include "test/moto_server.h"
#include "test/testing.h"

namespace quorvantis::catalog::testing {

std::string storeKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::kFS ? "FS" : "S3";
}

std::unique_ptr<orbelkv::ObjectStore> newStore(StoreKind kind, const qvtest::TempDir& dir) {
  // A function that returns a value cannot use ASSERT macros, so a failure is recorded with EXPECT
  // and reported as null. The fixture's SetUp turns that null into a fatal failure.
  if (kind == StoreKind::kFS) {
    auto fs = orbelkv::objstore::FS::NewFS(dir.Join("objects"));
    EXPECT_TRUE(fs.has_value()) << fs.error().Message();
    return fs.has_value() ? std::move(*fs) : nullptr;
  }
  auto moto = qvtest::MotoServer::Shared();
  EXPECT_TRUE(moto.has_value()) << moto.error().Message();
  if (!moto.has_value()) return nullptr;
  auto s3 = orbelkv::objstore::S3::NewS3((*moto)->endpoint(), (*moto)->UniqueBucket(), "catalog",
                                         qvtest::MotoServer::kAccessKey, qvtest::MotoServer::kSecretKey,
                                         qvtest::MotoServer::kRegion, false, true);
  EXPECT_TRUE(s3.has_value()) << s3.error().Message();
  return s3.has_value() ? std::move(*s3) : nullptr;
}

// Thirty-two copies of c, the ID length that discovery expects in a commit key.
std::string segmentID(char c) { return std::string(32, c); }

void putObject(orbelkv::ObjectStore* store, const std::string& key, const std::string& bytes) {
  base::StringReader r(bytes);
  base::Error err = store->Put(base::Background(), key, &r, static_cast<int64_t>(bytes.size()));
  ASSERT_OK(err);
}

std::string getObject(orbelkv::ObjectStore* store, const std::string& key) {
  auto r = store->Get(base::Background(), key);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // An empty string therefore stands for a failed Get as well as for an empty object; only the
  // recorded test failure tells them apart.
  if (!r.has_value()) return "";
  auto bytes = base::ReadAll(**r);
  EXPECT_OK((*r)->Close());
  return bytes.value_or("");
}

v1::SegmentCommit writeSegment(orbelkv::ObjectStore* store, const publication::Namespace& ns,
                               const SegmentSpec& spec) {
  v1::SegmentMetadata m;
  const std::string prefix = ns.SegmentPrefix(spec.id) + "/orbelkv";
  m.set_segment_id(spec.id);
  m.set_index(ns.Index());
  m.set_format_version(1);
  m.set_schema_version("schema-1");
  m.set_scorer_version("bm25f-v1");
  m.set_bound_version("tf-field-length-v1");
  m.set_analyzer_version("unicode-simple-v1");
  m.set_builder_version("catalog-test");
  m.set_document_count(spec.documents);
  m.set_envelope_version(1);
  m.set_checkpoint_prefix(prefix);
  m.set_build_nonce(std::string(16, 'n'));
  m.set_internal_metadata_digest(std::string(32, 'i'));
  // MANIFEST must stay first, because the manifest digest below is taken from object 0. Each body
  // holds the segment ID and the name, so segments with different IDs have different bytes and
  // digests.
  for (const char* name : {"MANIFEST", "cf_meta/1.klog"}) {
    const std::string key = prefix + "/" + name;
    const std::string body = spec.id + ":" + name;
    putObject(store, key, body);
    v1::ObjectReference* ref = m.add_objects();
    ref->set_key(key);
    ref->set_size_bytes(body.size());
    base::Sha256Sum sum = base::Sha256Digest(body);
    ref->set_sha256(std::string(reinterpret_cast<const char*>(sum.data()), sum.size()));
  }
  m.set_manifest_sha256(m.objects(0).sha256());
  for (const std::string& f : spec.fields) {
    v1::FieldPruningSummary* s = m.add_fields();
    s->set_field(f);
    s->set_minimum("a");
    s->set_maximum("z");
    s->set_distinct_estimate(3);
  }
  // The call takes m by pointer and runs before m is copied into the commit, so the commit embeds
  // the metadata in the state the call left it in.
  base::Result<std::string> metaBytes = publication::CanonicalSegmentMetadata(&m);
  EXPECT_TRUE(metaBytes.has_value()) << metaBytes.error().Message();
  v1::SegmentCommit c;
  *c.mutable_segment() = m;
  c.set_build_id(spec.id);
  c.set_envelope_version(1);
  c.set_publisher_version("catalog-test");
  base::Result<std::string> commitBytes = publication::CanonicalSegmentCommit(&c);
  EXPECT_TRUE(commitBytes.has_value()) << commitBytes.error().Message();
  // The marker goes last, once everything it refers to is in the store.
  putObject(store, ns.SegmentMetadataKey(spec.id), *metaBytes);
  putObject(store, ns.SegmentCommitKey(spec.id), *commitBytes);
  return c;
}

base::Result<std::unique_ptr<base::ReadCloser>> wrapStore::Get(const base::Context& ctx, std::string_view key) {
  if (onGet) {
    // An error from the hook returns before the inner store is touched.
    if (base::Error err = onGet(key)) return base::Err(err);
  }
  return ForwardingConditionalStore::Get(ctx, key);
}

base::Result<orbelkv::ObjectMetadata> wrapStore::Stat(const base::Context& ctx, std::string_view key) {
  // The hook also sees failed answers, so a test can turn a failure into a success or the reverse.
  base::Result<orbelkv::ObjectMetadata> md = ForwardingConditionalStore::Stat(ctx, key);
  if (onStat) onStat(key, &md);
  return md;
}

}  // namespace quorvantis::catalog::testing
