// The commands of the quorvantis executable. Each takes the arguments after
// its own words and the process's standard output and error writers, runs
// once and returns an error or none; the process entry turns an error into
// one line on standard error and exit status 2. A help request (-h, -help,
// --help) prints the command's usage on standard error and succeeds.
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

// catalog publish|resolve|reconcile|gc-dry-run; one indented JSON receipt.
base::Error RunCatalog(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                       base::Writer& err);

}  // namespace quorvantis::command
