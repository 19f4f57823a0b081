// Segment input and format throughput on the wordnet glosses
// (wordnet.jsonl of bench/wordnet.h's data, 18.5 MB, 117,659 documents):
//   - JSON-lines decoding (one thread): bytes of input per second;
//   - the unicode-simple-v1 analyzer (one thread): bytes of field text per
//     second;
//   - postings decoding: blocks of 128 entries per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/io.h"
#include "bench/wordnet.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/postings.h"
#include "internal/segment/build/jsonl_source.h"
#include "internal/segment/schema.h"

namespace {

namespace segment = quorvantis::segment;

// Reads the file in binary mode in 64 KiB pieces. A failed open ends in Fail, and the code after
// it relies on that call not returning, since it goes on to use f.
std::string readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    qvbench::Fail("cannot open " + path + qvbench::MissingDataHint());
  }
  std::string s;
  char buf[1 << 16];
  // Only the n bytes just read are appended, as the last piece is usually shorter than the buffer.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

struct Wordnet {
  std::string jsonl;
  segment::Schema schema;
  std::vector<std::string> texts;  // every field text of every document
  size_t textBytes = 0;
};

// The static is filled by the first caller, so the files are read and parsed once per process and
// both corpus benchmarks share the result. They call this before their timing loops, which keeps
// the loading out of the measurements.
const Wordnet& wordnet() {
  static const Wordnet w = [] {
    Wordnet w;
    const std::string dir = qvbench::WordnetDataDir();
    w.jsonl = readFile(dir + "wordnet.jsonl");
    const std::string schemaText = readFile(dir + "schema.json");
    base::StringReader sr(schemaText);
    auto schema = segment::DecodeSchema(&sr);
    if (!schema) {
      std::fprintf(stderr, "schema: %s\n", schema.error().Message().c_str());
      std::exit(1);
    }
    w.schema = *schema;
    base::StringReader r(w.jsonl);
    segment::JSONLSource src(&r, w.schema, 0);
    for (;;) {
      auto d = src.Next(base::Background());
      if (!d) break;
      for (auto& f : d->Fields) {
        // The size is taken before the move, because a moved-from string has no dependable length.
        w.textBytes += f.Text.size();
        w.texts.push_back(std::move(f.Text));
      }
    }
    return w;
  }();
  return w;
}

void BM_JSONLDecode(benchmark::State& state) {
  const Wordnet& w = wordnet();
  size_t docs = 0;
  for (auto _ : state) {
    // Each iteration drains the source, so the next one needs a new reader and a new source over
    // the same bytes.
    base::StringReader r(w.jsonl);
    segment::JSONLSource src(&r, w.schema, 0);
    for (;;) {
      auto d = src.Next(base::Background());
      if (!d) {
        // ErrEOF is the normal end of the input; any other error marks the benchmark as failed.
        // Both end the inner loop.
        if (d.error() != base::ErrEOF) state.SkipWithError(d.error().Message().c_str());
        break;
      }
      ++docs;
      benchmark::DoNotOptimize(d->Fields.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.jsonl.size()));
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JSONLDecode)->Unit(benchmark::kMillisecond);

void BM_Analyze(benchmark::State& state) {
  const Wordnet& w = wordnet();
  auto a = quorvantis::analysis::NewUnicodeSimpleV1(0, 0);
  // The cast to a reference throws std::bad_cast if the analyzer does not implement
  // StreamingAnalyzer. s refers to the object a owns, so a has to outlive it.
  const auto& s = dynamic_cast<const quorvantis::analysis::StreamingAnalyzer&>(*a);
  uint64_t tokens = 0;
  // Sums the bytes of the terms, not their number, so that each term handed over is used. The
  // empty Error reports success.
  const quorvantis::analysis::TokenSink sink = [&tokens](std::string_view term, uint32_t) {
    tokens += term.size();
    return base::Error();
  };
  for (auto _ : state) {
    for (const std::string& t : w.texts) {
      auto n = s.AnalyzeInto(t, sink);
      benchmark::DoNotOptimize(n);
    }
  }
  benchmark::DoNotOptimize(tokens);
  // The rate counts the bytes of source text analysed, not the term bytes summed by the sink.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.textBytes));
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond);

void BM_PostingsDecode(benchmark::State& state) {
  namespace codec = quorvantis::codec;
  // 1,024 blocks of 128 entries with small gaps and frequencies, as in text.
  std::mt19937 rng(7);
  std::vector<std::string> values;
  codec::PostingsScratch scratch;
  for (int b = 0; b < 1024; ++b) {
    std::vector<uint32_t> ords(128), freqs(128);
    uint32_t ord = 0, maxTF = 0;
    for (int i = 0; i < 128; ++i) {
      // Gaps are 1 to 2,000 in every fourth block and 1 to 60 in the others. The leading 1 keeps
      // ordinals strictly ascending, and 128 gaps reach at most 256,000.
      ord += 1 + rng() % (b % 4 == 0 ? 2000 : 60);
      ords[i] = ord;
      // About one entry in eight gets a frequency of 2 to 6; the rest get 1.
      freqs[i] = rng() % 8 == 0 ? 2 + rng() % 5 : 1;
      maxTF = std::max(maxTF, freqs[i]);
    }
    std::string v;
    // The first and last ordinal and the largest frequency must agree with the arrays passed
    // beside them, so they are taken from the same data. A true result is an error.
    if (codec::EncodeSegmentPostingsInto(&scratch, &v, {ords.front(), ords.back(), ords, freqs, maxTF, 3})) {
      state.SkipWithError("encode failed");
      return;
    }
    values.push_back(std::move(v));
  }
  codec::SegmentPostingsBlock block;
  for (auto _ : state) {
    for (const std::string& v : values) {
      if (codec::DecodeSegmentPostingsInto(&scratch, v, &block)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(block.Ordinals.data());
    }
  }
  // An item is one block, so an iteration counts 1,024 items, or 131,072 postings.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * values.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PostingsDecode);

}  // namespace
