/*
 * Runs announcements through Publisher and judges them by what the store holds afterwards: the
 * generation objects, the pointer's bytes and what Resolve returns. The parameterised tests commit
 * segments with writeSegment, announce them and repeat each scenario per store kind; the others
 * work on a file-system store in a temporary directory. Convergence is checked between threads
 * that share a store object and between forked processes that share only a directory. The last two
 * tests call buildGeneration and updateLatest directly to reach the size and sequence limits.
 */
#include "internal/catalog/publisher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "internal/catalog/errors.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/publication/errors.h"
#include "orbelkv/objstore/fs.h"
#include "test/testing.h"

namespace quorvantis::catalog {
namespace {

using publication::ErrCatalogLineageConflict;
using testing::getObject;
using testing::segmentID;
using testing::StoreKind;
using testing::writeSegment;

class AnnounceTest : public testing::storeTest<::testing::TestWithParam<StoreKind>> {
 protected:
  // Verification stays 0 and Metrics null, so checkpoint objects are compared by size and no
  // repair is counted.
  Publisher publisher() { return Publisher{store_, ns_}; }
  // Counts by listing the store, so a generation left behind by a refused or repeated call shows
  // up even when no pointer names it.
  size_t generationObjects() {
    return store_->List(ctx(), ns_.Base() + "/catalogs/generations/").value().size();
  }
};

TEST_P(AnnounceTest, RootGenerationListsEveryCommitAndRepeatsWriteNothing) {
  v1::SegmentCommit x = writeSegment(store_, ns_, {segmentID('a'), 5, {"title"}});
  // Committed but not announced: announcing x must discover this segment as well, which is why the
  // root generation below has two entries.
  writeSegment(store_, ns_, {segmentID('b'), 7});

  auto first = publisher().Announce(ctx(), &x, "");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_FALSE(first->AlreadyAnnounced);
  const v1::CatalogGeneration& g = first->State.Generation;
  EXPECT_TRUE(g.parent_generation_id().empty());
  EXPECT_TRUE(g.parent_digest().empty());
  ASSERT_EQ(g.segments_size(), 2);
  EXPECT_EQ(g.segments(0).segment_id(), segmentID('a'));
  EXPECT_EQ(g.segments(1).segment_id(), segmentID('b'));
  EXPECT_EQ(g.segments(0).commit_sha256(), x.commit_digest());
  ASSERT_TRUE(first->State.Latest.has_value());
  EXPECT_EQ(first->State.Latest->update_sequence(), 1u);
  EXPECT_EQ(first->State.Latest->generation_id(), g.generation_id());
  EXPECT_EQ(generationObjects(), 1u);

  // The repeat names the current latest as expected parent, which satisfies the parent check.
  // Equal pointer bytes, an equal version and an unchanged object count together show that neither
  // the pointer nor a generation was written again.
  const std::string pointer = getObject(store_, ns_.LatestKey());
  auto again = publisher().Announce(ctx(), &x, g.generation_id());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(again->AlreadyAnnounced);
  EXPECT_EQ(again->State.Version, first->State.Version);
  EXPECT_EQ(again->State.Generation.generation_id(), g.generation_id());
  EXPECT_EQ(getObject(store_, ns_.LatestKey()), pointer);
  EXPECT_EQ(generationObjects(), 1u);

  // A new commit makes a child of the latest, one sequence higher.
  v1::SegmentCommit z = writeSegment(store_, ns_, {segmentID('c')});
  auto child = publisher().Announce(ctx(), &z, "");
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  EXPECT_EQ(child->State.Generation.parent_generation_id(), g.generation_id());
  EXPECT_EQ(child->State.Generation.parent_digest(), g.generation_digest());
  EXPECT_EQ(child->State.Generation.segments_size(), 3);
  EXPECT_EQ(child->State.Latest->update_sequence(), 2u);
}

TEST_P(AnnounceTest, RefusesWhatDoesNotMatchTheStore) {
  v1::SegmentCommit x = writeSegment(store_, ns_, {segmentID('a')});

  // Same segment ID but another build ID, so the commit handed in no longer equals the one stored
  // under its key.
  v1::SegmentCommit other = x;
  other.set_build_id(segmentID('f'));
  auto differs = publisher().Announce(ctx(), &other, "");
  ASSERT_FALSE(differs.has_value());
  EXPECT_TRUE(base::Is(differs.error(), publication::ErrCorruptAuthoritativeObject)) << differs.error().Message();

  // Nothing has been announced yet, so there is no latest generation for a non-empty expected
  // parent to match.
  auto parent = publisher().Announce(ctx(), &x, std::string(64, 'a'));
  ASSERT_FALSE(parent.has_value());
  EXPECT_TRUE(base::Is(parent.error(), ErrCatalogLineageConflict));

  // The commit in memory is well formed, but its stored object is gone; the caller must see a
  // not-found error and not a corruption error.
  v1::SegmentCommit unknown = writeSegment(store_, ns_, {segmentID('b')});
  ASSERT_OK(store_->Delete(ctx(), ns_.SegmentCommitKey(segmentID('b'))));
  auto missing = publisher().Announce(ctx(), &unknown, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));

