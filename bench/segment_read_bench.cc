// Reading a segment built from the wordnet glosses
// (../shared/data/wordnet/, 117,659 documents, 128 postings per block),
// written once by the test fixture writer into a temporary directory:
//   - full validation (families, metadata, every term against its posting
//     blocks, every doc-value block);
//   - posting blocks decoded per second by cursors walking every term;
//   - opening the local segment (full validation included) and the
//     immutable open (metadata only);
//   - opening the segment published to a filesystem object store (its
//     checkpoint with receipts) in "HYDRATE_FULL" (restore, metadata
//     validation, open) and "REMOTE_BLOCKS" (manifest only, metadata read by
//     ranged reads) mode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/segment/jsonl_source.h"
#include "internal/segment/open_local.h"
#include "internal/segment/open_published.h"
#include "orbelkv/objstore/fs.h"
#include "internal/segment/schema.h"
#include "internal/segment/validate.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/db.h"
#include "test/segment_fixture.h"

namespace {

namespace segment = quorvantis::segment;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "segment_read_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot open " + path + " (the shared test data)");
  std::string s;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The wordnet segment, written once per process and removed at exit.
struct WordnetSegment {
  std::string dir;
  std::vector<std::pair<uint32_t, std::string>> terms;  // field ID, term
  WordnetSegment() {
    const std::string data = std::string(QV_SOURCE_DIR) + "/../shared/data/wordnet/";
    const std::string schemaText = readFile(data + "schema.json");
    base::StringReader sr(schemaText);
    auto schema = segment::DecodeSchema(&sr);
    if (!schema) fail(schema.error().Message());
    const std::string jsonl = readFile(data + "wordnet.jsonl");
    base::StringReader r(jsonl);
    segment::JSONLSource src(&r, *schema, 0);
    std::vector<segment::Document> docs;
    for (;;) {
      auto d = src.Next(base::Background());
      if (!d) break;
      docs.push_back(std::move(*d));
    }
    char tmpl[] = "/tmp/segment_read_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    dir = std::string(tmpl) + "/segment";
    auto meta = qvtest::WriteSegmentFixture(dir, *schema, docs);
    if (!meta) fail(meta.error().Message());
    std::fprintf(stderr, "wordnet segment: %u documents, %lu terms\n", meta->DocumentCount,
                 static_cast<unsigned long>(meta->TermCount));
  }
  ~WordnetSegment() { std::filesystem::remove_all(std::filesystem::path(dir).parent_path()); }
};

const WordnetSegment& wordnet() {
  static const WordnetSegment w;
  return w;
}

void BM_FullValidation(benchmark::State& state) {
  const WordnetSegment& w = wordnet();
  auto db = orbelkv::Open(quorvantis::storage::ReadOnlySegmentOptions(w.dir));
  if (!db) return state.SkipWithError(db.error().Message().c_str());
  for (auto _ : state) {
    auto m = segment::validateSegment(base::Background(), **db);
    if (!m) state.SkipWithError(m.error().Message().c_str());
  }
  (void)(*db)->Close();
}
BENCHMARK(BM_FullValidation)->Unit(benchmark::kMillisecond);

void BM_MetadataValidation(benchmark::State& state) {
  const WordnetSegment& w = wordnet();
  auto db = orbelkv::Open(quorvantis::storage::ReadOnlySegmentOptions(w.dir));
  if (!db) return state.SkipWithError(db.error().Message().c_str());
  for (auto _ : state) {
    auto m = segment::loadSegmentMetadata(base::Background(), **db);
    if (!m) state.SkipWithError(m.error().Message().c_str());
  }
  (void)(*db)->Close();
}
BENCHMARK(BM_MetadataValidation)->Unit(benchmark::kMicrosecond);

