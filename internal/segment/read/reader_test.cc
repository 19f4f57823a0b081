/*
 * Checks a segment reader against a small segment written to a temporary directory, with the
 * dictionary in kTerms as the expected answer. Tests of plain reads, memos and sharing between
 * threads use a fixture that opens the segment with OpenLocalSegment. The rest open it themselves,
 * because they first damage the store, change the budgets, hold the background builds or supply an
 * identity. Budgets and the build hold are set outside any one reader, so a test sets them before
 * the open and puts them back for the tests that follow. A miss is a successful result holding
 * nothing, while an error means the call itself failed.
 */
#include "internal/segment/read/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "internal/codec/errors.h"
#include "internal/codec/keys.h"
#include "internal/segment/commit_testing.h"
#include "internal/segment/identity.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/segment_testing.h"
#include "orbelkv/db.h"
#include "orbelkv/errors.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using TermList = std::vector<std::pair<std::string, uint64_t>>;  // term, term ID

// The test segment's dictionary by field.
const std::map<uint32_t, TermList> kTerms = {
    {1, {{"green", 1}, {"hello", 2}, {"world", 3}}},
    {2, {{"green", 4}, {"hello", 5}, {"there", 6}, {"world", 7}}},
};

// Each test gets a fresh fixture from gtest, with its own directory, segment and reader, so a test
// may close its reader without disturbing another.
class ReaderTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, with reader_ left
  // null.
  void SetUp() override {
    written_ = testutil::WriteTestSegment(dir_.path());
    auto r = OpenLocalSegment(base::Background(), dir_.path());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    reader_ = std::move(*r);
  }
  void TearDown() override {
    // Null when the open failed or when the test closed and reset the reader itself; otherwise the
    // close must succeed.
    if (reader_) {
      EXPECT_OK(reader_->Close());
    }
  }

  // Declared before reader_, and members are destroyed in reverse order, so the reader goes before
  // the directory it was opened on.
  qvtest::TempDir dir_;
  // What the writer reported, kept as the reference for the reader's Metadata() and for row
  // counts.
  codec::SegmentMetadata written_;
  std::unique_ptr<Reader> reader_;
};

TEST_F(ReaderTest, LookupTermAgreesWithTheDictionary) {
  const auto& ctx = base::Background();
  for (const auto& [field, terms] : kTerms) {
    for (const auto& [term, id] : terms) {
      auto m = reader_->LookupTerm(ctx, field, term);
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      // Two layers: m says whether the lookup worked, *m whether the term exists. Both must be
      // checked before reading TermID.
      ASSERT_TRUE(m->has_value()) << field << " " << term;
      EXPECT_EQ((*m)->TermID, id);
      EXPECT_TRUE(reader_->HasTerm(ctx, field, term).value());
    }
  }
  // (1,"there") exists only in another field; "hell" is a prefix of a term.
  for (const auto& [field, term] : std::vector<std::pair<uint32_t, std::string>>{
           {1, "there"}, {1, "hell"}, {1, "helloo"}, {3, "ignored"}, {9, "hello"}, {2, ""}}) {
    // Each of these is a miss, not a failure: the outer result holds a value and the inner one is
    // empty. That includes the unknown field 9 and the empty term.
    auto m = reader_->LookupTerm(ctx, field, term);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_FALSE(m->has_value()) << field << " " << term;
  }
  // A term of exactly kMaxTermBytes bytes is already refused, and as an error rather than a miss.
  auto huge = reader_->LookupTerm(ctx, 1, std::string(codec::kMaxTermBytes, 'a'));
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(base::Is(huge.error(), codec::ErrValueExceedsLimits));
}

