/*
 * Checks a whole segment store against its own metadata by reading it from end to end. The
 * metadata record is loaded first, since the later passes measure the store against its schema,
 * counts and field totals. One pass then walks terms and posting blocks in step, another adds up
 * the document lengths in the doc-value blocks. The passes begin their own snapshot reads, and the
 * first mismatch or read error ends the validation.
 */
#include "internal/segment/validate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/docvalues.h"
#include "internal/codec/keys.h"
#include "internal/codec/postings.h"
#include "internal/codec/term_metadata.h"
#include "internal/segment/metadata.h"
#include "internal/segment/snapshot_read.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"

namespace quorvantis::segment {

namespace {

// With no bounds set, a scan covers the whole family; readExact narrows these options to a single
// key.
orbelkv::IteratorOptions unbounded(const base::Context& ctx) {
  orbelkv::IteratorOptions o;
  o.Context = ctx;
  return o;
}

// One length total per field statistic: inline for the usual few fields,
// one allocation otherwise.
class fieldTotals {
 public:
  // Up to four totals stay in the zeroed inline array; a fifth moves all of them to the vector.
  explicit fieldTotals(size_t n) : n_(n) {
    if (n > inline_.size()) heap_.assign(n, 0);
  }
  // The pointer may lead into this object itself, so the object must stay in place while the
  // pointer is used.
  uint64_t* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  size_t size() const { return n_; }

