/*
 * Picks a command from the first word of the arguments, or the first two for segment, and hands it
 * the rest. Requests for the version and the general help are answered first, without calling a
 * command. An error is returned and not printed: main passes it to FailureLine, writes the line
 * and sets the exit status.
 */
#include "cmd/quorvantis/run.h"

#include "base/format.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/command/commands.h"

namespace quorvantis::cli {
namespace {

base::Error writeLine(base::Writer& w, std::string line) {
  // Added here so that text and newline go out in one Write.
  line += '\n';
  auto n = w.Write(line);
  if (!n) return n.error();
  return {};
}

base::Error runBuild(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                     base::Writer& err) {
  return command::RunBuild(ctx, args, out, err);
}

base::Error runSegmentPublish(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                              base::Writer& err) {
  return command::RunSegmentPublish(ctx, args, out, err);
}

base::Error runCatalog(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                       base::Writer& err) {
  return command::RunCatalog(ctx, args, out, err);
}

base::Error runServe(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                     base::Writer& err) {
  return command::RunServe(ctx, args, out, err);
}

base::Error runNode(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                    base::Writer& err) {
  return command::RunNode(ctx, args, out, err);
}

}  // namespace

base::Error run(const base::Context& ctx, std::span<const std::string> args, base::Writer& out, base::Writer& err) {
  // Only on its own: with more arguments "--version" falls through to the unknown command error.
  if (args.size() == 1 && args[0] == "--version") return writeLine(out, buildinfo::Current().String());
  if (args.empty()) {
    // The usage goes to standard output, yet the call still fails; if the write fails, its error
    // is returned in place of the one below.
    RETURN_IF_ERROR(writeLine(out, kUsage));
    return base::NewError("command is required");
  }
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") return writeLine(out, kHelp);
  const std::string& first = args[0];
  if (first == "serve") return runServe(ctx, args.subspan(1), out, err);
  if (first == "node") return runNode(ctx, args.subspan(1), out, err);
  // The verb stays in the arguments, since RunCatalog tells its verbs apart itself; those of
  // segment are taken off here.
  if (first == "catalog") return runCatalog(ctx, args.subspan(1), out, err);
  if (first == "segment") {
    if (args.size() >= 2 && args[1] == "build") return runBuild(ctx, args.subspan(2), out, err);
    if (args.size() >= 2 && args[1] == "publish") return runSegmentPublish(ctx, args.subspan(2), out, err);
    // A help word asks for the verbs: they go to standard output, with
    // success; any other word is a mistake.
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h" || args[1] == "-help" || args[1] == "help")) {
      return writeLine(out, "usage: quorvantis segment <build|publish> [flags]");
    }
    return base::NewError("usage: quorvantis segment <build|publish> [flags]");
  }
  return base::Errorf("unknown command %q", first);
}

std::string FailureLine(const base::Error& err) {
  std::string line = "quorvantis: ";
  bool pending = false;  // a break seen after some text
  bool any = false;
  for (char c : err.Message()) {
    if (c == '\n' || c == '\r') {
      // Set only once there is text, and used only when more follows, so breaks at either end
      // leave no trace and a run of them gives one separator: "a\r\n\nb\n" becomes "a; b".
      pending = any;
      continue;
    }
    if (pending) line += "; ";
    pending = false;
    any = true;
    line += c;
  }
  line += '\n';
  return line;
}

}  // namespace quorvantis::cli
