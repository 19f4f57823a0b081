#include "internal/segment/build/build.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "internal/codec/keys.h"
#include "internal/segment/build/adaptive_builder.h"
#include "internal/segment/build/docvalues_spool.h"
#include "internal/segment/build/ordered_pipeline.h"
#include "internal/segment/build/public_id_sorter.h"
#include "internal/segment/build/term_reducer.h"
#include "internal/segment/metadata.h"
#include "internal/segment/unique_dir.h"
#include "internal/segment/validate.h"
#include "orbelkv/db.h"
#include "orbelkv/ingest.h"
#include "orbelkv/options.h"

namespace quorvantis::segment {

std::function<base::Error(std::string_view point)> buildFaultForTest;

namespace {

using clock = std::chrono::steady_clock;

constexpr std::string_view kWorkspacePrefix = "quorvantis-build-";

std::string partialPrefix(const std::string& outputPath) { return "." + base::path::Base(outputPath) + ".partial-"; }

base::Error fault(std::string_view point) { return buildFaultForTest ? buildFaultForTest(point) : base::Error(); }

// rename(2) that refuses to replace anything at `to`.
base::Error renameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return base::NewSysError2("rename", from, to, errno);
  }
  return {};
}

base::Error walk(const std::string& path, int64_t* total) {
  auto names = base::ListDir(path);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string child = base::path::Join(path, name);
    ASSIGN_OR_RETURN(const struct stat st, base::LstatPath(child));
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(walk(child, total));
    } else if (S_ISREG(st.st_mode)) {
      *total += st.st_size;
    }
  }
  return {};
}

// Everything one build owns, and the clean-up that runs on every exit once
// the workspace and the partial directory exist.
struct buildState {
  BuilderOptions options;
  std::string workspace;
  std::string partial;  // empty once moved to the output
  // Held until the build returns, so that no other build takes them for a
  // killed build's leftovers; the partial one's lock follows it through the
  // rename. Members go after the destructor's body: the clean-up runs locked.
  lockedDir workspaceLock;
  lockedDir partialLock;
  bool published = false;
  bool succeeded = false;
  std::unique_ptr<resourceLedger> ledger;
  std::unique_ptr<orbelkv::DB> db;
  std::unique_ptr<adaptiveBuilder> builder;
  std::unique_ptr<publicIDSorter> sorter;
  std::unique_ptr<docValuesSpool> spool;
  BuildResult* result = nullptr;
  BuildStats* stats = nullptr;

  // Samples the temporary files under both roots into the ledger.
  base::Error sampleInventory() { return ledger->sampleTemporaryInventory({workspace, partial}); }

  ~buildState() {
    *stats = collectBuildStats(ledger.get(), std::move(*stats));
    if (succeeded) return;
    result->Families = storage::ColumnFamilies();
    result->Metadata = codec::SegmentMetadata();
    const bool retain = options.RetainSpillOnError;
    if (builder) (void)builder->abort();
    if (sorter && !sorter->finished()) {
      sorter->markFinished();
      sorter->cleanup();
    }
    if (spool) spool->abort(retain);
    if (db) (void)db->Close();
    db.reset();
    if (!partial.empty()) (void)base::RemoveAll(partial);
    if (published) (void)base::RemoveAll(options.OutputPath);
    if (retain) {
      stats->DiagnosticDirectory = workspace;
    } else {
      (void)base::RemoveAll(workspace);
    }
    // The parts hold ledger handles: they go before the ledger.
    spool.reset();
    sorter.reset();
    builder.reset();
  }
};

// Where one build works: a fresh workspace and partial directory, both
// locked, and the ledger that owns them.
struct buildDirs {
  lockedDir workspace;
  lockedDir partial;
  std::unique_ptr<resourceLedger> ledger;
};

