/*
 * Uploads a segment's store as a checkpoint, proves the upload, and makes it authoritative by
 * writing a metadata object and then a commit object. Publish drives the sequence: upload with
 * receipts, compare the stored objects with the receipts, open the checkpoint remotely and hand
 * both readers to the caller's verifier, then write the two records. The commit goes last, so a
 * run that stops earlier leaves no new commit behind. LoadCommitted is the proof a reader relies
 * on, and Publish ends with it. Checkpoint is a separate entry that uploads and summarises without
 * receipts or commit.
 */
#include "internal/segment/publish/publish.h"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/hash_writer.h"
#include "base/io.h"
#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/read/open_published.h"
#include "internal/segment/read/reader.h"
#include "internal/segment/unique_dir.h"
#include "orbelkv/checkpoint_names.h"
#include "orbelkv/db.h"
#include "orbelkv/objcheckpoint.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::segment {

namespace {

using publication::ErrCorruptAuthoritativeObject;

// The whole object at key; a get failure, or the read and close failures
// joined.
base::Result<std::string> readWhole(const base::Context& ctx, orbelkv::ObjectStore& store, std::string_view key) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, store.Get(ctx, key));
  base::Result<std::string> bytes = base::ReadAll(*r);
  base::Error closeErr = r->Close();
  // A close failure counts even when the bytes arrived, and if both steps fail the caller sees
  // both errors.
  if (!bytes.has_value() || closeErr) {
    return base::Err(base::Join(bytes.has_value() ? base::Error() : bytes.error(), closeErr));
  }
  return bytes;
}

// Returns a view into p, so the caller's string must stay alive. Text made up of slashes becomes
// empty, which the entry points below refuse.
std::string_view trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::string joinKey(std::string_view a, std::string_view b) { return std::string(a) + "/" + std::string(b); }

// Built once and shared by both checkpoint functions; being static, the returned reference stays
// valid.
const base::Error& requiredCheckpointArgs() {
  static const base::Error err = base::NewError("segment: database, object store, and checkpoint prefix are required");
  return err;
}

const base::Error& lacksConditional() {
  static const base::Error err = base::NewError("segment: object store lacks ConditionalObjectStore");
  return err;
}

// Every object under the checkpoint prefix is one of the receipts, with the
// receipt's size and SHA-256; the bodies are streamed, never held.
base::Error verifyCheckpointObjects(const base::Context& ctx, orbelkv::ObjectStore& store,
                                    orbelkv::contract::ConditionalObjectStore& cs, std::string_view prefix,
                                    const std::vector<orbelkv::CheckpointObjectReceipt>& receipts) {
  // The listing ends at the prefix's own "/": a sibling prefix that merely
  // begins with the same text is not part of this checkpoint.
  base::Result<std::vector<std::string>> listed = store.List(ctx, std::string(prefix) + "/");
  if (!listed.has_value()) return base::Errorf("segment: list checkpoint objects: %w", listed.error());
  // Together with the lookup below this compares the two sets: equal counts and no unknown key
  // leave no room for a missing object, as long as neither side repeats a key.
  if (listed->size() != receipts.size()) {
    return base::Errorf("segment: checkpoint object list has %d objects, want %d", listed->size(), receipts.size());
  }
  // Keys and pointers borrow from receipts, which must not change while the map is in use.
  std::map<std::string_view, const orbelkv::CheckpointObjectReceipt*> byKey;
  for (const auto& r : receipts) byKey.emplace(r.Key, &r);
  for (const std::string& key : *listed) {
    auto it = byKey.find(key);
    if (it == byKey.end()) return base::Errorf("segment: unexpected checkpoint object %q", key);
    const orbelkv::CheckpointObjectReceipt& want = *it->second;
    // The size is compared before the body is fetched, so a truncated object is found without
    // downloading it.
    base::Result<orbelkv::ObjectMetadata> st = cs.Stat(ctx, key);
    if (!st.has_value()) return base::Errorf("segment: stat checkpoint object %q: %w", key, st.error());
    if (st->Size != want.Size) return base::Errorf("segment: checkpoint object %q size mismatch", key);
    base::Result<std::unique_ptr<base::ReadCloser>> body = store.Get(ctx, key);
    if (!body.has_value()) return base::Errorf("segment: get checkpoint object %q: %w", key, body.error());
    base::Sha256Writer w;
    base::Result<int64_t> copied = base::CopyContext(ctx, w, **body);
    // Runs whether or not the copy succeeded, so no stream stays open on the error path.
    base::Error closeErr = (*body)->Close();
    if (!copied.has_value() || closeErr) {
      return base::Errorf("segment: read checkpoint object %q: %w", key,
                          base::Join(copied.has_value() ? base::Error() : copied.error(), closeErr));
    }
    // Count and hash come from the bytes actually streamed, whereas Stat gives just the size the
    // store reports. Both have to agree with the receipt.
    if (w.Count() != want.Size || w.Sum() != want.SHA256) {
      return base::Errorf("segment: checkpoint object %q digest mismatch", key);
    }
  }
  return {};
}

