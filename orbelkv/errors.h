// The store's sentinel errors. Callers classify failures by identity
// (base::Is(err, orbelkv::ErrNotFound)), never by text; details wrap a
// sentinel in a message that begins with its text ("%w: Path is required").
#pragma once

#include "base/error.h"
#include "orbelkv/objstore/object_store.h"  // ErrPreconditionFailed, shared with contract

namespace orbelkv {

namespace wal {
extern const base::Error ErrSizeLimit;  // defined by the write-ahead log
}

// The key has no visible value; no family, part or partition rule of that name.
extern const base::Error ErrNotFound;  // "orbelkv: not found"
// A bad argument or option; almost always wrapped with detail.
extern const base::Error ErrInvalidArguments;  // "orbelkv: invalid arguments"
// A table or blob file failed its checks while being read.
extern const base::Error ErrCorruption;  // "orbelkv: corruption detected"
// A family name that is taken or whose id collides; an existing target.
extern const base::Error ErrAlreadyExists;  // "orbelkv: already exists"
// A commit-time conflict.
extern const base::Error ErrTxnConflict;  // "orbelkv: transaction conflict"
// A key or value of 4 GiB or more.
// One value with the log's own sentinel, so a refused batch matches either.
inline const base::Error& ErrSizeLimit = wal::ErrSizeLimit;  // "orbelkv: data exceeds size limit"
// The database is closing or closed, or the family was retired.
extern const base::Error ErrClosed;  // "orbelkv: closed"
// A write to a read-only database.
extern const base::Error ErrReadOnly;  // "orbelkv: read-only"
// Another operation holds what is needed.
extern const base::Error ErrBusy;  // "orbelkv: busy"
// Use of a transaction after commit or rollback.
extern const base::Error ErrTxnFinished;  // "orbelkv: transaction already finished"
// The fail-stop latch has tripped; always wrapped with the reason.
extern const base::Error ErrPoisoned;  // "orbelkv: poisoned (fail-stop after durability failure)"
// The directory lock is held by another process; returned unwrapped.
extern const base::Error ErrDirLocked;  // "orbelkv: database directory is locked by another process"

// ErrPreconditionFailed ("orbelkv: object precondition failed") is declared in
// orbelkv/objstore/object_store.h as the very value of contract::ErrPreconditionFailed.

}  // namespace orbelkv