TEST_F(ReaderTest, VisitTermsWalksOneField) {
  // Fields 0 and 3 have no entry in kTerms, so their walks must succeed without calling the
  // visitor. Fields 1 and 2 share terms such as "green", so a walk that ran on into the next field
  // would show up as extra entries.
  for (uint32_t field : {0u, 1u, 2u, 3u}) {
    TermList seen;
    ASSERT_OK(reader_->VisitTerms(base::Background(), field,
                                     [&seen](std::string_view term, const codec::TermMetadata& m) {
                                       // The term arrives as a view, so the list keeps its own
                                       // copy for the comparison after the walk.
                                       seen.emplace_back(std::string(term), m.TermID);
                                       // An empty error tells the walk to go on.
                                       return base::Error();
                                     }));
    const auto want = kTerms.find(field);
    EXPECT_EQ(seen, want == kTerms.end() ? TermList{} : want->second) << field;
  }

  // A visitor's error stops the walk and comes back unchanged.
  const base::Error stop = base::NewError("stop");
  // Field 2 has four terms and the visitor fails on its second call, so a final count of 2 shows
  // that the remaining two were not visited.
  int calls = 0;
  EXPECT_EQ(reader_->VisitTerms(base::Background(), 2,
                                [&](std::string_view, const codec::TermMetadata&) {
                                  return ++calls == 2 ? stop : base::Error();
                                }),
            stop);
  EXPECT_EQ(calls, 2);
  // A null visitor is reported as an error before anything could be called through it.
  EXPECT_EQ(reader_->VisitTerms(base::Background(), 2, nullptr).Message(), "segment: term visitor is required");

  // The visitor below never fails, so the error can only come from the context, which is cancelled
  // before the walk begins.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(reader_->VisitTerms(ctx, 1, [](std::string_view, const codec::TermMetadata&) {
    return base::Error();
  }),
                       base::ErrCanceled));
}

TEST_F(ReaderTest, SampleTermsIsTheStartOfTheDictionary) {
  const auto& ctx = base::Background();
  // The map iterates by ascending field, so this is the whole dictionary in order: three terms of
  // field 1, then four of field 2.
  std::vector<SampleTerm> all;
  for (const auto& [field, terms] : kTerms) {
    for (const auto& t : terms) all.push_back({field, t.first});
  }
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Limit 4 crosses a field boundary: all three terms of field 1 and "green" of field 2. Limit 100
  // exceeds the seven terms and yields all of them, and limit 0 yields an empty list, not an
  // error.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{7, 7}, Case{100, 7}}) {
    auto got = reader_->SampleTerms(ctx, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The end is taken from want, not from limit, since begin() + 100 would lie outside the seven
    // entries.
    EXPECT_EQ(*got, std::vector<SampleTerm>(all.begin(), all.begin() + c.want)) << c.limit;
  }
  EXPECT_EQ(reader_->SampleTerms(ctx, -1).error().Message(),
            "segment: reader and non-negative sample limit are required");
}

TEST_F(ReaderTest, CopiesAndModeAndClose) {
  EXPECT_EQ(reader_->Mode(), kHydrateFull);
  EXPECT_EQ(reader_->Metadata(), written_);
  // Clearing the copy must leave the reader's own schema intact. It still has three fields, one
  // more than the two that hold terms in kTerms.
  segment::Schema copy = reader_->Schema();
  copy.Fields.clear();
  EXPECT_EQ(reader_->Schema().Fields.size(), 3u);
  ASSERT_NE(reader_->Schema().FieldByName("body"), nullptr);
  // A reader opened from a local path has no authoritative identity, so it does not share one even
  // with itself.
  EXPECT_FALSE(reader_->SharesAuthoritativeIdentity(reader_.get()));

  // Closing twice is allowed and the second call repeats the first result. From then on lookups
  // and new cursors fail with ErrClosed.
  const base::Error first = reader_->Close();
  EXPECT_OK(first);
  EXPECT_EQ(reader_->Close(), first);
  auto m = reader_->LookupTerm(base::Background(), 1, "hello");
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), orbelkv::ErrClosed)) << m.error().Message();
  auto cursor = reader_->NewPostingCursor(base::Background(), 1);
  ASSERT_FALSE(cursor.has_value());
  EXPECT_TRUE(base::Is(cursor.error(), orbelkv::ErrClosed));
  // Destroys the closed reader here, and the null pointer makes TearDown skip its own close.
  reader_.reset();
}

