// Reader: an open segment. One store directory opened read-only, the
// segment's metadata and decoded schema, the storage mode it was opened in
// and, for a published segment, its authoritative identity. Queries look
// terms up and open cursors through it.
//
// A Reader is immutable after construction and may be used by any number of
// threads at once: every read runs in its own snapshot transaction and
// iterator, released on every way out. The owner closes every cursor before
// closing the reader; reads after Close fail with the store's ErrClosed.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/result.h"
#include "internal/codec/document_id.h"
#include "internal/codec/segment_metadata.h"
#include "internal/codec/term_metadata.h"
#include "internal/segment/identity.h"
#include "internal/segment/read/docvalues_cursor.h"
#include "internal/segment/read/posting_cursor.h"
#include "internal/segment/read/posting_impacts_cache.h"
#include "internal/segment/read/sharded_map.h"
#include "internal/segment/schema.h"
#include "internal/storage/segment_schema.h"

namespace orbelkv {
class DB;
}  // namespace orbelkv

namespace quorvantis::segment {

class docValuesCache;
class postingsCache;
struct cachedPostings;

// What a reader remembers of one term it looked up: the outcome and, once
// known, the term's kept posting list, so that a query that looked the
// term up reaches it without a lookup of its own. Filled by the reader;
// lives as long as the reader. (Kept impacts can be evicted, so a memo
// holds none: they are found in the reader's cache.)
struct termMemo {
  std::optional<codec::TermMetadata> metadata;
  mutable std::atomic<const cachedPostings*> postings{nullptr};
  // How often the term's whole impacts were worked out (for a long list).
  mutable std::atomic<uint32_t> wholeImpacts{0};
};

// A term's lookup and the reader's memo of it; no memo once the reader
// remembers as many terms as it keeps, or when the lookup did not reach
// the memo (a done context, a closed reader).
struct termLookup {
  std::optional<codec::TermMetadata> metadata;
  const termMemo* memo = nullptr;
};

// How a segment is read: restored whole onto local disk, or block by block
// from its checkpoint in the object store.
using StorageMode = std::string;
inline constexpr std::string_view kHydrateFull = "HYDRATE_FULL";
inline constexpr std::string_view kRemoteBlocks = "REMOTE_BLOCKS";

struct SampleTerm {
  uint32_t FieldID = 0;
  std::string Term;
  friend bool operator==(const SampleTerm&, const SampleTerm&) = default;
};

// What a reader keeps decoded at most, in bytes: whole posting lists,
// terms' impacts (with their groupings and indexes), doc-value blocks, and
// the tables of public IDs and field lengths (Reader::publicIDs; each
// table on its own). Zero keeps nothing of that kind.
// WarmImpactsBytes: what the longest lists' impacts, worked out at open
// (Reader::warmedLists), take at most, and never more than half of
// ImpactsBytes.
struct ReaderBudgets {
  int64_t PostingsBytes = int64_t{64} << 20;
  int64_t ImpactsBytes = postingImpactsCache::kDefaultBudgetBytes;
  int64_t DocValuesBytes = int64_t{32} << 20;
  int64_t TableBytes = int64_t{32} << 20;
  int64_t WarmImpactsBytes = postingImpactsCache::kDefaultBudgetBytes / 2;
  friend bool operator==(const ReaderBudgets&, const ReaderBudgets&) = default;
};

// The budgets of the readers opened from now on in this process (the
// serving commands set them from their flags before they open anything);
// negative values count as zero.
void SetReaderBudgets(const ReaderBudgets& budgets);
ReaderBudgets CurrentReaderBudgets();

class Reader {
 public:
  // Closes the store if Close was never called.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Closes the store once, however often and from however many threads it
  // is called; every call returns the result of that one close.
  base::Error Close();

  const StorageMode& Mode() const { return mode_; }
  // Copies: a caller may change them freely.
  codec::SegmentMetadata Metadata() const { return metadata_; }
  segment::Schema Schema() const { return schema_; }
  // Views of the same, no copy made, for the per-query paths of the
  // lexical engine; valid for the reader's life.
  const codec::SegmentMetadata& metadataView() const { return metadata_; }
  const segment::Schema& schemaView() const { return schema_; }

  // Both readers carry validated, equal identities. False when other is
  // null, and for any reader opened without a commit, even with itself.
  bool SharesAuthoritativeIdentity(const Reader* other) const;

