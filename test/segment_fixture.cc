/*
 * Writes a complete segment database from documents held in memory. WriteSegmentFixture opens and
 * closes the database; between the two, build analyzes the text into postings by term key, cuts
 * them and the per-document values into blocks, and encodes everything before it creates the
 * column families and ingests into them. Ordinals, term IDs and field lengths are tied together by
 * position, so the order of the loops is part of the format.
 */
#include "test/segment_fixture.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/format.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/docvalues.h"
#include "internal/codec/keys.h"
#include "internal/codec/postings.h"
#include "internal/codec/term_metadata.h"
#include "internal/segment/metadata.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/db.h"
#include "orbelkv/ingest.h"

namespace qvtest {

namespace codec = quorvantis::codec;
namespace segment = quorvantis::segment;
namespace storage = quorvantis::storage;

namespace {

// One document's use of a term in one field; fieldLength is the analyzer's count for the whole
// field, repeated here so that each block can find its minimum.
struct posting {
  uint32_t ordinal;
  uint32_t frequency;
  uint32_t fieldLength;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries are written in the order given, without sorting: terms follow the map's key order,
// blocks rising term ID and block number, doc values rising first ordinal. A failed write aborts
// the ingestion instead of finishing it.
base::Error ingest(orbelkv::DB& db, orbelkv::ColumnFamily* cf, const Entries& entries) {
  if (entries.empty()) return {};
  ASSIGN_OR_RETURN(auto in, db.StartIngestion(cf));
  for (const auto& [k, v] : entries) {
    if (base::Error err = in->Write(k, v); err) {
      in->Abort();
      return err;
    }
  }
  return base::internal::ToError(in->Finish());
}

base::Result<codec::SegmentMetadata> build(orbelkv::DB& db, const segment::Schema& schema,
                                           const std::vector<segment::Document>& docs,
                                           const SegmentFixtureOptions& opts) {
  // A zero posting block size would divide by zero below, and a zero doc value block size would
  // keep its loop from advancing.
  if (opts.PostingBlockSize == 0 || opts.DocValueBlockSize == 0) {
    return base::Err(base::NewError("segment fixture: block sizes must be positive"));
  }
  auto analyzer = quorvantis::analysis::NewUnicodeSimpleV1(0, 0);
  // The reference cast throws std::bad_cast if the analyzer does not offer the streaming
  // interface.
  auto& streaming = dynamic_cast<const quorvantis::analysis::StreamingAnalyzer&>(*analyzer);
  const std::vector<segment::Field> fields = segment::indexedFields(schema);

  std::map<std::string, std::vector<posting>> postings;  // by term key
  std::unordered_map<uint32_t, uint64_t> totals;
  std::vector<codec::DocumentID> ids;
  std::vector<uint32_t> lengths;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Ordinals start at 1, so docs[0] is ordinal 1.
    const auto ordinal = static_cast<uint32_t>(i + 1);
    ids.push_back(docs[i].ID);
    for (const segment::Field& f : fields) {
      // A document without the field is analyzed as empty text and still adds a length, so lengths
      // keeps one entry per document and field: document i, field f sits at i * width + f.
      const std::string* text = docs[i].Find(f.Name);
      std::map<std::string, uint32_t> tf;
      ASSIGN_OR_RETURN(const uint32_t n, streaming.AnalyzeInto(text ? *text : std::string(),
                                                               [&tf](std::string_view term, uint32_t) {
                                                                 ++tf[std::string(term)];
                                                                 return base::Error();
                                                               }));
      lengths.push_back(n);
      totals[f.ID] += n;
      // tf has already summed repeats, so a document adds one posting per term and field; as
      // documents are visited in order, each list has strictly rising ordinals.
      for (const auto& [term, freq] : tf) {
        std::string key;
        RETURN_IF_ERROR(codec::AppendTermKey(&key, f.ID, term));
        postings[key].push_back(posting{ordinal, freq, n});
      }
    }
  }

