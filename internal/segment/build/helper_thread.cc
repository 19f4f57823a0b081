#include "internal/segment/build/helper_thread.h"

#include <sched.h>

namespace quorvantis::segment {

void becomeBatchThread() {
#ifdef SCHED_BATCH
  const sched_param param{};
  // pid 0: the calling thread. Moving from SCHED_OTHER to SCHED_BATCH needs
  // no privilege.
  (void)::sched_setscheduler(0, SCHED_BATCH, &param);
#endif
}

}  // namespace quorvantis::segment
