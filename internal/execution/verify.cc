/*
 * Compares two readers of a segment by running the same queries on both and reporting the first
 * difference. VerifySegmentSamples settles the identity, builds the sample queries from the local
 * reader and hands them one by one to compareSegmentQuery. That function checks candidates, then
 * statistics, then the bytes that packedFrames and encodedFrames make of each list. An empty Error
 * means agreement, and no state is kept between calls.
 */
#include "internal/execution/verify.h"

#include <bit>

#include "base/format.h"
#include "internal/analysis/analyzer.h"
#include "internal/lexical/compile.h"
#include "internal/lexical/prepare.h"
#include "internal/publication/encoding.h"
#include "internal/segment/read/reader.h"
#include "internal/wire/limits.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::execution {

namespace {

// Lists are compared position by position, so the same documents in another order count as a
// mismatch.
bool sameCandidates(const std::vector<query::Candidate>& a, const std::vector<query::Candidate>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // Scores are compared by their bits, which is stricter than ==: +0.0 and -0.0 differ here,
    // while two NaNs with the same bits agree.
    if (a[i].ID != b[i].ID || a[i].Segment != b[i].Segment || a[i].Ordinal != b[i].Ordinal ||
        std::bit_cast<uint64_t>(a[i].Score) != std::bit_cast<uint64_t>(b[i].Score)) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<std::vector<std::unique_ptr<v1::ResultFrame>>> packedFrames(std::span<const query::Candidate> candidates,
                                                                         wire::FrameOptions options) {
  ASSIGN_OR_RETURN(wire::FrameIterator it, wire::NewFrameIterator(candidates, options));
  std::vector<std::unique_ptr<v1::ResultFrame>> frames;
  while (it.Next()) frames.push_back(it.TakeFrame());
  // The loop ends on failure as well as at the end of the list, so without this check a truncated
  // set of frames would pass for a complete one.
  if (it.Err()) return base::Err(it.Err());
  return frames;
}

base::Result<std::vector<std::string>> encodedFrames(std::span<const query::Candidate> candidates) {
  ASSIGN_OR_RETURN(auto frames, packedFrames(candidates, wire::FrameOptions{wire::kMinFrameTargetBytes, true}));
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    // Ordinary protobuf serialization does not promise the same bytes for equal messages, so
    // comparing encodings needs the canonical form.
    ASSIGN_OR_RETURN(std::string bytes, publication::EncodeCanonical(*f));
    out.push_back(std::move(bytes));
  }
  return out;
}

base::Error compareSegmentQuery(const base::Context& ctx, const segment::Reader* local, const segment::Reader* remote,
                                const v1::QueryNode& node) {
  const std::shared_ptr<analysis::Analyzer> analyzer =
      analysis::NewUnicodeSimpleV1(analysis::kDefaultMaxTokenBytes, analysis::kDefaultMaxTokens);
  const segment::Schema schema = local->Schema();
  // The query compiled here also runs on remote, so both readers must have equal schemas.
  // VerifySegmentSamples checks that first; a direct caller has to ensure it.
  ASSIGN_OR_RETURN(lexical::CompiledQuery compiled, lexical::Compile(ctx, schema, &node, analyzer.get()));
  lexical::ExecutionOptions options;
  // Only the best kMaxResults candidates are compared when a query matches more.
  options.Limit = wire::kMaxResults;
  options.Profile = "bm25f-v1";
  options.LexicalWeight = 1.0;
  // No bound version: exhaustive on both copies.
  ASSIGN_OR_RETURN(lexical::ExecutionResult a,
                   lexical::Execute(ctx, local, &compiled.Selection, compiled.Features, options));
  ASSIGN_OR_RETURN(lexical::ExecutionResult b,
                   lexical::Execute(ctx, remote, &compiled.Selection, compiled.Features, options));
  // The order of the checks decides which message is returned when several things differ.
  if (!sameCandidates(a.Candidates, b.Candidates)) return base::NewError("candidate or score mismatch");
  if (!(a.Stats == b.Stats)) return base::NewError("execution statistics mismatch");
  ASSIGN_OR_RETURN(std::vector<std::string> fa, encodedFrames(a.Candidates));
  ASSIGN_OR_RETURN(std::vector<std::string> fb, encodedFrames(b.Candidates));
  if (fa != fb) return base::NewError("packed result frame mismatch");
  return {};
}

base::Error VerifySegmentSamples(const base::Context& ctx, const segment::Reader* local,
                                 const segment::Reader* remote) {
  // Must come first, as both readers are dereferenced below.
  if (local == nullptr || remote == nullptr) {
    return base::NewError("search: local and remote segment readers are required");
  }
  const codec::SegmentMetadata lm = local->Metadata();
  const codec::SegmentMetadata rm = remote->Metadata();
  if (lm.MetadataDigest != rm.MetadataDigest || lm.AnalyzerVersion != rm.AnalyzerVersion ||
      lm.ScorerVersion != rm.ScorerVersion || lm.BoundVersion != rm.BoundVersion || lm.Schema != rm.Schema) {
    return base::NewError("search: segment compatibility identity mismatch");
  }
  // Match-all takes index 0, so the term at terms[i] becomes sample i + 1, the number an error
  // reports.
  std::vector<v1::QueryNode> samples(1);
  samples[0].mutable_match_all()->set_enabled(true);
  // Terms are drawn from the local copy alone, so a term that only the remote copy holds gets no
  // query of its own.
  ASSIGN_OR_RETURN(std::vector<segment::SampleTerm> terms, local->SampleTerms(ctx, kSampleTerms));
  const segment::Schema schema = local->Schema();
  for (const segment::SampleTerm& t : terms) {
    // A sampled term carries a field ID while a query names its field, so the schema translates.
    // An unknown ID is refused along with an unindexed field.
    const segment::Field* field = schema.FieldByID(t.FieldID);
    if (field == nullptr || !field->Indexed) {
      return base::Errorf("search: sample field %d is not indexed", t.FieldID);
    }
    // The reference lasts only until the next emplace_back, which may move the vector's elements,
    // so it is taken afresh for each term.
    v1::QueryNode& n = samples.emplace_back();
    n.mutable_term()->set_field(field->Name);
    n.mutable_term()->set_term(t.Term);
  }
  for (size_t k = 0; k < samples.size(); k++) {
    if (base::Error err = compareSegmentQuery(ctx, local, remote, samples[k])) {
      return base::Errorf("search: segment sample %d: %w", k, err);
    }
  }
  return {};
}

}  // namespace quorvantis::execution