// The output's parent and the build directory exist and the output does
// not; what builds killed earlier left there is gone; the workspace and the
// partial directory are made, locked and owned by a new ledger. A failure
// leaves neither of them behind.
base::Result<buildDirs> prepareDirectories(const BuilderOptions& o) {
  const std::string parent = base::path::Dir(o.OutputPath);
  // Durably: the output is no more durable than its parent's own name.
  if (base::Error err = base::MkdirAllDurable(parent, 0755); err) {
    return base::Err(base::Errorf("segment: create output parent: %w", err));
  }
  if (auto st = base::LstatPath(o.OutputPath); st) {
    return base::Err(base::Errorf("segment: output path already exists: %s", o.OutputPath));
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return base::Err(base::Errorf("segment: inspect output path: %w", st.error()));
  }
  const std::string buildDirectory = o.BuildDirectory.empty() ? parent : o.BuildDirectory;
  if (base::Error err = base::MkdirAll(buildDirectory, 0755); err) {
    return base::Err(base::Errorf("segment: create build directory: %w", err));
  }
  // What builds killed earlier left here: a partial output of this output
  // path or a workspace whose lock no live build holds. Housekeeping only:
  // what cannot be removed is left for the next build to try again.
  (void)removeAbandonedDirs(buildDirectory, kWorkspacePrefix);
  (void)removeAbandonedDirs(parent, partialPrefix(o.OutputPath));
  auto workspace = lockedDir::create(buildDirectory, kWorkspacePrefix, 0700);
  if (!workspace) return base::Err(base::Errorf("segment: create build workspace: %w", workspace.error()));
  auto partial = lockedDir::create(parent, partialPrefix(o.OutputPath), 0700);
  if (!partial) {
    (void)base::RemoveAll(workspace->path());
    return base::Err(base::Errorf("segment: create partial segment: %w", partial.error()));
  }
  auto ledger = resourceLedger::newResourceLedger(o.SortMemoryBytes, o.MaxDocumentWorkingBytes);
  base::Error err = ledger ? (*ledger)->ownRoots({workspace->path(), partial->path()}) : ledger.error();
  if (err) {
    (void)base::RemoveAll(workspace->path());
    (void)base::RemoveAll(partial->path());
    return base::Err(std::move(err));
  }
  return buildDirs{std::move(*workspace), std::move(*partial), std::move(*ledger)};
}

// The writable store in the partial directory, with the segment's column
// families.
base::Result<storage::ColumnFamilies> openWritableStore(buildState& b) {
  const auto started = clock::now();
  orbelkv::Options storeOptions;
  storeOptions.Path = b.partial;
  storeOptions.FinishCompactionsOnClose = true;
  auto db = orbelkv::Open(storeOptions);
  if (!db) return base::Err(base::Errorf("segment: open writable database: %w", db.error()));
  b.db = std::move(*db);
  auto families = storage::CreateSegmentSchema(*b.db);
  if (!families) return base::Err(base::Errorf("segment: create column families: %w", families.error()));
  b.stats->Phases.OrbelKV += clock::now() - started;
  return std::move(*families);
}

// The three sorts the analysed documents feed, each within its share of the
// memory budget: posting aggregates, public IDs and doc values.
base::Error startSorts(buildState& b, const Schema& schema, const normalizedBuilderOptions& normalized) {
  const BuilderOptions& o = normalized.Options;
  adaptiveOptions ao;
  ao.Root = b.workspace;
  ao.MemoryBytes = normalized.PartitionBudget;
  ao.MaxDocumentWorkingBytes = o.MaxDocumentWorkingBytes;
  ao.PageBytes = o.RunPageBytes;
  ao.MergeFanIn = o.MergeFanIn;
  ao.MaxTermBytes = o.MaxTokenBytes;
  ao.RetainOnError = o.RetainSpillOnError;
  ao.Durable = false;
  ao.Ledger = b.ledger.get();
  ao.SortThreads = o.AnalysisWorkers;
  // The calling thread bounds a build; a budget small enough to spill has it
  // write thousands of runs unless a helper does.
  ao.BackgroundFlush = true;
  ASSIGN_OR_RETURN(b.builder, adaptiveBuilder::newAdaptiveBuilder(ao));
  ASSIGN_OR_RETURN(b.sorter, publicIDSorter::newPublicIDSorter(b.workspace, normalized.PublicIDBudget,
                                                               o.RetainSpillOnError, b.ledger.get(),
                                                               resourceKind::kPublicID));
  const auto fieldCount = static_cast<int64_t>(indexedFields(schema).size());
  ASSIGN_OR_RETURN(b.spool, docValuesSpool::newDocValuesSpool(
                                base::path::Join(b.workspace, "docvalues.bin"),
                                b.ledger->handle(resourceKind::kPartitions, resourceKind::kDocValue), fieldCount,
                                o.DocValueBlockSize, normalized.DocValueRecordLimit));
  return {};
}

