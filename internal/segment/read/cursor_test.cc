// Posting and doc-value cursors over segments written by the fixture writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "internal/codec/errors.h"
#include "internal/codec/keys.h"
#include "internal/segment/read/docvalues_cache.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/postings_cache.h"
#include "internal/segment/segment_testing.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/errors.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

// Field 1 is the only one indexed, so termID looks terms up under field 1 and every doc-value row
// carries a single length, read below as FieldLengths()[0].
Schema oneFieldSchema() {
  base::StringReader sr(R"({"version":1,"fields":[{"id":1,"name":"f","indexed":true,"weight":1,"b":0.75}]})");
  auto schema = DecodeSchema(&sr);
  EXPECT_TRUE(schema.has_value());
  return *schema;
}

// Writes docs into dir and opens them again as a reader. The block sizes count postings and rows,
// so small values spread a few documents over many blocks. A failed open is recorded and gives
// null, which must be checked before the reader is used.
std::unique_ptr<Reader> writeAndOpen(const std::string& dir, const std::vector<Document>& docs,
                                     uint32_t postingBlock, uint32_t docValueBlock) {
  qvtest::SegmentFixtureOptions o;
  o.PostingBlockSize = postingBlock;
  o.DocValueBlockSize = docValueBlock;
  auto meta = qvtest::WriteSegmentFixture(dir, oneFieldSchema(), docs, o);
  EXPECT_TRUE(meta.has_value()) << meta.error().Message();
  // No tables: their build reads every row through the reader's cache of
  // doc-value blocks, and the cursors' counts of blocks decoded would
  // depend on how far it got.
  ReaderBudgets noTables;
  noTables.TableBytes = 0;
  SetReaderBudgets(noTables);
  auto r = OpenLocalSegment(base::Background(), dir);
  // Default budgets go back before the open is checked, so that even a failed open leaves no zero
  // table budget behind for readers opened later.
  SetReaderBudgets({});
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? std::move(*r) : nullptr;
}

// Either the lookup itself can fail or the term can be absent. Both record a failure and give 0,
// the ID that NewPostingCursor refuses, so a test cannot go on with another term's list.
uint64_t termID(const Reader& r, std::string_view term) {
  auto m = r.LookupTerm(base::Background(), 1, term);
  EXPECT_TRUE(m.has_value() && m->has_value()) << term;
  return m && *m ? (*m)->TermID : 0;
}

