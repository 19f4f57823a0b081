// What a node opens before it listens, beside its flags: the catalog
// generation its coordinator and worker roles pin, resolved once, and a
// worker's engine over exactly that generation with the segments it serves
// from it. The node command calls them in this order and wraps their
// errors as its own.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/publication/namespace.h"
#include "internal/roles/roles.h"
#include "internal/serving/open.h"

namespace orbelkv {
class ObjectStore;
}

namespace quorvantis::roles {

// Resolves generation (empty: the latest) of ns in store once and pins it
// in config: Store, Namespace, Generation and ActiveSegments (the segments
// not marked retired). Fails with the resolution's error as it is.
base::Error PinGeneration(const base::Context& ctx, std::shared_ptr<orbelkv::ObjectStore> store,
                          publication::Namespace ns, std::string_view generation, Config& config);

// Opens a worker's engine over exactly the generation config pins, in
// config's store, whatever options named. Fails with the engine's error as
// it is.
base::Result<serving::OpenedEngine> OpenWorkerEngine(const base::Context& ctx, serving::OpenOptions options,
                                                     const Config& config);

// Puts what engine serves into config: its active segments (held to
// config's analyzer by WorkerSegments, whose error is returned) and its
// cache.
base::Error ServeFromEngine(const serving::OpenedEngine& engine, Config& config);

}  // namespace quorvantis::roles
