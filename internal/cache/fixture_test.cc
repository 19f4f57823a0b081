/*
 * Builds the object store and cache that the tests run on. publishSegment writes a small segment
 * locally, copies its files into a store and puts the metadata and commit beside them, so the
 * commit it returns can be checked against real objects. cacheTest publishes a segment the first
 * time its commit is asked for, straight into fs_, and gives tests store_, a bendStore around the
 * same store. Reads through store_ are counted and can be failed, lengthened or given extra listed
 * keys, while publishing is unaffected.
 */
#include "internal/cache/fixture_test.h"

#include "base/file.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/path.h"
#include "internal/publication/checkpoint.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/schema.h"
#include "orbelkv/objstore/fs.h"
#include "test/segment_fixture.h"

namespace quorvantis::cache::testing {

namespace {

// The one field, body, is the field publishSegment fills in each document.
segment::Schema testSchema() {
  base::StringReader sr(R"({"version":1,"fields":[{"id":1,"name":"body","indexed":true,"weight":1,"b":0.75}]})");
  auto schema = segment::DecodeSchema(&sr);
  EXPECT_TRUE(schema.has_value()) << schema.error().Message();
  return *schema;
}

// A failed ASSERT_OK returns from this helper alone; publishSegment goes on, with the test already
// marked as failed.
void putObject(orbelkv::ObjectStore* store, const std::string& key, const std::string& bytes) {
  base::StringReader r(bytes);
  ASSERT_OK(store->Put(base::Background(), key, &r, static_cast<int64_t>(bytes.size())));
}

// Every regular file below dir, relative, slash-separated.
void listFiles(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  auto names = base::ListDir(rel.empty() ? dir : base::path::Join(dir, rel));
  ASSERT_TRUE(names.has_value());
  for (const std::string& n : *names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    // The link's own status is read, so a link to a directory is listed as a file and not walked
    // into.
    auto st = base::LstatPath(base::path::Join(dir, r));
    ASSERT_TRUE(st.has_value());
    if (S_ISDIR(st->st_mode)) {
      listFiles(dir, r, out);
    } else {
      out->push_back(r);
    }
  }
}

}  // namespace

publication::Namespace testNamespace() { return *publication::NewNamespace("qv", "idx"); }

// idByte decides the segment ID, the local directory and the document texts, so different values
// give different segments.
v1::SegmentCommit publishSegment(orbelkv::ObjectStore* store, const std::string& workDir, uint8_t idByte) {
  const std::string local = base::path::Join(workDir, "seg-" + std::to_string(idByte));
  qvtest::SegmentFixtureOptions opts;
  opts.SegmentID[15] = idByte;
  std::vector<segment::Document> docs;
  // Gives 3 to 7 documents: for idByte 1, i runs from 0 to 3, which makes 4, and for idByte 5 it
  // runs from 0 to 2, which makes 3.
  for (int i = 0; i <= idByte % 5 + 2; i++) {
    docs.push_back({{0, static_cast<uint64_t>(i + 1)},
                    {{"body", "document " + std::to_string(i) + " of segment " + std::to_string(idByte)}},
                    static_cast<uint64_t>(i + 1)});
  }
  auto meta = qvtest::WriteSegmentFixture(local, testSchema(), docs, opts);
  EXPECT_TRUE(meta.has_value()) << meta.error().Message();
  const publication::Namespace ns = testNamespace();
  const std::string id = base::HexEncode(std::span<const uint8_t>(opts.SegmentID.data(), opts.SegmentID.size()));
  const std::string prefix = ns.SegmentPrefix(id) + "/orbelkv";

  v1::SegmentMetadata m;
  m.set_segment_id(id);
  m.set_index(ns.Index());
  m.set_format_version(meta->FormatVersion);
  m.set_schema_version("schema-1");
  m.set_scorer_version(meta->ScorerVersion);
  m.set_bound_version(meta->BoundVersion);
  m.set_analyzer_version(meta->AnalyzerVersion);
  m.set_builder_version("cache-test");
  m.set_document_count(meta->DocumentCount);
  m.set_envelope_version(1);
  m.set_checkpoint_prefix(prefix);
  m.set_build_nonce(std::string(16, 'n'));
  m.set_internal_metadata_digest(
      std::string(reinterpret_cast<const char*>(meta->MetadataDigest.data()), meta->MetadataDigest.size()));
  std::vector<std::string> files;
  listFiles(local, "", &files);
  for (const std::string& rel : files) {
    const std::string key = prefix + "/" + rel;
    if (!publication::checkpointObjectSortKey(key, prefix)) continue;  // lock and log files
    auto body = base::ReadFile(base::path::Join(local, rel));
    EXPECT_TRUE(body.has_value());
    putObject(store, key, *body);
    v1::ObjectReference* ref = m.add_objects();
    ref->set_key(key);
    ref->set_size_bytes(body->size());
    // The reference carries the raw digest bytes, not hex as the segment ID does.
    base::Sha256Sum sum = base::Sha256Digest(*body);
    ref->set_sha256(std::string(reinterpret_cast<const char*>(sum.data()), sum.size()));
    // rel is the path below the segment directory, so only a MANIFEST at its top matches.
    if (rel == "MANIFEST") m.set_manifest_sha256(ref->sha256());
  }
  base::Result<std::string> metaBytes = publication::CanonicalSegmentMetadata(&m);
  EXPECT_TRUE(metaBytes.has_value()) << metaBytes.error().Message();
  v1::SegmentCommit c;
  *c.mutable_segment() = m;
  c.set_build_id(id);
  c.set_envelope_version(1);
  c.set_publisher_version("cache-test");
  base::Result<std::string> commitBytes = publication::CanonicalSegmentCommit(&c);
  EXPECT_TRUE(commitBytes.has_value()) << commitBytes.error().Message();
  // The commit is stored last, after the objects and metadata it names, so a commit in the store
  // refers to nothing still to come.
  putObject(store, ns.SegmentMetadataKey(id), *metaBytes);
  putObject(store, ns.SegmentCommitKey(id), *commitBytes);
  return c;
}

namespace {

// Appends extra bytes at the end of a stream.
class appendReader final : public base::ReadCloser {
 public:
  appendReader(std::unique_ptr<base::ReadCloser> inner, std::string extra)
      : inner_(std::move(inner)), extra_(std::move(extra)) {}
  // The inner stream's end is swallowed and the extra bytes follow in the same call; other inner
  // errors pass through. With 5 extra bytes and a buffer of 3, the reads after that give 3, then
  // 2, then ErrEOF.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!innerDone_) {
      auto n = inner_->Read(buf);
      if (n.has_value() || !base::Is(n.error(), base::ErrEOF)) return n;
      innerDone_ = true;
    }
    if (pos_ >= extra_.size()) return base::Err(base::ErrEOF);
    size_t n = std::min(buf.size(), extra_.size() - pos_);
    std::memcpy(buf.data(), extra_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  std::string extra_;
  bool innerDone_ = false;
  size_t pos_ = 0;
};

}  // namespace

// Counting comes before the hook, so a read that beforeGet fails is counted too. Only keys
// containing "/orbelkv/" get the extra bytes; others are returned unchanged.
base::Result<std::unique_ptr<base::ReadCloser>> bendStore::Get(const base::Context& ctx, std::string_view key) {
  gets++;
  const bool object = key.find("/orbelkv/") != std::string_view::npos;
  if (object) objectGets++;
  if (beforeGet) {
    if (base::Error err = beforeGet(ctx, key)) return base::Err(err);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, inner_->Get(ctx, key));
  if (object && !appendToObjects.empty()) return std::make_unique<appendReader>(std::move(r), appendToObjects);
  return r;
}

// The extra keys follow the real ones whatever the prefix is.
base::Result<std::vector<std::string>> bendStore::List(const base::Context& ctx, std::string_view prefix) {
  ASSIGN_OR_RETURN(std::vector<std::string> keys, inner_->List(ctx, prefix));
  for (const std::string& k : extraListed) keys.push_back(k);
  return keys;
}

void cacheTest::SetUp() {
  root_ = dir_.Join("cache");
  auto fs = orbelkv::objstore::FS::NewFS(dir_.Join("objects"));
  ASSERT_TRUE(fs.has_value()) << fs.error().Message();
  fs_ = std::move(*fs);
  store_ = std::make_shared<bendStore>(fs_);
}

// Without a Root the test's own is used, so a second open in one test finds what the first left on
// disk. A failure is recorded and gives null.
std::shared_ptr<Manager> cacheTest::open(ManagerOptions o) {
  if (o.Root.empty()) o.Root = root_;
  auto m = OpenManager(o);
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  return m.value_or(nullptr);
}

const v1::SegmentCommit& cacheTest::commit(uint8_t idByte) {
  auto it = commits_.find(idByte);
  if (it == commits_.end()) {
    it = commits_.emplace(idByte, publishSegment(fs_.get(), dir_.Join("work"), idByte)).first;
  }
  return it->second;
}

// A directory that cannot be listed gives an empty list, so a check for emptiness passes for a
// missing one too.
std::vector<std::string> names(const std::string& dir) {
  auto n = base::ListDir(dir);
  return n.value_or(std::vector<std::string>{});
}

}  // namespace quorvantis::cache::testing
