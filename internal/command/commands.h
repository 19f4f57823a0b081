// The commands of the quorvantis executable. Each takes the arguments after
// its own words and the process's standard output and error writers, runs
// once and returns an error or none; the process entry turns an error into
// one line on standard error and exit status 2. A help request (-h, -help,
// --help) prints the command's usage on standard output and succeeds.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/io.h"

namespace quorvantis::command {

// segment build: schema + JSON lines -> a local segment, checkpointed into a
// filesystem object store; one compact JSON receipt.
base::Error RunBuild(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                     base::Writer& err);

// segment publish: a locally built segment into the object store under the
// index's namespace and, unless --announce=false, into a new catalog
// generation; one indented JSON receipt.
base::Error RunSegmentPublish(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                              base::Writer& err);

// catalog publish|resolve|reconcile|gc-dry-run; one indented JSON receipt.
base::Error RunCatalog(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                       base::Writer& err);

// serve: SearchService over gRPC until the context ends. Any argument
// naming --checkpoint selects the checkpoint mode (one segment from a
// filesystem object store); otherwise the catalog mode serves a pinned
// catalog generation through the disk cache and also answers
// CatalogService. Prints one start-up line; returns once the server stopped.
base::Error RunServe(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                     base::Writer& err);

// node: any non-empty set of the roles coordinator, worker, merger and
// aggregator, plus the admin service, on one gRPC server until the context
// ends. Prints one start-up line; returns once the server stopped.
base::Error RunNode(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                    base::Writer& err);

}  // namespace quorvantis::command
