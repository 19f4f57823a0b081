// The persisted form of a column family's options: one compact JSON object
// stored as the family's Config in the manifest. Its keys, their order, the
// omitted zero fields, the Base64 byte strings and the number text are part
// of the manifest format.
//
// A family's comparator and partition scheme are persisted by name only.
// Loading maps the six built-in comparator names (and the empty name, which
// means memcmp) back to their comparators and refuses any other name:
// tables ordered by an unknown comparator must not be read or merged in
// another order. The scheme is bound at open from Options::PartitionFns
// (resolvePartitionScheme).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "orbelkv/options.h"

namespace orbelkv {

// The JSON bytes of opts. Encoding fails only for non-finite floats, which
// validate refuses before any options are stored; should it fail anyway,
// the process stops with "orbelkv: column family config not serializable: "
// and the encoder's message.
std::string marshalCFConfig(const ColumnFamilyOptions& opts);

// The options a persisted configuration describes, passed through
// withDefaults (validate is not run). Unknown keys are ignored and missing
// keys leave their field zero; malformed JSON, a value of the wrong type or
// out of its field's range, and a comparator that is not built in are
// errors (the result is then no options).
base::Result<ColumnFamilyOptions> unmarshalCFConfig(std::string_view data);

}  // namespace orbelkv
