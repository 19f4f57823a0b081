// Names and order of the objects of a segment's store checkpoint, relative to
// its checkpoint prefix: the MANIFEST, and each family's tables and blob
// files as the store names them (orbelkv::ParseCheckpointObjectKey). The
// order is the one in which the
// store writes its receipts: MANIFEST, then family by family (byte order),
// tables before blobs, numbers ascending.
//
// This is the strict reading used for stored records: a number must be the
// canonical decimal of an unsigned 64-bit value ("07" is not a name).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvantis::publication {

struct CheckpointObjectSortKey {
  bool manifest = false;
  std::string_view family;  // a view into the key passed in
  int kind = 0;             // 0 table, 1 blob
  uint64_t number = 0;
};

// The sort key of key under prefix, or nullopt when key is not a checkpoint
// object name there.
std::optional<CheckpointObjectSortKey> checkpointObjectSortKey(std::string_view key, std::string_view prefix);

// Whether checkpoint object a (with key ak) comes before b (with key bk).
bool checkpointObjectLess(const CheckpointObjectSortKey& a, std::string_view ak, const CheckpointObjectSortKey& b,
                          std::string_view bk);

}  // namespace quorvantis::publication