  Entries terms, blocks, docValues;
  codec::PostingsScratch scratch;
  // Term IDs count from 1 in term key order, so after the loop termID is also the number of
  // distinct terms handed to buildMetadata.
  uint64_t termID = 0;
  for (const auto& [key, list] : postings) {
    ++termID;
    // Rounds up: 5 postings in blocks of 2 give (5 + 2 - 1) / 2 = 3 blocks, covering [0,2), [2,4)
    // and [4,5).
    const uint32_t blockCount = static_cast<uint32_t>((list.size() + opts.PostingBlockSize - 1) / opts.PostingBlockSize);
    uint64_t ttf = 0;
    for (const posting& p : list) ttf += p.frequency;
    std::string tm;
    RETURN_IF_ERROR(codec::EncodeTermMetadata(
        &tm, codec::TermMetadata{termID, static_cast<uint32_t>(list.size()), ttf, blockCount}));
    terms.emplace_back(key, std::move(tm));
    for (uint32_t b = 0; b < blockCount; ++b) {
      const size_t from = size_t{b} * opts.PostingBlockSize;
      const size_t to = std::min(list.size(), from + opts.PostingBlockSize);
      std::vector<uint32_t> ords, freqs;
      // The two extremes may come from different postings: frequency 3 at length 10 and frequency
      // 1 at length 4 give maxTF 3 and minLen 4. No block is empty, so the starting values are
      // always replaced.
      uint32_t maxTF = 0, minLen = UINT32_MAX;
      for (size_t j = from; j < to; ++j) {
        ords.push_back(list[j].ordinal);
        freqs.push_back(list[j].frequency);
        maxTF = std::max(maxTF, list[j].frequency);
        minLen = std::min(minLen, list[j].fieldLength);
      }
      std::string k, v;
      RETURN_IF_ERROR(codec::AppendPostingBlockKey(&k, termID, b));
      RETURN_IF_ERROR(codec::EncodeSegmentPostingsInto(
          &scratch, &v, codec::SegmentPostingsBlock{ords.front(), ords.back(), ords, freqs, maxTF, minLen}));
      blocks.emplace_back(std::move(k), std::move(v));
    }
  }

  const auto width = static_cast<uint32_t>(fields.size());
  // With 5 documents, blocks of 2 and width 2, the second block has first = 2 and last = 4:
  // FirstOrdinal 3, IDs [2,4) and lengths [4,8).
  for (size_t first = 0; first < ids.size(); first += opts.DocValueBlockSize) {
    const size_t last = std::min(ids.size(), first + opts.DocValueBlockSize);
    codec::OrdinalDocValuesBlock block;
    block.FirstOrdinal = static_cast<uint32_t>(first + 1);
    block.PublicIDs.assign(ids.begin() + first, ids.begin() + last);
    block.Width = width;
    block.FieldLengths.assign(lengths.begin() + first * width, lengths.begin() + last * width);
    std::string k, v;
    RETURN_IF_ERROR(codec::AppendDocValuesBlockKey(&k, block.FirstOrdinal));
    RETURN_IF_ERROR(codec::EncodeOrdinalDocValues(&v, block));
    docValues.emplace_back(std::move(k), std::move(v));
  }

  ASSIGN_OR_RETURN(codec::SegmentMetadata meta,
                   segment::buildMetadata(schema, static_cast<uint32_t>(docs.size()), termID, opts.PostingBlockSize,
                                          opts.SegmentID, totals));
  std::string metaValue;
  RETURN_IF_ERROR(codec::EncodeSegmentMetadata(&metaValue, meta));

  ASSIGN_OR_RETURN(storage::ColumnFamilies cfs, storage::CreateSegmentSchema(db));
  RETURN_IF_ERROR(ingest(db, cfs.Terms.get(), terms));
  RETURN_IF_ERROR(ingest(db, cfs.Postings.get(), blocks));
  RETURN_IF_ERROR(ingest(db, cfs.DocValues.get(), docValues));
  // Metadata goes in last, so a failed ingestion of the other families leaves the segment without
  // its metadata record.
  RETURN_IF_ERROR(ingest(db, cfs.Meta.get(), Entries{{std::string(codec::kMetadataKey), metaValue}}));
  return meta;
}

}  // namespace

base::Result<codec::SegmentMetadata> WriteSegmentFixture(const std::string& dir, const segment::Schema& schema,
                                                         const std::vector<segment::Document>& docs,
                                                         const SegmentFixtureOptions& opts) {
  orbelkv::Options o;
  o.Path = dir;
  ASSIGN_OR_RETURN(auto db, orbelkv::Open(o));
  // The result is held rather than returned on error, so that Close runs either way; a failed
  // close also fails a build that succeeded.
  auto meta = build(*db, schema, docs, opts);
  base::Error closeErr = db->Close();
  if (!meta) return base::Err(base::Join(meta.error(), closeErr));
  if (closeErr) return base::Err(closeErr);
  return meta;
}

}  // namespace qvtest