// Every posting of the chosen terms through PostingCursor::Next.
void walkPostings(benchmark::State& state, const std::vector<uint64_t>& termIDs) {
  const WordnetSegment& w = wordnet();
  auto reader = segment::OpenLocalImmutableSegment(base::Background(), w.dir);
  if (!reader) return state.SkipWithError(reader.error().Message().c_str());
  uint64_t blocks = 0, postings = 0;
  for (auto _ : state) {
    for (const uint64_t id : termIDs) {
      auto c = (*reader)->NewPostingCursor(base::Background(), id);
      if (!c) return state.SkipWithError(c.error().Message().c_str());
      while (c->Next()) ++postings;
      if (c->Err()) return state.SkipWithError(c->Err().Message().c_str());
      blocks += c->DecodedBlocks();
      (void)c->Close();
    }
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.counters["postings/s"] = benchmark::Counter(static_cast<double>(postings), benchmark::Counter::kIsRate);
  (void)(*reader)->Close();
}

// The IDs of the terms of at least minBlocks posting blocks.
std::vector<uint64_t> termsWithBlocks(uint32_t minBlocks) {
  auto reader = segment::OpenLocalImmutableSegment(base::Background(), wordnet().dir);
  if (!reader) fail(reader.error().Message());
  std::vector<uint64_t> ids;
  for (const auto& f : (*reader)->Schema().Fields) {
    base::Error err = (*reader)->VisitTerms(base::Background(), f.ID,
                                            [&](std::string_view, const quorvantis::codec::TermMetadata& m) {
                                              if (m.BlockCount >= minBlocks) ids.push_back(m.TermID);
                                              return base::Error();
                                            });
    if (err) fail(err.Message());
  }
  (void)(*reader)->Close();
  return ids;
}

// Every term: mostly one short block each, so cursor set-up dominates.
void BM_PostingBlocksDecodedAllTerms(benchmark::State& state) {
  static const std::vector<uint64_t> ids = termsWithBlocks(1);
  walkPostings(state, ids);
}
BENCHMARK(BM_PostingBlocksDecodedAllTerms)->Unit(benchmark::kMillisecond);

// Terms of eight blocks or more: decoding dominates.
void BM_PostingBlocksDecodedLongTerms(benchmark::State& state) {
  static const std::vector<uint64_t> ids = termsWithBlocks(8);
  state.counters["terms"] = static_cast<double>(ids.size());
  walkPostings(state, ids);
}
BENCHMARK(BM_PostingBlocksDecodedLongTerms)->Unit(benchmark::kMillisecond);

void BM_OpenLocalSegment(benchmark::State& state) {
  const WordnetSegment& w = wordnet();
  for (auto _ : state) {
    auto r = segment::OpenLocalSegment(base::Background(), w.dir);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    (void)(*r)->Close();
  }
}
BENCHMARK(BM_OpenLocalSegment)->Unit(benchmark::kMillisecond);

void BM_OpenLocalImmutableSegment(benchmark::State& state) {
  const WordnetSegment& w = wordnet();
  for (auto _ : state) {
    auto r = segment::OpenLocalImmutableSegment(base::Background(), w.dir);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    (void)(*r)->Close();
  }
}
BENCHMARK(BM_OpenLocalImmutableSegment)->Unit(benchmark::kMillisecond);

// The wordnet segment checkpointed once into a filesystem object store.
struct PublishedWordnet {
  std::shared_ptr<orbelkv::ObjectStore> store;
  std::string work;
  PublishedWordnet() {
    const WordnetSegment& w = wordnet();
    const std::string root = std::filesystem::path(w.dir).parent_path().string();
    auto fs = orbelkv::objstore::FS::NewFS(root + "/objects");
    if (!fs) fail(fs.error().Message());
    store = std::move(*fs);
    auto db = orbelkv::Open(quorvantis::storage::ReadOnlySegmentOptions(w.dir));
    if (!db) fail(db.error().Message());
    auto r = (*db)->CheckpointToObjectStoreWithReceipts(base::Background(), store.get(), "seg", nullptr);
    if (!r) fail(r.error().Message());
    (void)(*db)->Close();
    work = root + "/opens";
  }
};

const PublishedWordnet& published() {
  static const PublishedWordnet p;
  return p;
}

void openPublished(benchmark::State& state, const char* mode) {
  const PublishedWordnet& p = published();
  int n = 0;
  for (auto _ : state) {
    segment::OpenSegmentOptions o;
    o.Mode = mode;
    o.LocalPath = p.work + "/" + std::to_string(n++);
    o.Store = p.store;
    o.CheckpointPrefix = "seg";
    auto r = segment::OpenSegment(base::Background(), o);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    state.PauseTiming();
    (void)(*r)->Close();
    std::filesystem::remove_all(o.LocalPath);
    state.ResumeTiming();
  }
}

void BM_OpenPublishedHydrateFull(benchmark::State& state) { openPublished(state, "HYDRATE_FULL"); }
BENCHMARK(BM_OpenPublishedHydrateFull)->Unit(benchmark::kMillisecond);

void BM_OpenPublishedRemoteBlocks(benchmark::State& state) { openPublished(state, "REMOTE_BLOCKS"); }
BENCHMARK(BM_OpenPublishedRemoteBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
