#include "internal/segment/read/reader.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <limits>
#include <mutex>

#include "base/format.h"
#include "base/io.h"
#include "internal/codec/keys.h"
#include "internal/segment/read/docvalues_cache.h"
#include "internal/segment/read/postings_cache.h"
#include "internal/segment/snapshot_read.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/errors.h"
#include "orbelkv/iterator.h"

namespace quorvantis::segment {

static_assert(ReaderBudgets{}.PostingsBytes == postingsCache::kDefaultBudgetBytes);
static_assert(ReaderBudgets{}.DocValuesBytes == docValuesCache::kDefaultBudgetBytes);

namespace {

std::mutex budgetsMu;
ReaderBudgets budgets;  // guarded by budgetsMu

}  // namespace

void SetReaderBudgets(const ReaderBudgets& b) {
  std::lock_guard lock(budgetsMu);
  budgets = ReaderBudgets{std::max<int64_t>(b.PostingsBytes, 0), std::max<int64_t>(b.ImpactsBytes, 0),
                          std::max<int64_t>(b.DocValuesBytes, 0), std::max<int64_t>(b.TableBytes, 0),
                          std::max<int64_t>(b.WarmImpactsBytes, 0)};
}

ReaderBudgets CurrentReaderBudgets() {
  std::lock_guard lock(budgetsMu);
  return budgets;
}

base::Result<std::unique_ptr<Reader>> newReaderWithIdentity(std::unique_ptr<orbelkv::DB>& store, StorageMode mode,
                                                            codec::SegmentMetadata metadata,
                                                            AuthoritativeSegmentIdentity identity) {
  base::StringReader schemaReader(metadata.Schema);
  ASSIGN_OR_RETURN(segment::Schema schema, DecodeSchema(&schemaReader));
  std::unique_ptr<Reader> r(new Reader());
  r->families_ = storage::ColumnFamiliesFromDB(*store);
  r->metadata_ = std::move(metadata);
  r->schema_ = std::move(schema);
  r->mode_ = std::move(mode);
  r->identity_ = std::move(identity);
  const ReaderBudgets b = CurrentReaderBudgets();
  r->docValuesCache_ = std::make_unique<docValuesCache>(b.DocValuesBytes);
  r->postingsCache_ = std::make_unique<postingsCache>(b.PostingsBytes);
  r->impactsCache_ = std::make_unique<postingImpactsCache>(b.ImpactsBytes, Reader::kPartialImpactsFromBlocks);
  r->tableBudget_ = b.TableBytes;
  r->warmBudget_ = std::min(b.WarmImpactsBytes, b.ImpactsBytes / 2);
  r->store_ = std::move(store);
  if (r->mode_ == kRemoteBlocks) r->SetPrefetchInFlight(Reader::kDefaultPrefetchInFlight);
  r->startTables();
  return r;
}

base::Result<std::unique_ptr<Reader>> newReader(std::unique_ptr<orbelkv::DB>& store, StorageMode mode,
                                                codec::SegmentMetadata metadata) {
  return newReaderWithIdentity(store, std::move(mode), std::move(metadata), AuthoritativeSegmentIdentity());
}

Reader::~Reader() { (void)Close(); }

base::Error Reader::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.store(true, std::memory_order_release);
    if (tablesBuilder_.joinable()) {
      {
        std::lock_guard lock(groupMu_);
        groupStopping_ = true;
      }
      groupChanged_.notify_all();
      cancelTables_();
      tablesBuilder_.join();
    }
    closeErr_ = store_->Close();
  });
  return closeErr_;
}

bool Reader::SharesAuthoritativeIdentity(const Reader* other) const {
  return other != nullptr && identity_.same(other->identity_);
}

base::Result<std::optional<codec::TermMetadata>> Reader::LookupTerm(const base::Context& ctx, uint32_t fieldID,
                                                                    std::string_view term) const {
  ASSIGN_OR_RETURN(termLookup found, lookupTermMemo(ctx, fieldID, term));
  return std::move(found.metadata);
}

base::Result<termLookup> Reader::lookupTermMemo(const base::Context& ctx, uint32_t fieldID,
                                                std::string_view term) const {
  std::string key;
  RETURN_IF_ERROR(codec::AppendTermKey(&key, fieldID, term));
  std::atomic<const termEntry*>& recent = recentTerms_[std::hash<std::string>{}(key) % kRecentTerms];
  // A done context or a closed reader takes the store's way and its error.
  if (!closed_.load(std::memory_order_acquire) && !ctx.Err()) {
    if (const termEntry* e = recent.load(std::memory_order_acquire); e != nullptr && e->first == key) {
      return termLookup{e->second.metadata, &e->second};
    }
    std::shared_lock lock(termsMu_);
    if (const termEntry* it = terms_.find(key); it != nullptr) {
      recent.store(it, std::memory_order_release);
      return termLookup{it->second.metadata, &it->second};
    }
  }
  ASSIGN_OR_RETURN(std::optional<codec::TermMetadata> found, lookupTermInStore(ctx, key));
  std::unique_lock lock(termsMu_);
  if (termEntry* it = terms_.find(key); it != nullptr) return termLookup{std::move(found), &it->second};
  if (terms_.size() >= kRememberedTerms) return termLookup{std::move(found), nullptr};
  termEntry* const it = terms_.try_emplace(std::move(key)).first;
  termMemo& memo = it->second;
  memo.metadata = found;
  // Published once its metadata is set: a reader of the slot sees both.
  recent.store(it, std::memory_order_release);
  return termLookup{std::move(found), &memo};
}

