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

// What a help request prints: the usage line, then each command with what
// it does.
inline constexpr const char* kHelp =
    "usage: quorvantis <segment build|segment publish|catalog publish|catalog resolve|catalog reconcile|"
    "catalog gc-dry-run|serve|node|--version>\n"
    "\n"
    "  segment build       builds a segment from a schema and JSON lines, checkpointed into a directory\n"
    "  segment publish     publishes a built segment into an index's object store and announces it\n"
    "  catalog publish     announces a catalog generation listing a published segment\n"
    "  catalog resolve     prints the latest (or --generation) catalog generation of an index\n"
    "  catalog reconcile   repairs a forked catalog lineage\n"
    "  catalog gc-dry-run  records what a garbage collection would remove; deletes nothing\n"
    "  serve               answers searches over a catalog generation (or one segment's checkpoint)\n"
    "  node                one cluster process: coordinator, worker, merger and aggregator roles\n"
    "  --version           prints the version\n"
    "\n"
    "quorvantis <command> --help prints the command's flags.";

// Runs the command named by args (the arguments after the program name).
// Writes only the usage, help and version texts itself; the commands get both
// writers. The error, if any, is the process's one failure line.
base::Error run(const base::Context& ctx, std::span<const std::string> args, base::Writer& out, base::Writer& err);

// The process's failure line: "quorvantis: ", the error's text and a
// newline, always one line: the lines of a joined error (and any line break
// inside a message) are separated by "; " instead.
std::string FailureLine(const base::Error& err);

}  // namespace quorvantis::cli
