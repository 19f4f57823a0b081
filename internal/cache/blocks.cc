// The persistent block tier.
#include "base/format.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"

namespace quorvantis::cache {

struct blockFlight {
  base::Event done;
  base::Error err;
};

base::Error Manager::recoverBlocks() { return {}; }
base::Error Manager::enforceRecoveredBlockBudget() { return {}; }

}  // namespace quorvantis::cache