base::Result<std::optional<codec::TermMetadata>> Reader::lookupTermInStore(const base::Context& ctx,
                                                                           const std::string& key) const {
  waitForStoreTables(ctx);
  // A point read: the filter, the block through the table file's mapping
  // and its key index, with no read view or iterator to set up and tear
  // down (a tenth of a rare word's query).
  auto v = store_->GetContext(ctx, families_.Terms.get(), key);
  if (!v) {
    // The sentinel itself is an absent key; a read that failed may wrap it
    // (a table object missing from the store) and is reported.
    if (v.error() == orbelkv::ErrNotFound) return std::optional<codec::TermMetadata>();
    return base::Err(v.error());
  }
  auto m = codec::DecodeTermMetadata(*v);
  if (!m) return base::Err(base::Errorf("segment: decode term metadata: %w", m.error()));
  return std::optional<codec::TermMetadata>(*m);
}

base::Result<bool> Reader::HasTerm(const base::Context& ctx, uint32_t fieldID, std::string_view term) const {
  ASSIGN_OR_RETURN(const auto m, LookupTerm(ctx, fieldID, term));
  return m.has_value();
}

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

base::Result<PostingCursor> Reader::NewPostingCursor(const base::Context& ctx, uint64_t termID,
                                                     const termMemo* memo) const {
  if (closed_.load(std::memory_order_acquire)) return base::Err(orbelkv::ErrClosed);
  waitForStoreTables(ctx);
  if (memo != nullptr && !(memo->metadata && memo->metadata->TermID == termID)) memo = nullptr;  // another term's
  const cachedPostings* list = nullptr;
  if (memo != nullptr) {
    list = memo->postings.load(std::memory_order_acquire);
    if (list == nullptr) {
      list = postingsCache_->find(termID);
      if (list != nullptr) memo->postings.store(list, std::memory_order_release);
    }
  }
  return newPostingCursor(ctx, *store_, *families_.Postings, termID, postingsCache_.get(), list);
}

base::Result<DocValuesCursor> Reader::NewDocValuesCursor(const base::Context& ctx) const {
  if (closed_.load(std::memory_order_acquire)) return base::Err(orbelkv::ErrClosed);
  waitForStoreTables(ctx);
  return newDocValuesCursor(ctx, *store_, *families_.DocValues, docValuesCache_.get());
}

base::Result<std::shared_ptr<const PostingImpacts>> Reader::TermImpacts(const base::Context& ctx, uint64_t termID,
                                                                        size_t fieldOffset,
                                                                        const termMemo* memo) const {
  if (memo != nullptr && !(memo->metadata && memo->metadata->TermID == termID)) memo = nullptr;  // another term's
  uint32_t askedBefore = 0;  // served partial so often since they were kept
  // A done context or a closed reader takes the store's way and its error.
  if (!closed_.load(std::memory_order_acquire) && !ctx.Err()) {
    if (std::shared_ptr<const keptImpacts> kept = impactsCache_->find(termID, fieldOffset)) {
      return sharedImpacts(std::move(kept));
    }
    if (std::shared_ptr<const keptPartialImpacts> partial = impactsCache_->findPartial(termID, fieldOffset)) {
      // Partial impacts serve a term a few times after they were kept (its
      // whole ones evicted, or never worked out); asked more often, a term
      // whose whole impacts fit is worked out whole and kept again, so
      // that the terms queries keep asking for are kept whole, where a
      // term asked once in a while costs no whole computation. A term
      // worked out whole n times before (evicted each time) must be asked
      // four times as often again for each, and may push out only terms
      // used less: terms that keep pushing each other out (more of them
      // asked than the budget holds) settle on partial impacts instead of
      // being worked out again and again.
      const PostingImpacts& p = *partial->impacts;
      const int64_t whole = leastImpactBytes(p.count(), p.BlockEnds.size());
      const uint32_t before = memo != nullptr ? memo->wholeImpacts.load(std::memory_order_relaxed) : 0;
      const uint64_t serves = uint64_t{impactsCache_->servesBeforeWhole(whole)}
                              << (2 * std::min<uint32_t>(before > 0 ? before - 1 : 0, 16));
      const uint32_t served = partial->served.fetch_add(1, std::memory_order_relaxed);
      if (!impactsCache_->fits(whole) || served < serves || !impactsCache_->fitsBeside(whole, served)) {
        return partial->impacts;
      }
      askedBefore = served + 1;
    } else if (memo != nullptr && memo->metadata->BlockCount >= kPartialImpactsFromBlocks) {
      // Whole impacts that will never be kept are worked out once, and
      // kept partial: worked out for every query that names the term, they
      // would cost a doc-value look-up per posting of the list each time,
      // where the walk reads a few of its blocks. When not even partial
      // ones would be kept, the blocks' headers give them; so do they for
      // a term worked out whole before whose impacts were all evicted
      // since, when partial ones are kept (they are worked out whole again
      // when asked often enough, as above).
      const bool wholeFits =
          impactsCache_->fits(leastImpactBytes(memo->metadata->DocumentFrequency, memo->metadata->BlockCount));
      const bool partialFits = impactsCache_->partialFits(leastPartialImpactBytes(memo->metadata->BlockCount));
      if ((!wholeFits && !partialFits) || (partialFits && memo->wholeImpacts.load(std::memory_order_relaxed) > 0)) {
        return partialImpacts(ctx, termID, fieldOffset, memo);
      }
    }
  }
  if (tablesPending()) {
    // Worked out now, every posting of the list would read its row, each a
    // doc-value block decoded for one row (milliseconds for a list of a few
    // blocks, hundreds for a long one): waiting for the tables, which their
    // thread is building, costs this thread nothing and the query no more
    // time than building them here did.
    tableWaits_.fetch_add(1, std::memory_order_relaxed);
    (void)waitForTables(ctx);
  }
  if (waitForWarm(ctx, termID, fieldOffset)) {
    // Worked out by the reader's own thread meanwhile, and kept unless
    // evicted since.
    if (std::shared_ptr<const keptImpacts> kept = impactsCache_->find(termID, fieldOffset)) {
      return sharedImpacts(std::move(kept));
    }
  }
  return workOutImpacts(ctx, termID, fieldOffset, memo, askedBefore, true);
}

