// AttachPartByRef: mounts an exported part that lies on a shared tier by
// adding table entries that read the publisher's objects in place. Every
// claim the manifest makes about a table is checked against the table file
// before anything is installed; nothing is copied, created or removed.
#include <algorithm>
#include <set>
#include <shared_mutex>

#include "base/file.h"
#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/engine/parts_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/internal/part_messages.h"

namespace orbelkv {
namespace {

// One inspected table: its record and its open reader, closed on the way
// out unless the install took it.
struct mountedTable {
  // Starts with only ID, Tier and Object; the sizes, counts and keys are filled in from the file
  // itself.
  manifest::SSTMeta meta;
  std::unique_ptr<sst::Reader> rd;
  // The destructor suppresses the implicit moves, so they are declared. A moved-from entry has a
  // null reader, which keeps the vector's growth from closing a reader still in use.
  mountedTable() = default;
  mountedTable(mountedTable&&) = default;
  mountedTable& operator=(mountedTable&&) = default;
  ~mountedTable() {
    if (rd) (void)rd->Close();
  }
};

// The caller holds the family lock. Tables with an empty Object are passed over, since they read
// no published object.
base::Error refuseAlreadyMountedLocked(const std::vector<std::vector<tableRef>>& levels, const std::string& cfName,
                                       const std::set<std::string>& objects) {
  for (const std::vector<tableRef>& level : levels) {
    for (const tableRef& t : level) {
      const manifest::SSTMeta& m = t->meta();
      if (!m.Object.empty() && objects.contains(m.Object)) {
        return base::Errorf(mountmsg::kAlreadyMounted, ErrAlreadyExists, m.Object, cfName, m.ID);
      }
    }
  }
  return {};
}

// Returns an error for the first field that differs, giving both the claimed and the measured
// value. got must already be filled from the opened file, or the comparison proves nothing.
base::Error matchPartClaims(std::string_view partition, const PartTable& claim, const manifest::SSTMeta& got) {
  auto num = [&](std::string_view label, uint64_t claimed, uint64_t measured) {
    return base::Errorf(mountmsg::kClaim, ErrInvalidArguments, partition, claim.Object, label, claimed, measured);
  };
  auto key = [&](std::string_view label, std::string_view claimed, std::string_view measured) {
    return base::Errorf(mountmsg::kClaim, ErrInvalidArguments, partition, claim.Object, label, base::Bytes{claimed},
                        base::Bytes{measured});
  };
  if (claim.NumEntries != got.NumEntries) return num(mountmsg::kEntryCount, claim.NumEntries, got.NumEntries);
  if (claim.MaxSeq != got.MaxSeq) return num(mountmsg::kMaxSequence, claim.MaxSeq, got.MaxSeq);
  if (claim.KlogSize != got.KlogSize) {
    return base::Errorf(mountmsg::kClaim, ErrInvalidArguments, partition, claim.Object, mountmsg::kKlogSize,
                        claim.KlogSize, got.KlogSize);
  }
  if (claim.MinKey != got.MinKey) return key(mountmsg::kMinKey, claim.MinKey, got.MinKey);
  if (claim.MaxKey != got.MaxKey) return key(mountmsg::kMaxKey, claim.MaxKey, got.MaxKey);
  return {};
}

}  // namespace

// Runs in two phases under one span over the whole key space: each table is opened and checked
// without the family lock, then all are installed by a single edit. Until that edit the family is
// untouched, and an early return closes the readers opened so far through mountedTable's
// destructor; only the IDs drawn are spent.
base::Error partOps::AttachPartByRef(DBEngine& db, ColumnFamily* face, const PartManifest& pm, std::string_view tier) {
  RETURN_IF_ERROR(db.checkPartMutation(face));
  const TierDef* def = db.tiers_->lookup(tier);
  if (def == nullptr) return base::Errorf(mountmsg::kNoTier, ErrInvalidArguments, tier);
  if (!def->Shared) return base::Errorf(mountmsg::kNotShared, ErrInvalidArguments, tier);
  if (pm.Tables.empty()) return base::Errorf(mountmsg::kNoTables, ErrInvalidArguments, pm.Partition);
  std::set<std::string> objects;
  for (size_t i = 0; i < pm.Tables.size(); ++i) {
    const std::string& obj = pm.Tables[i].Object;
    uint64_t nonce = 0;
    if (obj.empty()) return base::Errorf(mountmsg::kNoObject, ErrInvalidArguments, i, pm.Partition);
    if (!filename::ParsePartObjectStem(obj, &nonce)) {
      return base::Errorf(mountmsg::kNotPublished, ErrInvalidArguments, i, pm.Partition, obj);
    }
    // A repeat within the manifest has to be caught here, because the later checks compare only
    // with tables already in the family.
    if (!objects.insert(obj).second) return base::Errorf(mountmsg::kObjectTwice, ErrInvalidArguments, obj);
  }
  ColumnFamilyEngine& cf = *engineOf(face);
  // Two absent bounds mean the whole key space. The span is taken before cf.mu_, as the lock order
  // requires, and is held until return.
  ASSIGN_OR_RETURN(spanGrant span, cf.ranges_.acquireBlockingFor(base::Background(), "mount", std::nullopt,
                                                                 std::nullopt));
  // Under the span: a rename holds the whole key space.
  const std::string cfName = cf.cfName();
  {
    // An early refusal that spares opening any file; the lock is dropped again before the slow
    // reads below.
    base::SharedLock lk(cf.mu_);
    RETURN_IF_ERROR(refuseAlreadyMountedLocked(cf.levels_, cfName, objects));
  }

  std::vector<mountedTable> mounted;
  uint64_t maxSeq = 0;
  for (const PartTable& claim : pm.Tables) {
    mountedTable mt;
    // The table gets an ID of this database, since the publisher's ID could already be in use
    // here. The file is found through Tier and Object instead.
    mt.meta.ID = db.nextID();
    mt.meta.Tier = std::string(tier);
    mt.meta.Object = claim.Object;
    const tierLocation loc = tierLocationFor(*db.tiers_, cf.cfDir(), cfName, mt.meta);
    base::Result<int64_t> size = int64_t{0};
    if (loc.Store) {
      // Measuring size is an optional ability of a store. One without it is refused, because the
      // KlogSize claim could not be checked.
      auto* sizer = dynamic_cast<Sizer*>(loc.Store.get());
      if (sizer == nullptr) {
        size = base::Err(base::Errorf(mountmsg::kNoSizer, ErrInvalidArguments,
                                      base::TypeName{base::DemangledName(typeid(*loc.Store))}));
      } else {
        size = sizer->Size(db.objectCtx_, loc.Path);
      }
    } else {
      auto st = base::StatPath(loc.Path);
      size = st ? base::Result<int64_t>(st->st_size) : base::Err(st.error());
    }
    if (!size) {
      return base::Errorf(mountmsg::kUnreadable, ErrInvalidArguments, pm.Partition, claim.Object, loc.Path, tier,
                          size.error());
    }
    base::Result<std::unique_ptr<sst::Reader>> rd = cf.tables_->openTableReader(db.objectCtx_, mt.meta);
    if (!rd) return base::Errorf(mountmsg::kNotSSTable, ErrInvalidArguments, pm.Partition, loc.Path, rd.error());
    mt.rd = std::move(*rd);
    mt.meta.KlogSize = *size;
    mt.meta.NumEntries = mt.rd->NumEntries();
    mt.meta.MaxSeq = mt.rd->MaxSeq();
    mt.meta.MinKey = mt.rd->MinKey();
    mt.meta.MaxKey = mt.rd->MaxKey();
    // From here on the record holds measured values that agree with the compared claims.
    RETURN_IF_ERROR(matchPartClaims(pm.Partition, claim, mt.meta));
    maxSeq = std::max(maxSeq, mt.meta.MaxSeq);
    mounted.push_back(std::move(mt));
  }

  // The install. The whole key space is held, so no compaction, attach or
  // other mount changes the deeper levels before the edit is spliced in.
  const partitionResolver resolver = cf.partitionResolverSnapshot();
  const int64_t now = db.nowNanos();
  std::vector<manifest::SSTMeta> metas;
  // The records are copied in the order of mounted, so index i means the same table in both
  // vectors when the handles are made.
  for (const mountedTable& mt : mounted) metas.push_back(mt.meta);
  size_t bottom = 1;
  bool fits = false;
  {
    base::SharedLock lk(cf.mu_);
    // Repeated because the family lock was released while the files were inspected. This hold also
    // covers the choice of level and the partition stamps.
    RETURN_IF_ERROR(refuseAlreadyMountedLocked(cf.levels_, cfName, objects));
    // Finds the deepest non-empty level below level 0. With 4 levels, l takes the values 3, 2 and
    // 1; if all of those are empty, bottom stays 1.
    for (size_t l = cf.levels_.size(); l-- > 1;) {
      if (!cf.levels_[l].empty()) {
        bottom = l;
        break;
      }
    }
    fits = attachFitsBottom(cf, bottom, metas);
    // Partition stamps are given only to tables bound for the bottom level; those that go to level
    // 0 stay unstamped.
    if (fits && !resolver.empty()) {
      // Collected before any stamping and only from the family's own tables, so several tables of
      // this mount may share one partition name, while a name the family already uses is refused.
      std::set<std::string> local;
      for (const std::vector<tableRef>& level : cf.levels_) {
        for (const tableRef& t : level) {
          if (!t->meta().Partition.empty()) local.insert(t->meta().Partition);
        }
      }
      for (manifest::SSTMeta& m : metas) {
        std::string name = resolver.nameOf(m.MinKey);
        // The name comes from the smallest key alone, so the whole key range must also lie inside
        // that partition. A table that fails this is still mounted, without a stamp.
        if (name.empty() || !partConfined(resolver, name, m.MinKey, m.MaxKey)) continue;
        if (local.contains(name)) {
          return base::Errorf(mountmsg::kStampTaken, ErrAlreadyExists, m.ID, name, cfName);
        }
        m.Partition = std::move(name);
      }
    }
  }
  tableEdit e;
  e.maxSeq = maxSeq;
  for (size_t i = 0; i < mounted.size(); ++i) {
    metas[i].MaxEntryTime = now;
    // The tables go in together: if any one of them does not fit the bottom level, all are placed
    // in level 0.
    metas[i].Level = fits ? static_cast<int64_t>(bottom) : 0;
    // The handle takes the reader over, leaving a null pointer behind, so mounted no longer closes
    // it on return.
    e.added.push_back(newTableHandle(cf.tables_, metas[i], std::move(mounted[i].rd)));
  }
  RETURN_IF_ERROR(cf.applyEdit(std::move(e)));
  (void)db.mirror_->objUploadManifest();
  return {};
}

}  // namespace orbelkv