// Term "x" in documents 1..5 and 9..12, blocks of five: [1..5], [9..12].
TEST(PostingCursor, SeeksAcrossBlocks) {
  qvtest::TempDir dir;
  std::vector<Document> docs;
  for (uint32_t i = 1; i <= 12; ++i) {
    // Documents 6 to 8 hold only "y", which leaves a gap in the list of "x" where its first block
    // ends. Each "x y" counts one "x" in a field of two words.
    docs.push_back({{0, i}, {{"f", (i <= 5 || i >= 9) ? "x y" : "y"}}, i});
  }
  auto reader = writeAndOpen(dir.path(), docs, 5, 128);
  ASSERT_NE(reader, nullptr);
  auto c = reader->NewPostingCursor(base::Background(), termID(*reader, "x"));
  ASSERT_TRUE(c.has_value()) << c.error().Message();

  // A fresh cursor stands nowhere.
  EXPECT_FALSE(c->Valid());
  EXPECT_EQ(c->Ordinal(), 0u);
  EXPECT_EQ(c->Frequency(), 0u);
  EXPECT_EQ(c->BlockEnd(), 0u);
  EXPECT_EQ(c->MaxTF(), 0u);
  EXPECT_EQ(c->MinFieldLength(), 0u);

  // 6 lies past the first block's end, 5, and before the second block's first posting, 9. The
  // cursor decodes the first block, finds nothing at or after 6 and goes on to the second, so two
  // blocks are counted.
  ASSERT_TRUE(c->SeekGE(6));
  EXPECT_EQ(c->Ordinal(), 9u);
  EXPECT_EQ(c->BlockEnd(), 12u);
  EXPECT_EQ(c->DecodedBlocks(), 2u);
  EXPECT_EQ(c->Frequency(), 1u);
  EXPECT_EQ(c->MaxTF(), 1u);
  EXPECT_EQ(c->MinFieldLength(), 2u);
  // Backwards or in place: no move.
  EXPECT_TRUE(c->SeekGE(3));
  EXPECT_TRUE(c->SeekGE(9));
  EXPECT_EQ(c->Ordinal(), 9u);
  ASSERT_TRUE(c->SeekGE(11));
  EXPECT_EQ(c->Ordinal(), 11u);
  EXPECT_TRUE(c->Next());
  EXPECT_EQ(c->Ordinal(), 12u);
  EXPECT_FALSE(c->SeekGE(13));
  EXPECT_OK(c->Err());
  EXPECT_FALSE(c->Valid());
  EXPECT_EQ(c->DecodedBlocks(), 2u);
  // Exhausted stays exhausted.
  EXPECT_FALSE(c->Next());
  EXPECT_FALSE(c->SeekGE(1));
  EXPECT_OK(c->Close());
  // Close may be called again, and a move on a closed cursor returns false.
  EXPECT_OK(c->Close());
  EXPECT_FALSE(c->Next());

  // Next from fresh is SeekGE(1); SeekGE(0) is SeekGE(1).
  auto d = reader->NewPostingCursor(base::Background(), termID(*reader, "x"));
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->SeekGE(0));
  EXPECT_EQ(d->Ordinal(), 1u);
  EXPECT_EQ(d->BlockEnd(), 5u);
  EXPECT_EQ(d->DecodedBlocks(), 1u);
  std::vector<uint32_t> walked = {d->Ordinal()};
  while (d->Next()) walked.push_back(d->Ordinal());
  EXPECT_EQ(walked, (std::vector<uint32_t>{1, 2, 3, 4, 5, 9, 10, 11, 12}));
  EXPECT_OK(d->Close());

  EXPECT_EQ(reader->NewPostingCursor(base::Background(), 0).error().Message(), "segment: zero term id");
  EXPECT_OK(reader->Close());
}

// Random documents: every walk gives the exact postings, and the block
// bounds hold for every posting of the block the cursor stands in.
TEST(PostingCursor, RandomWalksRespectBlockBounds) {
  // The seed is fixed and the C++ standard defines this generator's sequence, so a failing walk
  // can be repeated with the same documents and moves.
  std::mt19937 rng(20261214);
  const std::vector<std::string> vocabulary = {"a", "b", "c", "d", "e", "f"};
  struct posting {
    uint32_t tf, length;
  };
  // The expected lists, by term and then by ordinal. The inner map is ordered, so lower_bound(n)
  // names the very posting that SeekGE(n) must land on, and reaching its end means the cursor must
  // report the end too.
  std::map<std::string, std::map<uint32_t, posting>> want;
  std::vector<Document> docs;
  for (uint32_t ord = 1; ord <= 300; ++ord) {
    const uint32_t length = 1 + rng() % 12;
    std::string text;
    std::map<std::string, uint32_t> tf;
    // Half the draws take "a" outright. The rest draw 0 to 7, with 5, 6 and 7 all falling on "f",
    // so out of 16 draws "a" is expected 9 times, "f" 3 times and "b" to "e" once each. That gives
    // both dense and sparse lists.
    for (uint32_t i = 0; i < length; ++i) {
      // Skewed: early words are common.
      const std::string& w = vocabulary[rng() % 2 == 0 ? 0 : std::min<size_t>(rng() % 8, vocabulary.size() - 1)];
      text += w + " ";
      ++tf[w];
    }
    for (const auto& [w, n] : tf) want[w][ord] = posting{n, length};
    docs.push_back({{ord, ord}, {{"f", text}}, ord});
  }
  qvtest::TempDir dir;
  auto reader = writeAndOpen(dir.path(), docs, 7, 64);
  ASSERT_NE(reader, nullptr);

  for (const auto& [term, postings] : want) {
    SCOPED_TRACE(term);
    for (int round = 0; round < 20; ++round) {
      auto c = reader->NewPostingCursor(base::Background(), termID(*reader, term));
      ASSERT_TRUE(c.has_value());
      uint32_t target = 0;
      uint32_t at = 0;  // the ordinal the cursor stands on, 0 before the first move
      for (;;) {
        const bool seek = rng() % 2 == 0;
        uint32_t from;
        bool ok;
        if (seek) {
          // The step may be 0, so some seeks name the ordinal the cursor already stands on and
          // must not move it. A first target of 0 counts as 1, hence the clamp on from.
          target = std::max(target, at) + rng() % 20;
          from = std::max<uint32_t>(target, 1);
          ok = c->SeekGE(target);
        } else {
          from = at + 1;
          ok = c->Next();
        }
        const auto expected = postings.lower_bound(from);
        if (expected == postings.end()) {
          ASSERT_FALSE(ok);
          ASSERT_OK(c->Err());
          break;
        }
        ASSERT_TRUE(ok);
        ASSERT_EQ(c->Ordinal(), expected->first);
        ASSERT_EQ(c->Frequency(), expected->second.tf);
        ASSERT_GE(c->BlockEnd(), c->Ordinal());
        // Checks the block's extrema against its postings from the current one to the block's end.
        // They are tested as limits: MaxTF may not be below a frequency there and MinFieldLength
        // may not be above a length, but neither has to be exact.
        for (auto it = expected; it != postings.end() && it->first <= c->BlockEnd(); ++it) {
          ASSERT_LE(it->second.tf, c->MaxTF());
          ASSERT_LE(c->MinFieldLength(), it->second.length);
        }
        at = c->Ordinal();
      }
      EXPECT_OK(c->Close());
    }
    // A full walk with Next gives every posting in order.
    auto c = reader->NewPostingCursor(base::Background(), termID(*reader, term));
    ASSERT_TRUE(c.has_value());
    std::vector<uint32_t> got, expected;
    while (c->Next()) got.push_back(c->Ordinal());
    for (const auto& p : postings) expected.push_back(p.first);
    EXPECT_EQ(got, expected);
    EXPECT_OK(c->Err());
    // Rounds up: 8 postings in blocks of seven give 14 / 7 = 2 blocks, and 7 postings give 13 / 7
    // = 1. A full walk counts each block once.
    EXPECT_EQ(c->DecodedBlocks(), (postings.size() + 6) / 7);
  }
  EXPECT_OK(reader->Close());
}