base::Result<std::shared_ptr<const PostingImpacts>> Reader::workOutImpacts(const base::Context& ctx,
                                                                           uint64_t termID, size_t fieldOffset,
                                                                           const termMemo* memo,
                                                                           uint32_t askedBefore, bool asked) const {
  ASSIGN_OR_RETURN(PostingCursor postings, NewPostingCursor(ctx, termID));
  if (memo != nullptr) {
    // No list holds more postings than the segment has documents.
    const uint64_t most = metadata_.DocumentCount;
    postings.ExpectPostings(std::min(uint64_t{memo->metadata->DocumentFrequency}, most),
                            std::min(uint64_t{memo->metadata->BlockCount}, most));
  }
  auto docValues = NewDocValuesCursor(ctx);
  if (!docValues) {
    (void)postings.Close();  // the open failure is what matters
    return base::Err(docValues.error());
  }
  const rowColumns rows = columns(ctx, fieldOffset);
  auto computed = computePostingImpacts(postings, *docValues, fieldOffset, &rows);
  base::Error closeErr = docValues->Close();
  if (base::Error err = postings.Close(); err && !closeErr) closeErr = err;
  if (!computed) return base::Err(computed.error());
  if (closeErr) return base::Err(closeErr);
  auto impacts = std::make_shared<const PostingImpacts>(std::move(*computed));
  if (asked && memo != nullptr && impacts->BlockEnds.size() >= kPartialImpactsFromBlocks) {
    memo->wholeImpacts.fetch_add(1, std::memory_order_relaxed);
  }
  if (std::shared_ptr<const keptImpacts> kept = impactsCache_->admit(termID, fieldOffset, impacts, askedBefore)) {
    return sharedImpacts(std::move(kept));
  }
  if (impacts->BlockEnds.size() >= kPartialImpactsFromBlocks && !closed_.load(std::memory_order_acquire)) {
    // Not kept: later queries get them partial.
    (void)impactsCache_->admitPartial(termID, fieldOffset,
                                      std::make_shared<const PostingImpacts>(withoutPostings(*impacts)));
  }
  return impacts;
}

base::Result<std::shared_ptr<const PostingImpacts>> Reader::partialImpacts(const base::Context& ctx,
                                                                           uint64_t termID, size_t fieldOffset,
                                                                           const termMemo* memo) const {
  ASSIGN_OR_RETURN(PostingCursor postings, NewPostingCursor(ctx, termID, memo));
  auto summarized = summarizePostingBlocks(postings);
  base::Error closeErr = postings.Close();
  if (!summarized) return base::Err(summarized.error());
  if (closeErr) return base::Err(closeErr);
  return impactsCache_->admitPartial(termID, fieldOffset,
                                     std::make_shared<const PostingImpacts>(std::move(*summarized)));
}

const keptImpacts* Reader::keptImpactsOf(const base::Context& ctx, uint64_t termID, size_t fieldOffset,
                                         const PostingImpacts& impacts) const {
  if (closed_.load(std::memory_order_acquire) || ctx.Err()) return nullptr;
  // The entry that keeps these very impacts, through their link: no find
  // in the cache (its lock and hash) for each of a walk's asks. Valid
  // while the caller holds impacts as TermImpacts gave them.
  const keptImpacts* kept = impacts.KeptBy.entry;
  if (kept == nullptr || kept->termID != termID || kept->fieldOffset != fieldOffset) return nullptr;
  return kept;
}