  // The term's metadata, std::nullopt when absent. One point read; the
  // outcome is remembered, so a term asked for again costs a hash lookup.
  base::Result<std::optional<codec::TermMetadata>> LookupTerm(const base::Context& ctx, uint32_t fieldID,
                                                              std::string_view term) const;
  base::Result<bool> HasTerm(const base::Context& ctx, uint32_t fieldID, std::string_view term) const;
  // LookupTerm with the memo of the term.
  base::Result<termLookup> lookupTermMemo(const base::Context& ctx, uint32_t fieldID, std::string_view term) const;

  // Calls visitor with every term of the field in bytewise order. The term
  // is a view valid only during the call; a visitor's error ends the walk
  // and is returned unchanged.
  using TermVisitor = std::function<base::Error(std::string_view term, const codec::TermMetadata& metadata)>;
  base::Error VisitTerms(const base::Context& ctx, uint32_t fieldID, const TermVisitor& visitor) const;

  // The first limit terms of the dictionary in key order (not a random
  // draw); limit 0 gives an empty list without reading.
  base::Result<std::vector<SampleTerm>> SampleTerms(const base::Context& ctx, int64_t limit) const;

  // Cursors begin their store transaction at their first store read; on a
  // closed reader they are refused at once with the store's ErrClosed.
  // memo, when given, is this reader's memo of termID's term: it spares
  // the cache lookups.
  base::Result<PostingCursor> NewPostingCursor(const base::Context& ctx, uint64_t termID,
                                               const termMemo* memo = nullptr) const;
  base::Result<DocValuesCursor> NewDocValuesCursor(const base::Context& ctx) const;

  // The impacts of termID's postings (see posting_impacts.h), with field
  // lengths taken at fieldOffset of the doc-value rows: the kept ones, else
  // computed now by a walk of the whole list and kept while they fit. A
  // term of kPartialImpactsFromBlocks blocks or more whose whole impacts
  // would not fit (judged on memo's postings before they are worked out,
  // else once they were) gets them partial
  // (PostingImpacts::Partial), the same content less the per-posting
  // pairs, which a partialPostings reads block by block. memo as
  // NewPostingCursor's.
  // A shorter list is worked out whole when its impacts are not kept:
  // that costs about what reading the blocks a walk enters costs, and
  // gives the walk every posting's pair at once.
  // Kept impacts are evicted, least recently asked first, when others need
  // their room; the impacts handed out share ownership of what is kept, so
  // they (and the groupings and indexes below) stay whole while held. A
  // term of kPartialImpactsFromBlocks blocks or more whose whole impacts
  // were evicted is served partial a few times (more for a larger share of
  // the budget: postingImpactsCache::servesBeforeWhole), then worked out
  // whole and kept again.
  static constexpr uint32_t kPartialImpactsFromBlocks = 64;
  base::Result<std::shared_ptr<const PostingImpacts>> TermImpacts(const base::Context& ctx, uint64_t termID,
                                                                  size_t fieldOffset,
                                                                  const termMemo* memo = nullptr) const;

  // The postings of impacts (what TermImpacts gave for termID at
  // fieldOffset) grouped by pair, when the reader keeps those impacts:
  // grouped at the first ask (a long list's on the reader's thread, see
  // kGroupLaterFromBlocks) and kept beside them while the impacts' budget
  // allows. Null otherwise (impacts not kept, or another copy of them
  // kept; a long list's not grouped yet; the budget spent; a done context;
  // a closed reader): the caller then reads the postings themselves. memo as NewPostingCursor's.
  // Valid while the caller holds impacts as TermImpacts gave them.
  const PostingsByPair* TermPostingsByPair(const base::Context& ctx, uint64_t termID, size_t fieldOffset,
                                           const PostingImpacts& impacts, const termMemo* memo = nullptr) const;

  // The grouping TermPostingsByPair would give, when the reader keeps it
  // already; null otherwise, and nothing is grouped, queued or waited for.
  const PostingsByPair* keptPostingsByPair(const base::Context& ctx, uint64_t termID, size_t fieldOffset,
                                           const PostingImpacts& impacts) const;
  // The postings of impacts indexed by ordinal (see PostingsByOrdinal), the
  // same way as TermPostingsByPair, when the reader also keeps the term's
  // list decoded and the list is long enough for the index to cost at most
  // twice its pairs. Null otherwise: the caller then finds ordinals through
  // the impacts' block ends.
  const PostingsByOrdinal* TermPostingsByOrdinal(const base::Context& ctx, uint64_t termID, size_t fieldOffset,
                                                 const PostingImpacts& impacts,
                                                 const termMemo* memo = nullptr) const;

