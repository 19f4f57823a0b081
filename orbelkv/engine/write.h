// The write path: admission (pacing, stalls, rotation; write.cc) and the one
// commit engine every write goes through (DBEngine::commitRecords). A commit is
// one or more parts, one per family: Txn::Commit builds them after its
// conflict check, and the one-operation shortcuts are transactions too.
// The engine admits every family first (in one global order, waiting for
// rotation and stalls without holding a sequence), then reserves one
// sequence, appends each part to its family's log as one batch, inserts it
// into the memtable the admission captured, publishes the sequence, and
// only then rotates memtables that filled up.
#pragma once

#include <span>

#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/internal/wal/wal.h"

namespace orbelkv {

// One family's part of a commit: its records, whose sequence the engine
// fills in, and its admission.
struct commitPart {
  ColumnFamilyEngine* cf = nullptr;
  std::span<wal::Record> recs;
  preparedCommit prepared;
};

}  // namespace orbelkv
