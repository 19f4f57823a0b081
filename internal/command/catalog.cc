// The catalog commands: publish, resolve, reconcile and gc-dry-run over one
// index's catalog in the object store.
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "internal/catalog/commit.h"
#include "internal/catalog/gc.h"
#include "internal/catalog/publisher.h"
#include "internal/catalog/resolve.h"
#include "internal/command/commands.h"
#include "internal/command/object_store_flags.h"
#include "internal/command/plumbing.h"
#include "internal/command/receipts.h"
#include "internal/metrics/metrics.h"

namespace quorvantis::command {
namespace {

using namespace std::chrono_literals;

// Passed to metrics::New by publish, reconcile and gc-dry-run; resolve creates no registry.
constexpr std::string_view kPublisherRole = "catalog-publisher";

// Announces one segment whose commit must already be in the object store, since the commit is
// loaded by segment ID before anything is announced. The receipt is written last, so an error from
// writing it does not mean that the announcement failed.
base::Error runCatalogPublish(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                              base::Writer& err) {
  FlagSet fs("catalog publish", &out);
  std::string* index = fs.String("index", "", "index name");
  std::string* segmentID = fs.String("segment-id", "", "32 lowercase hex characters");
  std::string* expectedParent = fs.String("expected-parent", "", "generation this announcement expects to extend");
  // Bound before parsing, so that the store's flags belong to the same flag set; openNamespace
  // reads them afterwards.
  objectStoreFlags store = bindObjectStoreFlags(fs);
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "catalog publish"));
  // Help returns before the checks below, so it needs none of the required flags.
  if (outcome == ParseOutcome::kHelp) return {};

  // An empty --expected-parent is not reported as missing here; it goes on to
  // validateExpectedParent. All three checks come before openNamespace, so a bad argument is
  // refused before the store is opened.
  RETURN_IF_ERROR(missingFlags("catalog publish", {{"--index", *index}, {"--segment-id", *segmentID}}));
  RETURN_IF_ERROR(validateSegmentID(*segmentID));
  RETURN_IF_ERROR(validateExpectedParent("catalog publish", *expectedParent));
  ASSIGN_OR_RETURN(openedNamespace opened, openNamespace(store, *index));
  // The key comes from the index's namespace, so a segment committed under another index's
  // namespace is not looked for.
  auto commit = catalog::LoadCommit(ctx, opened.store.get(), opened.ns.SegmentCommitKey(*segmentID));
  if (!commit) return base::Errorf("catalog publish: load segment commit: %w", commit.error());
  ASSIGN_OR_RETURN(metrics::Registry registry, metrics::New(kPublisherRole));
  // The publisher holds plain pointers to the store and the registry. Both are locals declared
  // earlier and must stay alive until Announce has returned.
  catalog::Publisher publisher{.Store = opened.store.get(), .Namespace = opened.ns, .Metrics = &registry};
  auto announced = publisher.Announce(ctx, &*commit, *expectedParent);
  if (!announced) return base::Errorf("catalog publish: announce: %w", announced.error());
  // A segment that was announced before still counts as success: AlreadyAnnounced goes into the
  // receipt instead of becoming an error.
  return writeJSON(out, catalogReceipt(*index, &announced->State.Generation, announced->State.Version,
                                       announced->AlreadyAnnounced));
}

// Looks up one generation through catalog::Resolve, with neither a Publisher nor a registry. An
// empty --generation is passed on unchanged, and the receipt then names the generation that was
// found, not the empty value that was asked for.
base::Error runCatalogResolve(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                              base::Writer& err) {
  FlagSet fs("catalog resolve", &out);
  std::string* index = fs.String("index", "", "index name");
  std::string* generation = fs.String("generation", "", "exact generation, or empty for the latest");
  objectStoreFlags store = bindObjectStoreFlags(fs);
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "catalog resolve"));
  if (outcome == ParseOutcome::kHelp) return {};

  // The default is empty, so leaving the flag out and giving it an empty value end in the same
  // error.
  if (index->empty()) return base::NewError("catalog resolve: required flags missing: --index");
  ASSIGN_OR_RETURN(openedNamespace opened, openNamespace(store, *index));
  auto resolved = catalog::Resolve(ctx, opened.store.get(), *generation, opened.ns);
  if (!resolved) return base::Errorf("catalog resolve: %w", resolved.error());
  // The last argument is where publish reports AlreadyAnnounced; a lookup announces nothing, so it
  // is false.
  return writeJSON(out, catalogReceipt(*index, &resolved->Generation, resolved->Version, false));
}

