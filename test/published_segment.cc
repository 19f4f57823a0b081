/*
 * Builds a small segment in a local directory, uploads its checkpoint files, and then writes the
 * two records that describe them. The upload loop also fills the metadata's object list, so the
 * metadata can be encoded only after the last file, and the commit, which embeds the metadata,
 * only after that. The commit is put last, so a failure at any earlier step returns before this
 * call has written one.
 */
#include "test/published_segment.h"

#include <sys/stat.h>

#include <vector>

#include "base/file.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/path.h"
#include "internal/publication/checkpoint.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/schema.h"
#include "test/segment_fixture.h"

namespace qvtest {

namespace {

namespace v1 = quorvantis::v1;

base::Error putObject(orbelkv::ObjectStore* store, const std::string& key, const std::string& bytes) {
  base::StringReader r(bytes);
  return store->Put(base::Background(), key, &r, static_cast<int64_t>(bytes.size()));
}

// Every regular file below dir, relative, slash-separated.
base::Error listFiles(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  // The first call passes an empty rel and lists dir itself; a subdirectory "a" holding "b" then
  // recurses with rel "a" and yields "a/b". Links are not followed, so a link to a directory is
  // not descended into.
  ASSIGN_OR_RETURN(std::vector<std::string> names, base::ListDir(rel.empty() ? dir : base::path::Join(dir, rel)));
  for (const std::string& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    ASSIGN_OR_RETURN(struct stat st, base::LstatPath(base::path::Join(dir, r)));
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(listFiles(dir, r, out));
    } else {
      out->push_back(r);
    }
  }
  return {};
}

}  // namespace

base::Result<v1::SegmentCommit> PublishTestSegment(orbelkv::ObjectStore* store,
                                                   const quorvantis::publication::Namespace& ns,
                                                   const std::string& workDir, uint8_t idByte, int documents) {
  base::StringReader schemaText(R"({"version":1,"fields":[{"id":1,"name":"body","indexed":true,"weight":1,"b":0.75}]})");
  ASSIGN_OR_RETURN(quorvantis::segment::Schema schema, quorvantis::segment::DecodeSchema(&schemaText));
  // The directory name depends on idByte alone, so segments built under one workDir need different
  // idBytes to stay apart.
  const std::string local = base::path::Join(workDir, "seg-" + std::to_string(idByte));
  SegmentFixtureOptions opts;
  opts.SegmentID[15] = idByte;
  std::vector<quorvantis::segment::Document> docs;
  // Without a positive documents the count is between 3 and 7: idByte 7 gives 7 % 5 + 3 = 5.
  const int count = documents > 0 ? documents : idByte % 5 + 3;
  for (int i = 0; i < count; i++) {
    // IDs run from {0, 1} upwards in each segment, so two segments share IDs; the idByte in the
    // text is what tells their documents apart.
    docs.push_back({{0, static_cast<uint64_t>(i + 1)},
                    {{"body", "document " + std::to_string(i) + " of segment " + std::to_string(idByte)}},
                    static_cast<uint64_t>(i + 1)});
  }
  // The fixture closes its database before it returns, so the files listed below are no longer
  // being written.
  ASSIGN_OR_RETURN(quorvantis::codec::SegmentMetadata meta, WriteSegmentFixture(local, schema, docs, opts));
  const std::string id = base::HexEncode(std::span<const uint8_t>(opts.SegmentID.data(), opts.SegmentID.size()));
  const std::string prefix = ns.SegmentPrefix(id) + "/orbelkv";

  v1::SegmentMetadata m;
  m.set_segment_id(id);
  m.set_index(ns.Index());
  m.set_format_version(meta.FormatVersion);
  m.set_schema_version("schema-" + std::to_string(schema.Version));
  m.set_scorer_version(meta.ScorerVersion);
  m.set_bound_version(meta.BoundVersion);
  m.set_analyzer_version(meta.AnalyzerVersion);
  m.set_builder_version("test-publisher");
  m.set_document_count(meta.DocumentCount);
  m.set_envelope_version(1);
  m.set_checkpoint_prefix(prefix);
  // A constant nonce keeps the metadata from varying between runs on its account.
  m.set_build_nonce(std::string(16, 'n'));
  m.set_internal_metadata_digest(
      std::string(reinterpret_cast<const char*>(meta.MetadataDigest.data()), meta.MetadataDigest.size()));
  std::vector<std::string> files;
  RETURN_IF_ERROR(listFiles(local, "", &files));
  for (const std::string& rel : files) {
    const std::string key = prefix + "/" + rel;
    // Only the checkpoint's objects: no lock or log files.
    if (!quorvantis::publication::checkpointObjectSortKey(key, prefix)) continue;
    // The upload, the size and the digest all come from this one read, so the reference describes
    // exactly the bytes that were put.
    ASSIGN_OR_RETURN(std::string body, base::ReadFile(base::path::Join(local, rel)));
    RETURN_IF_ERROR(putObject(store, key, body));
    v1::ObjectReference* ref = m.add_objects();
    ref->set_key(key);
    ref->set_size_bytes(body.size());
    base::Sha256Sum sum = base::Sha256Digest(body);
    ref->set_sha256(std::string(reinterpret_cast<const char*>(sum.data()), sum.size()));
    // The manifest's digest is stored a second time, outside the object list; only a MANIFEST at
    // the top of the checkpoint matches, since rel includes any subdirectory.
    if (rel == "MANIFEST") m.set_manifest_sha256(ref->sha256());
  }
  // m is copied into the commit only after this call, so any change the call makes to m reaches
  // the commit as well.
  ASSIGN_OR_RETURN(std::string metaBytes, quorvantis::publication::CanonicalSegmentMetadata(&m));
  v1::SegmentCommit c;
  *c.mutable_segment() = m;
  c.set_build_id(id);
  c.set_envelope_version(1);
  c.set_publisher_version("test-publisher");
  ASSIGN_OR_RETURN(std::string commitBytes, quorvantis::publication::CanonicalSegmentCommit(&c));
  // Both records are already encoded here, so an encoding error leaves neither of them in the
  // store.
  RETURN_IF_ERROR(putObject(store, ns.SegmentMetadataKey(id), metaBytes));
  RETURN_IF_ERROR(putObject(store, ns.SegmentCommitKey(id), commitBytes));
  return c;
}

}  // namespace qvtest
