// The records that pass between query preparation and execution: the
// prepared query, the options of one execution, its statistics and its
// result. All are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/codec/term_metadata.h"
#include "internal/lexical/bm25f.h"
#include "internal/lexical/selection.h"
#include "internal/query/candidate.h"

namespace quorvantis::segment {
class Reader;
struct termMemo;
}  // namespace quorvantis::segment

namespace quorvantis::lexical {

inline constexpr std::string_view kStrategyExhaustive = "exhaustive";
inline constexpr std::string_view kStrategyBlockMax = "block-max";

// The outcome of one dictionary lookup; metadata is zero when not found.
// memo is the preparing reader's memo of the term, if it keeps one: only an
// execution on that reader uses it.
struct resolvedTerm {
  codec::TermMetadata metadata;
  bool found = false;
  const segment::termMemo* memo = nullptr;
  friend bool operator==(const resolvedTerm& a, const resolvedTerm& b) {
    return a.metadata == b.metadata && a.found == b.found;
  }
};

struct FeatureLess {
  bool operator()(const Feature& a, const Feature& b) const { return compiledFeatureLess(a, b); }
};

// What Prepare hands out: immutable, holding no open resource. It refers to
// the reader it was prepared on, which its owner keeps open while the query
// is executed.
struct PreparedQuery {
  std::optional<SelectionNode> Selection;  // the validated copy
  std::vector<Feature> Features;
  std::vector<resolvedTerm> Resolved;               // in feature order, one per feature
  std::vector<codec::TermMetadata> TermStatistics;  // in feature order; zero when absent
  const segment::Reader* Reader = nullptr;
  uint64_t DictionaryLookups = 0;
};

struct ExecutionOptions {
  int64_t Limit = 0;  // 1 to 100000
  std::string Profile;  // empty means "bm25f-v1"
  double LexicalWeight = 0;
  lexical::FieldWeights FieldWeights;
  std::string BoundVersion;  // empty: exhaustive
};

struct ExecutionStats {
  uint64_t DictionaryLookups = 0;
  uint64_t ScoredCandidates = 0;
  uint64_t RetainedCandidates = 0;
  uint64_t RetainedCandidateBytes = 0;  // allocated heap slots times 48
  uint64_t DecodedWeightingBlocks = 0;
  uint64_t BoundChecks = 0;
  uint64_t SkippedOrdinalSpan = 0;
  std::string Strategy;
  friend bool operator==(const ExecutionStats&, const ExecutionStats&) = default;
};

struct ExecutionResult {
  std::vector<query::Candidate> Candidates;  // best first, at most Limit
  ExecutionStats Stats;
  // The highest score a matching document left out of Candidates can have;
  // -inf when there is none. Exact for the exhaustive strategy, an upper
  // bound for block-max.
  double HighestUnseenBound = 0;
  bool BoundValid = false;
};

}  // namespace quorvantis::lexical