  auto nil = publisher().Announce(ctx(), nullptr, "");
  ASSERT_FALSE(nil.has_value());
  EXPECT_TRUE(base::Is(nil.error(), publication::ErrInvalidEnvelope));

  // Announcing needs create-if-absent and compare-and-swap, which this wrapper does not offer. The
  // final count of zero covers all the refusals above: each must come before a generation object
  // is created.
  testing::plainStore plain(store_);
  auto unconditional = Publisher{&plain, ns_}.Announce(ctx(), &x, "");
  ASSERT_FALSE(unconditional.has_value());
  EXPECT_EQ(unconditional.error(), ErrConditionalPublicationUnsupported);
  EXPECT_EQ(generationObjects(), 0u);
}

TEST_P(AnnounceTest, ConcurrentThreadsConverge) {
  v1::SegmentCommit x = writeSegment(store_, ns_, {segmentID('a')});
  v1::SegmentCommit y = writeSegment(store_, ns_, {segmentID('b')});
  // Each thread writes only its own result, and the jthreads join at the end of the block, so
  // reading both results afterwards is free of races.
  base::Result<Announcement> rx, ry;
  {
    std::jthread tx([&] { rx = publisher().Announce(ctx(), &x, ""); });
    std::jthread ty([&] { ry = publisher().Announce(ctx(), &y, ""); });
  }
  ASSERT_TRUE(rx.has_value()) << rx.error().Message();
  ASSERT_TRUE(ry.has_value()) << ry.error().Message();
  auto latest = Resolve(ctx(), store_, "", ns_);
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  // Both commits were stored before either thread started, so whichever swap came last, the latest
  // must list both segments.
  ASSERT_EQ(latest->Generation.segments_size(), 2);
  EXPECT_TRUE(generationContains(&rx->State.Generation, segmentID('a')));
  EXPECT_TRUE(generationContains(&ry->State.Generation, segmentID('b')));
}

INSTANTIATE_TEST_SUITE_P(Stores, AnnounceTest, ::testing::Values(StoreKind::kFS, StoreKind::kS3),
                         testing::storeKindName);

// Repeats the race without shared memory: the two children have only the object directory in
// common.
TEST(AnnounceProcessesTest, TwoForkedPublishersConverge) {
  qvtest::TempDir dir;
  const std::string root = dir.Join("objects");
  auto ns = publication::NewNamespace("indexes", "docs").value();
  std::vector<v1::SegmentCommit> commits;
  {
    // This store is destroyed before the forks, so no child inherits it; each process opens its
    // own on the same root.
    auto fs = orbelkv::objstore::FS::NewFS(root).value();
    commits.push_back(writeSegment(fs.get(), ns, {segmentID('a')}));
    commits.push_back(writeSegment(fs.get(), ns, {segmentID('b')}));
  }
  // The pipe is a starting gate. Nothing is ever written to it; a child's read returns 0 only once
  // every copy of the write end is closed.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (const v1::SegmentCommit& c : commits) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Without this close the child's own copy of the write end would keep the pipe open, and its
      // read would never return.
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(3);  // released by the parent's close
      auto fs = orbelkv::objstore::FS::NewFS(root);
      if (!fs.has_value()) _exit(2);
      auto r = Publisher{fs->get(), ns}.Announce(base::Background(), &c, "");
      // _exit skips the destructors and exit handlers copied from the parent and keeps the child
      // out of the rest of the test. Status 1 is a failed announcement, 2 a store that did not
      // open and 3 a read that did not end at end-of-file.
      _exit(r.has_value() ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // both children start now
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto fs = orbelkv::objstore::FS::NewFS(root).value();
  auto latest = Resolve(base::Background(), fs.get(), "", ns);
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ(latest->Generation.segments_size(), 2);
}

TEST(BuildGenerationTest, DeterministicAndBounded) {
  qvtest::TempDir dir;
  auto fs = orbelkv::objstore::FS::NewFS(dir.Join("objects")).value();
  auto ns = publication::NewNamespace("indexes", "docs").value();
  v1::SegmentCommit x = writeSegment(fs.get(), ns, {segmentID('a'), 3, {"b", "a"}});
  v1::SegmentCommit y = writeSegment(fs.get(), ns, {segmentID('b')});
  // Given with b before a; EntryMap sorts by segment ID, so the order of insertion cannot reach
  // the bytes.
  EntryMap entries{{segmentID('b'), catalogSegmentFromCommit(ns, y)}, {segmentID('a'), catalogSegmentFromCommit(ns, x)}};
  auto root = buildGeneration(ns, nullptr, entries).value();
  auto a = buildGeneration(ns, &root.first, entries).value();
  auto b = buildGeneration(ns, &root.first, entries).value();
  EXPECT_EQ(a.second, b.second);
  EXPECT_EQ(a.first.generation_id(), b.first.generation_id());
  // The entries are equal, so the parent reference alone makes the child's ID differ from the
  // root's.
  EXPECT_NE(a.first.generation_id(), root.first.generation_id());

  // One byte over the pre-check limit is refused before canonicalisation.
  int exercised = 0;
  {
    EntryMap one{{segmentID('a'), catalogSegmentFromCommit(ns, x)}};
    one[segmentID('a')].mutable_fields(0)->set_minimum("");
    auto small = buildGeneration(ns, nullptr, one).value();
    v1::CatalogGeneration unsealed = small.first;
    // Without ID and digest the record has the size the pre-check limit is stated for: 4194203
    // plus their 101 bytes gives the 4194304 named in the error message.
    unsealed.clear_generation_id();
    unsealed.clear_generation_digest();
    const int64_t base = static_cast<int64_t>(unsealed.ByteSizeLong());
    // Growing the summary by n bytes grows the record by n plus the growth of
    // two length prefixes; search for the size that lands exactly.
    for (int64_t pad = kMaxGenerationPrecheckBytes - base - 16; pad < kMaxGenerationPrecheckBytes - base; ++pad) {
      // The same padding goes into the entries and into the unsealed copy, so the copy's size
      // predicts what buildGeneration will measure.
      one[segmentID('a')].mutable_fields(0)->set_minimum(std::string(pad, 'm'));
      unsealed.mutable_segments(0)->mutable_fields(0)->set_minimum(std::string(pad, 'm'));
      int64_t size = static_cast<int64_t>(unsealed.ByteSizeLong());
      if (size == kMaxGenerationPrecheckBytes || size == kMaxGenerationPrecheckBytes + 1) {
        ++exercised;
        auto r = buildGeneration(ns, nullptr, one);
        if (size == kMaxGenerationPrecheckBytes) {
          EXPECT_TRUE(r.has_value()) << r.error().Message();
        } else {
          ASSERT_FALSE(r.has_value());
          EXPECT_TRUE(base::Is(r.error(), publication::ErrCapacityRejected));
          EXPECT_EQ(r.error().Message(), "catalog: generation exceeds 4194304 bytes: publication: capacity rejected");
        }
      }
    }
  }
  // Both the limit and the limit plus one must have been hit, otherwise the loop could pass
  // without checking anything.
  EXPECT_EQ(exercised, 2);
}

TEST(UpdateLatestTest, SequenceOverflowIsRefused) {
  qvtest::TempDir dir;
  auto fs = orbelkv::objstore::FS::NewFS(dir.Join("objects")).value();
  auto ns = publication::NewNamespace("indexes", "docs").value();
  v1::SegmentCommit x = writeSegment(fs.get(), ns, {segmentID('a')});
  Publisher p{fs.get(), ns};
  auto first = p.Announce(base::Background(), &x, "").value();
  // Only the copy in memory is changed. The next sequence would be the maximum plus one, which
  // wraps to 0 in uint64_t, so the update must be refused.
  first.State.Latest->set_update_sequence(std::numeric_limits<uint64_t>::max());
  base::Error err = p.updateLatest(base::Background(), first.State, first.State.Generation);
  EXPECT_TRUE(base::Is(err, publication::ErrCapacityRejected)) << err.Message();
}

}  // namespace
}  // namespace quorvantis::catalog
