#include "internal/segment/validate.h"

#include <algorithm>

#include "base/format.h"
#include "base/io.h"
#include "internal/codec/keys.h"
#include "internal/segment/metadata.h"
#include "internal/segment/schema.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/txn.h"

namespace quorvantis::segment {

base::Result<codec::SegmentMetadata> validateSegment(const base::Context& ctx, orbelkv::DB& db) {
  RETURN_IF_ERROR(ctx.Err());
  storage::ColumnFamilies cfs = storage::ColumnFamiliesFromDB(db);
  for (size_t i = 0; i < storage::kSegmentFamilies.size(); ++i) {
    if (*cfs.All()[i] == nullptr) {
      return base::Err(base::Errorf("column family %q is missing", storage::kSegmentFamilies[i]));
    }
  }
  ASSIGN_OR_RETURN(auto txn, db.Begin());
  auto it = txn->NewIterator(*cfs.Meta);
  std::string key, value;
  size_t entries = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (++entries == 1) {
      key.assign(it->Key());
      value.assign(it->Value());
    }
  }
  base::Error iterErr = it->Err();
  it->Close();
  (void)txn->Rollback();
  RETURN_IF_ERROR(iterErr);
  if (entries != 1 || key != codec::kMetadataKey) {
    return base::Err(base::Errorf("metadata family must hold only key %q", codec::kMetadataKey));
  }
  codec::SegmentMetadata m;
  RETURN_IF_ERROR(codec::DecodeSegmentMetadata(value, &m));
  const base::Sha256Sum digest = calculateMetadataDigest(m);
  if (!std::equal(digest.begin(), digest.end(), m.MetadataDigest.begin())) {
    return base::Err(base::NewError("segment metadata digest mismatch"));
  }
  base::StringReader schemaText(m.Schema);
  ASSIGN_OR_RETURN(const Schema schema, DecodeSchema(&schemaText));
  (void)schema;
  return m;
}

}  // namespace quorvantis::segment
