// The publish-time proof that an uploaded segment answers queries exactly as
// the local copy does: the same compatibility identity, then a fixed set of
// sample queries (match-all and up to 16 term queries built from the
// segment's own terms) with identical candidates, execution statistics and
// byte-identical encoded result frames on both copies. Its messages begin
// "search: ", as they did when the search service held it.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/query/candidate.h"
#include "internal/wire/frames.h"

namespace quorvantis::segment {
class Reader;
}  // namespace quorvantis::segment
namespace quorvantis::v1 {
class QueryNode;
}  // namespace quorvantis::v1

namespace quorvantis::execution {

inline constexpr int64_t kSampleTerms = 16;

// The verification hook of segment publication. A failing sample is
// "search: segment sample %d: %w" (0 for match-all, 1 onward for the term
// samples in dictionary order); no error wraps a search sentinel.
base::Error VerifySegmentSamples(const base::Context& ctx, const segment::Reader* local,
                                 const segment::Reader* remote);

// One sample: compiled once against the local schema, executed
// exhaustively on both copies, compared.
base::Error compareSegmentQuery(const base::Context& ctx, const segment::Reader* local, const segment::Reader* remote,
                                const v1::QueryNode& node);

// The frames of a ranked list at 65,536 bytes with scores, each
// deterministically encoded, in frame order.
base::Result<std::vector<std::string>> encodedFrames(std::span<const query::Candidate> candidates);
base::Result<std::vector<std::unique_ptr<v1::ResultFrame>>> packedFrames(std::span<const query::Candidate> candidates,
                                                                         wire::FrameOptions options);

}  // namespace quorvantis::execution
