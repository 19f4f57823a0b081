/*
 * Moves stored records in and out of the object store with a size cap and a check of what was
 * written. readObject gathers a whole record in memory, createImmutable relies on it to compare
 * the stored bytes with the wanted ones, and the bounded store and stream put the same cap on
 * readers that consume a stream piece by piece. Both caps allow an object of exactly
 * kMaxRecordBytes and fail on one byte more.
 */
#include "internal/catalog/objects.h"

#include <algorithm>

#include "base/format.h"
#include "internal/catalog/errors.h"
#include "internal/publication/errors.h"

namespace quorvantis::catalog {

using orbelkv::contract::ConditionalObjectStore;

base::Result<ConditionalObjectStore*> conditionalStore(orbelkv::ObjectStore* store) {
  if (store == nullptr) return base::Err(base::Errorf("%w: nil object store", ErrConditionalPublicationUnsupported));
  // A wrapper counts as unsupported unless it implements the conditional operations itself;
  // boundedObjectStore does not, so it cannot be passed to createImmutable.
  auto* cs = dynamic_cast<ConditionalObjectStore*>(store);
  if (cs == nullptr) return base::Err(ErrConditionalPublicationUnsupported);
  return cs;
}

base::Result<std::string> readObject(const base::Context& ctx, orbelkv::ObjectStore* store, std::string_view key) {
  if (store == nullptr || key.empty()) {
    return base::Err(base::Errorf("%w: object store and canonical key are required", publication::ErrInvalidEnvelope));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, store->Get(ctx, key));
  // One byte past the cap is requested so that an excess shows.
  constexpr int64_t kLimit = kMaxRecordBytes + 1;
  std::string out;
  base::Error readErr;
  char buf[64 * 1024];
  // For an object over the cap, full reads take 64 chunks of 65536 bytes, which is 4194304, and
  // the last request is for the 1 byte left.
  while (static_cast<int64_t>(out.size()) < kLimit) {
    size_t want = std::min<int64_t>(sizeof(buf), kLimit - static_cast<int64_t>(out.size()));
    base::Result<size_t> n = r->Read(std::span<char>(buf, want));
    if (!n.has_value()) {
      if (!base::Is(n.error(), base::ErrEOF)) readErr = n.error();
      break;
    }
    out.append(buf, *n);
  }
  // Closed before the errors are looked at, so the stream is closed after a failed read too, and a
  // failed close rejects bytes that were read in full.
  base::Error closeErr = r->Close();
  if (readErr || closeErr) return base::Err(base::Join(readErr, closeErr));
  if (static_cast<int64_t>(out.size()) > kMaxRecordBytes) {
    return base::Err(base::Errorf("%w: object %q exceeds %d bytes", publication::ErrCapacityRejected, key,
                                  kMaxRecordBytes));
  }
  return out;
}

base::Error createImmutable(const base::Context& ctx, orbelkv::ObjectStore* store, std::string_view key,
                            std::string_view bytes) {
  ASSIGN_OR_RETURN(ConditionalObjectStore * cs, conditionalStore(store));
  base::StringReader reader(bytes);
  base::Result<orbelkv::ObjectMetadata> created = cs->Create(ctx, key, &reader, static_cast<int64_t>(bytes.size()));
  base::Error createErr = created.has_value() ? base::Error() : created.error();
  // Read back whatever Create said: a racing writer of the same bytes, or a
  // create whose answer was lost, both leave the key as wanted.
  base::Result<std::string> back = readObject(ctx, store, key);
  if (!back.has_value()) {
    if (!createErr) return back.error();
    return base::Join(createErr, back.error());
  }
  if (*back != bytes) {
    return base::Errorf("catalog: immutable object %q differs: %w", key, publication::ErrImmutableObjectCollision);
  }
  return {};
}

base::Result<std::unique_ptr<base::ReadCloser>> boundedObjectStore::Get(const base::Context& ctx,
                                                                         std::string_view key) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, inner_->Get(ctx, key));
  return std::unique_ptr<base::ReadCloser>(std::make_unique<boundedReadCloser>(std::move(r)));
}

base::Result<size_t> boundedReadCloser::Read(std::span<char> buf) {
  // With the budget spent, going on would consume a probe byte for a caller who asked for nothing.
  if (buf.empty()) return size_t{0};
  if (remaining_ > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
    base::Result<size_t> n = inner_->Read(buf.first(want));
    if (n.has_value()) remaining_ -= static_cast<int64_t>(*n);
    return n;
  }
  // The inner stream's end arrives as an error and is passed on, so an object of exactly 4194304
  // bytes ends normally; one byte more fails here.
  char probe;
  base::Result<size_t> n = inner_->Read(std::span<char>(&probe, 1));
  if (!n.has_value()) return base::Err(n.error());
  if (*n > 0) {
    return base::Err(
        base::Errorf("segment envelope exceeds %d bytes: %w", kMaxRecordBytes, publication::ErrCapacityRejected));
  }
  return size_t{0};
}

}  // namespace quorvantis::catalog