// Six postings in blocks of two make blocks 0 to 2: [1, 2], [3, 4] and [5, 6]. Block 1 is
// overwritten, so the walk gives 1 and 2 and then fails on decoding. "x" is the only term, and its
// ID is 1.
TEST(PostingCursor, CorruptBlockStopsTheCursor) {
  qvtest::TempDir dir;
  std::vector<Document> docs;
  for (uint32_t i = 1; i <= 6; ++i) docs.push_back({{0, i}, {{"f", "x"}}, i});
  EXPECT_OK(writeAndOpen(dir.path(), docs, 2, 128)->Close());
  testutil::MutateStore(dir.path(), [](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
    std::string k;
    ASSERT_OK(codec::AppendPostingBlockKey(&k, 1, 1));
    ASSERT_OK(db.Put(cfs.Postings.get(), k, "garbage"));
  });
  auto reader = OpenLocalImmutableSegment(base::Background(), dir.path());
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  auto c = (*reader)->NewPostingCursor(base::Background(), 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Next());
  EXPECT_TRUE(c->Next());
  EXPECT_FALSE(c->Next());
  EXPECT_TRUE(base::Is(c->Err(), codec::ErrCorruptValue)) << c->Err().Message();
  EXPECT_EQ(c->Ordinal(), 0u);
  // Block 2, which holds 6, is intact, but the error sticks and later moves fail as well. Close
  // still succeeds, since the failure is reported through Err.
  EXPECT_FALSE(c->SeekGE(6));
  EXPECT_OK(c->Close());
  EXPECT_OK((*reader)->Close());
}

