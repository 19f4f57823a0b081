/*
 * Defines the sentinel errors, one object each, which callers match by identity. ErrSizeLimit has
 * no definition here because the header binds it to the log's own value.
 */
#include "orbelkv/errors.h"

namespace orbelkv {

// The sentinel test compares these texts letter for letter, and wrapped messages embed them, so
// rewording one changes both.
const base::Error ErrNotFound = base::NewError("orbelkv: not found");
const base::Error ErrInvalidArguments = base::NewError("orbelkv: invalid arguments");
const base::Error ErrCorruption = base::NewError("orbelkv: corruption detected");
const base::Error ErrAlreadyExists = base::NewError("orbelkv: already exists");
const base::Error ErrTxnConflict = base::NewError("orbelkv: transaction conflict");
const base::Error ErrClosed = base::NewError("orbelkv: closed");
const base::Error ErrReadOnly = base::NewError("orbelkv: read-only");
const base::Error ErrBusy = base::NewError("orbelkv: busy");
const base::Error ErrTxnFinished = base::NewError("orbelkv: transaction already finished");
const base::Error ErrPoisoned =
    base::NewError("orbelkv: poisoned (fail-stop after durability failure)");
const base::Error ErrDirLocked =
    base::NewError("orbelkv: database directory is locked by another process");

}  // namespace orbelkv