// Used both to name new directories and to find abandoned ones; the two uses must share it or
// leftovers would not be recognised.
constexpr std::string_view kRemoteDirPrefix = "quorvantis-publish-remote-";

// A remote reader over what was just uploaded, in a fresh temporary
// directory that the destructor removes. The directory is locked while this
// process uses it, so that a later publish can tell it from one a killed
// publish left behind.
struct remoteCopy {
  lockedDir dir;  // released after the body below has removed the directory
  std::unique_ptr<Reader> reader;
  // The body runs before the members are destroyed: the reader is closed while its files still
  // exist, then the directory goes, and the lock is released last.
  ~remoteCopy() {
    if (reader) (void)reader->Close();  // a close failure cannot change the outcome
    // The path is empty when no directory was made, and removal is skipped.
    if (!dir.path().empty()) {
      // With an error code, remove_all reports a failed removal through ec rather than by a
      // filesystem exception, which must not escape a destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir.path(), ec);
    }
  }
};

base::Error openPublishedRemote(const base::Context& ctx, std::shared_ptr<orbelkv::ObjectStore> store,
                                std::string_view prefix, remoteCopy* out) {
  const std::string tmp = base::TempRoot();
  // Housekeeping: what killed publishes left here; failures are left for the
  // next publish to try again.
  (void)removeAbandonedDirs(tmp, kRemoteDirPrefix);
  // Mode 0700 keeps the directory to the current user.
  auto made = lockedDir::create(tmp, kRemoteDirPrefix, 0700);
  if (!made) return made.error();
  // Handed over before the open, so that the destructor of out removes the directory even if
  // OpenSegment fails.
  out->dir = std::move(*made);
  OpenSegmentOptions opts;
  opts.Mode = std::string(kRemoteBlocks);
  // A name inside the new directory, since the open demands a local path that does not exist yet.
  opts.LocalPath = out->dir.path() + "/metadata";
  opts.Store = std::move(store);
  opts.CheckpointPrefix = std::string(prefix);
  ASSIGN_OR_RETURN(out->reader, OpenSegment(ctx, std::move(opts)));
  return {};
}

