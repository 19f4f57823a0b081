// Shared helpers of the execution and search tests: fixture segments
// written by the test segment writer and opened read-only, and query
// builders (those of the lexical tests, and a ranked request).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "internal/analysis/analyzer.h"
#include "internal/lexical/lexical_testing.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "internal/segment/schema.h"
#include "quorvantis/v1/search.pb.h"
#include "test/segment_fixture.h"
#include "test/testing.h"

namespace quorvantis::execution::testing {

using lexical::testing::MatchAll;
using lexical::testing::Or;
using lexical::testing::Term;
using lexical::testing::TestSchema;

// n documents over a small vocabulary, so that terms repeat with varied
// frequencies; salt varies the texts and the IDs between segments.
inline std::vector<segment::Document> TestDocuments(int n, uint64_t salt) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  std::vector<segment::Document> docs;
  for (int i = 0; i < n; i++) {
    segment::Document d;
    d.ID = {salt, static_cast<uint64_t>(i + 1) * 7919 % 1000003};
    std::string title = kWords[(i + salt) % 8];
    std::string body;
    for (int j = 0; j < 3 + (i * 5 + static_cast<int>(salt)) % 7; j++) {
      if (!body.empty()) body += ' ';
      body += kWords[(i * 3 + j * j + salt) % 8];
    }
    d.Fields = {{"title", title}, {"body", body}, {"tag", "t"}};
    d.Line = static_cast<uint64_t>(i + 1);
    docs.push_back(std::move(d));
  }
  return docs;
}

// A fixture segment of TestDocuments on disk, opened read-only.
class FixtureSegment : public lexical::testing::OpenedSegment {
 public:
  FixtureSegment(int documents, uint64_t salt, uint32_t postingBlockSize = 4)
      : OpenedSegment(TestSchema(), TestDocuments(documents, salt), options(salt, postingBlockSize)) {}

 private:
  static qvtest::SegmentFixtureOptions options(uint64_t salt, uint32_t postingBlockSize) {
    qvtest::SegmentFixtureOptions opts;
    opts.PostingBlockSize = postingBlockSize;
    opts.DocValueBlockSize = 8;
    opts.SegmentID[15] = static_cast<uint8_t>(salt);
    return opts;
  }
};

inline std::shared_ptr<const analysis::Analyzer> TestAnalyzer() { return analysis::NewUnicodeSimpleV1(0, 0); }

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

}  // namespace quorvantis::execution::testing
