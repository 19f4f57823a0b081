// Reading a segment built from the wordnet glosses
// (bench/wordnet.h, 117,659 documents, 128 postings per block),
// written once by the test fixture writer into a temporary directory:
//   - full validation (families, metadata, every term against its posting
//     blocks, every doc-value block);
//   - posting blocks decoded per second by cursors walking every term;
//   - opening the local segment (full validation included) and the
//     immutable open (metadata only);
//   - working out the impacts of the long lists (64 blocks or more) as a
//     reader does at a term's first sight, stage by stage, in nanoseconds
//     per posting (QV_WORDNET_SCALE=10 for the ten-fold corpus);
//   - opening the segment published to a filesystem object store (its
//     checkpoint with receipts) in "HYDRATE_FULL" (restore, metadata
//     validation, open) and "REMOTE_BLOCKS" (manifest only, metadata read by
//     ranged reads) mode.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/wordnet.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/open_published.h"
#include "internal/segment/read/posting_cursor.h"
#include "internal/segment/read/posting_impacts.h"
#include "internal/segment/read/reader.h"
#include "orbelkv/objstore/fs.h"
#include "internal/segment/validate.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/db.h"

namespace {

namespace segment = quorvantis::segment;

using qvbench::WordnetSegment;

// Written once per process, removed at exit.
const WordnetSegment& wordnet() {
  static const WordnetSegment w;
  return w;
}

void BM_FullValidation(benchmark::State& state) {
  const WordnetSegment& w = wordnet();
  auto db = orbelkv::Open(quorvantis::storage::ReadOnlySegmentOptions(w.Dir()));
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
  auto db = orbelkv::Open(quorvantis::storage::ReadOnlySegmentOptions(w.Dir()));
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
  auto reader = segment::OpenLocalImmutableSegment(base::Background(), w.Dir());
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
  auto reader = segment::OpenLocalImmutableSegment(base::Background(), wordnet().Dir());
  if (!reader) qvbench::Fail(reader.error().Message());
  std::vector<uint64_t> ids;
  for (const auto& f : (*reader)->Schema().Fields) {
    base::Error err = (*reader)->VisitTerms(base::Background(), f.ID,
                                            [&](std::string_view, const quorvantis::codec::TermMetadata& m) {
                                              if (m.BlockCount >= minBlocks) ids.push_back(m.TermID);
                                              return base::Error();
                                            });
    if (err) qvbench::Fail(err.Message());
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

// The impacts of every long list (64 blocks or more), worked out from the
// reader's columns of the rows as at a term's first sight (its list decoded
// and kept by the reader already), then grouped by pair and indexed by
// ordinal as a walk's first asks do: nanoseconds per posting of each stage.
void BM_LongListImpacts(benchmark::State& state) {
  const WordnetSegment& w = wordnet();
  auto reader = segment::OpenLocalImmutableSegment(base::Background(), w.Dir());
  if (!reader) return state.SkipWithError(reader.error().Message().c_str());
  const segment::Reader& r = **reader;
  const base::Context& ctx = base::Background();
  // (term, field offset): offsets count the indexed fields by ascending ID.
  std::vector<std::pair<uint64_t, size_t>> terms;
  size_t offset = 0;
  for (const auto& f : r.Schema().Fields) {
    if (!f.Indexed) continue;
    base::Error err = r.VisitTerms(ctx, f.ID, [&](std::string_view, const quorvantis::codec::TermMetadata& m) {
      if (m.BlockCount >= segment::Reader::kPartialImpactsFromBlocks) terms.emplace_back(m.TermID, offset);
      return base::Error();
    });
    if (err) return state.SkipWithError(err.Message().c_str());
    offset++;
  }
  if (!r.waitForTables(ctx)) return state.SkipWithError("no public-ID table");
  std::vector<std::vector<uint32_t>> ordinals(terms.size());
  for (size_t i = 0; i < terms.size(); i++) {  // walked whole: the reader keeps the lists
    auto c = r.NewPostingCursor(ctx, terms[i].first);
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    while (c->Next()) ordinals[i].push_back(c->Ordinal());
    (void)c->Close();
  }
  using clock = std::chrono::steady_clock;
  clock::duration compute{}, group{}, index{};
  uint64_t postings = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < terms.size(); i++) {
      const auto [termID, fieldOffset] = terms[i];
      auto c = r.NewPostingCursor(ctx, termID);
      auto rows = r.NewDocValuesCursor(ctx);
      if (!c || !rows) return state.SkipWithError("cannot open cursors");
      const segment::rowColumns columns = r.columns(ctx, fieldOffset);
      const auto t0 = clock::now();
      auto impacts = segment::computePostingImpacts(*c, *rows, fieldOffset, &columns);
      const auto t1 = clock::now();
      if (!impacts) return state.SkipWithError(impacts.error().Message().c_str());
      const segment::PostingsByPair byPair = segment::groupPostingsByPair(*impacts);
      const auto t2 = clock::now();
      const segment::PostingsByOrdinal byOrdinal = segment::indexPostingsByOrdinal(ordinals[i]);
      const auto t3 = clock::now();
      benchmark::DoNotOptimize(byPair.Positions.data());
      benchmark::DoNotOptimize(byOrdinal.Lines.data());
      compute += t1 - t0;
      group += t2 - t1;
      index += t3 - t2;
      postings += impacts->count();
      (void)c->Close();
      (void)rows->Close();
    }
  }
  auto perPosting = [&](clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(std::max<uint64_t>(postings, 1));
  };
  state.counters["terms"] = static_cast<double>(terms.size());
  state.counters["compute_ns_per_posting"] = perPosting(compute);
  state.counters["group_ns_per_posting"] = perPosting(group);
  state.counters["index_ns_per_posting"] = perPosting(index);
  (void)(*reader)->Close();
}
BENCHMARK(BM_LongListImpacts)->Unit(benchmark::kMillisecond);

void BM_OpenLocalSegment(benchmark::State& state) {
  const WordnetSegment& w = wordnet();
  for (auto _ : state) {
    auto r = segment::OpenLocalSegment(base::Background(), w.Dir());
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    (void)(*r)->Close();
  }
}
BENCHMARK(BM_OpenLocalSegment)->Unit(benchmark::kMillisecond);

void BM_OpenLocalImmutableSegment(benchmark::State& state) {
  const WordnetSegment& w = wordnet();
  for (auto _ : state) {
    auto r = segment::OpenLocalImmutableSegment(base::Background(), w.Dir());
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
    const std::string root = std::filesystem::path(w.Dir()).parent_path().string();
    auto fs = orbelkv::objstore::FS::NewFS(root + "/objects");
    if (!fs) qvbench::Fail(fs.error().Message());
    store = std::move(*fs);
    auto db = orbelkv::Open(quorvantis::storage::ReadOnlySegmentOptions(w.Dir()));
    if (!db) qvbench::Fail(db.error().Message());
    auto r = (*db)->CheckpointToObjectStoreWithReceipts(base::Background(), store.get(), "seg", nullptr);
    if (!r) qvbench::Fail(r.error().Message());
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
