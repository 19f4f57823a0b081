// Making a segment authoritative in the object store, and proving that it
// is.
//
// A published segment lies under its segment prefix (namespace base,
// "segments", the segment ID): the store checkpoint below "orbelkv", then
// "segment.pb" (the SegmentMetadata record) and "segment.commit" (the
// SegmentCommit record), both in canonical encoding. Publication only ever
// adds objects, each created only if absent and accepted when it exists
// only if identical, so a failed publication leaves a prefix of that
// sequence and repeating it completes it. A segment is committed exactly
// when LoadCommitted succeeds for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/publication/namespace.h"

namespace orbelkv {
class DB;
class ObjectStore;
struct CheckpointReceipt;
}  // namespace orbelkv
namespace quorvantis::v1 {
class SegmentCommit;
}  // namespace quorvantis::v1

namespace quorvantis::segment {

class Reader;

struct CheckpointSummary {
  std::string Prefix;   // without leading and trailing "/"
  int64_t Tables = 0;   // tables in the checkpoint
  int64_t Objects = 0;  // objects it holds (MANIFEST, tables, blob files)
  int64_t Bytes = 0;    // their total size; 0 when the store cannot report sizes
};

// A plain checkpoint of db under prefix, then a listing check that every
// object it names is there.
base::Result<CheckpointSummary> Checkpoint(const base::Context& ctx, orbelkv::DB* db, orbelkv::ObjectStore* store,
                                           std::string_view prefix);

// A complete checkpoint by create-if-absent uploads with a receipt (key,
// size, SHA-256) per object, MANIFEST first; a repeat of the same store
// succeeds. The store must offer the conditional operations.
base::Result<orbelkv::CheckpointReceipt> CheckpointWithReceipts(const base::Context& ctx, orbelkv::DB* db,
                                                                orbelkv::ObjectStore* store, std::string_view prefix);

// Compares the local segment with the one opened back from the object
// store; an error fails the publication.
using SegmentVerifier =
    std::function<base::Error(const base::Context& ctx, const Reader* local, const Reader* remote)>;

struct PublishOptions {
  publication::Namespace Namespace;  // every key comes from it
  std::string SegmentID;             // 32 lower-case hex digits
  // Must also offer the conditional operations (create-if-absent, stat).
  std::shared_ptr<orbelkv::ObjectStore> Store;
  // Recorded as the metadata's builder version and the commit's publisher
  // version; required.
  std::string BuilderVersion;
  std::array<uint8_t, 16> BuildNonce{};
  SegmentVerifier Verify;  // required
};

struct PublishReceipt {
  std::string CommitKey;
  std::shared_ptr<const v1::SegmentCommit> Commit;  // as loaded back
};

// Checkpoints the segment with receipts, proves every uploaded object by
// size and SHA-256, opens the upload back remotely and hands both readers
// to Verify, then writes "segment.pb" and "segment.commit" (each created if
// absent and read back byte for byte) and loads the commit. Writes nothing
// after a failed step and deletes nothing, ever. Does not compare
// opts.SegmentID with the segment's own ID: its caller does.
base::Result<PublishReceipt> Publish(const base::Context& ctx, const Reader& reader, const PublishOptions& opts);

// Loads and proves the commit of segmentID in ns: the commit object at its
// canonical key decodes, validates and is in canonical form; it names this
// segment and its metadata key; its metadata belongs to the namespace; and
// the metadata object equals, byte for byte, the committed copy. The three
// mismatches and an undecodable commit wrap ErrCorruptAuthoritativeObject
// (package publication); a commit never written fails with the store's
// not-exist error unchanged. Reads both objects through store's Get.
base::Result<v1::SegmentCommit> LoadCommitted(const base::Context& ctx, orbelkv::ObjectStore* store,
                                              std::string_view segmentID, const publication::Namespace& ns);

}  // namespace quorvantis::segment
