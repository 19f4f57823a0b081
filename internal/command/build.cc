// segment build: one schema file and one JSON-lines file become one local
// segment, checkpointed into a filesystem object store.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/document_id.h"
#include "internal/command/commands.h"
#include "internal/command/flags.h"
#include "internal/command/plumbing.h"
#include "internal/command/receipts.h"
#include "internal/segment/build/build.h"
#include "internal/segment/build/jsonl_source.h"
#include "internal/segment/build/public_id_sorter.h"
#include "internal/segment/build/resource_ledger.h"
#include "internal/segment/publish/publish.h"
#include "internal/segment/schema.h"
#include "orbelkv/db.h"
#include "orbelkv/objstore/fs.h"

namespace quorvantis::command {
namespace {

// Closes the built store once.
struct builtStoreGuard {
  segment::BuildResult* built;
  bool closed = false;

  base::Error Close() {
    closed = true;
    built->Families = storage::ColumnFamilies();
    return built->DB->Close();
  }
  ~builtStoreGuard() {
    if (!closed) (void)Close();
  }
};

base::Error decodeSchemaFile(const std::string& path, segment::Schema* schema) {
  auto f = base::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!f) return base::Errorf("segment build: open schema: %w", f.error());
  base::FileReader reader(std::move(*f));
  auto decoded = segment::DecodeSchema(&reader);
  base::Error closeErr = reader.Close();
  if (!decoded) return decoded.error();
  if (closeErr) return closeErr;
  *schema = std::move(*decoded);
  return {};
}

// The first two lines of the input that hold documents with the given ID,
// found by reading the input once more (the sorter meets the duplicate long
// after both lines were read, and records carry no line). Empty when the
// input cannot be read again (a pipe) or holds fewer than two.
std::vector<uint64_t> duplicateLines(const base::Context& ctx, const std::string& inputPath,
                                     const segment::Schema& schema, int64_t maxLine, codec::DocumentID id) {
  std::vector<uint64_t> lines;
  auto input = base::File::Open(inputPath, O_RDONLY | O_CLOEXEC);
  if (!input) return lines;
  base::FileReader reader(std::move(*input));
  segment::JSONLSource source(&reader, schema, maxLine);
  while (lines.size() < 2) {
    base::Error e = source.VisitNext(ctx, [&](const segment::BorrowedDocument& d) {
      if (d.ID == id) lines.push_back(d.Line);
      return base::Error();
    });
    if (e) break;
  }
  if (lines.size() < 2) lines.clear();
  return lines;
}

// What the caller knows beside a failed build's error, for the guidance.
struct buildInput {
  const base::Context& ctx;
  const std::string& path;
  const segment::Schema& schema;
  int64_t maxLine;
};

// The builder's limits that a flag raises, or none does, said beside its
// message; the error keeps its identity.
base::Error withGuidance(base::Error e, const buildInput& in) {
  if (!e) return e;
  if (base::Is(e, segment::ErrResourceBudget)) {
    return base::Errorf("%w (one document's working set is bounded by --max-document-working-bytes, by default a "
                        "quarter of --sort-memory-bytes and at most 64 MiB; the build's by --sort-memory-bytes: raise "
                        "them)",
                        e);
  }
  if (base::Is(e, analysis::ErrTooManyTokens)) {
    return base::Errorf("%w (words in one field of one document; no flag raises it: split the text over several "
                        "documents or fields)",
                        e);
  }
  if (base::Is(e, analysis::ErrTokenTooLong)) return base::Errorf("%w (raise --max-token-bytes)", e);
  if (base::Is(e, segment::ErrDuplicateDocumentID)) {
    // The sorter names the ID as 32 hex digits (high word, then low); the
    // input wrote it as two decimal words.
    const std::string& m = e.Message();
    if (m.size() >= 32) {
      auto high = ParseUint("0x" + m.substr(m.size() - 32, 16), 64);
      auto low = ParseUint("0x" + m.substr(m.size() - 16), 64);
      if (high && low) {
        std::vector<uint64_t> lines =
            duplicateLines(in.ctx, in.path, in.schema, in.maxLine, codec::DocumentID{*high, *low});
        if (lines.size() == 2) {
          return base::Errorf("%w: lines %d and %d of --input have the id {\"high\": %d, \"low\": %d}", e,
                              lines[0], lines[1], *high, *low);
        }
        return base::Errorf("%w: two documents of --input have the id {\"high\": %d, \"low\": %d}", e, *high, *low);
      }
    }
    return e;
  }
  // The document source's decoder names the Go-style type; say what an ID
  // is instead.
  if (e.Message().find("of type segment.DocumentID") != std::string::npos) {
    return base::Errorf("%w (a document's id is an object of two unsigned 64-bit words, such as "
                        "{\"high\": 0, \"low\": 1})",
                        e);
  }
  return e;
}

}  // namespace

