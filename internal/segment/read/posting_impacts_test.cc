#include "internal/segment/read/posting_impacts.h"
#include "internal/segment/read/posting_impacts_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/io.h"
#include "internal/analysis/analyzer.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/partial_impacts.h"
#include "internal/segment/read/reader.h"
#include "test/segment_fixture.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

// The pairs of a list that no other pair beats in both frequency and
// length, by brute force, frequency descending.
std::vector<PostingImpact> frontier(const std::vector<PostingImpact>& pairs) {
  std::vector<PostingImpact> out;
  for (const PostingImpact& p : pairs) {
    bool beaten = false;
    for (const PostingImpact& q : pairs) {
      const bool atLeast = q.TermFrequency >= p.TermFrequency && q.FieldLength <= p.FieldLength;
      const bool better = q.TermFrequency > p.TermFrequency || q.FieldLength < p.FieldLength;
      if (atLeast && better) beaten = true;
    }
    if (!beaten && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  std::sort(out.begin(), out.end(),
            [](const PostingImpact& a, const PostingImpact& b) { return a.TermFrequency > b.TermFrequency; });
  return out;
}

// Every field of two computations of one term's impacts equal.
void expectSameImpacts(const PostingImpacts& a, const PostingImpacts& b) {
  EXPECT_EQ(a.BlockEnds, b.BlockEnds);
  EXPECT_EQ(a.EntryBegins, b.EntryBegins);
  EXPECT_EQ(a.Entries, b.Entries);
  EXPECT_EQ(a.Term, b.Term);
  EXPECT_EQ(a.TermPairs, b.TermPairs);
  EXPECT_EQ(a.PostingEnds, b.PostingEnds);
  EXPECT_EQ(a.BlockMinIDs, b.BlockMinIDs);
  EXPECT_EQ(a.Postings, b.Postings);
  EXPECT_EQ(a.BlockShift, b.BlockShift);
  EXPECT_EQ(a.BlockAt, b.BlockAt);
  EXPECT_EQ(a.Partial, b.Partial);
}

// Random documents over a small vocabulary in two indexed fields (now and
// then a word many times over, for frequencies past the small ones); every
// term's impacts, block by block, against the brute-force frontier of the
// (frequency, field length) pairs of its postings, and the posting
// positions a cursor reports. The reader works them out from its columns
// of the rows; worked out from the rows themselves they are the same.
// Public IDs that rise with the ordinal, and ones that do not.
class FrontiersOfEveryBlockAndTerm : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PostingImpacts, FrontiersOfEveryBlockAndTerm, testing::Bool(),
                         [](const auto& info) { return info.param ? "IDsRise" : "IDsOutOfOrder"; });

TEST_P(FrontiersOfEveryBlockAndTerm, AgainstBruteForce) {
  const bool idsRise = GetParam();
  base::StringReader schemaText(R"({"version":1,"fields":[
    {"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},
    {"id":2,"name":"body","indexed":true,"weight":1,"b":0.75}]})");
  auto schema = DecodeSchema(&schemaText);
  ASSERT_TRUE(schema.has_value()) << schema.error().Message();
  std::mt19937_64 rng(7);
  const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f"};
  std::vector<Document> docs;
  for (int i = 0; i < 300; i++) {
    Document d;
    // IDs out of ordinal order, so that a block's smallest is not its first.
    d.ID = idsRise ? codec::DocumentID{0, static_cast<uint64_t>(i + 1)}
                   : codec::DocumentID{static_cast<uint64_t>(i % 3), static_cast<uint64_t>(1000 - i)};
    for (const char* field : {"title", "body"}) {
      std::string text;
      for (int k = 0, n = static_cast<int>(rng() % (field[0] == 't' ? 4 : 20)); k < n; k++) {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        text += words[static_cast<size_t>(u * u * static_cast<double>(words.size()))] + " ";
      }
      if (field[0] == 'b' && i % 9 == 0) {
        for (int k = 0; k < 24 + i % 19; k++) text += words[static_cast<size_t>(i) % words.size()] + " ";
      }
      if (field[0] == 'b' && i % 50 == 7) {  // a field of over a thousand words
        for (int k = 0; k < 1100 + i; k++) text += words[static_cast<size_t>(k) % words.size()] + " ";
      }
      if (!text.empty()) d.Fields.push_back({field, text});
    }
    docs.push_back(std::move(d));
  }
  qvtest::TempDir tmp;
  qvtest::SegmentFixtureOptions opts;
  opts.PostingBlockSize = 7;
  opts.DocValueBlockSize = 16;
  auto meta = qvtest::WriteSegmentFixture(tmp.Join("segment"), *schema, docs, opts);
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  auto reader = OpenLocalImmutableSegment(base::Background(), tmp.Join("segment"));
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  ASSERT_TRUE((*reader)->waitForTables(base::Background()));
  ASSERT_EQ((*reader)->publicIDs(base::Background()).size(), docs.size());
  EXPECT_EQ((*reader)->publicIDsAscend(), idsRise);
  ASSERT_EQ((*reader)->fieldLengths(base::Background(), 1).size(), docs.size());

  // The postings by brute force: (field offset, term) -> (ordinal, tf, fl).
  auto analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  struct posting {
    uint32_t ordinal;
    PostingImpact impact;
    codec::DocumentID id;
  };
  std::map<std::pair<size_t, std::string>, std::vector<posting>> lists;
  for (size_t i = 0; i < docs.size(); i++) {
    for (size_t offset = 0; offset < 2; offset++) {
      const std::string* text = docs[i].Find(offset == 0 ? "title" : "body");
      if (text == nullptr) continue;
      auto a = analyzer->Analyze(*text);
      ASSERT_TRUE(a.has_value());
      std::map<std::string, uint32_t> tf;
      for (const analysis::Token& t : a->Tokens) tf[t.Term]++;
      for (const auto& [term, f] : tf) {
        lists[{offset, term}].push_back({static_cast<uint32_t>(i + 1), {f, a->FieldLength}, docs[i].ID});
      }
    }
  }
  ASSERT_FALSE(lists.empty());
  int indexed = 0;
  for (const auto& [key, postings] : lists) {
    const auto& [offset, term] = key;
    SCOPED_TRACE(std::to_string(offset) + "/" + term);
    auto m = (*reader)->LookupTerm(base::Background(), static_cast<uint32_t>(offset + 1), term);
    ASSERT_TRUE(m.has_value() && m->has_value());
    // Started before the list is walked whole (and so kept), this cursor
    // reads the store; one opened later reads the kept list.
    auto fromStore = (*reader)->NewPostingCursor(base::Background(), (*m)->TermID);
    ASSERT_TRUE(fromStore.has_value());
    ASSERT_TRUE(fromStore->Next());
    auto impacts = (*reader)->TermImpacts(base::Background(), (*m)->TermID, offset);
    ASSERT_TRUE(impacts.has_value()) << impacts.error().Message();
    const PostingImpacts& got = **impacts;
    const size_t blocks = (postings.size() + 6) / 7;
    ASSERT_EQ(got.BlockEnds.size(), blocks);
    ASSERT_EQ(got.EntryBegins.size(), blocks + 1);
    ASSERT_EQ(got.PostingEnds.size(), blocks);
    ASSERT_EQ(got.BlockMinIDs.size(), blocks);
    std::vector<PostingImpact> all;
    for (size_t b = 0; b < blocks; b++) {
      std::vector<PostingImpact> pairs;
      codec::DocumentID minID = postings[b * 7].id;
      for (size_t k = b * 7; k < std::min(postings.size(), b * 7 + 7); k++) {
        pairs.push_back(postings[k].impact);
        minID = std::min(minID, postings[k].id);
      }
      EXPECT_EQ(got.postingBegin(b), b * 7);
      EXPECT_EQ(got.PostingEnds[b], std::min(postings.size(), b * 7 + 7));
      EXPECT_EQ(got.BlockMinIDs[b], minID) << "block " << b;
      all.insert(all.end(), pairs.begin(), pairs.end());
      EXPECT_EQ(got.BlockEnds[b], postings[std::min(postings.size(), b * 7 + 7) - 1].ordinal);
      const auto block = got.block(b);
      EXPECT_EQ(std::vector<PostingImpact>(block.begin(), block.end()), frontier(pairs)) << "block " << b;
      EXPECT_EQ(got.blockAtOrAfter(0, got.BlockEnds[b]), b);
    }
    EXPECT_EQ(got.Term, frontier(all));
    std::vector<PostingImpact> distinct;
    for (const PostingImpact& p : all) {
      if (std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(p);
    }
    std::sort(distinct.begin(), distinct.end(), [](const PostingImpact& a, const PostingImpact& b) {
      return a.TermFrequency != b.TermFrequency ? a.TermFrequency > b.TermFrequency : a.FieldLength < b.FieldLength;
    });
    EXPECT_EQ(got.TermPairs, distinct);
    ASSERT_EQ(got.Postings.size(), postings.size());
    for (size_t k = 0; k < postings.size(); k++) EXPECT_EQ(got.Postings[k], postings[k].impact);
    EXPECT_EQ(got.blockAtOrAfter(0, got.BlockEnds.back() + 1), blocks);
    for (uint32_t l = 0; l <= got.BlockEnds.back() + 2; l++) ASSERT_EQ(got.blockOf(l), got.blockAtOrAfter(0, l)) << l;
    {
      // From the rows, through a cursor over each.
      auto postingsAgain = (*reader)->NewPostingCursor(base::Background(), (*m)->TermID);
      auto rows = (*reader)->NewDocValuesCursor(base::Background());
      ASSERT_TRUE(postingsAgain.has_value() && rows.has_value());
      auto fromRows = computePostingImpacts(*postingsAgain, *rows, offset);
      ASSERT_TRUE(fromRows.has_value()) << fromRows.error().Message();
      expectSameImpacts(*fromRows, got);
      EXPECT_OK(postingsAgain->Close());
      EXPECT_OK(rows->Close());
    }

    // The reader keeps them: asked again, the same object.
    auto kept = (*reader)->TermImpacts(base::Background(), (*m)->TermID, offset);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->get(), impacts->get());

    // Grouped by pair: every posting once, under its own pair, ascending;
    // kept, so asked again the same grouping; none for a copy of the
    // impacts that the reader does not keep.
    const PostingsByPair* grouped = (*reader)->TermPostingsByPair(base::Background(), (*m)->TermID, offset, got);
    ASSERT_NE(grouped, nullptr);
    ASSERT_EQ(grouped->Begins.size(), got.TermPairs.size() + 1);
    ASSERT_EQ(grouped->Positions.size(), got.Postings.size());
    EXPECT_EQ(grouped->Begins.front(), 0u);
    EXPECT_EQ(grouped->Begins.back(), got.Postings.size());
    std::vector<int> seen(got.Postings.size());
    for (size_t i = 0; i < got.TermPairs.size(); i++) {
      ASSERT_LE(grouped->Begins[i], grouped->Begins[i + 1]);
      for (uint32_t k = grouped->Begins[i]; k < grouped->Begins[i + 1]; k++) {
        const uint32_t at = grouped->Positions[k];
        ASSERT_LT(at, got.Postings.size());
        EXPECT_EQ(got.Postings[at], got.TermPairs[i]) << "position " << at;
        if (k > grouped->Begins[i]) {
          EXPECT_LT(grouped->Positions[k - 1], at);
        }
        seen[at]++;
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<ptrdiff_t>(seen.size()));
    EXPECT_EQ((*reader)->TermPostingsByPair(base::Background(), (*m)->TermID, offset, got), grouped);
    const PostingImpacts copy = got;
    EXPECT_EQ((*reader)->TermPostingsByPair(base::Background(), (*m)->TermID, offset, copy), nullptr);

    // A cursor's positions count its postings from 0, through skips.
    auto fromCache = (*reader)->NewPostingCursor(base::Background(), (*m)->TermID);
    ASSERT_TRUE(fromCache.has_value());
    for (PostingCursor* c : {&*fromStore, &*fromCache}) {
      for (size_t k = 0; k < postings.size(); k += 1 + k % 5) {
        ASSERT_TRUE(c->SeekGE(postings[k].ordinal));
        EXPECT_EQ(c->Position(), k);
        EXPECT_EQ(c->Frequency(), postings[k].impact.TermFrequency);
      }
      EXPECT_OK(c->Close());
    }

    // Indexed by ordinal (the reader keeps the list the walks above read
    // whole), where the list is dense enough: every posting at its place;
    // none for a copy of the impacts.
    if (const PostingsByOrdinal* index =
            (*reader)->TermPostingsByOrdinal(base::Background(), (*m)->TermID, offset, got)) {
      indexed++;
      for (size_t k = 0; k < postings.size(); k++) {
        ASSERT_EQ(index->positionOf(postings[k].ordinal), std::optional<uint32_t>(static_cast<uint32_t>(k)));
      }
      EXPECT_EQ((*reader)->TermPostingsByOrdinal(base::Background(), (*m)->TermID, offset, got), index);
      EXPECT_EQ((*reader)->TermPostingsByOrdinal(base::Background(), (*m)->TermID, offset, copy), nullptr);
    }
  }
  EXPECT_GT(indexed, 0);
  EXPECT_OK((*reader)->Close());
}

// Partial impacts (from the blocks' headers, or whole ones less their
// pairs) over readers that keep the lists decoded or read them from the
// store: the same blocks as the whole impacts, header bounds that no
// posting of their block beats, and, read block by block in any order
// (backwards too), each block's pairs and smallest ID as the whole
// impacts have them. A reader whose impacts budget is spent serves them
// partial.
TEST(PostingImpacts, PartialImpactsReadEveryBlockAsTheWholeOnes) {
  base::StringReader schemaText(R"({"version":1,"fields":[
    {"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},
    {"id":2,"name":"body","indexed":true,"weight":1,"b":0.75}]})");
  auto schema = DecodeSchema(&schemaText);
  ASSERT_TRUE(schema.has_value()) << schema.error().Message();
  std::mt19937_64 rng(11);
  const std::vector<std::string> words = {"a", "b", "c", "d"};
  std::vector<Document> docs;
  for (int i = 0; i < 400; i++) {
    Document d;
    d.ID = {0, static_cast<uint64_t>(rng() % 5000)};
    for (const char* field : {"title", "body"}) {
      std::string text;
      for (int k = 0, n = static_cast<int>(rng() % 12); k < n; k++) text += words[rng() % (1 + rng() % 4)] + " ";
      if (!text.empty()) d.Fields.push_back({field, text});
    }
    docs.push_back(std::move(d));
  }
  qvtest::TempDir tmp;
  qvtest::SegmentFixtureOptions opts;
  opts.PostingBlockSize = 3;
  opts.DocValueBlockSize = 16;
  ASSERT_TRUE(qvtest::WriteSegmentFixture(tmp.Join("segment"), *schema, docs, opts).has_value());
  int partialServed = 0;
  struct Case {
    std::string name;
    ReaderBudgets budgets;
  };
  const Case kCases[] = {
      {"everything kept", ReaderBudgets{}},
      {"nothing kept", ReaderBudgets{0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetReaderBudgets(c.budgets);
    auto reader = OpenLocalImmutableSegment(base::Background(), tmp.Join("segment"));
    SetReaderBudgets({});
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    for (size_t offset = 0; offset < 2; offset++) {
      for (const std::string& term : words) {
        SCOPED_TRACE(std::to_string(offset) + "/" + term);
        auto looked = (*reader)->lookupTermMemo(base::Background(), static_cast<uint32_t>(offset + 1), term);
        ASSERT_TRUE(looked.has_value() && looked->metadata.has_value());
        const uint64_t id = looked->metadata->TermID;
        // The whole impacts, worked out here whatever the reader keeps.
        auto postings = (*reader)->NewPostingCursor(base::Background(), id);
        auto rows = (*reader)->NewDocValuesCursor(base::Background());
        ASSERT_TRUE(postings.has_value() && rows.has_value());
        auto whole = computePostingImpacts(*postings, *rows, offset);
        ASSERT_TRUE(whole.has_value()) << whole.error().Message();
        EXPECT_OK(postings->Close());
        EXPECT_OK(rows->Close());
        auto headers = (*reader)->NewPostingCursor(base::Background(), id);
        ASSERT_TRUE(headers.has_value());
        auto summarized = summarizePostingBlocks(*headers);
        ASSERT_TRUE(summarized.has_value()) << summarized.error().Message();
        EXPECT_OK(headers->Close());
        const auto fromHeaders = std::make_shared<const PostingImpacts>(std::move(*summarized));
        const auto lessPairs = std::make_shared<const PostingImpacts>(withoutPostings(*whole));
        EXPECT_EQ(lessPairs->TermPairs, whole->TermPairs);
        EXPECT_EQ(lessPairs->BlockMinIDs, whole->BlockMinIDs);
        for (const auto& partial : {fromHeaders, lessPairs}) {
          ASSERT_TRUE(partial->Partial);
          EXPECT_TRUE(partial->Postings.empty());
          ASSERT_EQ(partial->BlockEnds, whole->BlockEnds);
          ASSERT_EQ(partial->PostingEnds, whole->PostingEnds);
          EXPECT_EQ(partial->count(), looked->metadata->DocumentFrequency);
          EXPECT_EQ(partial->BlockAt, whole->BlockAt);
          for (size_t b = 0; b < whole->BlockEnds.size(); b++) {
            for (uint32_t p = whole->postingBegin(b); p < whole->PostingEnds[b]; p++) {
              const PostingImpact& q = whole->Postings[p];
              const auto bounds = partial->block(b);
              EXPECT_TRUE(std::any_of(bounds.begin(), bounds.end(), [&](const PostingImpact& e) {
                return e.TermFrequency >= q.TermFrequency && e.FieldLength <= q.FieldLength;
              })) << "block " << b << " posting " << p;
            }
          }
          partialPostings read(**reader, base::Background(), id, offset, looked->memo, partial);
          // Blocks from the last to the first, then every posting by position.
          for (size_t b = whole->BlockEnds.size(); b-- > 0;) {
            const auto pairs = read.block(b);
            const auto want = std::span<const PostingImpact>(whole->Postings)
                                  .subspan(whole->postingBegin(b), whole->PostingEnds[b] - whole->postingBegin(b));
            EXPECT_TRUE(std::equal(pairs.begin(), pairs.end(), want.begin(), want.end())) << "block " << b;
            EXPECT_EQ(read.minID(b), std::optional(whole->BlockMinIDs[b])) << "block " << b;
          }
          for (size_t p = 0; p < whole->Postings.size(); p++) {
            const PostingImpact* got = read.at(p);
            ASSERT_NE(got, nullptr) << p;
            EXPECT_EQ(*got, whole->Postings[p]) << p;
          }
          EXPECT_EQ(read.at(whole->Postings.size()), nullptr);
          EXPECT_TRUE(read.block(whole->BlockEnds.size()).empty());
          EXPECT_EQ(read.filledBlocks(), whole->BlockEnds.size());
          EXPECT_OK(read.err());
        }
        // What the reader serves: whole while its budget keeps them, and
        // for a short list.
        auto served = (*reader)->TermImpacts(base::Background(), id, offset, looked->memo);
        ASSERT_TRUE(served.has_value()) << served.error().Message();
        EXPECT_EQ((*served)->Partial,
                  c.budgets.ImpactsBytes == 0 && whole->BlockEnds.size() >= Reader::kPartialImpactsFromBlocks);
        partialServed += (*served)->Partial ? 1 : 0;
        EXPECT_EQ((*served)->BlockEnds, whole->BlockEnds);
      }
    }
    EXPECT_OK((*reader)->Close());
  }
  EXPECT_GT(partialServed, 0);
}

// blockOf finds through BlockAt the block that a search of every block end
// finds, for block ends dense in places and sparse in others.
// Long lists' pairs are gathered through a set that grows; every list
// gives what sorting it whole and dropping repeats gives.
TEST(PostingImpacts, DistinctPairsAsSortingTheWholeList) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  std::mt19937 rng(7);
  auto randomPairs = [&](size_t n, uint32_t freqs, uint32_t lengths) {
    std::vector<PostingImpact> out(n);
    for (PostingImpact& p : out) p = {1 + static_cast<uint32_t>(rng() % freqs), 1 + static_cast<uint32_t>(rng() % lengths)};
    return out;
  };
  struct testCase {
    std::string name;
    std::vector<PostingImpact> postings;
  };
  std::vector<testCase> cases = {
      {"empty", {}},
      {"one", {{3, 9}}},
      {"a run of one pair", std::vector<PostingImpact>(1000, PostingImpact{2, 5})},
      {"runs and repeats", {{1, 4}, {1, 4}, {2, 4}, {1, 4}, {2, 4}, {2, 4}, {1, 3}}},
      {"the largest pair, first and later", {{kMax, kMax}, {1, 1}, {kMax, kMax}, {kMax, kMax - 1}, {0, 0}}},
      {"few distinct among many", randomPairs(200'000, 3, 60)},
      {"many distinct: the set grows", randomPairs(50'000, 200, 5'000)},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PostingImpact> want = c.postings;
    std::sort(want.begin(), want.end(), [](const PostingImpact& a, const PostingImpact& b) {
      return a.TermFrequency != b.TermFrequency ? a.TermFrequency > b.TermFrequency : a.FieldLength < b.FieldLength;
    });
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(distinctPairs(c.postings), want);
  }
}

TEST(PostingImpacts, BlockOfEveryOrdinal) {
  std::mt19937_64 rng(16);
  std::vector<uint32_t> randomEnds;
  for (uint32_t end = 0; randomEnds.size() < 200;) randomEnds.push_back(end += 1 + rng() % (rng() % 2 ? 3 : 900));
  const std::vector<std::vector<uint32_t>> kEnds = {
      {}, {5}, {1, 2, 3, 1000}, {100000}, {3, 7, 60000, 60001, 60002, 60003, 60004}, randomEnds};
  for (const std::vector<uint32_t>& ends : kEnds) {
    PostingImpacts im;
    im.BlockEnds = ends;
    indexBlocksByOrdinal(im);
    EXPECT_LE(im.BlockAt.size(), ends.size());
    const uint32_t last = ends.empty() ? 10 : ends.back() + 2;
    for (uint32_t l = 0; l <= last; l++) {
      ASSERT_EQ(im.blockOf(l), im.blockAtOrAfter(0, l)) << "ordinal " << l << " of " << ends.size() << " blocks";
    }
    EXPECT_EQ(im.blockOf(std::numeric_limits<uint32_t>::max()), ends.size());
  }
}

// Ordinals reach 2^32 - 1: a few blocks ending that high take spans of
// 2^32 ordinals, a shift as wide as the ordinal itself.
TEST(PostingImpacts, BlockOfOrdinalsPastTwoToThe31) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const std::vector<std::vector<uint32_t>> kEnds = {{0x80000000u}, {kMax}, {7, kMax}, {1, 0x80000000u, kMax}};
  for (const std::vector<uint32_t>& ends : kEnds) {
    PostingImpacts im;
    im.BlockEnds = ends;
    indexBlocksByOrdinal(im);
    EXPECT_LE(im.BlockAt.size(), ends.size());
    std::vector<uint32_t> probes = {0, 1, 2, kMax};
    for (const uint32_t end : ends) {
      for (const uint32_t l : {end - 1, end, end + 1}) probes.push_back(l);
    }
    for (const uint32_t l : probes) {
      ASSERT_EQ(im.blockOf(l), im.blockAtOrAfter(0, l)) << "ordinal " << l << " of " << ends.size() << " blocks";
    }
  }
}

// Impacts of postings with the given pairs, in one block.
std::shared_ptr<const PostingImpacts> impactsOf(std::vector<PostingImpact> postings) {
  auto im = std::make_shared<PostingImpacts>();
  im->Postings = postings;
  im->TermPairs = postings;
  std::sort(im->TermPairs.begin(), im->TermPairs.end(), [](const PostingImpact& a, const PostingImpact& b) {
    return a.TermFrequency != b.TermFrequency ? a.TermFrequency > b.TermFrequency : a.FieldLength < b.FieldLength;
  });
  im->TermPairs.erase(std::unique(im->TermPairs.begin(), im->TermPairs.end()), im->TermPairs.end());
  return im;
}

// The grouping by pair is kept only within the budget, which the
// impacts admitted before it count against: refused for good once it
// does not fit, granted (and then handed out again) when it does; another
// term's impacts then take the room of the entry, which stays whole while
// held.
TEST(PostingImpacts, GroupingByPairKeptWithinTheBudget) {
  const auto impacts = impactsOf({{1, 5}, {2, 3}, {1, 5}, {1, 2}, {2, 3}, {1, 5}});
  const PostingsByPair grouping = groupPostingsByPair(*impacts);
  // Pairs (2,3), (1,2), (1,5).
  EXPECT_EQ(grouping.Begins, (std::vector<uint32_t>{0, 2, 3, 6}));
  EXPECT_EQ(grouping.Positions, (std::vector<uint32_t>{1, 4, 3, 0, 2, 5}));

  for (const bool fits : {false, true}) {
    postingImpactsCache cache(impacts->bytes() + grouping.bytes() - (fits ? 0 : 1));
    const std::shared_ptr<const keptImpacts> kept = cache.admit(7, 0, impacts);
    ASSERT_NE(kept, nullptr);
    const PostingsByPair* got = cache.byPair(*kept);
    if (!fits) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(cache.byPair(*kept), nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Positions, grouping.Positions);
    EXPECT_EQ(cache.byPair(*kept), got);
    EXPECT_EQ(cache.usedBytes(), impacts->bytes() + grouping.bytes());
    // Nothing is left for another term's impacts but by evicting these.
    EXPECT_NE(cache.admit(8, 0, impactsOf({{1, 1}})), nullptr);
    EXPECT_EQ(cache.find(7, 0), nullptr);
    EXPECT_NE(cache.find(8, 0), nullptr);
    EXPECT_EQ(got->Positions, grouping.Positions);
    EXPECT_EQ(cache.byPair(*kept), got);
  }
}

// The kept impacts make room by evicting the least often and recently
// asked: over
// a table of admissions (a number: the term; doubled: twice the room) and
// finds (f and the term), a budget of three terms' impacts keeps the
// expected ones; an entry too large for the budget is not kept and evicts
// nothing; entries held by their askers stay whole after eviction.
TEST(PostingImpacts, CacheEvictsTheLeastRecentlyAsked) {
  const auto one = [](uint32_t n) { return impactsOf(std::vector<PostingImpact>(n, PostingImpact{n, 1})); };
  const int64_t unit = one(40)->bytes();
  ASSERT_GT(one(80)->bytes(), unit);
  ASSERT_LE(one(80)->bytes(), 2 * unit);
  ASSERT_GT(one(400)->bytes(), 3 * unit);
  struct Case {
    std::string name;
    std::vector<std::string> ops;
    std::set<uint64_t> kept;
  };
  const Case kCases[] = {
      {"the first admitted goes first", {"1", "2", "3", "4"}, {2, 3, 4}},
      {"a term asked since stays", {"1", "2", "3", "f1", "4"}, {1, 3, 4}},
      {"the least recently asked goes", {"1", "2", "3", "f1", "f3", "4", "5"}, {3, 4, 5}},
      {"every term asked: the hand goes round once", {"1", "2", "3", "f1", "f2", "f3", "4"}, {2, 3, 4}},
      {"an evicted term admitted again is kept again", {"1", "2", "3", "4", "1"}, {3, 4, 1}},
      {"a larger term takes two terms' room", {"1", "2", "3", "f2", "44"}, {2, 44}},
      {"a term larger than the budget evicts nothing", {"1", "2", "3", "999"}, {1, 2, 3}},
      {"asked after the hand passed it stays", {"1", "2", "3", "f1", "4", "f1", "5", "6"}, {1, 5, 6}},
      {"a term asked more often outlasts one asked once", {"1", "2", "3", "f1", "f1", "f2", "4", "5"}, {1, 4, 5}},
  };
  for (const Case& c : kCases) {
    postingImpactsCache cache(3 * unit);
    std::map<uint64_t, std::shared_ptr<const keptImpacts>> held;
    for (const std::string& op : c.ops) {
      if (op[0] == 'f') {
        const uint64_t t = std::stoull(op.substr(1));
        EXPECT_NE(cache.find(t, 0), nullptr) << c.name << ": " << op;
        continue;
      }
      const uint64_t t = std::stoull(op);
      const uint32_t n = t == 999 ? 400 : t >= 10 ? 80 : 40;
      auto im = one(n);
      std::shared_ptr<const keptImpacts> k = cache.admit(t, 0, im);
      if (t == 999) {
        EXPECT_EQ(k, nullptr) << c.name;
        continue;
      }
      ASSERT_NE(k, nullptr) << c.name << ": " << op;
      EXPECT_EQ(k->impacts, im) << c.name << ": " << op;
      held[t] = k;
    }
    std::set<uint64_t> kept;
    for (const auto& [t, k] : held) {
      if (std::shared_ptr<const keptImpacts> found = cache.find(t, 0)) {
        EXPECT_EQ(found, k) << c.name << " term " << t;
        kept.insert(t);
      }
      // Kept or not, what its askers hold is whole.
      EXPECT_EQ(k->impacts->Postings.size(), t >= 10 ? 80u : 40u) << c.name << " term " << t;
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_LE(cache.usedBytes(), 3 * unit) << c.name;
  }
}

// Over a face of hundreds of kept terms (admitted in order, so the hand
// meets them in that order), one admission's hand passes a few hundred at
// most: it evicts the first unused term it meets, or, having passed that
// many, the least used of them, not one it would meet much later.
TEST(PostingImpacts, CacheMakesRoomWithinAFewHundredTerms) {
  const auto one = [] { return impactsOf(std::vector<PostingImpact>(40, PostingImpact{40, 1})); };
  const int64_t unit = one()->bytes();
  constexpr uint64_t kTerms = 600;
  struct Case {
    std::string name;
    std::map<uint64_t, uint32_t> uses;  // the others asked seven times
    uint32_t othersUses;
    uint64_t evicted;
  };
  const Case kCases[] = {
      {"the first unused term met goes", {{100, 0}}, 7, 100},
      {"past a few hundred, the least used passed goes", {{100, 2}, {400, 0}}, 7, 100},
      {"every term asked once: the first goes, as after a full turn", {}, 1, 0},
  };
  for (const Case& c : kCases) {
    postingImpactsCache cache(static_cast<int64_t>(kTerms) * unit);
    for (uint64_t t = 0; t < kTerms; t++) ASSERT_NE(cache.admit(t, 0, one()), nullptr) << c.name;
    for (uint64_t t = 0; t < kTerms; t++) {
      const uint32_t n = c.uses.contains(t) ? c.uses.at(t) : c.othersUses;
      for (uint32_t k = 0; k < n; k++) ASSERT_NE(cache.find(t, 0), nullptr);
    }
    ASSERT_NE(cache.admit(kTerms, 0, one()), nullptr) << c.name;
    EXPECT_EQ(cache.evictions(), 1) << c.name;
    for (uint64_t t = 0; t < kTerms; t++) {
      EXPECT_EQ(cache.find(t, 0) == nullptr, t == c.evicted) << c.name << " term " << t;
    }
  }
}

// Kept impacts link to the entry that keeps them, for the walk that holds
// them (no find in the cache): the link is set when they are admitted,
// outlives the entry's eviction while the impacts are held (ASan: nothing
// read after it is freed), never moves to a later entry, and a copy of the
// impacts has none.
TEST(PostingImpacts, KeptImpactsLinkToTheirEntry) {
  const auto impacts = impactsOf({{1, 5}, {2, 3}, {1, 5}});
  const auto other = impactsOf({{1, 1}, {2, 2}, {1, 1}});
  ASSERT_EQ(other->bytes(), impacts->bytes());
  // Room for one term's impacts and their grouping.
  const int64_t grouping = groupPostingsByPair(*impacts).bytes();
  ASSERT_LT(grouping, impacts->bytes());
  postingImpactsCache cache(impacts->bytes() + grouping);
  std::shared_ptr<const PostingImpacts> held;
  const keptImpacts* first = nullptr;
  {
    const std::shared_ptr<const keptImpacts> kept = cache.admit(1, 0, impacts);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(impacts->KeptBy.entry, kept.get());
    first = kept.get();
    // What a reader hands out: the impacts, sharing the entry's ownership.
    held = std::shared_ptr<const PostingImpacts>(kept, kept->impacts.get());
  }
  const PostingImpacts copy = *impacts;
  EXPECT_EQ(copy.KeptBy.entry, nullptr);
  PostingImpacts assigned;
  assigned = *impacts;
  EXPECT_EQ(assigned.KeptBy.entry, nullptr);

  // Another term takes the room: the held impacts still reach their
  // entry, whole, through the link.
  ASSERT_NE(cache.admit(2, 0, other), nullptr);
  EXPECT_EQ(cache.find(1, 0), nullptr);
  ASSERT_EQ(held->KeptBy.entry, first);
  EXPECT_EQ(held->KeptBy.entry->termID, 1u);
  EXPECT_EQ(held->KeptBy.entry->impacts.get(), held.get());
  // Evicted and not grouped before: no grouping is kept for it.
  EXPECT_EQ(cache.byPair(*held->KeptBy.entry), nullptr);

  // The same impacts admitted again: the new entry keeps a copy of its
  // own, linked to it; the held ones stay linked to theirs.
  const std::shared_ptr<const keptImpacts> again = cache.admit(1, 0, impacts);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->impacts, impacts);
  EXPECT_EQ(again->impacts->Postings, impacts->Postings);
  EXPECT_EQ(again->impacts->KeptBy.entry, again.get());
  EXPECT_EQ(held->KeptBy.entry, first);
  held.reset();  // the evicted entry goes with its last holder
  ASSERT_NE(cache.byPair(*again), nullptr);
  EXPECT_EQ(cache.byPair(*again)->Positions.size(), 3u);
}

// A long list's whole impacts evicted leave their partial copy (every pair
// and the exact bounds, less the per-posting pairs) in the partial budget,
// which the term's whole impacts admitted again take back; a short list's
// leave nothing; partial impacts make room the same way.
TEST(PostingImpacts, EvictedLongListsKeepTheirImpactsPartial) {
  // Impacts of n blocks of per postings each.
  const auto blocks = [](uint32_t n, uint32_t per, uint32_t tf) {
    auto im = std::make_shared<PostingImpacts>();
    for (uint32_t b = 0; b < n; b++) {
      im->BlockEnds.push_back(per * b + per);
      im->EntryBegins.push_back(b);
      im->Entries.push_back(PostingImpact{tf, 1});
      im->PostingEnds.push_back(per * b + per);
      im->BlockMinIDs.push_back(codec::DocumentID{0, per * b + 1});
      im->Postings.push_back(PostingImpact{tf, 1});
      for (uint32_t k = 1; k < per; k++) im->Postings.push_back(PostingImpact{tf, 2});
    }
    im->EntryBegins.push_back(n);
    im->Term = {PostingImpact{tf, 1}};
    im->TermPairs = {PostingImpact{tf, 1}, PostingImpact{tf, 2}};
    indexBlocksByOrdinal(*im);
    return std::shared_ptr<const PostingImpacts>(std::move(im));
  };
  const auto longList = blocks(8, 64, 3);
  const auto shortList = blocks(3, 2, 2);
  const int64_t partialBytes = withoutPostings(*longList).bytes();
  // Room for the long list alone; a quarter of it holds its partial copy.
  ASSERT_GE(longList->bytes(), 4 * partialBytes);
  postingImpactsCache cache(longList->bytes(), 8);
  ASSERT_NE(cache.admit(1, 0, longList), nullptr);
  ASSERT_NE(cache.admit(2, 0, shortList), nullptr);  // evicts 1
  EXPECT_EQ(cache.find(1, 0), nullptr);
  const std::shared_ptr<const keptPartialImpacts> partial = cache.findPartial(1, 0);
  ASSERT_NE(partial, nullptr);
  const PostingImpacts& p = *partial->impacts;
  EXPECT_TRUE(p.Partial);
  EXPECT_TRUE(p.Postings.empty());
  EXPECT_EQ(p.BlockEnds, longList->BlockEnds);
  EXPECT_EQ(p.Entries, longList->Entries);
  EXPECT_EQ(p.TermPairs, longList->TermPairs);
  EXPECT_EQ(p.BlockMinIDs, longList->BlockMinIDs);
  EXPECT_EQ(cache.partialUsedBytes(), partialBytes);
  // Admitted again (worked out whole), it drops the partial copy.
  ASSERT_NE(cache.admit(1, 0, longList), nullptr);  // evicts 2, a short list
  EXPECT_EQ(cache.findPartial(1, 0), nullptr);
  EXPECT_EQ(cache.findPartial(2, 0), nullptr);
  EXPECT_EQ(cache.partialUsedBytes(), 0);
  EXPECT_EQ(cache.usedBytes(), longList->bytes());
  // Partial impacts evict the least recently asked of their own.
  postingImpactsCache small(8 * partialBytes, 8);
  for (uint64_t t = 10; t < 13; t++) {
    EXPECT_NE(small.admitPartial(t, 0, std::make_shared<const PostingImpacts>(withoutPostings(*longList))), nullptr);
  }
  EXPECT_EQ(small.findPartial(10, 0), nullptr);
  EXPECT_NE(small.findPartial(11, 0), nullptr);
  EXPECT_NE(small.findPartial(12, 0), nullptr);
  EXPECT_EQ(small.partialUsedBytes(), 2 * partialBytes);
}

// The index by ordinal finds every posting of a list at its position,
// across words and lines of the index (ordinals at their edges), and no
// posting for an ordinal the list lacks, past its end too.
TEST(PostingImpacts, IndexByOrdinalFindsEveryPosting) {
  const std::vector<uint32_t> ordinals = {1, 2, 63, 64, 65, 127, 128, 447, 448, 449, 895, 896, 2000, 2001, 5000};
  const PostingsByOrdinal index = indexPostingsByOrdinal(ordinals);
  EXPECT_EQ(index.Lines.size(), 5000 / PostingsByOrdinal::kSpan + 1);
  for (uint32_t l = 0; l <= 5100; l++) {
    const auto at = std::lower_bound(ordinals.begin(), ordinals.end(), l);
    const std::optional<uint32_t> got = index.positionOf(l);
    if (at != ordinals.end() && *at == l) {
      ASSERT_EQ(got, std::optional<uint32_t>(static_cast<uint32_t>(at - ordinals.begin()))) << l;
    } else {
      ASSERT_EQ(got, std::nullopt) << l;
    }
  }
  EXPECT_EQ(index.lineOf(5000), &index.Lines.back());
  EXPECT_EQ(index.lineOf(index.Lines.size() * PostingsByOrdinal::kSpan), nullptr);
  EXPECT_TRUE(indexPostingsByOrdinal({}).Lines.empty());
  EXPECT_EQ(indexPostingsByOrdinal({}).positionOf(1), std::nullopt);
}

// The cache keeps a list's index by ordinal only for a list dense enough
// that the index costs at most twice its pairs, and within the budget:
// refused for good otherwise; ordinals that are not the list's (another
// count) get none, and the right ones are still indexed when asked next.
TEST(PostingImpacts, IndexByOrdinalKeptForDenseListsWithinTheBudget) {
  std::vector<PostingImpact> pairs(300, PostingImpact{1, 4});
  const auto dense = impactsOf(pairs);
  std::vector<uint32_t> ordinals(300);
  for (uint32_t k = 0; k < 300; k++) ordinals[k] = 2 * k + 1;
  const int64_t indexBytes = indexPostingsByOrdinal(ordinals).bytes();
  for (const bool fits : {false, true}) {
    postingImpactsCache cache(dense->bytes() + indexBytes - (fits ? 0 : 1));
    const std::shared_ptr<const keptImpacts> kept = cache.admit(7, 0, dense);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(cache.byOrdinal(*kept, std::span<const uint32_t>(ordinals).first(299)), nullptr);
    const PostingsByOrdinal* got = cache.byOrdinal(*kept, ordinals);
    if (!fits) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(cache.byOrdinal(*kept, ordinals), nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->positionOf(599), std::optional<uint32_t>(299));
    EXPECT_EQ(got->positionOf(598), std::nullopt);
    EXPECT_EQ(cache.byOrdinal(*kept, ordinals), got);
  }
  // Ten postings spread over 100,000 ordinals: the index would take 224
  // lines for 80 bytes of pairs.
  const auto sparse = impactsOf(std::vector<PostingImpact>(10, PostingImpact{1, 4}));
  std::vector<uint32_t> far(10);
  for (uint32_t k = 0; k < 10; k++) far[k] = 10000 * (k + 1);
  postingImpactsCache cache(64 << 20);
  const std::shared_ptr<const keptImpacts> kept = cache.admit(8, 0, sparse);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(cache.byOrdinal(*kept, far), nullptr);
}

// What each of n threads, started together, gets from ask.
template <typename Ask>
auto askedAtOnce(int n, Ask ask) {
  std::vector<decltype(ask())> got(n);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; t++) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < n) {
      }
      got[t] = ask();
    });
  }
  for (std::thread& t : threads) t.join();
  return got;
}

