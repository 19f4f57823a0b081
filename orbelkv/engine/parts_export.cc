// ExportPart: describes a part as a PartManifest, hashing every table file
// and its blob files where they lie. Nothing is copied or changed.
#include <fcntl.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/hash_writer.h"
#include "base/io.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/parts_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/internal/part_files.h"
#include "orbelkv/internal/part_messages.h"

namespace orbelkv {
namespace {

// Streams the whole file or object at loc into h; the bytes read.
base::Result<int64_t> hashLocation(const base::Context& ctx, base::Sha256Writer& h, const tierLocation& loc) {
  std::unique_ptr<base::ReadCloser> r;
  if (loc.Store) {
    ASSIGN_OR_RETURN(r, loc.Store->Get(ctx, loc.Path));
  } else {
    ASSIGN_OR_RETURN(base::File f, base::File::Open(loc.Path, O_RDONLY));
    r = std::make_unique<base::FileReader>(std::move(f));
  }
  base::Result<int64_t> n = base::CopyContext(ctx, h, *r);
  (void)r->Close();
  return n;
}

}  // namespace

base::Result<PartManifest> partOps::ExportPart(DBEngine& db, ColumnFamily* face, std::string_view part) {
  if (face == nullptr) return base::Err(base::Errorf(partmsg::kNilFamily, ErrInvalidArguments));
  RETURN_IF_ERROR(db.poison_.Check());
  if (part.empty()) return base::Err(base::Errorf(exportmsg::kDefaultPartition, ErrInvalidArguments));
  RETURN_IF_ERROR(validatePartitionName("partition", part));
  ColumnFamilyEngine& cf = *engineOf(face);

  // The part's span is held to the end, so that no rename (or drop, or
  // clear), which takes the family's whole key space, moves or removes the
  // files being read.
  deletionPause pause = db.dels_->pauseDeletions();
  ASSIGN_OR_RETURN(DBEngine::exclusivePart ex, db.collectPartExclusive(cf, part, "export"));
  const std::vector<tableRef>& tables = ex.tables;
  PartManifest out;
  out.CF = cf.cfName();
  out.Partition = std::string(part);
  for (const tableRef& t : tables) {
    const manifest::SSTMeta& m = t->meta();
    PartTable pt;
    pt.ID = m.ID;
    pt.MinKey = m.MinKey;
    pt.MaxKey = m.MaxKey;
    pt.MaxSeq = m.MaxSeq;
    pt.NumEntries = m.NumEntries;
    pt.Tier = m.Tier;
    pt.Object = m.Object;
    base::Sha256Writer h;
    base::Error err;
    base::Result<int64_t> n = hashLocation(db.objectCtx_, h, tierLocationFor(*db.tiers_, cf.cfDir(), out.CF, m));
    if (n) {
      pt.KlogSize = *n;
      for (uint64_t id : sortedBlobIDs(m.BlobBytes)) {
        n = hashLocation(db.objectCtx_, h, tierBlobLocationFor(*db.tiers_, cf.cfDir(), out.CF, m.Tier, m.Object, id));
        if (!n) break;
        pt.BlobSize += *n;
      }
    }
    if (!n) return base::Err(base::Errorf(exportmsg::kTable, part, m.ID, n.error()));
    base::Sha256Sum sum = h.Sum();
    std::copy(sum.begin(), sum.end(), pt.Content.begin());
    out.Tables.push_back(std::move(pt));
  }
  std::stable_sort(out.Tables.begin(), out.Tables.end(), [&](const PartTable& a, const PartTable& b) {
    const int c = cf.cmp_(a.MinKey, b.MinKey);
    return c != 0 ? c < 0 : a.ID < b.ID;
  });
  out.Digest = partDigest(out.Tables);
  return out;
}

}  // namespace orbelkv
