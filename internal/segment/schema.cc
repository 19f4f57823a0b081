/*
 * Turns JSON text into a checked Schema that can be searched by field name or ID. DecodeSchema
 * reads the whole input, accepts exactly one JSON value, decodes it strictly and then runs
 * validate, which also builds the two indexes behind FieldByName and FieldByID. Those indexes hold
 * positions in Fields, so validate must run again after Fields changes.
 */
#include "internal/segment/schema.h"

#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "internal/segment/errors.h"

namespace quorvantis::segment {

namespace json = base::json;

namespace {

base::Error unknownField(std::string_view key) { return base::Errorf("json: unknown field %q", key); }

// Null leaves the field as it was, and an unknown key is an error, so a misspelled setting cannot
// pass unnoticed.
base::Error decodeField(const json::Value& v, Field* f) {
  if (v.IsNull()) return {};
  if (v.kind() != json::Value::Kind::kObject) return json::TypeError(v, "fields", "segment.Field");
  for (const json::Member& m : v.members()) {
    if (json::FieldMatches(m.key, "id")) {
      // Seeded with the current ID, so if the decoder succeeds without writing a value the ID
      // stays unchanged.
      uint64_t id = f->ID;
      RETURN_IF_ERROR(json::DecodeUint(m.value, 32, "id", &id));
      f->ID = static_cast<uint32_t>(id);
    } else if (json::FieldMatches(m.key, "name")) {
      RETURN_IF_ERROR(json::DecodeString(m.value, "name", &f->Name));
    } else if (json::FieldMatches(m.key, "indexed")) {
      RETURN_IF_ERROR(json::DecodeBool(m.value, "indexed", &f->Indexed));
    } else if (json::FieldMatches(m.key, "weight")) {
      RETURN_IF_ERROR(json::DecodeFloat(m.value, "weight", &f->Weight));
    } else if (json::FieldMatches(m.key, "b")) {
      RETURN_IF_ERROR(json::DecodeFloat(m.value, "b", &f->B));
    } else {
      return unknownField(m.key);
    }
  }
  return {};
}

base::Error decodeSchemaValue(const json::Value& v, Schema* s) {
  if (v.IsNull()) return {};
  if (v.kind() != json::Value::Kind::kObject) return json::TypeError(v, "schema", "segment.Schema");
  for (const json::Member& m : v.members()) {
    if (json::FieldMatches(m.key, "version")) {
      uint64_t version = s->Version;
      RETURN_IF_ERROR(json::DecodeUint(m.value, 32, "version", &version));
      s->Version = static_cast<uint32_t>(version);
    } else if (json::FieldMatches(m.key, "fields")) {
      // A repeated key replaces the whole list.
      s->Fields.clear();
      // A null list stays empty here and is refused later by validate for having no fields.
      if (m.value.IsNull()) continue;
      if (m.value.kind() != json::Value::Kind::kArray) return json::TypeError(m.value, "fields", "[]segment.Field");
      // Resizing from empty gives freshly constructed fields, so nothing carries over from an
      // earlier list under the same key.
      s->Fields.resize(m.value.elements().size());
      for (size_t i = 0; i < s->Fields.size(); ++i) RETURN_IF_ERROR(decodeField(m.value.elements()[i], &s->Fields[i]));
    } else {
      return unknownField(m.key);
    }
  }
  return {};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Null when the name is unknown, or when validate has not succeeded. The pointer goes into Fields
// and is invalidated when that vector reallocates.
const Field* Schema::FieldByName(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &Fields[it->second];
}

const Field* Schema::FieldByID(uint32_t id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &Fields[it->second];
}

// The indexes are cleared first, built in locals and moved in at the end, so after a failure
// lookups find nothing instead of stale or partial entries.
base::Error Schema::validate() {
  byName_.clear();
  byID_.clear();
  if (Version != 1) return base::Errorf("%w: schema version %d", ErrInvalidSchema, Version);
  if (Fields.empty()) return base::Errorf("%w: no fields", ErrInvalidSchema);
  std::map<std::string, size_t, std::less<>> byName;
  std::unordered_map<uint32_t, size_t> byID;
  size_t indexed = 0;
  for (size_t i = 0; i < Fields.size(); ++i) {
    const Field& f = Fields[i];
    if (f.ID == 0 || f.Name.empty()) return base::Errorf("%w: field %d has empty identity", ErrInvalidSchema, i);
    if (!std::isfinite(f.Weight) || !(f.Weight > 0)) {
      return base::Errorf("%w: field %q weight must be finite and positive", ErrInvalidSchema, f.Name);
    }
    // The finite check is needed for NaN, which compares false against both bounds and would
    // otherwise pass; 0 and 1 themselves are allowed.
    if (!std::isfinite(f.B) || f.B < 0 || f.B > 1) {
      return base::Errorf("%w: field %q b must be within [0,1]", ErrInvalidSchema, f.Name);
    }
    if (byName.contains(f.Name)) return base::Errorf("%w: duplicate field name %q", ErrInvalidSchema, f.Name);
    if (byID.contains(f.ID)) return base::Errorf("%w: duplicate field id %d", ErrInvalidSchema, f.ID);
    byName.emplace(f.Name, i);
    byID.emplace(f.ID, i);
    if (f.Indexed) ++indexed;
  }
  if (indexed == 0) return base::Errorf("%w: no indexed fields", ErrInvalidSchema);
  byName_ = std::move(byName);
  byID_ = std::move(byID);
  return {};
}

// Each failure comes back wrapped in ErrInvalidSchema, a failed read of the input included.
base::Result<Schema> DecodeSchema(base::Reader* r) {
  if (r == nullptr) return base::Err(base::Errorf("%w: nil reader", ErrInvalidSchema));
  auto text = base::ReadAll(*r);
  if (!text) return base::Err(base::Errorf("%w: %v", ErrInvalidSchema, text.error()));
  std::string_view t = *text;
  size_t start = 0;
  while (start < t.size() && isSpace(t[start])) ++start;
  // Blank input is reported as EOF here, before the parser sees it.
  if (start == t.size()) return base::Err(base::Errorf("%w: %v", ErrInvalidSchema, base::ErrEOF));
  size_t end = 0;
  auto v = json::ParsePrefix(t, &end);
  if (!v) return base::Err(base::Errorf("%w: %v", ErrInvalidSchema, v.error()));
  std::string_view rest = t.substr(end);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  // Any trailing text is refused; the second parse just picks the message. A second value such as
  // {} after the first gives "multiple JSON values", while a stray x gives the parser's own error.
  if (!rest.empty()) {
    size_t next = 0;
    auto more = json::ParsePrefix(rest, &next);
    if (more) return base::Err(base::Errorf("%w: multiple JSON values", ErrInvalidSchema));
    return base::Err(base::Errorf("%w: %v", ErrInvalidSchema, more.error()));
  }
  Schema s;
  if (base::Error err = decodeSchemaValue(*v, &s); err) return base::Err(base::Errorf("%w: %v", ErrInvalidSchema, err));
  RETURN_IF_ERROR(s.validate());
  return s;
}

}  // namespace quorvantis::segment