// Cursors begin their transaction at their first store read: cursors made
// before the reader closes fail there with the store's error, and no new
// cursor is made after it.
TEST(PostingCursor, FirstStoreReadAfterCloseFails) {
  qvtest::TempDir dir;
  std::vector<Document> docs;
  for (uint32_t i = 1; i <= 6; ++i) docs.push_back({{0, i}, {{"f", "x"}}, i});
  auto reader = writeAndOpen(dir.path(), docs, 2, 2);
  ASSERT_NE(reader, nullptr);
  auto postings = reader->NewPostingCursor(base::Background(), termID(*reader, "x"));
  ASSERT_TRUE(postings.has_value()) << postings.error().Message();
  auto docValues = reader->NewDocValuesCursor(base::Background());
  ASSERT_TRUE(docValues.has_value()) << docValues.error().Message();
  // Neither cursor has moved yet, so neither holds a transaction when the reader closes. The term
  // lookup has to come before this, as it needs the open reader.
  ASSERT_OK(reader->Close());

  EXPECT_FALSE(postings->Next());
  EXPECT_TRUE(base::Is(postings->Err(), orbelkv::ErrClosed)) << postings->Err().Message();
  EXPECT_FALSE(postings->SeekGE(6));
  EXPECT_FALSE(docValues->SeekGE(3));
  EXPECT_TRUE(base::Is(docValues->Err(), orbelkv::ErrClosed)) << docValues->Err().Message();
  EXPECT_OK(postings->Close());
  EXPECT_OK(docValues->Close());

  auto late = reader->NewDocValuesCursor(base::Background());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), orbelkv::ErrClosed)) << late.error().Message();
}

TEST(DocValuesCursor, SeeksAcrossBlocksOfOneThousandTwentyFour) {
  qvtest::TempDir dir;
  std::vector<Document> docs;
  for (uint32_t i = 1; i <= 1100; ++i) {
    // The run of i % 5 + 1 letters is one word, so together with "b" the field is two words long
    // in every document, whatever the ordinal.
    docs.push_back({{i, i * 3}, {{"f", std::string(i % 5 + 1, 'a') + " b"}}, i});
  }
  auto reader = writeAndOpen(dir.path(), docs, 128, 1024);
  ASSERT_NE(reader, nullptr);
  auto c = reader->NewDocValuesCursor(base::Background());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_FALSE(c->Valid());
  EXPECT_EQ(c->PublicID(), codec::DocumentID{});
  EXPECT_TRUE(c->FieldLengths().empty());

  ASSERT_TRUE(c->SeekGE(3));
  EXPECT_EQ(c->Ordinal(), 3u);
  EXPECT_EQ(c->PublicID(), (codec::DocumentID{3, 9}));
  EXPECT_EQ(c->DecodedBlocks(), 1u);
  // The blocks are [1..1024] and [1025..1100]. 1030 is 6 past the current block's end, well within
  // one block's rows, so the cursor steps to the next block instead of seeking by key.
  ASSERT_TRUE(c->SeekGE(1030));
  EXPECT_EQ(c->Ordinal(), 1030u);
  EXPECT_EQ(c->PublicID(), (codec::DocumentID{1030, 3090}));
  EXPECT_EQ(std::vector<uint32_t>(c->FieldLengths().begin(), c->FieldLengths().end()), std::vector<uint32_t>{2});
  EXPECT_EQ(c->DecodedBlocks(), 2u);
  EXPECT_TRUE(c->SeekGE(2));  // no move backwards
  EXPECT_EQ(c->Ordinal(), 1030u);
  ASSERT_TRUE(c->Next());
  EXPECT_EQ(c->Ordinal(), 1031u);
  EXPECT_FALSE(c->SeekGE(1101));
  EXPECT_OK(c->Err());
  EXPECT_OK(c->Close());
  EXPECT_OK(c->Close());

  // A full walk visits every ordinal once.
  auto all = reader->NewDocValuesCursor(base::Background());
  ASSERT_TRUE(all.has_value());
  uint32_t n = 0;
  // DecodedBlocks is not compared here: blocks that the cursor above left in the reader's cache do
  // not add to this cursor's own count. Ordinals have no gaps, so the n-th move must stand on n.
  while (all->Next()) {
    ++n;
    ASSERT_EQ(all->Ordinal(), n);
  }
  EXPECT_EQ(n, 1100u);
  EXPECT_OK(all->Close());
  EXPECT_OK(reader->Close());
}