  // The public ID of every ordinal, ordinal l at [l - 1], so that a query
  // needs no doc-value row for an ID. Built by a thread of the reader's own
  // from the moment it opens, for a hydrated segment whose rows cover
  // ordinals 1 to N without a gap and whose table fits the budget
  // (ReaderBudgets::TableBytes when it opened); empty otherwise, and until
  // the build is done: the caller then reads the rows, so no query builds
  // the table on its own thread (a walk of every row: hundreds of
  // milliseconds for a million documents). A build that fails leaves the
  // table empty for good; the row reads report whatever fault it met.
  std::span<const codec::DocumentID> publicIDs(const base::Context& ctx) const;
  // Waits until the build of the tables is over, or ctx is done; whether
  // they are there. For tests and benchmarks that need them.
  bool waitForTables(const base::Context& ctx) const;
  // Whether the tables are still being built (neither there nor refused):
  // a term's impacts worked out meanwhile wait for them (TermImpacts).
  bool tablesPending() const;
  // For tests: while held, the readers' builds of their tables wait to
  // begin (a reader closing still ends its build at once). The store's
  // tables are opened before the hold (see storeTablesOpen).
  static void holdTableBuilds(bool hold);
  // Whether the store tables that queries read (the dictionary's, the
  // posting lists' and the doc-value rows') were opened: their indexes and
  // filters read and decoded, for a hydrated segment by the thread that
  // builds the tables, before it builds them (at ten-fold about 10 ms,
  // which a reader's first query paid otherwise), and the pages of their
  // files mapped in (orbelkv::IteratorOptions::MapTablesIn: about 25 ms at
  // ten-fold, which the reads of the first queries, through the mappings,
  // paid otherwise in faults at their first touch). A query's reads wait for
  // that (waitForStoreTables) rather than open a table beside it. True at
  // once for a remote segment, whose tables open as they are read.
  bool storeTablesOpen() const { return storeTablesOpened_.IsSet(); }
  // Waits until storeTablesOpen, or ctx is done.
  void waitForStoreTables(const base::Context& ctx) const;
  // How often a term's impacts waited for the tables (TermImpacts).
  int64_t tableWaits() const { return tableWaits_.load(std::memory_order_relaxed); }
  // The longest lists' impacts, worked out by the thread that builds the
  // tables once they are built, longest first, and kept with their
  // postings grouped by pair and indexed by ordinal: the first query that
  // names a common word then decodes none of its thousands of blocks and
  // groups none of its postings on its own thread. The lists are chosen
  // from the dictionary before the tables are built (lists of
  // kPartialImpactsFromBlocks blocks or more, as many as fit
  // ReaderBudgets::WarmImpactsBytes when the reader opened); a term's
  // impacts asked for meanwhile wait for that term's (TermImpacts) rather
  // than work them out beside it. None for a segment without the tables.
  // The (term ID, field offset) pairs chosen, longest first; empty until
  // chosen.
  std::vector<std::pair<uint64_t, size_t>> warmedLists() const;
  // Waits until every chosen list is worked out (or given up: a closing
  // reader, a fault, which the term's own queries then meet), or ctx is
  // done; whether it is over. For tests and benchmarks.
  bool waitForWarmedLists(const base::Context& ctx) const;
  // How often a term's impacts waited for the thread that works them out.
  int64_t warmWaits() const { return warmWaits_.load(std::memory_order_relaxed); }
  // A long list's kept impacts (of kGroupLaterFromBlocks blocks or more)
  // whose grouping by pair a query asks for (TermPostingsByPair: a walk by
  // value, mostly of a one-word query over two fields) are grouped by pair
  // and indexed by ordinal on the reader's own thread, for a hydrated
  // segment, where grouping them cost the asking thread from a few
  // hundred microseconds (ten thousand postings) to milliseconds (half a
  // million), many times what its walk costs. A query that asks while they
  // are grouped, or next in the queue, waits for that; one that asks while
  // they wait their turn behind others gets none and walks the list in
  // ordinal order. A list whose grouping no query asks for is not grouped:
  // its grouping would only take the budget from other terms' kept
  // impacts, which are then worked out again when asked. A shorter list is
  // grouped by the query that asks. How often a query waited, and how many
  // were grouped there.
  static constexpr uint32_t kGroupLaterFromBlocks = kPartialImpactsFromBlocks;
  int64_t groupWaits() const { return groupWaits_.load(std::memory_order_relaxed); }
  int64_t groupedLater() const { return groupedLater_.load(std::memory_order_relaxed); }
  // Waits until nothing is queued or being grouped, or ctx is done. For
  // tests and benchmarks.
  void waitForGrouping(const base::Context& ctx) const;
  // For tests: while held, the readers' work on the longest lists waits to
  // begin (after their tables are built; a reader closing ends it at once).
  static void holdWarming(bool hold);
  // Whether the table publicIDs gave (non-empty) rises strictly with the
  // ordinal, so that the order of two documents' IDs is their ordinals'.
  bool publicIDsAscend() const { return publicIDsAscend_; }
  // Every ordinal's field length at fieldOffset of its row, ordinal l at
  // [l - 1]: built with the public-ID table, from the same walk of the
  // rows, when every row has as many lengths as the first and the columns
  // fit the table budget too; empty otherwise (or fieldOffset past
  // the rows' lengths), and the caller reads the rows. Working a term's
  // impacts out then costs a look into this column per posting, not a
  // search of the cached doc-value blocks.
  std::span<const uint32_t> fieldLengths(const base::Context& ctx, size_t fieldOffset) const;
  // The public IDs, their order and the field lengths at fieldOffset, for
  // working impacts out (see rowColumns); not usable() while the tables are
  // not there, and the caller then reads the rows.
  rowColumns columns(const base::Context& ctx, size_t fieldOffset) const;

