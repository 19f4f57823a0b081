/*
 * Checks how the cache keeps its order of recency in a log of 48-byte records, from the encoding
 * of one record to what a manager makes of the log it finds on opening. Tests pin commits with
 * AcquireFull, let the manager go out of scope, measure or alter the log under root_, then open
 * another manager and read its state through the seams. A log that cannot be used must be gone and
 * logging disabled, while pins still succeed.
 */
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "internal/cache/cache_testing.h"
#include "internal/cache/manager_seams.h"
#include "internal/cache/full_verify.h"

namespace quorvantis::cache {
namespace {

using seams = testing::managerSeams;

using testing::cacheTest;
using testing::names;

class AccessLogTest : public cacheTest {
 protected:
  std::string logPath() { return base::path::Join(root_, "access.full.log"); }
  // Reads under the manager's lock; the commit must have an entry already.
  uint64_t lastAccess(Manager& m, uint8_t id) {
    base::UniqueLock l(seams::mu(m));
    return seams::entries(m).at(*metadataDigest(&commit(id)))->lastAccess;
  }
};

TEST_F(AccessLogTest, RecordsCheckThemselves) {
  Digest d{};
  d[3] = 7;
  const std::string r = encodeAccessRecord(42, d);
  ASSERT_EQ(r.size(), 48u);
  Digest got{};
  uint64_t seq = 0;
  ASSERT_TRUE(decodeAccessRecord(r, &got, &seq));
  EXPECT_EQ(got, d);
  EXPECT_EQ(seq, 42u);
  std::string bad = r;
  // A single flipped bit must be enough for the decoder to refuse the record.
  bad[40] ^= 1;
  EXPECT_FALSE(decodeAccessRecord(bad, &got, &seq));
  EXPECT_FALSE(decodeAccessRecord(encodeAccessRecord(0, d), &got, &seq));  // sequence 0
}

TEST_F(AccessLogTest, RecencySurvivesARestart) {
  {
    auto m = open();
    for (uint8_t id : {1, 2, 3}) ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(id)));
    // Commit 1 is used first and last, so uses 1, 2, 3, 1 must rank as 2, 3, 1.
    ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(1)));
  }
  auto st = base::StatPath(logPath());
  ASSERT_OK(st);
  EXPECT_EQ(st->st_size % 48, 0);
  auto m = open();
  EXPECT_FALSE(seams::accessDisabled(*m));
  // Oldest first: 2, 3, 1.
  EXPECT_EQ(lastAccess(*m, 2), 1u);
  // Reopening numbers the three entries 1 to 3 without a gap, though four pins were made.
  EXPECT_EQ(lastAccess(*m, 3), 2u);
  EXPECT_EQ(lastAccess(*m, 1), 3u);
  // Compacted at the end of opening: one record per entry.
  EXPECT_EQ(base::StatPath(logPath())->st_size, 3 * 48);
}

TEST_F(AccessLogTest, TornLogIsDroppedAndRecencyFallsBackToDigestOrder) {
  {
    auto m = open();
    for (uint8_t id : {1, 2}) ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(id)));
  }
  auto bytes = base::ReadFile(logPath());
  ASSERT_OK(bytes);
  // One byte more leaves a length that is no multiple of 48, as a torn record would.
  ASSERT_OK(base::WriteFile(logPath(), *bytes + "x", 0600));
  // A leftover compaction file is removed; a look-alike is not ours.
  const std::string leftover = base::path::Join(root_, ".access.full.log.partial." + std::string(32, 'A'));
  const std::string lookalike = base::path::Join(root_, ".access.full.log.partial.zz");
  ASSERT_OK(base::WriteFile(leftover, "x", 0600));
  ASSERT_OK(base::WriteFile(lookalike, "x", 0600));
  auto m = open();
  EXPECT_TRUE(seams::accessDisabled(*m));
  EXPECT_FALSE(base::StatPath(logPath()).has_value());
  EXPECT_FALSE(base::StatPath(leftover).has_value());
  EXPECT_TRUE(base::StatPath(lookalike).has_value());
  const Digest d1 = *metadataDigest(&commit(1)), d2 = *metadataDigest(&commit(2));
  // Which digest is smaller is not fixed here, so the two orders are compared, not ranks.
  EXPECT_EQ(lastAccess(*m, 1) < lastAccess(*m, 2), d1 < d2);
  // Pins still work, and nothing is written any more.
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(1)));
  EXPECT_FALSE(base::StatPath(logPath()).has_value());
}

TEST_F(AccessLogTest, UnusableLogFileIsRemovedNotFollowed) {
  ASSERT_OK(base::MakeDir(root_, 0700));
  const std::string target = dir_.Join("target");
  // 96 bytes is the length of two records, so size alone does not rule the target out.
  ASSERT_OK(base::WriteFile(target, std::string(96, 'z'), 0600));
  ASSERT_EQ(::symlink(target.c_str(), logPath().c_str()), 0);
  auto m = open();
  EXPECT_TRUE(seams::accessDisabled(*m));
  // LstatPath looks at the link itself, where StatPath would follow it to the target.
  EXPECT_FALSE(base::LstatPath(logPath()).has_value());
  EXPECT_EQ(*base::ReadFile(target), std::string(96, 'z'));
}

TEST_F(AccessLogTest, FailedAppendDisablesTheLogAndKeepsThePin) {
  auto m = open();
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(1)));
  // Something that cannot be appended to stands where the log was.
  ASSERT_OK(base::RemoveFile(logPath()));
  ASSERT_EQ(::mkfifo(logPath().c_str(), 0600), 0);
  auto h = m->AcquireFull(base::Background(), store_, &commit(1));
  ASSERT_OK(h);
  EXPECT_TRUE(seams::accessDisabled(*m));
  EXPECT_FALSE(base::LstatPath(logPath()).has_value());
}

}  // namespace
}  // namespace quorvantis::cache
