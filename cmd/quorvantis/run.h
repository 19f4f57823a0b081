// The dispatch of the quorvantis executable: one command per process.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/io.h"

namespace quorvantis::cli {

// Lists only the commands this executable answers.
inline constexpr const char* kUsage =
    "usage: quorvantis <segment build|segment publish|catalog publish|catalog resolve|catalog reconcile|"
    "catalog gc-dry-run|serve|node|--version>";

// Runs the command named by args (the arguments after the program name).
// Writes only the usage and version lines itself; the commands get both
// writers. The error, if any, is the process's one failure line.
base::Error run(const base::Context& ctx, std::span<const std::string> args, base::Writer& out, base::Writer& err);

// The process's failure line: "quorvantis: ", the error's text and a
// newline, always one line: the lines of a joined error (and any line break
// inside a message) are separated by "; " instead.
std::string FailureLine(const base::Error& err);

}  // namespace quorvantis::cli