base::Result<v1::SegmentMetadata> publicMetadata(const Reader& reader, std::string_view prefix,
                                                 const std::vector<orbelkv::CheckpointObjectReceipt>& receipts,
                                                 const PublishOptions& opts) {
  // The first receipt has to be the manifest because its hash is stored as the manifest hash
  // further down. The emptiness test must come first, as front() on an empty vector is undefined.
  if (receipts.empty() || receipts.front().Key != joinKey(prefix, "MANIFEST")) {
    return base::Err(base::NewError("segment: checkpoint receipt lacks MANIFEST"));
  }
  const codec::SegmentMetadata meta = reader.Metadata();
  v1::SegmentMetadata m;
  for (const auto& r : receipts) {
    // The size is signed here and unsigned in the record; -1 would turn into 2^64 - 1.
    if (r.Size < 0) return base::Err(base::Errorf("segment: negative checkpoint object size for %q", r.Key));
    v1::ObjectReference* o = m.add_objects();
    o->set_key(r.Key);
    o->set_size_bytes(static_cast<uint64_t>(r.Size));
    // Stored as raw digest bytes, not as hex text.
    o->set_sha256(std::string(reinterpret_cast<const char*>(r.SHA256.data()), r.SHA256.size()));
  }
  m.set_segment_id(opts.SegmentID);
  m.set_index(opts.Namespace.Index());
  m.set_format_version(meta.FormatVersion);
  // Schema version 1 becomes "schema-1".
  m.set_schema_version(base::Sprintf("schema-%d", reader.Schema().Version));
  m.set_analyzer_version(meta.AnalyzerVersion);
  m.set_scorer_version(meta.ScorerVersion);
  m.set_bound_version(meta.BoundVersion);
  m.set_document_count(meta.DocumentCount);
  m.set_envelope_version(1);
  m.set_checkpoint_prefix(std::string(prefix));
  m.set_builder_version(opts.BuilderVersion);
  // The nonce is part of the record, so publishing the same segment ID again with another nonce
  // yields different metadata and ends in a collision.
  m.set_build_nonce(std::string(reinterpret_cast<const char*>(opts.BuildNonce.data()), opts.BuildNonce.size()));
  const base::Sha256Sum& manifest = receipts.front().SHA256;
  m.set_manifest_sha256(std::string(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
  m.set_internal_metadata_digest(
      std::string(reinterpret_cast<const char*>(meta.MetadataDigest.data()), meta.MetadataDigest.size()));
  return m;
}

// Creates key with bytes unless it exists, then reads it back: equal bytes
// succeed (so a repeat is harmless), other bytes are a collision.
base::Error createAndReadback(const base::Context& ctx, orbelkv::ObjectStore& store,
                              orbelkv::contract::ConditionalObjectStore& cs, std::string_view key,
                              std::string_view bytes) {
  base::StringReader r(bytes);
  base::Result<orbelkv::ObjectMetadata> created = cs.Create(ctx, key, &r, static_cast<int64_t>(bytes.size()));
  // A failed precondition means the key is already taken, which is no error yet; the comparison
  // below decides. Any other failure stops here.
  if (!created.has_value() && !base::Is(created.error(), orbelkv::ErrPreconditionFailed)) {
    return base::Errorf("segment: create immutable object %q: %w", key, created.error());
  }
  // Read back even after a successful create, so success always rests on the bytes the store
  // returns.
  base::Result<std::string> stored = readWhole(ctx, store, key);
  if (!stored.has_value()) return base::Errorf("segment: read immutable object %q: %w", key, stored.error());
  if (*stored != bytes) {
    return base::Errorf("segment: immutable object %q: %w", key, publication::ErrImmutableObjectCollision);
  }
  return {};
}

}  // namespace

// Uploads the store and confirms that each object the manifest implies is listed. Unlike
// verifyCheckpointObjects it tolerates extra objects under the prefix and does not look at
// contents.
base::Result<CheckpointSummary> Checkpoint(const base::Context& ctx, orbelkv::DB* db, orbelkv::ObjectStore* store,
                                           std::string_view rawPrefix) {
  const std::string_view prefix = trimSlashes(rawPrefix);
  if (db == nullptr || store == nullptr || prefix.empty()) return base::Err(requiredCheckpointArgs());
  base::Result<orbelkv::CheckpointManifest> manifest = db->CheckpointToObjectStore(ctx, store, prefix, nullptr);
  if (!manifest.has_value()) return base::Err(base::Errorf("segment: checkpoint: %w", manifest.error()));
  // A set, because tables may share blobs. Two tables that name the same blob under one CF give a
  // single key, so manifest, two tables and that blob count as 4 objects, and its size is added
  // once.
  std::set<std::string> expected = {joinKey(prefix, "MANIFEST")};
  for (const orbelkv::CheckpointTable& t : manifest->Tables) {
    expected.insert(orbelkv::CheckpointTableKey(prefix, t.CF, t.ID));
    for (uint64_t blob : t.BlobIDs) expected.insert(orbelkv::CheckpointBlobKey(prefix, t.CF, blob));
  }
  // The trailing slash keeps out sibling prefixes: listing "a/b" alone could also match "a/bc".
  base::Result<std::vector<std::string>> listed = store->List(ctx, std::string(prefix) + "/");
  if (!listed.has_value()) return base::Err(base::Errorf("segment: list checkpoint objects: %w", listed.error()));
  const std::set<std::string> present(listed->begin(), listed->end());
  for (const std::string& key : expected) {
    if (!present.contains(key)) return base::Err(base::Errorf("segment: checkpoint object %q is missing", key));
  }
  // Stays 0 when the store cannot report sizes, so a zero total does not mean an empty checkpoint.
  int64_t bytes = 0;
  if (auto* sizer = dynamic_cast<orbelkv::Sizer*>(store)) {
    for (const std::string& key : expected) {
      base::Result<int64_t> n = sizer->Size(ctx, key);
      if (!n.has_value()) return base::Err(base::Errorf("segment: size checkpoint object %q: %w", key, n.error()));
      bytes += *n;
    }
  }
  return CheckpointSummary{std::string(prefix), static_cast<int64_t>(manifest->Tables.size()),
                           static_cast<int64_t>(expected.size()), bytes};
}

base::Result<orbelkv::CheckpointReceipt> CheckpointWithReceipts(const base::Context& ctx, orbelkv::DB* db,
                                                                orbelkv::ObjectStore* store,
                                                                std::string_view rawPrefix) {
  const std::string_view prefix = trimSlashes(rawPrefix);
  if (db == nullptr || store == nullptr || prefix.empty()) return base::Err(requiredCheckpointArgs());
  // Tested before the upload starts, so an unsuitable store is refused without leaving objects in
  // it.
  if (dynamic_cast<orbelkv::contract::ConditionalObjectStore*>(store) == nullptr) {
    return base::Err(lacksConditional());
  }
  base::Result<orbelkv::CheckpointReceipt> receipt =
      db->CheckpointToObjectStoreWithReceipts(ctx, store, prefix, nullptr);
  if (!receipt.has_value()) return base::Err(base::Errorf("segment: checkpoint: %w", receipt.error()));
  return receipt;
}

// The order of the steps carries the guarantee: nothing is recorded about a checkpoint until its
// objects and a remote reader over them have been checked. An error on the way does not delete
// what was uploaded.
base::Result<PublishReceipt> Publish(const base::Context& ctx, const Reader& reader, const PublishOptions& opts) {
  RETURN_IF_ERROR(ctx.Err());
  // The prefix comes back empty for an ID the namespace does not accept, and the check below turns
  // that into an error.
  const std::string segmentPrefix = opts.Namespace.SegmentPrefix(opts.SegmentID);
  if (opts.Store == nullptr || segmentPrefix.empty() || opts.BuilderVersion.empty() || !opts.Verify) {
    return base::Err(
        base::NewError("segment: reader, canonical namespace, object store, builder version, and verifier are required"));
  }
  // Borrowed from opts.Store and valid as long as that pointer holds the store.
  auto* cs = dynamic_cast<orbelkv::contract::ConditionalObjectStore*>(opts.Store.get());
  if (cs == nullptr) return base::Err(lacksConditional());
  const std::string prefix = joinKey(segmentPrefix, "orbelkv");

  // Uploads from the reader's own store, the same one the verifier later compares with the remote
  // copy.
  ASSIGN_OR_RETURN(orbelkv::CheckpointReceipt receipt, CheckpointWithReceipts(ctx, &reader.store(), opts.Store.get(), prefix));
  RETURN_IF_ERROR(verifyCheckpointObjects(ctx, *opts.Store, *cs, prefix, receipt.Objects));
  {
    // Scoped so that the remote reader and its directory are gone before any record is written.
    remoteCopy remote;
    if (base::Error err = openPublishedRemote(ctx, opts.Store, prefix, &remote)) {
      return base::Err(base::Errorf("segment: open remote checkpoint: %w", err));
    }
    // The verifier gets the local reader first and the remote one second. The remote pointer dies
    // with this block and must not be kept.
    if (base::Error err = opts.Verify(ctx, &reader, remote.reader.get())) {
      return base::Err(base::Errorf("segment: verify checkpoint: %w", err));
    }
  }  // the remote reader is closed and its directory removed here

  ASSIGN_OR_RETURN(v1::SegmentMetadata metadata, publicMetadata(reader, prefix, receipt.Objects, opts));
  base::Result<std::string> metadataBytes = publication::CanonicalSegmentMetadata(&metadata);
  if (!metadataBytes.has_value()) {
    return base::Err(base::Errorf("segment: canonical metadata: %w", metadataBytes.error()));
  }
  // Written before the commit, because LoadCommitted fetches this object for any commit it finds;
  // in the other order a stop in between would leave a commit without its metadata.
  RETURN_IF_ERROR(createAndReadback(ctx, *opts.Store, *cs, opts.Namespace.SegmentMetadataKey(opts.SegmentID),
                                    *metadataBytes));
  // Carries a full copy of the metadata, which LoadCommitted compares with the object just
  // written.
  v1::SegmentCommit commit;
  *commit.mutable_segment() = metadata;
  // The build ID is the segment ID itself.
  commit.set_build_id(opts.SegmentID);
  commit.set_envelope_version(1);
  commit.set_publisher_version(opts.BuilderVersion);
  base::Result<std::string> commitBytes = publication::CanonicalSegmentCommit(&commit);
  if (!commitBytes.has_value()) return base::Err(base::Errorf("segment: canonical commit: %w", commitBytes.error()));
  const std::string commitKey = opts.Namespace.SegmentCommitKey(opts.SegmentID);
  // From here on the segment can be loaded as committed. A repeat with identical bytes passes,
  // while a different commit under this key is a collision.
  RETURN_IF_ERROR(createAndReadback(ctx, *opts.Store, *cs, commitKey, *commitBytes));
  // Goes through the same checks as any later load, so success is reported for a commit that was
  // loadable at this moment. A failure leaves both records in place.
  base::Result<v1::SegmentCommit> loaded = LoadCommitted(ctx, opts.Store.get(), opts.SegmentID, opts.Namespace);
  if (!loaded.has_value()) return base::Err(base::Errorf("segment: readback commit: %w", loaded.error()));
  return PublishReceipt{commitKey, std::make_shared<const v1::SegmentCommit>(std::move(*loaded))};
}

// Proves a commit from stored bytes alone, without trusting what the writer returned. A get or
// read error, including that of a commit never written, is passed on without the corruption
// sentinel.
base::Result<v1::SegmentCommit> LoadCommitted(const base::Context& ctx, orbelkv::ObjectStore* store,
                                              std::string_view segmentID, const publication::Namespace& ns) {
  const std::string key = ns.SegmentCommitKey(segmentID);
  if (store == nullptr || key.empty()) {
    return base::Err(base::NewError("segment: object store and canonical segment ID are required"));
  }
  ASSIGN_OR_RETURN(std::string bytes, readWhole(ctx, *store, key));
  v1::SegmentCommit commit;
  if (!commit.ParseFromString(bytes)) {
    // The decoder gives no reason; the object is corrupt.
    return base::Err(base::Errorf("segment: decode commit: %w", ErrCorruptAuthoritativeObject));
  }
  // Precedes the re-encoding and the comparisons below, so those work on a record that has passed
  // validation.
  RETURN_IF_ERROR(publication::ValidateSegmentCommit(&commit));
  ASSIGN_OR_RETURN(std::string again, publication::EncodeCanonical(commit));
  // Rejects bytes that parse to the right message but were encoded differently, for instance with
  // fields in another order.
  if (again != bytes) {
    return base::Err(base::Errorf("segment: commit is not canonical: %w", ErrCorruptAuthoritativeObject));
  }
  // The record must name the ID that was asked for and the metadata key derived from it; otherwise
  // a commit stored under the wrong key would pass.
  if (commit.segment().segment_id() != segmentID || commit.metadata_key() != ns.SegmentMetadataKey(segmentID)) {
    return base::Err(base::Errorf("segment: commit key identity: %w", ErrCorruptAuthoritativeObject));
  }
  RETURN_IF_ERROR(publication::ValidateSegmentMetadataInNamespace(&commit.segment(), ns));
  // The key was matched with the namespace above, so the fetch cannot be steered to an unrelated
  // object.
  ASSIGN_OR_RETURN(std::string stored, readWhole(ctx, *store, commit.metadata_key()));
  ASSIGN_OR_RETURN(std::string metadata, publication::EncodeCanonical(commit.segment()));
  // Compares whole encodings, so a difference in any encoded field counts, not just in the ID.
  if (stored != metadata) {
    return base::Err(base::Errorf("segment: metadata readback mismatch: %w", ErrCorruptAuthoritativeObject));
  }
  return commit;
}

}  // namespace quorvantis::segment
