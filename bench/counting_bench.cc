// A ranged read through the counting object store against the same read on
// the plain filesystem store: RangeGet of 64 KiB at a rotating offset of a
// 16 MiB object, read to its end into a reused buffer, the call's context
// carrying a per-request counter.
//   RangeRead/0  plain FS store
//   RangeRead/1  counting store over it
// Figures: time per read and bytes per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "base/file.h"
#include "internal/storage/counting.h"
#include "orbelkv/objstore/fs.h"

namespace {

using namespace quorvantis;

constexpr int64_t kObject = 16 << 20;
constexpr int64_t kRead = 64 << 10;

std::string& root() {
  static std::string dir;
  return dir;
}

std::shared_ptr<orbelkv::objstore::FS> store() {
  static std::shared_ptr<orbelkv::objstore::FS> fs = [] {
    auto made = base::MakeTempDir("counting-bench-");
    if (!made) std::abort();
    root() = std::move(*made);
    std::atexit([] { (void)base::RemoveAll(root()); });
    auto s = orbelkv::objstore::FS::NewFS(root());
    if (!s) std::abort();
    std::string data(kObject, 'x');
    base::StringReader r(data);
    if ((*s)->Put(base::Background(), "object", &r, kObject)) std::abort();
    return std::shared_ptr<orbelkv::objstore::FS>(std::move(*s));
  }();
  return fs;
}

void RangeRead(benchmark::State& state) {
  std::shared_ptr<orbelkv::ObjectStore> s = store();
  std::shared_ptr<storage::CountedObjectStore> counted;
  if (state.range(0) == 1) {
    counted = storage::NewCountingStore(s);
    s = counted;
  }
  auto* rg = dynamic_cast<orbelkv::RangeGetter*>(s.get());
  auto [ctx, req] = storage::WithIOCounter(base::Background());
  std::string buf(kRead, '\0');
  int64_t off = 0;
  for (auto _ : state) {
    auto r = rg->RangeGet(ctx, "object", off, kRead);
    if (!r) std::abort();
    if (base::ReadFull(**r, buf)) std::abort();
    (void)(*r)->Close();
    off = (off + kRead) % kObject;
  }
  state.SetBytesProcessed(state.iterations() * kRead);
  if (counted && req->Snapshot().BytesRead != state.iterations() * kRead) std::abort();
}
BENCHMARK(RangeRead)->Arg(0)->Arg(1);

}  // namespace
