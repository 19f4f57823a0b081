// Shared helpers of the lexical tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "internal/segment/schema.h"
#include "quorvantis/v1/search.pb.h"
#include "test/segment_fixture.h"
#include "test/testing.h"

namespace quorvantis::lexical::testing {

// title (1, weight 2, b 0.75) and body (2, weight 1, b 0.75) indexed; tag
// (3) stored only.
inline segment::Schema TestSchema() {
  base::StringReader r(R"({"version":1,"fields":[
    {"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},
    {"id":2,"name":"body","indexed":true,"weight":1,"b":0.75},
    {"id":3,"name":"tag","indexed":false,"weight":1,"b":0}]})");
  auto s = segment::DecodeSchema(&r);
  if (!s) std::abort();
  return *s;
}

// A segment written by the fixture writer into a directory of its own and
// opened read-only, its tables built and its longest lists worked out
// (unless waitForTables is false); the
// reader is closed, and the close checked, at the end.
// A failed write or open fails the test and leaves reader() null.
class OpenedSegment {
 public:
  OpenedSegment(const segment::Schema& schema, const std::vector<segment::Document>& docs,
                const qvtest::SegmentFixtureOptions& opts, bool waitForTables = true) {
    dir_ = tmp_.Join("segment");
    auto meta = qvtest::WriteSegmentFixture(dir_, schema, docs, opts);
    if (!meta) {
      ADD_FAILURE() << meta.error().Message();
      return;
    }
    auto r = segment::OpenLocalImmutableSegment(base::Background(), dir_);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return;
    }
    reader_ = std::move(*r);
    // The tables a reader builds on its own thread, and the longest lists'
    // impacts it works out after them, are there before the first query,
    // so that what a query does (not only what it answers) is the same on
    // every run.
    if (waitForTables) {
      (void)reader_->waitForTables(base::Background());
      (void)reader_->waitForWarmedLists(base::Background());
    }
  }
  ~OpenedSegment() {
    if (reader_) {
      EXPECT_OK(reader_->Close());
    }
  }
  OpenedSegment(const OpenedSegment&) = delete;
  OpenedSegment& operator=(const OpenedSegment&) = delete;

  const segment::Reader* reader() const { return reader_.get(); }
  const std::string& dir() const { return dir_; }

 private:
  qvtest::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<segment::Reader> reader_;
};

inline v1::QueryNode Term(std::string_view field, std::string_view term) {
  v1::QueryNode n;
  n.mutable_term()->set_field(std::string(field));
  n.mutable_term()->set_term(std::string(term));
  return n;
}

inline v1::QueryNode Bool(v1::BooleanOperator op, std::initializer_list<v1::QueryNode> clauses) {
  v1::QueryNode n;
  n.mutable_boolean()->set_operator_(op);
  for (const v1::QueryNode& c : clauses) *n.mutable_boolean()->add_clauses() = c;
  return n;
}
inline v1::QueryNode And(std::initializer_list<v1::QueryNode> c) { return Bool(v1::BOOLEAN_OPERATOR_AND, c); }
inline v1::QueryNode Or(std::initializer_list<v1::QueryNode> c) { return Bool(v1::BOOLEAN_OPERATOR_OR, c); }

inline v1::QueryNode MatchAll(bool enabled = true) {
  v1::QueryNode n;
  n.mutable_match_all()->set_enabled(enabled);
  return n;
}

}  // namespace quorvantis::lexical::testing