  // Prefetching: what a query is certain to read, fetched ahead and
  // concurrently (at most PrefetchInFlight() requests at once) into the
  // store's block cache, where its cursors then find it. On by default for
  // a segment read remotely, where every block read is a request. Each
  // call passes over what the reader keeps decoded, and none fails: what
  // could not be fetched is read, and its failure met, by the walk itself.
  static constexpr int kDefaultPrefetchInFlight = 16;
  int PrefetchInFlight() const { return prefetchInFlight_.load(std::memory_order_relaxed); }
  // 0 turns prefetching off.
  void SetPrefetchInFlight(int n) { prefetchInFlight_.store(std::max(n, 0), std::memory_order_relaxed); }
  bool prefetching() const { return PrefetchInFlight() > 0; }
  // The dictionary entries of (field ID, term) pairs.
  void prefetchTerms(const base::Context& ctx, std::span<const std::pair<uint32_t, std::string_view>> terms) const;
  // What computing a term's impacts reads (TermImpacts), for every term
  // whose impacts are not kept: its whole posting list, then the doc-value
  // row of each of its postings.
  struct impactTerm {
    uint64_t termID = 0;
    size_t fieldOffset = 0;
    const termMemo* memo = nullptr;
  };
  void prefetchImpactReads(const base::Context& ctx, std::span<const impactTerm> terms) const;
  // The whole posting lists of termIDs and the doc-value row of each of
  // their postings.
  void prefetchListsAndRows(const base::Context& ctx, std::span<const uint64_t> termIDs) const;
  // Whether termID's whole list is kept decoded.
  bool keepsPostingList(uint64_t termID) const;
  // The whole posting lists of termIDs.
  void prefetchPostingLists(const base::Context& ctx, std::span<const uint64_t> termIDs) const;
  // The doc-value blocks that hold ordinals (ascending).
  void prefetchDocValueRows(const base::Context& ctx, std::span<const uint32_t> ordinals) const;

  // Package-internal: the open store, the bound identity and the caches.
  orbelkv::DB& store() const { return *store_; }
  const AuthoritativeSegmentIdentity& identity() const { return identity_; }
  const postingsCache& postingLists() const { return *postingsCache_; }
  const docValuesCache& docValueBlocks() const { return *docValuesCache_; }
  const postingImpactsCache& impactsKept() const { return *impactsCache_; }

