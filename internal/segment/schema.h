// The schema of a segment: which fields documents may carry, which are
// indexed, and their BM25F parameters. Decoded strictly from JSON, validated,
// recorded in the segment's metadata and decoded again when a segment opens.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace quorvantis::segment {

struct Field {
  uint32_t ID = 0;       // "id": non-zero, unique
  std::string Name;      // "name": non-empty, unique
  bool Indexed = false;  // "indexed": analysed into terms
  double Weight = 0;     // "weight": finite, above 0
  double B = 0;          // "b": finite, within [0, 1]
  friend bool operator==(const Field&, const Field&) = default;
};

// A Schema is read-only after validation and may be shared by any number of
// threads. Copies keep their lookups.
class Schema {
 public:
  uint32_t Version = 0;       // "version": must be 1
  std::vector<Field> Fields;  // "fields", in document order

  // The field of that name or ID, or null; both find nothing in a schema
  // that did not pass validation. The pointer lives as long as the schema.
  const Field* FieldByName(std::string_view name) const;
  const Field* FieldByID(uint32_t id) const;

  // Checks the schema and builds the lookups; errors wrap ErrInvalidSchema.
  base::Error validate();

 private:
  std::map<std::string, size_t, std::less<>> byName_;
  std::unordered_map<uint32_t, size_t> byID_;
};

// Decodes exactly one strict JSON schema document from r and validates it.
// Unknown keys are refused at every level, keys match exactly or up to
// letter case, a repeated key's last value wins, and null keeps the zero
// value. Every error wraps ErrInvalidSchema.
base::Result<Schema> DecodeSchema(base::Reader* r);

}  // namespace quorvantis::segment
