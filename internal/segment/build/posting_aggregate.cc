/*
 * Builds the error for an aggregate that validate has refused: an unset field, term, ordinal or
 * length is reported before the frequency, and both messages wrap ErrCorruptBuildRecord.
 */
#include "internal/segment/build/posting_aggregate.h"

#include "base/format.h"

namespace quorvantis::segment {

base::Error postingAggregate::invalid() const {
  if (FieldID == 0 || Term.empty() || Ordinal == 0 || FieldLength == 0) {
    return base::Errorf("%w: invalid aggregate field=%d term=%d ordinal=%d length=%d", ErrCorruptBuildRecord, FieldID,
                        Term.size(), Ordinal, FieldLength);
  }
  return base::Errorf("%w: frequency %d exceeds field length %d", ErrCorruptBuildRecord, Frequency, FieldLength);
}

}  // namespace quorvantis::segment