// After analysis: the public-ID sort proves every ID unique, and the spooled
// doc values go into the store.
base::Error finishDocuments(const base::Context& ctx, buildState& b, const storage::ColumnFamilies& families,
                            const orderedPipelineResult& pipeline) {
  if (base::Error err = b.spool->finishWriting(ctx); err) {
    return base::Errorf("segment: finish docvalue spool: %w", err);
  }
  if (auto sorted = b.sorter->finish(ctx); sorted.second) {
    ++b.stats->RejectedDocuments;
    return sorted.second;
  }
  RETURN_IF_ERROR(b.sampleInventory());
  if (pipeline.LastOrdinal != 0) {
    const auto started = clock::now();
    base::Error err = ingestDocValues(ctx, *b.db, families.DocValues.get(), *b.spool);
    b.stats->Phases.OrbelKV += clock::now() - started;
    RETURN_IF_ERROR(err);
    RETURN_IF_ERROR(b.sampleInventory());
    RETURN_IF_ERROR(b.spool->remove());
  }
  return {};
}

// The metadata record goes in last; then the writable store is closed, its
// family handles first.
base::Error writeMetadataAndClose(buildState& b, storage::ColumnFamilies& families,
                                  const codec::SegmentMetadata& metadata) {
  std::string encoded;
  RETURN_IF_ERROR(codec::EncodeSegmentMetadata(&encoded, metadata));
  BuildStats& stats = *b.stats;
  const auto started = clock::now();
  if (base::Error err = ingestOne(*b.db, families.Meta.get(), codec::kMetadataKey, encoded); err) {
    return base::Errorf("segment: ingest metadata: %w", err);
  }
  ASSIGN_OR_RETURN(stats.WritableBytes, directoryBytes(b.partial));
  families = storage::ColumnFamilies();  // the handles go before the store
  std::unique_ptr<orbelkv::DB> writable = std::move(b.db);
  base::Error err = writable->Close();
  writable.reset();
  if (err) return base::Errorf("segment: close writable database: %w", err);
  stats.Phases.OrbelKV += clock::now() - started;
  ASSIGN_OR_RETURN(stats.FinalLocalBytes, directoryBytes(b.partial));
  return {};
}

// The closed store reopened read-only and validated whole; its metadata as
// validation read it back.
base::Result<codec::SegmentMetadata> validatePartial(const base::Context& ctx, buildState& b) {
  const auto started = clock::now();
  auto check = orbelkv::Open(storage::ReadOnlySegmentOptions(b.partial));
  if (!check) return base::Err(base::Errorf("segment: reopen for validation: %w", check.error()));
  b.db = std::move(*check);
  auto validated = validateSegment(ctx, *b.db);
  base::Error err = b.db->Close();
  b.db.reset();
  b.stats->Phases.Validation += clock::now() - started;
  if (!validated) return base::Err(base::Errorf("segment: validate built segment: %w", validated.error()));
  if (err) return base::Err(base::Errorf("segment: close validation database: %w", err));
  return std::move(*validated);
}

