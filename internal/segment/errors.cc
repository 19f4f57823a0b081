#include "internal/segment/errors.h"

namespace quorvantis::segment {

const base::Error ErrInvalidSchema = base::NewError("segment: invalid schema");
const base::Error ErrInvalidDocument = base::NewError("segment: invalid document");
const base::Error ErrCorruptBuildRecord = base::NewError("segment: corrupt build record");

}  // namespace quorvantis::segment