// The memo of a looked-up term leads to the same postings and impacts as
// the lookups it spares, and the public-ID table holds every row's ID.
TEST_F(ReaderTest, TermMemosAndThePublicIDTable) {
  const auto& ctx = base::Background();
  auto hello = reader_->lookupTermMemo(ctx, 1, "hello");
  auto again = reader_->lookupTermMemo(ctx, 1, "hello");
  auto world = reader_->lookupTermMemo(ctx, 1, "world");
  auto absent = reader_->lookupTermMemo(ctx, 1, "there");
  ASSERT_TRUE(hello && again && world && absent);
  ASSERT_TRUE(hello->metadata.has_value() && world->metadata.has_value());
  EXPECT_EQ(hello->metadata->TermID, 2u);
  ASSERT_NE(hello->memo, nullptr);
  // Pointer equality is meant: a second lookup of a term must return the very same memo, and
  // another term must have a different one.
  EXPECT_EQ(again->memo, hello->memo);
  EXPECT_NE(world->memo, hello->memo);
  EXPECT_FALSE(absent->metadata.has_value());

  // Collects a term's postings as pairs of ordinal and frequency, with or without a memo. It uses
  // EXPECT and an explicit return because gtest's ASSERT macros work only in functions returning
  // void.
  auto walk = [&](uint64_t termID, const termMemo* memo) {
    std::vector<std::pair<uint32_t, uint32_t>> got;
    auto c = reader_->NewPostingCursor(ctx, termID, memo);
    EXPECT_TRUE(c.has_value());
    if (!c) return got;
    while (c->Next()) got.emplace_back(c->Ordinal(), c->Frequency());
    EXPECT_OK(c->Err());
    EXPECT_OK(c->Close());
    return got;
  };
  const auto want = walk(world->metadata->TermID, nullptr);  // walked whole: kept
  EXPECT_EQ(want.size(), world->metadata->DocumentFrequency);
  EXPECT_EQ(walk(world->metadata->TermID, world->memo), want);
  EXPECT_EQ(walk(world->metadata->TermID, world->memo), want);  // through the memo's list
  EXPECT_EQ(walk(world->metadata->TermID, hello->memo), want);  // another term's memo is ignored
  // Pointers are compared rather than contents: repeating the call through the memo, or making it
  // without one, must give the same impacts object. Offset 1 must give a different one, so the
  // offset is part of what selects it.
  auto impacts = reader_->TermImpacts(ctx, world->metadata->TermID, 0, world->memo);
  ASSERT_TRUE(impacts.has_value()) << impacts.error().Message();
  auto viaMemo = reader_->TermImpacts(ctx, world->metadata->TermID, 0, world->memo);
  auto direct = reader_->TermImpacts(ctx, world->metadata->TermID, 0);
  ASSERT_TRUE(viaMemo && direct);
  EXPECT_EQ(viaMemo->get(), impacts->get());
  EXPECT_EQ(direct->get(), impacts->get());
  auto otherOffset = reader_->TermImpacts(ctx, world->metadata->TermID, 1, world->memo);
  ASSERT_TRUE(otherOffset.has_value());
  EXPECT_NE(otherOffset->get(), impacts->get());

  // The tables are built on the reader's own thread, so the test waits for them before asking for
  // their contents.
  ASSERT_TRUE(reader_->waitForTables(ctx));
  const std::span<const codec::DocumentID> ids = reader_->publicIDs(ctx);
  ASSERT_EQ(ids.size(), written_.DocumentCount);
  auto rows = reader_->NewDocValuesCursor(ctx);
  ASSERT_TRUE(rows.has_value());
  // The field lengths beside them, a column per offset of the rows' lengths.
  size_t width = 0;
  // Ordinals start at 1 and the tables at index 0, so the row with ordinal l is entry l - 1:
  // ordinal 1 is ids[0].
  for (uint32_t l = 1; l <= ids.size(); l++) {
    ASSERT_TRUE(rows->Next());
    ASSERT_EQ(rows->Ordinal(), l);
    EXPECT_EQ(ids[l - 1], rows->PublicID()) << l;
    const std::span<const uint32_t> lengths = rows->FieldLengths();
    // The number of length columns, kept for the check after the loop: valid columns run from 0 to
    // width - 1, and asking for column width gives an empty span.
    width = lengths.size();
    for (size_t c = 0; c < lengths.size(); c++) {
      const std::span<const uint32_t> column = reader_->fieldLengths(ctx, c);
      ASSERT_EQ(column.size(), ids.size());
      EXPECT_EQ(column[l - 1], lengths[c]) << l << " at " << c;
    }
  }
  EXPECT_OK(rows->Close());
  EXPECT_GT(width, 0u);
  EXPECT_TRUE(reader_->fieldLengths(ctx, width).empty());
  EXPECT_EQ(reader_->publicIDs(ctx).data(), ids.data());  // built once
}