const PostingsByPair* Reader::TermPostingsByPair(const base::Context& ctx, uint64_t termID, size_t fieldOffset,
                                                 const PostingImpacts& impacts, const termMemo*) const {
  // Grouped by the reader's own thread when it works the term out at open.
  (void)waitForWarm(ctx, termID, fieldOffset);
  const keptImpacts* kept = keptImpactsOf(ctx, termID, fieldOffset, impacts);
  if (kept == nullptr) return nullptr;
  if (const PostingsByPair* g = kept->byPair.load(std::memory_order_acquire)) return g;
  if (groupsLater_ && kept->impacts->BlockEnds.size() >= kGroupLaterFromBlocks) {
    // A long list is grouped on the reader's thread once a walk asks for
    // it, not on the asking query's, which waits for that when the thread
    // is free for it, else walks the list in ordinal order. Lists that
    // only longer queries worked out are not grouped at all: their
    // groupings would take the impacts' budget from the kept impacts of
    // other terms, each worked out again when asked.
    grouping g = awaitGrouping(ctx, *kept);
    if (g == grouping::kNotQueued) {
      std::shared_ptr<const keptImpacts> shared = impactsCache_->find(termID, fieldOffset);
      if (shared.get() != kept) return impactsCache_->byPair(*kept);  // evicted meanwhile: for this query alone
      queueGrouping(std::move(shared));
      g = awaitGrouping(ctx, *kept);
    }
    // Null when the grouping was refused, or waits behind others.
    return g == grouping::kBehind ? nullptr : kept->byPair.load(std::memory_order_acquire);
  }
  return impactsCache_->byPair(*kept);
}

const PostingsByPair* Reader::keptPostingsByPair(const base::Context& ctx, uint64_t termID, size_t fieldOffset,
                                                 const PostingImpacts& impacts) const {
  const keptImpacts* kept = keptImpactsOf(ctx, termID, fieldOffset, impacts);
  return kept == nullptr ? nullptr : kept->byPair.load(std::memory_order_acquire);
}

const PostingsByOrdinal* Reader::TermPostingsByOrdinal(const base::Context& ctx, uint64_t termID, size_t fieldOffset,
                                                       const PostingImpacts& impacts, const termMemo* memo) const {
  if (memo != nullptr && !(memo->metadata && memo->metadata->TermID == termID)) memo = nullptr;  // another term's
  (void)waitForWarm(ctx, termID, fieldOffset);
  const keptImpacts* kept = keptImpactsOf(ctx, termID, fieldOffset, impacts);
  if (kept == nullptr) return nullptr;
  if (const PostingsByOrdinal* g = kept->byOrdinal.load(std::memory_order_acquire)) return g;
  (void)awaitGrouping(ctx, *kept);
  const cachedPostings* list = memo != nullptr ? memo->postings.load(std::memory_order_acquire) : nullptr;
  if (list == nullptr) list = postingsCache_->find(termID);
  if (list == nullptr) return nullptr;
  return impactsCache_->byOrdinal(*kept, list->Ordinals);
}

std::span<const codec::DocumentID> Reader::publicIDs(const base::Context&) const {
  if (publicIDsBuilt_.load(std::memory_order_acquire)) return publicIDTable_;
  return {};
}

bool Reader::waitForTables(const base::Context& ctx) const {
  (void)tablesOver_.Wait(ctx);
  return publicIDsBuilt_.load(std::memory_order_acquire);
}

void Reader::startTables() {
  // Only a segment on local disk: a remote one would fetch every doc-value
  // block for the tables, and every table's index to open them.
  if (mode_ != kHydrateFull) {
    publicIDsRefused_.store(true, std::memory_order_release);
    tablesOver_.Set();
    storeTablesOpened_.Set();
    warmOver_.Set();
    return;
  }
  const uint64_t n = metadata_.DocumentCount;
  if (n == 0 || n * sizeof(codec::DocumentID) > static_cast<uint64_t>(tableBudget_)) {
    publicIDsRefused_.store(true, std::memory_order_release);
    tablesOver_.Set();
  }
  std::tie(tablesCtx_, cancelTables_) = base::WithCancel(base::Background());
  groupsLater_ = true;
  tablesBuilder_ = std::thread([this] {
    openStoreTables(tablesCtx_);
    storeTablesOpened_.Set();
    if (!publicIDsRefused_.load(std::memory_order_acquire)) buildTables(tablesCtx_);
    warmLists(tablesCtx_);
    groupQueued();
  });
}