base::Error RunBuild(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                     base::Writer& err) {
  FlagSet fs("segment build", &out);
  std::string* schemaPath = fs.String("schema", "", "schema JSON path");
  std::string* inputPath = fs.String("input", "", "document JSONL path");
  std::string* workDir = fs.String("work-dir", "", "build and local segment directory");
  std::string* objectDir = fs.String("object-dir", "", "filesystem object-store directory");
  std::string* checkpoint = fs.String("checkpoint", "", "checkpoint key prefix");
  int64_t* sortMemory = fs.Int64("sort-memory-bytes", 64 << 20, "external sort memory budget");
  int* maxLine = fs.Int("max-line-bytes", 16 << 20, "maximum JSONL line size");
  int* maxToken = fs.Int("max-token-bytes", 65536, "maximum analyzed token size");
  int64_t* documentWorking =
      fs.Int64("max-document-working-bytes", 0, "bounded single-document working set; zero derives it");
  int* workers = fs.Int("analysis-workers", 0, "ordered analysis workers; zero derives it");
  int* batchDocuments = fs.Int("analysis-batch-documents", 0, "documents per analysis batch; zero derives it");
  int64_t* analysisMemory = fs.Int64("analysis-memory-bytes", 0, "ordered analysis budget; zero derives it");
  int* runPage = fs.Int("run-page-bytes", 0, "mini-run page target; zero derives it");
  int* fanIn = fs.Int("merge-fan-in", 0, "bounded merge fan-in; zero derives it");
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "segment build"));
  if (outcome == ParseOutcome::kHelp) return {};

  RETURN_IF_ERROR(missingFlags("segment build", {{"--schema", *schemaPath},
                                                 {"--input", *inputPath},
                                                 {"--work-dir", *workDir},
                                                 {"--object-dir", *objectDir},
                                                 {"--checkpoint", *checkpoint}}));
  if (*sortMemory < 1 || *maxLine < 1 || *maxToken < 1) {
    return base::NewError("segment build: memory and line limits must be positive");
  }
  if (*documentWorking < 0 || *workers < 0 || *batchDocuments < 0 || *analysisMemory < 0 || *runPage < 0 ||
      *fanIn < 0) {
    return base::NewError("segment build: adaptive builder limits must not be negative");
  }

  segment::Schema schema;
  RETURN_IF_ERROR(decodeSchemaFile(*schemaPath, &schema));

  auto input = base::File::Open(*inputPath, O_RDONLY | O_CLOEXEC);
  if (!input) return base::Errorf("segment build: open input: %w", input.error());
  // Closed when the command returns, on every path; a read-only close has
  // nothing to report.
  base::FileReader inputReader(std::move(*input));
  const auto start = std::chrono::steady_clock::now();
  segment::JSONLSource source(&inputReader, schema, *maxLine);

  segment::BuilderOptions options;
  options.OutputPath = base::path::Join(*workDir, "segment");
  options.BuildDirectory = base::path::Join(*workDir, "spill");
  options.SortMemoryBytes = *sortMemory;
  options.MaxDocumentWorkingBytes = *documentWorking;
  options.RunPageBytes = *runPage;
  options.MergeFanIn = *fanIn;
  options.AnalysisWorkers = *workers;
  options.AnalysisBatchDocuments = *batchDocuments;
  options.AnalysisMemoryBytes = *analysisMemory;
  options.MaxTokenBytes = *maxToken;

  segment::BuildResult built;
  base::Error buildErr = segment::Build(ctx, &source, schema, options, &built);
  // The builder leaves nothing in the spill directory, and neither do we: it
  // goes when empty (a concurrent build's workspace keeps it, and a build
  // that finds it gone makes it again).
  (void)::rmdir(options.BuildDirectory.c_str());
  RETURN_IF_ERROR(withGuidance(buildErr, buildInput{ctx, *inputPath, schema, *maxLine}));
  // From here the built store is closed exactly once: explicitly after the
  // checkpoint, or by the guard on an earlier way out (where that close's
  // error gives way to the failure being reported).
  builtStoreGuard guard{&built};

  auto objects = orbelkv::objstore::FS::NewFS(*objectDir);
  if (!objects) return base::Errorf("segment build: open object directory: %w", objects.error());
  ASSIGN_OR_RETURN(segment::CheckpointSummary written,
                   segment::Checkpoint(ctx, built.DB.get(), objects->get(), *checkpoint));
  RETURN_IF_ERROR(guard.Close());

  const segment::BuildStats& st = built.Stats;
  BuildReceipt receipt{
      .SegmentID = base::HexEncode(std::string_view(reinterpret_cast<const char*>(built.Metadata.SegmentID.data()),
                                                    built.Metadata.SegmentID.size())),
      .AcceptedDocuments = st.AcceptedDocuments,
      .RejectedDocuments = st.RejectedDocuments,
      .TermCount = built.Metadata.TermCount,
      .PeakBufferedBytes = st.PeakBufferedBytes,
      .PeakTemporaryBytes = st.PeakTemporaryBytes,
      .SpillBytes = st.SpillBytes,
      .AnalyzedTokens = st.AnalyzedTokens,
      .UniqueDocumentTerms = st.UniqueDocumentTerms,
      .Partitions = st.Partitions,
      .MiniRuns = st.MiniRuns,
      .CompactionRuns = st.CompactionRuns,
      .MaxMergeFanIn = st.MaxMergeFanIn,
      .WritableBytes = st.WritableBytes,
      .FinalLocalBytes = st.FinalLocalBytes,
      .CheckpointPrefix = written.Prefix,
      .ObjectCount = written.Objects,
      .ObjectBytes = written.Bytes,
      .ElapsedMilliseconds =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
  };
  return writeCompactJSON(out, receipt);
}

}  // namespace quorvantis::command
