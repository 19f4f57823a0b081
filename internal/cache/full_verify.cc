/*
 * Checks a segment from four sides: the supplied commit against the object store, the store's
 * listing against that commit, an opened reader against the public metadata, and files on disk
 * against a commit. The disk check turns the commit into a map from path to size and digest, then
 * walks the directory and crosses off each file whose hash agrees, so extra, altered and absent
 * files all fail. For a final entry, control runs from verifyFullEntry, which reads the receipt,
 * to verifyFullEntryWithCommit, which ties receipt, directory name and optional authoritative
 * commit together before the files are hashed. Byte counts travel beside the errors, so the cost
 * of a failed check can still be reported.
 */
#include "internal/cache/full_verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/hash_writer.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/nofollow.h"
#include "internal/cache/receipt.h"
#include "internal/publication/encoding.h"
#include "internal/publication/namespace.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/publish/publish.h"
#include "internal/segment/read/reader.h"
#include "orbelkv/checkpoint_names.h"

namespace quorvantis::cache {

namespace {

// Used by verifyDataFilesAt, which has no manager and so no options to take a batch size from;
// final entries use RecoveryBatchEntries instead.
constexpr int kPartialWalkBatch = 64;

// Proves the data files below entry against the commit. A final entry (as
// opposed to a fresh partial) may hold an empty store lock file.
base::Error verifyDataFilesIn(const base::Context& ctx, const base::File& entry, const v1::SegmentCommit& commit,
                              int batch, bool final, int64_t* bytesRead) {
  *bytesRead = 0;
  // The map serves as a checklist: each proven file is erased below, and whatever remains after
  // the walk was not on disk. A commit with a bad object reference fails here, before the
  // directory is read.
  ASSIGN_OR_RETURN(auto inventory, expectedFilesForCommit(&commit));
  base::CopyBuffer buffer;
  base::Error walkErr = walkDirectoryNoFollow(entry, "", batch, [&](const std::string& rel) -> base::Error {
    // Stops the walk between files; copyContext checks the same context before each read, so one
    // large file can be interrupted too.
    RETURN_IF_ERROR(ctx.Err());
    // The receipt is not looked up in the checklist. Should a commit name an object with this
    // path, its element would never be erased and the entry would fail as incomplete.
    if (rel == kReceiptName) return {};
    // In a partial directory this name gets no exception and fails as unexpected unless the commit
    // lists it.
    if (final && rel == "LOCK") {
      ASSIGN_OR_RETURN(base::File f, openReadNoFollow(entry, rel, false));
      auto st = f.Stat();
      base::Error closeErr = f.Close();
      // Both results are checked before st is dereferenced, since a failed Stat holds no value.
      RETURN_IF_ERROR(base::Join(base::internal::ToError(st), closeErr));
      if (st->st_size != 0) return base::Errorf("%w: non-empty OrbelKV lock file", ErrCorruptFullSegment);
      return {};
    }
    auto want = inventory.find(rel);
    if (want == inventory.end()) return base::Errorf("%w: unexpected local file %q", ErrCorruptFullSegment, rel);
    // The type check and the hash both use this one descriptor, so they concern the same file even
    // if the name is pointed elsewhere meanwhile.
    ASSIGN_OR_RETURN(base::File f, openReadNoFollow(entry, rel, false));
    auto st = f.Stat();
    if (!st || !S_ISREG(st->st_mode)) {
      (void)f.Close();
      // For a final entry a failed Stat is returned as it is, so an I/O problem is not classed as
      // corruption. For a partial, both cases carry ErrCorruptFullSegment.
      if (final) {
        if (!st) return st.error();
        return base::Errorf("%w: opened data is not regular", ErrCorruptFullSegment);
      }
      return base::Errorf("%w: opened data is not regular: %v", ErrCorruptFullSegment, base::internal::ToError(st));
    }
    base::Sha256Writer hw;
    // The reader takes over the descriptor, which is why the close further down goes through
    // reader and not f.
    base::FileReader reader(std::move(f));
    int64_t n = 0;
    // n is filled in on failure as well, so *bytesRead includes the part of a file read before an
    // error or a cancellation.
    base::Error copyErr = base::internal::ToError(copyContext(ctx, hw, reader, buffer.span(), &n));
    base::Error closeErr = reader.Close();
    *bytesRead += n;
    // Read, close and context errors leave without ErrCorruptFullSegment, which keeps them
    // distinct from a real mismatch.
    RETURN_IF_ERROR(base::Join(copyErr, closeErr));
    if (static_cast<uint64_t>(n) != want->second.size || hw.Sum() != want->second.digest) {
      return base::Errorf("%w: local file %q differs from receipt", ErrCorruptFullSegment, rel);
    }
    // Nothing uses the iterator after this. A path reported twice would be refused the second time
    // as unexpected.
    inventory.erase(want);
    return {};
  });
  RETURN_IF_ERROR(walkErr);
  // Reached only when every file found has matched. With three files in the commit and two on
  // disk, one element is left and the entry fails.
  if (!inventory.empty()) {
    return base::Errorf("%w: local entry is missing %d files", ErrCorruptFullSegment, inventory.size());
  }
  return {};
}

}  // namespace

// Compares the canonical encodings byte for byte. A commit that cannot be encoded equals nothing,
// not even itself, so callers treat an encoding failure as a difference.
bool sameCommit(const v1::SegmentCommit& a, const v1::SegmentCommit& b) {
  auto ea = publication::EncodeCanonical(a);
  auto eb = publication::EncodeCanonical(b);
  return ea.has_value() && eb.has_value() && *ea == *eb;
}

// The length test has to come before the memcpy, which takes a full digest from the field whatever
// its real length. Null, a commit without a segment and a short or long digest all give the same
// error.
base::Result<Digest> metadataDigest(const v1::SegmentCommit* commit) {
  if (commit == nullptr || !commit->has_segment() || commit->segment().metadata_digest().size() != 32) {
    return base::Err(base::Errorf("%w: metadata digest is missing", ErrInvalidOrUnauthoritativeCommit));
  }
  Digest d;
  std::memcpy(d.data(), commit->segment().metadata_digest().data(), d.size());
  return d;
}

// The checks run from cheap to costly: null arguments, the commit's own validity, its namespace,
// and only then a load from the store. On success the caller gets the loaded commit, not the one
// it supplied.
base::Result<v1::SegmentCommit> validateAuthoritativeCommit(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                            const v1::SegmentCommit* commit) {
  if (store == nullptr || commit == nullptr || !commit->has_segment()) {
    return base::Err(base::Errorf("%w: object store and commit are required", ErrInvalidOrUnauthoritativeCommit));
  }
  if (base::Error err = publication::ValidateSegmentCommit(commit)) {
    return base::Err(base::Errorf("%w: %v", ErrInvalidOrUnauthoritativeCommit, err));
  }
  const v1::SegmentMetadata& seg = commit->segment();
  std::vector<std::string> parts = splitSlash(seg.checkpoint_prefix());
  // Exactly six components are accepted; a prefix such as "a/b/c" is refused. Only the first is
  // used here, together with the index, to build the namespace for the load.
  if (parts.size() != 6) {
    return base::Err(base::Errorf("%w: invalid checkpoint namespace", ErrInvalidOrUnauthoritativeCommit));
  }
  auto ns = publication::NewNamespace(parts[0], seg.index());
  if (!ns) return base::Err(base::Errorf("%w: %v", ErrInvalidOrUnauthoritativeCommit, ns.error()));
  auto loaded = segment::LoadCommitted(ctx, store, seg.segment_id(), *ns);
  if (!loaded) {
    return base::Err(base::Errorf("%w: load commit: %w", ErrInvalidOrUnauthoritativeCommit, loaded.error()));
  }
  if (!sameCommit(*loaded, *commit)) {
    return base::Err(
        base::Errorf("%w: supplied commit differs from authoritative commit", ErrInvalidOrUnauthoritativeCommit));
  }
  return std::move(*loaded);
}

base::Error validateAuthoritativeInventory(const base::Context& ctx, orbelkv::ObjectStore* store,
                                           const v1::SegmentCommit& commit) {
  const v1::SegmentMetadata& seg = commit.segment();
  ASSIGN_OR_RETURN(std::vector<std::string> listed, store->List(ctx, seg.checkpoint_prefix()));
  // The count is compared first, so a listing of the wrong length fails without building the set.
  if (listed.size() != static_cast<size_t>(seg.objects_size())) {
    return base::Errorf("%w: authoritative inventory has %d objects, want %d", ErrCorruptFullSegment, listed.size(),
                        seg.objects_size());
  }
  std::set<std::string> want;
  for (const v1::ObjectReference& ref : seg.objects()) want.insert(ref.key());
  for (const std::string& key : listed) {
    // Erasing each match makes repeats fail. If the commit names a and b but the listing is a, a,
    // the counts agree, yet the second a is no longer in the set and is reported as unexpected.
    auto it = want.find(key);
    if (it == want.end()) return base::Errorf("%w: unexpected authoritative object %q", ErrCorruptFullSegment, key);
    want.erase(it);
  }
  if (!want.empty()) {
    return base::Errorf("%w: authoritative inventory is missing %d objects", ErrCorruptFullSegment, want.size());
  }
  return {};
}

base::Error validateInternalPublicIdentity(const segment::Reader* reader, const v1::SegmentMetadata* metadata) {
  if (reader == nullptr || metadata == nullptr) {
    return base::Errorf("%w: missing reader or public metadata", ErrCorruptFullSegment);
  }
  const codec::SegmentMetadata internal = reader->Metadata();
  const segment::Schema schema = reader->Schema();
  // The raw digest bytes are copied into a string so that they can be compared directly with the
  // metadata's bytes field.
  const std::string internalDigest(reinterpret_cast<const char*>(internal.MetadataDigest.data()),
                                   internal.MetadataDigest.size());
  // Every field has to agree. The two sides write some of them differently: the binary segment ID
  // is compared as hexadecimal, and a schema Version of 3 must appear as "schema-3". The digest
  // compared is internal_metadata_digest, a separate field from the metadata_digest that names the
  // entry directory.
  const bool same =
      base::HexEncode(std::span<const uint8_t>(internal.SegmentID.data(), internal.SegmentID.size())) ==
          metadata->segment_id() &&
      internal.FormatVersion == metadata->format_version() &&
      "schema-" + std::to_string(schema.Version) == metadata->schema_version() &&
      internal.AnalyzerVersion == metadata->analyzer_version() &&
      internal.ScorerVersion == metadata->scorer_version() && internal.BoundVersion == metadata->bound_version() &&
      internal.DocumentCount == metadata->document_count() && metadata->internal_metadata_digest().size() == 32 &&
      metadata->internal_metadata_digest() == internalDigest;
  if (!same) return base::Errorf("%w: internal/public metadata identity mismatch", ErrCorruptFullSegment);
  return {};
}

// One bad reference rejects the whole commit, so callers never work with a partly filled map. The
// paths become names below the entry directory, hence the strict tests on their form.
base::Result<std::map<std::string, expectedFile>> expectedFilesForCommit(const v1::SegmentCommit* commit) {
  if (commit == nullptr || !commit->has_segment()) {
    return base::Err(base::Errorf("%w: missing segment commit", ErrCorruptFullSegment));
  }
  const std::string& prefix = commit->segment().checkpoint_prefix();
  std::map<std::string, expectedFile> out;
  for (const v1::ObjectReference& ref : commit->segment().objects()) {
    const std::optional<std::string_view> path = orbelkv::CheckpointObjectPath(ref.key(), prefix);
    if (!path || ref.sha256().size() != 32) {
      return base::Err(base::Errorf("%w: invalid object reference", ErrCorruptFullSegment));
    }
    const std::string rel(*path);
    // Requiring the path to be its own clean form refuses spellings such as "a//b" or "a/./b",
    // which could not match a name found by the walk. The empty test also makes rel[0] below
    // valid.
    if (rel.empty() || base::path::Clean(rel) != rel || rel.find('\\') != std::string::npos) {
      return base::Err(base::Errorf("%w: unsafe object path", ErrCorruptFullSegment));
    }
    // A clean relative path can hold ".." only at its front: "../x" passes the previous test
    // unchanged and is caught here.
    if (rel[0] == '/' || rel == ".." || rel.compare(0, 3, "../") == 0) {
      return base::Err(base::Errorf("%w: object path escapes entry", ErrCorruptFullSegment));
    }
    // Without this, emplace would silently keep the first reference and the second one's size and
    // digest would never be checked.
    if (out.contains(rel)) return base::Err(base::Errorf("%w: duplicate object path", ErrCorruptFullSegment));
    expectedFile f;
    f.size = ref.size_bytes();
    std::memcpy(f.digest.data(), ref.sha256().data(), f.digest.size());
    out.emplace(rel, f);
  }
  return out;
}

// Takes an open directory and passes false for final, so a lock file gets no exception. The count
// is stored before the error is looked at, so the caller has it either way.
base::Result<int64_t> verifyDataFilesAt(const base::Context& ctx, const base::File& entry,
                                        const v1::SegmentCommit& commit, int64_t* bytesRead) {
  int64_t n = 0;
  base::Error err = verifyDataFilesIn(ctx, entry, commit, kPartialWalkBatch, false, &n);
  if (bytesRead != nullptr) *bytesRead = n;
  if (err) return base::Err(err);
  return n;
}

base::Result<int64_t> Manager::verifyDataFiles(const base::Context& ctx, const std::string& entryPath,
                                               const v1::SegmentCommit& commit) const {
  // Turns the absolute path into one below the root, failing if it lies outside, so that the open
  // can start from the held root descriptor.
  ASSIGN_OR_RETURN(std::string rel, relativePath(entryPath));
  ASSIGN_OR_RETURN(base::File entry, openReadNoFollow(rootDir, rel, true));
  int64_t n = 0;
  base::Error err = verifyDataFilesIn(ctx, entry, commit, options.RecoveryBatchEntries, true, &n);
  (void)entry.Close();  // read-only: nothing to lose
  if (err) return base::Err(err);
  return n;
}

base::Result<int64_t> Manager::verifyFullEntryWithCommit(const base::Context& ctx, const std::string& entryPath,
                                                         const v1::SegmentCommit& receipt,
                                                         const v1::SegmentCommit* authoritative, int64_t bytesSoFar,
                                                         int64_t* bytesRead) const {
  // Set at once so that the early failures below still report the bytes the caller had already
  // read.
  if (bytesRead != nullptr) *bytesRead = bytesSoFar;
  auto digest = metadataDigest(&receipt);
  // Ties the content to its place: an intact entry moved under another digest's name fails here,
  // before any file is hashed.
  if (!digest || base::path::Base(entryPath) != digestHex(*digest)) {
    return base::Err(base::Errorf("%w: receipt/path digest mismatch", ErrCorruptFullSegment));
  }
  // A null authoritative commit skips this comparison, and the files are then measured against the
  // entry's own receipt alone.
  if (authoritative != nullptr && !sameCommit(*authoritative, receipt)) {
    return base::Err(base::Errorf("%w: receipt differs from authoritative commit", ErrCorruptFullSegment));
  }
  // verifyDataFiles reports no partial count; re-derive it for the caller.
  ASSIGN_OR_RETURN(std::string rel, relativePath(entryPath));
  ASSIGN_OR_RETURN(base::File entry, openReadNoFollow(rootDir, rel, true));
  int64_t n = 0;
  base::Error err = verifyDataFilesIn(ctx, entry, receipt, options.RecoveryBatchEntries, true, &n);
  (void)entry.Close();
  // The total continues from the caller's count: 200 receipt bytes and 1000 data bytes give 1200,
  // also when the walk fails.
  if (bytesRead != nullptr) *bytesRead = bytesSoFar + n;
  if (err) return base::Err(err);
  return bytesSoFar + n;
}

base::Error Manager::verifyFullEntry(const base::Context& ctx, const std::string& entryPath,
                                     const v1::SegmentCommit* authoritative, int64_t* bytesRead) const {
  if (bytesRead != nullptr) *bytesRead = 0;
  ASSIGN_OR_RETURN(std::string rel, relativePath(entryPath));
  {
    // The entry's own status through the anchored root, never following a
    // final link.
    auto parent = openParentNoFollow(rootFS, rel);
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a link is reported as a link, so S_ISDIR refuses it even if it
    // points to a directory. The order matters, as st holds a result only after fstatat has
    // returned 0.
    if (!parent || ::fstatat(parent->first.fd(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return base::Errorf("%w: final is not a real directory", ErrCorruptFullSegment);
    }
  }
  int64_t receiptBytes = 0;
  auto receipt = readReceipt(rootDir, rel, &receiptBytes);
  // Stored before the receipt error is examined, so a damaged receipt still has its reading cost
  // counted.
  if (bytesRead != nullptr) *bytesRead = receiptBytes;
  if (!receipt) return receipt.error();
  // Only the error is kept from the result; the total has already gone out through bytesRead.
  return base::internal::ToError(
      verifyFullEntryWithCommit(ctx, entryPath, receipt->commit, authoritative, receipt->bytes, bytesRead));
}

}  // namespace quorvantis::cache