 private:
  // termID's partial impacts (kept, else from its block headers, and kept
  // while they fit).
  base::Result<std::shared_ptr<const PostingImpacts>> partialImpacts(const base::Context& ctx, uint64_t termID,
                                                                     size_t fieldOffset,
                                                                     const termMemo* memo) const;
  // The entry that keeps impacts (termID's in the field at fieldOffset),
  // when the cache kept them, for TermPostingsByPair and
  // TermPostingsByOrdinal; perhaps evicted since, and valid while the
  // caller holds impacts.
  const keptImpacts* keptImpactsOf(const base::Context& ctx, uint64_t termID, size_t fieldOffset,
                                   const PostingImpacts& impacts) const;
  // A kept entry's impacts, sharing the entry's ownership: the entry, its
  // grouping and its index stay whole while they are held.
  static std::shared_ptr<const PostingImpacts> sharedImpacts(std::shared_ptr<const keptImpacts> kept) {
    const PostingImpacts* impacts = kept->impacts.get();
    return std::shared_ptr<const PostingImpacts>(std::move(kept), impacts);
  }
  friend base::Result<std::unique_ptr<Reader>> newReaderWithIdentity(std::unique_ptr<orbelkv::DB>& store,
                                                                     StorageMode mode,
                                                                     codec::SegmentMetadata metadata,
                                                                     AuthoritativeSegmentIdentity identity);
  Reader() = default;

  base::Result<std::optional<codec::TermMetadata>> lookupTermInStore(const base::Context& ctx,
                                                                     const std::string& key) const;
  // Reads every row's public ID and, while the rows agree on their width
  // and the columns fit the table's budget, their field lengths column by
  // column into *lengths (*width columns; left empty otherwise); false when
  // the rows leave a gap.
  base::Result<bool> readRows(const base::Context& ctx, std::vector<codec::DocumentID>* ids,
                              std::vector<uint32_t>* lengths, size_t* width) const;
  // Starts the tables' build on a thread of its own when the segment may
  // have them; otherwise refuses them at once.
  void startTables();
  // The build's body: the tables, or a refusal, then the waiters woken.
  void buildTables(const base::Context& ctx);
  // Opens every table of the families queries read, while the table
  // cache holds that many; failures are left to the reads that meet them.
  void openStoreTables(const base::Context& ctx) const;
  // Chooses the longest lists to work out at open (warmedLists) from a
  // walk of the dictionary; a fault chooses none.
  void chooseWarmLists(const base::Context& ctx);
  // Works the chosen lists out, longest first, each one's event set once
  // it is done or given up; every event is set on every way out.
  void warmLists(const base::Context& ctx);
  // Queues kept's grouping (groupWaits); the reader's thread's loop over
  // the queue until the reader closes.
  void queueGrouping(std::shared_ptr<const keptImpacts> kept) const;
  void groupQueued();
  // kept's postings grouped by pair and, while its postings are kept,
  // indexed by ordinal.
  void groupKept(const keptImpacts& kept) const;
  // Before kept's grouping or index is asked for: waits while the reader's
  // thread groups it, not while it waits its turn behind others; whether
  // it was queued, and waited for.
  enum class grouping { kNotQueued, kWaited, kBehind };
  grouping awaitGrouping(const base::Context& ctx, const keptImpacts& kept) const;
  // Waits, when termID's list at fieldOffset is being worked out at open,
  // until it is done or ctx is; whether it was chosen.
  bool waitForWarm(const base::Context& ctx, uint64_t termID, size_t fieldOffset) const;
  std::optional<size_t> indexedFieldOffset(uint32_t fieldID) const;
  // TermImpacts' work once no kept impacts serve: the term's whole
  // impacts worked out, kept while they fit (else kept partial for a long
  // list).
  // asked: by a query, which memo's count of whole impacts worked out
  // counts; else the reader's own work at open.
  base::Result<std::shared_ptr<const PostingImpacts>> workOutImpacts(const base::Context& ctx, uint64_t termID,
                                                                     size_t fieldOffset, const termMemo* memo,
                                                                     uint32_t askedBefore, bool asked) const;