// A cursor over a term the reader's cache holds makes the same moves, shows
// the same block extrema and counts the same decoded blocks as a cursor that
// reads the store.
TEST(PostingCursor, CachedListsWalkLikeTheStore) {
  std::mt19937 rng(99);
  std::vector<Document> docs;
  for (uint32_t ord = 1; ord <= 400; ++ord) {
    std::string text = "a";
    if (ord % 3 == 0) text += " b b";
    if (rng() % 5 == 0) text += " c";
    docs.push_back({{ord, ord}, {{"f", text + std::string(ord % 4, ' ') + " d"}}, ord});
  }
  qvtest::TempDir dir;
  auto warm = writeAndOpen(dir.path(), docs, 6, 50);
  ASSERT_NE(warm, nullptr);
  for (const char* term : {"a", "b", "c", "d"}) {
    const uint64_t id = termID(*warm, term);
    auto c = warm->NewPostingCursor(base::Background(), id);
    ASSERT_TRUE(c.has_value());
    // Walking the list to its end is what puts it in the reader's cache. The find below confirms
    // this for each term before the comparison depends on it.
    while (c->Next()) {
    }
    EXPECT_OK(c->Close());
    ASSERT_NE(warm->postingLists().find(id), nullptr) << term;
  }
  for (int round = 0; round < 12; ++round) {
    // Opened anew each round, because a walk to the end would fill this reader's cache as well,
    // and the next round would then compare the cache with itself.
    auto cold = OpenLocalImmutableSegment(base::Background(), dir.path());
    ASSERT_TRUE(cold.has_value()) << cold.error().Message();
    const char* term = round % 2 ? "b" : "c";
    const uint64_t id = termID(**cold, term);
    auto fromStore = (*cold)->NewPostingCursor(base::Background(), id);
    auto fromCache = warm->NewPostingCursor(base::Background(), id);
    ASSERT_TRUE(fromStore.has_value() && fromCache.has_value());
    uint32_t target = 0;
    for (int move = 0; move < 200; ++move) {
      bool a, b;
      if (rng() % 3 == 0) {
        a = fromStore->Next();
        b = fromCache->Next();
      } else {
        // The target grows without regard for where the cursors stand, so after some Next calls it
        // may lie at or behind them, and then both must stay put. Steps reach 7, 79 and 239 in
        // rounds 0 to 3, 4 to 7 and 8 to 11.
        target += rng() % (round < 4 ? 8 : round < 8 ? 80 : 240);  // far moves gallop over many blocks
        a = fromStore->SeekGE(target);
        b = fromCache->SeekGE(target);
      }
      ASSERT_EQ(a, b) << move;
      ASSERT_EQ(fromStore->Ordinal(), fromCache->Ordinal());
      ASSERT_EQ(fromStore->Frequency(), fromCache->Frequency());
      ASSERT_EQ(fromStore->BlockEnd(), fromCache->BlockEnd());
      ASSERT_EQ(fromStore->MaxTF(), fromCache->MaxTF());
      ASSERT_EQ(fromStore->MinFieldLength(), fromCache->MinFieldLength());
      ASSERT_EQ(fromStore->DecodedBlocks(), fromCache->DecodedBlocks()) << move;
      if (!a) break;
    }
    EXPECT_OK(fromStore->Err());
    EXPECT_OK(fromCache->Err());
    EXPECT_OK(fromStore->Close());
    EXPECT_OK(fromCache->Close());
    EXPECT_OK((*cold)->Close());
  }
  EXPECT_OK(warm->Close());
}