// More terms than the reader's slots of recent lookups, several to a slot:
// every lookup again finds the memo it found first, with its metadata.
TEST_F(ReaderTest, RepeatedLookupsFindTheirMemoAcrossSharedSlots) {
  const base::Context ctx = base::Background();
  auto hello = reader_->lookupTermMemo(ctx, 1, "hello");
  ASSERT_TRUE(hello.has_value() && hello->metadata.has_value() && hello->memo != nullptr);
  // Raw pointers are kept across thousands of later lookups, so the second pass also checks that a
  // memo stays where it was first found.
  std::vector<const termMemo*> memos;
  for (int i = 0; i < 10000; i++) {
    auto l = reader_->lookupTermMemo(ctx, 1, "absent" + std::to_string(i));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    // An absent term gets a memo as well; only its metadata is empty.
    ASSERT_NE(l->memo, nullptr);
    EXPECT_FALSE(l->metadata.has_value());
    memos.push_back(l->memo);
  }
  // The second pass runs backwards and looks up "hello" after every absent term, so the order of
  // lookups differs from the first pass and a found term is mixed in with the misses.
  for (int i = 9999; i >= 0; i--) {
    auto l = reader_->lookupTermMemo(ctx, 1, "absent" + std::to_string(i));
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->memo, memos[static_cast<size_t>(i)]) << i;
    EXPECT_FALSE(l->metadata.has_value());
    auto again = reader_->lookupTermMemo(ctx, 1, "hello");
    ASSERT_TRUE(again.has_value() && again->metadata.has_value());
    EXPECT_EQ(again->memo, hello->memo);
    EXPECT_EQ(again->metadata->TermID, hello->metadata->TermID);
  }
}

// Rows with a gap (or missing at the end) give no table: the callers read
// the rows and meet the fault themselves.
TEST(PublicIDTable, RowsWithAGapGiveNone) {
  for (uint32_t missing : {1u, 5u}) {
    qvtest::TempDir dir;
    testutil::WriteTestSegment(dir.path());
    testutil::MutateStore(dir.path(), [missing](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
      std::string k;
      ASSERT_OK(codec::AppendDocValuesBlockKey(&k, missing));
      ASSERT_OK(db.Delete(cfs.DocValues.get(), k));
    });
    // The immutable open still succeeds with the row deleted, so the fault first shows when the
    // tables are built. The wait then returns false and both tables read as empty.
    auto r = OpenLocalImmutableSegment(base::Background(), dir.path());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_FALSE((*r)->waitForTables(base::Background())) << missing;
    EXPECT_TRUE((*r)->publicIDs(base::Background()).empty()) << missing;
    EXPECT_TRUE((*r)->fieldLengths(base::Background(), 0).empty()) << missing;
    EXPECT_OK((*r)->Close());
  }
}