  std::unique_ptr<orbelkv::DB> store_;
  storage::ColumnFamilies families_;
  codec::SegmentMetadata metadata_;
  segment::Schema schema_;
  StorageMode mode_;
  AuthoritativeSegmentIdentity identity_;
  // Decoded doc-value blocks and posting lists shared by the cursors: memos
  // of the immutable store's content, the only state that fills after
  // construction.
  std::unique_ptr<docValuesCache> docValuesCache_;
  std::unique_ptr<postingsCache> postingsCache_;
  std::unique_ptr<postingImpactsCache> impactsCache_;
  // Term lookups by term key, while fewer than kRememberedTerms.
  static constexpr size_t kRememberedTerms = 1 << 16;
  mutable std::shared_mutex termsMu_;
  mutable shardedMap<std::string, termMemo> terms_;  // nodes stay put: memos are handed out
  // The last memo seen per hash slot of its key, in front of terms_: a
  // query's lookups find their memo here without the map's walk (three
  // dependent cache misses each, once per feature and segment) or its lock.
  // A slot holds a node of terms_, which is never erased.
  using termEntry = shardedMap<std::string, termMemo>::value_type;
  static constexpr size_t kRecentTerms = 4096;
  mutable std::array<std::atomic<const termEntry*>, kRecentTerms> recentTerms_{};
  // The public-ID table once built; publicIDsRefused_ once it will not be.
  // Written once, by tablesBuilder_, before publicIDsBuilt_ is set.
  int64_t tableBudget_ = 0;
  std::vector<codec::DocumentID> publicIDTable_;
  std::atomic<bool> publicIDsBuilt_{false};
  bool publicIDsAscend_ = false;
  // The rows' field lengths, column c (c < lengthColumns_) at
  // [c * N, (c + 1) * N); written with the table.
  std::vector<uint32_t> fieldLengthTable_;
  size_t lengthColumns_ = 0;
  std::atomic<bool> publicIDsRefused_{false};
  // The build's thread, ended by Close (its context cancelled first).
  std::thread tablesBuilder_;
  base::Context tablesCtx_;
  base::CancelFunc cancelTables_;
  // Set once the store's tables are open, and once the tables are built
  // or refused (after the flags above): waits on them are woken by either
  // end, theirs or their context's, and never poll (a poll every few
  // milliseconds cost a query waiting for the tables tens of milliseconds
  // of CPU).
  base::Event storeTablesOpened_;
  base::Event tablesOver_;
  mutable std::atomic<int64_t> tableWaits_{0};
  // The lists chosen to work out at open, each with the event set once it
  // is worked out or given up. Written once by tablesBuilder_ before
  // warmChosen_ is set (before the tables are over), then only read.
  struct warmList {
    uint64_t termID = 0;
    size_t fieldOffset = 0;
    uint32_t fieldID = 0;
    std::string term;
    base::Event done;
  };
  static constexpr size_t kMostWarmLists = 64;
  int64_t warmBudget_ = 0;
  std::vector<std::unique_ptr<warmList>> warm_;
  std::atomic<bool> warmChosen_{false};
  base::Event warmOver_;
  mutable std::atomic<int64_t> warmWaits_{0};
  // The groupings queued for the reader's thread (groupWaits), in order
  // and by entry.
  struct groupJob {
    std::shared_ptr<const keptImpacts> kept;
    bool started = false;  // guarded by groupMu_
    base::Event done;
  };
  bool groupsLater_ = false;  // written before the thread starts
  mutable std::mutex groupMu_;
  mutable std::condition_variable groupChanged_;
  mutable std::deque<std::shared_ptr<groupJob>> groupQueue_;
  mutable std::unordered_map<const keptImpacts*, std::shared_ptr<groupJob>> groupJobs_;
  mutable bool groupStopping_ = false;
  bool groupWorking_ = false;  // guarded by groupMu_: the thread only groups from now on
  mutable std::atomic<int64_t> groupWaits_{0};
  mutable std::atomic<int64_t> groupedLater_{0};
  std::atomic<bool> closed_{false};  // reads after Close go to the store, which refuses them
  std::atomic<int> prefetchInFlight_{0};
  std::once_flag closeOnce_;
  base::Error closeErr_;
};

// Decodes the schema from metadata (its error returned unchanged), looks
// the families up, and makes the reader, which then owns the store. On
// failure *store is left to the caller, who closes it. Every open ends
// here, after validating the store.
base::Result<std::unique_ptr<Reader>> newReaderWithIdentity(std::unique_ptr<orbelkv::DB>& store, StorageMode mode,
                                                            codec::SegmentMetadata metadata,
                                                            AuthoritativeSegmentIdentity identity);
// The same with the zero identity.
base::Result<std::unique_ptr<Reader>> newReader(std::unique_ptr<orbelkv::DB>& store, StorageMode mode,
                                                codec::SegmentMetadata metadata);

}  // namespace quorvantis::segment
