// The wordnet data of the benchmarks (build/wordnet/ of the repository, which
// scripts/wordnet.sh makes from the wordnet-base package and `make bench`
// makes when it is missing, or the directory named by QV_WORDNET_DIR;
// with QV_WORDNET_SCALE=10, build/wordnet-x10/, ten near-copies made by
// scripts/wordnet.sh --copies 10): 117,659 glosses (ten-fold 1,176,590)
// with their schema,
// written once into a temporary segment, and the 500 queries of
// queries.txt. A missing file ends the benchmark with a message naming it.
#pragma once

#include <string>
#include <vector>

#include "internal/codec/segment_metadata.h"
#include "internal/segment/schema.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::segment {
class Reader;
}

namespace qvbench {

// Prints "<program>: what" on standard error and exits with status 1.
[[noreturn]] void Fail(const std::string& what);

// The directory of the wordnet data, ending in '/'.
std::string WordnetDataDir();

// Tells, after a file of WordnetDataDir() that cannot be read, how to make
// the data: " (make it with ...)".
std::string MissingDataHint();

// The wordnet segment, written by the test fixture writer (128 postings per
// block) into a temporary directory that the destructor removes.
class WordnetSegment {
 public:
  WordnetSegment();
  ~WordnetSegment();
  WordnetSegment(const WordnetSegment&) = delete;
  WordnetSegment& operator=(const WordnetSegment&) = delete;

  // The segment's store directory.
  const std::string& Dir() const { return dir_; }
  const quorvantis::segment::Schema& Schema() const { return schema_; }
  const quorvantis::codec::SegmentMetadata& Meta() const { return meta_; }

 private:
  std::string root_;  // the temporary directory holding Dir()
  std::string dir_;
  quorvantis::segment::Schema schema_;
  quorvantis::codec::SegmentMetadata meta_;
};

// The queries of queries.txt in order, each an OR of its words over the
// fields title and body.
std::vector<quorvantis::v1::QueryNode> WordnetQueries();

// The same queries as search requests of index "wordnet" at top 10 with
// lexical weight 1, asking for scores when includeScores.
std::vector<quorvantis::v1::SearchRequest> WordnetSearchRequests(bool includeScores);

// A generated query: its words and the tiers they were drawn from, one
// letter each (c common, m medium, r rare), sorted: "r", "cm", "mmr".
struct TieredQuery {
  std::vector<std::string> words;
  std::string tiers;
};

// The body field's words of reader (a segment of documents documents under
// schema) by document frequency, relative to the segment's size (at one
// fold: common from about 1,000 documents, medium from 30, rare from 2), as
// the checked-in queries' words spread; then count distinct queries, the
// same mix as queries.txt (two in five of one word, two in five of two,
// one in five of three; each word from a tier drawn at random), from a
// fixed seed: the same on every run and in every build.
std::vector<TieredQuery> GenerateQueries(const quorvantis::segment::Reader& reader,
                                         const quorvantis::segment::Schema& schema, uint64_t documents, size_t count);

// count generated queries (GenerateQueries over the wordnet segment) as
// WordnetSearchRequests makes its requests.
std::vector<quorvantis::v1::SearchRequest> GeneratedSearchRequests(size_t count, bool includeScores);

}  // namespace qvbench
