// A small, complete segment store for tests of readers, queries and search:
// analyses documents with the real analyzer, computes postings, term
// metadata, doc-value rows and the metadata in memory, creates the nine
// column families and bulk-ingests each in key order. No budgets, no
// external sort: only for small inputs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "internal/codec/segment_metadata.h"
#include "internal/segment/document.h"
#include "internal/segment/schema.h"

namespace qvtest {

struct SegmentFixtureOptions {
  uint32_t PostingBlockSize = 128;
  uint32_t DocValueBlockSize = 128;
  std::array<uint8_t, 16> SegmentID = {0x5e, 0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
};

// Writes the segment of docs (ordinals 1.. in list order) into a new store
// at dir, closes it, and returns the metadata it stored. schema must be
// validated.
base::Result<quorvantis::codec::SegmentMetadata> WriteSegmentFixture(
    const std::string& dir, const quorvantis::segment::Schema& schema,
    const std::vector<quorvantis::segment::Document>& docs, const SegmentFixtureOptions& opts = {});

}  // namespace qvtest