// Threads that ask for one term's grouping at once all get the one kept,
// and the budget counts it once: what is left takes exactly another term's
// impacts, and a third evicts.
TEST(PostingImpacts, GroupingByPairAskedByManyThreadsAtOnce) {
  const auto impacts = impactsOf({{1, 5}, {2, 3}, {1, 5}, {1, 2}, {2, 3}, {1, 5}, {3, 9}});
  const auto other = impactsOf({{1, 1}, {2, 4}});
  const int64_t grouped = groupPostingsByPair(*impacts).bytes();
  for (int round = 0; round < 20; round++) {
    postingImpactsCache cache(impacts->bytes() + grouped + other->bytes());
    const std::shared_ptr<const keptImpacts> kept = cache.admit(7, 0, impacts);
    ASSERT_NE(kept, nullptr);
    const std::vector<const PostingsByPair*> got = askedAtOnce(8, [&] { return cache.byPair(*kept); });
    ASSERT_NE(got[0], nullptr);
    for (const PostingsByPair* g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(got[0]->Positions, groupPostingsByPair(*impacts).Positions);
    EXPECT_NE(cache.admit(8, 0, other), nullptr) << "round " << round;
    EXPECT_EQ(cache.usedBytes(), impacts->bytes() + grouped + other->bytes()) << "round " << round;
    EXPECT_NE(cache.find(7, 0), nullptr) << "round " << round;
    EXPECT_NE(cache.admit(9, 0, impactsOf({{1, 1}})), nullptr) << "round " << round;
    EXPECT_LE(cache.usedBytes(), impacts->bytes() + grouped + other->bytes()) << "round " << round;
  }
}

// The same for a list's index by ordinal: one index kept, the budget
// counting it once; and no posting for an ordinal past the index, up to
// the largest ordinal.
TEST(PostingImpacts, IndexByOrdinalAskedByManyThreadsAtOnce) {
  const auto impacts = impactsOf(std::vector<PostingImpact>(200, PostingImpact{1, 4}));
  std::vector<uint32_t> ordinals(200);
  for (uint32_t k = 0; k < 200; k++) ordinals[k] = 3 * k + 447;
  const auto other = impactsOf({{1, 1}, {2, 4}});
  const int64_t indexed = indexPostingsByOrdinal(ordinals).bytes();
  for (int round = 0; round < 20; round++) {
    postingImpactsCache cache(impacts->bytes() + indexed + other->bytes());
    const std::shared_ptr<const keptImpacts> kept = cache.admit(7, 0, impacts);
    ASSERT_NE(kept, nullptr);
    const std::vector<const PostingsByOrdinal*> got = askedAtOnce(8, [&] { return cache.byOrdinal(*kept, ordinals); });
    ASSERT_NE(got[0], nullptr);
    for (const PostingsByOrdinal* g : got) EXPECT_EQ(g, got[0]);
    for (uint32_t k = 0; k < 200; k++) ASSERT_EQ(got[0]->positionOf(ordinals[k]), std::optional<uint32_t>(k));
    for (const uint32_t l : {0u, 446u, 448u, 1046u, 1u << 31, ~0u}) EXPECT_EQ(got[0]->positionOf(l), std::nullopt) << l;
    EXPECT_EQ(got[0]->lineOf(~0u), nullptr);
    EXPECT_NE(cache.admit(8, 0, other), nullptr) << "round " << round;
    EXPECT_EQ(cache.usedBytes(), impacts->bytes() + indexed + other->bytes()) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvantis::segment

namespace quorvantis::segment {
namespace {

// Documents whose bodies hold "w0" (every one), "w1" (one in two) and
// "w2" (one in five) at random frequencies, among fillers of random
// lengths: at two postings a block, lists of 600, 300 and 120 blocks
// (kPartialImpactsFromBlocks is 64, a list is grouped later from 512).
constexpr int kDocs = 1200;
std::vector<Document> listsOfSeveralLengths() {
  std::mt19937_64 rng(79);
  std::vector<Document> docs;
  for (int i = 0; i < kDocs; i++) {
    std::string body;
    for (int w = 0; w < 3; w++) {
      if (i % (w == 0 ? 1 : w == 1 ? 2 : 5) != 0) continue;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; k++) body += " w" + std::to_string(w);
    }
    // Fillers of a few dozen postings each: short lists.
    for (int k = 0, n = static_cast<int>(rng() % 30); k < n; k++) body += " f" + std::to_string(rng() % 1000);
    docs.push_back(Document{codec::DocumentID{0, static_cast<uint64_t>(i + 1)}, {{"body", body}}});
  }
  return docs;
}

Schema bodySchema() {
  base::StringReader text(R"({"version":1,"fields":[
    {"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},
    {"id":2,"name":"body","indexed":true,"weight":1,"b":0.75}]})");
  auto schema = DecodeSchema(&text);
  if (!schema) std::abort();
  return *schema;
}

// The segment of listsOfSeveralLengths, written once per test, opened with
// the budgets given (the defaults restored after the open).
class severalLengths {
 public:
  severalLengths() {
    qvtest::SegmentFixtureOptions opts;
    opts.PostingBlockSize = 2;
    opts.DocValueBlockSize = 16;
    auto meta = qvtest::WriteSegmentFixture(dir(), bodySchema(), listsOfSeveralLengths(), opts);
    if (!meta) ADD_FAILURE() << meta.error().Message();
  }
  std::string dir() const { return tmp_.Join("segment"); }
  std::unique_ptr<Reader> open(int64_t warmBytes) const {
    ReaderBudgets b;
    b.WarmImpactsBytes = warmBytes;
    SetReaderBudgets(b);
    auto r = OpenLocalImmutableSegment(base::Background(), dir());
    SetReaderBudgets({});
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return nullptr;
    }
    return std::move(*r);
  }

 private:
  qvtest::TempDir tmp_;
};

constexpr size_t kBody = 1;  // the body's field offset

// Releases Reader::holdWarming on every way out of a test: a hold left set
// would stall the later readers' threads.
struct releaseHold {
  ~releaseHold() { Reader::holdWarming(false); }
};

termLookup lookUp(const Reader& r, std::string_view word) {
  auto found = r.lookupTermMemo(base::Background(), 2, word);
  if (!found || !found->metadata) {
    ADD_FAILURE() << "no term " << word;
    return {};
  }
  return *found;
}

// The impacts of word worked out by a reader that works nothing out at
// open and groups nothing later (it is closed first).
std::shared_ptr<const PostingImpacts> workedOutAlone(const severalLengths& seg, std::string_view word) {
  std::unique_ptr<Reader> r = seg.open(0);
  if (r == nullptr) return nullptr;
  const termLookup t = lookUp(*r, word);
  auto im = r->TermImpacts(base::Background(), t.metadata->TermID, kBody, t.memo);
  EXPECT_OK(r->Close());
  if (!im) {
    ADD_FAILURE() << im.error().Message();
    return nullptr;
  }
  return *im;
}

// The longest lists are worked out at open, longest first, as many as the
// warm budget holds (a table of budgets: enough for every long list, for
// the longest alone, none), and kept with their grouping by pair and index
// by ordinal: each the same as worked out by a reader alone; a query then
// gets the kept ones. A list shorter than kPartialImpactsFromBlocks is
// never among them.
TEST(WarmedLists, LongestListsWorkedOutAtOpen) {
  severalLengths seg;
  std::map<std::string, std::shared_ptr<const PostingImpacts>> alone;
  for (const char* word : {"w0", "w1", "w2"}) {
    alone[word] = workedOutAlone(seg, word);
    ASSERT_NE(alone[word], nullptr) << word;
  }
  ASSERT_EQ(alone["w0"]->BlockEnds.size(), 600u);
  ASSERT_EQ(alone["w1"]->BlockEnds.size(), 300u);
  ASSERT_EQ(alone["w2"]->BlockEnds.size(), 120u);
  // What the reader counts for the longest list: its impacts, a grouping
  // and an index by ordinal of three lines (1200 documents); the shortest
  // other list needs more than half its impacts' bytes beside.
  const PostingImpacts& w0 = *alone["w0"];
  const PostingImpacts& w2 = *alone["w2"];
  const int64_t w0Bytes =
      leastImpactBytes(w0.count(), w0.BlockEnds.size()) +
      static_cast<int64_t>((w0.count() + 1) * sizeof(uint32_t) + 3 * sizeof(PostingsByOrdinal::line)) +
      leastImpactBytes(w2.count(), w2.BlockEnds.size()) / 2;
  const struct {
    int64_t warmBytes;
    std::vector<std::string> chosen;
  } cases[] = {
      {int64_t{1} << 20, {"w0", "w1", "w2"}},
      {w0Bytes, {"w0"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warmBytes);
    std::unique_ptr<Reader> r = seg.open(c.warmBytes);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->waitForTables(base::Background()));
    ASSERT_TRUE(r->waitForWarmedLists(base::Background()));
    std::vector<std::pair<uint64_t, size_t>> want;
    for (const std::string& word : c.chosen) want.emplace_back(lookUp(*r, word).metadata->TermID, kBody);
    EXPECT_EQ(r->warmedLists(), want);
    for (const std::string& word : c.chosen) {
      SCOPED_TRACE(word);
      const termLookup t = lookUp(*r, word);
      const std::shared_ptr<const keptImpacts> kept = r->impactsKept().find(t.metadata->TermID, kBody);
      ASSERT_NE(kept, nullptr);
      expectSameImpacts(*kept->impacts, *alone[word]);
      const PostingsByPair* grouped = kept->byPair.load();
      ASSERT_NE(grouped, nullptr);
      const PostingsByPair alone = groupPostingsByPair(*kept->impacts);
      EXPECT_EQ(grouped->Begins, alone.Begins);
      EXPECT_EQ(grouped->Positions, alone.Positions);
      // The list of every document is dense enough for the index.
      if (word == "w0") {
        EXPECT_NE(kept->byOrdinal.load(), nullptr);
      }
      auto im = r->TermImpacts(base::Background(), t.metadata->TermID, kBody, t.memo);
      ASSERT_TRUE(im.has_value()) << im.error().Message();
      EXPECT_EQ(im->get(), kept->impacts.get());
      EXPECT_EQ(r->TermPostingsByPair(base::Background(), t.metadata->TermID, kBody, **im, t.memo), grouped);
    }
    if (c.chosen.empty()) {
      EXPECT_EQ(r->impactsKept().find(lookUp(*r, "w0").metadata->TermID, kBody), nullptr);
    }
    EXPECT_EQ(r->warmWaits(), 0);
    EXPECT_OK(r->Close());
  }
}

// A query that asks for a list's impacts while the reader's thread is to
// work them out waits for them (its thread held before it begins), and
// gets the same impacts a reader alone works out, the kept ones.
TEST(WarmedLists, AQueryArrivingMeanwhileWaitsForThem) {
  severalLengths seg;
  const std::shared_ptr<const PostingImpacts> alone = workedOutAlone(seg, "w0");
  ASSERT_NE(alone, nullptr);
  releaseHold release;
  Reader::holdWarming(true);
  std::unique_ptr<Reader> r = seg.open(int64_t{1} << 20);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->waitForTables(base::Background()));
  const termLookup t = lookUp(*r, "w0");
  base::Result<std::shared_ptr<const PostingImpacts>> got = base::Err(base::NewError("not asked"));
  std::thread query([&] { got = r->TermImpacts(base::Background(), t.metadata->TermID, kBody, t.memo); });
  const bool waited = qvtest::Eventually([&] { return r->warmWaits() == 1; });
  Reader::holdWarming(false);
  query.join();
  ASSERT_TRUE(waited);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  expectSameImpacts(**got, *alone);
  const std::shared_ptr<const keptImpacts> kept = r->impactsKept().find(t.metadata->TermID, kBody);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(got->get(), kept->impacts.get());
  EXPECT_OK(r->Close());
}

// A long list's kept impacts are grouped on the reader's thread once a
// walk asks for their grouping, the same as grouped alone: the asking
// query waits for it while the thread is free for it. Impacts a query only
// worked out are not grouped. A short list's (a filler's, below
// kGroupLaterFromBlocks) are grouped at the first ask, by the asking
// thread. Before the thread's loop begins (held), an ask of a long list's
// gets none (the query walks the list in ordinal order), and the grouping
// waits in the queue until the loop begins.
TEST(GroupedLater, LongListsGroupedOnTheReadersThreadWhenAskedFor) {
  severalLengths seg;
  releaseHold release;
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    if (held) Reader::holdWarming(true);
    std::unique_ptr<Reader> r = seg.open(0);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->waitForTables(base::Background()));
    if (!held) {
      ASSERT_TRUE(r->waitForWarmedLists(base::Background()));
    }
    for (const char* word : {"f7", "w1"}) {
      SCOPED_TRACE(word);
      const bool isLong = std::string(word) == "w1";
      const termLookup t = lookUp(*r, word);
      auto im = r->TermImpacts(base::Background(), t.metadata->TermID, kBody, t.memo);
      ASSERT_TRUE(im.has_value()) << im.error().Message();
      ASSERT_EQ((*im)->BlockEnds.size() >= Reader::kGroupLaterFromBlocks, isLong);
      const std::shared_ptr<const keptImpacts> kept = r->impactsKept().find(t.metadata->TermID, kBody);
      ASSERT_NE(kept, nullptr);
      const PostingsByPair alone = groupPostingsByPair(**im);
      if (!held) r->waitForGrouping(base::Background());
      EXPECT_EQ(r->groupedLater(), 0);  // worked out, never asked for
      EXPECT_EQ(kept->byPair.load(), nullptr);
      const PostingsByPair* grouped =
          r->TermPostingsByPair(base::Background(), t.metadata->TermID, kBody, **im, t.memo);
      if (isLong) {
        EXPECT_EQ(r->groupedLater(), held ? 0 : 1);
        // The thread may finish before the asking query looks again, which
        // then takes the grouping without a wait.
        EXPECT_LE(r->groupWaits(), held ? 0 : 1);
        if (held) {
          EXPECT_EQ(grouped, nullptr);
          // Still queued: asked again, none.
          EXPECT_EQ(r->TermPostingsByPair(base::Background(), t.metadata->TermID, kBody, **im, t.memo), nullptr);
          Reader::holdWarming(false);
          r->waitForGrouping(base::Background());
          EXPECT_EQ(r->groupedLater(), 1);
          grouped = r->TermPostingsByPair(base::Background(), t.metadata->TermID, kBody, **im, t.memo);
        }
      }
      ASSERT_NE(grouped, nullptr);
      EXPECT_EQ(kept->byPair.load(), grouped);
      EXPECT_EQ(grouped->Begins, alone.Begins);
      EXPECT_EQ(grouped->Positions, alone.Positions);
    }
    ASSERT_TRUE(r->waitForWarmedLists(base::Background()));
    r->waitForGrouping(base::Background());
    EXPECT_EQ(r->groupedLater(), 1);
    EXPECT_LE(r->groupWaits(), held ? 0 : 1);
    EXPECT_OK(r->Close());
  }
}

}  // namespace
}  // namespace quorvantis::segment
