/*
 * Turns a schema and the totals of a finished build into the segment's metadata record and its
 * digest. buildMetadata encodes the schema first, the one step that can fail, then fills the
 * record, appends a statistic per indexed field in ID order, and hashes the result last. The
 * digest depends on the order and width of what is hashed, so moving or resizing an append changes
 * it for unchanged content.
 */
#include "internal/segment/metadata.h"

#include <algorithm>
#include <bit>

#include "base/format.h"
#include "base/json.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/bigendian.h"

namespace quorvantis::segment {

std::vector<Field> indexedFields(const Schema& schema) {
  std::vector<Field> out;
  for (const Field& f : schema.Fields) {
    if (f.Indexed) out.push_back(f);
  }
  // Sorts the copy, so the schema keeps its listed order, which encodeSchemaJSON writes out.
  std::sort(out.begin(), out.end(), [](const Field& a, const Field& b) { return a.ID < b.ID; });
  return out;
}

base::Result<std::string> encodeSchemaJSON(const Schema& schema) {
  // ECMAScript writes negative zero as "0".
  auto number = [](double v) { return v == 0 ? 0.0 : v; };
  std::string out;
  base::json::Encoder e(&out);
  e.BeginObject();
  e.Key("version");
  e.Uint(schema.Version);
  e.Key("fields");
  e.BeginArray();
  for (const Field& f : schema.Fields) {
    e.BeginObject();
    e.Key("id");
    e.Uint(f.ID);
    e.Key("name");
    e.String(f.Name);
    e.Key("indexed");
    e.Bool(f.Indexed);
    e.Key("weight");
    e.Float(number(f.Weight));
    e.Key("b");
    e.Float(number(f.B));
    e.EndObject();
  }
  e.EndArray();
  e.EndObject();
  // The encoder's error is looked at once, after the last call; on failure the partial text is
  // dropped.
  if (e.Err()) return base::Err(e.Err());
  return out;
}

// The length keeps neighbouring strings apart: "ab","c" and "a","bc" would otherwise hash the same
// bytes.
void writeDigestBytes(base::Sha256& w, std::string_view b) {
  char n[8];
  codec::StoreUint64BE(n, b.size());
  w.Update(std::string_view(n, 8));
  w.Update(b);
}

base::Sha256Sum calculateMetadataDigest(const codec::SegmentMetadata& m) {
  base::Sha256 h;
  std::string fixed;
  codec::AppendUint32BE(&fixed, m.FormatVersion);
  fixed.append(reinterpret_cast<const char*>(m.SegmentID.data()), m.SegmentID.size());
  h.Update(fixed);
  writeDigestBytes(h, m.Schema);
  writeDigestBytes(h, m.AnalyzerVersion);
  writeDigestBytes(h, m.ScorerVersion);
  writeDigestBytes(h, m.BoundVersion);
  fixed.clear();
  codec::AppendUint32BE(&fixed, m.DocumentCount);
  codec::AppendUint64BE(&fixed, m.TermCount);
  codec::AppendUint32BE(&fixed, m.PostingBlockSize);
  // Each statistic adds 4 + 8 + 8 = 20 bytes, so no separators are needed between them.
  for (const codec::FieldStatistics& f : m.Fields) {
    codec::AppendUint32BE(&fixed, f.FieldID);
    codec::AppendUint64BE(&fixed, f.TotalLength);
    codec::AppendUint64BE(&fixed, std::bit_cast<uint64_t>(f.AverageLength));
  }
  h.Update(fixed);
  return h.Finish();
}

base::Result<codec::SegmentMetadata> buildMetadata(const Schema& schema, uint32_t documentCount, uint64_t termCount,
                                                   uint32_t postingBlockSize, const std::array<uint8_t, 16>& segmentID,
                                                   const std::unordered_map<uint32_t, uint64_t>& totals) {
  auto schemaJSON = encodeSchemaJSON(schema);
  if (!schemaJSON) return base::Err(base::Errorf("segment: encode schema: %w", schemaJSON.error()));
  codec::SegmentMetadata m;
  m.FormatVersion = codec::kFormatVersion;
  m.SegmentID = segmentID;
  m.Schema = std::move(*schemaJSON);
  m.AnalyzerVersion = std::string(analysis::kUnicodeSimpleV1);
  m.ScorerVersion = std::string(kScorerVersion);
  m.BoundVersion = std::string(kBoundVersion);
  m.DocumentCount = documentCount;
  m.TermCount = termCount;
  m.PostingBlockSize = postingBlockSize;
  for (const Field& f : indexedFields(schema)) {
    auto it = totals.find(f.ID);
    const uint64_t total = it == totals.end() ? 0 : it->second;
    // Without documents the average is 0, not the NaN of 0/0, whose bits would go into the digest.
    // A total of 10 over 4 documents gives 2.5.
    const double avg = documentCount == 0 ? 0 : static_cast<double>(total) / static_cast<double>(documentCount);
    m.Fields.push_back(codec::FieldStatistics{f.ID, total, avg});
  }
  // Must follow the last assignment to a hashed field; a later change would leave the stored
  // digest stale.
  const base::Sha256Sum digest = calculateMetadataDigest(m);
  std::copy(digest.begin(), digest.end(), m.MetadataDigest.begin());
  return m;
}

}  // namespace quorvantis::segment