// One rename makes the validated directory the output, and a sync of the
// output's parent makes the rename (and the partial directory's creation)
// durable before success is reported; the output is then opened read-only
// for the caller and the workspace goes.
base::Error moveIntoPlace(buildState& b, codec::SegmentMetadata validated) {
  const std::string& output = b.options.OutputPath;
  if (base::Error err = renameNoReplace(b.partial, output); err) {
    return base::Errorf("segment: publish immutable segment: %w", err);
  }
  b.partial.clear();
  b.published = true;
  RETURN_IF_ERROR(fault("renamed"));
  if (base::Error err = base::SyncDirOf(output); err) {
    return base::Errorf("segment: sync the output's directory: %w", err);
  }

  auto published = orbelkv::Open(storage::ReadOnlySegmentOptions(output));
  if (!published) return base::Errorf("segment: open published segment: %w", published.error());
  b.db = std::move(*published);
  b.result->Families = storage::ColumnFamiliesFromDB(*b.db);
  b.result->Metadata = std::move(validated);

  RETURN_IF_ERROR(b.ledger->sampleTemporaryInventory({b.workspace}));
  *b.stats = collectBuildStats(b.ledger.get(), std::move(*b.stats));
  if (base::Error err = base::RemoveAll(b.workspace); err) {
    return base::Errorf("segment: remove build workspace: %w", err);
  }
  b.result->DB = std::move(b.db);
  b.succeeded = true;
  return {};
}

}  // namespace

base::Error ingestOne(orbelkv::DB& db, orbelkv::ColumnFamily* family, std::string_view key, std::string_view value) {
  ASSIGN_OR_RETURN(std::unique_ptr<orbelkv::Ingestion> in, db.StartIngestion(family));
  if (base::Error err = in->Write(key, value); err) {
    in->Abort();
    return err;
  }
  auto finished = in->Finish();
  if (!finished) return finished.error();
  return {};
}

base::Result<int64_t> directoryBytes(const std::string& path) {
  int64_t total = 0;
  if (base::Error err = walk(path, &total); err) {
    return base::Err(base::Errorf("segment: account directory %s: %w", path, err));
  }
  return total;
}

base::Error Build(const base::Context& ctx, DocumentSource* source, Schema schema, BuilderOptions options,
                  BuildResult* result) {
  *result = BuildResult();
  BuildStats& stats = result->Stats;
  if (source == nullptr) return base::NewError("segment: document source is required");
  RETURN_IF_ERROR(schema.validate());
  ASSIGN_OR_RETURN(const normalizedBuilderOptions normalized, normalizeBuilderOptions(schema, std::move(options)));
  const BuilderOptions& o = normalized.Options;
  stats.Options = o;
  stats.MaxRecordBytes = normalized.DocValueReserve;

  ASSIGN_OR_RETURN(buildDirs dirs, prepareDirectories(o));
  // From here on every exit goes through buildState's clean-up.
  buildState b;
  b.options = o;
  b.workspace = dirs.workspace.path();
  b.partial = dirs.partial.path();
  b.workspaceLock = std::move(dirs.workspace);
  b.partialLock = std::move(dirs.partial);
  b.ledger = std::move(dirs.ledger);
  b.result = result;
  b.stats = &stats;

  ASSIGN_OR_RETURN(storage::ColumnFamilies families, openWritableStore(b));
  RETURN_IF_ERROR(startSorts(b, schema, normalized));

  ASSIGN_OR_RETURN(orderedPipelineResult pipeline,
                   runOrderedPipeline(ctx, source, b.ledger.get(), b.builder.get(), b.sorter.get(), b.spool.get(),
                                      &stats, schema, normalized));
  RETURN_IF_ERROR(fault("analysed"));
  RETURN_IF_ERROR(finishDocuments(ctx, b, families, pipeline));

  ASSIGN_OR_RETURN(const uint64_t terms,
                   reduceTerms(ctx, *b.db, *b.builder, [&] { return b.sampleInventory(); }, &stats, families,
                               normalized));
  ASSIGN_OR_RETURN(const codec::SegmentMetadata metadata,
                   buildMetadata(schema, pipeline.LastOrdinal, terms, o.PostingBlockSize, o.SegmentID,
                                 pipeline.FieldTotals));
  RETURN_IF_ERROR(writeMetadataAndClose(b, families, metadata));

  ASSIGN_OR_RETURN(codec::SegmentMetadata validated, validatePartial(ctx, b));
  RETURN_IF_ERROR(fault("validated"));
  return moveIntoPlace(b, std::move(validated));
}

}  // namespace quorvantis::segment
