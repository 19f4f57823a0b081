/*
 * Serves lookups over one open segment store: terms, postings, doc values and per-term impacts.
 * The factories decode the schema first and then hand the store to a Reader, which owns it until
 * Close. Term lookups go through an in-memory memo before a snapshot read of the Terms family,
 * while impacts go through a cache before being computed from a posting cursor and a doc values
 * cursor. The closed flag guards the memo, the impacts cache and cursor creation, so a closed
 * reader reports an error there instead of answering from memory.
 */
#include "internal/segment/reader.h"

#include "base/format.h"
#include "base/io.h"
#include "internal/codec/keys.h"
#include "internal/segment/docvalues_cache.h"
#include "internal/segment/postings_cache.h"
#include "internal/segment/snapshot_read.h"
#include "orbelkv/db.h"
#include "orbelkv/errors.h"
#include "orbelkv/iterator.h"

namespace quorvantis::segment {

// The store comes in by reference and is moved from in the last step, so when the schema fails to
// decode the caller still holds the open database.
base::Result<std::unique_ptr<Reader>> newReaderWithIdentity(std::unique_ptr<orbelkv::DB>& store, StorageMode mode,
                                                            codec::SegmentMetadata metadata,
                                                            AuthoritativeSegmentIdentity identity) {
  base::StringReader schemaReader(metadata.Schema);
  ASSIGN_OR_RETURN(segment::Schema schema, DecodeSchema(&schemaReader));
  // From here to the move of store there must be no early return: destroying the Reader runs
  // Close, which dereferences store_.
  std::unique_ptr<Reader> r(new Reader());
  r->families_ = storage::ColumnFamiliesFromDB(*store);
  r->metadata_ = std::move(metadata);
  r->schema_ = std::move(schema);
  r->mode_ = std::move(mode);
  r->identity_ = std::move(identity);
  r->docValuesCache_ = std::make_unique<docValuesCache>(docValuesCache::kDefaultBudgetBytes);
  r->postingsCache_ = std::make_unique<postingsCache>(postingsCache::kDefaultBudgetBytes);
  r->impactsCache_ = std::make_unique<postingImpactsCache>(postingImpactsCache::kDefaultBudgetBytes);
  r->store_ = std::move(store);
  return r;
}

base::Result<std::unique_ptr<Reader>> newReader(std::unique_ptr<orbelkv::DB>& store, StorageMode mode,
                                                codec::SegmentMetadata metadata) {
  return newReaderWithIdentity(store, std::move(mode), std::move(metadata), AuthoritativeSegmentIdentity());
}

// The close error is dropped here, so a caller that needs it must call Close itself first; this
// second call then does nothing.
Reader::~Reader() { (void)Close(); }

// Safe to repeat: the first call closes the store, concurrent callers wait in call_once, and each
// gets the same stored error.
base::Error Reader::Close() {
  std::call_once(closeOnce_, [this] {
    // Set before the store closes, so a lookup that sees the flag skips the memo and the caches
    // while closing is still under way.
    closed_.store(true, std::memory_order_release);
    closeErr_ = store_->Close();
  });
  return closeErr_;
}

bool Reader::SharesAuthoritativeIdentity(const Reader* other) const {
  return other != nullptr && identity_.same(other->identity_);
}

// Absent terms are remembered too, as an empty optional, so repeated misses cost one store read;
// errors return before the memo is touched. No lock is held during the store read, so two threads
// may both fetch the same key, and the second emplace then leaves the first entry in place.
base::Result<std::optional<codec::TermMetadata>> Reader::LookupTerm(const base::Context& ctx, uint32_t fieldID,
                                                                    std::string_view term) const {
  std::string key;
  RETURN_IF_ERROR(codec::AppendTermKey(&key, fieldID, term));
  // A done context or a closed reader takes the store's way and its error.
  if (!closed_.load(std::memory_order_acquire) && !ctx.Err()) {
    std::shared_lock lock(termsMu_);
    if (auto it = terms_.find(key); it != terms_.end()) return it->second;
  }
  ASSIGN_OR_RETURN(std::optional<codec::TermMetadata> found, lookupTermInStore(ctx, key));
  std::unique_lock lock(termsMu_);
  // A full memo evicts nothing: later terms are still answered, but from the store each time.
  if (terms_.size() < kRememberedTerms) terms_.emplace(std::move(key), found);
  return found;
}

// Both bounds are the key itself, the upper one inclusive, so the iterator's range holds at most
// this one entry.
base::Result<std::optional<codec::TermMetadata>> Reader::lookupTermInStore(const base::Context& ctx,
                                                                           const std::string& key) const {
  ASSIGN_OR_RETURN(snapshotRead read, snapshotRead::Begin(*store_));
  orbelkv::IteratorOptions o;
  o.Context = ctx;
  o.LowerBound = key;
  o.UpperBound = key;
  o.UpperInclusive = true;
  orbelkv::Iterator& it = read.NewIterator(*families_.Terms, o);
  it.Seek(key);
  if (it.Valid() && it.Key() == key) {
    auto m = codec::DecodeTermMetadata(it.Value());
    if (!m) return base::Err(base::Errorf("segment: decode term metadata: %w", m.error()));
    return std::optional<codec::TermMetadata>(*m);
  }
  // An invalid iterator means either an absent term or a failed read; checking the error keeps a
  // failure from being memoized as absence.
  if (it.Err()) return base::Err(it.Err());
  return std::optional<codec::TermMetadata>();
}

base::Result<bool> Reader::HasTerm(const base::Context& ctx, uint32_t fieldID, std::string_view term) const {
  ASSIGN_OR_RETURN(const auto m, LookupTerm(ctx, fieldID, term));
  return m.has_value();
}

// Walks one field's terms in key order within a single snapshot, stopping at the first error from
// the visitor, the context or decoding. The iterator has no bounds, so the field is cut out by the
// seek and the ID checks: for field 3 it seeks to field 3 with an empty term and breaks at the
// first key of field 4 or above. This relies on keys sorting by field ID.
base::Error Reader::VisitTerms(const base::Context& ctx, uint32_t fieldID, const TermVisitor& visitor) const {
  if (!visitor) return base::NewError("segment: term visitor is required");
  ASSIGN_OR_RETURN(snapshotRead read, snapshotRead::Begin(*store_));
  orbelkv::IteratorOptions o;
  o.Context = ctx;
  orbelkv::Iterator& it = read.NewIterator(*families_.Terms, o);
  std::string prefix;
  RETURN_IF_ERROR(codec::AppendTermKey(&prefix, fieldID, {}));
  for (it.Seek(prefix); it.Valid(); it.Next()) {
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(const codec::TermKey key, codec::DecodeTermKey(it.Key()));
    if (key.FieldID < fieldID) continue;
    if (key.FieldID > fieldID) break;
    auto m = codec::DecodeTermMetadata(it.Value());
    if (!m) return base::Errorf("segment: decode term metadata: %w", m.error());
    RETURN_IF_ERROR(visitor(key.Term, *m));
  }
  return it.Err();
}

// Returns the first terms in key order, not a random choice, so a small limit may see a single
// field. A limit of 0 returns before the store is touched.
base::Result<std::vector<SampleTerm>> Reader::SampleTerms(const base::Context& ctx, int64_t limit) const {
  if (limit < 0) return base::Err(base::NewError("segment: reader and non-negative sample limit are required"));
  std::vector<SampleTerm> out;
  if (limit == 0) return out;
  ASSIGN_OR_RETURN(snapshotRead read, snapshotRead::Begin(*store_));
  orbelkv::IteratorOptions o;
  o.Context = ctx;
  orbelkv::Iterator& it = read.NewIterator(*families_.Terms, o);
  for (it.SeekToFirst(); it.Valid() && static_cast<int64_t>(out.size()) < limit; it.Next()) {
    auto key = codec::DecodeTermKey(it.Key());
    if (!key) return base::Err(base::Errorf("segment: decode sample term: %w", key.error()));
    out.push_back(SampleTerm{key->FieldID, std::string(key->Term)});
  }
  if (it.Err()) return base::Err(it.Err());
  return out;
}

base::Result<PostingCursor> Reader::NewPostingCursor(const base::Context& ctx, uint64_t termID) const {
  if (closed_.load(std::memory_order_acquire)) return base::Err(orbelkv::ErrClosed);
  return newPostingCursor(ctx, *store_, *families_.Postings, termID, postingsCache_.get());
}

base::Result<DocValuesCursor> Reader::NewDocValuesCursor(const base::Context& ctx) const {
  if (closed_.load(std::memory_order_acquire)) return base::Err(orbelkv::ErrClosed);
  return newDocValuesCursor(ctx, *store_, *families_.DocValues, docValuesCache_.get());
}

// The result is shared with the cache, so a caller's copy stays valid whatever the cache later
// drops. Entries are keyed by term and field offset together.
base::Result<std::shared_ptr<const PostingImpacts>> Reader::TermImpacts(const base::Context& ctx, uint64_t termID,
                                                                        size_t fieldOffset) const {
  // A done context or a closed reader takes the store's way and its error.
  if (!closed_.load(std::memory_order_acquire) && !ctx.Err()) {
    if (auto kept = impactsCache_->find(termID, fieldOffset)) return kept;
  }
  ASSIGN_OR_RETURN(PostingCursor postings, NewPostingCursor(ctx, termID));
  auto docValues = NewDocValuesCursor(ctx);
  if (!docValues) {
    (void)postings.Close();  // the open failure is what matters
    return base::Err(docValues.error());
  }
  auto computed = computePostingImpacts(postings, *docValues, fieldOffset);
  // Both cursors are closed before any error is looked at. A compute error wins over a close
  // error, and the doc values' close error over the postings'; any of them keeps the result out of
  // the cache.
  base::Error closeErr = docValues->Close();
  if (base::Error err = postings.Close(); err && !closeErr) closeErr = err;
  if (!computed) return base::Err(computed.error());
  if (closeErr) return base::Err(closeErr);
  auto impacts = std::make_shared<const PostingImpacts>(std::move(*computed));
  impactsCache_->admit(termID, fieldOffset, impacts);
  return impacts;
}

}  // namespace quorvantis::segment
