// Shared helpers of the search tests: fixture segments written by the test
// segment writer and opened read-only, and query builders.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "internal/analysis/analyzer.h"
#include "internal/segment/open_local.h"
#include "internal/segment/reader.h"
#include "internal/segment/schema.h"
#include "quorvantis/v1/search.pb.h"
#include "test/segment_fixture.h"
#include "test/testing.h"

namespace quorvantis::search::testing {

// title (1) and body (2) indexed; tag (3) stored only.
inline segment::Schema TestSchema() {
  base::StringReader r(R"({"version":1,"fields":[
    {"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},
    {"id":2,"name":"body","indexed":true,"weight":1,"b":0.75},
    {"id":3,"name":"tag","indexed":false,"weight":1,"b":0}]})");
  auto s = segment::DecodeSchema(&r);
  // A function that returns a value cannot use the fatal gtest assertions, so a schema that fails
  // to decode ends the whole test process.
  if (!s) std::abort();
  return *s;
}

// n documents over a small vocabulary, so that terms repeat with varied
// frequencies; salt varies the texts and the IDs between segments.
inline std::vector<segment::Document> TestDocuments(int n, uint64_t salt) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  std::vector<segment::Document> docs;
  for (int i = 0; i < n; i++) {
    segment::Document d;
    // The modulus is prime, so IDs stay distinct within a salt for any n below 1000003. They do
    // not always rise with i: document 126 gets 997794, and document 127 wraps to 5710.
    d.ID = {salt, static_cast<uint64_t>(i + 1) * 7919 % 1000003};
    std::string title = kWords[(i + salt) % 8];
    std::string body;
    // Bodies hold 3 to 9 words for small non-negative salts.
    for (int j = 0; j < 3 + (i * 5 + static_cast<int>(salt)) % 7; j++) {
      if (!body.empty()) body += ' ';
      // Squares modulo 8 are only 0, 1 or 4, so a body has at most three distinct words and every
      // odd j repeats the same one. With i = 0 and salt = 1 the body is "bravo charlie foxtrot
      // charlie".
      body += kWords[(i * 3 + j * j + salt) % 8];
    }
    d.Fields = {{"title", title}, {"body", body}, {"tag", "t"}};
    d.Line = static_cast<uint64_t>(i + 1);
    docs.push_back(std::move(d));
  }
  return docs;
}

// A fixture segment on disk, opened read-only.
class FixtureSegment {
 public:
  FixtureSegment(int documents, uint64_t salt, uint32_t postingBlockSize = 4) {
    qvtest::SegmentFixtureOptions opts;
    opts.PostingBlockSize = postingBlockSize;
    opts.DocValueBlockSize = 8;
    // Only the low byte of salt is kept, so salts 1 and 257 give the same byte here.
    opts.SegmentID[15] = static_cast<uint8_t>(salt);
    dir_ = tmp_.Join("segment");
    auto meta = qvtest::WriteSegmentFixture(dir_, TestSchema(), TestDocuments(documents, salt), opts);
    if (!meta) {
      // ADD_FAILURE records the failure without leaving the constructor, hence the return; reader_
      // then stays null.
      ADD_FAILURE() << meta.error().Message();
      return;
    }
    auto r = segment::OpenLocalImmutableSegment(base::Background(), dir_);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return;
    }
    reader_ = std::move(*r);
  }
  ~FixtureSegment() {
    if (reader_) {
      // Runs before any member is destroyed, so the segment is closed while tmp_ still exists.
      EXPECT_FALSE(reader_->Close());
    }
  }
  // Borrowed pointer, valid while the fixture lives; null if writing or opening the segment
  // failed.
  const segment::Reader* reader() const { return reader_.get(); }
  const std::string& dir() const { return dir_; }

 private:
  // Declared first so that it is destroyed last, after reader_.
  qvtest::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<segment::Reader> reader_;
};

inline std::shared_ptr<const analysis::Analyzer> TestAnalyzer() { return analysis::NewUnicodeSimpleV1(0, 0); }

// The term is stored exactly as given, with no analysis here.
inline v1::QueryNode Term(std::string_view field, std::string_view term) {
  v1::QueryNode n;
  n.mutable_term()->set_field(std::string(field));
  n.mutable_term()->set_term(std::string(term));
  return n;
}

inline v1::QueryNode Or(std::initializer_list<v1::QueryNode> clauses) {
  v1::QueryNode n;
  n.mutable_boolean()->set_operator_(v1::BOOLEAN_OPERATOR_OR);
  // Each clause is copied, since initializer_list elements are const. An empty list yields an OR
  // without clauses.
  for (const v1::QueryNode& c : clauses) *n.mutable_boolean()->add_clauses() = c;
  return n;
}

inline v1::QueryNode MatchAll() {
  v1::QueryNode n;
  n.mutable_match_all()->set_enabled(true);
  return n;
}

// A ranked request over the test index: weight 1, block-max bounds.
inline v1::SearchRequest Request(const v1::QueryNode& query, uint32_t topK) {
  v1::SearchRequest r;
  r.set_index("books");
  *r.mutable_query() = query;
  r.set_top_k(topK);
  r.mutable_scoring()->set_lexical_weight(1);
  r.mutable_scoring()->set_bound_version("tf-field-length-v1");
  return r;
}

}  // namespace quorvantis::search::testing
