// Query compilation: a request's QueryNode tree, checked against the
// segment's schema and analysed with the analyzer that built it, becomes a
// selection tree and its sorted feature list. Only term, Boolean AND/OR and
// match-all queries are supported.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "internal/analysis/analyzer.h"
#include "internal/lexical/selection.h"
#include "internal/segment/schema.h"

namespace quorvantis::v1 {
class QueryNode;
}  // namespace quorvantis::v1

namespace quorvantis::lexical {

// Zero means the default; a negative limit is refused.
struct CompileLimits {
  int MaxDepth = 0;   // default 32; the root has depth 1
  int MaxArity = 0;   // default 1024 clauses per Boolean node
  int MaxNodes = 0;   // default 4096 nodes, Boolean and leaf alike
};

inline constexpr int kDefaultMaxDepth = 32;
inline constexpr int kDefaultMaxArity = 1024;
inline constexpr int kDefaultMaxNodes = 4096;

// Compiles query. A done context returns its error unchanged; every other
// failure wraps a lexical sentinel, and a failing clause is wrapped as
// "clause %d: %w" at every level above it. query and analyzer may be null
// (both are refused).
base::Result<CompiledQuery> Compile(const base::Context& ctx, const segment::Schema& schema,
                                    const v1::QueryNode* query, const analysis::Analyzer* analyzer,
                                    CompileLimits limits = {});

}  // namespace quorvantis::lexical