// The tables are built by the reader's own thread from the moment it opens,
// without any query asking; a table budget too small for them (or zero)
// gives none, at once; a reader closed while it builds them closes cleanly.
TEST(PublicIDTable, BuiltAtOpenWithinItsBudget) {
  qvtest::TempDir dir;
  const codec::SegmentMetadata written = testutil::WriteTestSegment(dir.path());
  const ReaderBudgets defaults;
  struct Case {
    int64_t tableBytes;
    bool built;
  };
  // The exact size of the public IDs marks the boundary: a budget of idBytes is enough and one
  // byte less is not. These cases check the ID table only, not the field lengths.
  const int64_t idBytes = static_cast<int64_t>(written.DocumentCount * sizeof(codec::DocumentID));
  for (const Case c : {Case{defaults.TableBytes, true}, Case{idBytes, true}, Case{idBytes - 1, false}, Case{0, false}}) {
    ReaderBudgets b;
    b.TableBytes = c.tableBytes;
    SetReaderBudgets(b);
    auto r = OpenLocalImmutableSegment(base::Background(), dir.path());
    // The defaults return right after the open, ahead of the ASSERT that could leave the test. The
    // outcome still follows c.tableBytes, so the reader must have taken its budget by the time the
    // open returned.
    SetReaderBudgets(defaults);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)->waitForTables(base::Background()), c.built) << c.tableBytes;
    EXPECT_EQ((*r)->publicIDs(base::Background()).size(), c.built ? written.DocumentCount : 0) << c.tableBytes;
    EXPECT_OK((*r)->Close());
  }
  // No wait between open and close, so the close may come at any point of the background build;
  // repeating it gives different timings a chance.
  for (int i = 0; i < 20; i++) {
    auto r = OpenLocalImmutableSegment(base::Background(), dir.path());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_OK((*r)->Close());
  }
}

// The store's tables are opened by the reader's thread before it builds
// its own tables (held here) and whatever the table budget: a query's
// reads then open none, and their results are the same.
TEST(StoreTables, OpenedBeforeAnyQueryReadsThem) {
  qvtest::TempDir dir;
  const codec::SegmentMetadata written = testutil::WriteTestSegment(dir.path());
  const ReaderBudgets defaults;
  for (const int64_t tableBytes : {defaults.TableBytes, int64_t{0}}) {
    ReaderBudgets b;
    b.TableBytes = tableBytes;
    SetReaderBudgets(b);
    // Set before the open, so the reader's thread cannot get as far as building its own tables
    // while the misses are being counted.
    Reader::holdTableBuilds(true);
    auto r = OpenLocalImmutableSegment(base::Background(), dir.path());
    SetReaderBudgets(defaults);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    Reader& reader = **r;
    const base::Context& ctx = base::Background();
    reader.waitForStoreTables(ctx);
    EXPECT_TRUE(reader.storeTablesOpen()) << tableBytes;
    // The baseline is taken only once the store's tables are open. If a read below had to open
    // one, the miss count would rise above it.
    const uint64_t misses = reader.store().TableCacheStats().Misses;

    std::vector<uint32_t> ordinals;
    for (const auto& [field, terms] : kTerms) {
      for (const auto& [term, id] : terms) {
        auto m = reader.LookupTerm(ctx, field, term);
        ASSERT_TRUE(m.has_value() && m->has_value()) << term;
        auto c = reader.NewPostingCursor(ctx, id);
        ASSERT_TRUE(c.has_value()) << c.error().Message();
        while (c->Next()) ordinals.push_back(c->Ordinal());
        EXPECT_OK(c->Err());
        EXPECT_OK(c->Close());
      }
    }
    // Postings and document rows are both read in full, so the unchanged miss count covers more
    // than the dictionary lookups.
    auto rows = reader.NewDocValuesCursor(ctx);
    ASSERT_TRUE(rows.has_value());
    uint32_t rowCount = 0;
    while (rows->Next()) rowCount++;
    EXPECT_OK(rows->Close());
    EXPECT_EQ(reader.store().TableCacheStats().Misses, misses) << tableBytes;
    EXPECT_EQ(rowCount, written.DocumentCount);
    EXPECT_FALSE(ordinals.empty());

    // The hold must end before the wait, which has no deadline or cancellation on this context.
    // With a table budget of zero the wait then returns false, although the store's tables were
    // opened all the same.
    Reader::holdTableBuilds(false);
    EXPECT_EQ(reader.waitForTables(ctx), tableBytes > 0) << tableBytes;
    EXPECT_OK(reader.Close());
  }
}