// A cursor given its term's block index (from the term's impacts) jumps
// far moves straight to the block that reaches the target: every move lands
// where a plain walk lands, with the same positions and decoded-block
// counts, short moves and long ones alike; an index that disagrees with the
// blocks fails the move.
TEST(PostingCursor, BlockIndexJumpsLikeAWalk) {
  std::mt19937 rng(5);
  std::vector<Document> docs;
  for (uint32_t ord = 1; ord <= 600; ++ord) {
    std::string text = "a";
    if (ord % 3 == 0) text += " b b";
    if (rng() % 7 == 0) text += " c";
    docs.push_back({{ord, ord}, {{"f", text}}, ord});
  }
  qvtest::TempDir dir;
  auto reader = writeAndOpen(dir.path(), docs, 5, 32);
  ASSERT_NE(reader, nullptr);
  const storage::ColumnFamilies cfs = storage::ColumnFamiliesFromDB(reader->store());
  for (int round = 0; round < 24; ++round) {
    const char* term = round % 3 == 0 ? "a" : round % 3 == 1 ? "b" : "c";
    SCOPED_TRACE(std::string(term) + " round " + std::to_string(round));
    const uint64_t id = termID(*reader, term);
    auto impacts = reader->TermImpacts(base::Background(), id, 0);
    ASSERT_TRUE(impacts.has_value()) << impacts.error().Message();
    // Neither cursor has a cache, so neither collects: the indexed one may
    // jump from its first move on.
    auto walk = newPostingCursor(base::Background(), reader->store(), *cfs.Postings, id);
    auto jump = newPostingCursor(base::Background(), reader->store(), *cfs.Postings, id);
    ASSERT_TRUE(walk.has_value() && jump.has_value());
    jump->UseBlockIndex((*impacts)->BlockEnds, (*impacts)->PostingEnds);
    uint32_t target = 0;
    for (int move = 0; move < 300; ++move) {
      bool a, b;
      if (rng() % 4 == 0) {
        a = walk->Next();
        b = jump->Next();
      } else {
        // Steps reach 5 in the first eight rounds and 89 after that. Every document has "a", so a
        // block of that list spans five ordinals and a step of 89 passes over some 17 blocks.
        target += rng() % (round < 8 ? 6 : 90);
        a = walk->SeekGE(target);
        b = jump->SeekGE(target);
      }
      ASSERT_EQ(a, b) << move;
      ASSERT_EQ(walk->Ordinal(), jump->Ordinal()) << move;
      ASSERT_EQ(walk->Frequency(), jump->Frequency());
      ASSERT_EQ(walk->Position(), jump->Position()) << move;
      ASSERT_EQ(walk->BlockEnd(), jump->BlockEnd());
      ASSERT_EQ(walk->DecodedBlocks(), jump->DecodedBlocks()) << move;
      if (!a) break;
    }
    EXPECT_OK(walk->Err());
    EXPECT_OK(jump->Err());
    EXPECT_OK(walk->Close());
    EXPECT_OK(jump->Close());
  }
  // An index whose blocks end elsewhere than the stored ones.
  const uint64_t id = termID(*reader, "a");
  auto impacts = reader->TermImpacts(base::Background(), id, 0);
  ASSERT_TRUE(impacts.has_value());
  std::vector<uint32_t> ends = (*impacts)->BlockEnds;
  ASSERT_GT(ends.size(), 6u);
  // "a" is in every document, so block 5 really ends at 30 and the altered copy says 31. A seek to
  // 31 is then sent to block 5, although block 6, [31..35], holds it. The move fails because the
  // stored end differs from the indexed one.
  ends[5]++;
  auto bad = newPostingCursor(base::Background(), reader->store(), *cfs.Postings, id);
  ASSERT_TRUE(bad.has_value());
  bad->UseBlockIndex(ends, (*impacts)->PostingEnds);
  EXPECT_FALSE(bad->SeekGE(ends[5]));
  EXPECT_EQ(bad->Err().Message(), "segment: posting block 5 of term " + std::to_string(id) +
                                      " disagrees with its block index");
  EXPECT_OK(bad->Close());
  EXPECT_OK(reader->Close());
}

