#include "orbelkv/internal/readview.h"

namespace orbelkv {

void readView::release() {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;  // drops its table refs
}

}  // namespace orbelkv