void Reader::openStoreTables(const base::Context& ctx) const {
  const std::array<orbelkv::ColumnFamily*, 3> read{families_.Terms.get(), families_.Postings.get(),
                                                   families_.DocValues.get()};
  std::vector<std::pair<orbelkv::ColumnFamily*, std::string>> tables;  // family, smallest key
  std::vector<std::string> names;
  for (orbelkv::ColumnFamily* f : read) names.push_back(f->Name());
  for (orbelkv::ChangedSSTable& t : store_->SSTablesSince(0)) {
    const auto it = std::find(names.begin(), names.end(), t.CF);
    if (it != names.end()) tables.emplace_back(read[it - names.begin()], std::move(t.MinKey));
  }
  // More than the cache keeps open would push one another out.
  const int most = store_->TableCacheStats().MaxOpen;
  if (most > 0 && tables.size() > static_cast<size_t>(most)) return;
  for (const auto& [family, key] : tables) {
    if (ctx.Err()) return;  // the reader closing
    auto snapshot = snapshotRead::Begin(*store_);
    if (!snapshot) return;
    orbelkv::IteratorOptions o;
    o.Context = ctx;
    o.LowerBound = key;
    o.UpperBound = key;
    o.UpperInclusive = true;
    // Their pages are mapped in here, not at the first touch of each by a
    // query's read.
    o.MapTablesIn = true;
    // Bounds of one key open just the tables that span it, this one among
    // them; the seek reaches it in a level of many.
    snapshot->NewIterator(*family, o).Seek(key);
    (void)snapshot->Close();
  }
}

void Reader::waitForStoreTables(const base::Context& ctx) const { (void)storeTablesOpened_.Wait(ctx); }

namespace {

// Table builds held back (holdTableBuilds), and the builders waiting.
std::mutex heldMu;
std::condition_variable heldChanged;
bool held = false;         // guarded by heldMu
bool warmingHeld = false;  // guarded by heldMu

// Waits while *flag (guarded by heldMu) holds, or until ctx is done.
void waitWhileHeld(const base::Context& ctx, const bool* flag) {
  std::unique_lock lock(heldMu);
  while (*flag && !ctx.Err()) heldChanged.wait_for(lock, std::chrono::milliseconds(5));
}

}  // namespace

void Reader::holdTableBuilds(bool hold) {
  std::lock_guard lock(heldMu);
  held = hold;
  heldChanged.notify_all();
}

void Reader::holdWarming(bool hold) {
  std::lock_guard lock(heldMu);
  warmingHeld = hold;
  heldChanged.notify_all();
}

bool Reader::tablesPending() const {
  return !publicIDsBuilt_.load(std::memory_order_acquire) && !publicIDsRefused_.load(std::memory_order_acquire);
}

void Reader::buildTables(const base::Context& ctx) {
  waitWhileHeld(ctx, &held);
  // Before the tables are over: a term's impacts that waited for them
  // know whether the term is among the lists worked out next.
  chooseWarmLists(ctx);
  std::vector<codec::DocumentID> ids;
  std::vector<uint32_t> lengths;
  size_t width = 0;
  auto dense = readRows(ctx, &ids, &lengths, &width);
  // A gap or a fault: the callers' row reads meet and report the same.
  if (dense && *dense) {
    auto notRising = [](const codec::DocumentID& a, const codec::DocumentID& b) { return !(a < b); };
    publicIDsAscend_ = std::adjacent_find(ids.begin(), ids.end(), notRising) == ids.end();
    publicIDTable_ = std::move(ids);
    fieldLengthTable_ = std::move(lengths);
    lengthColumns_ = fieldLengthTable_.empty() ? 0 : width;
  }
  if (dense && *dense) {
    publicIDsBuilt_.store(true, std::memory_order_release);
  } else {
    publicIDsRefused_.store(true, std::memory_order_release);
  }
  tablesOver_.Set();
}

void Reader::chooseWarmLists(const base::Context& ctx) {
  struct candidate {
    uint64_t postings = 0;
    uint64_t blocks = 0;
    uint64_t termID = 0;
    uint32_t fieldID = 0;
    std::string term;
  };
  std::vector<candidate> found;
  const int64_t budget = warmBudget_;
  auto walk = [&]() -> base::Error {
    ASSIGN_OR_RETURN(snapshotRead read, snapshotRead::Begin(*store_));
    orbelkv::IteratorOptions o;
    o.Context = ctx;
    orbelkv::Iterator& it = read.NewIterator(*families_.Terms, o);
    for (it.SeekToFirst(); it.Valid(); it.Next()) {
      auto m = codec::DecodeTermMetadata(it.Value());
      if (!m) return base::Errorf("segment: decode term metadata: %w", m.error());
      if (m->BlockCount < kPartialImpactsFromBlocks) continue;
      if (leastImpactBytes(m->DocumentFrequency, m->BlockCount) > budget) continue;
      ASSIGN_OR_RETURN(const codec::TermKey key, codec::DecodeTermKey(it.Key()));
      found.push_back(candidate{m->DocumentFrequency, m->BlockCount, m->TermID, key.FieldID, std::string(key.Term)});
    }
    if (base::Error err = it.Err()) return err;
    return read.Close();
  };
  if (budget > 0 && !walk()) {
    // The longest first, as many as fit: the whole impacts, the postings
    // grouped by pair and, at most, the index by ordinal.
    std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
      return a.postings != b.postings ? a.postings > b.postings : a.termID < b.termID;
    });
    const int64_t index = static_cast<int64_t>(sizeof(PostingsByOrdinal::line)) *
                          (metadata_.DocumentCount / PostingsByOrdinal::kSpan + 1);
    int64_t used = 0;
    for (candidate& c : found) {
      if (warm_.size() == kMostWarmLists) break;
      const std::optional<size_t> offset = indexedFieldOffset(c.fieldID);
      if (!offset) continue;
      const int64_t bytes = leastImpactBytes(c.postings, c.blocks) +
                            static_cast<int64_t>((c.postings + 1) * sizeof(uint32_t)) + index;
      if (used + bytes > budget) continue;
      used += bytes;
      auto w = std::make_unique<warmList>();
      w->termID = c.termID;
      w->fieldOffset = *offset;
      w->fieldID = c.fieldID;
      w->term = std::move(c.term);
      warm_.push_back(std::move(w));
    }
  }
  warmChosen_.store(true, std::memory_order_release);
}

