// The readers the catalog engine keeps open across queries: per segment, at
// most one hydrated reader (with the full-tier pin behind it) and one remote
// reader (with its temporary directory). The engine serves one fixed
// generation, so what it keeps is bounded by its active segments; hydrated
// readers are kept only while the full tier can hold them (the engine lets
// the least recently used go when another segment needs the room). Opening
// a segment costs far more than a query on it, and a kept reader's own memos
// (term lookups, decoded posting lists) stay warm.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace quorvantis::cache {
class FullHandle;
}
namespace quorvantis::segment {
class Reader;
}

namespace quorvantis::serving {

// An open segment and what backs it, all released when the last query using
// it lets go: the reader is closed first, then the pin is dropped, then the
// temporary directory is removed (errors of each are ignored).
struct keptReader {
  keptReader();
  ~keptReader();
  keptReader(const keptReader&) = delete;
  keptReader& operator=(const keptReader&) = delete;

  std::unique_ptr<segment::Reader> reader;
  std::unique_ptr<cache::FullHandle> handle;  // hydrated: the pin the reader reads under
  std::string dir;                            // remote: the reader's temporary directory
  std::atomic<uint64_t> lastUse{0};           // the engine's use clock at its latest query
};

// One kept reader, opened on first use. Concurrent first uses make one open:
// the others wait for it (each under its own context) and take its reader;
// if that open fails, the next waiter opens afresh. A reader that failed is
// dropped, so the query after it opens a new one. After Close nothing is
// kept: each use opens its own reader, released when that query is done.
class readerSlot {
 public:
  using Opener = std::function<base::Result<std::shared_ptr<keptReader>>(const base::Context&)>;

  readerSlot();
  readerSlot(const readerSlot&) = delete;
  readerSlot& operator=(const readerSlot&) = delete;

  // The kept reader, or the one open makes. *opened tells whether this call
  // ran open (and so waited for nobody else's).
  base::Result<std::shared_ptr<keptReader>> Get(const base::Context& ctx, const Opener& open, bool* opened);
  // Forgets r if it is still the kept reader; queries holding it finish.
  void Drop(const std::shared_ptr<keptReader>& r);
  // Forgets the kept reader and keeps none from now on.
  void Close();
  // Whether a reader is kept now (a use would not open one).
  bool Kept();
  // The kept reader, or null.
  std::shared_ptr<keptReader> Peek();

 private:
  base::Queue<char> opening_;  // holds its one token while no open runs
  std::mutex mu_;              // leaf lock; guards kept_ and closed_
  std::shared_ptr<keptReader> kept_;
  bool closed_ = false;
};

}  // namespace quorvantis::serving
