// Shared helpers of the lexical tests.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"
#include "internal/segment/schema.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::lexical::testing {

// title (1, weight 2, b 0.75) and body (2, weight 1, b 0.75) indexed; tag
// (3) stored only.
inline segment::Schema TestSchema() {
  base::StringReader r(R"({"version":1,"fields":[
    {"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},
    {"id":2,"name":"body","indexed":true,"weight":1,"b":0.75},
    {"id":3,"name":"tag","indexed":false,"weight":1,"b":0}]})");
  auto s = segment::DecodeSchema(&r);
  // A schema that fails to decode ends the test process here, since the return below needs a
  // value.
  if (!s) std::abort();
  return *s;
}

inline v1::QueryNode Term(std::string_view field, std::string_view term) {
  v1::QueryNode n;
  n.mutable_term()->set_field(std::string(field));
  n.mutable_term()->set_term(std::string(term));
  return n;
}

inline v1::QueryNode Bool(v1::BooleanOperator op, std::initializer_list<v1::QueryNode> clauses) {
  v1::QueryNode n;
  // mutable_boolean() makes the boolean member present even when clauses is empty, so a Boolean
  // node without children can be built too.
  n.mutable_boolean()->set_operator_(op);
  // Initializer-list elements are const, so each clause is copied, nested subtrees included, in
  // the order given.
  for (const v1::QueryNode& c : clauses) *n.mutable_boolean()->add_clauses() = c;
  return n;
}
inline v1::QueryNode And(std::initializer_list<v1::QueryNode> c) { return Bool(v1::BOOLEAN_OPERATOR_AND, c); }
inline v1::QueryNode Or(std::initializer_list<v1::QueryNode> c) { return Bool(v1::BOOLEAN_OPERATOR_OR, c); }

inline v1::QueryNode MatchAll(bool enabled = true) {
  v1::QueryNode n;
  // The match_all member is set even when enabled is false, so a test can build a match-all that
  // is present but switched off.
  n.mutable_match_all()->set_enabled(enabled);
  return n;
}

}  // namespace quorvantis::lexical::testing