std::optional<size_t> Reader::indexedFieldOffset(uint32_t fieldID) const {
  // The place of the field among the indexed fields in field-ID order (the
  // order of a doc-value row's lengths).
  bool indexed = false;
  size_t before = 0;
  for (const segment::Field& f : schema_.Fields) {
    if (!f.Indexed) continue;
    if (f.ID == fieldID) indexed = true;
    if (f.ID < fieldID) before++;
  }
  return indexed ? std::optional<size_t>(before) : std::nullopt;
}

void Reader::warmLists(const base::Context& ctx) {
  if (publicIDsBuilt_.load(std::memory_order_acquire)) {
    waitWhileHeld(ctx, &warmingHeld);
    for (const std::unique_ptr<warmList>& w : warm_) {
      if (ctx.Err()) break;
      // A fault is left to the term's own queries, which meet it again.
      auto lookup = lookupTermMemo(ctx, w->fieldID, w->term);
      const termMemo* memo = lookup ? lookup->memo : nullptr;
      std::shared_ptr<const keptImpacts> kept = impactsCache_->find(w->termID, w->fieldOffset);
      if (kept == nullptr) {
        auto worked = workOutImpacts(ctx, w->termID, w->fieldOffset, memo, 0, false);
        if (worked) kept = impactsCache_->find(w->termID, w->fieldOffset);
      }
      if (kept != nullptr && kept->impacts.get() != nullptr && !ctx.Err()) groupKept(*kept);
      w->done.Set();
    }
  }
  for (const std::unique_ptr<warmList>& w : warm_) w->done.Set();
  {
    // The thread only groups from now on: a query may wait for its
    // grouping once the lists are worked out (waitForWarmedLists).
    std::lock_guard lock(groupMu_);
    groupWorking_ = true;
  }
  warmOver_.Set();
}

void Reader::groupKept(const keptImpacts& kept) const {
  (void)impactsCache_->byPair(kept);
  if (const cachedPostings* list = postingsCache_->find(kept.termID)) {
    (void)impactsCache_->byOrdinal(kept, list->Ordinals);
  }
}

bool Reader::waitForWarm(const base::Context& ctx, uint64_t termID, size_t fieldOffset) const {
  if (warmOver_.IsSet() || !warmChosen_.load(std::memory_order_acquire)) return false;
  for (const std::unique_ptr<warmList>& w : warm_) {
    if (w->termID != termID || w->fieldOffset != fieldOffset) continue;
    if (w->done.IsSet()) return true;
    warmWaits_.fetch_add(1, std::memory_order_relaxed);
    (void)w->done.Wait(ctx);
    return true;
  }
  return false;
}

void Reader::queueGrouping(std::shared_ptr<const keptImpacts> kept) const {
  if (!groupsLater_) return;
  {
    std::lock_guard lock(groupMu_);
    if (groupStopping_ || groupJobs_.contains(kept.get())) return;
    auto job = std::make_shared<groupJob>();
    job->kept = std::move(kept);
    groupJobs_.emplace(job->kept.get(), job);
    groupQueue_.push_back(std::move(job));
  }
  groupChanged_.notify_all();
}

void Reader::groupQueued() {
  std::unique_lock lock(groupMu_);
  while (true) {
    groupChanged_.wait(lock, [this] { return groupStopping_ || !groupQueue_.empty(); });
    if (groupStopping_) break;
    std::shared_ptr<groupJob> job = std::move(groupQueue_.front());
    groupQueue_.pop_front();
    job->started = true;
    lock.unlock();
    const keptImpacts& kept = *job->kept;
    groupKept(kept);
    groupedLater_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    groupJobs_.erase(&kept);
    job->done.Set();
    groupChanged_.notify_all();
  }
  // Closing: whoever waits on a job goes on (and meets the closed reader).
  for (const std::shared_ptr<groupJob>& job : groupQueue_) job->done.Set();
  groupQueue_.clear();
  groupJobs_.clear();
}

