/*
 * Turns a checkpoint object key into a sortable form and compares two such forms, leaving the
 * parsing to orbelkv and adding a check of the family name.
 */
#include "internal/publication/checkpoint.h"

#include "internal/publication/namespace.h"
#include "orbelkv/checkpoint_names.h"

namespace quorvantis::publication {

std::optional<CheckpointObjectSortKey> checkpointObjectSortKey(std::string_view key, std::string_view prefix) {
  std::optional<orbelkv::CheckpointObjectName> name = orbelkv::ParseCheckpointObjectKey(key, prefix);
  if (!name) return std::nullopt;
  if (name->Manifest) return CheckpointObjectSortKey{.manifest = true};
  // A set result means the family was refused, so a key that orbelkv parses can still give
  // nullopt.
  if (validateComponent("column family", name->Family)) return std::nullopt;
  return CheckpointObjectSortKey{.manifest = false, .family = name->Family, .kind = name->Blob ? 1 : 0, .number = name->ID};
}

bool checkpointObjectLess(const CheckpointObjectSortKey& a, std::string_view ak, const CheckpointObjectSortKey& b,
                          std::string_view bk) {
  if (a.manifest != b.manifest) return a.manifest;
  if (a.family != b.family) return a.family < b.family;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.number != b.number) return a.number < b.number;
  // Falling back to the raw keys leaves no two different keys tied.
  return ak < bk;
}

}  // namespace quorvantis::publication