// A jump to a block the store has lost is an error, not the end of the
// list.
TEST(PostingCursor, BlockIndexJumpToAMissingBlockFails) {
  std::vector<Document> docs;
  for (uint32_t i = 1; i <= 40; ++i) docs.push_back({{0, i}, {{"f", "x"}}, i});
  qvtest::TempDir dir;
  std::vector<uint32_t> ends, postingEnds;
  uint64_t id = 0;
  {
    auto reader = writeAndOpen(dir.path(), docs, 4, 8);
    ASSERT_NE(reader, nullptr);
    id = termID(*reader, "x");
    auto impacts = reader->TermImpacts(base::Background(), id, 0);
    ASSERT_TRUE(impacts.has_value()) << impacts.error().Message();
    ends = (*impacts)->BlockEnds;
    postingEnds = (*impacts)->PostingEnds;
    EXPECT_OK(reader->Close());
  }
  ASSERT_EQ(ends.size(), 10u);
  // The blocks end at 4, 8 and so on up to 40, so the seeks go to 28 and 40. Block 6 is still gone
  // in the second pass, yet the error must name block 9, because the jump goes there directly. No
  // block follows 9, so its loss could pass for the end of the list.
  for (const uint32_t lost : {6u, 9u}) {  // inside the list, and its last block
    testutil::MutateStore(dir.path(), [&](orbelkv::DB& db, const storage::ColumnFamilies& cfs) {
      std::string k;
      ASSERT_OK(codec::AppendPostingBlockKey(&k, id, lost));
      ASSERT_OK(db.Delete(cfs.Postings.get(), k));
    });
    auto reader = OpenLocalImmutableSegment(base::Background(), dir.path());
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    const storage::ColumnFamilies cfs = storage::ColumnFamiliesFromDB((*reader)->store());
    auto c = newPostingCursor(base::Background(), (*reader)->store(), *cfs.Postings, id);
    ASSERT_TRUE(c.has_value());
    c->UseBlockIndex(ends, postingEnds);
    EXPECT_FALSE(c->SeekGE(ends[lost]));
    EXPECT_EQ(c->Err().Message(),
              "segment: posting block " + std::to_string(lost) + " of term " + std::to_string(id) + " is missing");
    EXPECT_OK(c->Close());
    EXPECT_OK((*reader)->Close());
  }
}

// Far moves seek by key instead of decoding every block on the way; near
// and far moves alike land on the right row.
TEST(DocValuesCursor, FarSeeksSkipTheBlocksBetween) {
  qvtest::TempDir dir;
  std::vector<Document> docs;
  for (uint32_t i = 1; i <= 1000; ++i) {
    std::string text;
    for (uint32_t w = 0; w <= i % 9; ++w) text += "a ";  // field length i % 9 + 1
    docs.push_back({{i, i * 7}, {{"f", text}}, i});
  }
  auto reader = writeAndOpen(dir.path(), docs, 128, 16);
  ASSERT_NE(reader, nullptr);

  auto c = reader->NewDocValuesCursor(base::Background());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // 900 sits in the block [897..912]. The first move seeks by key to the last block that starts at
  // or before the target, so one block is decoded and the 56 ahead of it are not.
  ASSERT_TRUE(c->SeekGE(900));
  EXPECT_EQ(c->PublicID(), (codec::DocumentID{900, 6300}));
  EXPECT_EQ(c->DecodedBlocks(), 1u);
  // 1000 - 912 = 88 is more than the current block's 16 rows, so this move seeks by key too and
  // decodes only [993..1000].
  ASSERT_TRUE(c->SeekGE(1000));  // the last row, a few blocks on
  EXPECT_EQ(c->PublicID(), (codec::DocumentID{1000, 7000}));
  EXPECT_EQ(c->DecodedBlocks(), 2u);
  EXPECT_FALSE(c->SeekGE(1001));
  EXPECT_OK(c->Err());
  EXPECT_OK(c->Close());

  std::mt19937 rng(7);
  for (int walk = 0; walk < 20; ++walk) {
    auto w = reader->NewDocValuesCursor(base::Background());
    ASSERT_TRUE(w.has_value());
    uint32_t target = 0;
    for (;;) {
      // Each step is at least 1, so the targets strictly rise. With 16 rows to a block, steps up
      // to 40 mix moves within a block with near and far ones, while steps up to 400 are mostly
      // far. Ordinals 1 to 1000 all exist, so a seek must land exactly on its target.
      target += 1 + rng() % (walk < 10 ? 40 : 400);
      if (target > 1000) {
        EXPECT_FALSE(w->SeekGE(target));
        break;
      }
      ASSERT_TRUE(w->SeekGE(target)) << target;
      ASSERT_EQ(w->Ordinal(), target);
      ASSERT_EQ(w->PublicID(), (codec::DocumentID{target, target * 7}));
      ASSERT_EQ(w->FieldLengths()[0], target % 9 + 1);
    }
    EXPECT_OK(w->Err());
    EXPECT_OK(w->Close());
  }
  EXPECT_GT(reader->docValueBlocks().usedBytes(), 0);  // later walks came from the cache
  EXPECT_OK(reader->Close());
}

}  // namespace
}  // namespace quorvantis::segment