// A wait for the tables ends with its context, however long the build is
// held; a reader closed while held closes at once.
TEST(PublicIDTable, AWaitEndsWithItsContext) {
  qvtest::TempDir dir;
  testutil::WriteTestSegment(dir.path());
  Reader::holdTableBuilds(true);
  auto r = OpenLocalImmutableSegment(base::Background(), dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels from another thread, so the cancellation may land before or during the wait; both must
  // end it with false. The thread holds its own copy of cancel and is joined when the test ends.
  std::jthread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE((*r)->waitForTables(ctx));
  // Still pending, which shows that the context ended the wait and not a finished or abandoned
  // build.
  EXPECT_TRUE((*r)->tablesPending());
  // Closed while the hold is still on, so the close cannot depend on the build being let go. The
  // hold is lifted only afterwards, for later tests.
  EXPECT_OK((*r)->Close());
  Reader::holdTableBuilds(false);
}

// Many threads share one reader: lookups, walks and cursors at once.
TEST_F(ReaderTest, EightThreadsShareOneReader) {
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop variable t is captured by value, since it changes while the threads run; everything
    // else is shared by reference.
    threads.emplace_back([&, t] {
      const auto& ctx = base::Background();
      for (int i = 0; i < 20; ++i) {
        // Each thread starts at a different place in field 2's four terms and cycles through them:
        // thread 5 in round 2 takes index 7 % 4 = 3, "world". With eight threads on four terms,
        // the same term is also read by several at once.
        const auto& [term, id] = kTerms.at(2)[(t + i) % 4];
        auto m = reader_->LookupTerm(ctx, 2, term);
        if (!m || !m->has_value() || (*m)->TermID != id) ++failures;
        auto c = reader_->NewPostingCursor(ctx, id);
        if (!c) {
          ++failures;
          continue;
        }
        // A complete walk yields one posting per document, so the count must equal the term's
        // DocumentFrequency.
        uint32_t n = 0;
        while (c->Next()) ++n;
        if (c->Err() || n != (*m)->DocumentFrequency) ++failures;
        if (c->Close()) ++failures;
        auto sample = reader_->SampleTerms(ctx, 3);
        if (!sample || sample->size() != 3) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all the threads have finished before the count is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST(OpenLocal, RefusalsLeaveNothingOpen) {
  // A path of only blanks counts as no path, and the two opens have their own messages for it.
  EXPECT_EQ(OpenLocalSegment(base::Background(), " \t").error().Message(), "segment: local segment path is required");
  EXPECT_EQ(OpenLocalImmutableSegment(base::Background(), "").error().Message(),
            "segment: immutable local path is required");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The cancellation is reported rather than any error about the path.
  EXPECT_TRUE(base::Is(OpenLocalSegment(ctx, "/x").error(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(OpenLocalImmutableSegment(ctx, "/x").error(), base::ErrCanceled));

  // A corrupt metadata value: both opens fail, and the directory lock is
  // free afterwards (a writable open succeeds).
  qvtest::TempDir dir;
  testutil::WriteTestSegment(dir.path());
  testutil::MutateStore(dir.path(), [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
    ASSERT_OK(db.Put(cfs.Meta.get(), codec::kMetadataKey, "garbage"));
  });
  auto immutable = OpenLocalImmutableSegment(base::Background(), dir.path());
  ASSERT_FALSE(immutable.has_value());
  EXPECT_TRUE(base::Is(immutable.error(), codec::ErrCorruptValue)) << immutable.error().Message();
  auto local = OpenLocalSegment(base::Background(), dir.path());
  ASSERT_FALSE(local.has_value());
  EXPECT_TRUE(base::Is(local.error(), codec::ErrCorruptValue)) << local.error().Message();
  // The callback does nothing; opening the store for writing is itself the check.
  testutil::MutateStore(dir.path(), [](orbelkv::DB&, const storage::ColumnFamilies&) {});

  // A path that is a file, not a store: the store's error, wrapped.
  const std::string file = dir.Join("not-a-store");
  { std::ofstream(file) << "x"; }
  auto notStore = OpenLocalSegment(base::Background(), file);
  ASSERT_FALSE(notStore.has_value());
  // Only the prefix is compared, because the rest is the store's own text.
  EXPECT_TRUE(notStore.error().Message().starts_with("segment: open local segment: ")) << notStore.error().Message();
}

TEST(OpenLocal, ImmutableOpenNeedsNoLockAndSkipsTheWalk) {
  qvtest::TempDir dir;
  testutil::WriteTestSegment(dir.path());
  // Posting blocks after the last term fail the full walk, not the
  // metadata check.
  testutil::MutateStore(dir.path(), [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
    std::string k;
    // Term 99 lies well past 7, the highest term ID in kTerms, so no dictionary entry refers to
    // this block.
    ASSERT_OK(codec::AppendPostingBlockKey(&k, 99, 0));
    ASSERT_OK(db.Put(cfs.Postings.get(), k, "x"));
  });
  EXPECT_EQ(OpenLocalSegment(base::Background(), dir.path()).error().Message(), "unreferenced posting blocks remain");
  // Two readers are open on the same directory at once, and both must work despite the stray block
  // that made the full open fail.
  auto a = OpenLocalImmutableSegment(base::Background(), dir.path());
  auto b = OpenLocalImmutableSegment(base::Background(), dir.path());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ((*a)->Mode(), kHydrateFull);
  EXPECT_TRUE((*b)->HasTerm(base::Background(), 2, "there").value());
  EXPECT_OK((*a)->Close());
  EXPECT_OK((*b)->Close());
}

TEST(Identity, ReadersShareOnlyMintedIdentities) {
  qvtest::TempDir dir;
  const codec::SegmentMetadata written = testutil::WriteTestSegment(dir.path());
  // The commit is made from the digest of the segment just written, so that the identity's check
  // of this metadata in openWith can pass.
  const std::string internal(written.MetadataDigest.begin(), written.MetadataDigest.end());
  const v1::SegmentCommit commit = testutil::CommitFor(internal);
  auto id = NewAuthoritativeSegmentIdentity(&commit);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // Minted separately from the same commit, yet the two identities must compare as the same.
  auto other = NewAuthoritativeSegmentIdentity(&commit);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(id->same(*other));

  // Opens a new store handle on each call, checks the metadata against the identity, then builds a
  // reader that carries it. Readers a and b therefore share an identity but not a handle.
  auto openWith = [&](const AuthoritativeSegmentIdentity& identity) {
    auto db = orbelkv::OpenReadOnlyNoLock(storage::ReadOnlySegmentOptions(dir.path()));
    EXPECT_TRUE(db.has_value());
    EXPECT_OK(identity.validateMetadata(written));
    auto r = newReaderWithIdentity(*db, std::string(kHydrateFull), written, identity);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return std::move(*r);
  };
  auto a = openWith(*id);
  auto b = openWith(*other);
  EXPECT_TRUE(a->SharesAuthoritativeIdentity(b.get()));
  EXPECT_TRUE(a->SharesAuthoritativeIdentity(a.get()));
  EXPECT_FALSE(a->SharesAuthoritativeIdentity(nullptr));

  auto c = OpenLocalImmutableSegment(base::Background(), dir.path());
  auto d = OpenLocalImmutableSegment(base::Background(), dir.path());
  ASSERT_TRUE(c.has_value() && d.has_value());
  // Readers c and d are open on the same directory as a and b but were given no identity. Reading
  // the same files is not enough: they match neither each other, nor themselves, nor a.
  EXPECT_FALSE((*c)->SharesAuthoritativeIdentity(d->get()));
  EXPECT_FALSE((*c)->SharesAuthoritativeIdentity(c->get()));
  EXPECT_FALSE(a->SharesAuthoritativeIdentity(c->get()));
  for (Reader* r : {a.get(), b.get(), c->get(), d->get()}) EXPECT_OK(r->Close());
}

}  // namespace
}  // namespace quorvantis::segment
