/*
 * Gives ResidencyView's virtual destructor its one out-of-line definition.
 */
#include "internal/worker/residency.h"

namespace quorvantis::worker {

ResidencyView::~ResidencyView() = default;

}  // namespace quorvantis::worker