Reader::grouping Reader::awaitGrouping(const base::Context& ctx, const keptImpacts& kept) const {
  // Behind this many others, a grouping is not waited for: a burst of long
  // lists asked for at once would make a query wait for them all.
  constexpr size_t kMostAhead = 2;
  std::shared_ptr<groupJob> job;
  {
    std::lock_guard lock(groupMu_);
    const auto it = groupJobs_.find(&kept);
    if (it == groupJobs_.end()) return grouping::kNotQueued;
    job = it->second;
    if (!job->started) {
      // Before the thread's loop begins (the tables or the longest lists
      // still being worked out), or behind others: left in the queue.
      size_t ahead = groupWorking_ ? 0 : kMostAhead + 1;
      for (const std::shared_ptr<groupJob>& j : groupQueue_) {
        if (j == job) break;
        ahead++;
      }
      if (ahead > kMostAhead) return grouping::kBehind;
    }
  }
  groupWaits_.fetch_add(1, std::memory_order_relaxed);
  (void)job->done.Wait(ctx);
  return grouping::kWaited;
}

void Reader::waitForGrouping(const base::Context& ctx) const {
  std::vector<std::shared_ptr<groupJob>> jobs;
  {
    std::lock_guard lock(groupMu_);
    for (const auto& [entry, job] : groupJobs_) jobs.push_back(job);
  }
  for (const std::shared_ptr<groupJob>& job : jobs) (void)job->done.Wait(ctx);
}

std::vector<std::pair<uint64_t, size_t>> Reader::warmedLists() const {
  std::vector<std::pair<uint64_t, size_t>> out;
  if (!warmChosen_.load(std::memory_order_acquire)) return out;
  for (const std::unique_ptr<warmList>& w : warm_) out.emplace_back(w->termID, w->fieldOffset);
  return out;
}

bool Reader::waitForWarmedLists(const base::Context& ctx) const {
  (void)warmOver_.Wait(ctx);
  return warmOver_.IsSet();
}

std::span<const uint32_t> Reader::fieldLengths(const base::Context& ctx, size_t fieldOffset) const {
  const size_t n = publicIDs(ctx).size();
  if (n == 0 || fieldOffset >= lengthColumns_) return {};
  return std::span<const uint32_t>(fieldLengthTable_).subspan(fieldOffset * n, n);
}

rowColumns Reader::columns(const base::Context& ctx, size_t fieldOffset) const {
  rowColumns out;
  out.ids = publicIDs(ctx);
  if (out.ids.empty()) return out;  // not built: its order is not written yet
  out.idsAscend = publicIDsAscend();
  out.lengths = fieldLengths(ctx, fieldOffset);
  return out;
}

base::Result<bool> Reader::readRows(const base::Context& ctx, std::vector<codec::DocumentID>* ids,
                                    std::vector<uint32_t>* lengths, size_t* width) const {
  const uint32_t n = metadata_.DocumentCount;
  ASSIGN_OR_RETURN(DocValuesCursor rows, NewDocValuesCursor(ctx));
  ids->reserve(n);
  bool dense = true;
  bool columns = true;
  for (uint32_t l = 1; l <= n && dense; l++) {
    if (l % 4096 == 0 && ctx.Err()) break;  // the reader closing
    dense = rows.Next() && rows.Ordinal() == l;
    if (!dense) break;
    ids->push_back(rows.PublicID());
    if (!columns) continue;
    const std::span<const uint32_t> row = rows.FieldLengths();
    if (l == 1) {
      *width = row.size();
      if (uint64_t{n} * row.size() * sizeof(uint32_t) > static_cast<uint64_t>(tableBudget_)) {
        columns = false;
        continue;
      }
      lengths->resize(size_t{n} * row.size());
    }
    if (row.size() != *width) {
      columns = false;  // rows of another width: the callers read them
      continue;
    }
    for (size_t c = 0; c < row.size(); c++) (*lengths)[c * n + (l - 1)] = row[c];
  }
  if (!columns) {
    lengths->clear();
    lengths->shrink_to_fit();
  }
  base::Error err = rows.Err();
  if (!err) err = ctx.Err();
  if (base::Error closeErr = rows.Close(); closeErr && !err) err = closeErr;
  if (err) return base::Err(err);
  return dense;
}

namespace {

// Doc-value blocks hold about this many rows: the size of a docvalue
// prefetch is judged by it (a guess only: it never decides what is read).
constexpr uint32_t kRowsPerDocValueBlock = 128;
// The most doc-value blocks one prefetch call fetches, so that what it
// keeps stays well within the block cache until the walk reads it.
constexpr uint32_t kDocValueBlocksPerPrefetch = 1024;

// Prefetches ranges of family through a snapshot of store.
void prefetchFamily(const base::Context& ctx, orbelkv::DB& store, orbelkv::ColumnFamily& family,
                    std::span<const orbelkv::PrefetchRange> ranges, int width) {
  if (ranges.empty()) return;
  auto read = snapshotRead::Begin(store);
  if (!read) return;  // the walk meets the same failure
  orbelkv::IteratorOptions o;
  o.Context = ctx;
  o.CacheAllReads = true;  // as the cursors read
  (void)read->NewIterator(family, o).Prefetch(ranges, width);
  (void)read->Close();
}

}  // namespace

