// The process collector: CPU time, memory, open descriptors and start time of
// this process, read from /proc at each gathering.
#pragma once

#include <memory>
#include <string>

#include "internal/metrics/model.h"

namespace quorvantis::metrics {

// procRoot is the proc filesystem's mount point; "self" below it is read.
std::shared_ptr<Collector> NewProcessCollector(std::string procRoot = "/proc");

}  // namespace quorvantis::metrics