// Unlike publish, this takes no segment and no expected parent: the Publisher gets only the store,
// the namespace and the registry, and has to find its work from those. The receipt has the same
// form as that of publish, with the generation and version that Reconcile returned.
base::Error runCatalogReconcile(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                                base::Writer& err) {
  FlagSet fs("catalog reconcile", &out);
  std::string* index = fs.String("index", "", "index name");
  objectStoreFlags store = bindObjectStoreFlags(fs);
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "catalog reconcile"));
  if (outcome == ParseOutcome::kHelp) return {};

  if (index->empty()) return base::NewError("catalog reconcile: required flags missing: --index");
  ASSIGN_OR_RETURN(openedNamespace opened, openNamespace(store, *index));
  ASSIGN_OR_RETURN(metrics::Registry registry, metrics::New(kPublisherRole));
  catalog::Publisher publisher{.Store = opened.store.get(), .Namespace = opened.ns, .Metrics = &registry};
  auto reconciled = publisher.Reconcile(ctx);
  if (!reconciled) return base::Errorf("catalog reconcile: %w", reconciled.error());
  return writeJSON(out, catalogReceipt(*index, &reconciled->Generation, reconciled->Version, false));
}

// Makes the operator state all four retention limits, hands them to catalog::DryRun and prints the
// result as a receipt. No limit is filled in silently, because a value left out stays below zero
// and stops the command before the store is opened.
base::Error runCatalogGCDryRun(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                               base::Writer& err) {
  FlagSet fs("catalog gc-dry-run", &out);
  std::string* index = fs.String("index", "", "index name");
  // Minus one stands for a flag not given: none of the four has a usable
  // default.
  int* retained = fs.Int("retained-generations", -1, "generations before the latest to keep reachable");
  base::Duration* lifetime = fs.Duration("stream-lifetime", -1ns, "longest a query stream may still read a generation");
  base::Duration* grace = fs.Duration("grace", -1ns, "margin beyond every other horizon");
  base::Duration* uploadAge =
      fs.Duration("minimum-upload-age", -1ns, "age below which an object may still be an upload in flight");
  // These five are also checked by value after parsing: the index for being empty, the other four
  // for being below zero.
  for (std::string_view name : {"index", "retained-generations", "stream-lifetime", "grace", "minimum-upload-age"}) {
    fs.MarkRequired(name);
  }
  objectStoreFlags store = bindObjectStoreFlags(fs);
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "catalog gc-dry-run"));
  if (outcome == ParseOutcome::kHelp) return {};

  if (index->empty()) return base::NewError("catalog gc-dry-run: required flags missing: --index");
  // Zero is a valid choice for each limit, so a grace of 0 passes where an omitted one, still at
  // -1ns, fails. A negative value given on purpose gets the same "required" message.
  if (*retained < 0 || *lifetime < 0ns || *grace < 0ns || *uploadAge < 0ns) {
    return base::NewError(
        "catalog gc-dry-run: --retained-generations, --stream-lifetime, --grace, and --minimum-upload-age are all "
        "required");
  }
  ASSIGN_OR_RETURN(openedNamespace opened, openNamespace(store, *index));
  ASSIGN_OR_RETURN(metrics::Registry registry, metrics::New(kPublisherRole));
  catalog::GCRetention retention{
      .RetainedGenerations = *retained,
      .MaximumStreamLifetime = *lifetime,
      .Grace = *grace,
      .MinimumUploadAge = *uploadAge,
  };
  // The time comes from the wall clock. A steady clock has an arbitrary epoch, so its readings
  // could not be compared with timestamps recorded by other processes.
  auto run = catalog::DryRun(ctx, opened.store.get(), retention, &registry, opened.ns,
                             std::chrono::system_clock::now());
  if (!run) return base::Errorf("catalog gc-dry-run: %w", run.error());
  return writeJSON(out, gcReceipt(&*run));
}

}  // namespace

// Picks the handler by the first argument, matched exactly, and passes on the rest without it. The
// verb must therefore come before its flags: "catalog --index x publish" ends as unknown catalog
// command "--index".
base::Error RunCatalog(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                       base::Writer& err) {
  constexpr std::string_view kCatalogUsage = "usage: quorvantis catalog <publish|resolve|reconcile|gc-dry-run> [flags]";
  // With no verb the usage text is returned as an error and nothing is written to out; a help word
  // prints the same text and succeeds.
  if (args.empty()) return base::NewError(std::string(kCatalogUsage));
  const std::string& word = args[0];
  // A help word asks for the verbs: standard output, and success.
  if (word == "--help" || word == "-h" || word == "-help" || word == "help") {
    // The constant has no newline because it also serves as an error message. A failed write
    // becomes the command's error.
    auto n = out.Write(std::string(kCatalogUsage) + "\n");
    return n ? base::Error() : n.error();
  }
  // Dropping the first element is valid because an empty args has already returned; after a lone
  // verb, rest is simply empty.
  std::span<const std::string> rest = args.subspan(1);
  if (word == "publish") return runCatalogPublish(ctx, rest, out, err);
  if (word == "resolve") return runCatalogResolve(ctx, rest, out, err);
  if (word == "reconcile") return runCatalogReconcile(ctx, rest, out, err);
  if (word == "gc-dry-run") return runCatalogGCDryRun(ctx, rest, out, err);
  return base::Errorf("unknown catalog command %q", word);
}

}  // namespace quorvantis::command
