// A Resolver answers Resolve for one store and namespace, call after call,
// without repeating the checks that the same bytes already passed.
//
// Every call still reads every object Resolve depends on: the latest pointer
// (with its version around the read) when no generation is named, the
// generation record, and each listed segment's commit and metadata. When
// each of them holds exactly the bytes of the last resolution that passed,
// the answer is that resolution: decoding, validation, the canonical
// re-encodings and the commit cross-checks are functions of those bytes
// (and of the namespace and the compatibility policy, fixed here), so they
// would pass again with the same result. Any other outcome (a byte that
// differs, a failed read, a moved pointer) takes Resolve's own full path,
// whose answer or error is returned as it is; an answer becomes the memory.
// So a changed generation is never served from memory, and no object is
// trusted without being read.
//
// With readers, the reads of one resolution are made at once (readers.h):
// those of a remembered resolution all together (the pointer's three in
// their order beside them), and on the full path each segment's reads beside
// the other segments', once the generation record is in. The answer and
// every error are the same; only the waiting is shorter on a remote store.
//
// Safe for concurrent use; the memory is one immutable snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/catalog/readers.h"
#include "internal/catalog/resolve.h"
#include "internal/publication/namespace.h"
#include "orbelkv/objstore/object_store.h"

namespace quorvantis::catalog {

class Resolver {
 public:
  // The store must outlive the resolver. With readers above 0, the reads of
  // a resolution are made at once on up to that many threads of the
  // resolver's own (worth it when each read is a round trip to a remote
  // store); with 0 they are made one after another on the caller's thread.
  Resolver(orbelkv::ObjectStore* store, publication::Namespace ns, int readers = 0);

  // Resolve(ctx, store, generationID, ns), with the same answers and errors.
  base::Result<Resolution> Resolve(const base::Context& ctx, std::string_view generationID) const;

 private:
  struct memory;
  // The memory's resolution when every object still holds its bytes; none
  // otherwise (including on any read failure).
  std::optional<Resolution> recall(const base::Context& ctx, const memory& m) const;
  std::shared_ptr<const memory> remembered() const;

  orbelkv::ObjectStore* store_;
  publication::Namespace ns_;
  std::unique_ptr<readerPool> readers_;  // null: reads one after another
  mutable std::mutex mu_;
  mutable std::shared_ptr<const memory> last_;  // guarded by mu_
};

}  // namespace quorvantis::catalog
