/*
 * Tests the segment verifier on pairs of small segments written to disk, one standing for the
 * local copy and one for the uploaded one. The pairs are identical, differ in the frequencies of
 * some postings, or differ by a whole document. Frame encoding is tested by itself, and the last
 * test runs the verifier as the hook of segment::Publish. Expected messages contain sample numbers
 * that follow from kTexts, so changing those texts shifts them.
 */
#include "internal/execution/verify.h"

#include <gtest/gtest.h>

#include "internal/execution/execution_testing.h"
#include "internal/segment/publish/publish.h"
#include "orbelkv/objstore/fs.h"
#include "test/testing.h"

namespace quorvantis::execution {
namespace {

using namespace testing;  // NOLINT

std::vector<segment::Document> Docs(std::vector<std::pair<std::string, std::string>> texts) {
  std::vector<segment::Document> docs;
  for (size_t i = 0; i < texts.size(); i++) {
    segment::Document d;
    // IDs and line numbers follow the position from 1, so two text lists of equal length give
    // documents that differ only in their fields.
    d.ID = {0, i + 1};
    d.Fields = {{"title", texts[i].first}, {"body", texts[i].second}};
    d.Line = i + 1;
    docs.push_back(std::move(d));
  }
  return docs;
}

// A segment of docs written into its own directory and opened read-only.
class Copy {
 public:
  // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow. After a failure reader_ stays null, and so does get().
  explicit Copy(const std::vector<segment::Document>& docs) {
    auto meta = qvtest::WriteSegmentFixture(tmp_.Join("s"), TestSchema(), docs);
    EXPECT_TRUE(meta) << meta.error().Message();
    auto r = segment::OpenLocalImmutableSegment(base::Background(), tmp_.Join("s"));
    EXPECT_TRUE(r) << r.error().Message();
    if (r) reader_ = std::move(*r);
  }
  // The destructor's body runs before the members are destroyed, so the reader is closed while its
  // directory still exists.
  ~Copy() {
    if (reader_) {
      EXPECT_OK(reader_->Close());
    }
  }
  const segment::Reader* get() const { return reader_.get(); }

 private:
  // Declared before reader_ and therefore destroyed after it, so the files outlast the reader.
  qvtest::TempDir tmp_;
  std::unique_ptr<segment::Reader> reader_;
};

// Title and body of each document. They hold seven distinct terms, three in titles and four in
// bodies, fewer than kSampleTerms, so every one is sampled.
const std::vector<std::pair<std::string, std::string>> kTexts = {
    {"alpha", "delta echo echo"}, {"bravo", "delta delta echo"}, {"charlie", "foxtrot golf"}};

TEST(VerifySegmentSamples, IdenticalCopiesPass) {
  Copy local(Docs(kTexts)), remote(Docs(kTexts));
  EXPECT_OK(VerifySegmentSamples(base::Background(), local.get(), remote.get()));
  // A sample that matches nothing compares two empty lists.
  EXPECT_OK(compareSegmentQuery(base::Background(), local.get(), remote.get(), Term("body", "zulu")));
}

TEST(VerifySegmentSamples, AChangedPostingNamesItsSample) {
  // The same terms, lengths and totals (so the same metadata), but two
  // postings of body "delta" (the fourth sampled term) swap frequencies.
  auto changed = kTexts;
  // The first body now has delta twice and echo once, the second the reverse. Both keep three
  // tokens, and the totals stay at three delta and three echo.
  std::swap(changed[0].second, changed[1].second);
  Copy local(Docs(kTexts)), remote(Docs(changed));
  // Were the metadata different, the verifier would stop at the identity check and never reach a
  // sample.
  ASSERT_EQ(local.get()->Metadata(), remote.get()->Metadata());
  auto terms = local.get()->SampleTerms(base::Background(), kSampleTerms);
  ASSERT_TRUE(terms);
  ASSERT_EQ(terms->size(), 7u);
  EXPECT_EQ((*terms)[3].Term, "delta");
  const base::Error err = VerifySegmentSamples(base::Background(), local.get(), remote.get());
  // Index 3 among the terms is sample 4, as match-all is sample 0. The swap changes echo too, but
  // delta comes first and ends the run.
  EXPECT_EQ(err.Message(), "search: segment sample 4: candidate or score mismatch");
}

TEST(VerifySegmentSamples, IdentityMismatchFailsBeforeAnyQuery) {
  auto more = kTexts;
  // A fourth document changes the metadata, so this pair fails without running a sample.
  more.emplace_back("hotel", "india");
  Copy local(Docs(kTexts)), remote(Docs(more));
  EXPECT_EQ(VerifySegmentSamples(base::Background(), local.get(), remote.get()).Message(),
            "search: segment compatibility identity mismatch");
  EXPECT_EQ(VerifySegmentSamples(base::Background(), local.get(), nullptr).Message(),
            "search: local and remote segment readers are required");
}

TEST(EncodedFrames, OneEncodingPerFrame) {
  std::vector<query::Candidate> c(3300);
  for (size_t i = 0; i < c.size(); i++) {
    c[i].ID = {0, i};
    // Scores fall from 10.0 to 6.701, which keeps the list in rank order.
    c[i].Score = 10.0 - static_cast<double>(i) * 0.001;
  }
  auto frames = encodedFrames(c);
  ASSERT_TRUE(frames) << frames.error().Message();
  // 3300 candidates overflow one frame of 65,536 bytes but fit into two.
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_LE((*frames)[0].size(), 65536u);
  auto none = encodedFrames({});
  ASSERT_TRUE(none);
  // An empty list gives no frames at all, rather than one empty frame or an error.
  EXPECT_TRUE(none->empty());
}

// Publication hands the local reader and a remote open of the uploaded
// checkpoint to the verifier.
TEST(VerifySegmentSamples, AsThePublicationVerifier) {
  auto changed = kTexts;
  std::swap(changed[0].second, changed[1].second);
  Copy local(Docs(kTexts)), other(Docs(changed));
  qvtest::TempDir dir;
  auto fs = orbelkv::objstore::FS::NewFS(dir.Join("objects"));
  ASSERT_TRUE(fs) << fs.error().Message();
  auto ns = publication::NewNamespace("root", "books");
  ASSERT_TRUE(ns);
  segment::PublishOptions opts;
  opts.Namespace = *ns;
  opts.SegmentID = "5e910000000000000000000000000001";
  opts.Store = std::move(*fs);
  opts.BuilderVersion = "quorvantis-cli";
  // The remote copy stands against a local copy with one changed posting.
  opts.Verify = [&](const base::Context& ctx, const segment::Reader*, const segment::Reader* remote) {
    // The local reader that Publish passes is ignored and other takes its place, so the uploaded
    // copy itself is sound and only the comparison fails.
    return VerifySegmentSamples(ctx, other.get(), remote);
  };
  auto refused = segment::Publish(base::Background(), *local.get(), opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "segment: verify checkpoint: search: segment sample 4: candidate or score mismatch");

  // The same segment ID and store are used again, so this also shows that a refused attempt does
  // not block a later one.
  opts.Verify = VerifySegmentSamples;
  auto published = segment::Publish(base::Background(), *local.get(), opts);
  ASSERT_TRUE(published) << published.error().Message();
}

}  // namespace
}  // namespace quorvantis::execution
