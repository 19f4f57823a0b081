// The wordnet glosses (bench/wordnet.h) as a catalog: wordnet.jsonl split in
// three, each third built and published with announcement as one segment of
// index "wordnet" on a filesystem object store under <root>/objects, so that
// the latest generation holds three segments. For the benchmarks that serve
// a generation.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "internal/serving/open.h"

namespace qvbench {

// Removes root and publishes anew, once per process and root while root
// stays; later calls return that publication's result.
base::Error PublishWordnetThirds(const std::string& root);

// Options that open the latest generation of root's store in mode with a
// cache at cacheDir and budgets that hold all of it.
base::Result<quorvantis::serving::OpenOptions> WordnetOpenOptions(const std::string& root,
                                                                  const std::string& cacheDir,
                                                                  quorvantis::v1::StorageMode mode);

}  // namespace qvbench