void Reader::prefetchTerms(const base::Context& ctx,
                           std::span<const std::pair<uint32_t, std::string_view>> terms) const {
  const int width = PrefetchInFlight();
  if (width <= 0 || terms.size() < 2 || closed_.load(std::memory_order_acquire) || ctx.Err()) return;
  std::vector<orbelkv::PrefetchRange> ranges;
  {
    std::shared_lock lock(termsMu_);
    for (const auto& [field, term] : terms) {
      std::string key;
      if (codec::AppendTermKey(&key, field, term)) continue;
      if (terms_.contains(key)) continue;
      ranges.push_back(orbelkv::PrefetchRange{key, key, false});
    }
  }
  // One entry's block is read by its lookup as soon as by a prefetch.
  if (ranges.size() < 2) return;
  prefetchFamily(ctx, *store_, *families_.Terms, ranges, width);
}

void Reader::prefetchPostingLists(const base::Context& ctx, std::span<const uint64_t> termIDs) const {
  const int width = PrefetchInFlight();
  if (width <= 0 || closed_.load(std::memory_order_acquire) || ctx.Err()) return;
  std::vector<orbelkv::PrefetchRange> ranges;
  for (const uint64_t id : termIDs) {
    if (id == 0 || postingsCache_->find(id) != nullptr) continue;
    orbelkv::PrefetchRange r;
    if (codec::AppendPostingBlockKey(&r.From, id, 0) ||
        codec::AppendPostingBlockKey(&r.To, id, std::numeric_limits<uint32_t>::max())) {
      continue;
    }
    ranges.push_back(std::move(r));
  }
  prefetchFamily(ctx, *store_, *families_.Postings, ranges, width);
}

void Reader::prefetchDocValueRows(const base::Context& ctx, std::span<const uint32_t> ordinals) const {
  const int width = PrefetchInFlight();
  if (width <= 0 || closed_.load(std::memory_order_acquire)) return;
  std::vector<orbelkv::PrefetchRange> ranges;
  uint32_t blocks = 0;
  uint32_t lastBlock = 0;
  auto flush = [&] {
    prefetchFamily(ctx, *store_, *families_.DocValues, ranges, width);
    ranges.clear();
    blocks = 0;
  };
  for (const uint32_t l : ordinals) {
    if (ctx.Err()) return;
    if (l == 0 || docValuesCache_->find(l) != nullptr) continue;
    // A row lies in the last block that begins at or before it.
    orbelkv::PrefetchRange r;
    if (codec::AppendDocValuesBlockKey(&r.From, l)) continue;
    r.To = r.From;
    r.Floor = true;
    ranges.push_back(std::move(r));
    const uint32_t block = (l - 1) / kRowsPerDocValueBlock + 1;
    if (block != lastBlock) {
      lastBlock = block;
      if (++blocks == kDocValueBlocksPerPrefetch) flush();
    }
  }
  flush();
}

void Reader::prefetchImpactReads(const base::Context& ctx, std::span<const impactTerm> terms) const {
  if (!prefetching() || closed_.load(std::memory_order_acquire) || ctx.Err()) return;
  std::vector<uint64_t> lists;
  for (const impactTerm& t : terms) {
    if (impactsCache_->find(t.termID, t.fieldOffset) != nullptr) continue;
    // Partial impacts read their blocks' rows as the walk reaches them.
    if (impactsCache_->findPartial(t.termID, t.fieldOffset) != nullptr) continue;
    lists.push_back(t.termID);
  }
  prefetchListsAndRows(ctx, lists);
}

void Reader::prefetchListsAndRows(const base::Context& ctx, std::span<const uint64_t> termIDs) const {
  if (!prefetching() || termIDs.empty() || closed_.load(std::memory_order_acquire) || ctx.Err()) return;
  std::vector<uint64_t> lists(termIDs.begin(), termIDs.end());
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  prefetchPostingLists(ctx, lists);
  // The rows of the postings: known once the lists are in (their walks
  // also leave them decoded for the query's own walks).
  std::vector<uint32_t> ordinals;
  for (const uint64_t id : lists) {
    auto c = NewPostingCursor(ctx, id);
    if (!c) return;
    while (c->Next()) ordinals.push_back(c->Ordinal());
    const bool failed = static_cast<bool>(c->Err());
    (void)c->Close();
    if (failed) return;  // the query's walk meets it
  }
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  prefetchDocValueRows(ctx, ordinals);
}

bool Reader::keepsPostingList(uint64_t termID) const { return postingsCache_->find(termID) != nullptr; }

}  // namespace quorvantis::segment