 private:
  size_t n_;
  std::array<uint64_t, 4> inline_{};
  std::vector<uint64_t> heap_;
};

}  // namespace

base::Result<codec::SegmentMetadata> validateSegment(const base::Context& ctx, orbelkv::DB& db) {
  ASSIGN_OR_RETURN(loadedSegmentMetadata loaded, loadSegmentMetadata(ctx, db));
  const storage::ColumnFamilies cfs = storage::ColumnFamiliesFromDB(db);
  RETURN_IF_ERROR(validateTermsAndPostings(ctx, db, loaded.Schema, cfs, loaded.Metadata));
  RETURN_IF_ERROR(
      validateDocValues(ctx, db, *cfs.DocValues, loaded.Metadata.Fields, loaded.Metadata.DocumentCount));
  return std::move(loaded.Metadata);
}

base::Result<loadedSegmentMetadata> loadSegmentMetadata(const base::Context& ctx, orbelkv::DB& db) {
  const storage::ColumnFamilies cfs = storage::ColumnFamiliesFromDB(db);
  RETURN_IF_ERROR(validateFamilies(ctx, db, cfs));

  auto value = readExact(ctx, db, *cfs.Meta, codec::kMetadataKey);
  if (!value) return base::Err(base::Errorf("read segment metadata: %w", value.error()));
  loadedSegmentMetadata out;
  codec::SegmentMetadata& m = out.Metadata;
  RETURN_IF_ERROR(codec::DecodeSegmentMetadata(*value, &m));

  // Versions are compared before the digest, so a segment of another version is reported as that
  // and not as a digest mismatch.
  if (m.AnalyzerVersion != analysis::kUnicodeSimpleV1 || m.ScorerVersion != kScorerVersion ||
      m.BoundVersion != kBoundVersion) {
    return base::Err(base::Errorf("unknown analyzer/scorer/bound versions: %q/%q/%q", m.AnalyzerVersion,
                                  m.ScorerVersion, m.BoundVersion));
  }
  // The digest is recomputed from the decoded record and compared with the one it carries. Giving
  // std::equal both ends makes a stored digest of another length a mismatch too.
  const base::Sha256Sum digest = calculateMetadataDigest(m);
  if (!std::equal(digest.begin(), digest.end(), m.MetadataDigest.begin(), m.MetadataDigest.end())) {
    return base::Err(base::NewError("metadata digest mismatch"));
  }
  RETURN_IF_ERROR(validateMetadataFamily(ctx, db, *cfs.Meta));

  // The schema is stored as JSON text; decoding it again also validates it and builds the lookup
  // by ID that the term walk needs.
  base::StringReader schemaReader(m.Schema);
  ASSIGN_OR_RETURN(out.Schema, DecodeSchema(&schemaReader));

  // Statistics must match the indexed fields one to one and in the same order: with fields 1 and 2
  // indexed and 3 not, exactly two entries are expected. validateDocValues relies on this when it
  // matches length columns to statistics by position.
  const std::vector<Field> indexed = indexedFields(out.Schema);
  if (m.Fields.size() != indexed.size()) {
    return base::Err(base::Errorf("field statistics width %d, want %d", m.Fields.size(), indexed.size()));
  }
  for (size_t i = 0; i < indexed.size(); ++i) {
    if (m.Fields[i].FieldID != indexed[i].ID) {
      return base::Err(
          base::Errorf("field statistic %d references %d, want %d", i, m.Fields[i].FieldID, indexed[i].ID));
    }
  }
  return out;
}

base::Error validateFamilies(const base::Context& ctx, orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
  // The count catches a surplus family, which the null checks below could not see.
  const size_t count = db.ListColumnFamilies().size();
  if (count != 9) return base::Errorf("segment has %d column families, want 9", count);

  // The examination order: the four families the segment reads, then the
  // five deferred ones.
  const std::array<const std::shared_ptr<orbelkv::ColumnFamily>*, 9> order = {
      &cfs.Meta,      &cfs.Terms,   &cfs.Postings, &cfs.DocValues, &cfs.Positions,
      &cfs.Filters,   &cfs.Impact,  &cfs.Vectors,  &cfs.Stored};
  for (size_t i = 0; i < order.size(); ++i) {
    if (*order[i] == nullptr) return base::Errorf("segment column family %d is missing", i);
  }
  // Index 4 is where the deferred families begin in order, so the two must change together. A
  // fresh read per family keeps within the limit of two iterators per read.
  for (size_t i = 4; i < order.size(); ++i) {
    ASSIGN_OR_RETURN(snapshotRead read, snapshotRead::Begin(db));
    orbelkv::Iterator& it = read.NewIterator(**order[i], unbounded(ctx));
    it.SeekToFirst();
    // Both results are taken before Close destroys the iterator that it refers to. The error is
    // tested first, because a failed scan is not evidence of an empty family.
    const base::Error err = it.Err();
    const bool positioned = it.Valid();
    (void)read.Close();
    if (err) return err;
    if (positioned) return base::NewError("deferred column family is not empty");
  }
  return {};
}

base::Result<std::string> readExact(const base::Context& ctx, orbelkv::DB& db, orbelkv::ColumnFamily& cf,
                                    std::string_view key) {
  ASSIGN_OR_RETURN(snapshotRead read, snapshotRead::Begin(db));
  orbelkv::IteratorOptions o = unbounded(ctx);
  o.LowerBound = std::string(key);
  o.UpperBound = std::string(key);
  // With equal bounds, an exclusive upper end would leave nothing in range.
  o.UpperInclusive = true;
  orbelkv::Iterator& it = read.NewIterator(cf, o);
  it.Seek(key);
  // The value is copied into a string of its own, as the iterator is closed when read goes out of
  // scope.
  if (it.Valid() && it.Key() == key) return std::string(it.Value());
  if (it.Err()) return base::Err(it.Err());
  return base::Err(base::Errorf("key %q is missing", key));
}

base::Error validateMetadataFamily(const base::Context& ctx, orbelkv::DB& db, orbelkv::ColumnFamily& meta) {
  ASSIGN_OR_RETURN(snapshotRead read, snapshotRead::Begin(db));
  orbelkv::Iterator& it = read.NewIterator(meta, unbounded(ctx));
  it.SeekToFirst();
  if (!it.Valid()) return base::Errorf("segment metadata family is empty: %v", it.Err());
  if (it.Key() != codec::kMetadataKey) return base::Errorf("unexpected segment metadata key %q", it.Key());
  // A second entry is refused whatever its key; if there is none, Err tells the end of the family
  // from a failed read.
  it.Next();
  if (it.Valid()) return base::NewError("segment metadata family has extra values");
  return it.Err();
}

// Works as a merge: terms are numbered from 1 in key order and posting blocks are keyed by term ID
// and block index, so both iterators just move forward. If term 1 has one block and term 2 has
// two, the posting keys must run (1,0), (2,0), (2,1).
base::Error validateTermsAndPostings(const base::Context& ctx, orbelkv::DB& db, const segment::Schema& schema,
                                     const storage::ColumnFamilies& cfs, const codec::SegmentMetadata& metadata) {
  // Both iterators come from one read, so terms and postings are seen at the same snapshot; this
  // uses up its two slots.
  ASSIGN_OR_RETURN(snapshotRead read, snapshotRead::Begin(db));
  orbelkv::Iterator& terms = read.NewIterator(*cfs.Terms, unbounded(ctx));
  orbelkv::Iterator& postings = read.NewIterator(*cfs.Postings, unbounded(ctx));
  codec::PostingsScratch scratch;
  codec::SegmentPostingsBlock block;
  uint64_t expectedTermID = 1;
  uint64_t walked = 0;

  terms.SeekToFirst();
  postings.SeekToFirst();
  for (; terms.Valid(); terms.Next(), ++expectedTermID, ++walked) {
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(const codec::TermKey key, codec::DecodeTermKey(terms.Key()));
    const Field* field = schema.FieldByID(key.FieldID);
    if (field == nullptr || !field->Indexed || key.Term.empty()) {
      return base::Errorf("invalid term key field=%d term=%q", key.FieldID, key.Term);
    }
    ASSIGN_OR_RETURN(const codec::TermMetadata tm, codec::DecodeTermMetadata(terms.Value()));
    if (tm.TermID != expectedTermID) return base::Errorf("term id %d, want %d", tm.TermID, expectedTermID);

    // Ordinals start at 1, so 0 admits a first block starting at 1 and refuses one starting at 0.
    uint32_t lastOrdinal = 0;
    uint64_t frequencySum = 0;
    uint64_t postingCount = 0;
    // The postings iterator is not reset between terms: where this loop stops is where the next
    // term's blocks must begin.
    for (uint32_t j = 0; j < tm.BlockCount; ++j, postings.Next()) {
      if (!postings.Valid()) {
        if (postings.Err()) return postings.Err();
        return base::Errorf("term %d is missing posting block %d", expectedTermID, j);
      }
      ASSIGN_OR_RETURN(const codec::PostingBlockKey pk, codec::DecodePostingBlockKey(postings.Key()));
      if (pk.TermID != expectedTermID || pk.BlockIndex != j) {
        return base::Errorf("posting key=(%d,%d), want=(%d,%d)", pk.TermID, pk.BlockIndex, expectedTermID, j);
      }
      RETURN_IF_ERROR(codec::DecodeSegmentPostingsInto(&scratch, postings.Value(), &block));
      // Blocks of a term must ascend without overlap. With two postings to a block, ordinals 1, 4,
      // 5 give the ranges 1-4 and 5-5, and 5 is above 4.
      if (block.FirstOrdinal <= lastOrdinal || block.LastOrdinal > metadata.DocumentCount) {
        return base::Errorf("posting ordinal range %d-%d is invalid", block.FirstOrdinal, block.LastOrdinal);
      }
      lastOrdinal = block.LastOrdinal;
      for (const uint32_t f : block.Frequencies) {
        // Tested before adding, since an unsigned sum would wrap silently and could then match a
        // wrong total.
        if (frequencySum > UINT64_MAX - f) return base::Errorf("term %d total frequency overflow", expectedTermID);
        frequencySum += f;
      }
      postingCount += block.Ordinals.size();
    }
    if (uint64_t{tm.DocumentFrequency} != postingCount || tm.TotalTermFrequency != frequencySum) {
      return base::Errorf("term %d statistics mismatch", expectedTermID);
    }
  }
  // Checked first, because a term scan cut short by an error would also leave posting blocks over.
  if (terms.Err()) return terms.Err();
  if (postings.Valid()) return base::NewError("unreferenced posting blocks remain");
  if (postings.Err()) return postings.Err();
  if (walked != metadata.TermCount) return base::Errorf("term count %d, want %d", walked, metadata.TermCount);
  return {};
}

base::Error validateDocValues(const base::Context& ctx, orbelkv::DB& db, orbelkv::ColumnFamily& docValues,
                              std::span<const codec::FieldStatistics> fields, uint32_t documentCount) {
  ASSIGN_OR_RETURN(snapshotRead read, snapshotRead::Begin(db));
  orbelkv::Iterator& it = read.NewIterator(docValues, unbounded(ctx));
  fieldTotals totals(fields.size());
  uint64_t* const sums = totals.data();
  // The ordinal at which the next block must start. Five documents in blocks of four move it from
  // 1 to 5 to 6, and 6 - 1 is the document count; a gap or overlap shows as a wrong start.
  uint64_t expected = 1;

  for (it.SeekToFirst(); it.Valid(); it.Next()) {
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(const uint32_t keyOrdinal, codec::DecodeDocValuesBlockKey(it.Key()));
    ASSIGN_OR_RETURN(const codec::OrdinalDocValuesBlock block, codec::DecodeOrdinalDocValues(it.Value()));
    if (keyOrdinal != expected || block.FirstOrdinal != keyOrdinal) {
      return base::Errorf("docvalue block starts at %d/%d, want %d", keyOrdinal, block.FirstOrdinal, expected);
    }
    // There is one sum per field statistic, so a wider row would index past the sums below. A
    // block without rows adds nothing, and its width is not compared.
    if (block.Rows() > 0 && block.Width != fields.size()) {
      return base::Errorf("docvalue field width %d, want %d", block.Width, fields.size());
    }
    for (size_t row = 0; row < block.Rows(); ++row) {
      const std::span<const uint32_t> lengths = block.Row(row);
      for (size_t j = 0; j < lengths.size(); ++j) {
        if (sums[j] > UINT64_MAX - lengths[j]) return base::Errorf("docvalue field %d total overflow", fields[j].FieldID);
        sums[j] += lengths[j];
      }
    }
    expected += block.PublicIDs.size();
  }
  if (it.Err()) return it.Err();
  if (expected - 1 != documentCount) return base::Errorf("docvalue coverage %d, want %d", expected - 1, documentCount);
  // Lengths summed over all documents must equal the recorded totals: title lengths 2, 1, 0, 2 and
  // 1 require a TotalLength of 6.
  for (size_t j = 0; j < fields.size(); ++j) {
    if (sums[j] != fields[j].TotalLength) {
      return base::Errorf("docvalue field %d total %d, want %d", fields[j].FieldID, sums[j], fields[j].TotalLength);
    }
  }
  return {};
}

}  // namespace quorvantis::segment
