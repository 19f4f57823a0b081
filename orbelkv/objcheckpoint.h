// Checkpoints of a store into an object store, and their receipts.
//
// Layout under a key prefix (keys slash-joined and cleaned):
//   <prefix>/MANIFEST                   the checkpoint's manifest, written last
//   <prefix>/<family dir>/<table file>  each table file, byte for byte
//   <prefix>/<family dir>/<blob file>   each blob file, byte for byte
// named as in the store's own directory (checkpoint_names.h).
// A prefix holding a MANIFEST therefore holds every object it names.
//
// CheckpointToObjectStore uploads with plain puts and may be incremental
// against a parent. CheckpointToObjectStoreWithReceipts makes a complete,
// independently restorable checkpoint: every object is created only if
// absent (an existing object must equal the local file byte for byte), and
// the receipts list each object's key, size and SHA-256 in one fixed order:
// MANIFEST first, then per family (ascending name) its tables by ascending
// id, then its blob files by ascending id. Segment records keep that order.
//
// The DB methods are declared in db.h; this header holds the types and the
// receipt order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/hash.h"

namespace orbelkv {

// One table of a checkpoint.
struct CheckpointTable {
  std::string CF;
  uint64_t ID = 0;
  uint64_t MaxSeq = 0;
  int64_t KlogSize = 0;
  int64_t VlogSize = 0;
  // Blob files the table references, ascending, without repeats.
  std::vector<uint64_t> BlobIDs;
};

// What a checkpoint holds; the parent of an incremental one.
struct CheckpointManifest {
  uint64_t GlobalSeq = 0;
  uint64_t NextFileID = 0;
  std::vector<CheckpointTable> Tables;

  // The ids of Tables.
  std::unordered_set<uint64_t> idset() const;
};

struct CheckpointObjectReceipt {
  std::string Key;
  int64_t Size = 0;
  base::Sha256Sum SHA256{};
  friend bool operator==(const CheckpointObjectReceipt&, const CheckpointObjectReceipt&) = default;
};

struct CheckpointReceipt {
  std::shared_ptr<const CheckpointManifest> Manifest;
  // In receipt order (sortCheckpointObjectReceipts).
  std::vector<CheckpointObjectReceipt> Objects;
};

// The sort key of one receipt's key under prefix.
struct checkpointObjectSortKey {
  bool isManifest = false;
  std::string family;
  bool isBlob = false;
  uint64_t id = 0;
};
checkpointObjectSortKey checkpointObjectSortKeyOf(std::string_view key, std::string_view prefix);

// Sorts receipts: the MANIFEST first; then by family (bytes), tables before
// blob files, id (numeric), and the whole key.
void sortCheckpointObjectReceipts(std::vector<CheckpointObjectReceipt>& objects, std::string_view prefix);

}  // namespace orbelkv
