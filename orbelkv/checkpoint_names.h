// The names of a checkpoint's objects in an object store, for those who
// read a checkpoint without opening it (objcheckpoint.h has the layout):
// the store's own file names (its family directories, table and blob files)
// slash-joined under the checkpoint's prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbelkv {

// The keys of a family's table and blob file under prefix, cleaned.
std::string CheckpointTableKey(std::string_view prefix, std::string_view family, uint64_t id);
std::string CheckpointBlobKey(std::string_view prefix, std::string_view family, uint64_t id);

// The directories a checkpoint's families take in a store restored from it,
// in the order the families are given; a restore may make them before any
// object arrives.
std::vector<std::string> CheckpointFamilyDirectories(std::span<const std::string_view> families);

// The part of key after "<prefix>/": the object's path in a store restored
// from the checkpoint (not checked further). None when key is not under
// prefix.
std::optional<std::string_view> CheckpointObjectPath(std::string_view key, std::string_view prefix);

// One object of a checkpoint, read back from its key: the MANIFEST, or a
// family's table or blob file with a canonical decimal id. Family views
// into the key.
struct CheckpointObjectName {
  bool Manifest = false;
  std::string_view Family;
  bool Blob = false;
  uint64_t ID = 0;
};
// None for a key that is not exactly one of those under prefix.
std::optional<CheckpointObjectName> ParseCheckpointObjectKey(std::string_view key, std::string_view prefix);

}  // namespace orbelkv
